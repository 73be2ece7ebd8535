// The journal of the power-cut layer: what the preloaded library saw a
// process do to the files below one watched directory, in the order it
// happened. The preload library writes it, the rebuild reads it.
//
// Each record is appended with one write, so a process killed at any instant
// leaves a journal that is readable up to its last whole record:
//
//   [0,4)  length of the whole record, little-endian
//   [4,8)  FNV-1a 32 of bytes [8, length)
//   [8]    record type
//   [9,..) the type's fields, in the order below; integers little-endian,
//          a string or byte run is a 32-bit length then its bytes
//
// Files are named by device and inode: a sync names the inode, not a path.
// Paths are relative to the watched directory ("" is the directory itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace powercut {

inline constexpr std::size_t kHeaderSize = 9;
// A record longer than this is taken as damage, not as a record.
inline constexpr std::uint32_t kMaxRecord = 256u << 20;

enum class RecordType : std::uint8_t {
    base = 1,       // kind, dev, ino, path: an entry that existed before the run
    create = 2,     // dev, ino, path: a new regular file
    make_dir = 3,   // dev, ino, path: a new directory
    write = 4,      // dev, ino, offset, bytes: data written, not yet durable
    truncate = 5,   // dev, ino, size: size set (cut or extended with zeros)
    sync_file = 6,  // dev, ino, size, lowest size since last sync, ranges: data now durable
    sync_dir = 7,   // dev, ino, path, entries: the directory's names now durable
    rename = 8,     // from, to, flags, replaced dev, replaced ino, replaced-was-last-link
    link = 9,       // from, to
    unlink = 10,    // path, dev, ino, was-last-link (also used for rmdir)
    untracked = 11, // dev, ino: written by a path the layer cannot see (stdio)
};

// Entry kinds in base and sync_dir records.
inline constexpr std::uint8_t kKindFile = 'f';
inline constexpr std::uint8_t kKindDir = 'd';

// No lower size since the last sync.
inline constexpr std::uint64_t kNoTruncate = ~std::uint64_t{0};

std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n);

// Builds one record; finish() fills its length and check value.
class RecordBuilder {
public:
    explicit RecordBuilder(RecordType type);
    RecordBuilder& u8(std::uint8_t v);
    RecordBuilder& u32(std::uint32_t v);
    RecordBuilder& u64(std::uint64_t v);
    RecordBuilder& bytes(const void* p, std::size_t n);
    RecordBuilder& str(std::string_view s) { return bytes(s.data(), s.size()); }
    // Reserves n bytes for a byte run and returns where they start, so a
    // caller can read file data straight into the record.
    std::uint8_t* reserve_bytes(std::size_t n);
    // Shrinks the last reserved run to n bytes (a short read).
    void shrink_last(std::size_t n);
    const std::vector<std::uint8_t>& finish();

private:
    std::vector<std::uint8_t> buf_;
    std::size_t last_len_at_ = 0;
};

// Reads the fields of one record in order; any read past the end sets
// failed() and yields zeros.
class RecordReader {
public:
    RecordReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n), at_(kHeaderSize) {}
    RecordType type() const { return static_cast<RecordType>(n_ > 8 ? p_[8] : 0); }
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string_view bytes();
    bool failed() const { return failed_; }
    bool at_end() const { return at_ == n_; }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_;
    bool failed_ = false;
};

// One whole record of a journal, as bytes (header included).
struct RawRecord {
    std::size_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

struct JournalContents {
    std::vector<RawRecord> records;
    std::size_t whole_bytes = 0;  // bytes up to the end of the last whole record
    std::size_t tail_bytes = 0;   // bytes after it (a torn or damaged tail), ignored
};

// Splits journal bytes into whole records; stops at the first record that is
// cut short or whose length or check value is wrong.
JournalContents split_journal(std::string_view data);

const char* record_type_name(RecordType t);

}  // namespace powercut
