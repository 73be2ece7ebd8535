// Content of the bits the module sends: one builder per bit and message
// family. Builders read the transaction context, the company slot and the
// transaction records; the values that the log keeps are copied into the
// current record as they are sent.
#include "montamsg/builder.h"

#include "qx_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace taq::hostmsg {

namespace {

// A stack buffer for card and PIN data, wiped when it goes out of scope.
template <std::size_t N>
struct Scratch {
    std::array<char, N> buf{};
    std::size_t size = 0;
    ~Scratch() { qx::secure_zero(buf.data(), buf.size()); }
    std::string_view view() const { return {buf.data(), size}; }
    void assign(std::string_view s)
    {
        // Longer input is cut to N bytes.
        size = s.size() < N ? s.size() : N;
        std::memcpy(buf.data(), s.data(), size);
    }
};

std::span<std::uint8_t> record(Build& b) { return {b.m.current.main.data(), b.m.current.main.size()}; }
std::span<const std::uint8_t> undo_record(const Build& b) { return {b.m.undo.main.data(), b.m.undo.main.size()}; }
std::span<const std::uint8_t> cancelled_record(const Build& b)
{
    return {b.m.cancelled.main.data(), b.m.cancelled.main.size()};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view setup_of(const Build& b)
{
    // Without a company or tables, the setup is empty, and the builders below treat it as absent.
    if (b.company == nullptr || !b.company->tables) return {};
    return b.company->tables->setup;
}

// The bytes a put_field just wrote for the data (after the prefix).
std::string_view written(const Build& b, std::size_t from)
{
    // from is an offset into the output bytes, and b.pos is the write position left by the last
    // put_field.
    return {reinterpret_cast<const char*>(b.m.out.bytes.data() + from), b.pos - from};
}

// Puts data and registers what was written (after the prefix) as sensitive.
int put_sensitive(Build& b, int bit, std::string_view data)
{
    std::size_t off = 0;
    int r = put_field(b, bit, data, &off, true);
    // Nothing is registered for an empty value or a failed put, so no zero-length span is added.
    if (r == kOk && !data.empty()) b.add_span(off, b.pos - off);
    return r;
}

// Puts data and copies what was written into a record field.
int put_and_keep(Build& b, int bit, std::string_view data, txrec::Field f)
{
    std::size_t off = 0;
    int r = put_field(b, bit, data, &off);
    // What is kept is the output bytes from off to b.pos, not data itself.
    if (r == kOk && !data.empty()) put_record_text(record(b), f, written(b, off));
    return r;
}

// Card number of the context's card data (leading ';' skipped, up to '=').
void context_card(const Build& b, Scratch<20>& out)
{
    FixedText<19> number;
    std::size_t n = taq::card_number(b.m.ctx.card_data.view(), number);
    out.assign(std::string_view(number.buf.data(), n));
    // number holds the whole card number, so it is wiped before returning.
    qx::secure_zero(&number, sizeof(number));
}

bool encrypted_block(const Build& b) { return !b.m.ctx.crypto_info.empty(); }

// Replaces every digit after the first six of s[from, to) with '0'.
void zero_after_six(char* s, std::size_t from, std::size_t to)
{
    // Non-digits are skipped and not counted: "4111-1111-1111-1111" becomes "4111-1100-0000-0000".
    std::size_t kept = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (!is_digit(s[i])) continue;
        if (kept < 6) ++kept;
        else s[i] = '0';
    }
}

bool chip_without_fallback(const Build& b) { return b.m.ctx.chip != 0 && b.m.ctx.fallback == 0; }

// MMDDhhmmss of a broken-down time, terminated (every field is below 100).
void format_mmddhhmmss(const std::tm& tm, char* out11)
{
    // tm_mon counts from 0, hence the +1. Negative parts become 0, and a part above 99 keeps only
    // its last two digits.
    const int parts[5] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int i = 0; i < 5; ++i) {
        const int v = parts[i] < 0 ? 0 : parts[i] % 100;
        out11[2 * i] = static_cast<char>('0' + v / 10);
        out11[2 * i + 1] = static_cast<char>('0' + v % 10);
    }
    out11[10] = '\0';
}

