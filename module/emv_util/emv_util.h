// Chip data and card data helpers: the "DPCHIP:" prefix decoder, the card
// data checks used by validation, the BIN query and the message builders, and
// small text and date helpers.
//
// Card data, tracks and chip data are secrets. Nothing here traces them and
// nothing here keeps a copy of them: outputs go to the caller's buffers.
#pragma once

#include "qx_clock.h"
#include "core/context.h"
#include "core/pdv_record.h"
#include "core/prefixes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace taq {

// ---------------------------------------------------------------------------
// "DPCHIP:" chip data
// ---------------------------------------------------------------------------

// Decodes a "DPCHIP:" value into out and the chip fields of ctx (fallback,
// PIN verified, chip denied, offline decisions); out and those fields are
// reset first. The value is a list of entries "TTLLL<data>" separated by ';'.
// Problems are written to the audit (function "ProcessaDPCHIP") and never
// stop the request: a bad entry is skipped, and an entry whose framing cannot
// be trusted ends the decoding, keeping what was decoded before it.
void ProcessaDPCHIP(std::string_view value, TransactionContext& ctx, ChipResult& out);

// The hook that PegaPrefixos calls for a "DPCHIP:" value, decoding into out.
// out must outlive the returned parser's calls.
ChipDataParser chip_data_parser(ChipResult& out);

// Chip prefix detection: "EMV:" sets the chip flag; otherwise "DPCHIP:" sets
// the chip flag and the chip-data flag, keeps the value in ctx.chip_prefix
// and decodes it with ProcessaDPCHIP. Returns true when either was found.
bool detect_chip_prefix(const PdvRequest& req, TransactionContext& ctx, ChipResult& out);

// ---------------------------------------------------------------------------
// Card data
// ---------------------------------------------------------------------------

// Card data split by the check: views into the caller's text.
struct CardDataParts {
    std::string_view card;    // track 2 or typed card number
    std::string_view second;  // what follows the first 0x04, up to the next one
};

// Card-data check. A leading ';' and then a leading "CMT:" are skipped; the
// text up to the first 0x04 is the card data. Entry mode '1' (read): 9 to 40
// characters with a '=' and 1 to 19 digits before it; entry mode '2' (typed):
// 9 to 19 digits. Returns true when acceptable; otherwise message holds the
// PDV text. parts, when given, receives the split (also on failure).
bool check_card_data(std::string_view card_data, char entry_mode, std::string_view& message,
                     CardDataParts* parts = nullptr);

// Card number from card data: skips a leading ';' (and a "CMT:" after it)
// and copies at most 19 characters, stopping at '=', 0x04 or the end.
// Returns the number of characters copied.
std::size_t card_number(std::string_view card_data, FixedText<19>& out);

// Default entry mode: when entry_mode is 0 it becomes '1' if the card data
// holds a '=', else '2'. Any other value is left alone.
void default_entry_mode(char& entry_mode, std::string_view card_data);

// True when the first service-code digit of the track (the fifth character
// after '=') is '2' or '6'. A track too short to hold it gives false.
bool chip_service_code(std::string_view track2);

// PIN by service code. product_switch is the product's switch byte as two
// hexadecimal characters. With a '=' in the card data and bit 0 of the byte
// set, the result is true exactly when the third service-code digit (seventh
// character after '=') is 0, 3, 5, 6 or 7. Otherwise (no '=', bit 0 clear,
// or a track too short to hold the digit) it is true exactly when bit 7 is
// set. A switch that is not two hexadecimal characters asks for the PIN.
bool pin_by_service_code(std::string_view product_switch, std::string_view card_data);

// ---------------------------------------------------------------------------
// Text and date helpers
// ---------------------------------------------------------------------------

// Token splitter: copies the characters of cursor up to sep into out (at
// most out.size() - 1, the rest skipped; always terminated when out is not
// empty) and moves cursor past the separator (to the end when there is
// none). Returns the number of characters copied.
std::size_t split_token(std::string_view& cursor, std::span<char> out, char sep);

template <std::size_t N>
std::size_t split_token(std::string_view& cursor, FixedText<N>& out, char sep)
{
    std::size_t n = split_token(cursor, std::span<char>(out.buf.data(), out.buf.size()), sep);
    out.set(std::string_view(out.buf.data(), n));  // zero the bytes past the token
    return n;
}

// Days of a month of the Gregorian calendar; 0 for a month outside 1-12.
int days_in_month_of(int month, int year);

// Previous day: moves the date one day back across month and year
// boundaries. Returns false and leaves the date alone when it is not a day
// of the calendar.
bool previous_day(int& day, int& month, int& year);

// Local to UTC: date "MMDD" and time "hhmmss" of local time (TZ) are written
// to out as "MMDDhhmmss" in UTC. The year is the current one from the clock,
// except that a month later than the current one is last year's (the dates
// converted are those of past transactions). A local time skipped by a
// daylight-saving change is read with the offset in force before it; a time
// that occurs twice is read as its first occurrence. Returns false (out
// empty) when the date or time is not valid.
bool local_to_utc(std::string_view mmdd, std::string_view hhmmss, const qx::Clock& clock,
                  FixedText<10>& out);

// Question answer of a "LPERG:" value: the value up to ';' must be a number,
// a comma and the answer, and the number must equal question. For question
// -2 the answer must itself end with a comma and a number equal to option;
// the text before that comma is the answer. The answer must fit out
// (out.size() - 1 characters). Returns true and the terminated answer in out;
// false leaves out empty.
bool read_question_answer(std::string_view value, std::span<char> out, long question, long option = 0);

template <std::size_t N>
bool read_question_answer(std::string_view value, FixedText<N>& out, long question, long option = 0)
{
    bool ok = read_question_answer(value, std::span<char>(out.buf.data(), out.buf.size()), question, option);
    out.set(std::string_view(out.buf.data(), out.size()));
    return ok;
}

}  // namespace taq
