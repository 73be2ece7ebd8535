/*
 * Reads audit files back in two ways. audit_heads_reach_end walks only the clear record heads
 * through a 64 KiB window filled by pread, and checks that the records chain exactly to the end of
 * the file. AuditReader opens the file as a stdio stream, and each next() call returns one
 * deciphered record. The reader tracks the offset of each length field because that offset, the
 * file name and the record's time are all passed to audit_crypt. audit_key_fits combines the
 * reader with audit_payload_plausible to judge a key from the first records of a file.
 */
#include "rot_arqs/audit_reader.h"

#include "qx_file.h"
#include "rot_arqs/audit_file.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace taq {

namespace {

// Checks only the hh:mm:ss shape of the eight bytes at t, digits and colons with no range check,
// so "99:99:99" passes; the caller must make sure eight bytes are readable.
bool is_time_text(const std::uint8_t* t)
{
    auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
    return digit(t[0]) && digit(t[1]) && t[2] == ':' && digit(t[3]) && digit(t[4]) && t[5] == ':' &&
           digit(t[6]) && digit(t[7]);
}

// Builds "<what> at offset <n>"; snprintf cuts a message that would not fit the 160-byte buffer
// rather than writing past it.
std::string describe(const char* what, std::uint64_t offset)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s at offset %" PRIu64, what, offset);
    return buf;
}

}  // namespace

bool audit_heads_reach_end(int fd, std::uint64_t& offset, std::string& problem)
{
    // Set before anything can fail, so a failed fstat reports offset 0.
    offset = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        problem = std::string("cannot read the file size: ") + std::strerror(errno);
        return false;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A window of the file; heads are read from it, records skipped by length.
    std::vector<std::uint8_t> window(64 * 1024);
    std::uint64_t base = 0, have = 0;
    while (offset < size) {
        // Refills the window at the current offset whenever the next head would run past the bytes
        // held, so a record longer than the window is skipped without reading its payload. For
        // example, a head at offset 65530 with the window based at 0 triggers a read starting at
        // 65530.
        if (offset + auditrec::kHeadSize > base + have || offset < base) {
            // Near the end of the file, want shrinks to what is left, so have can be smaller than
            // a head; the checks on left below stop before any byte past have is used.
            const std::uint64_t want = std::min<std::uint64_t>(window.size(), size - offset);
            std::uint64_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(fd, window.data() + got, want - got, static_cast<off_t>(offset + got));
                // An interrupted pread is retried. A zero return means the file is shorter than
                // fstat said, and the short count is then reported as a read error.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::uint64_t>(n);
            }
            if (got < want) {
                problem = describe("read error", offset);
                return false;
            }
            base = offset;
            have = got;
        }
        const std::uint8_t* head = window.data() + (offset - base);
        const std::uint64_t left = size - offset;
        if (left < 2) {
            problem = describe("file ends inside a length field", offset);
            return false;
        }
        // Little-endian 16-bit count of the bytes after the field: bytes 0x10 0x01 give 0x0110 =
        // 272.
        const std::uint64_t length = static_cast<std::uint64_t>(head[0]) | (static_cast<std::uint64_t>(head[1]) << 8);
        if (length < auditrec::kMinLength) {
            problem = describe("record length below 9", offset);
            return false;
        }
        if (left < auditrec::kHeadSize) {
            problem = describe("file ends inside a record head", offset);
            return false;
        }
        if (!is_time_text(head + auditrec::kTime)) {
            problem = describe("record time is not hh:mm:ss", offset);
            return false;
        }
        // The length covers every byte after the field, so the next record starts 2 + length
        // further on; the loop returns true only when this lands exactly on size.
        if (left < 2 + length) {
            problem = describe("file ends inside a record", offset);
            return false;
        }
        offset += 2 + length;
    }
    return true;
}

AuditRecord::~AuditRecord()
{
    // Wipes the deciphered payload before the vector releases it.
    if (!payload.empty()) qx::secure_zero(payload.data(), payload.size());
}

