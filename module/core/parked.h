// Requests held back while their company's terminal opening is under way:
// room for 200 entries of which at most 199 are used, in order of first use;
// at most one entry per company and terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

struct ParkedRequest {
    std::string company;   // 8 characters
    std::string terminal;  // 8 characters
    std::vector<std::uint8_t> request;  // a copy of the whole request; empty when none is held
    bool holds_request() const { return !request.empty(); }
    // Wipes and drops the copy (it carries card data).
    void release();
};

class ParkedRequests {
public:
    static constexpr std::size_t kRoom = 200;
    static constexpr std::size_t kMaxUsed = 199;

    ParkedRequests() = default;
    ParkedRequests(const ParkedRequests&) = delete;
    ParkedRequests& operator=(const ParkedRequests&) = delete;
    ~ParkedRequests() { clear(); }

    std::optional<std::size_t> find(std::string_view company, std::string_view terminal) const;
    // Stores a copy of the request in the entry of its company and terminal,
    // replacing an earlier copy, or in a new entry; false when a new entry
    // is needed and 199 are in use.
    bool park(std::string_view company, std::string_view terminal, std::span<const std::uint8_t> request);
    // Removes an entry; the following ones move down.
    void remove(std::size_t index);
    std::size_t size() const { return entries_.size(); }
    ParkedRequest& at(std::size_t i) { return entries_.at(i); }
    const ParkedRequest& at(std::size_t i) const { return entries_.at(i); }
    void clear();

private:
    std::vector<ParkedRequest> entries_;
};

}  // namespace taq
