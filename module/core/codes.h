// The module's code tables: transaction codes (the byte that selects the
// host message template and every rule that depends on the kind of
// transaction) and the company's table-load states. Record statuses are
// listed with the transaction record (core/txrec.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace taq {

// Transaction codes: the context's trn_code chosen by the validators, the
// code stored in the transaction record and the key of the host message
// template. Every fact about a code lives in its row of kTrnCodes below.
namespace trncode {
// The module's own codes: the terminal opening and the forced table load.
constexpr std::uint8_t kOpening = 1;
constexpr std::uint8_t kForcedLoad = 12;
// Codes 2, 8 and 29 are never built by this module (no validator chooses
// them); the life-cycle rules leave their records alone as they do the
// module's own codes: a waiting code 8 does not make its terminal busy, and
// a pending code 2 is not marked undone. 29 still has its message template
// and parameter position.
constexpr std::uint8_t kOther2 = 2;
constexpr std::uint8_t kOther8 = 8;
constexpr std::uint8_t kOther29 = 29;
constexpr std::uint8_t kSaleRead = '0';
constexpr std::uint8_t kSaleTyped = '2';
constexpr std::uint8_t kInstallmentRead = '8';
constexpr std::uint8_t kInstallmentTyped = '9';
constexpr std::uint8_t kDebit = ' ';
constexpr std::uint8_t kPrepaid = '@';
constexpr std::uint8_t kSaleK = 'K';
constexpr std::uint8_t kCpfInquiry = 'l';
constexpr std::uint8_t kCardCheck = 'L';
constexpr std::uint8_t kInsurance = 'g';
constexpr std::uint8_t kCardConsultation = 21;
constexpr std::uint8_t kCancelDebit = '#';
constexpr std::uint8_t kCancelRead = '6';
constexpr std::uint8_t kCancelTyped = '7';
constexpr std::uint8_t kCancelPrepaid = 'A';
constexpr std::uint8_t kCancelK = 'J';
constexpr std::uint8_t kDebit240 = 201;
constexpr std::uint8_t kCancel240 = 208;
constexpr std::uint8_t kPreAuthRead = 16;
constexpr std::uint8_t kPreAuthTyped = 17;
constexpr std::uint8_t kPreAuthReported = 18;  // the template key of both pre-authorizations
constexpr std::uint8_t kPreAuthCompletion = 25;
constexpr std::uint8_t kPreAuthCancel = 27;
// Cancels an insurance; no validator chooses it.
constexpr std::uint8_t kCancelInsurance = 111;
}  // namespace trncode

// Subtypes of the PDV transaction request (header offset 3): each selects
// one validator, which chooses the transaction code.
namespace pdvsubtype {
constexpr std::uint8_t kPreAuthorization = 18;  // function 0, 3 or 4
constexpr std::uint8_t kCardConsultation = 21;
constexpr std::uint8_t kDebit = 32;
constexpr std::uint8_t kCancelDebit = 35;
constexpr std::uint8_t kCancelRead = 54;
constexpr std::uint8_t kCancelTyped = 55;
constexpr std::uint8_t kSale = 56;
constexpr std::uint8_t kPrepaid = 64;
constexpr std::uint8_t kCancelPrepaid = 65;
constexpr std::uint8_t kSaleK = 73;
constexpr std::uint8_t kCancelK = 74;
constexpr std::uint8_t kCardCheck = 76;
constexpr std::uint8_t kInsurance = 103;
constexpr std::uint8_t kCpfInquiry = 108;
constexpr std::uint8_t kFunctions = 240;        // function 2 (subfunction 44 or 45) or 31
// No validator: refused "Transacao Invalida", though its "ENTRYMD:" prefix
// is read.
constexpr std::uint8_t kOther29 = 29;
}  // namespace pdvsubtype

// What a transaction is; the kind decides the type of its host message.
enum class TrnKind : std::uint8_t {
    kOpening,           // terminal opening (0800)
    kTableLoad,         // forced table load (0800)
    kSale,              // a purchase or debit (0200), confirmed by the PDV
    kPreAuthorization,  // 0100
    kCompletion,        // completion of a pre-authorization (0200)
    kVerification,      // card verification (0100, pre-authorization bit-48 variant)
    kEnrollment,        // CPF inquiry and insurance (0500), final when answered
    kCancellation,      // 0400, confirmed with an 0402 that marks what it cancels
    kCardConsultation,  // answered from the company's tables; nothing goes to the host
    kForeign,           // never built by this module
};

