// The module's read-change-write of a record through the log.
#include "txlog/txlog.h"

#include "testutil/module_fixture_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace taq {
namespace {

class TxLogUpdate : public testing::ModuleFixture {};

TEST_F(TxLogUpdate, TheChangeRunsOnTheRecordReadAndItsExceptionReachesTheCallerWithNothingWritten)
{
    const std::string nsu = stored_transaction(trncode::kSaleRead);
    const TxRecordPair before = stored(nsu);
    TxRecordPair p;
    bool read = false;
    const auto failing = [&]() -> bool {
        txrec::set_text(p.main, txrec::response_code, "05");
        throw std::runtime_error("handler failed");
    };
    EXPECT_THROW((void)log_update(m, "EMPRESA1", nsu, "1212", p, failing, read), std::runtime_error);
    EXPECT_TRUE(read);
    EXPECT_EQ(stored(nsu).main, before.main);

    // A named callable, const, is borrowed as well; its change is written.
    const auto answer = [&p] {
        txrec::set_text(p.main, txrec::response_code, "00");
        return true;
    };
    ASSERT_EQ(QX_OK, log_update(m, "EMPRESA1", nsu, "1212", p, answer, read));
    EXPECT_TRUE(read);
    EXPECT_EQ(txrec::text(stored(nsu).main, txrec::response_code), "00");
    // An NSU the day does not hold: nothing read, the change not run.
    bool ran = false;
    EXPECT_NE(QX_OK, log_update(m, "EMPRESA1", "999999", "1212", p, [&] { return ran = true; }, read));
    EXPECT_FALSE(read);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace taq
