// Date texts of the framework, from the injected clock (local time, TZ).
#pragma once

#include "qx_clock.h"

#include <string>
#include <string_view>

namespace taq {

// Today's "%m%d" and the time "%H%M%S".
std::string today_mmdd(const qx::Clock& clock);
std::string now_hhmmss(const qx::Clock& clock);

// The year an "MMDD" date belongs to, seen from today: the current year,
// except that a month later than the current one is last year's, and January
// asked in December is next year's.
int mmdd_year(int month, const qx::Clock& clock);

// "MMDD" to "%d%m%Y" of that date in the year chosen by mmdd_year; the input
// followed by "0000" when it is not four digits naming a day of the calendar
// (a 29 February only in a leap year).
std::string mmdd_to_ddmmyyyy(std::string_view mmdd, const qx::Clock& clock);

}  // namespace taq
