#include "rot_aux/dates.h"

#include <gtest/gtest.h>

namespace taq {
namespace {

TEST(DatesTest, TodayAndNowComeFromTheClock)
{
    qx::ManualClock clock;
    clock.set_local(2024, 6, 4, 9, 5, 3);
    EXPECT_EQ(today_mmdd(clock), "0604");
    EXPECT_EQ(now_hhmmss(clock), "090503");
}

TEST(DatesTest, MmddBecomesDayMonthYearOfTheMatchingDate)
{
    struct Case {
        int year, month, day;  // today
        const char* in;
        const char* out;
    } cases[] = {
        {2024, 6, 4, "0604", "04062024"},   // today
        {2024, 6, 4, "0630", "30062024"},   // later this month: still this year
        {2024, 6, 4, "0101", "01012024"},
        {2024, 6, 4, "0701", "01072023"},   // a later month is last year's
        {2024, 6, 4, "1231", "31122023"},
        {2024, 12, 15, "0105", "05012025"}, // January asked in December: next year
        {2024, 12, 15, "1231", "31122024"},
        {2025, 1, 2, "1231", "31122024"},
        {2024, 6, 4, "0229", "29022024"},   // leap year
        {2024, 1, 10, "0229", "02290000"},  // February is last year's, 2023: no 29th
        {2024, 6, 4, "1301", "13010000"},
        {2024, 6, 4, "0000", "00000000"},
        {2024, 6, 4, "0431", "04310000"},
        {2024, 6, 4, "0532", "05320000"},
        {2024, 6, 4, "ab12", "ab120000"},
        {2024, 6, 4, "123", "1230000"},
        {2024, 6, 4, "", "0000"},
    };
    for (const Case& c : cases) {
        qx::ManualClock clock;
        clock.set_local(c.year, c.month, c.day, 12, 0, 0);
        EXPECT_EQ(mmdd_to_ddmmyyyy(c.in, clock), c.out) << c.in << " on " << c.year << "-" << c.month;
    }
}

}  // namespace
}  // namespace taq
