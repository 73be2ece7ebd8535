// The spine's dispatch and per-second work, on a module with in-process
// channels and a settable clock.
#include "runtime/spine.h"
#include "tables/company_config.h"
#include "txlog/txlog.h"
#include "testutil/test_ports.h"
#include "core/module.h"
#include "runtime/startup.h"
#include "core/companies.h"
#include "testutil/request_test_util.h"

#include "qx_inifile.h"
#include "temp_dir.h"
#include "testutil/spine_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace taq {
namespace {

std::vector<std::uint8_t> make_request(std::uint8_t type, std::uint8_t subtype, std::string terminal = "TERM0001",
                                       std::string company = "EMPR0001", std::vector<std::string> fields = {})
{
    // Builds the request through the shared test utility and returns its raw bytes, as a terminal
    // would send them.
    return testing::request_bytes(testing::make_request(fields, type, subtype, terminal, company));
}

// The display text and response code of a simple reply.
struct ParsedReply {
    std::uint8_t result = 0;
    std::string text, code;
};
// Reads a reply with its result byte at index 2 and, from offset 30, fields of a length byte, a
// tag byte and a value, where the length counts tag and value. A field at 30 with length 3 and tag
// 'H' holds bytes 32 and 33 as its value. Parsing stops at a zero length or at a field that runs
// past the end.
ParsedReply parse(const std::vector<std::uint8_t>& r)
{
    ParsedReply p;
    p.result = r.at(2);
    std::size_t pos = 30;
    while (pos + 1 < r.size()) {
        std::size_t len = r[pos];
        if (len == 0 || pos + 1 + len > r.size()) break;
        char tag = static_cast<char>(r[pos + 1]);
        std::string value(r.begin() + static_cast<long>(pos) + 2, r.begin() + static_cast<long>(pos + 1 + len));
        if (tag == 'D') p.text = value;
        // Only the first two characters of the 'H' value are kept as the response code.
        if (tag == 'H') p.code = value.substr(0, 2);
        pos += 1 + len;
    }
    return p;
}

struct SpineTest : ::testing::Test {
    qx::ManualClock clock;
    InProcessPdvChannel pdv;
    InProcessHostChannel host;
    // The module runs on the in-process channels and the manual clock, so tests push requests and
    // set the time directly.
    testing::TestModule m{Environment{clock, pdv, host}};
    std::vector<std::string> calls;

    SpineTest()
    {
        // A fixed 10:00:00 gives the time-based tests a known start; tests that need another time
        // set it themselves.
        clock.set_local(2026, 6, 4, 10, 0, 0);
        // Each overridden handler only records its name, so a test can check which one a request
        // reached; handlers not set here stay as the test module defines them.
        auto rec = [this](const char* name) { return [this, name](Module&) { calls.push_back(name); }; };
        m.on.transaction = rec("transaction");
        m.on.terminal_service = rec("terminal_service");
        m.on.undo_last = rec("undo_last");
        m.on.confirmation = rec("confirmation");
        m.on.non_confirmation = rec("non_confirmation");
        m.on.pending_confirmation = rec("pending_confirmation");
        m.on.pending_undo = rec("pending_undo");
    }

    void handle(const std::vector<std::uint8_t>& req)
    {
        std::copy(req.begin(), req.end(), m.request.data.begin());
        m.request.length = static_cast<std::uint16_t>(req.size());
        // Goes through the locked variant, since handle_pdv_request asserts that the module lock
        // is held.
        testing::handle_pdv_request_locked(m);
    }

