/*
 * Keeps the last transaction of each establishment in a vector, searched linearly by the first 15
 * characters of its code. Additions past 99 entries are refused. An entry's fields are joined into
 * the bit-126 summary.
 */
#include "core/establishment_vector.h"

#include <cstdio>

namespace taq {

std::optional<std::size_t> EstablishmentVector::find(std::string_view establishment) const
{
    const std::string_view key = establishment.substr(0, 15);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].establishment == key) return i;
    return std::nullopt;
}

bool EstablishmentVector::add(EstablishmentLastTransaction e)
{
    if (entries_.size() >= kMaxEntries) return false;
    entries_.push_back(std::move(e));
    return true;
}

std::optional<std::string> EstablishmentVector::summary(std::string_view establishment) const
{
    const std::optional<std::size_t> i = find(establishment);
    if (!i) return std::nullopt;
    const EstablishmentLastTransaction& e = entries_[*i];
    char len[8];
    // The host NSU length as two digits, e.g. "12345" gives "05".
    std::snprintf(len, sizeof len, "%02zu", e.host_nsu.size());
    return e.processing_code + e.response_code + e.nsu + len + e.host_nsu + e.utc_datetime;
}

}  // namespace taq
