// Builds PDV request records for tests: a plausible header and the given
// fields, each followed by its NUL; area length and received length match
// the fields.
#pragma once

#include "core/pdv_record.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace taq::testing {

inline PdvRequest make_request(const std::vector<std::string>& fields, std::uint8_t type = 1,
                               std::uint8_t subtype = 56, std::string terminal = "TERM0001",
                               std::string company = "EMPRESA1")
{
    PdvRequest r;
    r.data[0] = 0x00;
    r.data[1] = 0x03;
    r.data[pdvrec::kType] = type;
    r.data[pdvrec::kSubtype] = subtype;
    terminal.resize(pdvrec::kTerminalLen, ' ');
    company.resize(pdvrec::kCompanyLen, ' ');
    std::memcpy(&r.data[pdvrec::kTerminal], terminal.data(), pdvrec::kTerminalLen);
    std::memcpy(&r.data[pdvrec::kChannel], "123", 3);
    r.data[pdvrec::kSequence] = 77;
    std::memcpy(&r.data[pdvrec::kReserved], "\x01\x02\x03\x04", 4);
    std::memcpy(&r.data[pdvrec::kCompany], company.data(), pdvrec::kCompanyLen);
    std::size_t pos = pdvrec::kArea;
    for (const std::string& f : fields) {
        std::memcpy(&r.data[pos], f.data(), f.size());
        pos += f.size() + 1;
    }
    std::size_t area = pos - pdvrec::kArea;
    r.data[pdvrec::kAreaLength] = static_cast<std::uint8_t>(area & 0xFF);
    r.data[pdvrec::kAreaLength + 1] = static_cast<std::uint8_t>(area >> 8);
    r.length = static_cast<std::uint16_t>(pos);
    return r;
}

// The received bytes of a request.
inline std::vector<std::uint8_t> request_bytes(const PdvRequest& r)
{
    return {r.data.begin(), r.data.begin() + r.length};
}

}  // namespace taq::testing
