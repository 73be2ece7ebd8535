#include "runtime/spine.h"
#include "txlog/txlog.h"
#include "testutil/test_ports.h"
#include "lifecycle/lifecycle.h"

#include "bt_empresacnf/bt_empresacnf.h"
#include "leresp/leresp.h"
#include "montamsg/montamsg.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/module_fixture_test_util.h"

#include "qx_inifile.h"
#include "testutil/spine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace taq {
namespace {

std::string field(const SentHostMessage& s, int bit)
{
    ReceivedFields f;
    if (!split_message(s.bytes, f)) return "?";
    return std::string(f.text(bit));
}

std::string msg_type(const SentHostMessage& s)
{
    return std::string(s.bytes.begin(), s.bytes.begin() + std::min<std::size_t>(4, s.bytes.size()));
}

class LifeCycleTest : public testing::ModuleFixture {
public:
    std::vector<std::string> scheduled;

    void SetUp() override
    {
        testing::ModuleFixture::SetUp();
        m.on.schedule_retry = [this](Module&, const std::string& c, const std::string& n, const std::string& d) {
            scheduled.push_back(c + "/" + n + "/" + d);
        };
    }
    // A PDV message of the life cycle for the transaction (date, NSU).
    void pdv_message(std::uint8_t type, const std::string& nsu, std::uint8_t sequence = 78)
    {
        m.request = testing::make_request({"1212" + nsu}, type, 0, "TERM0001", "EMPRESA1");
        m.request.data[pdvrec::kSequence] = sequence;
    }
    void expire()
    {
        clock.advance(std::chrono::seconds(31));
        testing::timeout_sweep(m);
    }
};

TEST_F(LifeCycleTest, AnExpiredSaleIsAnsweredUnavailableAndReversed)
{
    const std::string nsu = stored_transaction(48);
    expire();
    EXPECT_EQ(5, status_of(nsu));
    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(131, replies[0][pdvrec::kType]);
    auto sent = host.take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("0420", msg_type(sent[0]));
    // The advice carries the reversal's own NSU (from the reversal counter)
    // and the reversal's time-out entry remembers the transaction reversed.
    const std::string reversal_nsu = field(sent[0], 11);
    EXPECT_EQ("98", reversal_nsu.substr(0, 2));
    EXPECT_EQ("00" + nsu, sent[0].header) << "the driver header names the undone transaction";
    EXPECT_EQ(nsu, field(sent[0], 90).substr(4, 6));
    ASSERT_EQ(1u, m.timeouts.size());
    EXPECT_EQ(1, m.timeouts.at(0).reversal);
    EXPECT_EQ(reversal_nsu, m.timeouts.at(0).nsu);
    EXPECT_EQ(nsu, m.timeouts.at(0).reversed_nsu);
    EXPECT_EQ(std::vector<std::string>{"EMPRESA1/" + nsu + "/1212"}, scheduled);

    // The host's 0430 finds the reversal and cancels its retries; an expired
    // reversal entry is dropped without another advice.
    std::vector<std::string> cancelled;
    m.on.cancel_retry = [&](Module&, const std::string& c, const std::string& n, const std::string& d) {
        cancelled.push_back(c + "/" + n + "/" + d);
    };
    const std::string advice(sent[0].bytes.begin(), sent[0].bytes.end());
    const std::string a0430 = "0430" + advice.substr(4);  // the advice's own fields echoed
    std::memcpy(m.host_message.data(), a0430.data(), a0430.size());
    m.host_length = static_cast<std::uint16_t>(a0430.size());
    m.ports.requests->host_message(m);
    EXPECT_EQ(std::vector<std::string>{"EMPRESA1/" + nsu + "/1212"}, cancelled);
    EXPECT_EQ(0u, m.timeouts.size());
}

// Every path that sends an 0420 builds it for the sale's own company and
// names the sale in the driver header: the time-out sweep (no request, no
// current company), the non-confirmation, the retry after a restart (a
// module that has not seen the company yet).
TEST_F(LifeCycleTest, ReversalAdvicesCarryTheSalesCompanyFieldsAndNameTheSale)
{
    const PdvRequest sale =
        testing::make_request({"1", "3", ";4111111111111111=29121010000000000000", "1000"}, 1, 56, "TERM0001", "EMPRESA1");
    struct Case {
        const char* path;
        std::function<void(LifeCycleTest&, const std::string& nsu)> reverse;
    };
    const Case cases[] = {
        {"time-out sweep", [](LifeCycleTest& t, const std::string&) { t.expire(); }},
        {"non-confirmation",
         [](LifeCycleTest& t, const std::string& nsu) {
             t.m.timeouts.clear();
             t.pdv_message(129, nsu);
             testing::handle_pdv_request_locked(t.m);
         }},
        {"retry",
         [](LifeCycleTest& t, const std::string& nsu) {
             t.m.timeouts.clear();
             (void)t.m.carrying(reversal, nsu, "EMPRESA1", "1212", false, nullptr);
         }},
    };
    // A company whose setup gives bit 32 (acquirer) and the tags 009/010 of
    // bit 122 (table versions).
    std::string setup(200, '0');
    setup.replace(0, 11, "00000012345");
    setup.replace(154, 10, "0512202601");
    setup[180] = '1';  // switches 181 and 182
    setup[181] = '1';
    m.companies.at(slot).tables->setup = setup;
    m.companies.at(slot).tables->insurance_version = "007";
    for (const Case& c : cases) {
        m.request = sale;
        testing::handle_pdv_request_locked(m);
        auto sent = host.take_sent();
        ASSERT_EQ(1u, sent.size()) << c.path;
        ASSERT_EQ("0200", msg_type(sent[0]));
        const std::string nsu = field(sent[0], 11);
        clear_after_message(m);
        // The host approves; the sale waits for its confirmation (the sweep
        // case leaves it waiting for the answer).
        TxRecordPair rec = stored(nsu);
        txrec::set_byte(rec.main, txrec::status, txrec::kStatusAwaitingConfirmation);
        txrec::set_text(rec.main, txrec::response_code, "00");
        if (std::string(c.path) == "time-out sweep") txrec::set_byte(rec.main, txrec::status, txrec::kStatusPending);
        ASSERT_EQ(QX_OK, log_rewrite(m, rec));
        pdv.take_replies();

        c.reverse(*this, nsu);
        auto advices = host.take_sent();
        ASSERT_EQ(1u, advices.size()) << c.path;
        EXPECT_EQ("0420", msg_type(advices[0])) << c.path;
        EXPECT_EQ("00" + nsu, advices[0].header) << c.path;
        ASSERT_EQ("00000012345", field(sent[0], 32));
        ASSERT_NE(std::string::npos, field(sent[0], 122).find("0512202601"));
        for (int bit : {32, 122}) {
            EXPECT_EQ(field(sent[0], bit), field(advices[0], bit)) << c.path << " bit " << bit;
        }
        m.timeouts.clear();
        pdv.take_replies();
        clear_after_message(m);
    }
}

TEST_F(LifeCycleTest, ExpiredOpeningsAndReversalsSendNoAdvice)
{
    stored_transaction(1);
    expire();
    EXPECT_EQ(kCompanyReopenDue, m.companies.at(slot).state);
    EXPECT_TRUE(host.take_sent().empty());
    EXPECT_TRUE(pdv.take_replies().empty());

    const std::string nsu = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false);
    (void)m.carrying(reversal, nsu, "EMPRESA1", "1212", false, nullptr);
    ASSERT_EQ(1u, host.take_sent().size());
    ASSERT_EQ(1u, m.timeouts.size());
    expire();
    EXPECT_EQ(0u, m.timeouts.size());
    EXPECT_TRUE(host.take_sent().empty());
    EXPECT_TRUE(scheduled.empty());
}

