// Reads an audit file back (layout in audit_file.h): walks it by the length
// fields and deciphers each payload. Nothing in the file is trusted: a
// length below the minimum, a time that is not "hh:mm:ss" or a record that
// runs past the end stops the walk with a description of where and why.
#pragma once

#include "qx_status.h"
#include "rot_arqs/audit_cipher.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

struct AuditRecord {
    AuditRecord() = default;
    ~AuditRecord();
    AuditRecord(const AuditRecord&) = default;
    AuditRecord& operator=(const AuditRecord&) = default;

    std::uint64_t offset = 0;          // of the length field
    std::string time;                  // "hh:mm:ss"
    int kind = 0;
    std::vector<std::uint8_t> payload; // deciphered

    // Kind 0: the text before the source suffix, and the suffix itself
    // ("@c:...", empty when the record has none).
    std::string text() const;
    std::string source() const;
};

// Splits a kind-0 payload at the blank that starts its source suffix.
void split_source_suffix(std::string_view payload, std::string& text, std::string& source);

enum class AuditReadResult {
    Record,     // out holds the next record
    End,        // clean end of file
    Truncated,  // the file ends inside a record
    Damaged,    // a record head that cannot be right
};

class AuditReader {
public:
    explicit AuditReader(const AuditKey& key);
    ~AuditReader();
    AuditReader(const AuditReader&) = delete;
    AuditReader& operator=(const AuditReader&) = delete;

    // Opens a file. name is the file's name as the module wrote it (it
    // enters the cipher); empty means the base name of path, which is right
    // unless the file was renamed since.
    QxStatus open(const std::string& path, std::string_view name = {});
    AuditReadResult next(AuditRecord& out);
    // What went wrong after Truncated or Damaged.
    const std::string& problem() const { return problem_; }
    void close();

private:
    const AuditKey& key_;
    std::FILE* f_ = nullptr;
    std::string name_;
    std::uint64_t offset_ = 0;
    std::string problem_;
};

// Whether a key deciphers a file. The head of a record is in clear, so only
// what the payloads say can tell: a text (kind 0) or trace line (kind 48)
// must be printable text, a trace line starts with "ctx:", a message to the
// host (kind 51) starts with its four-digit message type. Other kinds, and
// payloads too short to judge, do not count.
enum class AuditKeyFit {
    Fits,      // the records that can be judged decipher to what they should
    WrongKey,  // most of them decipher to noise: another key (or another file name)
    Unknown,   // no record could be judged (or the file could not be read)
};

// Judges a payload of a kind: 1 plausible, 0 not, -1 cannot tell.
int audit_payload_plausible(int kind, const std::vector<std::uint8_t>& payload);

// Walks the record heads of an audit file open for reading (lengths and
// times only, nothing deciphered) from its start. True when they end exactly
// at the end of the file, so that a record appended there can be read back;
// otherwise `offset` is where the walk stopped and `problem` says why.
bool audit_heads_reach_end(int fd, std::uint64_t& offset, std::string& problem);

// Reads up to `sample` records of the file with the key and judges them.
AuditKeyFit audit_key_fits(const AuditKey& key, const std::string& path, std::string_view name = {},
                           std::size_t sample = 64);

}  // namespace taq
