// A stop that finishes the work under way, on a module with a settable
// clock: what it waits for, what terminals hear meanwhile, its bound, and
// what it leaves in doubt.
#include "runtime/drain.h"

#include "runtime/spine.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/module_fixture_test_util.h"
#include "testutil/spine_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace taq {
namespace {

using namespace std::chrono_literals;

// The display text of each reply sent to the terminals.
std::vector<std::string> texts(const std::vector<std::vector<std::uint8_t>>& replies)
{
    std::vector<std::string> out;
    for (const auto& r : replies) {
        std::string t;
        for (std::size_t pos = pdvrec::kArea; pos + 1 < r.size();) {
            const std::size_t len = r[pos];
            if (len == 0 || pos + 1 + len > r.size()) break;
            if (r[pos + 1] == 'D') t.assign(r.begin() + static_cast<long>(pos) + 2, r.begin() + static_cast<long>(pos + 1 + len));
            pos += 1 + len;
        }
        out.push_back(t);
    }
    return out;
}

class DrainTest : public testing::ModuleFixture {
public:
    void set_status(const std::string& nsu, std::uint8_t status)
    {
        TxRecordPair p = stored(nsu);
        txrec::set_byte(p.main, txrec::status, status);
        ASSERT_EQ(QX_OK, log_rewrite(m, p));
    }
    void remove_entry(const std::string& nsu)
    {
        for (std::size_t i = 0; i < m.timeouts.size(); ++i)
            if (m.timeouts.at(i).nsu == nsu) return m.timeouts.remove(i);
        FAIL() << nsu;
    }
    // An entry that is no terminal's transaction: the drain does not wait for it.
    void other_entry(const char* nsu, std::uint8_t trn_code, bool reversal)
    {
        TimeoutEntry e = timeout_entry(nsu, trn_code);
        e.terminal = "TERM0002";
        e.reversal = reversal ? 1 : 0;
        ASSERT_TRUE(m.timeouts.insert(e));
    }
};

// Two sales wait for the host when the stop comes. New transactions and a
// request parked behind an opening hear "Servico indisp."; the first sale's
// answer and its confirmation are waited for; the second sale, never
// answered, is left in doubt once the bound (25 s) has passed, named in the
// audit and counted for the operator.
TEST_F(DrainTest, AStopWaitsForTheAnswersOnTheirWayThenLeavesTheRestInDoubt)
{
    const std::string first = stored_transaction(trncode::kSaleRead);
    clock.advance(5s);
    const std::int64_t t0 = clock.seconds();  // the stop
    const std::string second = stored_transaction(trncode::kSaleRead);
    other_entry("980001", trncode::kSaleRead, true);
    other_entry("000090", trncode::kOpening, false);
    const PdvRequest parked = testing::make_request({}, 1, 56, "TERM0009", "EMPRESA2");
    ASSERT_TRUE(m.parked.park("EMPRESA2", "TERM0009", testing::request_bytes(parked)));
    pdv.take_replies();

    testing::AuditCapture audit("Parada");
    StopDrain drain;
    m.carry(drain.begin(m));
    EXPECT_TRUE(m.draining);
    EXPECT_EQ(t0 + StopDrain::kMostSeconds, drain.deadline()) << "the sales' time-outs end later than the bound";
    ASSERT_EQ(1u, audit.texts.size());
    EXPECT_NE(std::string::npos, audit.texts[0].find("aguardando ate 25 s as respostas de 2 transacoes")) << audit.texts[0];
    EXPECT_EQ(std::vector<std::string>{"Servico indisp."}, texts(pdv.take_replies())) << "the parked request";
    EXPECT_FALSE(m.parked.at(0).holds_request());

    // A new sale is refused as by a closed company; nothing goes to the host.
    const std::size_t entries = m.timeouts.size();
    m.request = testing::make_request({}, 1, 56, "TERM0003", "EMPRESA1");
    testing::handle_pdv_request_locked(m);
    const auto refused = pdv.take_replies();
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(replyresult::kUnavailable, refused[0][pdvrec::kType]);
    EXPECT_EQ(std::vector<std::string>{"Servico indisp."}, texts(refused));
    EXPECT_EQ(entries, m.timeouts.size());
    EXPECT_TRUE(host.take_sent().empty());

    StopDrain::Left l = drain.left(m);
    EXPECT_EQ(2u, l.answers);
    EXPECT_EQ(0u, l.confirmations);
    // The first sale approved: its terminal's confirmation is waited for.
    remove_entry(first);
    set_status(first, txrec::kStatusAwaitingConfirmation);
    l = drain.left(m);
    EXPECT_EQ(1u, l.answers);
    EXPECT_EQ(1u, l.confirmations);
    set_status(first, txrec::kStatusFinal);
    EXPECT_EQ(1u, drain.left(m).total());

    clock.set(qx::TimePoint{} + std::chrono::seconds(t0 + StopDrain::kMostSeconds - 1));
    EXPECT_FALSE(drain.finished(m));
    EXPECT_EQ(1, drain.seconds_left(m));
    clock.advance(1s);
    EXPECT_TRUE(drain.finished(m));
    EXPECT_EQ(1u, drain.end(m, false));
    EXPECT_TRUE(drain.ended());
    ASSERT_EQ(3u, audit.texts.size());
    EXPECT_NE(std::string::npos, audit.texts[1].find("Transacao sem resposta do Host na parada [Empresa EMPRESA1 || NSU "
                                                     "Taqel " + second + " || Data 1212 || Terminal TERM0001]"))
        << audit.texts[1];
    EXPECT_NE(std::string::npos, audit.texts[2].find("Parada com 1 transacoes sem resposta do Host: ficam em duvida"))
        << audit.texts[2];
    EXPECT_EQ(txrec::kStatusPending, status_of(second)) << "left as after a crash: reversed at the next start";
}

// The bound: the latest time-out of the sales waiting, plus a few seconds
// for the sweep and a confirmation, at most 25 s; nothing waiting, no wait.
TEST_F(DrainTest, TheWaitEndsWithTheLatestTimeOutAtMostTwentyFiveSeconds)
{
    struct Case {
        std::vector<int> timeouts;  // seconds left to each sale's time-out
        std::int64_t wait;
    };
    const Case cases[] = {{{}, 0}, {{2}, 2 + StopDrain::kAfterTimeout}, {{2, 10}, 10 + StopDrain::kAfterTimeout},
                          {{30}, StopDrain::kMostSeconds}};
    for (const Case& c : cases) {
        m.timeouts.clear();
        m.draining = false;
        for (int s : c.timeouts) {
            TimeoutEntry e = timeout_entry(stored_transaction(trncode::kSaleRead, txrec::kStatusPending, false),
                                           trncode::kSaleRead);
            e.expiry = clock.seconds() + s;
            ASSERT_TRUE(m.timeouts.insert(e));
        }
        StopDrain drain;
        m.carry(drain.begin(m));
        EXPECT_EQ(clock.seconds() + c.wait, drain.deadline()) << c.timeouts.size();
        if (c.timeouts.empty()) {
            EXPECT_TRUE(drain.finished(m));
            EXPECT_EQ(0u, drain.end(m, false));
        }
    }
}

}  // namespace
}  // namespace taq
