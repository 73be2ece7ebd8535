// Page codec keys and page sealing.
#include "prods/page_codec.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <sys/random.h>

#include <cstring>

namespace taq::prods {

namespace {

// The codec's salt; no stored page depends on its value yet.
constexpr std::uint8_t kSalt[9] = {'t', 'a', 'q', 'p', 'r', 'o', 'd', 's', 0};
// The PBKDF2 iteration count. Changing it, or the salt, changes every derived key, so each page
// sealed before would then fail its tag.
constexpr unsigned kIterations = 1000;

// One-shot HMAC-SHA-512 of data under key into 64 bytes; false when the library reports any
// failure.
bool hmac512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t out[64])
{
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    return mbedtls_md_hmac(md, key.data(), key.size(), data.data(), data.size(), out) == 0;
}

// The tag is HMAC-SHA-512 under the mac key over the unit number as 4 little-endian bytes, then
// the nonce, then the body. Page 258 feeds 02 01 00 00 first, so a sealed page copied to another
// position fails to open.
bool page_tag(const CodecKeys& k, std::uint32_t page_number, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> body, std::uint8_t out[64])
{
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    std::uint8_t pn[4] = {static_cast<std::uint8_t>(page_number), static_cast<std::uint8_t>(page_number >> 8),
                          static_cast<std::uint8_t>(page_number >> 16), static_cast<std::uint8_t>(page_number >> 24)};
    // The && chain stops at the first failing call; the context is freed below on either path.
    bool ok = mbedtls_md_setup(&ctx, md, 1) == 0 && mbedtls_md_hmac_starts(&ctx, k.mac.data(), k.mac.size()) == 0 &&
              mbedtls_md_hmac_update(&ctx, pn, 4) == 0 &&
              mbedtls_md_hmac_update(&ctx, nonce.data(), nonce.size()) == 0 &&
              mbedtls_md_hmac_update(&ctx, body.data(), body.size()) == 0 && mbedtls_md_hmac_finish(&ctx, out) == 0;
    mbedtls_md_free(&ctx);
    return ok;
}

// AES-256 in CTR mode, in place, with the nonce's first 16 bytes as the initial counter block.
// Encrypting and decrypting are the same operation, so seal and open both come here.
bool ctr(const CodecKeys& k, std::span<const std::uint8_t> nonce, std::span<std::uint8_t> body)
{
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    std::uint8_t counter[16], block[16];
    std::memcpy(counter, nonce.data(), 16);
    std::size_t off = 0;
    const bool ok = mbedtls_aes_setkey_enc(&aes, k.cipher.data(), 256) == 0 &&
                    mbedtls_aes_crypt_ctr(&aes, body.size(), &off, counter, block, body.data(), body.data()) == 0;
    mbedtls_aes_free(&aes);
    // The block holds keystream bytes, so it is wiped before returning.
    mbedtls_platform_zeroize(block, sizeof block);
    return ok;
}

}  // namespace

// Both subkeys are wiped when the keys go out of scope.
CodecKeys::~CodecKeys()
{
    mbedtls_platform_zeroize(cipher.data(), cipher.size());
    mbedtls_platform_zeroize(mac.data(), mac.size());
}

// PBKDF2-HMAC-SHA512 stretches the key into a 64-byte master. Each subkey is the first 32 bytes of
// an HMAC of the master over its own label, so the same key always yields the same pair.
bool derive_codec_keys(std::string_view key, CodecKeys& out)
{
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    std::uint8_t master[64], h[64];
    bool ok = mbedtls_md_setup(&ctx, md, 1) == 0 &&
              mbedtls_pkcs5_pbkdf2_hmac(&ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), kSalt,
                                        sizeof kSalt, kIterations, sizeof master, master) == 0;
    mbedtls_md_free(&ctx);
    static constexpr std::uint8_t kCipherLabel[] = {'S', 'Q', 'L', 'i', 't', 'e', 0};
    static constexpr std::uint8_t kMacLabel[] = {'m', 'b', 'e', 'd', ' ', 'T', 'L', 'S', 0};
    // The assignment inside the condition records a failure. If the second HMAC fails, out already
    // holds a new cipher key but the old mac key, so the result must be checked.
    if (ok && (ok = hmac512(master, kCipherLabel, h))) std::memcpy(out.cipher.data(), h, 32);
    if (ok && (ok = hmac512(master, kMacLabel, h))) std::memcpy(out.mac.data(), h, 32);
    mbedtls_platform_zeroize(master, sizeof master);
    mbedtls_platform_zeroize(h, sizeof h);
    return ok;
}

