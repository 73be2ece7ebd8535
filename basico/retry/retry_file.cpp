/*
 * Builds and reads the retry files of pending transactions. set_key checks the key fields and
 * clamp_request holds the counters to their ranges. encode_retry_file lays out these fields, seals
 * the payload with PayloadCipher under associated data made from the key fields, the module number
 * and the optional sale mark, and appends an MD5 digest. decode_retry_file checks the size, the
 * length field, the format flag and the digest before it parses the fields, reapplies the same key
 * and counter rules, and authenticates the payload last. A PayloadCipher must have succeeded in
 * init before seal or open do anything; its mutex guards only the nonce generator. SecretBytes
 * wipes payload buffers whenever they are released or replaced.
 */
#include "retry/retry_file.h"

#include "qx_bytes.h"
#include "qx_file.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace taq::retry {

using qx::get_le16;
using qx::get_le32;
using qx::put_le16;
using qx::put_le32;

namespace {

// Bounds applied by clamp_request and, on reading, by decode_retry_file.
constexpr long long kMinShortDelay = 30, kMaxShortDelay = 60;
constexpr long long kMaxAttempts = 10;
constexpr long long kMinPause = 60, kMaxPause = 14400;
constexpr long long kMaxCycleSeconds = 259200;
// AES-256 key length, which is also the only installation key size init accepts.
constexpr std::size_t kKeySize = 32;
// HKDF info label: changing it changes the derived key, so files sealed before could no longer be
// opened.
constexpr char kKeyLabel[] = "taqel retry payload key v1";
constexpr char kDrbgLabel[] = "taqel retry nonce";

// Text of a field: up to its width and the first NUL.
std::string_view cut(std::string_view s, std::size_t width)
{
    // Cut to width first, then at the first NUL: "12345678X" with width 8 gives "12345678", and
    // "12\0\0" gives "12".
    s = s.substr(0, std::min(s.size(), width));
    auto nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

bool company_char(char c)
{
    // Printable ASCII without path separators or wildcards, because the company code becomes part
    // of a file name.
    return c >= 0x20 && c <= 0x7e && c != '/' && c != '\\' && c != '*' && c != '?';
}

bool all_digits(std::string_view s)
{
    // An empty string passes; set_key rejects empty fields separately.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void put_field(std::uint8_t* b, std::size_t off, std::string_view text, std::size_t width)
{
    // The whole width is zeroed first, so shorter text leaves NUL padding; longer text is cut at
    // the width.
    std::memset(b + off, 0, width);
    if (!text.empty()) std::memcpy(b + off, text.data(), std::min(text.size(), width));
}

// Associated data of the payload cipher: the key fields exactly as the file
// stores them, then the module number, then the sale mark when there is one
// (files without a mark keep the data they were sealed with).
struct AssociatedData {
    // The 22 bytes hold the company at 0, the NSU at 8, the date at 14 and the module number at
    // 18, packed back to back without the file's zero separator bytes; the mark, when present,
    // takes 10 more.
    std::array<std::uint8_t, 22 + kSaleMarkSize> bytes{};
    std::size_t size = 22;
    std::span<const std::uint8_t> span() const { return std::span(bytes).first(size); }
};
AssociatedData associated_data(const RetryRecord& rec, int module_number)
{
    AssociatedData a;
    put_field(a.bytes.data(), 0, rec.company, kCompanyWidth);
    put_field(a.bytes.data(), 8, rec.nsu, kNsuWidth);
    put_field(a.bytes.data(), 14, rec.date, kDateWidth);
    put_le32(a.bytes.data(), 18, static_cast<std::uint32_t>(module_number));
    // The mark is appended only when present, so a record without one is authenticated over the
    // same 22 bytes it was sealed with.
    if (rec.sale) {
        std::copy(rec.sale->begin(), rec.sale->end(), a.bytes.begin() + 22);
        a.size += kSaleMarkSize;
    }
    return a;
}

std::string padded(std::string_view s, std::size_t width)
{
    std::string out(s);
    out.resize(width, '?');
    return out;
}

std::uint16_t clamp16(long long v, long long lo, long long hi)
{
    // Clamping happens before narrowing, so negative or huge requests land on a bound instead of
    // wrapping in 16 bits.
    return static_cast<std::uint16_t>(std::clamp(v, lo, hi));
}

}  // namespace

SaleMark sale_mark_of(std::span<const std::uint8_t> identity)
{
    unsigned char full[32];
    // The final 0 selects SHA-256 rather than SHA-224; only the first kSaleMarkSize bytes of the
    // digest are kept.
    mbedtls_sha256_ret(identity.data(), identity.size(), full, 0);
    SaleMark m;
    std::copy_n(full, kSaleMarkSize, m.begin());
    return m;
}

// --- SecretBytes -----------------------------------------------------------

SecretBytes& SecretBytes::operator=(const SecretBytes& o)
{
    if (this != &o) assign(o.v_);
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept
{
    if (this != &o) {
        // The old bytes are wiped before the buffer is replaced; clearing the source leaves its
        // destructor nothing to wipe.
        wipe();
        v_ = std::move(o.v_);
        o.v_.clear();
    }
    return *this;
}

void SecretBytes::assign(std::span<const std::uint8_t> b)
{
    // The copy is made before the wipe, so assigning from a span that points into this object's
    // own bytes still reads them intact.
    std::vector<std::uint8_t> n(b.begin(), b.end());
    wipe();
    v_ = std::move(n);
}

void SecretBytes::resize(std::size_t n)
{
    // A fresh buffer is used instead of resizing in place, so the old storage can be wiped instead
    // of being left behind when the vector reallocates; new bytes are zero.
    std::vector<std::uint8_t> bigger(n);
    std::copy_n(v_.begin(), std::min(n, v_.size()), bigger.begin());
    wipe();
    v_ = std::move(bigger);
}

void SecretBytes::wipe() noexcept
{
    qx::secure_zero(v_.data(), v_.size());
    v_.clear();
}

// --- key and counters ------------------------------------------------------

QxStatus set_key(RetryRecord& rec, std::string_view company, std::string_view nsu, std::string_view date)
{
    std::string_view c = cut(company, kCompanyWidth);
    std::string_view n = cut(nsu, kNsuWidth);
    std::string_view d = cut(date, kDateWidth);
    // rec is changed only after all three fields pass.
    if (c.empty() || n.empty() || d.empty()) return QX_EINVAL;
    if (!std::all_of(c.begin(), c.end(), company_char)) return QX_EINVAL;
    if (!all_digits(n) || !all_digits(d)) return QX_EINVAL;
    rec.company.assign(c);
    rec.nsu.assign(n);
    rec.date.assign(d);
    return QX_OK;
}

std::string event_key(const RetryRecord& rec)
{
    return "R-" + padded(rec.company, kCompanyWidth) + padded(rec.nsu, kNsuWidth) + padded(rec.date, kDateWidth);
}

std::string file_name(const RetryRecord& rec)
{
    // The same record gives "ABC_12_0315.mr"; cut guards against fields assigned directly that are
    // longer than their widths.
    return std::string(cut(rec.company, kCompanyWidth)) + "_" + std::string(cut(rec.nsu, kNsuWidth)) + "_" +
           std::string(cut(rec.date, kDateWidth)) + ".mr";
}

RetryCounters clamp_request(long long first_delay, long long attempts, long long pause, long long cycles)
{
    RetryCounters c;
    c.short_delay = clamp16(first_delay, kMinShortDelay, kMaxShortDelay);
    c.attempts_per_cycle = clamp16(attempts, 1, kMaxAttempts);
    c.pause = clamp16(pause, kMinPause, kMaxPause);
    // pause is at least 60, so the divisor is never zero and max_cycles is at most 4320; with at
    // most 10 attempts, remaining stays at or below 43200 and fits 16 bits. Example: (10, 20,
    // 3600, 100) gives short delay 30, 10 attempts, pause 3600, cycles cut to 72 and remaining
    // 720.
    long long max_cycles = kMaxCycleSeconds / c.pause;
    long long cyc = std::clamp(cycles, 1LL, max_cycles);
    c.remaining = static_cast<std::uint16_t>(c.attempts_per_cycle * cyc);
    return c;
}

int next_delay_seconds(const RetryRecord& rec)
{
    // With 3 attempts per cycle, remaining 5 gives 5 % 3 = 2 and the short delay, while remaining
    // 3 gives the pause; with 1 attempt per cycle it is always the pause.
    if (rec.attempts_per_cycle > 1 && rec.remaining % rec.attempts_per_cycle != 0) return rec.short_delay;
    return rec.pause;
}

// --- payload cipher --------------------------------------------------------

struct PayloadCipher::Impl {
    std::uint8_t key[kKeySize] = {};
    // Locked around the DRBG only, both in init and when drawing a nonce.
    mutable std::mutex m;  // the generator
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool ready = false;

    Impl()
    {
        // Initialised in the constructor so the frees in the destructor are valid even when init
        // never ran.
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Impl()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        qx::secure_zero(key, sizeof key);
    }
};

PayloadCipher::PayloadCipher() : impl_(std::make_unique<Impl>()) {}
PayloadCipher::~PayloadCipher() = default;

bool PayloadCipher::ready() const { return impl_->ready; }

QxStatus PayloadCipher::init(std::span<const std::uint8_t> installation_key)
{
    if (installation_key.size() != kKeySize) return QX_EINVAL;
    std::lock_guard lk(impl_->m);
    // Cleared first, so a failed re-init leaves the cipher unusable instead of half updated.
    impl_->ready = false;
    const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    // HKDF with no salt, the installation key as input keying material and the label as info;
    // sizeof - 1 leaves out the terminating NUL.
    if (!sha256 ||
        mbedtls_hkdf(sha256, nullptr, 0, installation_key.data(), installation_key.size(),
                     reinterpret_cast<const unsigned char*>(kKeyLabel), sizeof kKeyLabel - 1, impl_->key,
                     kKeySize) != 0)
        return QX_ERROR_GENERIC;
    if (mbedtls_ctr_drbg_seed(&impl_->drbg, mbedtls_entropy_func, &impl_->entropy,
                              reinterpret_cast<const unsigned char*>(kDrbgLabel), sizeof kDrbgLabel - 1) != 0)
        return QX_ERROR_GENERIC;
    impl_->ready = true;
    return QX_OK;
}

QxStatus PayloadCipher::seal(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data,
                             std::uint8_t* out, std::uint8_t nonce[kNonceSize], std::uint8_t tag[kTagSize])
{
    if (!impl_->ready) return QX_EINVAL;
    {
        std::lock_guard lk(impl_->m);
        // Only the nonce draw is under the lock; each call then builds its own GCM context, so
        // several threads can encrypt at once.
        if (mbedtls_ctr_drbg_random(&impl_->drbg, nonce, kNonceSize) != 0) return QX_ERROR_GENERIC;
    }
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // The size is given in bits: 32 bytes make a 256-bit AES key.
    int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, impl_->key, kKeySize * 8);
    if (rc == 0)
        rc = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, data.size(), nonce, kNonceSize, aad.data(),
                                       aad.size(), data.data(), out, kTagSize, tag);
    mbedtls_gcm_free(&gcm);
    return rc == 0 ? QX_OK : QX_ERROR_GENERIC;
}

QxStatus PayloadCipher::open(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data,
                             std::uint8_t* out, const std::uint8_t nonce[kNonceSize],
                             const std::uint8_t tag[kTagSize]) const
{
    if (!impl_->ready) return QX_EINVAL;
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, impl_->key, kKeySize * 8);
    if (rc == 0)
        rc = mbedtls_gcm_auth_decrypt(&gcm, data.size(), nonce, kNonceSize, aad.data(), aad.size(), tag, kTagSize,
                                      data.data(), out);
    mbedtls_gcm_free(&gcm);
    // On a failed tag check any bytes already written to out are zeroed before returning.
    if (rc != 0) {
        qx::secure_zero(out, data.size());
        return QX_EINVAL;
    }
    return QX_OK;
}