// A reversal's retry file is written before the record that says the sale is
// undone or timed out: when the retry is scheduled, the record still shows
// the sale as it stood, so a crash between the two writes leaves a record
// that the start-up scan reverses, never an undone sale without a reversal.
TEST_F(LifeCycleTest, EveryReversalIsScheduledBeforeItsRecordSaysUndone)
{
    struct Case {
        const char* path;
        std::uint8_t stored;     // the record's status before
        std::uint8_t after;      // and after
        std::function<void(LifeCycleTest&, const std::string& nsu)> reverse;
    };
    const Case cases[] = {
        {"time-out sweep", txrec::kStatusPending, txrec::kStatusTimedOut,
         [](LifeCycleTest& t, const std::string&) { t.expire(); }},
        {"non-confirmation", txrec::kStatusAwaitingConfirmation, txrec::kStatusUndone,
         [](LifeCycleTest& t, const std::string& nsu) {
             t.pdv_message(129, nsu);
             testing::handle_pdv_request_locked(t.m);
         }},
        {"pending undo", txrec::kStatusAwaitingConfirmation, txrec::kStatusPendingUndone,
         [](LifeCycleTest& t, const std::string& nsu) {
             t.pdv_message(135, nsu);
             testing::handle_pdv_request_locked(t.m);
         }},
        {"undo of the last transaction", txrec::kStatusAwaitingConfirmation, txrec::kStatusUndone,
         [](LifeCycleTest& t, const std::string& nsu) {
             t.pdv_message(2, nsu, 78);
             testing::handle_pdv_request_locked(t.m);
         }},
    };
    for (const Case& c : cases) {
        m.timeouts.clear();
        const std::string nsu =
            stored_transaction(48, c.stored, c.stored == txrec::kStatusPending, 77, c.stored == txrec::kStatusPending ? "" : "00");
        std::vector<int> seen;
        m.on.schedule_retry = [&](Module&, const std::string&, const std::string& n, const std::string&) {
            seen.push_back(status_of(n));
        };
        c.reverse(*this, nsu);
        ASSERT_EQ(1u, seen.size()) << c.path;
        EXPECT_EQ(c.stored, seen[0]) << c.path << ": the record changed before its reversal was scheduled";
        EXPECT_EQ(c.after, status_of(nsu)) << c.path;
        host.take_sent();
        pdv.take_replies();
    }
}

