/*
 * Computes CRC-32C either with a slicing-by-8 table loop or with the SSE4.2 crc32 instruction,
 * chosen once per process from a cached processor check. Both complement the value on entry and on
 * exit, so passing an earlier result back as crc continues the same checksum.
 */
#include "qx_crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qx {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;   // 0x1EDC6F41 reflected

// Slicing by 8: table k gives the contribution of a byte k positions before
// the end of an 8-byte step.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    // Runs at compile time: t[0] is the plain bytewise table, and each later table pushes an entry
    // of the one before it through one more byte of t[0].
    constexpr Tables()
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    }
};
constexpr Tables kTables{};

std::uint32_t portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    const auto& t = kTables.t;
    std::uint32_t c = ~crc;
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                      std::uint32_t{p[3]} << 24);
        // The first four bytes are folded into the running value, while the last four only index
        // tables; the table number counts how many bytes of the step still follow that byte.
        c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; ++p, --n) c = (c >> 8) ^ t[0][(c ^ *p) & 0xFFu];
    return ~c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t hardware(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    std::uint64_t c = ~crc;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);   // the instruction takes the bytes in memory order (little-endian)
        c = _mm_crc32_u64(c, w);
    }
    // The 64-bit instruction leaves the CRC in the low 32 bits, so the byte tail continues from
    // those.
    auto c32 = static_cast<std::uint32_t>(c);
    for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, *p);
    return ~c32;
}

bool detect()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}
#else
std::uint32_t hardware(std::uint32_t crc, const std::uint8_t* p, std::size_t n) { return portable(crc, p, n); }
bool detect() { return false; }
#endif

// Chosen once, on first use: the processor does not change under a process.
bool use_hardware()
{
    // A function-local static runs detect only on the first call, even when threads race to make
    // it.
    static const bool yes = detect();
    return yes;
}

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
    return use_hardware() ? hardware(crc, bytes.data(), bytes.size()) : portable(crc, bytes.data(), bytes.size());
}

std::uint32_t crc32c_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
    return portable(crc, bytes.data(), bytes.size());
}

bool crc32c_in_hardware() { return use_hardware(); }

}  // namespace qx
