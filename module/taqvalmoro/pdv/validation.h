// Validation of a PDV transaction request: the validators that read the
// positional fields of each subtype into the transaction context, the check
// of the card and the transaction against the company's tables
// (ValidaTransacao), and the lookup of the earlier transaction that a
// cancellation or a pre-authorization completion refers to.
//
// Every check answers 1 (valid) or 0 with the display text for the PDV; the
// caller turns the text into a reply. Nothing here traces card data.
#pragma once

#include "core/table_records.h"

#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "core/companies.h"
#include "core/codes.h"
#include "core/context.h"
#include "core/module.h"
#include "core/pdv_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taq {

// The positional fields of a request's data area (prefix fields NAME:value
// of the names the module knows are skipped wherever they stand). Views into
// the request; at(i) is 1-based and empty past the last field.
class PositionalFields {
public:
    static constexpr std::size_t kMax = 16;
    explicit PositionalFields(const PdvRequest& req);
    std::string_view at(std::size_t i) const { return i >= 1 && i <= count_ ? fields_[i - 1] : std::string_view{}; }
    std::size_t count() const { return count_; }

private:
    std::array<std::string_view, kMax> fields_{};
    std::size_t count_ = 0;
};

// True when the field is one of the prefix fields the module reads.
bool is_prefix_field(std::string_view field);

// The lookup of the earlier transaction that a cancellation or completion
// refers to.
class ReferredTransactionLookup {
public:
    // 1 found and consistent (the context takes what it needs of it); 0 with
    // the PDV text in message.
    virtual int find(TransactionContext& ctx, std::string& message) = 0;

protected:
    ~ReferredTransactionLookup() = default;
};

// What the validators need besides the request and the context: the clock
// (today's date) and the lookup of the earlier transaction (none: every
// cancellation and completion is refused as having no document).
struct ValidatorEnv {
    const qx::Clock& clock;
    ReferredTransactionLookup* lookup = nullptr;
};

// Runs the validator of the request's subtype over its positional fields:
// sets the context's transaction code, card type, card data and the other
// fields of the subtype, and the reported code (the message template key).
// 1 valid; 0 with the text in message.
int validate_request(const PdvRequest& req, TransactionContext& ctx, const ValidatorEnv& env,
                     std::uint8_t& reported, std::string& message);

// Where ValidaTransacao finds the transaction parameter code in the company's
// transaction vector and which rules apply, by transaction code (and the
// processing code for sales). Nothing for a transaction code it does not
// know; position -1 for the card consultation (no further check).
struct ParameterRule {
    int position = -1;
    bool pin = false;
    bool cvv = false;
};
std::optional<ParameterRule> parameter_rule(std::uint8_t trn_code, std::string_view processing_code);

// Which range walk: the one of validation (an end bound's length before its
// first blank, every product type for an unknown card type) or the one that
// picks the product stored in the record (both bounds cut at their first
// blank and compared on the shorter, no product for an unknown card type).
enum class RangeWalk { validation, record };

struct ProductMatch {
    std::size_t product = 0;      // index in the product list
    int product_index = 0;        // the range's product code as a number
    std::size_t range = 0;        // index of the matching range
};

// Walks the ranges (narrowest first) for the card number and the card type.
// bad_index is set when a matching range's product code is not a number (the
// walk stops there).
std::optional<ProductMatch> find_card_product(const CompanyTables& tables, std::string_view card_number,
                                              std::string_view card_type, RangeWalk walk, bool* bad_index = nullptr);


// ValidaTransacao: checks the card and the transaction of the context
// against the company's ranges, products and transaction parameters; sets
// the product index, the subfield switches, and clears track 1 unless the
// product keeps it. 1 valid; 0 with the text in message and the response
// code ("S1" or "S4") in code.
int ValidaTransacao(TransactionContext& ctx, const CompanySlot& slot, const qx::Clock& clock, std::string& message,
                    std::string& code);

// Looks up, in the company's log of the document date and then of the day
// before, the transaction that the context's cancellation or pre-authorization
// completion/cancellation refers to, checks that it fits,
// reads it into cancelled and copies its masked card number and NSU into the
// current record. 1 found and consistent; 0 with the text in message.
// index, when given, answers the lookups where it can vouch for the day;
// the log is read otherwise.
int find_referred_transaction(nbibllog::LogDefinition* log, std::string_view company, std::string_view establishment,
                              const qx::Clock& clock, TransactionContext& ctx, TxRecordPair& current,
                              TxRecordPair& cancelled, std::string& message, LogIndex* index = nullptr);

}  // namespace taq
