/*
 * Table-driven checks of four text and date helpers: split_token, previous_day, local_to_utc and
 * read_question_answer. The tests that write into a raw span first fill a larger buffer with '#'
 * and pass only part of it. A '#' left just past the span then shows that nothing was written
 * beyond it. The date and time cases fix the local day with a qx::ManualClock instead of the real
 * clock, and each row is labelled with SCOPED_TRACE so that a failure names its input.
 */
#include "emv_util/emv_util.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace taq {
namespace {

// split_token copies the text before the separator into the span, always ending it with a
// terminator, and returns the number of characters written. The cursor moves past the separator,
// or to the end when there is none. With "abcdef;x" and 4 bytes only "abc" fits, so n is 3, and
// the cursor still lands on "x".
TEST(SplitToken, CopiesUpToTheSeparator)
{
    struct Row {
        std::string input;
        std::size_t out_size;
        std::string_view token, rest;
    };
    const Row rows[] = {
        {"abc;def", 8, "abc", "def"},
        {"abcdef;x", 4, "abc", "x"},  // longer than the output: the rest is skipped
        {"abc", 8, "abc", ""},        // no separator: all of it
        {";x", 8, "", "x"},
        {"", 8, "", ""},
        {"abc;", 8, "abc", ""},
        {"abc;d", 1, "", "d"},        // room only for the terminator
        {"abc;d", 0, "", "d"},        // no room at all: nothing written
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input + " size " + std::to_string(r.out_size));
        // Nine bytes: room for the largest span of eight plus the sentinel byte that must stay
        // '#'.
        std::array<char, 9> buf;
        buf.fill('#');
        std::string_view cursor = r.input;
        std::size_t n = split_token(cursor, std::span<char>(buf.data(), r.out_size), ';');
        EXPECT_EQ(n, r.token.size());
        // With a span of 0 there is no terminator to read, so only the sentinel and the cursor are
        // checked.
        if (r.out_size > 0) EXPECT_EQ(std::string_view(buf.data()), r.token);
        EXPECT_EQ(buf[r.out_size], '#');  // nothing written past the output
        EXPECT_EQ(cursor, r.rest);
    }
}

// Repeated calls walk a comma list until the cursor is empty. The empty field between two commas
// gives an empty token, and "3456789" is cut to the four characters FixedText<4> takes.
TEST(SplitToken, WalksAList)
{
    std::string_view cursor = "1abc,,22,3456789";
    std::vector<std::string> tokens;
    while (!cursor.empty()) {
        FixedText<4> item;
        split_token(cursor, item, ',');
        tokens.emplace_back(item.view());
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"1abc", "", "22", "3456"}));
}

// previous_day steps the date back in place through its references and returns true for a valid
// date. The rows cover month ends of 30 and 31 days, the change of year and the leap-year rule.
TEST(PreviousDay, AcrossMonthsYearsAndLeapYears)
{
    struct Row {
        std::array<int, 3> given, expected;  // day, month, year
    };
    const Row rows[] = {
        {{15, 6, 2025}, {14, 6, 2025}},
        {{1, 1, 2025}, {31, 12, 2024}},
        {{1, 3, 2024}, {29, 2, 2024}},
        {{1, 3, 2023}, {28, 2, 2023}},
        {{1, 3, 2000}, {29, 2, 2000}},
        {{1, 3, 2100}, {28, 2, 2100}},  // divisible by 100, not by 400: no 29 February
        {{1, 5, 2025}, {30, 4, 2025}},
        {{1, 7, 2025}, {30, 6, 2025}},
        {{1, 8, 2025}, {31, 7, 2025}},
        {{1, 10, 2025}, {30, 9, 2025}},
        {{1, 12, 2025}, {30, 11, 2025}},
        {{1, 2, 2025}, {31, 1, 2025}},
        {{29, 2, 2024}, {28, 2, 2024}},
        {{31, 12, 2025}, {30, 12, 2025}},
    };
    for (const Row& r : rows) {
        // The row is copied into locals because previous_day rewrites its arguments.
        int d = r.given[0], m = r.given[1], y = r.given[2];
        SCOPED_TRACE(std::to_string(d) + "/" + std::to_string(m) + "/" + std::to_string(y));
        EXPECT_TRUE(previous_day(d, m, y));
        EXPECT_EQ((std::array<int, 3>{d, m, y}), r.expected);
    }
}

