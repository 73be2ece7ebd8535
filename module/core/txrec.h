// Layout of the transaction record kept in the transaction log for every host
// exchange: the 214-byte main record and the 42-byte complementary record.
// Text fields are ASCII; a terminated text ends with a 0 byte inside its
// field; unlisted bytes are 0. Multi-byte numbers are little-endian.
//
// Every field is read and written through the helpers below, never by
// casting the record. Writers touch only the bytes of their own field, zero
// whatever of the field the new value does not cover (no byte of an older
// value survives) and do nothing when the record is too short for the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace taq::txrec {

// How a field's bytes are encoded.
enum class Kind : std::uint8_t {
    text,    // ASCII ending with a 0 inside the field: at most width-1 characters
    chars,   // ASCII filling the whole field, no terminator (shorter values are 0-padded)
    byte,    // one unsigned byte
    u16,     // 16-bit little-endian
    u32,     // 32-bit little-endian
    binary,  // opaque bytes
};

// One field of the record: its byte offset, its width and its encoding.
struct Field {
    std::size_t offset;
    std::size_t width;
    Kind kind = Kind::text;
};

constexpr std::size_t kSize = 214;       // main record
constexpr std::size_t kExtraSize = 42;   // complementary record

// Main record.
constexpr Field terminal{0, 8, Kind::chars};      // request header offset 4; byte 8 stays 0
constexpr Field pdv_channel{9, 3, Kind::chars};   // request header offset 12
constexpr Field nsu{12, 7};                 // 6 digits, terminated
constexpr Field host_nsu{19, 10};           // up to 9 digits, terminated
constexpr Field status{29, 1, Kind::byte};  // kStatus... below
constexpr Field trn_code{30, 1, Kind::byte};  // transaction code (core/codes.h)
constexpr Field processing_code{31, 7};     // 6 digits, terminated
constexpr Field response_code{38, 2, Kind::chars};  // 2 characters, not terminated
constexpr Field answer_counter{40, 5};      // "%04u", terminated
constexpr Field date{45, 5};                // MMDD, terminated
constexpr Field time{50, 7};                // hhmmss, terminated
constexpr Field card_number{57, 20};        // masked (masked_card_number), terminated
constexpr Field plan_code{77, 5};
constexpr Field card_sequence{82, 4};       // 3 digits, terminated
constexpr Field product_entry{92, 10, Kind::binary};  // product base record, 0 when none
constexpr Field related_nsu{103, 7};        // NSU this one cancels or completes
constexpr Field amount{112, 13};            // 12 digits, terminated
constexpr Field expiry{125, 5};             // YYMM, terminated
constexpr Field installments{130, 3};       // 2 digits, terminated
constexpr Field authorization{133, 7};      // 6 characters, terminated
constexpr Field module_number{140, 1, Kind::byte};  // 52
constexpr Field pdv_sequence{146, 1, Kind::byte};   // request header offset 15
constexpr Field cancelled_host_nsu{147, 10};
constexpr Field establishment{169, 16};     // 15 digits, terminated
constexpr Field company{185, 9};            // 8 characters, terminated
constexpr Field entry_mode{194, 3, Kind::chars};          // host bit 22, 3 digits
constexpr Field cancelled_datetime{197, 10, Kind::chars}; // MMDDhhmmss
constexpr Field header_version{207, 2, Kind::u16};  // request header offset 0
constexpr Field extra_index{209, 4, Kind::u32};     // complementary record index

// Complementary record.
constexpr Field product_name{0, 31};        // up to 30 characters, terminated
constexpr Field product_code{31, 11};       // 3 digits, terminated

// Status values (main record offset 29).
constexpr std::uint8_t kStatusPending = 1;               // sent to the host, no answer yet
constexpr std::uint8_t kStatusAwaitingConfirmation = 2;  // approved, waiting for the PDV's confirmation
constexpr std::uint8_t kStatusFinal = 4;                 // confirmed, denied, or needing no confirmation
constexpr std::uint8_t kStatusTimedOut = 5;              // host did not answer in time
constexpr std::uint8_t kStatusUndone = 6;                // reversal started or pending record closed
constexpr std::uint8_t kStatusPendingConfirmed = 132;    // pending confirmation received (type 134)
constexpr std::uint8_t kStatusPendingUndone = 134;       // pending undo received (type 135)
constexpr std::uint8_t kStatusCancelled = 135;           // cancelled by a later cancellation
// Set by other parts of the switch, never by this module; the start-up scan
// counts such a record as settled when it rebuilds the last transactions.
constexpr std::uint8_t kStatus15 = 15;

