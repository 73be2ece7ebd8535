/*
 * Formats today's date and time from an injected clock, and turns a month-and-day text into day,
 * month and four-digit year. mmdd_year picks the year from the clock's local month.
 * mmdd_to_ddmmyyyy checks the digits, then checks the day against the length of that month in that
 * year.
 */
#include "rot_aux/dates.h"

#include <cstdio>

namespace taq {

namespace {

// 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int month, int year)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1-12. The caller checks this before calling.
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string today_mmdd(const qx::Clock& clock) { return qx::format_local(clock.now(), "%m%d"); }

std::string now_hhmmss(const qx::Clock& clock) { return qx::format_local(clock.now(), "%H%M%S"); }

int mmdd_year(int month, const qx::Clock& clock)
{
    const std::tm tm = clock.local();
    const int year = tm.tm_year + 1900;
    const int current = tm.tm_mon + 1;
    // On 15 December, month 1 gives the next year.
    if (month == 1 && current == 12) return year + 1;
    // On 4 June, month 7 gives the previous year, while June itself stays in this year.
    if (month > current) return year - 1;
    return year;
}

std::string mmdd_to_ddmmyyyy(std::string_view mmdd, const qx::Clock& clock)
{
    // A rejected input comes back with "0000" appended, so "123" becomes "1230000".
    const std::string invalid = std::string(mmdd) + "0000";
    if (mmdd.size() != 4) return invalid;
    for (char c : mmdd) {
        if (c < '0' || c > '9') return invalid;
    }
    const int month = (mmdd[0] - '0') * 10 + (mmdd[1] - '0');
    const int day = (mmdd[2] - '0') * 10 + (mmdd[3] - '0');
    if (month < 1 || month > 12 || day < 1) return invalid;
    const int year = mmdd_year(month, clock);
    // Checked after the year is chosen: on 10 January 2024, "0229" falls in 2023 and is rejected.
    if (day > days_in_month(month, year)) return invalid;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d", day, month, year);
    return buf;
}

}  // namespace taq
