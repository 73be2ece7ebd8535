// PDV request and reply records.
//
// Both share a 30-byte header (little-endian numbers, texts without
// terminator):
//   0  2  header version (0x0300), returned unchanged in every reply
//   2  1  request: message type; reply: result byte
//   3  1  request: subtype; reply: copied, or the transaction code
//   4  8  terminal code
//  12  3  PDV channel, 3 decimal digits
//  15  1  PDV sequence
//  16  4  reserved: copied into replies built from the request
//  20  8  company code
//  28  2  area length
//  30  n  request: NUL-terminated fields; reply: tagged items
// A reply item is one length byte L, one tag byte and L - 1 value bytes; the
// service blocks use the same framing (servicos/service_blocks.h).
#pragma once

#include "core/replies.h"
#include "interpdv/pdv_channel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

namespace taq {

namespace pdvrec {
constexpr std::size_t kHeaderVersion = 0;
constexpr std::size_t kType = 2;
constexpr std::size_t kSubtype = 3;
constexpr std::size_t kTerminal = 4;     // 8 characters
constexpr std::size_t kChannel = 12;     // 3 digits
constexpr std::size_t kSequence = 15;
constexpr std::size_t kReserved = 16;    // 4 bytes
constexpr std::size_t kCompany = 20;     // 8 characters
constexpr std::size_t kAreaLength = 28;  // 16-bit
constexpr std::size_t kArea = 30;

constexpr std::size_t kTerminalLen = 8;
constexpr std::size_t kChannelLen = 3;
constexpr std::size_t kReservedLen = 4;
constexpr std::size_t kCompanyLen = 8;

constexpr std::uint16_t kVersion300 = 0x0300;

// The record the module writes for the switch's PDV manager with a
// company's BIN list: type 0 and this subtype.
constexpr std::uint8_t kBinListSubtype = 254;

// Reply item tags and the response block.
constexpr std::uint8_t kTagDisplay = 'D';
constexpr std::uint8_t kTagDisplayLines = 'M';   // a display whose lines are parted by '@'
constexpr std::uint8_t kTagResponse = 'H';
constexpr std::uint8_t kTagReceiptLine = 'I';
constexpr std::uint8_t kTagCopySeparator = '/';  // between the two copies of a receipt
constexpr std::uint8_t kTagTransactionKey = 'Z'; // date, NSU and module number of the answered transaction
constexpr std::size_t kResponseBlockLen = 85;
}  // namespace pdvrec

// Request types (header offset 2); any other type is dropped.
namespace pdvtype {
constexpr std::uint8_t kTransaction = 1;           // a transaction or a terminal service (pdvservice)
constexpr std::uint8_t kUndoLast = 2;              // undo of the terminal's last transaction
constexpr std::uint8_t kConfirmation = 128;        // the PDV completed an approved transaction
constexpr std::uint8_t kNonConfirmation = 129;     // the PDV did not complete it
constexpr std::uint8_t kPendingConfirmation = 134;
constexpr std::uint8_t kPendingUndo = 135;
}  // namespace pdvtype

// Subtypes of type 1 that are terminal services; every other subtype of
// type 1 is a transaction (pdvsubtype, core/codes.h).
namespace pdvservice {
constexpr std::uint8_t kOpening = 1;
constexpr std::uint8_t kClosing = 2;               // answered "Terminal Fechado"
constexpr std::uint8_t kTableRequest = 3;          // with the prefix field "SolicitaCarga"
constexpr std::uint8_t kClosingUnanswered = 4;
}  // namespace pdvservice

constexpr std::size_t kRequestMax = 1500;
constexpr std::size_t kReplyMax = 12000;
// The longest record the reply queue carries: its length travels in 16 bits
// (the BIN list, built apart from the reply buffer, may use all of it).
constexpr std::size_t kReplyRecordMax = 0xFFFF;

// The request buffer: the record as received, its length and when it was
// taken. Bytes past length are 0. The bytes are wiped on clear() and when the
// object goes away.
struct PdvRequest {
    std::array<std::uint8_t, kRequestMax> data{};
    std::uint16_t length = 0;
    std::tm taken{};

    PdvRequest() = default;
    PdvRequest(const PdvRequest&) = default;
    PdvRequest& operator=(const PdvRequest&) = default;
    ~PdvRequest() { clear(); }

    // Wipes the record (it carries card data) and the length.
    void clear();

    std::uint16_t header_version() const;
    std::uint8_t type() const { return data[pdvrec::kType]; }
    std::uint8_t subtype() const { return data[pdvrec::kSubtype]; }
    std::string_view terminal() const { return text(pdvrec::kTerminal, pdvrec::kTerminalLen); }
    std::string_view channel() const { return text(pdvrec::kChannel, pdvrec::kChannelLen); }
    std::uint8_t sequence() const { return data[pdvrec::kSequence]; }
    std::string_view company() const { return text(pdvrec::kCompany, pdvrec::kCompanyLen); }
    // The area length as the peer wrote it; it may disagree with length.
    std::uint16_t area_length() const;
    // End of the data area that can be trusted: 30 + area length, cut to the
    // received length and to the buffer.
    std::size_t area_end() const;

private:
    std::string_view text(std::size_t off, std::size_t n) const
    {
        return {reinterpret_cast<const char*>(data.data() + off), n};
    }
};

// The reply buffer: header and tagged area, length bytes in use.
struct PdvReply {
    std::array<std::uint8_t, kReplyMax> data{};
    std::size_t length = 0;

    PdvReply() = default;
    PdvReply(const PdvReply&) = default;
    PdvReply& operator=(const PdvReply&) = default;
    ~PdvReply() { clear(); }

    // Wipes the whole buffer (replies carry card data) and the length.
    void clear();
};

// Prefix finder. Walks the NUL-terminated fields of the request's data area
// from start (never before the area) to its end (30 + area length, never past
// the received length); the first field whose leading characters equal prefix,
// compared without regard to ASCII case, yields the text after the prefix
// (up to the field's NUL or the end of the area). A field shorter than the
// prefix never matches.
std::optional<std::string_view> find_prefix(const PdvRequest& req, std::string_view prefix,
                                            std::size_t start = pdvrec::kArea);

// Starts a reply from the request header: bytes 0-27 with the result byte.
void reply_header_from_request(const PdvRequest& req, PdvReply& reply, std::uint8_t result);
// Writes the 'D' item with text (at most 254 characters) and the 'H' item
// with the two-character code at offset 30; returns the area length.
std::size_t put_text_and_code(PdvReply& reply, std::string_view text, std::string_view code);

// Empty reply: the first 28 bytes of the request with the result byte and
// area length 0. Returns 30.
std::size_t empty_reply(const PdvRequest& req, PdvReply& reply, std::uint8_t result);

// Sends reply.length bytes of the reply and zeroes them (send_and_clear);
// the length becomes 0. A reply of no bytes is not sent.
void send_reply(PdvChannel& channel, PdvReply& reply);

}  // namespace taq
