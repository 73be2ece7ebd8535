// Bit 48: the subfield writer and the five variants of the subfield list.
#include "montamsg/builder.h"

#include "qx_file.h"

#include <cstring>

namespace taq {

// Writes one subfield as a three-digit tag, a two-digit length and the value, and returns the
// bytes written, or 0 when the input breaks its rules. Without length the value must be 1 to 99
// bytes. With length, which must be 1 to 98, the value is cut or padded with spaces to that
// length. Example: tag 17 with "1234" gives "017041234" and returns 9; tag 1 with "AB" and length
// 6 gives "00106AB    " and returns 11.
std::size_t write_subfield(unsigned tag, std::string_view value, std::span<char> out, std::optional<std::size_t> length)
{
    std::size_t n = value.size();
    if (length) {
        if (*length < 1 || *length > 98) return 0;
        n = *length;
    } else if (value.empty() || value.size() > 99) {
        return 0;
    }
    // out must hold the five-byte header plus the value, and a tag above 999 would need a fourth
    // digit.
    if (tag > 999 || out.size() < 5 + n) return 0;
    out[0] = static_cast<char>('0' + tag / 100);
    out[1] = static_cast<char>('0' + tag / 10 % 10);
    out[2] = static_cast<char>('0' + tag % 10);
    out[3] = static_cast<char>('0' + n / 10);
    out[4] = static_cast<char>('0' + n % 10);
    std::size_t copy = value.size() < n ? value.size() : n;
    std::memcpy(out.data() + 5, value.data(), copy);
    std::memset(out.data() + 5 + copy, ' ', n - copy);
    return 5 + n;
}

namespace hostmsg {

namespace {

// Subfield text under construction; wiped when done (it may hold the card
// security code and card digits).
struct Subfields {
    std::array<char, 1000> buf{};
    std::size_t size = 0;
    std::size_t secret_offset = 0;   // value of subfield 001 inside buf
    std::size_t secret_length = 0;
    // Set by any add that fails, and put_subfields then rejects the whole list instead of sending
    // it short.
    bool overflow = false;

    ~Subfields() { qx::secure_zero(buf.data(), buf.size()); }

