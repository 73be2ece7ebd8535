// The product service (core/ports.h) answered from the companies' own
// tables, for a module run without the switch's product base: a product of
// a company's tables is served by this module, a product's data is its code,
// and the last BIN update of each company is kept in memory. Not a
// catalogue: it knows no product beyond what the company tables list (the
// one product catalogue of the module is prodtaqel/builtin_catalogue.h,
// used by DatabaseProducts).
#pragma once

#include "core/companies.h"
#include "core/ports.h"

#include <map>
#include <string>
#include <vector>

namespace taq {

class CompanyTablesProducts : public ProductService {
public:
    explicit CompanyTablesProducts(const CompanyTable& companies) : companies_(companies) {}

    bool accepts(std::string_view company, std::string_view product_code) override;
    // Every product of a company's tables is enabled.
    bool product_enabled(std::string_view, std::string_view) override { return true; }
    // No catalogue of product entries: all zero.
    prodtaqel::ProductRecord product_entry(std::string_view, std::string_view, std::string_view) override
    {
        return {};
    }
    std::string product_data(std::string_view product_code, std::string_view bin) override;
    bool brand_mode() const override { return false; }
    std::optional<int> brand_code(std::string_view, bool) override { return std::nullopt; }
    bool begin_bin_update(std::string_view company) override;
    bool add_bin(const ProductBinEntry& entry) override;
    bool end_bin_update(bool commit) override;

    // The BIN entries of the company's last committed update.
    const std::vector<ProductBinEntry>* bins_of(std::string_view company) const;

private:
    const CompanyTable& companies_;
    std::map<std::string, std::vector<ProductBinEntry>, std::less<>> committed_;
    std::string updating_;
    std::vector<ProductBinEntry> pending_;
    bool open_ = false;
};

}  // namespace taq
