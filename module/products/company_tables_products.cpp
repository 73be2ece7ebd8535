/*
 * Serves products from the companies' own tables. A product is accepted when the company has a
 * slot with tables listing its three-character code, and its data is that code as five digits. BIN
 * updates run begin_bin_update, then any number of add_bin calls, then end_bin_update. add_bin
 * fails outside that window. A new begin drops entries that were never committed, and a commit
 * replaces the company's last kept list.
 */
#include "products/company_tables_products.h"

#include "servicos/consultation.h"

#include <cstdio>

namespace taq {

bool CompanyTablesProducts::accepts(std::string_view company, std::string_view product_code)
{
    const std::optional<std::size_t> slot = companies_.find(company);
    if (!slot) return false;
    const CompanySlot& s = companies_.at(*slot);
    return s.tables && consulta::find_product(*s.tables, product_code).has_value();
}

std::string CompanyTablesProducts::product_data(std::string_view product_code, std::string_view)
{
    int n = 0;
    // Example: "042" gives n = 42 and then "00042". A code of another length or with a non-digit
    // gives "00000".
    if (product_code.size() != 3) return "00000";
    for (char c : product_code) {
        if (c < '0' || c > '9') return "00000";
        n = n * 10 + (c - '0');
    }
    char b[8];
    std::snprintf(b, sizeof b, "%05d", n);
    return b;
}

bool CompanyTablesProducts::begin_bin_update(std::string_view company)
{
    updating_ = std::string(company);
    pending_.clear();
    open_ = true;
    return true;
}

bool CompanyTablesProducts::add_bin(const ProductBinEntry& entry)
{
    if (!open_) return false;
    pending_.push_back(entry);
    return true;
}

bool CompanyTablesProducts::end_bin_update(bool commit)
{
    const bool was_open = open_;
    // A rollback, or an end with no open update, leaves committed_ as it was.
    if (open_ && commit) committed_[updating_] = std::move(pending_);
    pending_.clear();
    updating_.clear();
    open_ = false;
    return was_open;
}

const std::vector<ProductBinEntry>* CompanyTablesProducts::bins_of(std::string_view company) const
{
    auto it = committed_.find(company);
    return it == committed_.end() ? nullptr : &it->second;
}

}  // namespace taq