namespace {

// The page bytes that go through the cipher and the tag.
std::span<std::uint8_t> page_body(std::span<std::uint8_t> page) { return page.first(page.size() - kPageReserve); }

// Runs the cipher over the body, leaving page 1's clear header bytes as
// they were (CTR works byte by byte, so they are simply put back).
bool cipher_body(const CodecKeys& k, std::span<const std::uint8_t> nonce, std::span<std::uint8_t> body,
                 bool clear_header)
{
    // The clear header is saved before the cipher runs and copied back after it.
    std::uint8_t kept[kClearHeaderEnd - kClearHeaderBegin];
    if (clear_header) std::memcpy(kept, body.data() + kClearHeaderBegin, sizeof kept);
    const bool ok = ctr(k, nonce, body);
    if (clear_header) std::memcpy(body.data() + kClearHeaderBegin, kept, sizeof kept);
    return ok;
}

// The body must reach at least to the end of the clear header, so that copy stays inside it.
bool sealable(std::span<std::uint8_t> page)
{
    return page.size() > kPageReserve && page.size() - kPageReserve >= kClearHeaderEnd;
}

}  // namespace

// Layout: body, then nonce, tag and zero padding in the reserve. Each seal draws a fresh random
// nonce, encrypts, then tags the ciphertext. On any failure the whole page is zeroed, so no
// plaintext is left in it.
bool seal_page(const CodecKeys& k, std::uint32_t unit, std::span<std::uint8_t> page, bool clear_header)
{
    if (!sealable(page)) return false;
    std::span<std::uint8_t> body = page_body(page);
    std::span<std::uint8_t> nonce = page.subspan(body.size(), kNonceSize);
    std::uint8_t tag[64];
    // getrandom may return fewer bytes than asked for; anything short of the full nonce counts as
    // failure.
    const bool ok = getrandom(nonce.data(), nonce.size(), 0) == static_cast<ssize_t>(nonce.size()) &&
                    cipher_body(k, nonce, body, clear_header) && page_tag(k, unit, nonce, body, tag);
    if (!ok) {
        mbedtls_platform_zeroize(page.data(), page.size());
        return false;
    }
    std::memcpy(page.data() + body.size() + kNonceSize, tag, kTagSize);
    std::memset(page.data() + body.size() + kNonceSize + kTagSize, 0, kPageReserve - kNonceSize - kTagSize);
    return true;
}

// The tag is checked before anything is decrypted. On a mismatch the page is left as ciphertext
// and false is returned.
bool open_page(const CodecKeys& k, std::uint32_t unit, std::span<std::uint8_t> page, bool clear_header)
{
    if (!sealable(page)) return false;
    std::span<std::uint8_t> body = page_body(page);
    std::span<std::uint8_t> nonce = page.subspan(body.size(), kNonceSize);
    std::uint8_t tag[64];
    if (!page_tag(k, unit, nonce, body, tag)) return false;
    std::uint8_t diff = 0;
    // The XOR is accumulated over all tag bytes with no early exit, so the loop's time does not
    // depend on where the first difference lies.
    for (std::size_t i = 0; i < kTagSize; ++i) diff |= static_cast<std::uint8_t>(tag[i] ^ page[body.size() + kNonceSize + i]);
    if (diff != 0) return false;
    // The nonce is read from the page itself, so this reproduces the keystream that sealing used.
    if (!cipher_body(k, nonce, body, clear_header)) return false;
    // SQLite never writes the reserved bytes and keeps them zero in new
    // pages; they come back so, and the checksums SQLite computed over the
    // page it wrote (WAL frames, journal records) still match it.
    std::memset(page.data() + body.size(), 0, kPageReserve);
    return true;
}

}  // namespace taq::prods
