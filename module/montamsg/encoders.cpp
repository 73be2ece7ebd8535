// Value encoders of the host message fields and the dispatcher that picks
// one from the field's row.
#include "montamsg/builder.h"

#include "qx_file.h"
#include "rot_aux/console.h"

#include <cstring>

namespace taq::hostmsg {

namespace {

// Uppercase nibble digits used by encode_binary.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Numeric fields also accept '+' and '-'.
bool numeric_char(char c) { return is_digit(c) || c == '+' || c == '-'; }
bool alpha_char(char c) { return c == ' ' || is_letter(c); }
bool alnum_sign_char(char c) { return c == ' ' || c == '+' || c == '-' || is_digit(c) || is_letter(c); }

// Writes the decimal length prefix of a variable form.
void write_prefix(Build& b, std::size_t n, std::uint8_t form)
{
    auto out = b.out();
    // Only LLL writes the hundreds digit. For example, length 7 becomes "007" under LLL and "07"
    // under LL.
    if (form == kLLL) out[b.pos++] = static_cast<std::uint8_t>('0' + n / 100 % 10);
    out[b.pos++] = static_cast<std::uint8_t>('0' + n / 10 % 10);
    out[b.pos++] = static_cast<std::uint8_t>('0' + n % 10);
}

// Room check for `n` more characters.
bool room(const Build& b, std::size_t n) { return b.pos + n <= b.m.out.bytes.size(); }

// Writes without a bounds check; callers must call room first.
void copy_out(Build& b, std::string_view s)
{
    std::memcpy(b.out().data() + b.pos, s.data(), s.size());
    b.pos += s.size();
}

// Same precondition as copy_out: room must already be checked.
void fill_out(Build& b, char c, std::size_t n)
{
    std::memset(b.out().data() + b.pos, c, n);
    b.pos += n;
}

// Text encoders share their framing: variable forms write the prefix and the
// data; fixed forms pad to the maximum, on the left (right-aligned) or right.
int frame_text(Build& b, std::string_view data, std::uint8_t form, std::size_t max, char pad, bool right_align)
{
    // The row's maximum is checked before the prefix limit. In a fixed form, numeric "42" with a
    // maximum of 6 becomes "000042", and alpha "AB" with a maximum of 4 becomes "AB  ".
    if (data.size() > max) {
        consistency_error(b, "TAMANHO ERRADO", data, false);
        return kWrongSize;
    }
    if (is_variable(form)) {
        // An LL prefix cannot express more than 99 whatever the row says.
        if (data.size() > (form == kLL ? 99u : 999u)) {
            consistency_error(b, "TAMANHO ERRADO", data, false);
            return kWrongSize;
        }
        // Room is checked before any byte is written, so a failure leaves the output untouched.
        if (!room(b, prefix_digits(form) + data.size())) return kWrongSize;
        write_prefix(b, data.size(), form);
        copy_out(b, data);
        return kOk;
    }
    if (!room(b, max)) return kWrongSize;
    if (right_align) {
        fill_out(b, pad, max - data.size());
        copy_out(b, data);
    } else {
        copy_out(b, data);
        fill_out(b, pad, max - data.size());
    }
    return kOk;
}

// Every character is validated before anything is written; one bad character rejects the whole
// value.
template <typename Pred>
int checked_text(Build& b, std::string_view data, std::uint8_t form, std::size_t max, Pred ok, char pad,
                 bool right_align)
{
    for (char c : data) {
        if (!ok(c)) {
            consistency_error(b, "DADOS INCONSISTENTES", data, false);
            return kInconsistentData;
        }
    }
    return frame_text(b, data, form, max, pad, right_align);
}

}  // namespace

void consistency_error(const Build& b, std::string_view label, std::string_view data, bool sensitive)
{
    if (b.console == nullptr) return;
    if (!sensitive) {
        consistency_dump(label, data.data(), data.size(), b.console);
        return;
    }
    // Card and PIN data never reach the console: digits are hidden, so the
    // dump still shows the character that broke the rule.
    std::array<char, 1000> masked{};
    // Dumps are cut to the first 1000 characters.
    std::size_t n = data.size() < masked.size() ? data.size() : masked.size();
    for (std::size_t i = 0; i < n; ++i) masked[i] = is_digit(data[i]) ? '*' : data[i];
    consistency_dump(label, masked.data(), n, b.console);
    qx::secure_zero(masked.data(), masked.size());
}

int encode_numeric(Build& b, std::string_view data, std::uint8_t form, std::size_t max)
{
    return checked_text(b, data, form, max, numeric_char, '0', true);
}

int encode_alpha(Build& b, std::string_view data, std::uint8_t form, std::size_t max)
{
    return checked_text(b, data, form, max, alpha_char, ' ', false);
}

int encode_alnum_sign(Build& b, std::string_view data, std::uint8_t form, std::size_t max)
{
    return checked_text(b, data, form, max, alnum_sign_char, ' ', false);
}

int encode_any(Build& b, std::string_view data, std::uint8_t form, std::size_t max)
{
    return frame_text(b, data, form, max, ' ', false);
}

// Drops a leading ';' and everything from the first '?'. For example, ";1234=5678?9" is written as
// "1234=5678" and records track_card "1234". track_card is set even when framing then fails.
int encode_track(Build& b, std::string_view data, std::uint8_t form, std::size_t max)
{
    if (!data.empty() && data.front() == ';') data.remove_prefix(1);
    std::size_t end = 0;
    while (end < data.size() && data[end] != '?') ++end;
    data = data.substr(0, end);
    std::size_t eq = data.find('=');
    b.track_card.set(data.substr(0, eq == std::string_view::npos ? data.size() : eq));
    return frame_text(b, data, form, max, '0', false);
}

// Each byte becomes two hex characters. In a fixed form the maximum counts bits, so a maximum of
// 64 gives 16 characters, zero-padded on the left. For example, bytes 0x1F 0xA0 are written as
// "1FA0".
int encode_binary(Build& b, std::string_view data, std::uint8_t form, std::size_t max)
{
    std::size_t chars = data.size() * 2;
    std::size_t width = is_variable(form) ? chars : max / 8 * 2;
    if (chars > width || (is_variable(form) && chars > (form == kLL ? 99u : 999u))) {
        consistency_error(b, "TAMANHO ERRADO", data, true);
        return kWrongSize;
    }
    if (!room(b, prefix_digits(form) + width)) return kWrongSize;
    if (is_variable(form)) write_prefix(b, chars, form);
    else fill_out(b, '0', width - chars);
    auto out = b.out();
    for (unsigned char c : data) {
        out[b.pos++] = static_cast<std::uint8_t>(kHex[c >> 4]);
        out[b.pos++] = static_cast<std::uint8_t>(kHex[c & 0x0F]);
    }
    return kOk;
}

// The row lookup comes first, so an undefined bit fails even with empty data.
int put_field(Build& b, int bit, std::string_view data, std::size_t* data_offset, bool sensitive)
{
    const FieldRow* row = field_row(bit);
    if (row == nullptr) {
        consistency_error(b, "CAMPO INDEFINIDO", {}, false);
        return kUndefinedField;
    }
    if (data.empty()) {
        b.clear_bit(bit);
        return kOk;
    }
    std::size_t start = b.pos;
    std::FILE* console = b.console;
    // The console is restored after encoding, and a rejected sensitive value is dumped below with
    // its digits masked.
    if (sensitive) b.console = nullptr;   // the encoders' own dumps would show the digits
    int r = kOk;
    switch (row->type) {
    case kNumeric: r = encode_numeric(b, data, row->form, row->max); break;
    case kAlpha: r = encode_alpha(b, data, row->form, row->max); break;
    case kAlnumSign: r = encode_alnum_sign(b, data, row->form, row->max); break;
    case kAnyChar: r = encode_any(b, data, row->form, row->max); break;
    case kTrack: r = encode_track(b, data, row->form, row->max); break;
    case kBinary: r = encode_binary(b, data, row->form, row->max); break;
    default: r = kUndefinedField; break;
    }
    b.console = console;
    if (r != kOk) {
        if (sensitive) {
            // Inconsistent data keeps its own label; every other failure is dumped under the size
            // label.
            consistency_error(b, r == kInconsistentData ? "DADOS INCONSISTENTES" : "TAMANHO ERRADO", data, true);
        }
        // Rewinding pos lets the next field overwrite anything the failed encoder wrote.
        b.pos = start;
        return r;
    }
    // The offset skips the length prefix. For example, an LL field starting at 40 gives 42.
    if (data_offset != nullptr) *data_offset = start + prefix_digits(row->form);
    return kOk;
}

// One byte is always left for the terminator: width 5 with "ABCDEFG" stores "ABCD" followed by a
// zero. A zero width, or a field past the record's end, writes nothing.
void put_record_text(std::span<std::uint8_t> rec, txrec::Field f, std::string_view text)
{
    if (rec.size() < f.offset + f.width || f.width == 0) return;
    std::size_t n = text.size() < f.width - 1 ? text.size() : f.width - 1;
    std::memcpy(rec.data() + f.offset, text.data(), n);
    std::memset(rec.data() + f.offset + n, 0, f.width - n);
}

}  // namespace taq::hostmsg