TEST_F(LifeCycleTest, ConfirmationsAndNonConfirmations)
{
    struct Case {
        std::uint8_t type;
        std::uint8_t status;
        const char* code;
        std::uint8_t new_status;
        const char* sent;  // message sent to the host, or ""
    };
    const Case cases[] = {
        {128, txrec::kStatusAwaitingConfirmation, "00", txrec::kStatusFinal, "0202"},
        {128, txrec::kStatusFinal, "00", txrec::kStatusFinal, ""},
        {129, txrec::kStatusAwaitingConfirmation, "00", txrec::kStatusUndone, "0420"},
        {129, txrec::kStatusAwaitingConfirmation, "05", txrec::kStatusFinal, ""},
        {129, txrec::kStatusFinal, "00", txrec::kStatusFinal, ""},
        {134, txrec::kStatusAwaitingConfirmation, "00", txrec::kStatusPendingConfirmed, "0202"},
        {135, txrec::kStatusAwaitingConfirmation, "00", txrec::kStatusPendingUndone, "0420"},
        {135, txrec::kStatusFinal, "00", txrec::kStatusFinal, ""},
    };
    for (const Case& c : cases) {
        const std::string nsu = stored_transaction(48, c.status, false, 77, c.code);
        pdv_message(c.type, nsu);
        m.on = {};
        m.on.schedule_retry = [](Module&, const std::string&, const std::string&, const std::string&) {};
        testing::handle_pdv_request_locked(m);
        EXPECT_EQ(c.new_status, status_of(nsu)) << int(c.type) << " from " << int(c.status);
        auto sent = host.take_sent();
        if (*c.sent) {
            ASSERT_EQ(1u, sent.size()) << int(c.type);
            EXPECT_EQ(c.sent, msg_type(sent[0]));
            // A confirmation names its own transaction, an advice the undone one.
            EXPECT_EQ("00" + nsu, sent[0].header) << int(c.type);
        } else {
            EXPECT_TRUE(sent.empty()) << int(c.type) << " from " << int(c.status);
        }
        EXPECT_TRUE(pdv.take_replies().empty()) << "the life cycle never answers these";
        m.timeouts.clear();
    }
}

