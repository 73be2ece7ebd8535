/*
 * Validates PDV requests field by field, then against the company's tables and the transaction
 * log. validate_request cuts the request's data area into positional fields, dropping prefix
 * fields, and picks a per-subtype validator. Each validator fills the TransactionContext through
 * Reader and stops at the first bad field, with its reply text in message. ValidaTransacao then
 * finds the card's product through the company's range and product tables and checks the
 * transaction's parameter flags, refusing with a reply text and a response code.
 * find_referred_transaction finds the earlier record of a cancellation or completion on the
 * document's day or the day before, and checks that its amount, NSU and card agree.
 */
#include "pdv/validation.h"

#include "emv_util/emv_util.h"
#include "rot_arqs/trace.h"
#include "core/txrec.h"

#include <algorithm>
#include <cstring>

namespace taq {

namespace {

constexpr const char* kValidaFn = "ValidaTransacao";

// An empty text counts as digits, so every caller checks emptiness separately.
bool is_digits(std::string_view v)
{
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

// Only ASCII letters are folded, and no locale is used.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters are compared case-insensitively, so "abc" starts with "AB".
bool starts_with_nocase(std::string_view v, std::string_view prefix)
{
    if (v.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(v[i]) != lower(prefix[i])) return false;
    return true;
}

// A decimal number of 1 to 9 digits.
std::optional<long> small_number(std::string_view v)
{
    // The 9-digit cap keeps n below 1,000,000,000, which fits a long even where long has 32 bits.
    if (v.empty() || v.size() > 9 || !is_digits(v)) return std::nullopt;
    long n = 0;
    for (char c : v) n = n * 10 + (c - '0');
    return n;
}

// Today's date as DDMM in local time.
std::string today_ddmm(const qx::Clock& clock)
{
    std::tm tm = clock.local();
    char b[8];
    // The % 100 keeps each value to two digits, so the four characters and the NUL fit in b. For
    // example, day 5 of month 3 gives "0503".
    std::snprintf(b, sizeof b, "%02d%02d", tm.tm_mday % 100, (tm.tm_mon + 1) % 100);
    return b;
}

// DDMM of a calendar day (day 1-31, month 1-12).
bool valid_ddmm(std::string_view v)
{
    if (v.size() != 4 || !is_digits(v)) return false;
    // The month length is not checked, so "3102" passes.
    int day = (v[0] - '0') * 10 + (v[1] - '0');
    int month = (v[2] - '0') * 10 + (v[3] - '0');
    return day >= 1 && day <= 31 && month >= 1 && month <= 12;
}

// MMYY with a month 01-12.
bool valid_mmyy(std::string_view v)
{
    // The year digits can be any two digits.
    if (v.size() != 4 || !is_digits(v)) return false;
    int month = (v[0] - '0') * 10 + (v[1] - '0');
    return month >= 1 && month <= 12;
}

// The validators' shared work: the fields after the function numbers, the
// context and the message.
class Reader {
public:
    Reader(const PdvRequest& req, TransactionContext& ctx, const ValidatorEnv& env, std::string& message)
        : fields_(req), ctx_(ctx), env_(env), message_(message)
    {
    }

    TransactionContext& ctx() { return ctx_; }
    const ValidatorEnv& env() const { return env_; }
    // Positional field i (1-based) counted after the function numbers.
    std::string_view field(std::size_t i) const { return fields_.at(skip_ + i); }
    // Counts from the first field and ignores skip_. The function numbers are read this way before
    // skip steps over them.
    std::string_view raw_field(std::size_t i) const { return fields_.at(i); }
    // Sets the offset instead of adding to it: after skip(2), field(1) is raw_field(3).
    void skip(std::size_t n) { skip_ = n; }

    // Returns false so that validators can end with return r.fail(...).
    bool fail(std::string_view text)
    {
        message_.assign(text);
        return false;
    }

    // Entry mode field: exactly '1' or '2'.
    bool mode(std::size_t i)
    {
        std::string_view v = field(i);
        if (v != "1" && v != "2") return fail(replytext::kEntryMode);
        ctx_.entry_mode = v[0];
        return true;
    }
    // Entry mode from "ENTRYMD:" when given, else from the card field.
    void derived_mode(std::size_t card_field)
    {
        // The current mode, which may already be set before validation, and the card field go to
        // default_entry_mode. Whatever it leaves in m is stored back.
        char m = ctx_.entry_mode;
        default_entry_mode(m, field(card_field));
        ctx_.entry_mode = m;
    }
    // Card field checked for the entry mode: card data and track 1.
    bool card(std::size_t i)
    {
        std::string_view text;
        CardDataParts parts;
        // On failure, check_card_data supplies the text that becomes the message.
        if (!check_card_data(field(i), ctx_.entry_mode, text, &parts)) return fail(text);
        // The card part goes to card_data and the second part to track1.
        ctx_.card_data.set(parts.card);
        ctx_.track1.set(parts.second);
        return true;
    }
    bool amount(std::size_t i)
    {
        std::string_view v = field(i);
        // One to 12 digits. Leading zeros are kept as sent.
        if (v.empty() || v.size() > 12 || !is_digits(v)) return fail(replytext::kAmount);
        ctx_.amount.set(v);
        return true;
    }
    // PIN block: empty (the "SNH:" value stays) or exactly 16 characters.
    bool pin(std::size_t i)
    {
        std::string_view v = field(i);
        if (v.empty()) return true;
        if (v.size() != 16) return fail(replytext::kPin);
        ctx_.pin_block.set(v);
        return true;
    }
    // Expiry MMYY, required for typed cards only; ignored for card reads.
    bool expiry(std::size_t i)
    {
        // Any mode other than '2', including an unset one, skips the field entirely.
        if (ctx_.entry_mode != '2') return true;
        std::string_view v = field(i);
        if (!valid_mmyy(v)) return fail(replytext::kExpiry);
        ctx_.expiry.set(v);
        return true;
    }
    // Expiry from "DATAVENC:", required for typed cards.
    bool prefix_expiry()
    {
        // Checks the expiry that is already in the context, since no field is read here.
        if (ctx_.entry_mode == '2' && !valid_mmyy(ctx_.expiry.view())) return fail(replytext::kExpiry);
        return true;
    }
    bool card_type_is_01()
    {
        // None of the validators that call this sets card_type, so it must already hold "01" in
        // the context they are given.
        if (ctx_.card_type.view() != "01") return fail(replytext::kCardType);
        return true;
    }
    // Document of 1 to 9 digits.
    bool document(std::string_view v)
    {
        // An empty document or one of 10 or more digits is refused.
        if (v.empty() || v.size() > 9 || !is_digits(v)) return fail(replytext::kDocument);
        ctx_.document.set(v);
        return true;
    }
    // Document whose 0x04 announces the date field that follows it.
    bool document_with_date(std::size_t doc_field, std::size_t date_field)
    {
        std::string_view v = field(doc_field);
        // Without a 0x04, npos makes substr keep the whole field as the document.
        std::size_t eot = v.find('\x04');
        bool announced = eot != std::string_view::npos;
        if (!document(v.substr(0, eot))) return false;
        // The date field is read only when 0x04 announces it. For example, "123456789\x04" with
        // the date field "1503" gives document 123456789 and date "1503". Without the 0x04, or
        // with an empty date, today is used.
        std::string_view date = announced ? field(date_field) : std::string_view{};
        if (date.empty()) {
            ctx_.document_date.set(today_ddmm(env_.clock));
            return true;
        }
        if (!valid_ddmm(date)) return fail(replytext::kDocumentDate);
        ctx_.document_date.set(date);
        return true;
    }
    // Date field empty (today) or of 8 characters whose first 4 are DDMM.
    bool long_date(std::size_t i)
    {
        std::string_view v = field(i);
        if (v.empty()) {
            ctx_.document_date.set(today_ddmm(env_.clock));
            return true;
        }
        // The last four characters are not checked, and only the DDMM part is kept.
        if (v.size() != 8 || !valid_ddmm(v.substr(0, 4))) return fail(replytext::kDocumentDate);
        ctx_.document_date.set(v.substr(0, 4));
        return true;
    }
    // The earlier transaction of a cancellation or completion.
    bool lookup()
    {
        if (!env_.lookup) return fail(replytext::kDocumentMissing);
        std::string text;
        // Only a return of exactly 1 accepts. An empty text from find falls back to
        // kDocumentMissing.
        if (env_.lookup->find(ctx_, text) != 1) return fail(text.empty() ? replytext::kDocumentMissing : text);
        return true;
    }

private:
    PositionalFields fields_;
    std::size_t skip_ = 0;
    TransactionContext& ctx_;
    const ValidatorEnv& env_;
    std::string& message_;
};

// trn_code drives the later checks, and reported is the code reported back, which may differ: sale
// in installments, for example.
void set_code(TransactionContext& ctx, std::uint8_t code, std::uint8_t& reported, std::uint8_t reported_code)
{
    ctx.trn_code = code;
    reported = reported_code;
}

// 56: sale, by entry mode and installments.
bool sale(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    // The sale always sets the credit card type, whatever card is sent.
    c.card_type.set("01");
    if (!r.mode(1)) return false;
    std::string_view kind = r.field(2);
    // Only kind "3" or "4" is accepted. The kind later picks the processing code.
    if (kind != "3" && kind != "4") return r.fail(replytext::kInstallmentKind);
    if (!r.card(3) || !r.amount(4)) return false;
    std::string_view n = r.field(5);
    if (n.size() > 2 || !is_digits(n)) return r.fail(replytext::kInstallments);
    // The length check allows at most two digits, so stoi cannot overflow. For example, "5"
    // becomes "05", and an empty field becomes "00".
    int count = n.empty() ? 0 : std::stoi(std::string(n));
    if (count == 0) {
        c.installments.set("00");
    } else {
        char b[4];
        std::snprintf(b, sizeof b, "%02d", count);
        c.installments.set(b);
    }
    // Fields 6, 8 and 9 are not read by this validator.
    if (!r.expiry(7) || !r.pin(10)) return false;
    const bool read = c.entry_mode == '1';
    const bool several = count >= 2;
    // With two or more installments, kind "3" gives "003818" and kind "4" gives "003800". With one
    // or no installments, both kinds give "003000". For example, kind "4" with "03" gives
    // "003800".
    if (kind == "3") {
        c.processing_code.set(several ? "003818" : "003000");
    } else {
        c.processing_code.set(several ? "003800" : "003000");
    }
    // For example, a read card with 3 installments keeps trn_code kSaleRead but reports
    // kInstallmentRead.
    set_code(c, read ? trncode::kSaleRead : trncode::kSaleTyped, reported,
             several ? (read ? trncode::kInstallmentRead : trncode::kInstallmentTyped)
                     : (read ? trncode::kSaleRead : trncode::kSaleTyped));
    return true;
}

// 32: debit with a read card.
bool debit(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    c.card_type.set("02");
    // The codes are set before any field check, so reported is filled even when a field is then
    // refused.
    set_code(c, trncode::kDebit, reported, trncode::kDebit);
    if (!r.amount(1)) return false;
    r.derived_mode(2);
    // After derivation, only a read card is allowed for debit.
    if (c.entry_mode != '1') return r.fail(replytext::kEntryMode);
    return r.card(2) && r.pin(3);
}

// 64.
bool prepaid(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    c.card_type.set("01");
    // Prepaid has fixed installments "01", and its field 1 is not read.
    c.installments.set("01");
    set_code(c, trncode::kPrepaid, reported, trncode::kPrepaid);
    // The && chain stops at the first failing check, so message holds that field's text.
    return r.amount(2) && r.mode(3) && r.card(4) && r.expiry(5);
}

// 73.
bool sale_k(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    set_code(c, trncode::kSaleK, reported, trncode::kSaleK);
    // The card type is checked before the entry mode is derived or any field is read.
    if (!r.card_type_is_01()) return false;
    r.derived_mode(1);
    return r.card(1) && r.amount(2) && r.pin(3) && r.prefix_expiry();
}

// 108: inquiry with the CPF.
bool cpf_inquiry(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    c.card_type.set("01");
    set_code(c, trncode::kCpfInquiry, reported, trncode::kCpfInquiry);
    r.derived_mode(1);
    if (!r.card(1) || !r.pin(2) || !r.prefix_expiry()) return false;
    // An empty CPF answer becomes "Vazio", which ValidaTransacao refuses when the transaction's
    // flags require the CPF.
    if (c.cpf_answer.empty()) c.cpf_answer.set("Vazio");
    return true;
}

// 76.
bool card_check(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    c.card_type.set("01");
    set_code(c, trncode::kCardCheck, reported, trncode::kCardCheck);
    // Field 1 is not read by the card check.
    return r.mode(2) && r.card(3) && r.expiry(4);
}

// 103: insurance.
bool insurance(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    set_code(c, trncode::kInsurance, reported, trncode::kInsurance);
    if (!r.card_type_is_01()) return false;
    if (!r.mode(1) || !r.card(2) || !r.expiry(3) || !r.pin(4)) return false;
    // The insurance answer is not taken from a field, so it must already be in the context.
    if (c.insurance_answer.empty()) return r.fail(replytext::kInsurance);
    return true;
}

// 21: card consultation.
bool card_consultation(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    set_code(c, trncode::kCardConsultation, reported, trncode::kCardConsultation);
    std::string_view kind = r.field(1);
    // Kind "0" selects type "01" and kind "1" selects type "02". Any other kind is refused.
    if (kind == "0") {
        c.card_type.set("01");
    } else if (kind == "1") {
        c.card_type.set("02");
    } else {
        return r.fail(replytext::kCardType);
    }
    r.derived_mode(2);
    return r.card(2);
}

// 35: debit cancellation.
bool cancel_debit(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    c.card_type.set("02");
    set_code(c, trncode::kCancelDebit, reported, trncode::kCancelDebit);
    r.derived_mode(1);
    // Debit cancellation, like debit, accepts only a read card after derivation.
    if (c.entry_mode != '1') return r.fail(replytext::kEntryMode);
    return r.card(1) && r.amount(2) && r.document_with_date(3, 4) && r.lookup();
}

// 54 (read) and 55 (typed): sale cancellations.
bool cancel_sale(Reader& r, std::uint8_t& reported, bool typed)
{
    TransactionContext& c = r.ctx();
    c.card_type.set("01");
    std::uint8_t code = typed ? trncode::kCancelTyped : trncode::kCancelRead;
    set_code(c, code, reported, code);
    // The mode comes from the subtype, not from a field, so the expiry is never checked here.
    c.entry_mode = typed ? '2' : '1';
    return r.card(1) && r.amount(2) && r.document_with_date(3, 4) && r.lookup();
}

// 65.
bool cancel_prepaid(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    c.card_type.set("01");
    set_code(c, trncode::kCancelPrepaid, reported, trncode::kCancelPrepaid);
    // The document carries no 0x04 marker, so its date is always taken from field 6 through
    // long_date.
    return r.amount(2) && r.mode(3) && r.card(4) && r.document(r.field(5)) && r.long_date(6) && r.lookup();
}

// 74.
bool cancel_k(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    set_code(c, trncode::kCancelK, reported, trncode::kCancelK);
    if (!r.card_type_is_01()) return false;
    r.derived_mode(1);
    return r.card(1) && r.amount(2) && r.document(r.field(3)) && r.long_date(4) && r.lookup();
}

// 240: function 2 (subfunctions 44 and 45) and function 31.
bool function_240(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    // The raw fields are used because skip has not been applied yet.
    std::optional<long> function = small_number(r.raw_field(1));
    if (!function) return r.fail(replytext::kSubfunction);
    if (*function == 31) {
        // Function 31 is a forced load and needs no further fields.
        set_code(c, trncode::kForcedLoad, reported, trncode::kForcedLoad);
        return true;
    }
    if (*function != 2) return r.fail(replytext::kFunction);
    std::optional<long> sub = small_number(r.raw_field(2));
    if (!sub) return r.fail(replytext::kSubfunction);
    // Skipping the function and subfunction makes field(1) the first data field.
    r.skip(2);
    c.card_type.set("02");
    if (*sub == 44) {
        set_code(c, trncode::kDebit240, reported, trncode::kDebit240);
        c.installments.set("00");
        // Subfunction 44 reads its fields in the order mode, card, expiry, amount, PIN.
        return r.mode(1) && r.card(2) && r.expiry(3) && r.amount(4) && r.pin(5);
    }
    if (*sub == 45) {
        set_code(c, trncode::kCancel240, reported, trncode::kCancel240);
        // Subfunction 45 skips field 3, takes the amount from 4 and takes the document and its
        // date from 5 and 6.
        return r.mode(1) && r.card(2) && r.amount(4) && r.document_with_date(5, 6) && r.lookup();
    }
    return r.fail(replytext::kFunction);
}

// 18: pre-authorization (function 0), its completion (3) and cancellation (4).
bool preauthorization(Reader& r, std::uint8_t& reported)
{
    TransactionContext& c = r.ctx();
    std::optional<long> function = small_number(r.raw_field(1));
    // Only functions 0, 3 and 4 pass. Any other value, or a field that is not a small number, gets
    // the subfunction text.
    if (!function || (*function != 0 && *function != 3 && *function != 4)) return r.fail(replytext::kSubfunction);
    r.skip(1);
    // Pre-authorizations carry no card type, and any earlier value is dropped.
    c.card_type.reset();
    r.derived_mode(1);
    if (*function == 0) {
        std::uint8_t code = c.entry_mode == '2' ? trncode::kPreAuthTyped : trncode::kPreAuthRead;
        // Function 0 uses a code that depends on the entry mode but always reports
        // kPreAuthReported.
        set_code(c, code, reported, trncode::kPreAuthReported);
    } else {
        std::uint8_t code = *function == 3 ? trncode::kPreAuthCompletion : trncode::kPreAuthCancel;
        set_code(c, code, reported, code);
    }
    if (!r.card(1) || !r.expiry(2) || !r.amount(3) || !r.pin(4)) return false;
    // The installments are not set by this validator and must already be two characters long.
    if (c.installments.size() != 2) return r.fail(replytext::kInstallments);
    // credit_kind '1' gives "003000", '2' gives "003818", and any other value gives "003800".
    c.processing_code.set(c.credit_kind == '1' ? "003000" : c.credit_kind == '2' ? "003818" : "003800");
    if (*function == 0) return true;
    if (*function == 3) {
        // A completion uses today's date, while a cancellation takes the first four characters of
        // field 5 as DDMM.
        c.document_date.set(today_ddmm(r.env().clock));
    } else {
        std::string_view date = r.field(5).substr(0, 4);
        if (!valid_ddmm(date)) return r.fail(replytext::kDocumentDate);
        c.document_date.set(date);
    }
    std::string_view doc = r.field(7);
    // The authorization must be exactly 9 digits. It becomes the document that lookup searches
    // for.
    if (doc.size() != 9 || !is_digits(doc)) return r.fail(replytext::kAuthorization);
    c.document.set(doc);
    return r.lookup();
}


}  // namespace

bool is_prefix_field(std::string_view field)
{
    for (std::string_view p : prefix::kAll)
        if (starts_with_nocase(field, p)) return true;
    return false;
}

PositionalFields::PositionalFields(const PdvRequest& req)
{
    const char* area = reinterpret_cast<const char*>(req.data.data());
    const std::size_t end = req.area_end();
    std::size_t pos = pdvrec::kArea;
    // Fields are NUL-separated from pdvrec::kArea to area_end, and the last one may end at end
    // without a NUL. Fields past kMax are ignored.
    while (pos < end && count_ < kMax) {
        const void* nul = std::memchr(area + pos, '\0', end - pos);
        std::size_t field_end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - area) : end;
        std::string_view f(area + pos, field_end - pos);
        // Prefix fields are dropped, so positions count only the remaining fields: "a", a prefix
        // field, then "b" give field 1 "a" and field 2 "b". Two NULs in a row give an empty field,
        // which does count.
        if (!is_prefix_field(f)) fields_[count_++] = f;
        // Steps over the NUL. With no NUL left, pos becomes end + 1 and the loop stops.
        pos = field_end + 1;
    }
}

int validate_request(const PdvRequest& req, TransactionContext& ctx, const ValidatorEnv& env,
                     std::uint8_t& reported, std::string& message)
{
    // Both outputs are reset, so a failure leaves only this request's text and code.
    reported = 0;
    message.clear();
    Reader r(req, ctx, env, message);
    bool ok = false;
    switch (req.subtype()) {
    case pdvsubtype::kSale: ok = sale(r, reported); break;
    case pdvsubtype::kDebit: ok = debit(r, reported); break;
    case pdvsubtype::kPrepaid: ok = prepaid(r, reported); break;
    case pdvsubtype::kSaleK: ok = sale_k(r, reported); break;
    case pdvsubtype::kCpfInquiry: ok = cpf_inquiry(r, reported); break;
    case pdvsubtype::kCardCheck: ok = card_check(r, reported); break;
    case pdvsubtype::kInsurance: ok = insurance(r, reported); break;
    case pdvsubtype::kCardConsultation: ok = card_consultation(r, reported); break;
    case pdvsubtype::kCancelDebit: ok = cancel_debit(r, reported); break;
    case pdvsubtype::kCancelRead: ok = cancel_sale(r, reported, false); break;
    case pdvsubtype::kCancelTyped: ok = cancel_sale(r, reported, true); break;
    case pdvsubtype::kCancelPrepaid: ok = cancel_prepaid(r, reported); break;
    case pdvsubtype::kCancelK: ok = cancel_k(r, reported); break;
    case pdvsubtype::kFunctions: ok = function_240(r, reported); break;
    case pdvsubtype::kPreAuthorization: ok = preauthorization(r, reported); break;
    // An unknown subtype is refused with the transaction text.
    default: ok = r.fail(replytext::kTransaction); break;
    }
    return ok ? 1 : 0;
}

std::optional<ParameterRule> parameter_rule(std::uint8_t code, std::string_view processing_code)
{
    const TrnCodeRow* row = trn_code_row(code);
    // An unknown code and a kRefused rule both give no rule, and ValidaTransacao refuses on that.
    if (row == nullptr) return std::nullopt;
    const ParamRule& p = row->param;
    switch (p.check) {
    case ParamCheck::kRefused: return std::nullopt;
    // Position -1 tells ValidaTransacao to skip the parameter checks.
    case ParamCheck::kNone: return ParameterRule{-1, false, false};
    case ParamCheck::kAt: return ParameterRule{p.position, p.pin, p.cvv};
    case ParamCheck::kBySale:
        // kBySale takes the position from the first entry whose processing code matches. An
        // unlisted processing code gives no rule.
        for (const SaleParamPosition& s : kSaleParamPositions)
            if (s.processing_code == processing_code) return ParameterRule{s.position, p.pin, p.cvv};
        return std::nullopt;
    }
    return std::nullopt;
}


namespace {

std::string_view sub(std::string_view v, std::size_t off, std::size_t n)
{
    // An offset past the end gives an empty view, and substr shortens n at the end of v.
    return off >= v.size() ? std::string_view{} : v.substr(off, n);
}

// Without a blank, npos keeps the whole text.
std::string_view cut_at_blank(std::string_view v) { return v.substr(0, v.find(' ')); }

bool product_fits(std::string_view product, std::string_view card_type, RangeWalk walk)
{
    // The product's card type is the 2 characters at offset 33. Card type "01" accepts product
    // types "01" or "09", and "02" accepts "02" or "08". Any other card type is accepted only
    // while validating.
    std::string_view type = sub(product, 33, 2);
    if (card_type == "01") return type == "01" || type == "09";
    if (card_type == "02") return type == "02" || type == "08";
    return walk == RangeWalk::validation;
}

}  // namespace

std::optional<ProductMatch> find_card_product(const CompanyTables& tables, std::string_view card,
                                              std::string_view card_type, RangeWalk walk, bool* bad_index)
{
    if (bad_index) *bad_index = false;
    // The record walk needs card type "01" or "02".
    if (walk == RangeWalk::record && card_type != "01" && card_type != "02") return std::nullopt;
    for (std::size_t i = 0; i < tables.ranges.count(); ++i) {
        std::string_view range = tables.ranges.record(i);
        // A range record holds its 3-character product code at 0, its start bound at 3 and its end
        // bound at 13, each 10 characters.
        std::string_view start = sub(range, 3, 10);
        std::string_view end = sub(range, 13, 10);
        std::size_t n = 0;
        if (walk == RangeWalk::validation) {
            // While validating, only the end bound is cut at a blank. The start bound keeps its
            // padding and is cut to n below.
            n = cut_at_blank(end).size();
        } else {
            start = cut_at_blank(start);
            end = cut_at_blank(end);
            n = std::min(start.size(), end.size());
        }
        // A range without an end bound encloses nothing (it would otherwise
        // claim every card).
        if (n == 0) continue;
        // The first n characters of the card are compared as text: with start "4000" and end
        // "4999", card "4321..." is inside. A card shorter than n is compared as it is.
        std::string_view c = card.substr(0, std::min(n, card.size()));
        if (c < start.substr(0, n) || c > end.substr(0, n)) continue;
        std::string_view code = sub(range, 0, 3);
        // A bad code ends the whole search with bad_index set, and no later range is tried.
        if (code.size() != 3 || !is_digits(code)) {
            if (bad_index) *bad_index = true;
            return std::nullopt;
        }
        for (std::size_t p = 0; p < tables.products.count(); ++p) {
            std::string_view product = tables.products.record(p);
            if (sub(product, 0, 3) != code) continue;
            // The first product of the code decides for this range.
            if (!product_fits(product, card_type, walk)) break;
            // The match gives the product record index, the code as a number (for example "042"
            // gives 42) and the range index.
            return ProductMatch{p, (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'), i};
        }
    }
    return std::nullopt;
}

int ValidaTransacao(TransactionContext& ctx, const CompanySlot& slot, const qx::Clock& clock, std::string& message,
                    std::string& code)
{
    auto refuse = [&](std::string_view text, std::string_view rc) {
        message.assign(text);
        code.assign(rc);
        return 0;
    };
    // A company without tables refuses every card.
    if (!slot.tables) return refuse(replytext::kCardNotConfigured, respcode::kDataRefused);
    const CompanyTables& t = *slot.tables;

    FixedText<19> number;
    // The number is used only for the range search and is cleared right after it.
    card_number(ctx.card_data.view(), number);
    bool bad_index = false;
    std::optional<ProductMatch> match = find_card_product(t, number.view(), ctx.card_type.view(),
                                                          RangeWalk::validation, &bad_index);
    number.reset();
    // A bad product code is audited and refused before the match is looked at.
    if (bad_index) {
        TQ_TRACE_AUDIT(kModuleContext, kValidaFn,
                       "Erro: nao foi possivel obter indice do produto");
        return refuse(replytext::kCardNotConfigured, respcode::kDataRefused);
    }
    if (!match) return refuse(replytext::kCardNotConfigured, respcode::kDataRefused);
    ctx.product_index = match->product_index;
    const std::string_view product = t.products.record(match->product);
    const std::string_view product_flag_text = sub(product, 36, 2);
    // The product flags are the 2 characters at offset 36 read by hex_flag. Unreadable text counts
    // as no flags.
    const unsigned pflags = hex_flag(product_flag_text).value_or(0);

    std::optional<ParameterRule> rule = parameter_rule(ctx.trn_code, ctx.processing_code.view());
    if (!rule) return refuse(replytext::kTransaction, respcode::kConfigRefused);
    // A rule without a position accepts here, before the flag, CPF, fallback, expiry and track-1
    // steps below.
    if (rule->position < 0) return 1;

    // The parameter record named at the rule's position of the vector; a
    // transaction the company did not configure counts as disabled.
    std::string_view wanted = sub(t.transaction_vector, static_cast<std::size_t>(rule->position), 2);
    std::optional<unsigned> tflags;
    if (wanted.size() == 2) {
        // The first parameter record whose characters 3-4 equal the wanted value supplies the
        // flags from characters 5-6.
        for (std::size_t i = 0; i < t.trn_params.count(); ++i) {
            std::string_view rec = t.trn_params.record(i);
            if (sub(rec, 3, 2) != wanted) continue;
            tflags = hex_flag(sub(rec, 5, 2)).value_or(0);
            break;
        }
    }
    // Without a matching record, or without the kEnabled bit, the transaction counts as disabled.
    if (!tflags || !(*tflags & trnflag::kEnabled)) return refuse(replytext::kDisabled, respcode::kConfigRefused);
    if (!(*tflags & trnflag::kTypedAllowed) && ctx.entry_mode == '2') return refuse(replytext::kTypedRefused, respcode::kConfigRefused);

    // A PIN is required only when the rule asks for one, none was verified or sent, and
    // pin_by_service_code agrees for this card.
    if (rule->pin && !ctx.pin_verified && ctx.pin_block.empty() &&
        pin_by_service_code(product_flag_text, ctx.card_data.view()))
        return refuse(replytext::kPinMissing, respcode::kDataRefused);

    // A chip read without fallback is exempt from the CVV check.
    const bool chip_without_fallback = ctx.chip && !ctx.fallback;
    if (rule->cvv && !chip_without_fallback && (pflags & prodflag::kCvvRequired) && ctx.security_code.empty())
        return refuse(replytext::kCvvMissing, respcode::kDataRefused);

    ctx.send_sf002 = *tflags & trnflag::kSend002;
    ctx.send_sf017 = pflags & prodflag::kSend017;
    ctx.send_sf021 = *tflags & trnflag::kSend021;

    // The CPF answer is checked only for the CPF inquiry and only when its flags require it.
    if (ctx.trn_code == trncode::kCpfInquiry && (*tflags & trnflag::kCpfRequired)) {
        if (ctx.cpf_answer.view() == "Vazio") return refuse(replytext::kCpfMissing, respcode::kDataRefused);
        if (ctx.cpf_answer.view() == "Invalido") return refuse(replytext::kCpfInvalid, respcode::kDataRefused);
        ctx.send_sf004 = true;
    }

    if (ctx.fallback) {
        // A fallback must be allowed by the product for its entry mode, read or typed.
        if (ctx.entry_mode == '1' && !(pflags & prodflag::kFallbackRead)) return refuse(replytext::kFallbackRead, respcode::kConfigRefused);
        if (ctx.entry_mode == '2' && !(pflags & prodflag::kFallbackTyped))
            return refuse(replytext::kFallbackTyped, respcode::kConfigRefused);
    }

    ctx.send_sf013 = *tflags & trnflag::kSend013;

    // For example, "0324" gives mm 3 and yy 24. It is refused only when yy is before the current
    // two-digit year, or is the same year with an earlier month. The current month passes.
    if ((pflags & prodflag::kCheckExpiry) && !ctx.expiry.empty()) {
        std::string_view e = ctx.expiry.view();
        if (!valid_mmyy(e)) return refuse(replytext::kExpiry, respcode::kDataRefused);
        std::tm now = clock.local();
        int yy = (e[2] - '0') * 10 + (e[3] - '0');
        int mm = (e[0] - '0') * 10 + (e[1] - '0');
        int cur_yy = now.tm_year % 100;
        int cur_mm = now.tm_mon + 1;
        if (yy < cur_yy || (yy == cur_yy && mm < cur_mm)) return refuse(replytext::kExpiry, respcode::kDataRefused);
    }

    // Track 1 is dropped unless the product keeps it.
    if (!(pflags & prodflag::kKeepTrack1)) ctx.track1.reset();
    return 1;
}

namespace {

// Digits as a number; nothing for an empty text, a non-digit or more than 18
// digits.
std::optional<unsigned long long> as_number(std::string_view v)
{
    // Eighteen digits stay below 10^18, which fits an unsigned long long.
    if (v.empty() || v.size() > 18 || !is_digits(v)) return std::nullopt;
    unsigned long long n = 0;
    for (char c : v) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

bool same_number(std::string_view a, std::string_view b)
{
    std::optional<unsigned long long> x = as_number(a), y = as_number(b);
    // Numbers are compared by value, so "000123" equals "123". A non-number on either side never
    // matches.
    return x && y && *x == *y;
}

// The first six and last four characters agree (the whole text when either
// is too short to be masked).
bool same_card(std::string_view masked, std::string_view number)
{
    // For example, "123456******7890" matches "1234561111117890".
    if (masked.size() < 10 || number.size() < 10) return masked == number;
    return masked.substr(0, 6) == number.substr(0, 6) &&
           masked.substr(masked.size() - 4) == number.substr(number.size() - 4);
}

// Searches one day backwards for a record of this module and company whose
// host NSU is the document.
bool search_day(nbibllog::LogDefinition* log, std::string_view company, std::string_view establishment,
                std::string_view mmdd, std::string_view doc9, TxRecordPair& out)
{
    namespace nl = nbibllog;
    nl::LogSearchPtr s;
    if (nl::QX_LogIniciaBusca(log, s, company, establishment, mmdd, "", true, false) != QX_OK) return false;
    bool found = false;
    while (!found && nl::QX_LogLeBusca(s.get(), out.main, out.extra) == QX_OK) {
        // A match needs this module's number, the company's first 8 characters and an aligned host
        // NSU equal to doc9.
        found = txrec::byte(out.main, txrec::module_number) == kModuleNumber &&
                txrec::text(out.main, txrec::company) == company.substr(0, 8) &&
                aligned_document(txrec::text(out.main, txrec::host_nsu)) == doc9;
    }
    (void)nl::QX_LogFinalizaBusca(s);  // ends the search; nothing is left to report
    // A failed search leaves no partial record in out.
    if (!found) out.clear();
    return found;
}

// The same from the log index when there is one and it can vouch for the day.
bool find_in_day(LogIndex* index, nbibllog::LogDefinition* log, std::string_view company,
                 std::string_view establishment, std::string_view mmdd, std::string_view doc9, TxRecordPair& out)
{
    if (index != nullptr) {
        // The index is decisive when it finds a record or none. When it is unsure, the log itself
        // is searched.
        switch (index->referred(log, company, establishment, mmdd, doc9, out.main, out.extra)) {
        case LogIndex::Found::record:
            return true;
        case LogIndex::Found::none:
            out.clear();
            return false;
        case LogIndex::Found::unsure:
            break;
        }
    }
    return search_day(log, company, establishment, mmdd, doc9, out);
}

// MMDD of a DDMM date and of the day before it.
bool search_dates(std::string_view ddmm, const qx::Clock& clock, std::string& day, std::string& before)
{
    if (!valid_ddmm(ddmm)) return false;
    int d = (ddmm[0] - '0') * 10 + (ddmm[1] - '0');
    int m = (ddmm[2] - '0') * 10 + (ddmm[3] - '0');
    std::tm now = clock.local();
    int y = now.tm_year + 1900;
    // previous_day receives the year and updates d and m in place, so it can step back across a
    // month or a year. A month after the current one is taken from last year.
    if (m > now.tm_mon + 1) --y;  // a later month is last year's
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d", m, d);
    day = b;
    if (!previous_day(d, m, y)) return false;
    std::snprintf(b, sizeof b, "%02d%02d", m, d);
    before = b;
    return true;
}

}  // namespace

int find_referred_transaction(nbibllog::LogDefinition* log, std::string_view company, std::string_view establishment,
                              const qx::Clock& clock, TransactionContext& ctx, TxRecordPair& current,
                              TxRecordPair& cancelled, std::string& message, LogIndex* index)
{
    auto refuse = [&](std::string_view text) {
        message.assign(text);
        cancelled.clear();
        return 0;
    };
    const std::string doc9 = aligned_document(ctx.document.view());
    std::string day, before;
    // A missing log, an empty document or a bad DDMM date refuses before any search.
    if (!log || doc9.empty() || !search_dates(ctx.document_date.view(), clock, day, before))
        return refuse(replytext::kDocumentMissing);
    // The document's own day is searched first, then the day before.
    if (!find_in_day(index, log, company, establishment, day, doc9, cancelled) &&
        !find_in_day(index, log, company, establishment, before, doc9, cancelled))
        return refuse(replytext::kDocumentMissing);

    const std::uint8_t original = txrec::byte(cancelled.main, txrec::trn_code);
    const std::uint8_t status = txrec::byte(cancelled.main, txrec::status);
    const bool preauth = ctx.trn_code == trncode::kPreAuthCompletion || ctx.trn_code == trncode::kPreAuthCancel;
    // A completion or cancellation of a pre-authorization needs cancels() to accept the original
    // code. Any status other than cancelled is accepted.
    if (preauth) {
        if (!cancels(ctx.trn_code, original)) return refuse(replytext::kTransaction);
        // A pre-authorization already cancelled is not completed or
        // cancelled again.
        if (status == txrec::kStatusCancelled) return refuse(replytext::kAlreadyCancelled);
    } else {
        const TrnCodeRow* row = trn_code_row(original);
        // An original whose row says never_cancelled is refused outright.
        if (row != nullptr && row->never_cancelled) return refuse(replytext::kTransaction);
        const bool settled = status == txrec::kStatusAwaitingConfirmation || status == txrec::kStatusFinal;
        // Other cancellations need an original that is awaiting confirmation or final. A cancelled
        // original gets the already-cancelled text.
        if (!cancels(ctx.trn_code, original) || !settled)
            return refuse(status == txrec::kStatusCancelled ? replytext::kAlreadyCancelled : replytext::kDocumentWrong);
    }
    // Amounts are compared as numbers, so leading zeros do not matter.
    if (!same_number(txrec::text(cancelled.main, txrec::amount), ctx.amount.view()))
        return refuse(replytext::kAmountWrong);
    if (!same_number(txrec::text(cancelled.main, txrec::host_nsu), ctx.document.view()))
        return refuse(replytext::kDocumentWrong);
    FixedText<19> number;
    card_number(ctx.card_data.view(), number);
    const bool card_ok = same_card(txrec::text(cancelled.main, txrec::card_number), number.view());
    number.reset();
    if (!card_ok) return refuse(replytext::kCardWrong);

    // A completion takes its installments and processing code from the pre-authorization.
    if (ctx.trn_code == trncode::kPreAuthCompletion) {
        ctx.installments.set(txrec::text(cancelled.main, txrec::installments));
        ctx.processing_code.set(txrec::text(cancelled.main, txrec::processing_code));
    }
    // The current record gets the earlier record's card number and its NSU as the related NSU.
    txrec::set_text(current.main, txrec::card_number, txrec::text(cancelled.main, txrec::card_number));
    txrec::set_text(current.main, txrec::related_nsu, txrec::text(cancelled.main, txrec::nsu));
    return 1;
}

}  // namespace taq