    // All entries share terminal, company and date, so the sweep's reversal keys differ only by
    // NSU.
    TimeoutEntry entry(std::string nsu, std::uint8_t code, std::int64_t expiry)
    {
        TimeoutEntry e;
        e.terminal = "TERM0001";
        e.company = "EMPR0001";
        e.nsu = std::move(nsu);
        e.date = "0604";
        e.trn_code = code;
        e.expiry = expiry;
        return e;
    }
};

TEST_F(SpineTest, DispatchesByTypeAndSubtype)
{
    struct Case {
        std::uint8_t type, subtype;
        const char* handler;
    } cases[] = {
        {1, 1, "terminal_service"}, {1, 3, "terminal_service"}, {1, 56, "transaction"},
        {1, 0, "transaction"},      {1, 240, "transaction"},    {2, 0, "undo_last"},
        {128, 0, "confirmation"},   {129, 0, "non_confirmation"}, {134, 0, "pending_confirmation"},
        {135, 0, "pending_undo"},
    };
    // Subtypes other than the two terminal-service ones, including 0 and 240, fall to the
    // transaction handler.
    for (const Case& c : cases) {
        calls.clear();
        handle(make_request(c.type, c.subtype));
        // Exactly one handler per request; type and subtype are printed on failure.
        ASSERT_EQ(calls.size(), 1u) << int(c.type) << "/" << int(c.subtype);
        EXPECT_EQ(calls[0], c.handler) << int(c.type) << "/" << int(c.subtype);
    }
}

TEST_F(SpineTest, UnknownTypesGetNoReplyAndLeaveNothingBehind)
{
    // Types outside the dispatch table reach the default branch, which calls no handler and sends
    // nothing.
    for (std::uint8_t type : {0, 3, 127, 130, 136, 255}) {
        handle(make_request(type, 1, "TERM0001", "EMPR0001", {"TRN:5"}));
        EXPECT_TRUE(calls.empty()) << int(type);
        EXPECT_TRUE(pdv.take_replies().empty()) << int(type);
        // The buffers are cleared after unknown types too, so the request length and both shared
        // buffers are zero afterwards.
        EXPECT_EQ(m.request.length, 0);
        for (std::uint8_t b : m.request.data) ASSERT_EQ(b, 0);
        for (std::uint8_t b : m.reply.data) ASSERT_EQ(b, 0);
    }
}

TEST_F(SpineTest, TerminalClosingAnswersOnlySubtypeTwo)
{
    // Subtype 2 gets a closing reply with result 0 and code "00"; subtype 4 is handled without any
    // reply.
    handle(make_request(1, 2));
    auto replies = pdv.take_replies();
    ASSERT_EQ(replies.size(), 1u);
    ParsedReply p = parse(replies[0]);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.text, "Terminal Fechado");
    EXPECT_EQ(p.code, "00");
    handle(make_request(1, 4));
    EXPECT_TRUE(pdv.take_replies().empty());
}

TEST_F(SpineTest, TransactionInProgressIsRefusedWhateverTheSubtype)
{
    // An entry with code '0' still waiting for the host marks the terminal busy, so every subtype
    // is refused before the subtype switch and no handler runs.
    ASSERT_TRUE(m.timeouts.insert(entry("000123", '0', clock.seconds() + 60)));
    for (std::uint8_t subtype : {1, 2, 3, 56}) {
        handle(make_request(1, subtype));
        auto replies = pdv.take_replies();
        ASSERT_EQ(replies.size(), 1u);
        ParsedReply p = parse(replies[0]);
        EXPECT_EQ(p.result, 255);
        EXPECT_EQ(p.text, "Trn em andamento");
        EXPECT_EQ(p.code, "V7");
    }
    EXPECT_TRUE(calls.empty());
    // Another terminal of the company, or the same terminal at another
    // company, is not held back.
    handle(make_request(1, 56, "TERM0002"));
    handle(make_request(1, 56, "TERM0001", "EMPR0002"));
    EXPECT_EQ(calls.size(), 2u);
}

// Debug builds end the process when a spine entry point runs without the
// module lock, rather than let two threads touch the module's state.
TEST_F(SpineTest, EntryPointsWithoutTheModuleLockEndTheProcess)
{
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(handle_pdv_request(m), "without the module lock");
    EXPECT_DEATH(handle_host_message(m), "without the module lock");
    EXPECT_DEATH(daily_reopen_check(m), "without the module lock");
    std::lock_guard g(m.lock);
    // Under the lock the same check passes, so the deaths above came from the missing lock.
    m.assert_held();
#endif
}

TEST_F(SpineTest, OpeningsAndForcedLoadsDoNotHoldTheTerminal)
{
    // Unlike '0' in the test above, these codes do not mark the terminal busy, so the transaction
    // handler is reached.
    for (std::uint8_t code : {1, 8, 12}) {
        m.timeouts.clear();
        calls.clear();
        ASSERT_TRUE(m.timeouts.insert(entry("000123", code, clock.seconds() + 60)));
        handle(make_request(1, 56));
        EXPECT_EQ(calls, std::vector<std::string>{"transaction"}) << int(code);
    }
}

