// Retry records and their files.
//
// A retry record names one transaction (company code, NSU, date MMDD) and
// carries its retry counters and an optional payload. Every pending retry
// lives in a file "CCCCCCCC_NNNNNN_MMDD.mr" so that it survives a restart.
//
// File layout (all integers little-endian, total size = payload length + 93):
//
//   off  size  content
//     0     8  company code, NUL-padded
//     8     1  0
//     9     6  NSU, NUL-padded
//    15     1  0
//    16     4  date MMDD, NUL-padded
//    20     1  0
//    21     2  short delay in seconds
//    23     2  pause between cycles in seconds
//    25     2  attempts per cycle
//    27     2  remaining attempts
//    29     4  0
//    33     4  payload length n
//    37     1  format flag: 1 (payload enciphered, digest present)
//    38    12  payload cipher nonce
//    50    16  payload cipher authentication tag
//    66     1  1 when a sale mark follows, else 0
//    67    10  sale mark (0 without one)
//    77     n  payload, enciphered
//  77+n    16  MD5 of bytes 0 .. 76+n
//
// The payload cipher is AES-256-GCM. Its key is derived with HKDF-SHA-256
// from the installation key ("config/audit.key") and a label of its own, so
// it never equals the audit cipher's key. Each encipherment takes a fresh
// random nonce; the associated data is the record's key fields as stored in
// the file (company, NSU, date) and the module number, so a payload cannot be
// moved to another transaction's or another module's file. The tag
// authenticates the key fields even when there is no payload.
//
// The MD5 digest catches damaged files; the tag catches altered ones.
//
// The sale mark tells which sale the retry is for beyond company, NSU and
// date (an NSU names a slot of the day's log, and a log that lost records
// may give that slot to another sale): a digest of identifying fields of
// the sale's log record that the caller chooses (sale_mark_of). Files
// written before the mark existed hold 0 there and read back without one;
// a mark, when present, is authenticated with the key fields.
#pragma once

#include "qx_status.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taq::retry {

constexpr std::size_t kCompanyWidth = 8;
constexpr std::size_t kNsuWidth = 6;
constexpr std::size_t kDateWidth = 4;

namespace layout {
constexpr std::size_t company = 0;
constexpr std::size_t nsu = 9;
constexpr std::size_t date = 16;
constexpr std::size_t short_delay = 21;
constexpr std::size_t pause = 23;
constexpr std::size_t attempts = 25;
constexpr std::size_t remaining = 27;
constexpr std::size_t reserved32 = 29;
constexpr std::size_t payload_length = 33;
constexpr std::size_t format_flag = 37;
constexpr std::size_t nonce = 38;
constexpr std::size_t tag = 50;
constexpr std::size_t sale_flag = 66;
constexpr std::size_t sale_mark = 67;
constexpr std::size_t payload = 77;
constexpr std::size_t digest_size = 16;
constexpr std::size_t overhead = payload + digest_size;  // 93
}  // namespace layout

constexpr std::uint8_t kFormatEnciphered = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Largest file that is read back; bounds the payload as well.
constexpr std::size_t kMaxFileSize = 1024 * 1024;
constexpr std::size_t kMaxPayload = kMaxFileSize - layout::overhead;

// Bytes that may be secret (payloads): wiped when released or replaced.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> b) : v_(b.begin(), b.end()) {}
    SecretBytes(const SecretBytes& o) : v_(o.v_) {}
    SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
    SecretBytes& operator=(const SecretBytes& o);
    SecretBytes& operator=(SecretBytes&& o) noexcept;
    ~SecretBytes() { wipe(); }

    void assign(std::span<const std::uint8_t> b);
    void resize(std::size_t n);
    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    std::uint8_t* data() { return v_.data(); }
    const std::uint8_t* data() const { return v_.data(); }
    std::span<const std::uint8_t> span() const { return v_; }
    std::span<std::uint8_t> span() { return v_; }
    void wipe() noexcept;

private:
    std::vector<std::uint8_t> v_;
};

