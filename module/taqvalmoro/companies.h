// The module's companies: one slot per company it serves, with the company
// state of the terminal opening. The slots are addressed by index; a pointer
// into the table must not be kept across an insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

// Company states of the terminal opening.
enum CompanyState : int {
    kCompanyNew = 0,           // slot just created
    kCompanyOpen = 1,
    kCompanyOpeningNeeded = 2, // the last attempt was not sent
    kCompanyOpeningSent = 3,   // opening request sent, answer awaited
    kCompanyReopenDue = 5,
};

struct CompanySlot {
    std::string code;            // 8 characters
    std::string establishment;   // 15 characters
    int state = kCompanyNew;
    std::uint16_t header_version = 0;  // last request header version seen
};

class CompanyTable {
public:
    static constexpr std::size_t kInitialCapacity = 2000;

    CompanyTable() { slots_.reserve(kInitialCapacity); }
    std::optional<std::size_t> find(std::string_view code) const;
    std::size_t add(CompanySlot slot);
    std::size_t size() const { return slots_.size(); }
    CompanySlot& at(std::size_t i) { return slots_.at(i); }
    const CompanySlot& at(std::size_t i) const { return slots_.at(i); }

private:
    std::vector<CompanySlot> slots_;
};

}  // namespace taq