TEST_F(LifeCycleTest, ConfirmedCancellationMarksTheCancelledTransaction)
{
    const std::string original = stored_transaction(48, txrec::kStatusFinal, false);
    // The cancellation refers to the original by its NSU and date.
    const std::string cancel = stored_transaction(54, txrec::kStatusAwaitingConfirmation, false, 77, "00");
    TxRecordPair c = stored(cancel);
    txrec::set_text(c.main, txrec::related_nsu, original);
    std::memcpy(c.main.data() + txrec::cancelled_datetime.offset, "1212100000", 10);
    ASSERT_EQ(QX_OK, log_rewrite(m, c));

    pdv_message(128, cancel);
    m.carry(trata_confirmacao_pdv(m));
    EXPECT_EQ(txrec::kStatusFinal, status_of(cancel));
    TxRecordPair o = stored(original);
    EXPECT_EQ(txrec::kStatusCancelled, txrec::byte(o.main, txrec::status));
    EXPECT_EQ(cancel, txrec::text(o.main, txrec::related_nsu));
    auto sent = host.take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("0402", msg_type(sent[0]));
}

TEST_F(LifeCycleTest, TerminalUndoNeedsTheNextSequence)
{
    struct Case {
        std::uint8_t stored_sequence, request_sequence;
        bool undone;
    };
    const Case cases[] = {{77, 78, true}, {77, 77, false}, {77, 79, false}, {255, 0, false}};
    for (const Case& c : cases) {
        const std::string nsu =
            stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, c.stored_sequence, "00");
        m.request = testing::make_request({}, 2, 0, "TERM0001", "EMPRESA1");
        m.request.data[pdvrec::kSequence] = c.request_sequence;
        Outcome o = DesfazUltimaTransacao(m);
        // The advice to the host, then the terminal's answer: what leaves is
        // what the handler returned, in that order.
        const std::vector<std::string> steps = testing::step_names(o);
        const std::vector<std::string> expected =
            c.undone ? std::vector<std::string>{"host 0420", "reply"} : std::vector<std::string>{"reply"};
        EXPECT_EQ(expected, steps);
        if (c.undone)
            EXPECT_EQ("00" + nsu, std::get<SendToHost>(o.steps[0]).header) << "the advice names the undone sale";
        m.carry(std::move(o));
        auto replies = pdv.take_replies();
        ASSERT_EQ(1u, replies.size());
        auto sent = host.take_sent();
        if (c.undone) {
            EXPECT_EQ(0, replies[0][pdvrec::kType]);
            EXPECT_EQ(pdvrec::kArea, replies[0].size());
            EXPECT_EQ(txrec::kStatusUndone, status_of(nsu));
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ("0420", msg_type(sent[0]));
        } else {
            EXPECT_EQ(255, replies[0][pdvrec::kType]) << int(c.stored_sequence) << "/" << int(c.request_sequence);
            EXPECT_EQ(txrec::kStatusAwaitingConfirmation, status_of(nsu));
            EXPECT_TRUE(sent.empty());
        }
        m.timeouts.clear();
    }
}