// The type of the host request a kind sends ("0200"); empty for the kinds
// that send none.
constexpr std::string_view kind_message_type(TrnKind k)
{
    switch (k) {
    case TrnKind::kOpening:
    case TrnKind::kTableLoad: return "0800";
    case TrnKind::kSale:
    case TrnKind::kCompletion: return "0200";
    case TrnKind::kPreAuthorization:
    case TrnKind::kVerification: return "0100";
    case TrnKind::kEnrollment: return "0500";
    case TrnKind::kCancellation: return "0400";
    case TrnKind::kCardConsultation:
    case TrnKind::kForeign: break;
    }
    return {};
}

// How ValidaTransacao picks the company's transaction parameter record for
// a code: a position (character offset) in the company's transaction
// vector, and whether the PIN and the card security code rules apply.
enum class ParamCheck : std::uint8_t {
    kRefused,       // not a validated code: "Transacao Invalida"
    kNone,          // no parameter check (the card consultation)
    kAt,            // the record at position
    kBySale,        // the position follows the sale's processing code (kSaleParamPositions)
};
struct ParamRule {
    ParamCheck check = ParamCheck::kRefused;
    std::uint8_t position = 0;
    bool pin = false;
    bool cvv = false;
};

// Positions of the sale codes by the processing code validation chose; any
// other processing code is refused.
struct SaleParamPosition {
    std::string_view processing_code;
    std::uint8_t position;
};
inline constexpr SaleParamPosition kSaleParamPositions[] = {{"003000", 4}, {"003800", 6}, {"003818", 12}};

// One row per transaction code.
struct TrnCodeRow {
    std::uint8_t code;
    // The PDV request subtype whose validator chooses the code (also for a
    // code only reported as a template key); 0 when no request does.
    std::uint8_t subtype;
    // Key of the request template the host message is built from; 0 when
    // no template is keyed by it (the 0800 is looked up by its type).
    std::uint8_t tmpl;
    TrnKind kind;
    // Reversed with an 0420 when the host's answer is in doubt or the PDV
    // undoes it.
    bool reversible;
    // The codes of the transaction it cancels or completes (0 ends the list).
    std::array<std::uint8_t, 4> cancels;
    // A cancellation whose document names a transaction of this code is
    // refused "Transacao Invalida" (rather than "N.o Doc. Errado").
    bool never_cancelled;
    // Answered or found at start-up, it becomes its establishment's last
    // transaction (host bit 126).
    bool feeds_last;
    ParamRule param;
    // The 0210/0510 reply carries the chip response service when the
    // transaction was a chip one.
    bool chip_response;
    // An 0420 that reverses it names the original message as an 0400 (bit
    // 90); other codes name it 0200 or 0500 by the record's plan code.
    bool reversal_names_0400;
    // While it waits for the host, its terminal is busy: the terminal's next
    // transaction is answered "transaction in progress", and a stopping
    // module waits for its answer.
    bool busies_terminal;
    // Still pending when its terminal starts a new opening, its record is
    // closed as undone.
    bool closed_by_opening;
    // The answer's response item ('H') carries the host NSU and the date and
    // time of the transaction it cancels.
    bool answer_names_cancelled;
};