// A date outside the calendar returns false and leaves day, month and year as they were. 29
// February fails in 2025, and 30 February fails even in the leap year 2024.
TEST(PreviousDay, RefusesDatesOutsideTheCalendar)
{
    const std::array<int, 3> rows[] = {
        {0, 1, 2025}, {32, 1, 2025}, {31, 4, 2025}, {29, 2, 2025}, {30, 2, 2024},
        {1, 0, 2025}, {1, 13, 2025}, {-1, 5, 2025},
    };
    for (const auto& r : rows) {
        int d = r[0], m = r[1], y = r[2];
        SCOPED_TRACE(std::to_string(d) + "/" + std::to_string(m) + "/" + std::to_string(y));
        EXPECT_FALSE(previous_day(d, m, y));
        EXPECT_EQ((std::array<int, 3>{d, m, y}), r);
    }
}

// Tests run with TZ=America/Sao_Paulo: -03 all year since 2019; before that
// -02 in summer. 2018: summer time ended at 18 Feb 00:00 (clocks back to
// 17 Feb 23:00) and began at 4 Nov 00:00 (clocks on to 01:00).
TEST(LocalToUtc, SaoPauloWithAndWithoutSummerTime)
{
    // today is the clock's local date, mmdd and hhmmss are local time, and utc is the expected
    // MMDDhhmmss. For example, 15 June 22:00:00 at -03 becomes 01:00:00 on 16 June, "0616010000".
    struct Row {
        const char* name;
        std::array<int, 3> today;  // year, month, day of the clock
        std::string_view mmdd, hhmmss, utc;
    };
    // Each row gives a month and day with no year. One later than the clock's date is expected to
    // be last year's: "1231" seen on 5 January 2026 is 31 December 2025. An hour shown twice takes
    // its first, -02 offset. A skipped hour is read with the -03 offset in force before the
    // change.
    const Row rows[] = {
        {"plain", {2026, 6, 15}, "0615", "120000", "0615150000"},
        {"next day in UTC", {2026, 6, 15}, "0615", "220000", "0616010000"},
        {"last second", {2026, 6, 15}, "0228", "235959", "0301025959"},
        {"last year's December seen in January", {2026, 1, 5}, "1231", "230000", "0101020000"},
        {"summer time", {2018, 12, 20}, "1215", "120000", "1215140000"},
        {"winter time", {2018, 12, 20}, "0715", "120000", "0715150000"},
        {"last hour before the change back, first time", {2018, 3, 1}, "0217", "225959", "0218005959"},
        {"hour shown twice: its first time", {2018, 3, 1}, "0217", "233000", "0218013000"},
        {"after the change back", {2018, 3, 1}, "0218", "000000", "0218030000"},
        {"before the change on", {2018, 12, 1}, "1103", "233000", "1104023000"},
        {"hour skipped: read with the old offset", {2018, 12, 1}, "1104", "003000", "1104033000"},
        {"after the change on", {2018, 12, 1}, "1104", "013000", "1104033000"},
        {"summer time of the year before", {2019, 1, 10}, "1215", "120000", "1215140000"},
        {"29 February of a leap year", {2024, 3, 10}, "0229", "100000", "0229130000"},
        {"29 February seen in January of the next year", {2025, 1, 10}, "0229", "100000", "0229130000"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qx::ManualClock clock;
        // The clock is set to noon local time on the row's day.
        clock.set_local(r.today[0], r.today[1], r.today[2], 12, 0, 0);
        FixedText<10> out;
        EXPECT_TRUE(local_to_utc(r.mmdd, r.hhmmss, clock, out));
        EXPECT_EQ(out.view(), r.utc);
    }
}

// Every refused input must return false and leave out empty, even though out held "stale" text.
// The rows cover month 13, day 0, 31 April, 29 February in the clock's year 2025, non-digits,
// wrong lengths, hour 24, minute or second 60 and a sign.
TEST(LocalToUtc, RefusesInvalidDateOrTime)
{
    qx::ManualClock clock;
    clock.set_local(2025, 6, 15, 12, 0, 0);
    struct Row {
        std::string_view mmdd, hhmmss;
    };
    const Row rows[] = {
        {"1301", "120000"}, {"0001", "120000"}, {"0100", "120000"}, {"0431", "120000"},
        {"0229", "120000"},  // 2025 has no 29 February
        {"12a1", "120000"}, {"123", "120000"},   {"01011", "120000"}, {"0101", "240000"},
        {"0101", "126000"}, {"0101", "125960"},  {"0101", "12000"},   {"0101", "1200000"},
        {"0101", "-12000"}, {"", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.mmdd) + " " + std::string(r.hhmmss));
        FixedText<10> out;
        out.set("stale");
        EXPECT_FALSE(local_to_utc(r.mmdd, r.hhmmss, clock, out));
        EXPECT_TRUE(out.empty());
    }
}

