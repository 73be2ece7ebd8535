// The product service on the switch's product base
// (prodtaqel::ProductBase, its database and built-in catalogue): multi-brand routing decides whether the module
// serves a product, the product's service code is the card record's product
// data, "bandeiras.ini" gives brand codes, and a company's BIN update is one
// transaction in the database.
//
// Where the database has no answer (no database file, a failed open) the
// routing answers as CompanyTablesProducts and the product data comes from
// the built-in catalogue, so an installation without a product database keeps
// serving its companies' products.
#pragma once

#include "core/companies.h"
#include "core/ports.h"
#include "prodtaqel/product_base.h"
#include "products/company_tables_products.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace taq {

class DatabaseProducts : public ProductService {
public:
    DatabaseProducts(prodtaqel::ProductBase& base, const CompanyTable& companies)
        : base_(base), tables_(companies) {}

    // The company's tables have the product and, when the route knows the
    // product, the route sends its cards to this module.
    bool accepts(std::string_view company, std::string_view product_code) override;
    // What the route says; true when it does not know the product.
    bool product_enabled(std::string_view company, std::string_view product_code) override;
    // The database's entry, else the built-in catalogue's, else all zero.
    prodtaqel::ProductRecord product_entry(std::string_view product_code, std::string_view low,
                                           std::string_view high) override;
    // The product's service code for the card's BIN (database, then the
    // built-in catalogue), else "00000".
    std::string product_data(std::string_view product_code, std::string_view bin) override;
    bool brand_mode() const override;
    std::optional<int> brand_code(std::string_view card_number, bool credit) override;

    // With the database: one transaction that replaces the company's ranges.
    // A range whose bounds the database cannot hold (not digits, high below
    // low) or that repeats the bounds of one already added in this update
    // (the company keeps one product per range) is left out with a trace and
    // does not fail the update. The entries are kept in memory as well
    // (the company tables' update); a company whose update did not reach the
    // database (unavailable, busy, damaged, a range refused) is pending
    // until redo_pending_updates writes it.
    bool begin_bin_update(std::string_view company) override;
    bool add_bin(const ProductBinEntry& entry) override;
    bool end_bin_update(bool commit) override;
    // Writes the pending companies' last ranges into the database, one
    // company after the other, without waiting on its write lock; stops at
    // the first that fails. True when none is left pending.
    bool redo_pending_updates() override;

    // The company tables' answers, used where the database has none.
    const CompanyTablesProducts& company_tables() const { return tables_; }

private:
    // Whether the switch routes the product's cards to this module; none
    // when the database is not open or the product is unknown to it.
    std::optional<bool> routed_here(std::string_view company, std::string_view product_code);

    enum class Update { kNone, kDatabase, kMemory };
    prodtaqel::ProductBase& base_;
    CompanyTablesProducts tables_;
    Update update_ = Update::kNone;
    bool database_failed_ = false;     // the database refused a range of this update
    bool replaying_ = false;           // redo_pending_updates runs the update
    std::set<std::string> pending_;    // companies whose last ranges are not in the database
    std::string company_;
    std::set<std::pair<std::string, std::string>> added_;   // padded bounds of this update
};

}  // namespace taq
