#include "status/day_tally.h"

#include "core/codes.h"
#include "core/module.h"
#include "core/txrec.h"
#include "libcomdrivers/host_link.h"
#include "libcomdrivers/driver_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace taq::status {
namespace {

using Record = std::array<std::uint8_t, txrec::kSize>;

Record record(const char* company, const char* mmdd, const char* nsu, std::uint8_t status,
              const char* response = "00", std::uint8_t code = trncode::kSaleRead, const char* hhmmss = "101500")
{
    Record r{};
    txrec::set_text(r, txrec::company, company);
    txrec::set_text(r, txrec::date, mmdd);
    txrec::set_text(r, txrec::time, hhmmss);
    txrec::set_text(r, txrec::nsu, nsu);
    txrec::set_text(r, txrec::response_code, response);
    txrec::set_byte(r, txrec::status, status);
    txrec::set_byte(r, txrec::trn_code, code);
    txrec::set_byte(r, txrec::module_number, kModuleNumber);
    return r;
}

std::uint64_t n(const DayTally::CompanyFigures& f, DayOutcome o) { return f.today[static_cast<std::size_t>(o)]; }

class DayTallyTest : public ::testing::Test {
public:
    qx::ManualClock clock;
    HostLinkAlarm link{clock};
    DayTally tally{clock, &link};
    void SetUp() override { clock.set_local(2026, 12, 13, 15, 0, 0); }
    DayTally::CompanyFigures of(const char* company) { return tally.figures()[company]; }
};

// Each record counts once, under its last status, however often it is
// rewritten; what the log refuses is not counted.
TEST_F(DayTallyTest, EachRecordCountsUnderItsLastStatus)
{
    const struct {
        const char* nsu;
        std::vector<std::pair<std::uint8_t, const char*>> statuses;  // status, response code
        DayOutcome last;
    } life[] = {
        {"000001", {{1, ""}, {2, "00"}, {4, "00"}}, DayOutcome::kApproved},
        {"000002", {{1, ""}, {4, "00"}}, DayOutcome::kApproved},   // needs no confirmation
        {"000003", {{1, ""}, {4, "05"}}, DayOutcome::kDenied},
        {"000004", {{1, ""}, {5, ""}}, DayOutcome::kTimedOut},
        {"000005", {{1, ""}, {2, "00"}, {6, "00"}}, DayOutcome::kUndone},
        {"000006", {{1, ""}, {2, "00"}, {134, "00"}}, DayOutcome::kUndone},
        {"000007", {{1, ""}, {2, "00"}, {4, "00"}, {135, "00"}}, DayOutcome::kCancelled},
        {"000008", {{1, ""}, {2, "00"}, {132, "00"}}, DayOutcome::kApproved},
        {"000009", {{1, ""}, {2, "00"}}, DayOutcome::kUnconfirmed},
        {"000010", {{1, ""}}, DayOutcome::kPending},
    };
    for (const auto& l : life)
        for (const auto& [status, response] : l.statuses) tally.record_stored(record("EMPRESA1", "1213", l.nsu, status, response));
    const DayTally::CompanyFigures f = of("EMPRESA1");
    Counts want{};
    for (const auto& l : life) ++want[static_cast<std::size_t>(l.last)];
    EXPECT_EQ(want, f.today);
    EXPECT_EQ(1u, f.unconfirmed);

    // The module's own openings and table loads, another module's records
    // and other companies' are not EMPRESA1's transactions.
    tally.record_stored(record("EMPRESA1", "1213", "000011", 4, "00", trncode::kOpening));
    tally.record_stored(record("EMPRESA1", "1213", "000012", 4, "00", trncode::kForcedLoad));
    Record other = record("EMPRESA1", "1213", "000013", 4);
    txrec::set_byte(other, txrec::module_number, 51);
    tally.record_stored(other);
    tally.record_stored(record("EMPRESA2", "1213", "000001", 4));
    EXPECT_EQ(want, of("EMPRESA1").today);
    EXPECT_EQ(1u, n(of("EMPRESA2"), DayOutcome::kApproved));
}

// At start the scan gives today's and yesterday's records: only today's are
// the day's counts, but a sale of yesterday still unconfirmed is shown; a
// new day starts its counts from zero and forgets the day before yesterday.
TEST_F(DayTallyTest, TheDayTurnsOver)
{
    tally.record_stored(record("EMPRESA1", "1212", "000001", 4));
    tally.record_stored(record("EMPRESA1", "1212", "000002", 2, "00", trncode::kSaleRead, "233000"));
    tally.record_stored(record("EMPRESA1", "1213", "000001", 4));
    tally.record_stored(record("EMPRESA1", "1213", "000002", 2, "00", trncode::kSaleRead, "140000"));
    DayTally::CompanyFigures f = of("EMPRESA1");
    EXPECT_EQ(1u, n(f, DayOutcome::kApproved));
    EXPECT_EQ(2u, f.unconfirmed);
    EXPECT_EQ(record_time("1212", "233000", clock.local()), f.unconfirmed_oldest);

    clock.set_local(2026, 12, 14, 0, 0, 5);
    f = of("EMPRESA1");
    EXPECT_EQ(0u, n(f, DayOutcome::kApproved));
    EXPECT_EQ(1u, f.unconfirmed) << "yesterday's sale is still owed a confirmation, the one before is forgotten";
    EXPECT_EQ(record_time("1213", "140000", clock.local()), f.unconfirmed_oldest);
    EXPECT_EQ(0, tally.time_of("EMPRESA1", "1212", "000002"));

    // A late confirmation of the forgotten sale moves no count of today.
    tally.record_stored(record("EMPRESA1", "1212", "000002", 4));
    EXPECT_EQ(Counts{}, of("EMPRESA1").today);
}

// The counts since the module began serving only grow: the start-up scan's
// records are not in them, each outcome a record reaches counts once, and a
// new day (or a record moving on to another outcome) takes nothing away.
TEST_F(DayTallyTest, CountsSinceServingOnlyGrow)
{
    tally.record_stored(record("EMPRESA1", "1213", "000001", 4));  // the scan's
    tally.record_stored(record("EMPRESA1", "1213", "000002", 1));
    EXPECT_EQ(Counts{}, of("EMPRESA1").since_start);
    tally.serving();
    tally.record_stored(record("EMPRESA1", "1213", "000002", 2));  // answered: unconfirmed
    tally.record_stored(record("EMPRESA1", "1213", "000002", 2));  // rewritten: no new outcome
    tally.record_stored(record("EMPRESA1", "1213", "000002", 4));  // confirmed
    tally.record_stored(record("EMPRESA1", "1213", "000003", 1));  // sent
    tally.record_stored(record("EMPRESA1", "1213", "000003", 5, ""));  // timed out
    tally.record_stored(record("EMPRESA1", "1213", "000001", 135));  // the scan's sale cancelled
    auto want = [](std::initializer_list<std::pair<DayOutcome, std::uint64_t>> l) {
        Counts c{};
        for (const auto& [o, v] : l) c[static_cast<std::size_t>(o)] = v;
        return c;
    };
    const Counts grown = want({{DayOutcome::kUnconfirmed, 1}, {DayOutcome::kApproved, 1}, {DayOutcome::kPending, 1},
                               {DayOutcome::kTimedOut, 1}, {DayOutcome::kCancelled, 1}});
    EXPECT_EQ(grown, of("EMPRESA1").since_start);
    EXPECT_EQ(0u, n(of("EMPRESA1"), DayOutcome::kPending)) << "today's count moved on; the total did not";
    clock.set_local(2026, 12, 14, 0, 0, 5);
    EXPECT_EQ(Counts{}, of("EMPRESA1").today);
    EXPECT_EQ(grown, of("EMPRESA1").since_start);
}

TEST(RecordTime, TheYearIsTheOneThatPutsTheRecordInThePast)
{
    std::tm jan{};
    jan.tm_year = 2027 - 1900;
    jan.tm_mon = 0;
    jan.tm_mday = 1;
    std::tm t{};
    const std::time_t v = static_cast<std::time_t>(record_time("1231", "235959", jan));
    localtime_r(&v, &t);
    EXPECT_EQ(2026 - 1900, t.tm_year);
    EXPECT_EQ(59, t.tm_sec);
    EXPECT_EQ(0, record_time("1331", "000000", jan));
    EXPECT_EQ(0, record_time("12a1", "000000", jan));
    EXPECT_EQ(0, record_time("1231", "25", jan));
}

// The minute kept from the conversion before gives the same time as a
// conversion of its own, across a day whose offset changes by an hour and
// one whose offset changes by half an hour, times taken in order (the cache
// hit) and in a zigzag (the cache missed and refilled).
TEST(RecordTime, TheKeptMinuteGivesWhatAConversionGives)
{
    const char* before = std::getenv("TZ");
    const std::string kept = before ? before : "";
    struct Case {
        const char* zone;
        const char* mmdd;
    };
    for (const Case c : {Case{"America/New_York", "0308"}, Case{"America/New_York", "1101"},
                         Case{"Australia/Lord_Howe", "0405"}, Case{"Australia/Lord_Howe", "1004"}}) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.mmdd);
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        std::tm today{};
        today.tm_year = 2026 - 1900;
        today.tm_mon = 11;
        today.tm_mday = 31;
        nbibllog::LocalHourCache cache;
        int differ = 0;
        for (int s = 0, k = 0; s < 86400; s += (k++ % 2) ? -30 : 67) {
            char hhmmss[7];
            std::snprintf(hhmmss, sizeof hhmmss, "%02d%02d%02d", s / 3600, s / 60 % 60, s % 60);
            if (record_time(c.mmdd, hhmmss, today, &cache) != record_time(c.mmdd, hhmmss, today)) ++differ;
        }
        EXPECT_EQ(differ, 0);
    }
    if (before) ::setenv("TZ", kept.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// The host's silence reaches the link alarm once the module serves: one
// message for the first loss, naming its company and NSU, one when the host
// is back with what was lost in between. Records closed by the start-up are
// not losses; an answer notes the company's last answer.
TEST_F(DayTallyTest, UnansweredRequestsAreLinkLossesOnceServing)
{
    drvtest::TraceCapture messages;
    tally.record_stored(record("EMPRESA1", "1213", "000001", 1));
    tally.record_stored(record("EMPRESA1", "1213", "000001", 5));
    EXPECT_TRUE(link.snapshot().up) << "start-up's own time-outs";
    tally.serving();

    tally.record_stored(record("EMPRESA1", "1213", "000002", 1));
    clock.advance(std::chrono::seconds(3));
    tally.record_stored(record("EMPRESA1", "1213", "000002", 2));
    EXPECT_EQ(clock.seconds(), of("EMPRESA1").host_answer);

    for (const char* nsu : {"000003", "000004", "000005"}) {
        tally.record_stored(record("EMPRESA2", "1213", nsu, 1));
        tally.record_stored(record("EMPRESA2", "1213", nsu, 5));
    }
    tally.record_stored(record("EMPRESA2", "1213", "000006", 1));
    link.undelivered(tally.company_of_nsu("000006"), "000006");
    HostLinkAlarm::Snapshot s = link.snapshot();
    EXPECT_FALSE(s.up);
    EXPECT_EQ("EMPRESA2", s.company);
    EXPECT_EQ("000003", s.nsu);
    EXPECT_EQ(3u, s.unanswered);
    EXPECT_EQ(1u, s.undelivered);
    link.answered();
    link.answered();
    const std::vector<std::string> texts = messages.operator_messages();
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("link lost): empresa EMPRESA2, NSU 000003, sem resposta")) << texts[0];
    EXPECT_NE(std::string::npos, texts[1].find("restabelecida")) << texts[1];
    EXPECT_NE(std::string::npos, texts[1].find("1 quadros descartados sem entrega, 3 transacoes sem resposta"))
        << texts[1];
    EXPECT_TRUE(link.snapshot().up);
}

