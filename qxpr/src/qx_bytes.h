// Little-endian integers in byte layouts (records, frames, files). Every
// layout reads and writes its 16-, 32- and 64-bit fields through these, at
// an explicit offset; no struct is ever cast over a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qx {

inline void put_le16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_le32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_le64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t get_le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t get_le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t get_le64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(get_le32(p)) | (static_cast<std::uint64_t>(get_le32(p + 4)) << 32);
}

// The same at an offset of a buffer or a span; the caller has checked the
// bounds.
inline void put_le16(std::uint8_t* p, std::size_t off, std::uint16_t v) { put_le16(p + off, v); }
inline void put_le32(std::uint8_t* p, std::size_t off, std::uint32_t v) { put_le32(p + off, v); }
inline void put_le64(std::uint8_t* p, std::size_t off, std::uint64_t v) { put_le64(p + off, v); }
inline void put_le16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) { put_le16(b.data() + off, v); }
inline void put_le32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) { put_le32(b.data() + off, v); }
inline void put_le64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v) { put_le64(b.data() + off, v); }
inline std::uint16_t get_le16(std::span<const std::uint8_t> b, std::size_t off) { return get_le16(b.data() + off); }
inline std::uint32_t get_le32(std::span<const std::uint8_t> b, std::size_t off) { return get_le32(b.data() + off); }
inline std::uint64_t get_le64(std::span<const std::uint8_t> b, std::size_t off) { return get_le64(b.data() + off); }

}  // namespace qx
