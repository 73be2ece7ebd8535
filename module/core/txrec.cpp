/*
 * Reads and writes the fixed fields of a transaction record held as a byte span; each field has an
 * offset, a width and a kind. The setters fill a field from its start, zero the rest of it, and do
 * nothing when the record is too short for the field. Card data is turned into a masked card
 * number before it reaches a record. record_damage() checks the size, the status and the main text
 * fields of a record and returns a description of the first damage it finds, or an empty string.
 */
#include "core/txrec.h"

#include <string>
#include <algorithm>
#include <cstring>

#include "qx_bytes.h"
#include "qx_file.h"
#include "qx_mask.h"

namespace taq::txrec {

namespace {

// The bytes of the field inside the record, or an empty span when the record
// is too short for it.
std::span<std::uint8_t> field_bytes(std::span<std::uint8_t> rec, Field f)
{
    if (!fits(rec.size(), f)) return {};
    return rec.subspan(f.offset, f.width);
}

// Copies `n` bytes to the start of the field and zeroes the rest of it.
void fill(std::span<std::uint8_t> dst, const void* src, std::size_t n)
{
    // A source longer than the field is cut to the field's width.
    n = std::min(n, dst.size());
    if (n > 0) std::memcpy(dst.data(), src, n);
    std::fill(dst.begin() + static_cast<std::ptrdiff_t>(n), dst.end(), std::uint8_t{0});
}

}  // namespace

void set_text(std::span<std::uint8_t> rec, Field f, std::string_view v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.empty()) return;
    // A chars field is filled to its full width with no terminator; any other kind keeps its last
    // byte for the terminator, so a 7-byte field holds 6 characters and a zero.
    const std::size_t room = f.kind == Kind::chars ? dst.size() : dst.size() - 1;
    fill(dst, v.data(), std::min(v.size(), room));
}

void set_byte(std::span<std::uint8_t> rec, Field f, std::uint8_t v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.empty()) return;
    // The value takes the first byte of the field and the rest is zeroed.
    fill(dst, &v, 1);
}

void set_u16(std::span<std::uint8_t> rec, Field f, std::uint16_t v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.size() < 2) return;
    std::uint8_t le[2];
    // The value is stored little-endian; a field narrower than 2 bytes is left unchanged.
    qx::put_le16(le, v);
    fill(dst, le, sizeof le);
}

void set_u32(std::span<std::uint8_t> rec, Field f, std::uint32_t v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.size() < 4) return;
    std::uint8_t le[4];
    qx::put_le32(le, v);
    fill(dst, le, sizeof le);
}

void set_bytes(std::span<std::uint8_t> rec, Field f, std::span<const std::uint8_t> v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.empty()) return;
    fill(dst, v.data(), v.size());
}

void clear(std::span<std::uint8_t> rec, Field f)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    // A record too short for the field gives an empty span, and nothing is changed.
    std::fill(dst.begin(), dst.end(), std::uint8_t{0});
}

std::string host_header(std::span<const std::uint8_t> rec) { return host_header_of_nsu(text(rec, nsu)); }

std::string host_header_of_nsu(std::string_view nsu_text)
{
    std::string h = "00";
    // The header is "00" followed by the NSU, cut to kHostHeaderSize - 2 characters and padded
    // with blanks to kHostHeaderSize.
    h.append(nsu_text.substr(0, kHostHeaderSize - h.size()));
    h.resize(kHostHeaderSize, ' ');
    return h;
}

std::uint16_t get_u16(std::span<const std::uint8_t> rec, Field f)
{
    // Returns 0 both for a stored zero and when the field does not fit or is too narrow; the two
    // cases look the same.
    if (!fits(rec.size(), f) || f.width < 2) return 0;
    return qx::get_le16(rec.data() + f.offset);
}

std::uint32_t get_u32(std::span<const std::uint8_t> rec, Field f)
{
    if (!fits(rec.size(), f) || f.width < 4) return 0;
    return qx::get_le32(rec.data() + f.offset);
}

std::string card_number_from_card_data(std::string_view card_data)
{
    // One leading ';' is dropped; the number then ends at '=', 0x04, a zero byte or after
    // kMaxCardNumber characters, whichever comes first.
    if (!card_data.empty() && card_data.front() == ';') card_data.remove_prefix(1);
    std::string out;
    for (const char c : card_data) {
        if (c == '=' || c == '\x04' || c == '\0' || out.size() == kMaxCardNumber) break;
        out.push_back(c);
    }
    return out;
}

std::string masked_card_number(std::string_view card_data)
{
    std::string number = card_number_from_card_data(card_data);
    qx::mask_pan(number.data(), number.size());
    return number;
}