TEST_F(SpineTest, ReversalCounterStartsFromTheTimeAndWraps)
{
    clock.set_local(2026, 6, 4, 13, 45, 30);
    set_reversal_counter(m);
    // The expected values fit 980000 plus the minutes since midnight: 13:45 is 825 minutes, giving
    // 980825, and each call takes the next number.
    EXPECT_EQ(next_reversal_nsu(m), 980825u);
    EXPECT_EQ(next_reversal_nsu(m), 980826u);
    m.reversal_counter = 999999;
    EXPECT_EQ(next_reversal_nsu(m), 999999u);
    // After 999999 the counter wraps to 980000, not to zero.
    EXPECT_EQ(next_reversal_nsu(m), 980000u);
    clock.set_local(2026, 6, 4, 0, 0, 0);
    set_reversal_counter(m);
    EXPECT_EQ(m.reversal_counter, 980000u);
    clock.set_local(2026, 6, 4, 23, 59, 59);
    set_reversal_counter(m);
    // 23:59 is 1439 minutes past midnight, the largest starting value.
    EXPECT_EQ(m.reversal_counter, 981439u);
}

TEST_F(SpineTest, SweepHandlesEveryExpiredEntryInOnePass)
{
    std::vector<std::string> reversals;
    std::vector<int> reasons;
    // Removing the entry in the cancel handler is what lets the sweep stay at the same index after
    // each cancel.
    m.on.cancel = [&](Module& mm, std::size_t i, int reason) {
        reasons.push_back(reason);
        mm.timeouts.remove(i);
    };
    m.on.reversal = [&](Module&, const std::string& nsu, const std::string& company, const std::string& date,
                              bool reschedule) {
        EXPECT_TRUE(reschedule);
        reversals.push_back(nsu + "/" + company + "/" + date);
    };
    std::int64_t now = clock.seconds();
    ASSERT_TRUE(m.timeouts.insert(entry("000001", '0', now - 5)));
    ASSERT_TRUE(m.timeouts.insert(entry("000002", '0', now - 1)));
    // The sweep takes only expiries strictly below now, so an entry expiring exactly now is kept.
    ASSERT_TRUE(m.timeouts.insert(entry("000003", '0', now)));  // not earlier than now: stays
    ASSERT_TRUE(m.timeouts.insert(entry("000004", '0', now - 1)));
    testing::timeout_sweep(m);
    EXPECT_EQ(reversals, (std::vector<std::string>{"000001/EMPR0001/0604", "000002/EMPR0001/0604",
                                                   "000004/EMPR0001/0604"}));
    EXPECT_EQ(reasons, (std::vector<int>{5, 5, 5}));
    ASSERT_EQ(m.timeouts.size(), 1u);
    EXPECT_EQ(m.timeouts.at(0).nsu, "000003");

    // In parts of two (the main loop releases the lock between parts): the
    // same entries in the same order, with the time of the sweep's start
    // (an entry added between parts and expired by then is the next
    // sweep's), whatever another thread removed between two parts.
    reversals.clear();
    m.timeouts.clear();
    for (const char* nsu : {"000011", "000012", "000013", "000014", "000015"})
        ASSERT_TRUE(m.timeouts.insert(entry(nsu, '0', now - 1)));
    auto part = [this, now] {
        std::lock_guard g(m.lock);
        return timeout_sweep_part(m, now, 2);
    };
    // The first part handles 000011 and 000012 and reports that more may be left.
    EXPECT_TRUE(part());
    // Expiring at now, this entry is not earlier than the sweep's time and is skipped.
    ASSERT_TRUE(m.timeouts.insert(entry("000016", '0', now)));
    // Index 0 is 000013 at this point, since the first two were removed.
    m.timeouts.remove(0);  // 000013 answered meanwhile
    // The second part handles 000014 and 000015 and, having reached two, still returns true; the
    // third finds only 000016, skips it and returns false.
    EXPECT_TRUE(part());
    EXPECT_FALSE(part());
    EXPECT_EQ(reversals, (std::vector<std::string>{"000011/EMPR0001/0604", "000012/EMPR0001/0604",
                                                   "000014/EMPR0001/0604", "000015/EMPR0001/0604"}));
    ASSERT_EQ(m.timeouts.size(), 1u);
    EXPECT_EQ(m.timeouts.at(0).nsu, "000016");
}

TEST_F(SpineTest, ExpiredOpeningReopensItsCompanyWithoutALog)
{
    m.companies.add(make_company_slot("EMPR0001", kCompanyOpeningSent, 0x0300));
    // Clearing the overrides lets the sweep use the module's own handlers.
    m.on = {};
    // An expired entry with code 1 leaves the table and moves its company from opening sent to
    // re-opening due.
    ASSERT_TRUE(m.timeouts.insert(entry("000009", 1, clock.seconds() - 1)));
    testing::timeout_sweep(m);
    EXPECT_EQ(m.timeouts.size(), 0u);
    EXPECT_EQ(m.companies.at(0).state, kCompanyReopenDue);
}

