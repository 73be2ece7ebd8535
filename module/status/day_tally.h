// The day's transactions by outcome, per company, kept in memory as the
// module writes its records to the log: the start-up scan of the log gives
// the records of today and yesterday, every later write moves one record
// from its old outcome to its new one. The counts are those a reader of the
// log finds, without reading the log again. Beside the day's counts, which
// start again every day, the tally counts per outcome the records that
// reached it since the module began serving: counts that only grow.
//
// Every record of the module is counted except the module's own terminal
// openings and table loads. The tally also notes, per company, when the
// host last answered one of its requests and whether the log refused its
// last write; and it tells the host link alarm of a request the host left
// unanswered (once the module serves: the start-up's own closing of
// records does not count as a loss).
#pragma once

#include "core/record_observer.h"
#include "status/status_file.h"
#include "libcomdrivers/host_link.h"
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace taq::status {

// The outcome of a record of the module; none for records that are not
// counted (another module's, openings, table loads, unknown statuses).
std::optional<DayOutcome> outcome_of(std::span<const std::uint8_t> main);

// The local time of a record's date (MMDD) and time (hhmmss), in seconds
// since the epoch: the year is today's, or last year's for a date later
// than today. 0 when the fields are not a date and a time. With a cache,
// records of the minute converted before need no conversion of their own
// (the C library's looks at the zone file on every call).
std::int64_t record_time(std::string_view mmdd, std::string_view hhmmss, const std::tm& today,
                         nbibllog::LocalHourCache* cache = nullptr);

class DayTally final : public RecordObserver {
public:
    // link, when given, is told of requests the host did not answer.
    explicit DayTally(const qx::Clock& clock, HostLinkAlarm* link = nullptr) : clock_(clock), link_(link) {}

    void record_stored(std::span<const std::uint8_t> main) override;
    void record_refused(std::span<const std::uint8_t> main, QxStatus status) override;

    // From now on unanswered requests are losses of the host link.
    void serving();

    struct CompanyFigures {
        Counts today{};
        Counts since_start{};  // records that reached each outcome since serving()
        std::uint64_t unconfirmed = 0;
        std::int64_t unconfirmed_oldest = 0;
        std::int64_t host_answer = 0;
        bool log_refusing = false;
        std::string log_error;
    };
    // Per company code, for the local day of the clock now; records of days
    // before yesterday are forgotten.
    std::map<std::string, CompanyFigures> figures();
    // The time of a record still held (today's or yesterday's); 0 when not.
    std::int64_t time_of(std::string_view company, std::string_view mmdd, std::string_view nsu);
    // The company of the one record held with this NSU that waits for the
    // host (else of the one record with it); empty when none or several.
    std::string company_of_nsu(std::string_view nsu);

private:
    // company (8) | MMDD (4) | '|' | NSU (6), blank-padded: a fixed key, so
    // the table of a busy day holds no string of its own per record.
    static constexpr std::size_t kKeySize = 19;
    using Key = std::array<char, kKeySize>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept
        {
            return std::hash<std::string_view>{}(std::string_view(k.data(), k.size()));
        }
    };
    struct Entry {
        std::optional<DayOutcome> outcome;
        std::uint8_t status = 0;
        std::int64_t time = 0;
    };
    struct Company {
        std::map<std::string, Counts> by_day;  // MMDD -> counts
        Counts since_start{};
        std::int64_t host_answer = 0;
        bool log_refusing = false;
        std::string log_error;
        std::set<std::pair<std::int64_t, Key>> unconfirmed;  // (time, key)
    };
    static Key key(std::string_view company, std::string_view mmdd, std::string_view nsu);
    void forget_old_days(const std::tm& now);

    const qx::Clock& clock_;
    HostLinkAlarm* link_;
    std::mutex m_;
    bool serving_ = false;
    std::unordered_map<Key, Entry, KeyHash> records_;
    std::map<std::string, Company> companies_;
    std::string today_;  // MMDD the records were last pruned for
    nbibllog::LocalHourCache minutes_;
};

}  // namespace taq::status
