// The records the administration tool and the plug-in exchange, as byte
// layouts. TInfoModulo holds no address and is the same everywhere. The two
// records that carry addresses (the notification routine, the data buffer)
// have a 32-bit layout and a 64-bit one: the address is pointer-sized and
// everything after it moves by 4 bytes. The records are packed: no padding
// anywhere, addresses at the same unaligned offsets. docs/config-plugin.md
// shows both layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rec {

struct Field {
    std::size_t offset;
    std::size_t size;
};

inline std::uint16_t get16(const unsigned char* b, std::size_t off) { return std::uint16_t(b[off] | (b[off + 1] << 8)); }
inline void put16(unsigned char* b, std::size_t off, std::uint16_t v)
{
    b[off] = static_cast<unsigned char>(v & 0xFF);
    b[off + 1] = static_cast<unsigned char>(v >> 8);
}
inline std::uint32_t get32(const unsigned char* b, std::size_t off)
{
    return std::uint32_t(b[off]) | std::uint32_t(b[off + 1]) << 8 | std::uint32_t(b[off + 2]) << 16 |
           std::uint32_t(b[off + 3]) << 24;
}
inline void put32(unsigned char* b, std::size_t off, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[off + std::size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
}
// An address stored little-endian in pointer-sized bytes.
inline void* get_address(const unsigned char* b, std::size_t off)
{
    std::uintptr_t v = 0;
    for (std::size_t i = 0; i < sizeof(void*); ++i) v |= std::uintptr_t(b[off + i]) << (8 * i);
    return reinterpret_cast<void*>(v);
}
inline void put_address(unsigned char* b, std::size_t off, const void* p)
{
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    for (std::size_t i = 0; i < sizeof(void*); ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}
// NUL-terminated text in a field: at most size - 1 bytes, the rest zeroed.
inline void put_text(unsigned char* b, Field f, std::string_view text)
{
    std::memset(b + f.offset, 0, f.size);
    std::memcpy(b + f.offset, text.data(), text.size() < f.size ? text.size() : f.size - 1);
}
// Text of a field up to its first NUL, never past the field.
inline std::string get_text(const unsigned char* b, Field f)
{
    const auto* p = reinterpret_cast<const char*>(b + f.offset);
    return std::string(p, strnlen(p, f.size));
}

// TInfoModulo, filled by ObtemInformacoes.
namespace info {
inline constexpr std::size_t kSize = 10460;
inline constexpr Field kVersion{0, 11};
inline constexpr Field kName{11, 51};
inline constexpr Field kDescription{62, 257};
inline constexpr std::size_t kNumber47 = 319;
inline constexpr std::size_t kNumber52 = 321;
inline constexpr std::size_t kNumber0 = 323;
inline constexpr std::size_t kNumber100 = 325;
inline constexpr Field kEmpty{327, 65};
inline constexpr std::size_t kOptionCount = 392;
inline constexpr Field kOptionCaption{394, 33};
inline constexpr std::size_t kOptionNumber1 = 427;
inline constexpr std::size_t kOptionNumber0 = 429;
inline constexpr Field kOptionClass{435, 33};
inline constexpr Field kTitle{9944, 439};
inline constexpr std::size_t kLastNumber = 10383;
static_assert(kName.offset == kVersion.offset + kVersion.size);
static_assert(kDescription.offset == kName.offset + kName.size);
static_assert(kNumber47 == kDescription.offset + kDescription.size);
static_assert(kOptionCount == kEmpty.offset + kEmpty.size);
static_assert(kOptionNumber1 == kOptionCaption.offset + kOptionCaption.size);
static_assert(kOptionClass.offset + kOptionClass.size <= kTitle.offset);
static_assert(kLastNumber == kTitle.offset + kTitle.size);
static_assert(kLastNumber + 2 <= kSize);
}  // namespace info

// TTabCallBack, passed to CallBackInformacoes.
struct CallbackLayout {
    std::size_t size;
    std::size_t level;     // 16-bit access level of the user
    std::size_t notify;    // address of the notification routine
    std::size_t address_size;
};
inline constexpr CallbackLayout kCallback32{111, 63, 67, 4};
inline constexpr CallbackLayout kCallback64{115, 63, 67, 8};
static_assert(kCallback32.notify + kCallback32.address_size + 40 == kCallback32.size);
static_assert(kCallback64.notify + kCallback64.address_size + 40 == kCallback64.size);
inline constexpr CallbackLayout kCallback = sizeof(void*) == 8 ? kCallback64 : kCallback32;
static_assert(kCallback.address_size == sizeof(void*));

// TDadosCfg, passed to DadosEmpresa.
struct DataLayout {
    std::size_t size;
    std::size_t operation;   // 16-bit
    std::size_t result;      // 16-bit signed
    Field company;
    std::size_t capacity;    // 32-bit
    std::size_t buffer;      // address of the data buffer
    std::size_t address_size;
};
inline constexpr DataLayout kData32{21, 0, 2, {4, 9}, 13, 17, 4};
inline constexpr DataLayout kData64{25, 0, 2, {4, 9}, 13, 17, 8};
static_assert(kData32.buffer + kData32.address_size == kData32.size);
static_assert(kData64.buffer + kData64.address_size == kData64.size);
inline constexpr DataLayout kData = sizeof(void*) == 8 ? kData64 : kData32;
static_assert(kData.address_size == sizeof(void*));

}  // namespace rec

// The host's notification routine: (0, code, text).
using NotifyRoutine = void (*)(std::int32_t zero, std::int32_t code, char* text);

// Notification codes.
namespace notif {
inline constexpr int kReturn = 0;
inline constexpr int kFilled = 1;
inline constexpr int kHelp = 100;
inline constexpr int kCompanySelected = 300;
inline constexpr int kPreselect = 301;
inline constexpr int kModeDigit = 501;
}  // namespace notif