TEST_F(SpineTest, DailyReopeningRunsOnceAtTheFirstSecondAfterEight)
{
    m.companies.add(make_company_slot("OPEN0001", kCompanyOpen, 0));
    m.companies.add(make_company_slot("WAIT0001", kCompanyOpeningSent, 0));
    m.companies.add(make_company_slot("OPEN0002", kCompanyOpen, 0));
    struct Step {
        int day, h, mi, s;
        std::size_t reopen_calls;  // total so far
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"started 07:59:59", {{4, 7, 59, 59, 0}, {4, 8, 0, 0, 0}, {4, 8, 0, 1, 2}, {4, 8, 0, 2, 2}, {4, 23, 0, 0, 2}}},
        {"started 08:00:00", {{4, 8, 0, 0, 0}, {4, 8, 0, 0, 0}, {4, 8, 0, 1, 2}}},
        {"started 08:00:01", {{4, 8, 0, 1, 0}, {4, 12, 0, 0, 0}, {5, 0, 0, 1, 0}, {5, 8, 0, 0, 0}, {5, 8, 0, 1, 2}}},
        {"two days", {{4, 7, 0, 0, 0}, {4, 9, 0, 0, 2}, {5, 7, 0, 0, 2}, {5, 8, 30, 0, 4}}},
    };
    // Trace of "started 07:59:59": phase 0 becomes 1 at 07:59:59, and 08:00:00 is not after eight.
    // 08:00:01 reopens both open companies and moves to phase 2, and later checks that day do
    // nothing. A start after eight goes straight to phase 2, so nothing happens until a time
    // before eight the next day sets phase 1 again.
    for (const Case& c : cases) {
        // Each case begins as a fresh start of the module.
        m.reopen_phase = 0;
        calls.clear();
        for (const Step& s : c.steps) {
            clock.set_local(2026, 6, s.day, s.h, s.mi, s.s);
            testing::daily_reopen_check_locked(m);
            // A company whose opening fell due is noted and open again.
            for (std::size_t i = 0; i < m.companies.size(); ++i) {
                if (m.companies.at(i).state != kCompanyReopenDue) continue;
                calls.push_back("reopen " + m.companies.at(i).code);
                // Marking the company open again lets a later re-opening be counted anew.
                m.companies.at(i).state = kCompanyOpen;
            }
            ASSERT_EQ(calls.size(), s.reopen_calls)
                << c.name << " at " << s.day << " " << s.h << ":" << s.mi << ":" << s.s;
        }
    }
    EXPECT_EQ(calls[0], "reopen OPEN0001");
    // WAIT0001 was never open, so it is never re-opened.
    EXPECT_EQ(calls[1], "reopen OPEN0002");
}

TEST_F(SpineTest, TabEstabRegistersPaddedCodesAndGeral)
{
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd(dir.path());
    // GERAL and EMPR0001 carry codes; EMPR0002 has an empty code and EMPR0003 lacks the key, so
    // both are skipped.
    dir.write("config/valmoro.ini",
              "[GERAL]\r\nCodigoEstabelecimento=1234\r\n[EMPR0001]\r\nCodigoEstabelecimento=000000000012345\r\n"
              "[EMPR0002]\r\nCodigoEstabelecimento=\r\n[EMPR0003]\r\nOutra=1\r\n");
    // Clears cached ini reads so the file just written is the one read.
    qx::ini::clear_cache();
    ASSERT_TRUE(define_transaction_log(m));
    tab_estab_thread(m);
    EXPECT_EQ(m.establishments_ready, 1);
    // Registered left-aligned in blanks, found by the 15 digits the host
    // answers carry.
    auto company_of = [&](const char* estab) {
        std::string company;
        return nbibllog::QX_SondaObtemEmpresaViaEstab(m.log.get(), company, estab) == QX_OK ? company : "-";
    };
    // GERAL's "1234" is stored left-aligned in 15 blanks and is found both by its zero-filled
    // 15-digit form and by the padded form.
    EXPECT_EQ("00000000", company_of("000000000001234"));
    EXPECT_EQ("00000000", company_of("1234           "));
    EXPECT_EQ("EMPR0001", company_of("000000000012345"));
    EXPECT_EQ("-", company_of("000000000000000"));
}