void split_source_suffix(std::string_view payload, std::string& text, std::string& source)
{
    // The suffix starts with " @" and one of its items; search from the end,
    // since the text itself may hold such a sequence.
    std::size_t pos = payload.size();
    while (pos > 0) {
        // rfind from pos - 1 finds the last " @" that starts before the previous match, and the
        // first pass starts at size - 1. For "mail a @b.com @f:envia", the first match has rest
        // "f:envia", which fits, giving text "mail a @b.com" and source "@f:envia".
        pos = payload.rfind(" @", pos - 1);
        if (pos == std::string_view::npos) break;
        std::string_view rest = payload.substr(pos + 2);
        // Only c, s, f or l followed by ':' starts a suffix. For "termina em @" the rest is empty,
        // so the search goes on; finding no other match, it keeps the whole payload as text.
        if (rest.size() >= 2 && rest[1] == ':' &&
            (rest[0] == 'c' || rest[0] == 's' || rest[0] == 'f' || rest[0] == 'l')) {
            text = std::string(payload.substr(0, pos));
            // The source keeps its '@' but drops the blank before it.
            source = std::string(payload.substr(pos + 1));
            return;
        }
        // Stops before pos - 1 would wrap below zero; a match at 0, as in " @s:a.cpp", has already
        // been tried.
        if (pos == 0) break;
    }
    text = std::string(payload);
    source.clear();
}

std::string AuditRecord::text() const
{
    std::string t, s;
    split_source_suffix(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), t, s);
    // Only kind 0 carries a suffix; any other kind returns its whole payload as text.
    return kind == 0 ? t : std::string(payload.begin(), payload.end());
}

std::string AuditRecord::source() const
{
    if (kind != 0) return {};
    std::string t, s;
    split_source_suffix(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), t, s);
    return s;
}

AuditReader::AuditReader(const AuditKey& key) : key_(key) {}

AuditReader::~AuditReader() { close(); }

void AuditReader::close()
{
    if (f_) std::fclose(f_);
    f_ = nullptr;
}

QxStatus AuditReader::open(const std::string& path, std::string_view name)
{
    // Reopening closes any earlier file and resets the offset and problem, so record offsets count
    // from the start of the newly opened file.
    close();
    problem_.clear();
    offset_ = 0;
    // An unusable key is refused before the file is touched.
    if (!key_.valid()) return QX_EINVAL;
    // Only a regular file: a FIFO put among the audit files would hold the
    // reader (the module's start-up reads the day's files) forever.
    const int fd = qx::open_regular_file(path, O_RDONLY);
    if (fd < 0) return qx::open_status(errno);
    f_ = ::fdopen(fd, "rb");
    // When fdopen fails, no stream owns the descriptor, so it is closed here; errno is saved first
    // because close may change it.
    if (!f_) {
        const int err = errno;
        ::close(fd);
        return qx_status_from_errno(err);
    }
    if (name.empty()) {
        std::size_t slash = path.rfind('/');
        // With no name given, the part after the last '/' is used, or the whole path when it has
        // none.
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    } else {
        name_ = std::string(name);
    }
    return QX_OK;
}