namespace trncode_detail {
using namespace trncode;
namespace sub = pdvsubtype;
using K = TrnKind;
constexpr ParamRule refused{};
constexpr ParamRule unchecked{ParamCheck::kNone, 0, false, false};
constexpr ParamRule by_sale{ParamCheck::kBySale, 0, true, true};
constexpr ParamRule at(std::uint8_t position, bool pin, bool cvv) { return {ParamCheck::kAt, position, pin, cvv}; }
constexpr std::array<std::uint8_t, 4> none{};
constexpr std::array<std::uint8_t, 4> sales{kSaleRead, kSaleTyped, kInstallmentRead, kInstallmentTyped};
constexpr std::array<std::uint8_t, 4> preauths{kPreAuthRead, kPreAuthTyped};
constexpr std::array<std::uint8_t, 4> only(std::uint8_t code) { return {code}; }

// The columns are TrnCodeRow's in order ("never": never_cancelled, "0400":
// reversal_names_0400, "busy": busies_terminal, "clos.": closed_by_opening,
// "names": answer_names_cancelled).
// clang-format off
inline constexpr TrnCodeRow kRows[] = {
    // code              subtype                 template            kind                  rev.   cancels           never  feeds  parameter rule        chip   0400   busy   clos.  names
    {kOpening,           0,                      0,                  K::kOpening,          false, none,             true,  false, refused,              false, false, false, false, false},
    {kOther2,            0,                      0,                  K::kForeign,          false, none,             true,  false, refused,              false, false, true,  false, false},
    {kOther8,            0,                      0,                  K::kForeign,          false, none,             false, false, refused,              false, false, false, true,  false},
    {kForcedLoad,        sub::kFunctions,        0,                  K::kTableLoad,        false, none,             false, false, refused,              false, false, false, true,  false},
    {kPreAuthRead,       sub::kPreAuthorization, kPreAuthReported,   K::kPreAuthorization, false, none,             false, false, at(40, true, false),  false, false, true,  true,  false},
    {kPreAuthTyped,      sub::kPreAuthorization, kPreAuthReported,   K::kPreAuthorization, false, none,             false, false, at(40, true, false),  false, false, true,  true,  false},
    {kPreAuthReported,   sub::kPreAuthorization, kPreAuthReported,   K::kPreAuthorization, false, none,             false, false, refused,              false, false, true,  true,  false},
    {kCardConsultation,  sub::kCardConsultation, 0,                  K::kCardConsultation, false, none,             false, false, unchecked,            false, false, true,  true,  false},
    {kPreAuthCompletion, sub::kPreAuthorization, kPreAuthCompletion, K::kCompletion,       false, preauths,         false, false, at(40, true, false),  false, false, true,  true,  false},
    {kPreAuthCancel,     sub::kPreAuthorization, kPreAuthCancel,     K::kCancellation,     false, preauths,         false, false, at(20, false, false), false, false, true,  true,  false},
    {kOther29,           0,                      kOther29,           K::kVerification,     false, none,             true,  false, at(22, true, false),  false, false, true,  true,  false},
    {kDebit,             sub::kDebit,            kDebit,             K::kSale,             true,  none,             false, true,  at(26, true, true),   true,  false, true,  true,  false},
    {kCancelDebit,       sub::kCancelDebit,      kCancelDebit,       K::kCancellation,     true,  only(kDebit),     true,  true,  at(20, false, false), false, false, true,  true,  false},
    {kSaleRead,          sub::kSale,             kSaleRead,          K::kSale,             true,  none,             false, true,  by_sale,              true,  false, true,  true,  false},
    {kSaleTyped,         sub::kSale,             kSaleTyped,         K::kSale,             true,  none,             false, true,  by_sale,              true,  false, true,  true,  false},
    {kCancelRead,        sub::kCancelRead,       kCancelRead,        K::kCancellation,     true,  sales,            true,  true,  at(20, true, false),  false, true,  true,  true,  true},
    {kCancelTyped,       sub::kCancelTyped,      kCancelTyped,       K::kCancellation,     true,  sales,            true,  true,  at(20, true, false),  false, true,  true,  true,  true},
    {kInstallmentRead,   sub::kSale,             kInstallmentRead,   K::kSale,             true,  none,             false, true,  refused,              true,  false, true,  true,  false},
    {kInstallmentTyped,  sub::kSale,             kInstallmentTyped,  K::kSale,             true,  none,             false, true,  refused,              true,  false, true,  true,  false},
    {kPrepaid,           sub::kPrepaid,          kPrepaid,           K::kSale,             true,  none,             false, true,  at(16, false, false), false, false, true,  true,  false},
    {kCancelPrepaid,     sub::kCancelPrepaid,    kCancelPrepaid,     K::kCancellation,     true,  only(kPrepaid),   true,  true,  at(20, false, false), false, true,  true,  true,  false},
    {kCancelK,           sub::kCancelK,          kCancelK,           K::kCancellation,     true,  only(kSaleK),     true,  true,  at(20, true, false),  false, true,  true,  true,  false},
    {kSaleK,             sub::kSaleK,            kSaleK,             K::kSale,             true,  none,             false, true,  at(14, true, true),   true,  false, true,  true,  false},
    {kCardCheck,         sub::kCardCheck,        kCardCheck,         K::kVerification,     false, none,             true,  false, at(24, false, false), false, false, true,  true,  false},
    {kInsurance,         sub::kInsurance,        kInsurance,         K::kEnrollment,       false, none,             false, false, at(2, true, false),   false, false, true,  true,  false},
    {kCpfInquiry,        sub::kCpfInquiry,       kCpfInquiry,        K::kEnrollment,       false, none,             true,  false, at(0, true, false),   false, false, true,  true,  false},
    {kCancelInsurance,   0,                      kCancelInsurance,   K::kCancellation,     false, only(kInsurance), true,  true,  at(20, true, false),  false, true,  true,  true,  false},
    {kDebit240,          sub::kFunctions,        kDebit240,          K::kSale,             true,  none,             false, true,  at(18, true, true),   false, false, true,  true,  false},
    {kCancel240,         sub::kFunctions,        kCancel240,         K::kCancellation,     true,  only(kDebit240),  true,  true,  at(20, true, false),  false, false, true,  true,  false},
};
// clang-format on
}  // namespace trncode_detail