// Identifies a sale beyond its company, NSU and date.
constexpr std::size_t kSaleMarkSize = 10;
using SaleMark = std::array<std::uint8_t, kSaleMarkSize>;
// The mark of a sale: the first bytes of the SHA-256 of identifying bytes
// that the caller takes from the sale's log record (the same bytes when the
// retry is registered and when it is checked).
SaleMark sale_mark_of(std::span<const std::uint8_t> identity);

struct RetryRecord {
    std::string company;  // 1-8 characters
    std::string nsu;      // 1-6 digits
    std::string date;     // 1-4 digits (MMDD)
    std::optional<SaleMark> sale;   // absent in files written without one
    std::uint16_t short_delay = 0;
    std::uint16_t pause = 0;
    std::uint16_t attempts_per_cycle = 0;
    std::uint16_t remaining = 0;
    SecretBytes payload;
};

// Takes the key fields as a caller passes them: each is cut at its width and
// at the first NUL. The company code must be printable ASCII without '/',
// '\\', '*' or '?' (it becomes part of a file name); NSU and date must be
// digits; none may be empty. QX_EINVAL otherwise.
QxStatus set_key(RetryRecord& rec, std::string_view company, std::string_view nsu, std::string_view date);

// "R-" and the three key fields, each padded on the right with '?'.
std::string event_key(const RetryRecord& rec);
// "%.8s_%.6s_%.4s.mr" of the key fields.
std::string file_name(const RetryRecord& rec);

// The counters as a retry asks for them, held to their ranges: short delay
// 30-60 s; attempts per cycle 1-10; pause 60-14400 s; cycles at least 1 and
// at most 259200 / pause; remaining = attempts per cycle x cycles.
struct RetryCounters {
    std::uint16_t short_delay = 0;
    std::uint16_t pause = 0;
    std::uint16_t attempts_per_cycle = 0;
    std::uint16_t remaining = 0;
};
RetryCounters clamp_request(long long first_delay, long long attempts, long long pause, long long cycles);

// Seconds until the next attempt: the short delay within a cycle (attempts
// per cycle not 1 and remaining not a multiple of it), otherwise the pause.
int next_delay_seconds(const RetryRecord& rec);

// AES-256-GCM under a key derived from the installation key. Safe to use
// from several threads. The key is wiped when the object goes away.
class PayloadCipher {
public:
    PayloadCipher();
    ~PayloadCipher();
    PayloadCipher(const PayloadCipher&) = delete;
    PayloadCipher& operator=(const PayloadCipher&) = delete;

    // Derives the payload key from the 32-byte installation key and seeds the
    // nonce generator. QX_EINVAL for a key of another size, QX_ERROR_GENERIC
    // when the generator cannot be seeded.
    QxStatus init(std::span<const std::uint8_t> installation_key);
    bool ready() const;

    // out receives data.size() bytes; nonce and tag are written.
    QxStatus seal(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data, std::uint8_t* out,
                  std::uint8_t nonce[kNonceSize], std::uint8_t tag[kTagSize]);
    // QX_EINVAL when the tag does not authenticate (out is then wiped).
    QxStatus open(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data, std::uint8_t* out,
                  const std::uint8_t nonce[kNonceSize], const std::uint8_t tag[kTagSize]) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The file bytes of a record. QX_EMSGSIZE when the payload is larger than
// kMaxPayload; QX_EINVAL without a ready cipher.
QxStatus encode_retry_file(const RetryRecord& rec, int module_number, PayloadCipher& cipher, std::string& out);

// A record from file bytes. QX_EINTEGRITY for a short or oversized file, a
// length field that disagrees with the size, an unknown format flag or a
// wrong digest; QX_EINVAL for unusable key fields or a payload that does not
// authenticate. Counters read back are held to the ranges of clamp_request
// (a remaining count of 0 is kept: such a record is finished).
QxStatus decode_retry_file(std::span<const std::uint8_t> bytes, int module_number, const PayloadCipher& cipher,
                           RetryRecord& out);

}  // namespace taq::retry