    // Adds a subfield when value is not empty.
    void add(unsigned tag, std::string_view value)
    {
        if (value.empty()) return;
        // The span stops at 999, so the buffer's last byte is never written. A value that does not
        // fit sets overflow, yet a later, smaller subfield can still be added.
        std::size_t n = write_subfield(tag, value, std::span<char>(buf.data() + size, 999 - size));
        if (n == 0) {
            overflow = true;
            return;
        }
        size += n;
    }
    void add_secret(unsigned tag, std::string_view value)
    {
        std::size_t before = size;
        add(tag, value);
        // size grows only when the subfield was written, so an empty or rejected value records no
        // secret. A later add_secret replaces the earlier offset and length.
        if (size > before) {
            // The value starts after the five-byte tag-and-length header.
            secret_offset = before + 5;
            secret_length = value.size();
        }
    }
    std::string_view view() const { return {buf.data(), size}; }
};

int put_subfields(Build& b, int bit, const Subfields& s)
{
    if (s.overflow) {
        consistency_error(b, "TAMANHO ERRADO", {}, false);
        return kWrongSize;
    }
    std::size_t off = 0;
    // off receives where the field's data starts in the output, which turns the secret's offset
    // inside buf into an output offset for add_span.
    int r = put_field(b, bit, s.view(), &off, s.secret_length != 0);
    if (r == kOk && s.secret_length != 0) b.add_span(off + s.secret_offset, s.secret_length);
    return r;
}

// Last four digits of the context's card number.
void last_four(const Build& b, std::array<char, 4>& out, std::size_t& n)
{
    FixedText<19> number;
    std::size_t len = taq::card_number(b.m.ctx.card_data.view(), number);
    n = len < 4 ? len : 4;
    // With fewer than four digits, all of them are copied; with none, nothing is copied.
    std::memcpy(out.data(), number.buf.data() + len - n, n);
    qx::secure_zero(&number, sizeof(number));
}

void add_last_four(const Build& b, Subfields& s)
{
    // An empty card number adds no subfield 017, because add skips empty values.
    if (!b.m.ctx.send_sf017) return;
    std::array<char, 4> four{};
    std::size_t n = 0;
    last_four(b, four, n);
    s.add(17, std::string_view(four.data(), n));
    qx::secure_zero(four.data(), four.size());
}

void add_adm(const Build& b, Subfields& s, unsigned tag)
{
    const TransactionContext& c = b.m.ctx;
    // Each tag has its own send flag; any other tag adds nothing.
    switch (tag) {
    case 2: if (c.send_sf002) s.add(2, c.adm_sf002.view()); break;
    case 21: if (c.send_sf021) s.add(21, c.adm_sf021.view()); break;
    case 13: if (c.send_sf013) s.add(13, c.adm_sf013.view()); break;
    default: break;
    }
}

std::span<std::uint8_t> record(Build& b) { return {b.m.current.main.data(), b.m.current.main.size()}; }

}  // namespace

namespace bits {

int bit48_sale(Build& b, int bit)
{
    const TransactionContext& c = b.m.ctx;
    Subfields s;
    add_adm(b, s, 2);
    add_adm(b, s, 21);
    add_adm(b, s, 13);
    add_last_four(b, s);
    // Subfields appear in call order: 002, 021, 013, 017, 034, 001, 043.
    s.add(34, c.encrypted_block.view());
    s.add_secret(1, c.security_code.view());
    s.add(43, c.authorization_code.view());
    return put_subfields(b, bit, s);
}

int bit48_enrollment(Build& b, int bit)
{
    const TransactionContext& c = b.m.ctx;
    Subfields s;
    add_adm(b, s, 2);
    add_adm(b, s, 21);
    if (b.processing.view() == "005000") {
        s.add(3, c.insurance_answer.view());
        // The insurance answer is also kept in the current record's plan code, the same field
        // bit48_cancellation reads from the cancelled record.
        if (!c.insurance_answer.empty()) put_record_text(record(b), txrec::plan_code, c.insurance_answer.view());
    } else if (b.processing.view() == "949000" && c.send_sf004) {
        s.add(4, c.cpf_answer.view());
    }
    add_last_four(b, s);
    s.add_secret(1, c.security_code.view());
    return put_subfields(b, bit, s);
}

int bit48_cancellation(Build& b, int bit)
{
    std::span<const std::uint8_t> cancelled{b.m.cancelled.main.data(), b.m.cancelled.main.size()};
    std::string_view plan = txrec::text(cancelled, txrec::plan_code);
    std::string_view host_nsu = txrec::text(cancelled, txrec::host_nsu);
    Subfields s;
    add_adm(b, s, 2);
    if (!plan.empty()) {
        s.add(3, plan);
        put_record_text(record(b), txrec::plan_code, plan);
    }
    // The host NSU is stored in the current record even when empty, while add skips an empty
    // subfield 016.
    s.add(16, host_nsu);
    put_record_text(record(b), txrec::cancelled_host_nsu, host_nsu);
    add_last_four(b, s);
    s.add_secret(1, b.m.ctx.security_code.view());
    return put_subfields(b, bit, s);
}

int bit48_reversal(Build& b, int bit)
{
    std::span<const std::uint8_t> undo{b.m.undo.main.data(), b.m.undo.main.size()};
    Subfields s;
    s.add(3, txrec::text(undo, txrec::plan_code));
    std::string_view pc = b.processing.view();
    if (pc == "599900" || pc == "922000") {
        std::array<char, 24> v{};
        std::string_view card = txrec::text(undo, txrec::card_number);
        std::string_view exp = b.m.ctx.expiry.view();
        // Subfield 006 is the undone record's card number followed by the context's expiry; for
        // example, 16 digits plus a 4-character expiry give a 20-byte value.
        std::memcpy(v.data(), card.data(), card.size());
        std::memcpy(v.data() + card.size(), exp.data(), exp.size());
        s.add(6, std::string_view(v.data(), card.size() + exp.size()));
        qx::secure_zero(v.data(), v.size());
    }
    return put_subfields(b, bit, s);
}

int bit48_preauth(Build& b, int bit)
{
    Subfields s;
    // Added first, so its offset inside buf is 5.
    s.add_secret(1, b.m.ctx.security_code.view());
    add_adm(b, s, 2);
    add_adm(b, s, 21);
    add_last_four(b, s);
    return put_subfields(b, bit, s);
}

}  // namespace bits

}  // namespace hostmsg
}  // namespace taq