// --- file bytes ------------------------------------------------------------

QxStatus encode_retry_file(const RetryRecord& rec, int module_number, PayloadCipher& cipher, std::string& out)
{
    if (rec.payload.size() > kMaxPayload) return QX_EMSGSIZE;
    if (!cipher.ready()) return QX_EINVAL;
    const std::size_t n = rec.payload.size();
    // The buffer starts zero-filled, so separators, the reserved field, the sale flag and the mark
    // bytes stay 0 unless set below.
    std::string bytes(layout::overhead + n, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(bytes.data());
    put_field(b, layout::company, rec.company, kCompanyWidth);
    put_field(b, layout::nsu, rec.nsu, kNsuWidth);
    put_field(b, layout::date, rec.date, kDateWidth);
    put_le16(b, layout::short_delay, rec.short_delay);
    put_le16(b, layout::pause, rec.pause);
    put_le16(b, layout::attempts, rec.attempts_per_cycle);
    put_le16(b, layout::remaining, rec.remaining);
    put_le32(b, layout::reserved32, 0);
    put_le32(b, layout::payload_length, static_cast<std::uint32_t>(n));
    b[layout::format_flag] = kFormatEnciphered;
    // Without a mark, the flag and the mark bytes stay 0, which decode_retry_file requires.
    if (rec.sale) {
        b[layout::sale_flag] = 1;
        std::copy(rec.sale->begin(), rec.sale->end(), b + layout::sale_mark);
    }
    // Built from the record's fields and not from the file bytes, in the same way
    // decode_retry_file builds it, so both sides agree.
    const auto aad = associated_data(rec, module_number);
    QxStatus st =
        cipher.seal(aad.span(), rec.payload.span(), b + layout::payload, b + layout::nonce, b + layout::tag);
    if (st != QX_OK) {
        qx::secure_zero(bytes.data(), bytes.size());
        return st;
    }
    // MD5 over bytes 0 to 76+n, stored in the last 16 bytes.
    if (mbedtls_md5_ret(b, layout::payload + n, b + layout::payload + n) != 0) return QX_ERROR_GENERIC;
    // After the swap, bytes holds out's previous contents, which are wiped before they are freed.
    out.swap(bytes);
    qx::secure_zero(bytes.data(), bytes.size());
    return QX_OK;
}

QxStatus decode_retry_file(std::span<const std::uint8_t> bytes, int module_number, const PayloadCipher& cipher,
                           RetryRecord& out)
{
    if (bytes.size() < layout::overhead || bytes.size() > kMaxFileSize) return QX_EINTEGRITY;
    const std::size_t n = get_le32(bytes, layout::payload_length);
    // The length field must match the size exactly: a 100-byte file must declare n = 7.
    if (n != bytes.size() - layout::overhead) return QX_EINTEGRITY;
    // Only the enciphered format is ever written: any other flag is damage,
    // and must not be a way around the digest.
    if (bytes[layout::format_flag] != kFormatEnciphered) return QX_EINTEGRITY;
    std::uint8_t digest[layout::digest_size];
    if (mbedtls_md5_ret(bytes.data(), layout::payload + n, digest) != 0) return QX_ERROR_GENERIC;
    // The digest is checked before any field is parsed or the cipher is used.
    if (std::memcmp(digest, bytes.data() + layout::payload + n, sizeof digest) != 0) return QX_EINTEGRITY;

    // Views take the full field width; set_key then cuts each one at its first NUL.
    auto text = [&](std::size_t off, std::size_t width) {
        return std::string_view(reinterpret_cast<const char*>(bytes.data()) + off, width);
    };
    RetryRecord rec;
    if (set_key(rec, text(layout::company, kCompanyWidth), text(layout::nsu, kNsuWidth),
                text(layout::date, kDateWidth)) != QX_OK)
        return QX_EINVAL;

    // Passing kMaxCycleSeconds as the cycle count makes c.remaining the largest count these
    // counters allow, so the min below caps the stored value while keeping a 0 as 0.
    RetryCounters c = clamp_request(get_le16(bytes, layout::short_delay), get_le16(bytes, layout::attempts),
                                    get_le16(bytes, layout::pause), kMaxCycleSeconds);
    rec.short_delay = c.short_delay;
    rec.pause = c.pause;
    rec.attempts_per_cycle = c.attempts_per_cycle;
    rec.remaining = std::min(get_le16(bytes, layout::remaining), c.remaining);

    // The mark's flag is 0 or 1; the bytes of an absent mark are 0.
    const std::uint8_t flag = bytes[layout::sale_flag];
    // Flag 1 reads the mark; flag 0 requires all ten mark bytes to be 0; any other value is
    // rejected.
    if (flag > 1) return QX_EINTEGRITY;
    if (flag == 1) {
        SaleMark m;
        std::copy_n(bytes.begin() + layout::sale_mark, kSaleMarkSize, m.begin());
        rec.sale = m;
    } else if (!std::all_of(bytes.begin() + layout::sale_mark, bytes.begin() + layout::payload,
                            [](std::uint8_t c) { return c == 0; })) {
        return QX_EINTEGRITY;
    }

    // The payload buffer is sized before open writes into it; on failure rec is dropped, its
    // SecretBytes wipe the buffer, and out is left untouched.
    rec.payload.resize(n);
    const auto aad = associated_data(rec, module_number);
    QxStatus st = cipher.open(aad.span(), bytes.subspan(layout::payload, n), rec.payload.data(),
                              bytes.data() + layout::nonce, bytes.data() + layout::tag);
    if (st != QX_OK) return QX_EINVAL;
    out = std::move(rec);
    return QX_OK;
}

}  // namespace taq::retry