// A sale left waiting for the host may have been approved there: start-up
// reverses it as a time-out would (0420, retry, status 5), also when the
// advice cannot be sent yet (the retry then sends it). Other records left
// waiting are closed as 6 with "00". Each gets an audit line; one operator
// message counts the reversals; a second start finds nothing in doubt.
TEST_F(LifeCycleTest, StartUpReversesSalesInDoubtAndClosesTheOtherPendingRecords)
{
    struct Case {
        const char* what;
        bool company_opens;
    };
    for (const Case c : {Case{"advice sent", true}, Case{"company not openable yet", false}}) {
        SCOPED_TRACE(c.what);
        scheduled.clear();
        const std::string sale = stored_transaction(48, txrec::kStatusPending, false);
        const std::string opening = stored_transaction(trncode::kOpening, txrec::kStatusPending, false);
        testing::AuditCapture lines("inicializa");
        const std::vector<InDoubtSale> in_doubt = startup_log_scan(m);
        ASSERT_EQ(1u, in_doubt.size());
        EXPECT_EQ("EMPRESA1", in_doubt[0].company);
        EXPECT_EQ(sale, in_doubt[0].nsu);
        EXPECT_EQ("1212", in_doubt[0].mmdd);
        EXPECT_EQ(txrec::kStatusPending, status_of(sale)) << "kept at 1 until its reversal is on its way";
        EXPECT_EQ(txrec::kStatusUndone, status_of(opening));
        EXPECT_EQ("00", txrec::text(stored(opening).main, txrec::response_code));

        if (!c.company_opens) {
            m.companies.drop_if([](const CompanySlot& s) { return s.code.substr(0, 8) == "EMPRESA1"; });
            std::filesystem::rename(empresa_cnf_path("config", "EMPRESA1"), "EMPRESA1.cnf.away");
        }
        m.carry(reverse_in_doubt(m, in_doubt));
        auto sent = host.take_sent();
        if (c.company_opens) {
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ("0420", msg_type(sent[0]));
            EXPECT_EQ(sale, field(sent[0], 90).substr(4, 6));
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(std::vector<std::string>{"EMPRESA1/" + sale + "/1212"}, scheduled) << "the retry is registered";
        EXPECT_EQ(txrec::kStatusTimedOut, status_of(sale));
        // No terminal asked anything: nothing goes to a PDV (opening the
        // company again sends the switch only its BIN list).
        for (const auto& reply : pdv.take_replies()) EXPECT_EQ(254, reply[pdvrec::kSubtype]);

        auto said = [&](const std::string& text) {
            return std::count_if(lines.texts.begin(), lines.texts.end(),
                                 [&](const std::string& t) { return t.find(text) != std::string::npos; });
        };
        EXPECT_EQ(1, said("Transacao sem resposta do autorizador no reinicio fechada [Empresa EMPRESA1 || NSU Taqel " + opening));
        EXPECT_EQ(1, said("Transacao em duvida no reinicio [Empresa EMPRESA1 || NSU Taqel " + sale));
        EXPECT_EQ(1, said(c.company_opens ? "estorno (0420) enviado e agendado; status 5"
                                          : "estorno (0420) agendado, nao enviado agora; status 5"));
        EXPECT_EQ(1, said("Reinicio com 1 vendas em duvida"));
        EXPECT_TRUE(startup_log_scan(m).empty()) << "a second start reverses nothing";

        if (!c.company_opens) {
            std::filesystem::rename("EMPRESA1.cnf.away", empresa_cnf_path("config", "EMPRESA1"));
            auto s = m.carrying(abre_pdv, testing::make_request({}, 1, 56, "TERM0001", "EMPRESA1"));
            ASSERT_TRUE(s);
            slot = *s;
            m.companies.at(slot).state = kCompanyOpen;
        }
        m.timeouts.clear();
        clear_after_message(m);
    }

    // A sale in doubt whose record cannot be read again is told, not skipped.
    host.take_sent();  // the opening of the company restored above
    testing::AuditCapture lines("inicializa");
    m.carry(reverse_in_doubt(m, {InDoubtSale{"EMPRESA1", "199999", "1212"}}));
    EXPECT_TRUE(host.take_sent().empty());
    ASSERT_EQ(2u, lines.texts.size());
    EXPECT_NE(std::string::npos, lines.texts[0].find("NSU Taqel 199999 || Data 1212]: o registro nao pode ser relido"));
    EXPECT_NE(std::string::npos, lines.texts[1].find("(1 nao relidas do log, sem estorno: confira)"));
}

TEST_F(LifeCycleTest, StartUpScanRebuildsTheVector)
{
    const std::string answered = stored_transaction(48, txrec::kStatusFinal, false, 77, "00");
    EXPECT_TRUE(startup_log_scan(m).empty());
    auto s = m.last_transactions.summary(estab);
    ASSERT_TRUE(s);
    EXPECT_EQ("00300000" + answered + "00", s->substr(0, 16));
    EXPECT_EQ(26u, s->size());

    // An older record does not replace the newer one (MMDD compared as text).
    TxRecordPair older = stored(answered);
    txrec::set_text(older.main, txrec::date, "0101");
    txrec::set_text(older.main, txrec::nsu, "000777");
    AtualizaTransacao_bit126(m, older.main);
    EXPECT_EQ(answered, m.last_transactions.summary(estab)->substr(8, 6));

    // The 100th establishment never enters.
    testing::AuditCapture warnings("AtualizaTransacao_bit126");
    for (int i = 0; i < 100; ++i) {
        TxRecordPair r = stored(answered);
        char e[16];
        std::snprintf(e, sizeof e, "%015d", 5000 + i);
        txrec::set_text(r.main, txrec::establishment, e);
        AtualizaTransacao_bit126(m, r.main);
    }
    EXPECT_EQ(99u, m.last_transactions.size());
    ASSERT_FALSE(warnings.texts.empty());
    EXPECT_NE(std::string::npos, warnings.texts.back().find("Vetor de transacoes lotado"));
}

// An approval that reaches the module without a receipt is not answered by
// the host handler; its time-out answers the PDV and reverses it.
TEST_F(LifeCycleTest, ApprovalWithoutReceiptEndsInTheTimeOutPath)
{
    const std::string nsu = stored_transaction(48);
    const std::string a0210 = [&] {
        // An approval with bits 11, 39 and 42 only (primary bitmap).
        std::string msg = "0210";
        std::uint8_t bm[8] = {};
        for (int bit : {11, 39, 42}) bm[(bit - 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((bit - 1) % 8));
        char hex[3];
        for (std::uint8_t b : bm) {
            std::snprintf(hex, sizeof hex, "%02X", b);
            msg += hex;
        }
        return msg + nsu + "00" + estab;
    }();
    std::memcpy(m.host_message.data(), a0210.data(), a0210.size());
    m.host_length = static_cast<std::uint16_t>(a0210.size());
    m.ports.requests->host_message(m);
    EXPECT_TRUE(pdv.take_replies().empty());
    EXPECT_EQ(txrec::kStatusPending, status_of(nsu));
    ASSERT_EQ(1u, m.timeouts.size());

    expire();
    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(131, replies[0][pdvrec::kType]);
    auto sent = host.take_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("0420", msg_type(sent[0]));
    EXPECT_EQ(5, status_of(nsu));
}

// The reversal of a non-confirmed sale is kept in a retry file and repeated
// until the host's 0430 arrives.
TEST_F(LifeCycleTest, ReversalsAreRetriedUntilTheHostAcknowledges)
{
    retry::RetryScheduler retries(clock, kModuleNumber, retry::RetrySchedulerOptions{"", false});
    m.env.retry = &retries;
    m.on = {};
    ASSERT_EQ(QX_OK, start_retry_scheduler(m));

    const std::string nsu = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 77, "00");
    pdv_message(129, nsu);
    testing::handle_pdv_request_locked(m);
    EXPECT_EQ(txrec::kStatusUndone, status_of(nsu));
    auto sent = host.take_sent();
    ASSERT_EQ(1u, sent.size());
    const std::string file = "tmp/052/retry/EMPRESA1_" + nsu + "_1212.mr";
    EXPECT_TRUE(std::filesystem::exists(file));

    // Nothing is due yet; later the advice goes out again.
    EXPECT_EQ(0u, retries.run_due_now());
    clock.advance(std::chrono::hours(2));
    EXPECT_GE(retries.run_due_now(), 1u);
    auto again = host.take_sent();
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ("0420", msg_type(again[0]));
    EXPECT_EQ(nsu, field(again[0], 90).substr(4, 6));

    // The 0430 to the repeated advice ends the retries.
    const std::string advice(again[0].bytes.begin(), again[0].bytes.end());
    const std::string a0430 = "0430" + advice.substr(4);
    std::memcpy(m.host_message.data(), a0430.data(), a0430.size());
    m.host_length = static_cast<std::uint16_t>(a0430.size());
    {
        testing::handle_host_message_locked(m);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    retries.stop();
    m.env.retry = nullptr;
}

// A retry is applied only to the sale it was registered for: when the log
// record under its NSU is gone or belongs to another sale (the log was
// damaged and the NSU issued again), the retry is set aside and nothing is
// sent.
TEST_F(LifeCycleTest, ARetryWhoseRecordIsGoneOrAnotherSalesIsSetAside)
{
    for (const char* damage : {"record replaced by another sale", "record gone"}) {
        retry::RetryScheduler retries(clock, kModuleNumber, retry::RetrySchedulerOptions{"", false});
        m.env.retry = &retries;
        m.on = {};
        ASSERT_EQ(QX_OK, start_retry_scheduler(m));
        const std::string nsu = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 77, "00");
        pdv_message(129, nsu);
        testing::handle_pdv_request_locked(m);
        ASSERT_EQ(1u, host.take_sent().size());
        const std::string file = "EMPRESA1_" + nsu + "_1212.mr";
        ASSERT_TRUE(std::filesystem::exists("tmp/052/retry/" + file));

        TxRecordPair rec = stored(nsu);
        if (std::string(damage) == "record gone") {
            std::vector<std::filesystem::path> logs;
            for (const auto& e : std::filesystem::recursive_directory_iterator("."))
                if (e.path().filename().string().rfind("LOG_1212", 0) == 0) logs.push_back(e.path());
            ASSERT_FALSE(logs.empty()) << "the fixture's log files";
            for (const auto& f : logs) std::filesystem::remove(f);
        } else {
            txrec::set_text(rec.main, txrec::amount, "000000099900");
            txrec::set_text(rec.main, txrec::terminal, "TERM0009");
            ASSERT_EQ(QX_OK, log_rewrite(m, rec));
        }
        clock.advance(std::chrono::hours(2));
        retries.run_due_now();
        EXPECT_TRUE(host.take_sent().empty()) << damage;
        EXPECT_FALSE(std::filesystem::exists("tmp/052/retry/" + file)) << damage;
        EXPECT_TRUE(std::filesystem::exists("tmp/052/retry/rejeitados/" + file)) << damage;
        retries.stop();
        m.env.retry = nullptr;
        m.timeouts.clear();
        std::filesystem::remove_all("tmp/052/retry");
    }
}

// A reversal whose attempts run out is given up once its last advice can no
// longer be acknowledged (its time-out passed): the operator hears company,
// NSU, date and amount once, and the file is kept where the operator finds
// it. A retry file deleted while owed is told the same way, nothing sent.
TEST_F(LifeCycleTest, AReversalWhoseAttemptsRunOutOrWhoseFileIsDeletedIsTold)
{
    dir.write("config/taqelrty.ini", "[52]\r\nNumTentativas=1\r\nNumMin=1\r\n");
    qx::ini::clear_cache();
    retry::RetryScheduler retries(clock, kModuleNumber, retry::RetrySchedulerOptions{"", false});
    m.env.retry = &retries;
    m.on = {};
    ASSERT_EQ(QX_OK, start_retry_scheduler(m));
    testing::AuditCapture told("Estorno");

    const std::string given_up = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 77, "00");
    pdv_message(129, given_up);
    testing::handle_pdv_request_locked(m);
    const std::string deleted = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 79, "00");
    pdv_message(129, deleted, 80);
    testing::handle_pdv_request_locked(m);
    ASSERT_EQ(2u, host.take_sent().size());
    m.timeouts.clear();  // the first advices went unanswered
    std::filesystem::remove("tmp/052/retry/EMPRESA1_" + deleted + "_1212.mr");

    // The deleted one is noticed by the next sweep and never sent; the
    // other one's attempt: the advice goes out again and waits for its 0430.
    clock.advance(std::chrono::seconds(60));
    {
        testing::timeout_sweep(m);
    }
    EXPECT_EQ(1u, retries.run_due_now());
    ASSERT_EQ(1u, host.take_sent().size());
    const std::string file = "EMPRESA1_" + given_up + "_1212.mr";
    {
        testing::timeout_sweep(m);
    }
    EXPECT_TRUE(std::filesystem::exists("tmp/052/retry/" + file)) << "its advice may still be acknowledged";
    ASSERT_EQ(1u, told.texts.size()) << ::testing::PrintToString(told.texts);
    EXPECT_EQ("Estorno nao mais devido por ninguem (retentativa apagada): confira com o autorizador e "
              "estorne manualmente se devido. Empresa EMPRESA1 NSU " + deleted + " data 1212 valor 1,50.",
              told.texts[0]);

    // Its time-out passes without the 0430: given up and told once.
    for (int i = 0; i < 2; ++i) {
        clock.advance(std::chrono::seconds(31));
        testing::timeout_sweep(m);
    }
    EXPECT_FALSE(std::filesystem::exists("tmp/052/retry/" + file));
    EXPECT_TRUE(std::filesystem::exists("tmp/052/retry/abandonados/" + file));
    ASSERT_EQ(2u, told.texts.size()) << ::testing::PrintToString(told.texts);
    EXPECT_EQ("Estorno abandonado sem confirmacao do autorizador apos todas as tentativas: confira com o autorizador "
              "e estorne manualmente se devido. Empresa EMPRESA1 NSU " + given_up + " data 1212 valor 1,50. "
              "Arquivo: tmp/052/retry/abandonados/" + file,
              told.texts[1]);
    EXPECT_EQ(1u, retries.abandoned_since(0)["EMPRESA1"]);
    EXPECT_EQ(std::string::npos, told.texts[1].find("4111")) << "no card data";
    retries.stop();
    m.env.retry = nullptr;
}