// The configuration plug-in writes "config/Valmoro.ini" (names in lower case);
// both readers of establishment codes find it under their own spelling.
TEST_F(SpineTest, EstablishmentReadersFindThePluginsSpelling)
{
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd(dir.path());
    // Section and key are in lower case; tab_estab_thread upper-cases the section to EMPR0001, and
    // the file is found despite the capital V.
    dir.write("config/Valmoro.ini", "[empr0001]\r\ncodigoestabelecimento=777\r\n");
    dir.write("config/TaqelCfg.ini", "[Valmoro]\r\nBloqueioDaCargaTabela=1\r\n");
    qx::ini::clear_cache();
    ASSERT_TRUE(define_transaction_log(m));
    tab_estab_thread(m);
    std::string company;
    EXPECT_EQ(nbibllog::QX_SondaObtemEmpresaViaEstab(m.log.get(), company, "000000000000777"), QX_OK);
    EXPECT_EQ(company, "EMPR0001");
    const auto est = read_establishment_record("EMPR0001");
    ASSERT_TRUE(est.has_value());
    // The code comes back zero-filled to 15 digits, and the load block is read from the second
    // file.
    EXPECT_EQ(est->code15, "000000000000777");
    EXPECT_EQ(est->load_block, 1);
}

TEST_F(SpineTest, ThreadsServeRequestsUntilTheChannelsEnd)
{
    m.on = {};
    ModuleRunner runner(m);
    ASSERT_EQ(runner.start_threads(), -1);
    pdv.push_request(make_request(1, 2));
    // Subtype 4 gets no reply, so two replies are expected, the second for TERM0002.
    pdv.push_request(make_request(1, 4));
    pdv.push_request(make_request(1, 2, "TERM0002"));
    // Once the channel is closed, a receive that returns 0 ends the PDV receiving thread.
    pdv.close();
    std::vector<std::vector<std::uint8_t>> replies;
    // Polls for up to 500 rounds of 10 ms before stopping the threads.
    for (int i = 0; i < 500 && replies.size() < 2; ++i) {
        for (auto& r : pdv.take_replies()) replies.push_back(std::move(r));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // rx_host_thread ends only when the stop flag is raised, which stop_and_join does after the
    // host channel is closed.
    host.close();
    runner.stop_and_join(true);
    // Replies that arrived after polling ended are collected too.
    for (auto& r : pdv.take_replies()) replies.push_back(std::move(r));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(std::string(replies[1].begin() + 4, replies[1].begin() + 12), "TERM0002");
}

// Requests and host messages that wait while the threads are busy are
// taken several per hold of the module lock: each is still handled whole, in
// the order it came, with nothing of one left in the next.
TEST_F(SpineTest, MessagesWaitingForTheThreadsAreHandledInOrderAndWhole)
{
    m.on = {};
    std::vector<std::string> from_host;
    m.on.host_message = [&](Module& mod) {
        // The handler reads up to the first zero byte, so any leftover tail of a longer earlier
        // message would show as extra characters.
        from_host.emplace_back(reinterpret_cast<const char*>(mod.host_message.data()),
                               std::find(mod.host_message.begin(), mod.host_message.end(), 0) -
                                   mod.host_message.begin());
    };
    // kMessagesPerHold is 8, so 20 waiting messages need at least three holds per thread.
    constexpr int kCount = 20;   // more than one hold takes
    std::vector<std::string> terminals, sent_to_host;
    for (int i = 0; i < kCount; ++i) {
        char t[16];
        std::snprintf(t, sizeof t, "TERM%04d", i);
        terminals.emplace_back(t);
        pdv.push_request(make_request(1, 2, t));
        // Each message shorter than the one before it.
        sent_to_host.push_back(std::string(static_cast<std::size_t>(kCount - i), static_cast<char>('a' + i)));
        // Everything is pushed before the threads start, so the messages are already waiting and
        // get taken several per hold through try_receive.
        host.push_incoming({sent_to_host.back().begin(), sent_to_host.back().end()});
    }
    ModuleRunner runner(m);
    ASSERT_EQ(runner.start_threads(), -1);
    std::vector<std::vector<std::uint8_t>> replies;
    auto host_count = [&] {
        // from_host is written by the receiving thread under the module lock, so it is read under
        // it here.
        std::lock_guard g(m.lock);   // the handler runs under it
        return from_host.size();
    };
    for (int i = 0; i < 500 && (replies.size() < kCount || host_count() < kCount); ++i) {
        for (auto& r : pdv.take_replies()) replies.push_back(std::move(r));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pdv.close();
    host.close();
    runner.stop_and_join(true);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(std::string(replies[static_cast<std::size_t>(i)].begin() + 4,
                              replies[static_cast<std::size_t>(i)].begin() + 12),
                  terminals[static_cast<std::size_t>(i)]);
    // Equal vectors show both the arrival order and that no message carried bytes of the one
    // before.
    EXPECT_EQ(from_host, sent_to_host);
}

}  // namespace
}  // namespace taq