// The value is "question,answer", which may be followed by ';' and more text. With a nonzero
// option, the answer ends at the last comma and the text after it must equal the option. A leading
// '+' on the question is accepted. The answer and its terminator must fit the span: with 12 bytes,
// 11 digits pass and 12 fail, leaving an empty text.
TEST(QuestionAnswer, ReadsTheAnswerToItsQuestion)
{
    struct Row {
        std::string value;
        long question, option;
        std::size_t out_size;
        bool ok;
        std::string_view answer;
    };
    const Row rows[] = {
        {"502,12345678901", 502, 0, 12, true, "12345678901"},
        {"502,12345678901;more", 502, 0, 12, true, "12345678901"},
        {"502,123456789012", 502, 0, 12, false, ""},  // longer than the output
        {"502,", 502, 0, 12, true, ""},
        {"+502,1", 502, 0, 12, true, "1"},
        {"503,1", 502, 0, 12, false, ""},
        {"502;,1", 502, 0, 12, false, ""},            // the comma lies after ';'
        {"50212345", 502, 0, 12, false, ""},
        {"x502,1", 502, 0, 12, false, ""},
        {",1", 502, 0, 12, false, ""},
        {"", 502, 0, 12, false, ""},
        {"-2,ABC,1", -2, 1, 4, true, "ABC"},
        {"-2,ABC,1;", -2, 1, 4, true, "ABC"},
        {"-2,A,B,1", -2, 1, 4, true, "A,B"},          // the last comma ends the answer
        {"-2,ABCD,1", -2, 1, 4, false, ""},
        {"-2,ABC,2", -2, 1, 4, false, ""},
        {"-2,ABC", -2, 1, 4, false, ""},
        {"-2,ABC,", -2, 1, 4, false, ""},
        {"2,ABC,1", -2, 1, 4, false, ""},
        {"-2,,1", -2, 1, 4, true, ""},
        {"502,1", 502, 0, 0, false, ""},              // no output at all
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        std::array<char, 16> buf;
        buf.fill('#');
        // With an out_size of 0 the call fails and nothing is written, as the sentinel at buf[0]
        // shows.
        EXPECT_EQ(read_question_answer(r.value, std::span<char>(buf.data(), r.out_size), r.question, r.option),
                  r.ok);
        if (r.out_size > 0) EXPECT_EQ(std::string_view(buf.data()), r.answer);
        EXPECT_EQ(buf[r.out_size], '#');
    }
}

// The FixedText overload: eleven digits fit FixedText<11>, while twelve fail and clear the earlier
// text.
TEST(QuestionAnswer, IntoAFixedText)
{
    FixedText<11> cpf;
    cpf.set("Invalido");
    EXPECT_TRUE(read_question_answer("502,98765432100", cpf, 502));
    EXPECT_EQ(cpf.view(), "98765432100");
    EXPECT_FALSE(read_question_answer("502,987654321000", cpf, 502));
    EXPECT_TRUE(cpf.empty());
}

}  // namespace
}  // namespace taq
