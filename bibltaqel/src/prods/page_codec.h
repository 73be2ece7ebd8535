// Page encryption for keyed databases. The product database is opened
// without a key and stays in clear; a key is taken only when a caller gives
// one.
//
// Keys: PBKDF2 with HMAC-SHA-512 over the key text (fixed 9-byte salt, 1000
// iterations, 64 bytes); the cipher key is the first 32 bytes of
// HMAC-SHA-512 keyed with that result over "SQLite\0", the MAC key over
// "mbed TLS\0". A page keeps its last kPageReserve bytes for the codec: a
// 16-byte nonce drawn from the system's random source for every write (never
// from a generator seeded with a fixed text, so nonces do not repeat across
// processes or runs), then the first 32 bytes of HMAC-SHA-512 over the page
// number, the nonce and the enciphered bytes. The page is enciphered with
// AES-256-CTR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct sqlite3;

namespace taq::prods {

constexpr std::size_t kPageReserve = 96;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 32;

struct CodecKeys {
    std::array<std::uint8_t, 32> cipher{};
    std::array<std::uint8_t, 32> mac{};
    ~CodecKeys();
};

// Derives the two keys from the key text; false when the library fails.
bool derive_codec_keys(std::string_view key, CodecKeys& out);

// Enciphers a page in place (its last kPageReserve bytes receive nonce and
// tag); false when the random source or the cipher fails.
bool seal_page(const CodecKeys& k, std::uint32_t page_number, std::span<std::uint8_t> page);
// Checks and deciphers a page in place; false when the tag does not match.
bool open_page(const CodecKeys& k, std::uint32_t page_number, std::span<std::uint8_t> page);

// Attaches the codec to a connection opened with a key. Keyed databases are
// not served by this build yet: returns SQLITE_ERROR with a message.
int attach_page_codec(sqlite3* db, std::string_view key);

}  // namespace taq::prods
