// The tally fed by the module's real log writes and by the start-up scan.
#include "status/day_tally.h"

#include "lifecycle/lifecycle.h"
#include "testutil/module_fixture_test_util.h"

#include <gtest/gtest.h>

namespace taq::status {
namespace {

// The fixture's module writes through the real log, and SetUp makes the tally its record observer,
// so each stored or refused write reaches the tally.
class DayTallyLogTest : public testing::ModuleFixture {
public:
    DayTally tally{clock};
    void SetUp() override
    {
        ModuleFixture::SetUp();
        m.env.records = &tally;
    }
    // Reads back the stored pair of the NSU, sets status and response code, and rewrites it, so
    // the tally sees the record move to the outcome of its new status.
    void rewrite(const std::string& nsu, std::uint8_t status, const char* response)
    {
        TxRecordPair p = stored(nsu);
        txrec::set_byte(p.main, txrec::status, status);
        txrec::set_text(p.main, txrec::response_code, response);
        ASSERT_EQ(QX_OK, log_rewrite(m, p));
    }
    // Indexes today's Counts with the enum's value.
    static std::uint64_t n(const DayTally::CompanyFigures& f, DayOutcome o) { return f.today[static_cast<std::size_t>(o)]; }
};

TEST_F(DayTallyLogTest, TheLogsWritesMoveTheCountsAndAStartFindsThemAgain)
{
    const std::string approved = stored_transaction(trncode::kSaleRead);
    const std::string denied = stored_transaction(trncode::kSaleRead);
    const std::string waiting = stored_transaction(trncode::kSaleRead);
    // The opening is stored final with "00" but is not counted, which is why three records are
    // pending and not four.
    stored_transaction(trncode::kOpening, txrec::kStatusFinal, false, 77, "00");
    EXPECT_EQ(3u, n(tally.figures()["EMPRESA1"], DayOutcome::kPending));
    // approved moves from pending to unconfirmed and then to approved; denied goes straight from
    // pending to denied with "51".
    rewrite(approved, txrec::kStatusAwaitingConfirmation, "00");
    rewrite(approved, txrec::kStatusFinal, "00");
    rewrite(denied, txrec::kStatusFinal, "51");
    // An update through the log's read-change-write counts as well; one
    // that changes nothing counts nothing.
    TxRecordPair p;
    bool read = false;
    ASSERT_EQ(QX_OK, log_update(m, "EMPRESA1", waiting, "1212", p, [&] {
                  txrec::set_byte(p.main, txrec::status, txrec::kStatusAwaitingConfirmation);
                  txrec::set_text(p.main, txrec::response_code, "00");
                  return true;
              }, read));
    // A callback that returns false leaves the record as it was, so the denied count stays 1.
    ASSERT_EQ(QX_OK, log_update(m, "EMPRESA1", denied, "1212", p, [] { return false; }, read));
    // Of the three sales, one each is approved, denied and unconfirmed, and none is left pending.
    DayTally::CompanyFigures f = tally.figures()["EMPRESA1"];
    EXPECT_EQ(1u, n(f, DayOutcome::kApproved));
    EXPECT_EQ(1u, n(f, DayOutcome::kDenied));
    EXPECT_EQ(1u, n(f, DayOutcome::kUnconfirmed));
    EXPECT_EQ(0u, n(f, DayOutcome::kPending));

    // A new start: the scan of the log gives the same figures.
    DayTally again(clock);
    m.env.records = &again;
    EXPECT_TRUE(startup_log_scan(m).empty());
    EXPECT_EQ(f.today, again.figures()["EMPRESA1"].today);
    // waiting was left awaiting confirmation, so it is the one unconfirmed record.
    EXPECT_EQ(1u, again.figures()["EMPRESA1"].unconfirmed);
}

TEST_F(DayTallyLogTest, WithoutALogEveryWriteIsRefused)
{
    // With no log, the insert returns QX_ENOSYS, and the tally notes the refusal under the
    // record's company with the status's name.
    m.log.reset();
    m.current.clear();
    txrec::set_text(m.current.main, txrec::company, "EMPRESA1");
    EXPECT_EQ(QX_ENOSYS, log_insert_current(m));
    EXPECT_TRUE(tally.figures()["EMPRESA1"].log_refusing);
    EXPECT_EQ("QX_ENOSYS", tally.figures()["EMPRESA1"].log_error);
}

}  // namespace
}  // namespace taq::status
