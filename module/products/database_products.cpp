#include "products/database_products.h"

#include "core/module.h"
#include "prods/lib_taqprods.h"
#include "rot_arqs/trace.h"

namespace taq {

std::optional<bool> DatabaseProducts::routed_here(std::string_view company, std::string_view product_code)
{
    if (!base_.database_open()) return std::nullopt;
    // The module's product code is the issuer code the host's tables give
    // the product; the route needs no BIN for it.
    const prodtaqel::Route r = base_.route(company, product_code, {}, {});
    if (r.result == QX_NOTFOUND) return std::nullopt;
    return base_.serves_card(r);
}

bool DatabaseProducts::accepts(std::string_view company, std::string_view product_code)
{
    return tables_.accepts(company, product_code) && routed_here(company, product_code).value_or(true);
}

bool DatabaseProducts::product_enabled(std::string_view company, std::string_view product_code)
{
    return routed_here(company, product_code).value_or(true);
}

prodtaqel::ProductRecord DatabaseProducts::product_entry(std::string_view product_code, std::string_view low,
                                                            std::string_view high)
{
    prodtaqel::ProductRecord entry{};
    (void)base_.product_record(product_code, low, high, entry);  // all zero when neither knows the card
    return entry;
}

std::string DatabaseProducts::product_data(std::string_view product_code, std::string_view bin)
{
    // The database's service code, else the built-in catalogue's (also while
    // the database is unavailable), else "00000".
    std::string code5;
    (void)base_.product_code(product_code, bin, bin, code5);  // "00000" when neither knows the product
    return code5;
}

bool DatabaseProducts::brand_mode() const
{
    // Loaded once; false when "HabilitaBandeira" is not "1".
    return base_.load_brand_table();
}

std::optional<int> DatabaseProducts::brand_code(std::string_view card_number, bool credit)
{
    const int brand = base_.brand_of(card_number, credit ? prodtaqel::kBrandCredit : prodtaqel::kBrandDebit);
    if (brand < 0) return std::nullopt;
    return brand;
}

bool DatabaseProducts::begin_bin_update(std::string_view company)
{
    static constexpr const char* kFn = "begin_bin_update";
    added_.clear();
    database_failed_ = false;
    company_ = std::string(company);
    // The entries are always kept in memory too: what could not reach the
    // database is written from there once it takes it.
    (void)tables_.begin_bin_update(company);  // an update in memory always begins
    update_ = Update::kMemory;
    if (!base_.database_open()) return true;
    // A replay does not wait on another writer: it is tried again later.
    if (base_.begin_bin_update(company, replaying_ ? 0 : -1)) {
        update_ = Update::kDatabase;
        return true;
    }
    TQ_TRACE(kModuleContext, kFn,
             qx_fmt("Falha ao iniciar a atualizacao de bins da empresa [%.8s] na base de produtos", company_.c_str()));
    return true;
}

bool DatabaseProducts::add_bin(const ProductBinEntry& e)
{
    static constexpr const char* kFn = "add_bin";
    if (update_ == Update::kNone) return false;
    (void)tables_.add_bin(e);  // the update in memory is open
    if (update_ == Update::kMemory) return true;
    std::string low = prods::pad_low(e.low), high = prods::pad_high(e.low, e.high);
    if (low.empty() || high.empty() || high < low) {
        TQ_TRACE(
            kModuleContext, kFn,
            qx_fmt("Faixa de bins invalida do produto %.3s deixada fora da base de produtos", e.product_code.c_str()));
        return true;
    }
    if (!added_.emplace(std::move(low), std::move(high)).second) {
        TQ_TRACE(kModuleContext, kFn,
                 qx_fmt("Faixa de bins repetida do produto %.3s: a base de produtos guarda a primeira",
                        e.product_code.c_str()));
        return true;
    }
    const unsigned kind_bits = e.kind >= 1 && e.kind <= 6 ? 1u << (e.kind - 1) : 0u;
    if (base_.add_bin(e.low, e.high, e.product_code, kind_bits, e.name) == prods::kProdsOk) return true;
    database_failed_ = true;
    return false;
}

bool DatabaseProducts::end_bin_update(bool commit)
{
    static constexpr const char* kFn = "end_bin_update";
    const Update update = update_;
    update_ = Update::kNone;
    added_.clear();
    if (update == Update::kNone) return false;
    bool ok = true;
    if (update == Update::kDatabase) {
        ok = base_.end_bin_update(commit) == prods::kProdsOk;
        if (!ok)
            TQ_TRACE(kModuleContext, kFn,
                     qx_fmt("Falha ao encerrar (%s) a atualizacao de bins da empresa [%.8s] na base de produtos",
                            commit ? "COMMIT" : "ROLLBACK", company_.c_str()));
    }
    // The new ranges stand unless the update was given up for a range the
    // database refused while it stayed sound (that refusal would repeat).
    const bool lost = !base_.database_open();
    const bool keep = commit || (database_failed_ && lost);
    (void)tables_.end_bin_update(keep);  // closes the update in memory
    if (update == Update::kDatabase && commit && ok) {
        pending_.erase(company_);
    } else if (keep) {
        pending_.insert(company_);
        // Audit only, here and when the bins are written later: one line per
        // company must not fill the operator's messages.
        if (!replaying_)
            TQ_AUDIT_TEXT(kModuleContext, kFn,
                          qx_fmt("Bins da empresa [%.8s] nao gravados na base de produtos (%s); serao gravados quando "
                                 "ela os aceitar",
                                 company_.c_str(), lost ? "indisponivel" : "ocupada ou recusou a gravacao"));
    }
    return update == Update::kMemory || ok;
}

bool DatabaseProducts::redo_pending_updates()
{
    static constexpr const char* kFn = "redo_pending_updates";
    if (pending_.empty() || !base_.database_open()) return pending_.empty();
    const std::set<std::string> companies = pending_;
    replaying_ = true;
    for (const std::string& company : companies) {
        const std::vector<ProductBinEntry>* kept = tables_.bins_of(company);
        const std::vector<ProductBinEntry> entries = kept ? *kept : std::vector<ProductBinEntry>{};
        (void)begin_bin_update(company);  // the update in memory always begins
        bool ok = update_ == Update::kDatabase;
        for (const ProductBinEntry& e : entries)
            if (ok && !add_bin(e)) ok = false;
        ok = end_bin_update(ok) && ok;
        if (!ok) break;  // the database is busy or gone again: a later call goes on
        TQ_AUDIT_TEXT(kModuleContext, kFn,
                      qx_fmt("Bins da empresa [%.8s] gravados na base de produtos (%u faixas)", company.c_str(),
                             static_cast<unsigned>(entries.size())));
    }
    replaying_ = false;
    return pending_.empty();
}

}  // namespace taq