// Every transaction code the module knows, one row each.
inline constexpr const auto& kTrnCodes = trncode_detail::kRows;

namespace trncode_detail {
constexpr bool subtype_seen_before(std::size_t i)
{
    for (std::size_t j = 0; j < i; ++j)
        if (kTrnCodes[j].subtype == kTrnCodes[i].subtype) return true;
    return false;
}
constexpr std::size_t subtype_count()
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::size(kTrnCodes); ++i)
        if (kTrnCodes[i].subtype != 0 && !subtype_seen_before(i)) ++n;
    return n;
}
constexpr std::array<std::uint8_t, subtype_count()> validated_subtypes()
{
    std::array<std::uint8_t, subtype_count()> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::size(kTrnCodes); ++i)
        if (kTrnCodes[i].subtype != 0 && !subtype_seen_before(i)) out[n++] = kTrnCodes[i].subtype;
    return out;
}
}  // namespace trncode_detail

// The PDV request subtypes whose validator chooses a code, each once, in
// the order of their first row.
inline constexpr auto kValidatedSubtypes = trncode_detail::validated_subtypes();

// kValidatedSubtypes and one more subtype after them (one no validator
// serves, for those who walk every subtype).
constexpr std::array<std::uint8_t, std::size(kValidatedSubtypes) + 1> validated_subtypes_and(std::uint8_t extra)
{
    std::array<std::uint8_t, std::size(kValidatedSubtypes) + 1> out{};
    for (std::size_t i = 0; i < std::size(kValidatedSubtypes); ++i) out[i] = kValidatedSubtypes[i];
    out.back() = extra;
    return out;
}

namespace trncode_detail {
inline constexpr std::uint8_t kNoRow = 0xFF;
// Row index by code (kNoRow for a code without a row).
constexpr std::array<std::uint8_t, 256> make_index()
{
    std::array<std::uint8_t, 256> index{};
    index.fill(kNoRow);
    for (std::size_t i = 0; i < std::size(kTrnCodes); ++i) index[kTrnCodes[i].code] = static_cast<std::uint8_t>(i);
    return index;
}
inline constexpr std::array<std::uint8_t, 256> kIndex = make_index();

constexpr bool codes_unique()
{
    for (std::size_t i = 0; i < std::size(kTrnCodes); ++i)
        for (std::size_t j = i + 1; j < std::size(kTrnCodes); ++j)
            if (kTrnCodes[i].code == kTrnCodes[j].code) return false;
    return true;
}
}  // namespace trncode_detail

// The row of a code; null for a code the module does not know.
constexpr const TrnCodeRow* trn_code_row(std::uint8_t code)
{
    const std::uint8_t i = trncode_detail::kIndex[code];
    return i == trncode_detail::kNoRow ? nullptr : &kTrnCodes[i];
}

constexpr bool has_kind(std::uint8_t code, TrnKind kind)
{
    const TrnCodeRow* r = trn_code_row(code);
    return r != nullptr && r->kind == kind;
}

// Reversed with an 0420 (time-out, non-confirmation, undo, start-up).
constexpr bool reversible(std::uint8_t code)
{
    const TrnCodeRow* r = trn_code_row(code);
    return r != nullptr && r->reversible;
}

// Cancellations: their confirmation is a 0402 and marks the transaction
// they cancel.
constexpr bool is_cancellation(std::uint8_t code) { return has_kind(code, TrnKind::kCancellation); }

// Becomes its establishment's last transaction (host bit 126).
constexpr bool feeds_last_transaction(std::uint8_t code)
{
    const TrnCodeRow* r = trn_code_row(code);
    return r != nullptr && r->feeds_last;
}

// The host's answer is passed on to a chip card (service "R11").
constexpr bool sends_chip_response(std::uint8_t code)
{
    const TrnCodeRow* r = trn_code_row(code);
    return r != nullptr && r->chip_response;
}