TEST_F(DayTallyTest, ALogThatRefusesIsShownUntilAWriteSucceeds)
{
    tally.record_refused(record("EMPRESA1", "1213", "000001", 1), QX_ENOSPC);
    EXPECT_TRUE(of("EMPRESA1").log_refusing);
    EXPECT_EQ("QX_ENOSPC", of("EMPRESA1").log_error);
    EXPECT_EQ(Counts{}, of("EMPRESA1").today);
    tally.record_stored(record("EMPRESA1", "1213", "000002", 1));
    EXPECT_FALSE(of("EMPRESA1").log_refusing);
}

TEST(CompanyOfNsu, OnlyAnUnambiguousRecordNamesTheCompany)
{
    qx::ManualClock clock;
    clock.set_local(2026, 12, 13, 15, 0, 0);
    DayTally tally(clock);
    tally.record_stored(record("EMPRESA1", "1213", "000001", 4));
    tally.record_stored(record("EMPRESA2", "1213", "000001", 1));
    tally.record_stored(record("EMPRESA1", "1213", "000002", 4));
    tally.record_stored(record("EMPRESA2", "1213", "000002", 4));
    EXPECT_EQ("EMPRESA2", tally.company_of_nsu("000001")) << "the one waiting for the host";
    EXPECT_EQ("", tally.company_of_nsu("000002"));
    EXPECT_EQ("", tally.company_of_nsu("000009"));
}

}  // namespace
}  // namespace taq::status