// Reversal NSUs are never given twice in a day: a restart continues above
// the last one given (the start time is only a floor), a new day starts
// from the floor again, and once the day's numbers went round from 999999
// to 980000 and reached its first one, none is given.
TEST_F(LifeCycleTest, ReversalNumbersAreNeverGivenTwiceInADay)
{
    const std::string mark = "tmp/052/estorno.nsu";
    auto start_at = [&](int h, int min, int day = 12) {
        clock.set_local(2026, 12, day, h, min, 0);
        set_reversal_counter(m, mark);
    };
    start_at(1, 0);
    EXPECT_EQ(next_reversal_nsu(m), 980060u);
    EXPECT_EQ(next_reversal_nsu(m), 980061u);
    start_at(1, 1);  // a restart a minute later: 980061 is taken
    EXPECT_EQ(next_reversal_nsu(m), 980062u);
    start_at(2, 0);  // the floor above the last one given
    EXPECT_EQ(next_reversal_nsu(m), 980120u);

    // Round the end: 999999, then 980000 up to the day's first (980060).
    m.reversal_counter = 999999;
    EXPECT_EQ(next_reversal_nsu(m), 999999u);
    start_at(23, 0);  // past the end the floor would lead back into the day's numbers
    EXPECT_EQ(next_reversal_nsu(m), 980000u);
    m.reversal_counter = 980059;
    EXPECT_EQ(next_reversal_nsu(m), 980059u);
    testing::AuditCapture told("Estorno");
    EXPECT_FALSE(next_reversal_nsu(m));
    EXPECT_FALSE(next_reversal_nsu(m));
    EXPECT_TRUE(m.reversal_numbers.exhausted());
    EXPECT_EQ(1u, told.texts.size()) << "told once a day";

    // A stored sale's reversal then waits in its retry, nothing is sent.
    const std::string nsu = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 77, "00");
    pdv_message(129, nsu);
    testing::handle_pdv_request_locked(m);
    EXPECT_TRUE(host.take_sent().empty());
    EXPECT_EQ(std::vector<std::string>{"EMPRESA1/" + nsu + "/1212"}, scheduled);

    // The next day has every number again: the counter goes on, and a
    // restart that day continues above what the day gave.
    clock.set_local(2026, 12, 13, 0, 5, 0);
    EXPECT_EQ(next_reversal_nsu(m), 980060u);
    start_at(0, 5, 13);
    EXPECT_EQ(next_reversal_nsu(m), 980061u);

    // A damaged mark is told and the floor used.
    dir.write(mark, std::string(32, 'x'));
    testing::AuditCapture damaged("inicializa");
    start_at(3, 0, 13);
    EXPECT_EQ(m.reversal_counter, 980180u);
    ASSERT_EQ(1u, damaged.texts.size());
    EXPECT_NE(std::string::npos, damaged.texts[0].find("Marca dos NSUs de estorno danificada"));
}

}  // namespace
}  // namespace taq
