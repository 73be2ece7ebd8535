/*
 * Writes and reads the journal's records. RecordBuilder appends fields after a zeroed header, and
 * finish() stamps the length and check value. split_journal cuts raw bytes into records that pass
 * both checks. RecordReader then reads one record's fields back in the order they were built. Both
 * sides use little-endian integers and byte runs prefixed by a 32-bit length.
 */
#include "journal.h"

#include <cstring>

#include "qx_bytes.h"

namespace powercut {

// With n == 0 the starting value comes back unchanged, so an empty range still has a defined check
// value.
std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// The kHeaderSize zero bytes keep room for the length and check value that finish() fills in; byte
// 8 holds the type.
RecordBuilder::RecordBuilder(RecordType type) : buf_(kHeaderSize, 0)
{
    buf_[8] = static_cast<std::uint8_t>(type);
}

RecordBuilder& RecordBuilder::u8(std::uint8_t v)
{
    buf_.push_back(v);
    return *this;
}

RecordBuilder& RecordBuilder::u32(std::uint32_t v)
{
    const std::size_t at = buf_.size();
    buf_.resize(at + 4);
    qx::put_le32(buf_.data(), at, v);
    return *this;
}

RecordBuilder& RecordBuilder::u64(std::uint64_t v)
{
    // The low half goes first, so the eight bytes are v in little-endian order, which is what
    // RecordReader::u64 expects.
    u32(static_cast<std::uint32_t>(v));
    return u32(static_cast<std::uint32_t>(v >> 32));
}

RecordBuilder& RecordBuilder::bytes(const void* p, std::size_t n)
{
    std::uint8_t* dst = reserve_bytes(n);
    if (n) std::memcpy(dst, p, n);
    return *this;
}

// Remembers where this run's length word sits so that shrink_last can rewrite it; bytes() and
// str() move the mark as well, so only the most recent run can be shrunk.
std::uint8_t* RecordBuilder::reserve_bytes(std::size_t n)
{
    last_len_at_ = buf_.size();
    u32(static_cast<std::uint32_t>(n));
    const std::size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
}

void RecordBuilder::shrink_last(std::size_t n)
{
    const std::size_t old = qx::get_le32(buf_.data() + last_len_at_);
    // A run can only shrink. Trimming from the end of buf_ is correct only while the reserved run
    // is still the last field appended.
    if (n >= old) return;
    qx::put_le32(buf_.data(), last_len_at_, static_cast<std::uint32_t>(n));
    buf_.resize(buf_.size() - (old - n));
}

const std::vector<std::uint8_t>& RecordBuilder::finish()
{
    // Must follow the last field. The check value covers bytes [8, length), type included; calling
    // finish again after more fields refreshes both header words.
    qx::put_le32(buf_.data(), 0, static_cast<std::uint32_t>(buf_.size()));
    qx::put_le32(buf_.data(), 4, fnv1a(buf_.data() + 8, buf_.size() - 8));
    return buf_;
}

std::uint8_t RecordReader::u8()
{
    // Once failed, every later read gives zero, so a caller can read all fields and test failed()
    // once at the end.
    if (failed_ || at_ + 1 > n_) {
        failed_ = true;
        return 0;
    }
    return p_[at_++];
}

std::uint32_t RecordReader::u32()
{
    if (failed_ || at_ + 4 > n_) {
        failed_ = true;
        return 0;
    }
    const std::uint32_t v = qx::get_le32(p_ + at_);
    at_ += 4;
    return v;
}

std::uint64_t RecordReader::u64()
{
    const std::uint64_t lo = u32();
    const std::uint64_t hi = u32();
    return lo | (hi << 32);
}

std::string_view RecordReader::bytes()
{
    const std::uint32_t n = u32();
    // Comparing n with n_ - at_ avoids the sum at_ + n wrapping for a huge length; u32 has already
    // ensured at_ <= n_.
    if (failed_ || n > n_ - at_) {
        failed_ = true;
        return {};
    }
    // The view points into the reader's buffer and is valid only while that buffer lives.
    std::string_view v(reinterpret_cast<const char*>(p_ + at_), n);
    at_ += n;
    return v;
}

JournalContents split_journal(std::string_view data)
{
    JournalContents out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t at = 0;
    // Example: 20 bytes holding a 12-byte record followed by 8 stray bytes. The second pass sees 8
    // < 9 and stops, giving whole_bytes 12 and tail_bytes 8.
    while (data.size() - at >= kHeaderSize) {
        const std::uint32_t len = qx::get_le32(p + at);
        // Refusing a length below kHeaderSize guarantees that at grows on each pass, so a zero
        // length cannot loop forever.
        if (len < kHeaderSize || len > kMaxRecord || len > data.size() - at) break;
        if (qx::get_le32(p + at + 4) != fnv1a(p + at + 8, len - 8)) break;
        out.records.push_back(RawRecord{at, std::vector<std::uint8_t>(p + at, p + at + len)});
        at += len;
    }
    out.whole_bytes = at;
    out.tail_bytes = data.size() - at;
    return out;
}

const char* record_type_name(RecordType t)
{
    switch (t) {
    case RecordType::base: return "base";
    case RecordType::create: return "create";
    case RecordType::make_dir: return "mkdir";
    case RecordType::write: return "write";
    case RecordType::truncate: return "truncate";
    case RecordType::sync_file: return "sync-file";
    case RecordType::sync_dir: return "sync-dir";
    case RecordType::rename: return "rename";
    case RecordType::link: return "link";
    case RecordType::unlink: return "unlink";
    case RecordType::untracked: return "untracked";
    }
    // Reached for a type byte outside the enum, such as one read from a damaged record.
    return "unknown";
}

}  // namespace powercut