void format_utc(const qx::Clock& clock, char* out11)
{
    std::time_t t = static_cast<std::time_t>(clock.seconds());
    std::tm tm{};
    // gmtime_r fills tm with the UTC fields of clock.seconds().
    gmtime_r(&t, &tm);
    format_mmddhhmmss(tm, out11);
}

void format_local(const qx::Clock& clock, char* out11)
{
    format_mmddhhmmss(clock.local(), out11);
}

// Finds a tag in a hexadecimal BER-TLV text; the value's hexadecimal text,
// or empty when the tag is absent or the text is malformed.
std::string_view find_tlv_hex(std::string_view hex, std::string_view tag_hex)
{
    auto byte_at = [&](std::size_t i, unsigned& v) {
        if (i + 2 > hex.size()) return false;
        v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            char c = hex[i + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else return false;
        }
        return true;
    };
    std::size_t i = 0;
    while (i < hex.size()) {
        std::size_t tag_start = i;
        unsigned v = 0;
        if (!byte_at(i, v)) return {};
        i += 2;
        // When the low five bits of the first tag byte are all set, the tag goes on until a byte
        // with bit 0x80 clear; for example, "5F34" is 0x5F, then 0x34.
        if ((v & 0x1F) == 0x1F) {   // multi-byte tag
            do {
                if (!byte_at(i, v)) return {};
                i += 2;
            } while (v & 0x80);
        }
        std::string_view tag = hex.substr(tag_start, i - tag_start);
        unsigned len = 0;
        if (!byte_at(i, len)) return {};
        i += 2;
        // Long-form lengths are 0x81 or 0x82 followed by one or two length bytes; 0x80 and longer
        // forms give empty.
        if (len & 0x80) {
            unsigned count = len & 0x7F;
            if (count == 0 || count > 2) return {};
            len = 0;
            for (unsigned k = 0; k < count; ++k) {
                if (!byte_at(i, v)) return {};
                i += 2;
                len = (len << 8) | v;
            }
        }
        // The value must fit in the rest of the text, and this is checked before the tag compare,
        // so a truncated match is never returned.
        if (len * 2 > hex.size() - i) return {};
        bool same = tag.size() == tag_hex.size();
        for (std::size_t k = 0; same && k < tag.size(); ++k)
            same = (tag[k] & ~0x20) == (tag_hex[k] & ~0x20);
        if (same) return hex.substr(i, len * 2);
        // Values are skipped whole, so only top-level tags are searched, not tags nested inside a
        // constructed value.
        i += len * 2;
    }
    return {};
}

// Bit 90 from a stored record: type, NSU, UTC date and time, processing
// code, 16 '0'.
int original_data(Build& b, std::span<const std::uint8_t> rec, const char* type)
{
    std::string_view nsu = txrec::text(rec, txrec::nsu);
    std::string_view pc = txrec::text(rec, txrec::processing_code);
    FixedText<10> utc;
    if (nsu.size() != 6 || pc.size() != 6 ||
        !local_to_utc(txrec::text(rec, txrec::date), txrec::text(rec, txrec::time), b.m.env.clock, utc)) {
        consistency_error(b, "TAMANHO ERRADO", nsu, false);
        return kWrongSize;
    }
    // Layout: type 4, NSU 6, UTC MMDDhhmmss 10, processing code 6, then 16 '0', 42 bytes in all.
    char v[43];
    std::memcpy(v, type, 4);
    std::memcpy(v + 4, nsu.data(), 6);
    std::memcpy(v + 10, utc.buf.data(), 10);
    std::memcpy(v + 20, pc.data(), 6);
    std::memset(v + 26, '0', 16);
    // This is always bit 90, whatever bit the caller was invoked for.
    return put_field(b, 90, std::string_view(v, 42));
}

const char* type_by_plan(std::span<const std::uint8_t> rec)
{
    // A record with a plan code is sent as "0500", one without as "0200".
    return txrec::text(rec, txrec::plan_code).empty() ? "0200" : "0500";
}

}  // namespace

