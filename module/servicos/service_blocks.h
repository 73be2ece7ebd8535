// Service entries of the PDV reply record and the small blocks the module
// core and the host answer handling append to a reply.
//
// Entry forms inside the reply's tagged area:
//   short: one length byte L (1-255), then L data bytes;
//   long:  the byte 1, 'X', a 16-bit little-endian length, then the data.
// The data starts with the entry's tag character or its service name
// ("Q004", "R11", ...). The long form is used from 256 data bytes on, and
// always for "R11" and "R21".
#pragma once

#include "core/pdv_record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taq {

// Origin character of a "Q004" block: who produced the response code.
constexpr char kQ004OriginModule = '1';  // the module core itself
constexpr char kQ004OriginHost = '2';    // the authorizer's answer

constexpr std::size_t kShortEntryMax = 255;
constexpr std::size_t kLongEntryMax = 0xFFFF;

// Writes data as a short entry (data of 1-255 bytes) or a long entry at pos
// of out. Returns the number of bytes written, 0 when the data does not fit
// the form or the buffer (nothing is written then).
std::size_t write_short_entry(std::span<std::uint8_t> out, std::size_t pos, std::string_view data);
std::size_t write_long_entry(std::span<std::uint8_t> out, std::size_t pos, std::string_view data);
// The short form when the data has fewer than 256 bytes, else the long form.
std::size_t write_entry(std::span<std::uint8_t> out, std::size_t pos, std::string_view data);

// One entry found in a tagged area: [begin, end) is the whole entry, the data
// is the size bytes from data.
struct EntrySpan {
    std::size_t begin = 0;
    std::size_t data = 0;
    std::size_t size = 0;
    std::size_t end = 0;
};
// The entry at pos of area; none when pos is at the end or the entry does not
// fit inside area (a truncated or malformed item).
std::optional<EntrySpan> entry_at(std::span<const std::uint8_t> area, std::size_t pos);

// Removes every entry of area[begin, end) whose data begins with name,
// moving the following bytes down and zeroing the freed tail. The walk stops
// at the first malformed entry. Returns the new end.
std::size_t remove_entries(std::span<std::uint8_t> buf, std::size_t begin, std::size_t end, std::string_view name);

// Data of the "Q004" response-code block: "Q004", the origin character and
// the response code right-aligned in 11 characters filled with '0' (a longer
// code keeps its first 11 characters).
std::string q004_data(char origin, std::string_view code);

// Data of the "R11" chip response block: "R11", '0', '0', the response code
// ("00" when empty), the length of the chip response data as "%03d", the
// data, then "000" and the second-generation tag list as "%03d%s" when one
// is given, else "000000". None when the data or the tag list has more than
// 999 characters (their length would not fit the 3-digit count).
std::optional<std::string> r11_data(std::string_view code, std::string_view chip_data,
                                    std::optional<std::string_view> second_gen_tags);

// Data of the "Q018" print block: "Q018" followed by sub-entries, each a
// 16-bit little-endian length (tag and data), a two-letter tag and the data:
// "nc" with the number of customer copies (one digit) and "cc" with the
// customer text, where every '@' becomes a line feed. None when a text does
// not fit its 16-bit length.
std::optional<std::string> q018_data(int customer_copies, std::string_view customer_text);

// Appends to a reply whose header is built (reply.length >= 30) and keeps the
// header's area length equal to reply.length - 30. False, with the reply
// unchanged, when the reply is not built or the block does not fit.
//
// Removes any earlier "Q004" entry, then appends the "Q004" short entry.
bool add_q004(PdvReply& reply, char origin, std::string_view code);
// Appends the "R11" chip response as a long entry.
bool add_r11(PdvReply& reply, std::string_view code, std::string_view chip_data,
             std::optional<std::string_view> second_gen_tags);

// Appends the "Q018" print block (always a long entry).
bool add_q018(PdvReply& reply, int customer_copies, std::string_view customer_text);

}  // namespace taq