AuditReadResult AuditReader::next(AuditRecord& out)
{
    if (!f_) {
        problem_ = "no file open";
        return AuditReadResult::Damaged;
    }
    std::uint8_t head[auditrec::kHeadSize];
    std::size_t got = std::fread(head, 1, 2, f_);
    // End only when no byte of a new record was read; a single leftover length byte is Truncated.
    if (got == 0 && std::feof(f_)) return AuditReadResult::End;
    if (got < 2) {
        problem_ = describe(std::ferror(f_) ? "read error" : "file ends inside a length field", offset_);
        return AuditReadResult::Truncated;
    }
    const std::size_t length = static_cast<std::size_t>(head[0]) | (static_cast<std::size_t>(head[1]) << 8);
    // The length is checked before the rest of the head is read, so a bad length is Damaged even
    // when the head is also cut short.
    if (length < auditrec::kMinLength) {
        problem_ = describe("record length below 9", offset_);
        return AuditReadResult::Damaged;
    }
    got = std::fread(head + 2, 1, auditrec::kHeadSize - 2, f_);
    if (got < auditrec::kHeadSize - 2) {
        problem_ = describe("file ends inside a record head", offset_);
        return AuditReadResult::Truncated;
    }
    if (!is_time_text(head + auditrec::kTime)) {
        problem_ = describe("record time is not hh:mm:ss", offset_);
        return AuditReadResult::Damaged;
    }
    // A length of 0xffff passes the check above and then fails the payload read below as
    // Truncated.
    const std::size_t n = length - auditrec::kMinLength;
    std::vector<std::uint8_t> payload(n);
    got = n ? std::fread(payload.data(), 1, n, f_) : 0;
    if (got < n) {
        qx::secure_zero(payload.data(), payload.size());
        problem_ = describe("file ends inside a record", offset_);
        return AuditReadResult::Truncated;
    }
    const std::string_view time8(reinterpret_cast<const char*>(head + auditrec::kTime), auditrec::kTimeSize);
    // Deciphers in place using the file name, the offset of this record's length field and its
    // time, so bytes read under another name or at another offset decipher differently.
    QxStatus rc = audit_crypt(key_, name_, offset_, time8, payload.data(), payload.size());
    if (rc != QX_OK) {
        qx::secure_zero(payload.data(), payload.size());
        problem_ = describe("cannot decipher record", offset_);
        return AuditReadResult::Damaged;
    }
    // out changes only on success, so after any failure it still holds the previous record; its
    // old payload is wiped before being replaced.
    if (!out.payload.empty()) qx::secure_zero(out.payload.data(), out.payload.size());
    out.offset = offset_;
    out.time = std::string(time8);
    out.kind = head[auditrec::kKind];
    out.payload = std::move(payload);
    // The offset advances only after a whole record is read, so each problem message names the
    // start of the failing record.
    offset_ += auditrec::kHeadSize + n;
    return AuditReadResult::Record;
}

namespace {

// Enough bytes that noise passing for text is a rare accident.
constexpr std::size_t kJudgedTextMin = 8;

// Tab, newline and carriage return are accepted besides 0x20 to 0x7E; an empty payload counts as
// printable.
bool printable_text(const std::vector<std::uint8_t>& p)
{
    for (std::uint8_t c : p)
        if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

}  // namespace

int audit_payload_plausible(int kind, const std::vector<std::uint8_t>& p)
{
    switch (kind) {
    case 0:
        // A kind-0 payload shorter than kJudgedTextMin cannot be judged: "curto" gives -1.
        if (p.size() < kJudgedTextMin) return -1;
        return printable_text(p) ? 1 : 0;
    case 48:
        if (p.size() < 4) return -1;
        return p[0] == 'c' && p[1] == 't' && p[2] == 'x' && p[3] == ':' && printable_text(p) ? 1 : 0;
    case 51:
        if (p.size() < 4) return -1;
        // A host message needs only four leading digits, and the rest is not looked at:
        // "0200B22038" gives 1.
        for (std::size_t i = 0; i < 4; ++i)
            if (p[i] < '0' || p[i] > '9') return 0;
        return 1;
    default:
        return -1;
    }
}

AuditKeyFit audit_key_fits(const AuditKey& key, const std::string& path, std::string_view name, std::size_t sample)
{
    AuditReader reader(key);
    if (reader.open(path, name) != QX_OK) return AuditKeyFit::Unknown;
    std::size_t judged = 0, plausible = 0;
    AuditRecord rec;
    // Reading stops at the first result other than Record, so a damaged file is judged only on the
    // records before the damage.
    for (std::size_t n = 0; n < sample && reader.next(rec) == AuditReadResult::Record; ++n) {
        const int v = audit_payload_plausible(rec.kind, rec.payload);
        // Payloads that cannot be judged count neither way.
        if (v < 0) continue;
        ++judged;
        plausible += static_cast<std::size_t>(v);
    }
    if (judged == 0) return AuditKeyFit::Unknown;
    // WrongKey only when fewer than half the judged records are plausible: 2 of 5 gives 4 < 5, so
    // WrongKey; 2 of 4 gives 4 < 4, false, so Fits.
    return plausible * 2 < judged ? AuditKeyFit::WrongKey : AuditKeyFit::Fits;
}

}  // namespace taq
