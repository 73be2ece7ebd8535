// The time source. Production code asks a Clock for the time so that tests
// can run the same code at any date and hour; local time follows TZ.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace qx {

using TimePoint = std::chrono::system_clock::time_point;

struct Clock {
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Seconds since the epoch.
    std::int64_t seconds() const;
    // Broken-down local time (TZ) of now().
    std::tm local() const;
};

struct SystemClock final : Clock {
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until a test sets or advances it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint t = {}) : t_(t) {}
    TimePoint now() const override;
    void set(TimePoint t);
    void advance(std::chrono::system_clock::duration d);
    // Sets the local time (TZ) given by its parts; month 1-12.
    void set_local(int year, int month, int day, int hour, int minute, int second);

private:
    mutable std::mutex m_;
    TimePoint t_;
};

// Broken-down local time of t.
std::tm local_time(TimePoint t);
// strftime of the local time of t.
std::string format_local(TimePoint t, const char* fmt);

}  // namespace qx
