// The module's edges inside the process: the few narrow interfaces through
// which the module reaches a service built elsewhere (the retry scheduler of
// the reversals, the BIN service, the EMV files, the switch's product base)
// and through which the spine hands its work to the handlers. A port leads
// down or sideways, never up: what a handler wants done by a folder above
// its own is returned as an outcome (core/outcome.h). The module
// owns one implementation of each (runtime/standard_ports.h); tests put a
// double in its place to watch a call or to stand in for it.
#pragma once

#include "prodtaqel/product_base.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taq {

struct Module;
struct Outcome;       // core/outcome.h
struct TxRecordPair;  // core/module.h

// What the spine hands a PDV record, a host message or an expired time-out
// entry to.
class RequestHandlers {
public:
    virtual ~RequestHandlers() = default;
    virtual void transaction(Module& m) = 0;           // type 1, other subtypes: trata_trn_pdv
    virtual void terminal_service(Module& m) = 0;      // type 1, subtypes 1 and 3
    virtual void terminal_closing(Module& m) = 0;      // type 1, subtypes 2 and 4
    virtual void undo_last(Module& m) = 0;             // type 2
    virtual void confirmation(Module& m) = 0;          // type 128: trata_confirmacao_pdv
    virtual void non_confirmation(Module& m) = 0;      // type 129: trata_nao_confirmacao_pdv
    virtual void pending_confirmation(Module& m) = 0;  // type 134: TrataConfirmacaoPendencia
    virtual void pending_undo(Module& m) = 0;          // type 135
    virtual void host_message(Module& m) = 0;          // trata_msg_host
    // An expired time-out entry: the 0420 reversal of its transaction (NSU,
    // company code, date MMDD; with reschedule it is repeated until the
    // host's 0430), then the end of the entry at index with the reason
    // (cancela_transacao).
    virtual void reversal(Module& m, const std::string& nsu, const std::string& company, const std::string& mmdd,
                          bool reschedule) = 0;
    virtual void cancel(Module& m, std::size_t timeout_index, int reason) = 0;
    // Carries out what a handler decided (the messages that leave, the
    // follow-ups), step by step, in order.
    virtual void carry_out(Module& m, Outcome&& outcome) = 0;
};

// The repetition of a reversal until the host acknowledges it.
class ReversalRetries {
public:
    virtual ~ReversalRetries() = default;
    // Registers the reversal (company, NSU, MMDD) of the sale reversed for
    // repetition; its file is on disk when this returns.
    virtual void schedule_retry(Module& m, const std::string& company, const std::string& nsu,
                                const std::string& mmdd, const TxRecordPair& reversed) = 0;
    // Ends it; one that is not registered is no error.
    virtual void cancel_retry(Module& m, const std::string& company, const std::string& nsu,
                              const std::string& mmdd) = 0;
    // Gives up the reversals whose attempts ran out and whose last advice
    // can no longer be acknowledged, and tells the operator of them and of
    // reversals lost otherwise (called after each time-out sweep).
    virtual void report_ended(Module&) {}
};

// The card consultation of a terminal and the company's BIN list for the
// switch's PDV manager.
class BinService {
public:
    virtual ~BinService() = default;
    // The consultation's answer to the terminal, as a step (TrataConsultaBins).
    virtual Outcome consulta_bins(Module& m) = 0;
    // Sends the BIN list: what carries out the SendBinList step (EnviaBinsGerPdv).
    virtual void send_bin_list(Module& m, std::size_t slot) = 0;
};

// The product service: the switch's product base as the module uses it:
// whether the switch serves a product for a company, what it knows of a
// card's product, the card brands and the company's BIN ranges. Two
// implementations: DatabaseProducts on the switch's product base
// (prodtaqel::ProductBase, products/database_products.h), and
// CompanyTablesProducts (products/company_tables_products.h), which answers
// from the company tables alone when the module runs without it.
// The module's own products (001 credit, 002 debit, 004): the switch routes
// their cards here and their AIDs go into the EMV files whatever the product
// service says.
constexpr bool is_own_product(std::string_view code)
{
    return code == "001" || code == "002" || code == "004";
}

struct ProductBinEntry {
    std::string low, high;       // bounds, cut at their first blank
    std::string product_code;    // 3 characters
    int kind = 0;                // 1 "01", 2 "02", 3 "08", 4 "09"
    std::string name;            // first 30 characters of the product name
};

class ProductService {
public:
    virtual ~ProductService() = default;
    // True when the switch routes cards of the product (the module's product
    // code) of the company to this module.
    virtual bool accepts(std::string_view company, std::string_view product_code) = 0;
    // Whether a product of the company's tables is enabled for the company
    // (its AIDs go into the EMV parameter files); true when the base has no
    // answer for it.
    virtual bool product_enabled(std::string_view company, std::string_view product_code) = 0;
    // The switch's product entry of a card's product (the module's product
    // code) and BIN range (bounds cut at their first blank), as the card's
    // transaction record keeps it; all zero when the base knows neither.
    virtual prodtaqel::ProductRecord product_entry(std::string_view product_code, std::string_view low,
                                                   std::string_view high) = 0;
    // The product data of a card: 5 characters for the module's card record
    // (the product's service code), "00000" when the base has none. bin is
    // the card number's first digits.
    virtual std::string product_data(std::string_view product_code, std::string_view bin) = 0;
    // Brand mode ("HabilitaBandeira") and the brand code of a card in it;
    // none when brand mode is off or no brand range holds the card.
    virtual bool brand_mode() const = 0;
    virtual std::optional<int> brand_code(std::string_view card_number, bool credit) = 0;
    // The company's BIN ranges: begin removes the old ones, each add writes
    // one, end commits (or rolls back) the update; until the commit the old
    // ranges stay. False on failure (a failed commit leaves the old ranges).
    virtual bool begin_bin_update(std::string_view company) = 0;
    virtual bool add_bin(const ProductBinEntry& entry) = 0;
    virtual bool end_bin_update(bool commit) = 0;
    // Writes the BIN updates that could not reach the switch's product
    // database once it takes them again (called from the main loop, under
    // the module lock); true when none is left. A base kept only in memory
    // has none.
    virtual bool redo_pending_updates() { return true; }
};

// The PIN pads' EMV parameter files of a company.
class EmvFiles {
public:
    virtual ~EmvFiles() = default;
    virtual void write_emv_files(Module& m, std::size_t slot) = 0;
};

// The module's ports; every one is set before the module handles anything.
struct ModulePorts {
    RequestHandlers* requests = nullptr;
    ReversalRetries* retries = nullptr;
    BinService* bins = nullptr;
    EmvFiles* emv = nullptr;
    ProductService* products = nullptr;
};

}  // namespace taq