namespace bits {

int secondary_bitmap(Build& b, int)
{
    // Only reserves 16 bytes at the write position and sets b.secondary; the bitmap bytes are not
    // written here.
    if (b.pos + 16 > b.m.out.bytes.size()) return kWrongSize;
    b.pos += 16;
    b.secondary = true;
    return kOk;
}

int card_number(Build& b, int bit)
{
    // Entry mode '1' gets an empty value here, while track2 still puts the card data for that
    // mode.
    if (b.m.ctx.entry_mode == '1') return put_field(b, bit, {});
    Scratch<20> card;
    context_card(b, card);
    // With an encrypted block, only the first six digits go in clear; the rest are zeroed in the
    // scratch copy, not in the context.
    if (encrypted_block(b)) zero_after_six(card.buf.data(), 0, card.size);
    return put_sensitive(b, bit, card.view());
}

int card_number_unmasked(Build& b, int bit)
{
    if (b.m.ctx.entry_mode == '1') return put_field(b, bit, {});
    Scratch<20> card;
    context_card(b, card);
    return put_sensitive(b, bit, card.view());
}

int processing_code(Build& b, int bit)
{
    // A processing code already chosen for this build overrides the context's; otherwise the
    // context's is taken, so both agree afterwards.
    if (!b.processing.empty()) b.m.ctx.processing_code.set(b.processing.view());
    else b.processing.set(b.m.ctx.processing_code.view());
    return put_and_keep(b, bit, b.processing.view(), txrec::processing_code);
}

int amount(Build& b, int bit)
{
    std::string_view a = b.m.ctx.amount.view();
    // An empty amount is sent and kept as twelve zeros.
    return put_and_keep(b, bit, a.empty() ? "000000000000" : a, txrec::amount);
}

int transmission_utc(Build& b, int bit)
{
    char v[11];
    format_utc(b.m.env.clock, v);
    return put_field(b, bit, std::string_view(v, 10));
}

int nsu_placeholder(Build& b, int bit)
{
    std::size_t off = 0;
    // The zeros take up the field, and out.nsu_pos records where those six bytes sit in the
    // output; the time and date placeholders below work the same way.
    int r = put_field(b, bit, "000000", &off);
    if (r == kOk) b.m.out.nsu_pos = off;
    return r;
}

int time_placeholder(Build& b, int bit)
{
    std::size_t off = 0;
    int r = put_field(b, bit, "000000", &off);
    if (r == kOk) b.m.out.time_pos = off;
    return r;
}

int date_placeholder(Build& b, int bit)
{
    std::size_t off = 0;
    int r = put_field(b, bit, "0000", &off);
    if (r == kOk) b.m.out.date_pos = off;
    return r;
}

int expiry(Build& b, int bit)
{
    std::string_view mmyy = b.m.ctx.expiry.view();
    if (b.m.ctx.entry_mode == '1' || mmyy.empty()) return put_field(b, bit, {});
    if (mmyy.size() != 4) {
        consistency_error(b, "TAMANHO ERRADO", mmyy, false);
        return kWrongSize;
    }
    // The context holds MMYY and the bit carries YYMM: "1234" is sent and kept as "3412".
    char yymm[4] = {mmyy[2], mmyy[3], mmyy[0], mmyy[1]};
    return put_and_keep(b, bit, std::string_view(yymm, 4), txrec::expiry);
}

int expiry_cancelled(Build& b, int bit)
{
    if (b.m.ctx.entry_mode == '1') return put_field(b, bit, {});
    return put_field(b, bit, txrec::text(cancelled_record(b), txrec::expiry));
}

int merchant_category(Build& b, int bit)
{
    std::string_view setup = setup_of(b);
    // A setup shorter than 175 bytes has no bytes 171 to 174 to send.
    if (setup.size() < 175) return put_field(b, bit, {});
    return put_field(b, bit, setup.substr(171, 4));
}

int entry_mode(Build& b, int bit)
{
    const TransactionContext& c = b.m.ctx;
    char v[3];
    // First digit: '4' for prepaid, '8' for chip with fallback, else '0'.
    v[0] = c.trn_code == trncode::kPrepaid ? '4' : (c.chip != 0 && c.fallback != 0) ? '8' : '0';
    if (c.entry_mode != '1') v[1] = '1';
    else v[1] = chip_without_fallback(b) ? '5' : '2';
    // Example: entry mode '1', chip without fallback, no PIN block and PIN verified give "051".
    v[2] = (!c.pin_block.empty() || (v[1] == '5' && c.pin_verified != 0)) ? '1' : '2';
    int r = put_field(b, bit, std::string_view(v, 3));
    // Written straight into the current record at the entry-mode offset, not through
    // put_record_text.
    if (r == kOk) std::memcpy(b.m.current.main.data() + txrec::entry_mode.offset, v, 3);
    return r;
}

int card_sequence(Build& b, int bit)
{
    if (!chip_without_fallback(b) || b.src.chip == nullptr) return put_field(b, bit, {});
    std::string_view value = find_tlv_hex(b.src.chip->bit55.view(), "5F34");
    if (value.empty()) return put_field(b, bit, {});
    char v[3] = {'0', '0', '0'};
    // Longer values keep the first three characters; shorter ones are padded on the left with '0',
    // so "01" becomes "001".
    if (value.size() >= 3) std::memcpy(v, value.data(), 3);
    else std::memcpy(v + 3 - value.size(), value.data(), value.size());
    return put_and_keep(b, bit, std::string_view(v, 3), txrec::card_sequence);
}

int acquirer(Build& b, int bit)
{
    std::string_view setup = setup_of(b);
    // Takes up to the first 11 bytes of setup; an empty setup gives an empty value.
    return put_field(b, bit, setup.substr(0, setup.size() < 11 ? setup.size() : 11));
}

int acquirer_0800(Build& b, int bit)
{
    // Without setup, a fixed acquirer value is sent instead of an empty one.
    if (setup_of(b).empty()) return put_field(b, bit, "00000000734");
    return acquirer(b, bit);
}

int track2(Build& b, int bit)
{
    if (b.m.ctx.entry_mode == '2') return put_field(b, bit, {});
    Scratch<41> t;
    t.assign(b.m.ctx.card_data.view());
    if (encrypted_block(b)) {
        // The card number lies between an optional leading ';' and '='; without '=', masking runs
        // to the end.
        std::size_t start = t.size > 0 && t.buf[0] == ';' ? 1 : 0;
        std::size_t eq = t.view().find('=');
        zero_after_six(t.buf.data(), start, eq == std::string_view::npos ? t.size : eq);
    }
    int r = put_sensitive(b, bit, t.view());
    // b.track_card is wiped after every put, whether or not it succeeded.
    qx::secure_zero(&b.track_card, sizeof(b.track_card));
    return r;
}

int track2_unmasked(Build& b, int bit)
{
    if (b.m.ctx.entry_mode == '2') return put_field(b, bit, {});
    int r = put_sensitive(b, bit, b.m.ctx.card_data.view());
    qx::secure_zero(&b.track_card, sizeof(b.track_card));
    return r;
}

int terminal(Build& b, int bit) { return put_field(b, bit, txrec::text(record(b), txrec::terminal)); }

int establishment(Build& b, int bit)
{
    if (b.company == nullptr || !b.company->establishment) return put_field(b, bit, {});
    return put_field(b, bit, b.company->establishment->code15);
}

int track1(Build& b, int bit)
{
    if (b.m.ctx.entry_mode == '2' || b.m.ctx.track1.empty()) return put_field(b, bit, {});
    Scratch<101> t;
    t.assign(b.m.ctx.track1.view());
    // Masking starts at index 1, past the format character, and stops at the first '^'.
    if (encrypted_block(b) && t.size > 1) {
        std::size_t caret = t.view().find('^');
        zero_after_six(t.buf.data(), 1, caret == std::string_view::npos ? t.size : caret);
    }
    return put_sensitive(b, bit, t.view());
}

int currency(Build& b, int bit) { return put_field(b, bit, "986"); }

int pin_block(Build& b, int bit)
{
    std::string_view hex = b.m.ctx.pin_block.view();
    if (hex.empty()) return put_field(b, bit, {});
    Scratch<8> bytes;
    // Only 16 hex characters are accepted; they become 8 raw bytes, which are sent binary and
    // registered as sensitive.
    bool ok = hex.size() == 16;
    for (std::size_t i = 0; ok && i < 8; ++i) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 2 && ok; ++k) {
            char c = hex[2 * i + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else ok = false;
        }
        bytes.buf[i] = static_cast<char>(v);
    }
    if (!ok) {
        consistency_error(b, "DADOS INCONSISTENTES", hex, true);
        return kWrongSize;
    }
    bytes.size = 8;
    return put_sensitive(b, bit, bytes.view());
}

