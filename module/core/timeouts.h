// Transactions waiting for a host answer: at most 2000 entries in insertion
// order; removing an entry moves the following ones down by one.
//
// Every request the module sends to the host passes through this table, and
// every answer is matched to its entry here: so the table also keeps, per
// company and since it was made, how long the host took to answer and how
// many reversals were sent and acknowledged.
#pragma once

#include "core/answer_times.h"
#include "qx_clock.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

struct TimeoutEntry {
    std::string terminal;       // 8 characters
    std::string nsu;            // 6 digits (a reversal entry: the reversal's own NSU)
    std::string company;        // 8 characters
    std::string date;           // MMDD, the log day of the transaction
    std::string establishment;  // 15 characters
    std::uint8_t trn_code = 0;  // the record's transaction code (core/codes.h)
    std::int32_t chip = 0;      // chip transaction without fallback
    std::int16_t chip_data = 0; // the request carried chip data
    std::int64_t expiry = 0;    // seconds since the epoch
    std::array<char, 10> card_prefix{};  // first 10 characters of the card data, or zeros
    std::uint8_t reversal = 0;  // 1 for the entry of a 0420 reversal
    std::string reversed_nsu = "000000";
    qx::TimePoint sent{};       // when it was inserted (the table's clock); zero: no clock
};

class TimeoutTable {
public:
    static constexpr std::size_t kCapacity = 2000;

    // clock: the time each entry is inserted, for the host's answer times;
    // none: answer times are not kept.
    explicit TimeoutTable(const qx::Clock* clock = nullptr) : clock_(clock) {}

    // Appends an entry, stamped with the time it is sent; false when 2000
    // are in use. A reversal's entry counts as a reversal sent.
    bool insert(TimeoutEntry e);
    // Kind 1: first entry of the terminal and company.
    std::optional<std::size_t> find_terminal(std::string_view terminal, std::string_view company) const;
    // Kind 2: first entry of the NSU and establishment code.
    std::optional<std::size_t> find_nsu(std::string_view nsu, std::string_view establishment) const;
    void remove(std::size_t index);
    std::size_t size() const { return entries_.size(); }
    const TimeoutEntry& at(std::size_t i) const { return entries_.at(i); }
    void clear() { entries_.clear(); }

    // The host answered the request of entry i (found by find_nsu, not yet
    // removed): its answer time is counted, and a reversal's entry counts as
    // a reversal acknowledged.
    void answered(std::size_t i);

    struct HostFigures {
        AnswerTimes answers;
        std::uint64_t reversals_sent = 0;
        std::uint64_t reversals_acknowledged = 0;
    };
    // By company code, since the table was made.
    const std::map<std::string, HostFigures>& figures() const { return figures_; }

private:
    const qx::Clock* clock_;
    std::vector<TimeoutEntry> entries_;
    std::map<std::string, HostFigures> figures_;
};

}  // namespace taq
