/*
 * Answers the product service from the switch's product base while its database is open, and from
 * builtin_ otherwise. Routing lookups decide acceptance and enablement, product data comes from
 * the base's product code, and brand questions go to the base's brand table. begin_bin_update
 * picks the store for an update and records it in update_. The later add_bin and end_bin_update
 * calls follow update_, so they reach the same store even if the database opens or closes in
 * between. end_bin_update resets update_ and the set of ranges already added.
 */
#include "products/database_product_base.h"

#include "core/module.h"
#include "prods/lib_taqprods.h"
#include "rot_arqs/trace.h"

namespace taq {

namespace {

void trace(const char* function, const std::string& text)
{
    // __LINE__ is always this line, so every trace from this file reports it and only the function
    // name tells them apart.
    qx_trace(kModuleContext, function, __FILE__, __LINE__, text);
}

}  // namespace

std::optional<bool> DatabaseProductBase::routed_here(std::string_view company, std::string_view product_code)
{
    // Gives no answer when the database is closed or the route does not know the product. Callers
    // use value_or(true), so an unknown product counts as routed here.
    if (!base_.database_open()) return std::nullopt;
    // The module's product code is the issuer code the host's tables give
    // the product; the route needs no BIN for it.
    const prodtaqel::Route r = base_.route(company, product_code, {}, {});
    if (r.result == QX_NOTFOUND) return std::nullopt;
    return base_.serves_card(r);
}

bool DatabaseProductBase::accepts(std::string_view company, std::string_view product_code)
{
    return builtin_.accepts(company, product_code) && routed_here(company, product_code).value_or(true);
}

bool DatabaseProductBase::product_enabled(std::string_view company, std::string_view product_code)
{
    return routed_here(company, product_code).value_or(true);
}

std::string DatabaseProductBase::product_data(std::string_view product_code, std::string_view bin)
{
    if (base_.database_open()) {
        std::string code5;
        // The same bin is passed for both range arguments. A failed lookup falls through to
        // builtin_.
        if (base_.product_code(product_code, bin, bin, code5)) return code5;
    }
    return builtin_.product_data(product_code, bin);
}

bool DatabaseProductBase::brand_mode() const
{
    // Loaded once; false when "HabilitaBandeira" is not "1".
    return base_.load_brand_table();
}

std::optional<int> DatabaseProductBase::brand_code(std::string_view card_number, bool credit)
{
    const int brand = base_.brand_of(card_number, credit ? prodtaqel::kBrandCredit : prodtaqel::kBrandDebit);
    // A negative brand from the base means there is none.
    if (brand < 0) return std::nullopt;
    return brand;
}

bool DatabaseProductBase::begin_bin_update(std::string_view company)
{
    static constexpr const char* kFn = "begin_bin_update";
    added_.clear();
    company_ = std::string(company);
    // With the database closed, the whole update goes to builtin_, and its begin result is
    // returned.
    if (!base_.database_open()) {
        update_ = Update::kBuiltin;
        return builtin_.begin_bin_update(company);
    }
    if (base_.begin_bin_update(company)) {
        update_ = Update::kDatabase;
        return true;
    }
    // kNone makes the later add_bin and end_bin_update return false without touching either store.
    update_ = Update::kNone;
    trace(kFn, qx_fmt("Falha ao iniciar a atualizacao de bins da empresa [%.8s] na base de produtos",
                      company_.c_str()));
    return false;
}

bool DatabaseProductBase::add_bin(const ProductBinEntry& e)
{
    static constexpr const char* kFn = "add_bin";
    if (update_ == Update::kBuiltin) return builtin_.add_bin(e);
    if (update_ != Update::kDatabase) return false;
    // Bounds are padded before they are compared, so high < low is a comparison of equal-width
    // strings. An empty pad rejects the range.
    std::string low = prods::pad_low(e.low), high = prods::pad_high(e.low, e.high);
    if (low.empty() || high.empty() || high < low) {
        trace(kFn, qx_fmt("Faixa de bins invalida do produto %.3s deixada fora da base de produtos",
                          e.product_code.c_str()));
        // A skipped range returns true, so one bad range does not fail the whole update.
        return true;
    }
    // added_ holds padded bounds, so a later range with the same bounds is dropped and the first
    // product stays.
    if (!added_.emplace(std::move(low), std::move(high)).second) {
        trace(kFn, qx_fmt("Faixa de bins repetida do produto %.3s: a base de produtos guarda a primeira",
                          e.product_code.c_str()));
        return true;
    }
    // Kinds 1 to 6 each map to one bit, e.g. kind 3 gives 1u << 2 = 4. Any other kind gives 0. The
    // unpadded bounds are what go to the base.
    const unsigned kind_bits = e.kind >= 1 && e.kind <= 6 ? 1u << (e.kind - 1) : 0u;
    return base_.add_bin(e.low, e.high, e.product_code, kind_bits, e.name) == prods::kProdsOk;
}

bool DatabaseProductBase::end_bin_update(bool commit)
{
    static constexpr const char* kFn = "end_bin_update";
    // update_ is copied and cleared first, so the next update starts from kNone whatever happens
    // below.
    const Update update = update_;
    update_ = Update::kNone;
    added_.clear();
    if (update == Update::kBuiltin) return builtin_.end_bin_update(commit);
    if (update != Update::kDatabase) return false;
    const bool ok = base_.end_bin_update(commit) == prods::kProdsOk;
    if (!ok)
        trace(kFn, qx_fmt("Falha ao encerrar (%s) a atualizacao de bins da empresa [%.8s] na base de produtos",
                          commit ? "COMMIT" : "ROLLBACK", company_.c_str()));
    return ok;
}

}  // namespace taq
