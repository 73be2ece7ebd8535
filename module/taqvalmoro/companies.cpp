/*
 * Keeps company slots in insertion order; find scans linearly comparing the first 8 code
 * characters, add returns the new index.
 */
#include "taqvalmoro/companies.h"

namespace taq {

std::optional<std::size_t> CompanyTable::find(std::string_view code) const
{
    std::string_view key = code.substr(0, 8);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (std::string_view(slots_[i].code).substr(0, 8) == key) return i;
    }
    return std::nullopt;
}

std::size_t CompanyTable::add(CompanySlot slot)
{
    slots_.push_back(std::move(slot));
    return slots_.size() - 1;
}

}  // namespace taq
