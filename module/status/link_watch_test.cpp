// The requests the link alarm hears of from the time-out table: those sent
// since the host's last message, the oldest named; a sending time is the
// entry's expiry less its company's host time-out (EMPRESA1: 30 s).
#include "status/link_watch.h"

#include "testutil/module_fixture_test_util.h"

#include <gtest/gtest.h>

#include <chrono>

namespace taq::status {
namespace {

class LinkWatchTest : public testing::ModuleFixture {
public:
    void entry(const char* nsu, bool reversal = false, const char* reversed = "000000")
    {
        TimeoutEntry e = timeout_entry(nsu, trncode::kSaleRead);
        e.reversal = reversal ? 1 : 0;
        e.reversed_nsu = reversed;
        ASSERT_TRUE(m.timeouts.insert(e));
    }
};

TEST_F(LinkWatchTest, TheRequestsSentSinceTheHostsLastMessageAreCountedOldestFirst)
{
    const std::int64_t t0 = clock.seconds();
    entry("000001");
    clock.advance(std::chrono::seconds(4));
    entry("980001", true, "000007");  // a reversal: named by the sale it reverses
    clock.advance(std::chrono::seconds(3));
    entry("000002");

    WaitingForHost w = waiting_for_host(m, t0);
    EXPECT_EQ(3u, w.count);
    EXPECT_EQ(t0, w.oldest);
    EXPECT_EQ("EMPRESA1", w.company);
    EXPECT_EQ("000001", w.nsu);

    w = waiting_for_host(m, t0 + 1);
    EXPECT_EQ(2u, w.count);
    EXPECT_EQ(t0 + 4, w.oldest);
    EXPECT_EQ("000007", w.nsu);

    EXPECT_EQ(0u, waiting_for_host(m, t0 + 8).count);
}

// Fed once a second, a host that went silent under traffic is lost before
// any of the requests reaches its time-out.
TEST_F(LinkWatchTest, ASilentHostUnderTrafficIsLostBeforeTheTimeOuts)
{
    HostLinkAlarm link(clock);
    const std::int64_t t0 = clock.seconds();
    entry("000001");
    clock.advance(std::chrono::seconds(1));
    entry("000002");
    for (int s = 1; s < HostLinkAlarm::kSilenceLimit; ++s) {
        const WaitingForHost w = waiting_for_host(m, link.snapshot().last_answer);
        link.waiting(w.count, w.oldest, w.company, w.nsu);
        ASSERT_TRUE(link.snapshot().up) << s;
        clock.advance(std::chrono::seconds(1));
    }
    const WaitingForHost w = waiting_for_host(m, link.snapshot().last_answer);
    link.waiting(w.count, w.oldest, w.company, w.nsu);
    EXPECT_FALSE(link.snapshot().up);
    EXPECT_EQ(t0, link.snapshot().since);
    EXPECT_EQ("000001", link.snapshot().nsu);
}

}  // namespace
}  // namespace taq::status