int chip_data(Build& b, int bit)
{
    if (b.m.ctx.entry_mode == '2' || !chip_without_fallback(b) || b.src.chip == nullptr)
        return put_field(b, bit, {});
    return put_field(b, bit, b.src.chip->bit55.view());
}

int bin(Build& b, int bit)
{
    Scratch<20> card;
    context_card(b, card);
    // Puts up to the first six digits, in clear and not registered as sensitive.
    return put_field(b, bit, card.view().substr(0, card.size < 6 ? card.size : 6));
}

int bit61(Build& b, int bit)
{
    // Pre-authorizations and their completions say so here.
    const std::uint8_t code = b.m.ctx.trn_code;
    // Pre-authorizations and completions get the first constant; every other code gets the second.
    const bool preauth = has_kind(code, TrnKind::kPreAuthorization) || has_kind(code, TrnKind::kCompletion);
    return put_field(b, bit, preauth ? "0000004000800076" : "0000000000800076");
}

int installments(Build& b, int bit)
{
    std::string_view n = b.m.ctx.installments.view();
    // An empty installment count is sent and kept as "01".
    return put_and_keep(b, bit, n.empty() ? "01" : n, txrec::installments);
}

int page_indicator(Build& b, int bit)
{
    std::string_view p = b.src.page_indicator;
    // The indicator is sent only while the company's load state is loading, cut to 10 characters.
    bool loading = b.company != nullptr && loadstate::loading(b.company->load_state);
    if (!loading || p.empty()) return put_field(b, bit, {});
    return put_field(b, bit, p.substr(0, p.size() < 10 ? p.size() : 10));
}

