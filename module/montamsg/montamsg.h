// Host messages in the Valmoro layout: built from the transaction context,
// the company's tables and the current transaction record into the module's
// outgoing message.
//
// Wire layout: type (4 digits), bitmap as 16 or 32 upper-case hexadecimal
// characters (bit 1 set: a secondary bitmap follows), then the data of every
// set bit in ascending order, framed by its row of the field format table.
// Every message built here carries the secondary bitmap.
#pragma once

#include "emv_util/emv_util.h"
#include "core/module.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taq {

// The fields of a received message: for each bit 1-128 a view into the
// received buffer (null when absent) and its length. Valid while the buffer
// is.
struct ReceivedFields {
    std::array<const std::uint8_t*, 129> data{};
    std::array<std::uint16_t, 129> length{};

    void clear()
    {
        data.fill(nullptr);
        length.fill(0);
    }
    bool has(int bit) const { return bit >= 1 && bit <= 128 && data[bit] != nullptr; }
    std::string_view text(int bit) const
    {
        if (!has(bit)) return {};
        return {reinterpret_cast<const char*>(data[bit]), length[bit]};
    }
};

// Data the builder needs that the module object does not hold itself.
struct BuildSources {
    const ChipResult* chip = nullptr;              // decoded "DPCHIP:" (bits 23, 55)
    std::span<const std::string> working_keys;     // the company's working-key entries (bit 53)
    std::string_view page_indicator;               // table-load page indicator (bit 81)
    const ReceivedFields* received = nullptr;      // the 0600 being answered (0610)
    std::string_view answer_code;                  // 0610 bit 39
    std::string_view chip_response;                // 0202 bit 55
    std::string_view reversal_nsu;                 // 0420 bit 11: the reversal's own NSU
};

// What the module holds for the builder: the request's chip data and the
// current company's working keys and table-load page indicator.
BuildSources build_sources(const Module& m);

// The per-establishment summary of the last transaction (host bit 126) kept
// by the transaction life cycle; none when the establishment has no entry.
std::optional<std::string> establishment_last_summary(const Module& m, std::string_view establishment15);

// The type of the request a waiting transaction sent to the host: "0420"
// for a reversal, else the type its transaction code sends ("0800" for a
// terminal opening or a forced table load); empty for a code that sends
// none.
std::string_view awaited_request_type(std::uint8_t trn_code, bool reversal);
// True when a host message of type answer_type ("0210") answers a request of
// type request_type ("0200"): same type with the third digit one higher.
bool answers_request(std::string_view answer_type, std::string_view request_type);

// montamsg by transaction code (the template key): builds into m.out and
// remembers the bit 11/12/13 positions there. Returns 0, or the error code
// of the build (2 no template, 3 undefined field, 5 inconsistent data,
// 6 wrong size) for the refusal table. On error m.out is cleared.
int montamsg(Module& m, std::uint8_t trn_code);
int montamsg(Module& m, std::uint8_t trn_code, const BuildSources& sources);
// montamsg by message type ("0800", "0420", "0610"; the first template of
// the type wins, so "0200" yields the template of the card-read sale).
int montamsg(Module& m, std::string_view type);
int montamsg(Module& m, std::string_view type, const BuildSources& sources);

// The confirmation of the transaction in m.current: "0402" for a
// cancellation, else "0202". 0, 9 without a template, or an encoder error.
int montamsg_confirmacao(Module& m, std::uint8_t trn_code, const BuildSources& sources = {});

// Field splitter: cuts the data after the bitmaps into fields. bitmap is the
// 8 or 16 bitmap bytes, data starts right after the bitmap text. false when
// a bit has no row, a length prefix is not decimal or exceeds its row's
// maximum, or the data ends early; the index is then cleared.
bool split_fields(std::span<const std::uint8_t> bitmap, std::span<const std::uint8_t> data, ReceivedFields& out);
// Whole received message: type, bitmap text (16 or 32 characters by bit 1)
// and fields. false (index cleared) when any part is malformed.
bool split_message(std::span<const std::uint8_t> msg, ReceivedFields& out);

// Writes one bit-48-style subfield "%03u%02u%s" into out: tag as three
// digits, the value length as two digits, the value. With an explicit length
// (1-98) that many characters are taken (blank-padded when the value is
// shorter). Returns the characters written; 0 when the value is empty, the
// length is refused, the value is longer than 99 or out has no room.
std::size_t write_subfield(unsigned tag, std::string_view value, std::span<char> out,
                           std::optional<std::size_t> length = std::nullopt);

}  // namespace taq