void set_card_number(std::span<std::uint8_t> rec, std::string_view card_data)
{
    std::string masked = masked_card_number(card_data);
    // set_text cuts the masked number to the room the field has.
    set_text(rec, card_number, masked);
    // The masked text still holds the first six and last four digits.
    qx::secure_zero(masked.data(), masked.size());
}

namespace {

bool known_status(std::uint8_t s)
{
    // These are the statuses a record may hold; any other byte counts as damage.
    for (std::uint8_t k : {kStatusPending, kStatusAwaitingConfirmation, kStatusFinal, kStatusTimedOut, kStatusUndone,
                           kStatusPendingConfirmed, kStatusPendingUndone, kStatusCancelled, kStatus15})
        if (s == k) return true;
    return false;
}

// A damaged field's bytes as text: anything outside printable ASCII as '.'.
std::string shown(std::string_view text)
{
    std::string out(text);
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = '.';
    return out;
}

}  // namespace

std::string record_damage(std::string_view slot_nsu, std::span<const std::uint8_t> main)
{
    // The checks run in order: size, status, each text field, then the stored NSU against its
    // slot, and the first failure is the one returned.
    if (main.size() < kSize) return "record shorter than " + std::to_string(kSize) + " bytes";
    if (!known_status(byte(main, txrec::status)))
        return "status " + std::to_string(byte(main, txrec::status)) + " is not a known status";
    auto digits = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // A text field: empty, or its characters then a 0 byte inside the field.
    struct Check {
        const char* name;
        Field field;
        std::size_t min, max;   // length when filled
        bool (*ok)(std::string_view);
        const char* what;
    };
    // Built once. Each row gives the field, the length allowed when it is filled, a character test
    // and the description used in the message.
    static const Check checks[] = {
        {"NSU", txrec::nsu, 6, 6, [](std::string_view t) { return t.find_first_not_of("0123456789") == t.npos; },
         "6 digits"},
        {"amount", txrec::amount, 12, 12, [](std::string_view t) { return t.find_first_not_of("0123456789") == t.npos; },
         "12 digits"},
        {"date", txrec::date, 4, 4,
         [](std::string_view t) {
             if (t.find_first_not_of("0123456789") != t.npos) return false;
             // Only the shape is checked: month 1-12 and day 1-31, with no check per month, so
             // "0231" passes.
             const int m = (t[0] - '0') * 10 + (t[1] - '0'), d = (t[2] - '0') * 10 + (t[3] - '0');
             return m >= 1 && m <= 12 && d >= 1 && d <= 31;
         },
         "a date MMDD"},
        {"time", txrec::time, 6, 6,
         [](std::string_view t) {
             if (t.find_first_not_of("0123456789") != t.npos) return false;
             // Hours must be below 24, and the tens of minutes and of seconds below 6: "235959"
             // passes and "240000" fails.
             return (t[0] - '0') * 10 + (t[1] - '0') < 24 && t[2] < '6' && t[4] < '6';
         },
         "a time hhmmss"},
        {"card number", txrec::card_number, 12, 19,
         [](std::string_view t) { return t.find_first_not_of("0123456789*") == t.npos; }, "a masked card number"},
    };
    for (const Check& c : checks) {
        const auto raw = bytes(main, c.field);
        // An empty field (first byte zero) is allowed.
        if (raw.empty() || raw[0] == 0) continue;
        const auto* b = reinterpret_cast<const char*>(raw.data());
        // The length is bounded by the width; len == raw.size() means the field has no zero byte,
        // which counts as damage.
        const std::size_t len = ::strnlen(b, raw.size());
        const std::string_view t(b, len);
        // For the card number the message leaves out the field's bytes, so a damaged card field is
        // described only by its offset.
        if ((len == raw.size() || len < c.min || len > c.max || !c.ok(t)) && c.field.offset == card_number.offset)
            return std::string(c.name) + " (offset " + std::to_string(c.field.offset) + ") is not " + c.what;
        // shown() turns any byte outside printable ASCII into '.' before the text goes into the
        // message.
        if (len == raw.size() || len < c.min || len > c.max || !c.ok(t))
            return std::string(c.name) + " '" + shown(std::string_view(b, std::min(len, raw.size()))) +
                   "' (offset " + std::to_string(c.field.offset) + ") is not " + c.what;
    }
    const std::string_view stored = text(main, txrec::nsu);
    // The stored NSU counts as damage only when it is present, all digits and different from the
    // slot's NSU.
    if (!stored.empty() && stored != slot_nsu && digits(stored))
        return "NSU field '" + std::string(stored) + "' (offset 12) is not the NSU of its slot";
    return {};
}

}  // namespace taq::txrec
