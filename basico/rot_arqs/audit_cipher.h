// Encipherment of audit record payloads.
//
// The cipher is AES-256 in counter mode under one installation key. Each
// record gets its own 16-byte initial counter block:
//
//   IV = first 16 bytes of SHA-256( file base name
//                                   || record offset in the file, 8 bytes LE
//                                   || the record's 8-character time text )
//
// The base name is the audit file's name without its directory (for example
// "06041435.052"); the offset is the position of the record's length field.
// Audit files are only ever appended to, so within a file no two records
// share an offset, and two files of an installation never share a name at
// the same time: no two records get the same keystream. A reader walking the
// file by its length fields knows every input and deciphers in place.
//
// The key is 32 bytes in a key file below the base directory
// ("/taqel/./config/audit.key"), created once, owner-only, atomically.
#pragma once

#include "qx_status.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taq {

// Framework path of the installation's audit key.
constexpr const char* kAuditKeyPath = "/taqel/./config/audit.key";
constexpr std::size_t kAuditKeySize = 32;
constexpr std::size_t kAuditIvSize = 16;

// The installation's audit key; zeroed when released.
class AuditKey {
public:
    AuditKey() = default;
    ~AuditKey();
    AuditKey(const AuditKey&) = delete;
    AuditKey& operator=(const AuditKey&) = delete;
    AuditKey(AuditKey&& other) noexcept;
    AuditKey& operator=(AuditKey&& other) noexcept;

    // Reads the key file (exactly 32 bytes). QX_ENOENT when it is missing,
    // QX_EINTEGRITY when it has another size.
    static QxStatus load(const std::string& path, AuditKey& out);
    // Reads the key file, or creates it first when it does not exist: 32
    // bytes from the random generator, written to a temporary file with mode
    // 0600, flushed and linked into place without replacing anything. When
    // two processes race, both end up with the one key that won. The path is
    // used as given (pass it through qx::framework_path first).
    static QxStatus load_or_create(const std::string& path, AuditKey& out);
    // A key from given bytes (tests, tools); size must be 32.
    static QxStatus from_bytes(const std::uint8_t* bytes, std::size_t size, AuditKey& out);

    bool valid() const { return valid_; }
    const std::uint8_t* data() const { return bytes_; }
    void clear();

private:
    std::uint8_t bytes_[kAuditKeySize] = {};
    bool valid_ = false;
};

// The initial counter block of the record at offset in the file base_name
// whose time text is time8.
void audit_record_iv(std::string_view base_name, std::uint64_t offset, std::string_view time8,
                     std::uint8_t iv[kAuditIvSize]);

// Enciphers or deciphers (the same operation) n bytes in place.
// QX_EINVAL without a valid key.
QxStatus audit_crypt(const AuditKey& key, std::string_view base_name, std::uint64_t offset,
                     std::string_view time8, std::uint8_t* data, std::size_t n);

}  // namespace taq
