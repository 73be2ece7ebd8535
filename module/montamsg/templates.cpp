// The message templates (which bits each outgoing message carries and which
// builder fills each bit) and the build procedure that runs them.
#include "montamsg/builder.h"

#include "qx_file.h"

#include <cstring>
#include <initializer_list>

namespace taq::hostmsg {

namespace {

// What the bits of a template are filled from.
enum class Kind : std::uint8_t {
    kOpening,       // 0800
    kSale,          // 0200, and the pre-authorization's 0100: default bit-48 variant
    kPreauth,       // 0100 of the card verifications
    kEnrollment,    // 0500
    kCancellation,  // 0400
    kReversal,      // 0420
    kAnswer,        // 0610
    kConfirmation,  // 0202, 0402
};

// Gives the flavor the template records; opening, sale, pre-authorization and enrollment all go
// out as plain requests.
constexpr Flavor flavor_of(Kind k)
{
    switch (k) {
    case Kind::kCancellation: return Flavor::kCancellation;
    case Kind::kReversal: return Flavor::kReversal;
    case Kind::kConfirmation: return Flavor::kConfirmation;
    case Kind::kAnswer: return Flavor::kAnswer0610;
    default: return Flavor::kRequest;
    }
}

// The builder of a bit in a template of kind k; null when the bit has none
// (a template naming such a bit is a table error caught by the tests).
constexpr BitBuilder resolve(Kind k, int bit)
{
    using namespace bits;
    // Bit 1 takes the secondary bitmap builder in every kind, before any kind-specific choice.
    if (bit == 1) return secondary_bitmap;
    // An 0610 answer fills bits 7 and 39 itself and echoes every other bit, so bits 125 and 127 of
    // its template resolve to echo.
    if (k == Kind::kAnswer) {
        switch (bit) {
        case 7: return echo_or_local_time;
        case 39: return answer_code;
        default: return echo;
        }
    }
    // Confirmations are filled from the recorded transaction; a bit outside this list has no
    // builder.
    if (k == Kind::kConfirmation) {
        switch (bit) {
        case 3: return processing_code_record;
        case 4: return amount_record;
        case 7: return transmission_utc;
        case 11: return nsu_record;
        case 12: return time_record;
        case 13: return date_record;
        case 32: return acquirer;
        case 39: return response_record;
        case 41: return terminal_record;
        case 42: return establishment_record;
        case 49: return currency;
        case 55: return chip_response;
        case 58: return bin_record;
        case 90: return original_data_confirmation;
        case 127: return host_nsu_record;
        default: return nullptr;
        }
    }
    // Listed bits come from the transaction being undone; other bits break out to the common
    // switch, so the 0420's bits 32, 49, 61 and 122 get acquirer, currency, bit61 and
    // terminal_software.
    if (k == Kind::kReversal) {
        switch (bit) {
        case 3: return processing_code_undo;
        case 4: return amount_undo;
        case 7: return transmission_local;
        case 11: return nsu_undo;
        case 12: return time_local;
        case 13: return date_local;
        case 41: return terminal_undo;
        case 42: return establishment_undo;
        case 48: return bit48_reversal;
        case 90: return original_data_reversal;
        default: break;
        }
    }
    // A cancellation sends the card number and track 2 unmasked and uses its own expiry builder;
    // every other bit is shared with the remaining kinds.
    bool cancel = k == Kind::kCancellation;
    switch (bit) {
    case 2: return cancel ? card_number_unmasked : card_number;
    case 3: return processing_code;
    case 4: return amount;
    case 7: return transmission_utc;
    case 11: return nsu_placeholder;
    case 12: return time_placeholder;
    case 13: return date_placeholder;
    case 14: return cancel ? expiry_cancelled : expiry;
    case 18: return merchant_category;
    case 22: return entry_mode;
    case 23: return card_sequence;
    // Only the 0800 opening uses its own acquirer builder.
    case 32: return k == Kind::kOpening ? acquirer_0800 : acquirer;
    case 35: return cancel ? track2_unmasked : track2;
    case 41: return terminal;
    case 42: return establishment;
    case 45: return track1;
    // The bit-48 variant is chosen by kind; an opening that named bit 48 would get no builder.
    case 48:
        switch (k) {
        case Kind::kPreauth: return bit48_preauth;
        case Kind::kEnrollment: return bit48_enrollment;
        case Kind::kCancellation: return bit48_cancellation;
        case Kind::kSale: return bit48_sale;
        default: return nullptr;
        }
    case 49: return currency;
    case 52: return pin_block;
    case 53: return crypto_info;
    case 55: return chip_data;
    case 58: return bin;
    case 61: return bit61;
    case 67: return installments;
    case 70: return management_code;
    case 81: return page_indicator;
    // Bit 90 is built only for cancellations; reversals and confirmations returned their own
    // builders earlier.
    case 90: return cancel ? original_data_cancellation : nullptr;
    case 122: return terminal_software;
    case 126: return last_summary;
    default: return nullptr;
    }
}

// Entries keep the order of bit_list, and each bit resolves at compile time. The tables are
// constexpr, so a list longer than entries stops the build instead of overflowing.
constexpr Template make(std::uint8_t key, const char* type, const char* processing, Kind k,
                        std::initializer_list<int> bit_list)
{
    Template t{key, type, processing, flavor_of(k), 0, {}};
    for (int bit : bit_list) t.entries[t.count++] = TemplateEntry{static_cast<std::uint8_t>(bit), 1, resolve(k, bit)};
    return t;
}

// SALE_READ carries tracks 35 and 45 but no bits 2 or 14, SALE_TYPED is the reverse, and SALE_ANY
// carries all four; CANCEL_CHIP is CANCEL_ANY plus bit 55.
#define SALE_READ 1, 3, 4, 7, 11, 12, 13, 18, 22, 23, 32, 35, 41, 42, 45, 48, 49, 52, 53, 55, 58, 61, 67, 122, 126
#define SALE_TYPED 1, 2, 3, 4, 7, 11, 12, 13, 14, 18, 22, 23, 32, 41, 42, 48, 49, 52, 53, 55, 58, 61, 67, 122, 126
#define SALE_ANY 1, 2, 3, 4, 7, 11, 12, 13, 14, 18, 22, 23, 32, 35, 41, 42, 45, 48, 49, 52, 53, 55, 58, 61, 67, 122, 126
#define ENROLLMENT 1, 2, 3, 7, 11, 12, 13, 14, 18, 22, 23, 32, 35, 41, 42, 45, 48, 52, 53, 55, 58, 61, 122, 126
#define CANCEL_ANY 1, 2, 3, 4, 7, 11, 12, 13, 14, 18, 22, 32, 35, 41, 42, 48, 49, 52, 53, 58, 61, 90, 122, 126
#define CANCEL_CHIP 1, 2, 3, 4, 7, 11, 12, 13, 14, 18, 22, 32, 35, 41, 42, 48, 49, 52, 53, 55, 58, 61, 90, 122, 126

// Rows with key 0 have no transaction code and are reached by message type. The typed lookup
// returns the first row of a type, and only the 0800, 0420 and 0610 have a single row each.
constexpr Template kRequestTemplates[] = {
    make(0, "0800", "008000", Kind::kOpening, {1, 3, 7, 11, 12, 13, 32, 41, 42, 61, 70, 81, 122}),
    make(trncode::kSaleRead, "0200", "", Kind::kSale, {SALE_READ}),
    make(trncode::kSaleTyped, "0200", "", Kind::kSale, {SALE_TYPED}),
    make(trncode::kInstallmentRead, "0200", "", Kind::kSale, {SALE_READ}),
    make(trncode::kInstallmentTyped, "0200", "", Kind::kSale, {SALE_TYPED}),
    make(trncode::kSaleK, "0200", "013000", Kind::kSale, {SALE_ANY}),
    make(trncode::kPrepaid, "0200", "599900", Kind::kSale,
         {1, 2, 3, 4, 7, 11, 12, 13, 14, 18, 22, 32, 35, 41, 42, 45, 48, 49, 52, 53, 58, 61, 67, 122, 126}),
    make(trncode::kDebit240, "0200", "922000", Kind::kSale, {SALE_ANY}),
    make(trncode::kDebit, "0200", "002000", Kind::kSale, {SALE_READ}),
    make(trncode::kInsurance, "0500", "005000", Kind::kEnrollment, {ENROLLMENT}),
    make(trncode::kCpfInquiry, "0500", "949000", Kind::kEnrollment, {ENROLLMENT}),
    make(trncode::kCancelRead, "0400", "200030", Kind::kCancellation,
         {1, 3, 4, 7, 11, 12, 13, 18, 22, 32, 35, 41, 42, 48, 49, 52, 53, 58, 61, 90, 122, 126}),
    make(trncode::kCancelTyped, "0400", "200030", Kind::kCancellation,
         {1, 2, 3, 4, 7, 11, 12, 13, 14, 18, 22, 32, 41, 42, 48, 49, 52, 53, 58, 61, 90, 122, 126}),
    make(trncode::kCancelDebit, "0400", "200030", Kind::kCancellation,
         {1, 3, 4, 7, 11, 12, 13, 18, 22, 32, 35, 41, 42, 48, 49, 52, 53, 55, 58, 61, 90, 122, 126}),
    make(trncode::kCancelPrepaid, "0400", "200030", Kind::kCancellation, {CANCEL_ANY}),
    make(trncode::kCancelK, "0400", "200030", Kind::kCancellation, {CANCEL_ANY}),
    make(trncode::kCancelInsurance, "0400", "200050", Kind::kCancellation, {CANCEL_CHIP}),
    make(trncode::kCancel240, "0400", "200030", Kind::kCancellation, {CANCEL_CHIP}),
    make(trncode::kPreAuthCancel, "0400", "200030", Kind::kCancellation, {CANCEL_ANY}),
    make(0, "0420", "", Kind::kReversal, {1, 3, 4, 7, 11, 12, 13, 32, 41, 42, 48, 49, 61, 90, 122}),
    make(0, "0610", "", Kind::kAnswer, {1, 3, 7, 11, 12, 13, 32, 39, 41, 42, 90, 125, 127}),
    make(trncode::kOther29, "0100", "303000", Kind::kPreauth,
         {1, 2, 3, 7, 11, 12, 13, 14, 22, 23, 32, 35, 41, 42, 45, 48, 49, 52, 53, 55, 58, 61, 122, 126}),
    make(trncode::kCardCheck, "0100", "303100", Kind::kPreauth,
         {1, 2, 3, 7, 11, 12, 13, 14, 22, 32, 35, 41, 42, 45, 48, 49, 52, 53, 55, 58, 61, 122, 126}),
    make(trncode::kPreAuthReported, "0100", "", Kind::kSale, {SALE_ANY}),
    make(trncode::kPreAuthCompletion, "0200", "", Kind::kSale, {SALE_ANY}),
};

// These rows are kept apart from the request table, so neither keyed nor typed lookup reaches
// them.
constexpr Template kConfirmationTemplates[] = {
    make(0, "0202", "", Kind::kConfirmation, {1, 3, 4, 7, 11, 12, 13, 32, 39, 41, 42, 49, 55, 58, 127}),
    make(0, "0402", "", Kind::kConfirmation, {1, 3, 4, 7, 11, 12, 13, 32, 39, 41, 42, 49, 58, 90, 127}),
};

#undef SALE_READ
#undef SALE_TYPED
#undef SALE_ANY
#undef ENROLLMENT
#undef CANCEL_ANY
#undef CANCEL_CHIP

// Adding or removing a request row needs this count changed as well.
static_assert(std::size(kRequestTemplates) == 25);

// Compares only the first four characters of type, which every template holds; wanted must be
// exactly four long, so "08000" never matches.
constexpr bool same_type(const char* type, std::string_view wanted)
{
    return wanted.size() == 4 && type[0] == wanted[0] && type[1] == wanted[1] && type[2] == wanted[2] &&
           type[3] == wanted[3];
}

// Returns the first row with the key; key 0 yields the 0800 opening.
constexpr const Template* keyed_template(std::uint8_t key)
{
    for (const Template& t : kRequestTemplates)
        if (t.key == key) return &t;
    return nullptr;
}

constexpr const Template* typed_template(std::string_view type)
{
    for (const Template& t : kRequestTemplates)
        if (same_type(t.type, type)) return &t;
    return nullptr;
}

// Returns nullptr when the template has no bit 48. bit48_for never returns null, so a keyed
// template without bit 48 fails the check below.
constexpr BitBuilder bit48_builder(const Template& t)
{
    for (std::uint8_t i = 0; i < t.count; ++i)
        if (t.entries[i].bit == 48) return t.entries[i].build;
    return nullptr;
}

// The bit-48 variant a kind of transaction sends.
constexpr BitBuilder bit48_for(TrnKind k)
{
    switch (k) {
    case TrnKind::kVerification: return bits::bit48_preauth;
    case TrnKind::kEnrollment: return bits::bit48_enrollment;
    case TrnKind::kCancellation: return bits::bit48_cancellation;
    default: return bits::bit48_sale;
    }
}

// The templates agree with the transaction code rows: a keyed template
// belongs to a code that names it as its own, carries the message type of
// the code's kind, and uses the cancellation builders and the bit-48 variant
// exactly when the kind asks for them; every code that names a template
// finds it, and a code of a kind that sends a message without a keyed
// template finds the template of its type (the 0800).
constexpr bool templates_match_codes()
{
    // Runs at compile time through the static_assert; key-0 rows have no code row and are skipped.
    for (const Template& t : kRequestTemplates) {
        if (t.key == 0) continue;
        const TrnCodeRow* row = trn_code_row(t.key);
        if (row == nullptr || row->tmpl != t.key || !same_type(t.type, kind_message_type(row->kind))) return false;
        if ((t.flavor == Flavor::kCancellation) != (row->kind == TrnKind::kCancellation)) return false;
        if (bit48_builder(t) != bit48_for(row->kind)) return false;
    }
    for (const TrnCodeRow& row : kTrnCodes) {
        if (row.tmpl != 0 && keyed_template(row.tmpl) == nullptr) return false;
        // A kind whose message type is empty sends no message and needs no template.
        if (row.tmpl == 0 && !kind_message_type(row.kind).empty() && typed_template(kind_message_type(row.kind)) == nullptr)
            return false;
    }
    return true;
}
// A mismatch stops the build with this message instead of surfacing when a transaction runs.
static_assert(templates_match_codes(), "a request template disagrees with its transaction code row");

// Upper-case digits for the bitmap text, so byte 0x2A becomes "2A".
constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

const Template* find_template(std::uint8_t key) { return keyed_template(key); }

// Only the first four characters count, so "0800" followed by anything still finds the opening;
// shorter input finds nothing.
const Template* find_template(std::string_view type)
{
    return type.size() < 4 ? nullptr : typed_template(type.substr(0, 4));
}

}  // namespace taq::hostmsg

namespace taq {

std::string_view awaited_request_type(std::uint8_t trn_code, bool reversal)
{
    // A reversal awaits an 0420 whatever its transaction code.
    if (reversal) return "0420";
    return code_message_type(trn_code);
}

// The answer repeats the request type with its third digit one higher, so 0200 is answered by 0210
// and 0800 by 0810. A third digit of 9 has no digit above it and is refused.
bool answers_request(std::string_view answer_type, std::string_view request_type)
{
    if (answer_type.size() != 4 || request_type.size() != 4 || request_type[2] > '8') return false;
    return answer_type.substr(0, 2) == request_type.substr(0, 2) && answer_type[2] == request_type[2] + 1 &&
           answer_type[3] == request_type[3];
}

}  // namespace taq

namespace taq::hostmsg {

// A cancellation is confirmed with an 0402 and anything else with an 0202.
const Template* find_confirmation_template(std::uint8_t trn_code)
{
    // Exactly four bytes are compared, matching the 4-character type of each confirmation row.
    const char* type = is_cancellation(trn_code) ? "0402" : "0202";
    for (const Template& t : kConfirmationTemplates)
        if (std::memcmp(t.type, type, 4) == 0) return &t;
    return nullptr;
}

Build::Build(Module& module, const BuildSources& sources, const Template& t)
    : m(module), src(sources), tpl(t)
{
    // The company is set only when the current index names an existing slot.
    if (m.current_company && *m.current_company < m.companies.size()) company = &m.companies.at(*m.current_company);
    // Console trace output goes to stdout only when the environment asks for it.
    if (m.env.console_trace) console = stdout;
}

void Build::add_span(std::size_t offset, std::size_t length)
{
    // Empty ranges and ranges beyond the capacity of spans are dropped without notice; offset and
    // length are narrowed to 16 bits.
    if (length == 0 || span_count >= spans.size()) return;
    spans[span_count++] = MaskRange{static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(length)};
}

int run_template(Build& b)
{
    OutgoingHostMessage& out = b.m.out;
    // The previous message may hold card data: wipe what it used.
    qx::secure_zero(out.bytes.data(), out.length < out.bytes.size() ? out.length : out.bytes.size());
    out.length = 0;
    out.nsu_pos = out.time_pos = out.date_pos = 0;
    // Side 1's mask list restarts, so ranges of the previous message do not mask this one.
    audit_mask_reset(1);

    std::memcpy(out.bytes.data(), b.tpl.type, 4);
    // Builders write from offset 20, past the type and the 16-character primary bitmap, which is
    // filled in at the end.
    b.pos = 4 + 16;
    // Starts from the template's default processing code; several rows give an empty one.
    b.processing.set(b.tpl.default_processing);

    int r = kOk;
    for (std::uint8_t i = 0; i < b.tpl.count && r == kOk; ++i) {
        const TemplateEntry& e = b.tpl.entries[i];
        // A bit outside 1..128 or one without a builder is a table error; the loop stops with
        // kUndefinedField.
        if (field_row(e.bit) == nullptr || e.build == nullptr) {
            consistency_error(b, "CAMPO INDEFINIDO", {}, false);
            r = kUndefinedField;
            break;
        }
        // The bit is marked in the bitmap before its builder runs.
        b.set_bit(e.bit);
        r = e.build(b, e.bit);
    }
    // On failure only the bytes written so far are wiped and no span is kept, so nothing is
    // registered for masking; out.length stays 0.
    if (r != kOk) {
        qx::secure_zero(out.bytes.data(), b.pos);
        out.nsu_pos = out.time_pos = out.date_pos = 0;
        b.span_count = 0;
        return r;
    }

    // b.secondary picks 16 bytes or 8; each byte becomes two characters starting at 4, so the
    // bitmap ends at 20 or 36.
    std::size_t bitmap_bytes = b.secondary ? 16 : 8;
    for (std::size_t i = 0; i < bitmap_bytes; ++i) {
        out.bytes[4 + 2 * i] = static_cast<std::uint8_t>(kHexDigits[b.bitmap[i] >> 4]);
        out.bytes[5 + 2 * i] = static_cast<std::uint8_t>(kHexDigits[b.bitmap[i] & 0x0F]);
    }
    // The length is set and spans are registered only after success, so the audit mask describes
    // the finished message.
    out.length = b.pos;
    for (std::size_t i = 0; i < b.span_count; ++i)
        audit_mask_add(1, out.bytes.data(), out.bytes.data() + b.spans[i].offset, b.spans[i].length);
    if (b.console != nullptr) std::fputs("saiu do montamsg\n", b.console);
    return kOk;
}

}  // namespace taq::hostmsg
