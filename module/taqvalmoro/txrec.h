// Layout of the transaction record kept in the transaction log for every host
// exchange: the 214-byte main record and the 42-byte complementary record.
// Text fields are ASCII; a terminated text ends with a 0 byte inside its
// field; unlisted bytes are 0. Multi-byte numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace taq::txrec {

// One field of the record: its byte offset and its width.
struct Field {
    std::size_t offset;
    std::size_t width;
};

constexpr std::size_t kSize = 214;       // main record
constexpr std::size_t kExtraSize = 42;   // complementary record

// Main record.
constexpr Field terminal{0, 8};             // request header offset 4
constexpr Field pdv_channel{9, 3};          // request header offset 12
constexpr Field nsu{12, 7};                 // 6 digits, terminated
constexpr Field host_nsu{19, 10};           // up to 9 digits, terminated
constexpr Field status{29, 1};
constexpr Field trn_code{30, 1};            // 1 terminal opening, 12 forced table load
constexpr Field processing_code{31, 7};     // 6 digits, terminated
constexpr Field response_code{38, 2};
constexpr Field answer_counter{40, 5};      // "%04u", terminated
constexpr Field date{45, 5};                // MMDD, terminated
constexpr Field time{50, 7};                // hhmmss, terminated
constexpr Field card_number{57, 20};        // masked, terminated
constexpr Field plan_code{77, 5};
constexpr Field card_sequence{82, 4};       // 3 digits, terminated
constexpr Field product_entry{92, 10};
constexpr Field related_nsu{103, 7};        // NSU this one cancels or completes
constexpr Field amount{112, 13};            // 12 digits, terminated
constexpr Field expiry{125, 5};             // YYMM, terminated
constexpr Field installments{130, 3};       // 2 digits, terminated
constexpr Field authorization{133, 7};      // 6 characters, terminated
constexpr Field module_number{140, 1};      // 52
constexpr Field pdv_sequence{146, 1};       // request header offset 15
constexpr Field cancelled_host_nsu{147, 10};
constexpr Field establishment{169, 16};     // 15 digits, terminated
constexpr Field company{185, 9};            // 8 characters, terminated
constexpr Field entry_mode{194, 3};
constexpr Field cancelled_datetime{197, 10};  // MMDDhhmmss
constexpr Field header_version{207, 2};     // 16-bit
constexpr Field extra_index{209, 4};        // 32-bit

// Complementary record.
constexpr Field product_name{0, 31};        // up to 30 characters, terminated
constexpr Field product_code{31, 11};       // 3 digits, terminated

// The text of a field: its bytes up to the first 0 inside the field. A record
// too short for the field gives an empty text.
inline std::string_view text(std::span<const std::uint8_t> rec, Field f)
{
    if (rec.size() < f.offset + f.width) return {};
    const char* p = reinterpret_cast<const char*>(rec.data() + f.offset);
    std::size_t n = 0;
    while (n < f.width && p[n] != '\0') ++n;
    return {p, n};
}

// The single byte of a one-byte field (0 when the record is too short).
inline std::uint8_t byte(std::span<const std::uint8_t> rec, Field f)
{
    return rec.size() > f.offset ? rec[f.offset] : 0;
}

}  // namespace taq::txrec
