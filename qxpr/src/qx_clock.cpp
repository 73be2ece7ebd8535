/*
 * Gives every clock seconds() and local() built on its own now(); ManualClock guards its time
 * point with a mutex so tests can read and move it from several threads, and local conversions
 * follow TZ through mktime and localtime_r.
 */
#include "qx_clock.h"

namespace qx {

std::int64_t Clock::seconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::tm Clock::local() const { return local_time(now()); }

TimePoint ManualClock::now() const
{
    std::lock_guard<std::mutex> g(m_);
    return t_;
}

void ManualClock::set(TimePoint t)
{
    std::lock_guard<std::mutex> g(m_);
    t_ = t;
}

void ManualClock::advance(std::chrono::system_clock::duration d)
{
    std::lock_guard<std::mutex> g(m_);
    t_ += d;
}

void ManualClock::set_local(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    set(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

std::tm local_time(TimePoint t)
{
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

std::string format_local(TimePoint t, const char* fmt)
{
    std::tm tm = local_time(t);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    // strftime returns 0 when the text does not fit in 128 bytes, so such a result is empty.
    return std::string(buf, n);
}

}  // namespace qx
