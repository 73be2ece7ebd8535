// Page encryption for keyed databases. The product database is opened
// without a key and stays in clear, byte for byte as SQLite writes it; a key
// is taken only when a caller gives one.
//
// Keys: PBKDF2 with HMAC-SHA-512 over the key text (fixed 9-byte salt, 1000
// iterations, 64 bytes); the cipher key is the first 32 bytes of
// HMAC-SHA-512 keyed with that result over "SQLite\0", the MAC key over
// "mbed TLS\0".
//
// A sealed page of P bytes (P a power of two from 1024 to 65536):
//
//   [0, P-96)      the page's bytes, enciphered with AES-256-CTR (the nonce
//                  is the initial counter block)
//   [P-96, P-80)   nonce: 16 bytes from the system's random source, new for
//                  every write (never from a generator seeded with a fixed
//                  text, so nonces do not repeat across processes or runs)
//   [P-80, P-48)   tag: the first 32 bytes of HMAC-SHA-512 (MAC key) over the
//                  unit number (32-bit little-endian), the nonce and bytes
//                  [0, P-96) as stored
//   [P-48, P)      zero
//
// A keyed database therefore reserves kPageReserve (96) bytes at the end of
// every page; SQLite is told so when the file is created, never puts data
// there and keeps them zero, and an opened page gives them back as zeros.
// Page 1 keeps bytes 16-23 of the database header in clear (page
// size, file format versions, reserved bytes per page, payload fractions):
// the page size must be known before page 1 can be deciphered. They are
// covered by the tag like the rest. Bytes 0-15 (the format text) are
// enciphered, so a keyed file opened without the key, or by another tool, is
// "not a database".
//
// Files (page_codec_vfs.cpp serves them through the VFS kCodecVfsName):
//   main database   page n at (n-1)*P, sealed with unit number n.
//   WAL             32-byte header and 24-byte frame headers in clear (page
//                   size, salts, page numbers, SQLite's checksums); the page
//                   of frame k (1-based) is sealed with unit number k.
//   rollback journal  headers, page numbers and SQLite's checksums in clear;
//                   each page image sealed with its page number.
//   temporary files (statement journals, sorter and temporary tables) never
//                   reach the disk: they are kept in memory and zeroed when
//                   closed.
// SQLite computes the WAL frame and journal record checksums over the clear
// page before it hands the page over, and they are stored as they come: they
// reveal no page bytes, but let someone who guesses a whole page confirm the
// guess. Since the frame checksum covers the reserved bytes, a WAL page whose
// reserved bytes are not zero is refused (it would fail WAL recovery).
//
// A sealed page is bound to its place (unit number), not to its version: an
// older copy of the same page put back in the same place opens.
//
// Where a file without a key would be written in clear through a keyed
// connection (an attached database, a VACUUM INTO target) the open is
// refused. Memory-mapped reads are never offered for keyed files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;

namespace taq::prods {

constexpr std::size_t kPageReserve = 96;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 32;
// Bytes of page 1 kept in clear.
constexpr std::size_t kClearHeaderBegin = 16;
constexpr std::size_t kClearHeaderEnd = 24;
// Name of the VFS that serves keyed connections.
constexpr const char* kCodecVfsName = "taqcodec";

struct CodecKeys {
    std::array<std::uint8_t, 32> cipher{};
    std::array<std::uint8_t, 32> mac{};
    ~CodecKeys();
};

// Derives the two keys from the key text; false when the library fails.
bool derive_codec_keys(std::string_view key, CodecKeys& out);

// Enciphers a page in place (its last kPageReserve bytes receive nonce, tag
// and zeros); false when the random source or the cipher fails, and then the
// page is zeroed so no clear bytes are left behind. clear_header keeps bytes
// kClearHeaderBegin..kClearHeaderEnd as they are (database page 1).
bool seal_page(const CodecKeys& k, std::uint32_t unit, std::span<std::uint8_t> page, bool clear_header = false);
// Checks and deciphers a page in place, its reserved bytes zeroed as SQLite
// keeps them; false (page unchanged) when the tag does not match: another
// key, another unit, or a changed byte.
bool open_page(const CodecKeys& k, std::uint32_t unit, std::span<std::uint8_t> page, bool clear_header = false);

// Opens path as a keyed database: sqlite3_open_v2 with flags through the
// codec VFS (registered on first use), then asks SQLite to reserve
// kPageReserve bytes per page (effective when the file is still empty).
// Returns the SQLite result; *db is set as sqlite3_open_v2 sets it (the
// caller closes it, also on failure). An empty key is refused.
int open_keyed_connection(const std::string& path, int flags, std::string_view key, sqlite3** db);

}  // namespace taq::prods
