// Helpers shared by the audit and trace tests.
#pragma once

#include "qx_clock.h"
#include "qx_file.h"
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/audit_reader.h"
#include "rot_arqs/trace.h"

#include <cstdint>
#include <string>
#include <vector>

namespace taq::testing_audit {

inline AuditKey fixed_key()
{
    std::uint8_t b[kAuditKeySize];
    for (std::size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
    AuditKey k;
    (void)AuditKey::from_bytes(b, sizeof b, k);  // a key of the right size always loads
    return k;
}

struct ReadBack {
    std::vector<AuditRecord> records;
    AuditReadResult end = AuditReadResult::End;
    std::string problem;
};

inline ReadBack read_back(const std::string& path, std::string_view name = {})
{
    AuditKey key = fixed_key();
    AuditReader reader(key);
    ReadBack out;
    if (reader.open(path, name) != QX_OK) {
        out.end = AuditReadResult::Damaged;
        out.problem = "cannot open";
        return out;
    }
    AuditRecord r;
    while ((out.end = reader.next(r)) == AuditReadResult::Record) out.records.push_back(r);
    out.problem = reader.problem();
    return out;
}

inline std::string payload_text(const AuditRecord& r) { return std::string(r.payload.begin(), r.payload.end()); }

// Names of the entries of dir matching pattern, sorted.
inline std::vector<std::string> files_in(const std::string& dir, std::string_view pattern = "*")
{
    return qx::list_wildcard(dir, pattern);
}

// Keeps the trace registry empty around a test.
struct RegistryReset {
    RegistryReset() { TraceRegistry::instance().reset(); }
    ~RegistryReset() { TraceRegistry::instance().reset(); }
};

}  // namespace taq::testing_audit
