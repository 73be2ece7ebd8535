// The splitter: cuts a received host message into its fields by the field
// format table. Every length is checked against what is left before anything
// is read, so a malformed message is refused without reading past its end.
#include "montamsg/field_table.h"
#include "montamsg/montamsg.h"
#include "rot_arqs/trace.h"

namespace taq {

namespace {

// Returns the value of one hexadecimal character, upper or lower case, and -1 for any other byte,
// which the caller treats as a refused bitmap.
int hex_value(std::uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Traces the reason, empties the index so that no pointer from a partial split survives, and
// returns false so callers can write return fail(...).
bool fail(ReceivedFields& out, const char* why)
{
    TQ_TRACE(kModuleContext, "separa_campos", why);
    out.clear();
    return false;
}

}  // namespace

bool split_fields(std::span<const std::uint8_t> bitmap, std::span<const std::uint8_t> data, ReceivedFields& out)
{
    out.clear();
    if (bitmap.size() != 8 && bitmap.size() != 16) return fail(out, "CAMPO INDEFINIDO");
    std::size_t pos = 0;
    // 8 bitmap bytes give bits 1 to 64, and 16 bytes give bits 1 to 128.
    const int last_bit = static_cast<int>(bitmap.size() * 8);
    // Bit 1 only says that a secondary bitmap follows and carries no data, so the walk starts at
    // bit 2.
    for (int bit = 2; bit <= last_bit; ++bit) {
        // Bit n is bit (n-1)%8 of byte (n-1)/8, counted from the top; bit 39 is byte 4 with mask
        // 0x80>>6 = 0x02.
        if ((bitmap[(bit - 1) / 8] & (0x80u >> ((bit - 1) % 8))) == 0) continue;
        const hostmsg::FieldRow* row = hostmsg::field_row(bit);
        if (row == nullptr) return fail(out, "CAMPO INDEFINIDO");
        std::size_t len = 0;
        if (hostmsg::is_variable(row->form)) {
            std::size_t digits = hostmsg::prefix_digits(row->form);
            // pos never passes data.size(), because every advance is checked first, so this
            // difference cannot wrap.
            if (data.size() - pos < digits) return fail(out, "TAMANHO ERRADO");
            for (std::size_t i = 0; i < digits; ++i) {
                std::uint8_t c = data[pos + i];
                if (c < '0' || c > '9') return fail(out, "CAMPO INDEFINIDO");
                len = len * 10 + (c - '0');
            }
            // The row's maximum is enforced even when the prefix could say more; LL 17 on bit 2,
            // whose maximum is 16, is refused.
            if (len > row->max) return fail(out, "CAMPO INDEFINIDO");
            pos += digits;
        } else {
            len = hostmsg::fixed_wire_length(*row);
        }
        if (data.size() - pos < len) return fail(out, "TAMANHO ERRADO");
        // The index points into data rather than holding copies, so the message must outlive out.
        out.data[bit] = data.data() + pos;
        out.length[bit] = static_cast<std::uint16_t>(len);
        pos += len;
    }
    return true;
}

bool split_message(std::span<const std::uint8_t> msg, ReceivedFields& out)
{
    out.clear();
    // The message needs at least 4 type characters plus the 16 hex characters of the primary
    // bitmap.
    if (msg.size() < 4 + 16) return fail(out, "TAMANHO ERRADO");
    std::array<std::uint8_t, 16> bitmap{};
    std::size_t bytes = 8;
    for (std::size_t i = 0; i < bytes; ++i) {
        int hi = hex_value(msg[4 + 2 * i]);
        int lo = hex_value(msg[5 + 2 * i]);
        if (hi < 0 || lo < 0) return fail(out, "CAMPO INDEFINIDO");
        bitmap[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        // Bit 1 set in the first byte means 16 more hex characters follow; raising bytes lets this
        // same loop decode them.
        if (i == 0 && (bitmap[0] & 0x80) != 0) {
            if (msg.size() < 4 + 32) return fail(out, "TAMANHO ERRADO");
            bytes = 16;
        }
    }
    // Field data starts at 20, or at 36 with a secondary bitmap.
    std::size_t data_start = 4 + bytes * 2;
    return split_fields(std::span<const std::uint8_t>(bitmap.data(), bytes), msg.subspan(data_start), out);
}

}  // namespace taq