// Longest card number kept from the card data.
constexpr std::size_t kMaxCardNumber = 19;

// True when the record is long enough to hold the whole field.
inline bool fits(std::size_t record_size, Field f)
{
    return f.offset <= record_size && f.width <= record_size - f.offset;
}

// The text of a field: its bytes up to the first 0 inside the field. A record
// too short for the field gives an empty text.
inline std::string_view text(std::span<const std::uint8_t> rec, Field f)
{
    if (!fits(rec.size(), f)) return {};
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

// The raw bytes of a field (empty when the record is too short).
inline std::span<const std::uint8_t> bytes(std::span<const std::uint8_t> rec, Field f)
{
    if (!fits(rec.size(), f)) return {};
    return rec.subspan(f.offset, f.width);
}

// Writes a text into its field. A terminated field (Kind::text, and every
// kind but chars) keeps at most width-1 characters so its 0 always lies
// inside the field; a chars field keeps up to its full width. The rest of the
// field is zeroed. Nothing is written when the record is too short.
void set_text(std::span<std::uint8_t> rec, Field f, std::string_view v);

// Writes one byte at the field's first byte and zeroes the rest of the field.
void set_byte(std::span<std::uint8_t> rec, Field f, std::uint8_t v);

// Write 16- and 32-bit numbers little-endian; the rest of the field is zeroed.
// Nothing is written when the record is too short or the field too narrow.
void set_u16(std::span<std::uint8_t> rec, Field f, std::uint16_t v);
void set_u32(std::span<std::uint8_t> rec, Field f, std::uint32_t v);

// Copies at most the field's width of raw bytes; the rest of the field is
// zeroed.
void set_bytes(std::span<std::uint8_t> rec, Field f, std::span<const std::uint8_t> v);

// Zeroes the field.
void clear(std::span<std::uint8_t> rec, Field f);

// Width of the header of a driver frame to the host.
constexpr std::size_t kHostHeaderSize = 8;
// The header of the driver frame that carries a host message about this
// record: "00" and the record's NSU. An NSU shorter than 6 digits (a record
// without one) is completed with blanks, never with digits that would name
// another transaction.
std::string host_header(std::span<const std::uint8_t> rec);
// The same header for a transaction known by its NSU alone (the host's 0600
// asks about one that may not be in the log).
std::string host_header_of_nsu(std::string_view nsu);

// Read 16- and 32-bit little-endian numbers (0 when the record is too short or
// the field too narrow).
std::uint16_t get_u16(std::span<const std::uint8_t> rec, Field f);
std::uint32_t get_u32(std::span<const std::uint8_t> rec, Field f);

// The card number held in card data as the PDV sent it (a track 2 or a typed
// number): a leading ';' is skipped, copying stops at '=', the control
// character 0x04, a 0 byte or the end, and at most 19 characters are kept.
std::string card_number_from_card_data(std::string_view card_data);

// The masked card number stored in the record: the card number taken from
// the card data (card_number_from_card_data) with every character from the
// seventh to the fifth from the end replaced by '*', so that only the first
// six and the last four remain. A number of 10 characters or fewer is kept
// as it is: its first six and last four are all of it.
std::string masked_card_number(std::string_view card_data);

// What is wrong with a main record read from the log at nsu, checked on the
// fields readers rely on: status in its list, NSU (when filled) equal to
// the slot's, amount 12 digits, date MMDD, time hhmmss, card number masked
// digits, each text terminated inside its field. Empty when sound; fields
// not yet filled (first byte 0) are sound.
std::string record_damage(std::string_view nsu, std::span<const std::uint8_t> main);

// Stores the masked card number of the card data in the card_number field.
void set_card_number(std::span<std::uint8_t> rec, std::string_view card_data);

}  // namespace taq::txrec
