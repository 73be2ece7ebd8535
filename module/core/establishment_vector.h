// The last transaction of every establishment, kept for host bit 126: at most
// 99 entries in order of first appearance.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

struct EstablishmentLastTransaction {
    std::string establishment;   // 15 characters
    std::string processing_code; // 6
    std::string response_code;   // 2
    std::string nsu;             // 6
    std::string host_nsu;        // at most 9 characters
    std::string utc_datetime;    // MMDDhhmmss in UTC
    std::string local_date;      // MMDD, to keep only the newest
    std::string local_time;      // hhmmss
};

class EstablishmentVector {
public:
    static constexpr std::size_t kMaxEntries = 99;
    std::optional<std::size_t> find(std::string_view establishment) const;
    std::size_t size() const { return entries_.size(); }
    EstablishmentLastTransaction& at(std::size_t i) { return entries_.at(i); }
    const EstablishmentLastTransaction& at(std::size_t i) const { return entries_.at(i); }
    // Appends; false when 99 entries are held.
    bool add(EstablishmentLastTransaction e);
    void clear() { entries_.clear(); }
    // The bit-126 summary of an establishment: processing code, response
    // code, NSU, host NSU length ("%02d"), host NSU, UTC date and time; none
    // without an entry.
    std::optional<std::string> summary(std::string_view establishment) const;

private:
    std::vector<EstablishmentLastTransaction> entries_;
};

}  // namespace taq
