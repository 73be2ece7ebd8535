// Token splitter, date helpers and the question-answer reader.
#include "emv_util/emv_util.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace taq {

namespace {

bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Value of a text of exactly n decimal digits; nullopt otherwise.
std::optional<int> fixed_digits(std::string_view v, std::size_t n)
{
    if (v.size() != n) return std::nullopt;
    int value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A whole decimal integer with an optional sign and 1-9 digits.
std::optional<long> whole_number(std::string_view v)
{
    bool negative = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty() || v.size() > 9) return std::nullopt;
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
}

// Seconds east of UTC of the local time (TZ) at instant t.
long utc_offset_at(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// True when instant t shows the local wall clock `wall` (seconds of the
// wall-clock fields counted as if they were UTC).
bool shows_wall(std::time_t t, std::time_t wall)
{
    return t + utc_offset_at(t) == wall;
}

void terminate_empty(std::span<char> out)
{
    if (!out.empty()) out[0] = '\0';
}

}  // namespace

std::size_t split_token(std::string_view& cursor, std::span<char> out, char sep)
{
    std::size_t at = cursor.find(sep);
    std::string_view token = cursor.substr(0, at);
    std::size_t n = 0;
    if (!out.empty()) {
        n = token.size() < out.size() - 1 ? token.size() : out.size() - 1;
        for (std::size_t i = 0; i < n; ++i) out[i] = token[i];
        out[n] = '\0';
    }
    cursor.remove_prefix(at == std::string_view::npos ? cursor.size() : at + 1);
    return n;
}

int days_in_month_of(int month, int year)
{
    switch (month) {
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    case 2: return is_leap(year) ? 29 : 28;
    default: return (month >= 1 && month <= 12) ? 31 : 0;
    }
}

bool previous_day(int& day, int& month, int& year)
{
    if (day < 1 || day > days_in_month_of(month, year)) return false;
    if (day > 1) {
        --day;
        return true;
    }
    if (month > 1) {
        --month;
    } else {
        month = 12;
        --year;
    }
    day = days_in_month_of(month, year);
    return true;
}

bool local_to_utc(std::string_view mmdd, std::string_view hhmmss, const qx::Clock& clock,
                  FixedText<10>& out)
{
    out.reset();
    auto md = fixed_digits(mmdd, 4);
    auto hms = fixed_digits(hhmmss, 6);
    if (!md || !hms) return false;
    const int month = *md / 100, day = *md % 100;
    const int hour = *hms / 10000, minute = *hms / 100 % 100, second = *hms % 100;
    if (hour > 23 || minute > 59 || second > 59) return false;

    const std::tm now = clock.local();
    int year = now.tm_year + 1900;
    if (month > now.tm_mon + 1) --year;
    if (day < 1 || day > days_in_month_of(month, year)) return false;

    // The wall-clock fields counted as UTC; the instant is wall - offset for
    // the offset in force then. Offsets change at most once around a given
    // day, so the offsets a day before and a day after are the candidates.
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::time_t wall = timegm(&fields);
    const long before = utc_offset_at(wall - 86400);
    const long after = utc_offset_at(wall + 86400);
    const std::time_t first = wall - before;
    const std::time_t second_try = wall - after;
    std::time_t instant;
    if (shows_wall(first, wall) && shows_wall(second_try, wall)) {
        instant = first < second_try ? first : second_try;  // shown twice: the first time
    } else if (shows_wall(second_try, wall)) {
        instant = second_try;
    } else {
        instant = first;  // skipped by a change, or shown once with the old offset
    }

    std::tm utc{};
    gmtime_r(&instant, &utc);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    out.set(buf);
    return true;
}

bool read_question_answer(std::string_view value, std::span<char> out, long question, long option)
{
    terminate_empty(out);
    value = value.substr(0, value.find(';'));
    std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) return false;
    auto number = whole_number(value.substr(0, comma));
    if (!number || *number != question) return false;

    std::string_view answer = value.substr(comma + 1);
    if (question == -2) {
        std::size_t last = answer.rfind(',');
        if (last == std::string_view::npos) return false;
        auto chosen = whole_number(answer.substr(last + 1));
        if (!chosen || *chosen != option) return false;
        answer = answer.substr(0, last);
    }
    if (out.empty() || answer.size() > out.size() - 1) return false;
    for (std::size_t i = 0; i < answer.size(); ++i) out[i] = answer[i];
    out[answer.size()] = '\0';
    return true;
}

}  // namespace taq