int original_data_cancellation(Build& b, int bit)
{
    (void)bit;
    auto rec = cancelled_record(b);
    // The local date and time of the cancelled transaction stay with the
    // cancellation's record.
    std::string_view date = txrec::text(rec, txrec::date);
    std::string_view time = txrec::text(rec, txrec::time);
    // Copied only when the date and time are exactly 4 and 6 characters; otherwise the current
    // record's field is left as it is.
    if (date.size() == 4 && time.size() == 6) {
        std::uint8_t* p = b.m.current.main.data() + txrec::cancelled_datetime.offset;
        std::memcpy(p, date.data(), 4);
        std::memcpy(p + 4, time.data(), 6);
    }
    // The bit argument goes unused because original_data always writes bit 90.
    return original_data(b, rec, type_by_plan(rec));
}

int original_data_reversal(Build& b, int bit)
{
    (void)bit;
    auto rec = undo_record(b);
    const TrnCodeRow* row = trn_code_row(txrec::byte(rec, txrec::trn_code));
    // When the undone code's row sets reversal_names_0400, the original type is "0400"; unknown
    // codes fall back to the plan rule.
    if (row != nullptr && row->reversal_names_0400) return original_data(b, rec, "0400");
    return original_data(b, rec, type_by_plan(rec));
}

int original_data_confirmation(Build& b, int bit)
{
    auto rec = cancelled_record(b);
    // Without a stored NSU, an empty value is put instead of letting original_data fail on the NSU
    // size.
    if (txrec::text(rec, txrec::nsu).empty()) return put_field(b, bit, {});
    return original_data(b, rec, type_by_plan(rec));
}

int last_summary(Build& b, int bit)
{
    // Tries the company's stored summary first, then the establishment lookup, then 26 zeros.
    if (b.company != nullptr && !b.company->last_summary.empty()) return put_field(b, bit, b.company->last_summary);
    if (b.company != nullptr && b.company->establishment) {
        std::optional<std::string> s = establishment_last_summary(b.m, b.company->establishment->code15);
        if (s && !s->empty()) return put_field(b, bit, *s);
    }
    return put_field(b, bit, "00000000000000000000000000");
}