// True when a transaction of code `code` may cancel or complete one of code
// `original`.
constexpr bool cancels(std::uint8_t code, std::uint8_t original)
{
    const TrnCodeRow* r = trn_code_row(code);
    if (r == nullptr || original == 0) return false;
    for (std::uint8_t c : r->cancels)
        if (c == original) return true;
    return false;
}

// The type of the host request a transaction of this code sends ("0200");
// empty for a code that sends none or that the module does not know.
constexpr std::string_view code_message_type(std::uint8_t code)
{
    const TrnCodeRow* r = trn_code_row(code);
    return r == nullptr ? std::string_view() : kind_message_type(r->kind);
}

// An 0800 that opens its company: the terminal opening, or the forced table
// load (an opening that carries its own code). Unanswered, the company opens
// again; it is no sale of the day.
constexpr bool opens_company(std::uint8_t code)
{
    return has_kind(code, TrnKind::kOpening) || has_kind(code, TrnKind::kTableLoad);
}

// The undo of a terminal's last transaction passes over the terminal's
// openings (a forced load stays a transaction the undo finds).
constexpr bool passed_over_by_undo(std::uint8_t code) { return has_kind(code, TrnKind::kOpening); }

// Waiting for the host, it keeps its terminal busy (see busies_terminal); a
// code the module does not know does too.
constexpr bool busies_terminal(std::uint8_t code)
{
    const TrnCodeRow* r = trn_code_row(code);
    return r == nullptr || r->busies_terminal;
}

// Still pending when its terminal starts a new opening, the record is closed
// as undone; a code the module does not know is too.
constexpr bool closed_by_opening(std::uint8_t code)
{
    const TrnCodeRow* r = trn_code_row(code);
    return r == nullptr || r->closed_by_opening;
}

// The answer's response item names the cancelled transaction.
constexpr bool answer_names_cancelled(std::uint8_t code)
{
    const TrnCodeRow* r = trn_code_row(code);
    return r != nullptr && r->answer_names_cancelled;
}

// The rows agree among themselves: one row per code, every code a row
// cancels has its own row, a cancellation names what it cancels, a code with
// a template of its own sends a host message, and only a message that can be
// in doubt is reversed.
namespace trncode_detail {
constexpr bool rows_consistent()
{
    for (const TrnCodeRow& r : kTrnCodes) {
        for (std::uint8_t c : r.cancels)
            if (c != 0 && trn_code_row(c) == nullptr) return false;
        const bool names_one = r.cancels[0] != 0;
        if (r.kind == TrnKind::kCancellation && !names_one) return false;
        if (names_one && r.kind != TrnKind::kCancellation && r.kind != TrnKind::kCompletion) return false;
        if (r.tmpl != 0 && (trn_code_row(r.tmpl) == nullptr || kind_message_type(r.kind).empty())) return false;
        if (r.tmpl != 0 && trn_code_row(r.tmpl)->kind != r.kind) return false;
        if (r.reversible && (r.tmpl == 0 || !r.feeds_last)) return false;
        if (r.chip_response && r.kind != TrnKind::kSale) return false;
        if (r.param.check == ParamCheck::kBySale && r.kind != TrnKind::kSale) return false;
        if (r.answer_names_cancelled && r.kind != TrnKind::kCancellation) return false;
        // What opens a company keeps no terminal busy.
        if ((r.kind == TrnKind::kOpening || r.kind == TrnKind::kTableLoad) && r.busies_terminal) return false;
    }
    return true;
}
}  // namespace trncode_detail
static_assert(trncode_detail::codes_unique(), "one row per transaction code");
static_assert(trncode_detail::rows_consistent(), "transaction code rows disagree");

// Table-load state of a company slot.
namespace loadstate {
constexpr std::int32_t kNotOpened = 0;   // the company has not opened yet (set whenever an opening is sent)
constexpr std::int32_t kIdle = 1;        // after the opening or a finished load
constexpr std::int32_t kAnnounced = 2;   // a load was announced; requested after the current answer
constexpr std::int32_t kSetupPages = 3;  // receiving the setup pages
constexpr std::int32_t kInsurancePages = 4;  // receiving the insurance pages
constexpr std::int32_t kFailed = 5;      // the load failed

// True while a load is announced or its pages are being received.
constexpr bool loading(std::int32_t s) { return s >= kAnnounced && s <= kInsurancePages; }
}  // namespace loadstate

}  // namespace taq
