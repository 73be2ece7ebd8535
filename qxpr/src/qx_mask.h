// Card-number masking: the one rule for every output that may show card
// data (audit file, traces, log viewers, stand-in printouts). A card number
// of any length keeps at most its first six and last four digits; every
// other digit becomes '*'.
//
// Where a number stands is known in two ways:
// - a PAN field: the caller knows the whole value is a card number;
// - track data inside a message or a text: track 2 is "<number>=<YYMM>...",
//   track 1 is "B<number>^<name>^<YYMM>..." (the number may be padded with
//   blanks before the '^').
// When the digits of a track's number are glued to other digits (a message
// whose fields follow one another without separators), where the number
// starts cannot be told; the nine digits before its last four are then
// masked, which hides everything past the sixth digit of a number of any
// length up to 19.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

constexpr std::size_t kPanShownFirst = 6;
constexpr std::size_t kPanShownLast = 4;
constexpr std::size_t kPanMinLength = 13;
constexpr std::size_t kPanMaxLength = 19;

// A PAN field: the characters between the first six and the last four
// become '*'. A value of ten characters or fewer has no middle to hide and
// is masked whole.
std::string mask_pan(std::string_view pan);
void mask_pan(char* pan, std::size_t n);

// The number of one track anchor: track 2 when data[at] is '=', track 1
// when it is '^'. Returns false, changing nothing, when no number of ten
// digits or more (track 2), or of digits and blanks after 'B' or of six
// digits or blanks at least (track 1), stands right before the anchor.
bool mask_track_number(char* data, std::size_t n, std::size_t at);

// Every track number in the data (each '=' and '^' anchor). For texts in
// which a bare run of 13-19 digits may be something else (an establishment
// code in a trace, fields of a host message).
void mask_track_numbers(char* data, std::size_t n);

// Every card number in a text: the track numbers, and every bare run of
// 13-19 digits (not glued to further digits).
void mask_card_numbers(char* data, std::size_t n);
std::string mask_card_numbers(std::string_view text);

}  // namespace qx