// 0420.
int processing_code_undo(Build& b, int bit)
{
    // Also sets b.processing, so later builders of this message see the undone transaction's code.
    b.processing.set(txrec::text(undo_record(b), txrec::processing_code));
    return put_field(b, bit, b.processing.view());
}

int amount_undo(Build& b, int bit)
{
    std::string_view a = txrec::text(undo_record(b), txrec::amount);
    return put_field(b, bit, a.empty() ? "000000000000" : a);
}

int transmission_local(Build& b, int bit)
{
    char v[11];
    format_local(b.m.env.clock, v);
    return put_field(b, bit, std::string_view(v, 10));
}

// The reversal's own NSU, which the host's 0430 echoes; the undone
// transaction's NSU travels in bit 90.
int nsu_undo(Build& b, int bit)
{
    // A reversal NSU supplied by the source wins over the undone record's NSU.
    if (!b.src.reversal_nsu.empty()) return put_field(b, bit, b.src.reversal_nsu);
    return put_field(b, bit, txrec::text(undo_record(b), txrec::nsu));
}

int time_local(Build& b, int bit)
{
    char v[11];
    format_local(b.m.env.clock, v);
    // Characters 4 to 9 of MMDDhhmmss are hhmmss; date_local takes the first 4, which are MMDD.
    return put_field(b, bit, std::string_view(v + 4, 6));
}

int date_local(Build& b, int bit)
{
    char v[11];
    format_local(b.m.env.clock, v);
    return put_field(b, bit, std::string_view(v, 4));
}

int terminal_undo(Build& b, int bit) { return put_field(b, bit, txrec::text(undo_record(b), txrec::terminal)); }

int establishment_undo(Build& b, int bit)
{
    return put_field(b, bit, txrec::text(undo_record(b), txrec::establishment));
}

// Confirmations: the values stored in the current record.
int processing_code_record(Build& b, int bit)
{
    b.processing.set(txrec::text(record(b), txrec::processing_code));
    return put_field(b, bit, b.processing.view());
}

int amount_record(Build& b, int bit)
{
    std::string_view a = txrec::text(record(b), txrec::amount);
    return put_field(b, bit, a.empty() ? "000000000000" : a);
}

int nsu_record(Build& b, int bit) { return put_field(b, bit, txrec::text(record(b), txrec::nsu)); }
int time_record(Build& b, int bit) { return put_field(b, bit, txrec::text(record(b), txrec::time)); }
int date_record(Build& b, int bit) { return put_field(b, bit, txrec::text(record(b), txrec::date)); }

int response_record(Build& b, int bit)
{
    std::uint8_t status = txrec::byte(record(b), txrec::status);
    // Timed-out, undone and pending-undone records answer "78"; any other status answers "00".
    return put_field(b, bit, status == txrec::kStatusTimedOut || status == txrec::kStatusUndone || status == txrec::kStatusPendingUndone ? "78" : "00");
}

int terminal_record(Build& b, int bit) { return put_field(b, bit, txrec::text(record(b), txrec::terminal)); }

int establishment_record(Build& b, int bit)
{
    return put_field(b, bit, txrec::text(record(b), txrec::establishment));
}

int chip_response(Build& b, int bit) { return put_field(b, bit, b.src.chip_response); }

int bin_record(Build& b, int bit)
{
    std::string_view card = txrec::text(record(b), txrec::card_number);
    return put_field(b, bit, card.substr(0, card.size() < 6 ? card.size() : 6));
}

int host_nsu_record(Build& b, int bit) { return put_field(b, bit, txrec::text(record(b), txrec::host_nsu)); }

// 0610.
int echo(Build& b, int bit)
{
    // Without a received message, the bit is put empty.
    if (b.src.received == nullptr) return put_field(b, bit, {});
    return put_field(b, bit, b.src.received->text(bit));
}

int echo_or_local_time(Build& b, int bit)
{
    // Falls back to the local MMDDhhmmss when the received message lacks the bit.
    if (b.src.received != nullptr && b.src.received->has(bit)) return echo(b, bit);
    return transmission_local(b, bit);
}

int answer_code(Build& b, int bit) { return put_field(b, bit, b.src.answer_code); }

}  // namespace bits

}  // namespace taq::hostmsg
