#include "testutil/test_ports.h"
#include "leresp/leresp.h"
#include "montamsg/montamsg.h"

#include "montamsg/field_table.h"
#include "qx_clock.h"
#include "qx_filelock.h"
#include "pdv/abre_pdv.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/module_fixture_test_util.h"
#include "lifecycle/opening.h"
#include "testutil/request_test_util.h"
#include "tables/sample_installation.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace taq {
namespace {

// Composes a host message from (bit, value) pairs with the field table: an
// independent writer, so the test does not lean on the module's builder.
std::string compose(const std::string& type, const std::map<int, std::string>& fields)
{
    std::array<std::uint8_t, 16> bitmap{};
    bool secondary = false;
    for (const auto& [bit, v] : fields) {
        bitmap[(bit - 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((bit - 1) % 8));
        secondary |= bit > 64;
    }
    if (secondary) bitmap[0] |= 0x80;
    std::string out = type;
    char hex[3];
    for (int i = 0; i < (secondary ? 16 : 8); ++i) {
        std::snprintf(hex, sizeof hex, "%02X", bitmap[i]);
        out += hex;
    }
    for (const auto& [bit, v] : fields) {
        const hostmsg::FieldRow* row = hostmsg::field_row(bit);
        if (row == nullptr) continue;
        if (row->form == hostmsg::kLL) out += (v.size() < 10 ? "0" : "") + std::to_string(v.size());
        if (row->form == hostmsg::kLLL) {
            char b[4];
            std::snprintf(b, sizeof b, "%03zu", v.size());
            out += b;
        }
        out += v;
    }
    return out;
}

struct ReplyItems {
    std::uint8_t result = 0, code = 0;
    std::vector<std::pair<char, std::string>> items;
    std::string text(char tag) const
    {
        for (const auto& [t, v] : items)
            if (t == tag) return v;
        return "-";
    }
    int count(char tag) const
    {
        int n = 0;
        for (const auto& [t, v] : items) n += t == tag;
        return n;
    }
};

ReplyItems parse_reply(const std::vector<std::uint8_t>& r)
{
    ReplyItems out;
    if (r.size() < pdvrec::kArea) return out;
    out.result = r[pdvrec::kType];
    out.code = r[pdvrec::kSubtype];
    std::size_t pos = pdvrec::kArea;
    while (pos + 1 < r.size()) {
        std::size_t len = r[pos];
        if (len == 1 && r[pos + 1] == 'X') {  // long entry
            if (pos + 4 > r.size()) break;
            len = r[pos + 2] | (r[pos + 3] << 8);
            out.items.push_back({'X', std::string(reinterpret_cast<const char*>(r.data() + pos + 4), len)});
            pos += 4 + len;
            continue;
        }
        if (len == 0 || pos + 1 + len > r.size()) break;
        out.items.push_back({static_cast<char>(r[pos + 1]),
                             std::string(reinterpret_cast<const char*>(r.data() + pos + 2), len - 1)});
        pos += 1 + len;
    }
    return out;
}

class HostAnswerTest : public testing::ModuleFixture {
public:
    testing::AuditCapture lines{"trata_msg_host"};

    std::string pending(std::uint8_t trn_code, std::uint8_t status = txrec::kStatusPending)
    {
        return stored_transaction(trn_code, status);
    }
    void receive(const std::string& msg)
    {
        std::memcpy(m.host_message.data(), msg.data(), msg.size());
        m.host_length = static_cast<std::uint16_t>(msg.size());
        m.ports.requests->host_message(m);
    }
    std::map<int, std::string> answer(const std::string& nsu, const std::string& code)
    {
        return {{3, "003000"}, {11, nsu}, {12, "101010"}, {13, "1212"}, {39, code},
                {41, "TERM0001"}, {42, estab}, {127, "987654321"}};
    }
};

TEST_F(HostAnswerTest, ApprovedSaleWithReceiptIsAnsweredAndAwaitsConfirmation)
{
    const std::string nsu = pending(56);
    auto f = answer(nsu, "00");
    f[38] = "A1B2C3";
    f[62] = "FRECIBO DE VENDA@VALOR 1,50";
    receive(compose("0210", f));

    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    ReplyItems r = parse_reply(replies[0]);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(56, r.code);
    EXPECT_EQ("Transacao OK    ", r.text('D'));
    // Two receipt header lines of the company, an empty line, the text cut
    // at '@', and the trailer.
    EXPECT_EQ(6, r.count('I'));
    EXPECT_EQ(std::string(31, ' ') + "(Taqel)", r.items[6].second);
    const std::string h = r.text('H');
    ASSERT_EQ(85u, h.size());
    EXPECT_EQ("00", h.substr(0, 2));
    EXPECT_EQ("1212", h.substr(2, 4));
    EXPECT_EQ("101010", h.substr(6, 6));
    EXPECT_EQ("987654321", h.substr(12, 9));
    EXPECT_EQ(estab, h.substr(21, 15));
    EXPECT_EQ("A1B2C3", h.substr(36, 6));
    EXPECT_EQ("VALMORO         ", h.substr(61, 16));
    EXPECT_EQ(nsu, h.substr(77, 6));
    EXPECT_EQ("52", h.substr(83, 2));
    EXPECT_EQ("1212" + nsu + "52", r.text('Z'));

    TxRecordPair rec = stored(nsu);
    EXPECT_EQ(txrec::kStatusAwaitingConfirmation, txrec::byte(rec.main, txrec::status));
    EXPECT_EQ("00", txrec::text(rec.main, txrec::response_code));
    EXPECT_EQ("987654321", txrec::text(rec.main, txrec::host_nsu));
    EXPECT_EQ(0u, m.timeouts.size());
    // The answered sale is now the establishment's last transaction.
    auto last = m.last_transactions.summary(estab);
    ASSERT_TRUE(last);
    EXPECT_EQ("00300000" + nsu + "09987654321", last->substr(0, 25));
    std::string summary = m.companies.at(slot).last_summary;
    EXPECT_EQ("00300000" + nsu + "09987654321", summary.substr(0, 25));
}

TEST_F(HostAnswerTest, AnswersThatAreNotProcessed)
{
    struct Case {
        const char* name;
        std::uint8_t status;
        std::map<int, std::string> extra;
        bool known_nsu;
        std::size_t entries_left;
        const char* line;
    };
    const Case cases[] = {
        // An approval without a receipt keeps its time-out entry: the
        // time-out answers the PDV and reverses the authorization.
        {"approval without receipt", txrec::kStatusPending, {}, true, 1, nullptr},
        {"record no longer pending", txrec::kStatusFinal, {{62, "FOK"}}, true, 0, nullptr},
        {"unknown NSU", txrec::kStatusPending, {{62, "FOK"}}, false, 1, "Nao achou na procura_tab_timeout"},
    };
    for (const Case& c : cases) {
        m.timeouts.clear();
        lines.texts.clear();
        const std::string nsu = pending(56, c.status);
        auto f = answer(c.known_nsu ? nsu : "999999", "00");
        f.insert(c.extra.begin(), c.extra.end());
        receive(compose("0210", f));
        EXPECT_TRUE(pdv.take_replies().empty()) << c.name;
        EXPECT_EQ(c.entries_left, m.timeouts.size()) << c.name;
        EXPECT_EQ(c.status, txrec::byte(stored(nsu).main, txrec::status)) << c.name;
        if (c.line) {
            ASSERT_FALSE(lines.texts.empty()) << c.name;
            EXPECT_NE(std::string::npos, lines.texts.back().find(c.line)) << lines.texts.back();
        }
    }
}

// A receipt the PDV cannot print (its first line is wider than the PDV's
// receipt width) is left out, with a trace line, and the approval is
// answered with a reply that still parses to its end.
TEST_F(HostAnswerTest, AnApprovalWhoseReceiptCannotBePrintedIsAnsweredWithoutIt)
{
    const std::string nsu = pending(56);
    auto f = answer(nsu, "00");
    f[62] = "F" + std::string(41, 'X') + "@SEGUNDA LINHA";
    f[63] = "035005OPCAO";
    receive(compose("0210", f));

    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    const std::vector<std::uint8_t>& reply = replies[0];
    const std::size_t area = reply[pdvrec::kAreaLength] | (reply[pdvrec::kAreaLength + 1] << 8);
    ASSERT_EQ(reply.size(), pdvrec::kArea + area);
    ReplyItems r = parse_reply(reply);
    std::size_t walked = pdvrec::kArea;
    for (const auto& [tag, v] : r.items) walked += 2 + v.size();
    EXPECT_EQ(reply.size(), walked) << "every item parses up to the end of the area";
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(1, r.count('I')) << "only the trailer line";
    EXPECT_EQ(0, r.count('/'));
    EXPECT_EQ(85u, r.text('H').size());
    EXPECT_EQ("1212" + nsu + "52", r.text('Z'));
    EXPECT_EQ(txrec::kStatusAwaitingConfirmation, txrec::byte(stored(nsu).main, txrec::status));
    EXPECT_EQ(0u, m.timeouts.size());
    ASSERT_FALSE(lines.texts.empty());
    EXPECT_NE(std::string::npos, lines.texts.back().find("Recibo ignorado: primeira linha de 41 colunas"))
        << lines.texts.back();
}

// An answer closes only a transaction whose request it answers; any other
// message type with the same NSU is dropped with a line, and the transaction
// keeps waiting for its own answer or its time-out.
TEST_F(HostAnswerTest, AnswersOfAnotherMessageTypeAreDropped)
{
    struct Case {
        std::uint8_t trn_code;  // 56: a sale sent as an 0200; 1: an opening sent as an 0800
        bool reversal;          // the entry is an 0420's
        const char* answer;
        const char* sent;
    };
    const Case cases[] = {
        {56, false, "0810", "0200"}, {56, false, "0230", "0200"}, {56, false, "0410", "0200"},
        {56, false, "0110", "0200"}, {56, false, "0430", "0200"}, {56, false, "0510", "0200"},
        {1, false, "0210", "0800"},  {56, true, "0210", "0420"},  {54, false, "0210", "0400"},
    };
    for (const Case& c : cases) {
        m.timeouts.clear();
        lines.texts.clear();
        const std::string nsu = pending(c.trn_code);
        if (c.reversal) {
            TimeoutEntry e = m.timeouts.at(0);
            e.reversal = 1;
            e.reversed_nsu = nsu;
            m.timeouts.clear();
            ASSERT_TRUE(m.timeouts.insert(e));
        }
        auto f = answer(nsu, "00");
        f[62] = "FOK";
        receive(compose(c.answer, f));
        const std::string what = std::string(c.answer) + " to " + c.sent;
        EXPECT_TRUE(pdv.take_replies().empty()) << what;
        EXPECT_TRUE(host.take_sent().empty()) << what;
        EXPECT_EQ(1u, m.timeouts.size()) << what;
        EXPECT_EQ(txrec::kStatusPending, txrec::byte(stored(nsu).main, txrec::status)) << what;
        EXPECT_EQ(kCompanyOpen, m.companies.at(slot).state) << what;
        ASSERT_FALSE(lines.texts.empty()) << what;
        EXPECT_NE(std::string::npos,
                  lines.texts.back().find(std::string("Resposta ") + c.answer + " nao corresponde ao pedido " + c.sent))
            << lines.texts.back();
    }
}

// The time from a request's sending to its answer is counted per company
// in the histogram's buckets; an 0430 matched to its 0420 counts as a
// reversal acknowledged, and an answer matched to no request counts nowhere.
TEST_F(HostAnswerTest, AnswerTimesAndReversalAcknowledgementsAreCounted)
{
    const struct {
        std::chrono::milliseconds took;
        bool reversal;
    } answers[] = {{std::chrono::milliseconds(80), false},
                   {std::chrono::milliseconds(1200), false},
                   {std::chrono::milliseconds(45000), true}};
    for (const auto& a : answers) {
        m.timeouts.clear();
        const std::string nsu = pending(trncode::kSaleRead);
        if (a.reversal) {
            TimeoutEntry e = m.timeouts.at(0);
            e.reversal = 1;
            e.reversed_nsu = nsu;
            m.timeouts.clear();
            ASSERT_TRUE(m.timeouts.insert(e));
        }
        clock.advance(a.took);
        auto f = answer(nsu, "00");
        f[62] = "FRECIBO";
        receive(compose(a.reversal ? "0430" : "0210", f));
        ASSERT_EQ(0u, m.timeouts.size()) << a.took.count();
    }
    receive(compose("0210", answer("999999", "00")));  // for no request

    const TimeoutTable::HostFigures f = m.timeouts.figures().at("EMPRESA1");
    EXPECT_EQ(3u, f.answers.count);
    EXPECT_EQ(80u + 1200u + 45000u, f.answers.sum_ms);
    // Bounds 100 250 500 1000 2000 3000 5000 10000 20000 30000 ms, cumulative.
    EXPECT_EQ((std::array<std::uint64_t, kAnswerBoundsMs.size()>{1, 1, 1, 1, 2, 2, 2, 2, 2, 2}), f.answers.within);
    EXPECT_EQ(1u, f.reversals_sent);
    EXPECT_EQ(1u, f.reversals_acknowledged);
    EXPECT_EQ(1u, m.timeouts.figures().size());
}

// Each kind of transaction is closed by the answer to the message its code
// sends; an approval awaits the PDV's confirmation only where the kind asks
// for one. The pre-authorization is stored under the codes of its entry
// modes, whose template is the reported code's.
TEST_F(HostAnswerTest, EachKindIsClosedByTheAnswerToItsOwnMessage)
{
    struct Case {
        std::uint8_t trn_code;
        const char* answer;
        const char* response;
        std::uint8_t status;
    };
    const Case cases[] = {
        {trncode::kPreAuthRead, "0110", "00", txrec::kStatusFinal},
        {trncode::kPreAuthTyped, "0110", "05", txrec::kStatusFinal},
        {trncode::kCardCheck, "0110", "00", txrec::kStatusFinal},
        {trncode::kPreAuthCompletion, "0210", "00", txrec::kStatusAwaitingConfirmation},
        {trncode::kSaleK, "0210", "00", txrec::kStatusAwaitingConfirmation},
        {trncode::kInsurance, "0510", "00", txrec::kStatusFinal},
        {trncode::kCpfInquiry, "0510", "05", txrec::kStatusFinal},
        {trncode::kCancelRead, "0410", "00", txrec::kStatusAwaitingConfirmation},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.answer) + " code " + std::to_string(c.trn_code);
        m.timeouts.clear();
        const std::string nsu = pending(c.trn_code);
        auto f = answer(nsu, c.response);
        f[62] = "FRECIBO";
        receive(compose(c.answer, f));
        auto replies = pdv.take_replies();
        ASSERT_EQ(1u, replies.size()) << what;
        EXPECT_EQ(c.trn_code, parse_reply(replies[0]).code) << what;
        EXPECT_EQ(c.status, status_of(nsu)) << what;
        EXPECT_EQ(0u, m.timeouts.size()) << what;
    }
}

TEST_F(HostAnswerTest, AnApprovalThatChangesTheAmountIsKeptWithAWarning)
{
    const std::string nsu = pending(56);
    auto f = answer(nsu, "00");
    f[4] = "000000000999";
    f[62] = "FOK";
    receive(compose("0210", f));
    EXPECT_EQ(1u, pdv.take_replies().size());
    bool warned = false;
    for (const std::string& t : lines.texts)
        warned |= t.find("Aviso: bit 4 da resposta [000000000999] difere do pedido [000000000150]") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST_F(HostAnswerTest, DenialsShowTheirTextAndCode)
{
    const std::pair<const char*, const char*> codes[] = {{"51", "51"}, {"05", "05 Suspenso     "}};
    for (const auto& [code, text] : codes) {
        const std::string nsu = pending(56);
        auto f = answer(nsu, code);
        f[62] = "FRECUSADO";
        receive(compose("0210", f));
        auto replies = pdv.take_replies();
        ASSERT_EQ(1u, replies.size());
        ReplyItems r = parse_reply(replies[0]);
        EXPECT_EQ(std::atoi(code), r.result);
        EXPECT_EQ("RECUSADO", r.text('D')) << "bit 62 replaces the display text";
        EXPECT_EQ(1, r.count('I')) << "only the trailer line";
        EXPECT_EQ(std::string("0042") + "000000000" + code, r.text('Q'));
        EXPECT_EQ(txrec::kStatusFinal, txrec::byte(stored(nsu).main, txrec::status));
        // Without bit 62 the table's text is shown.
        const std::string nsu2 = pending(56);
        receive(compose("0210", answer(nsu2, code)));
        replies = pdv.take_replies();
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(text, parse_reply(replies[0]).text('D'));
    }
}

TEST_F(HostAnswerTest, OpeningAnswerCompletesTheOpeningAndHandlesParkedRequests)
{
    m.companies.at(slot).state = kCompanyOpeningSent;
    m.companies.at(slot).load_state = 0;
    m.request = testing::make_request({}, 1, 56, "TERM0002", "EMPRESA1");
    ASSERT_EQ(0, m.carrying(park_current_request, slot));
    m.request.clear();
    const std::string nsu = pending(1);
    receive(compose("0810", answer(nsu, "00")));
    EXPECT_EQ(kCompanyOpen, m.companies.at(slot).state);
    EXPECT_EQ(1, m.companies.at(slot).load_state);
    // The parked request (a sale without its fields) is handled again: its
    // terminal is answered.
    std::vector<std::vector<std::uint8_t>> handled = pdv.take_replies();
    ASSERT_EQ(1u, handled.size());
    EXPECT_EQ("TERM0002", std::string(reinterpret_cast<const char*>(handled[0].data() + pdvrec::kTerminal), 8));
    EXPECT_EQ(0u, m.timeouts.size());
    EXPECT_EQ(txrec::kStatusFinal, txrec::byte(stored(nsu).main, txrec::status));

    // Refused: the company opens again later; its parked requests are told.
    m.companies.at(slot).state = kCompanyOpeningSent;
    m.request = testing::make_request({}, 1, 56, "TERM0003", "EMPRESA1");
    ASSERT_EQ(0, m.carrying(park_current_request, slot));
    m.request.clear();
    const std::string nsu2 = pending(1);
    receive(compose("0810", answer(nsu2, "12")));
    EXPECT_EQ(kCompanyReopenDue, m.companies.at(slot).state);
    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ("Servico indisp.", parse_reply(replies[0]).text('D'));
}

TEST_F(HostAnswerTest, HostQueriesAreAnsweredWithA0610)
{
    const std::string nsu = pending(56);
    struct Case {
        std::string referenced;
        const char* code;
    };
    const Case cases[] = {{nsu, "09"}, {"999998", "80"}};
    for (const Case& c : cases) {
        receive(compose("0600", {{3, "990000"}, {11, "000001"}, {13, "1212"}, {42, estab}, {125, c.referenced}}));
        auto sent = host.take_sent();
        ASSERT_EQ(1u, sent.size()) << c.referenced;
        EXPECT_EQ(1, sent[0].type);
        // The driver's header names the transaction asked about, found or
        // not, as every frame of the module does.
        EXPECT_EQ("00" + c.referenced, sent[0].header);
        const std::string msg(sent[0].bytes.begin(), sent[0].bytes.end());
        EXPECT_EQ("0610", msg.substr(0, 4));
        EXPECT_NE(std::string::npos, msg.find(c.code)) << msg;
    }
    // Before start-up has registered the establishments nothing is sent.
    m.establishments_ready = 0;
    receive(compose("0600", {{3, "990000"}, {11, "000001"}, {13, "1212"}, {42, estab}, {125, nsu}}));
    EXPECT_TRUE(host.take_sent().empty());
}

// A sale whose check value was lost with its log's check file is damage: the
// host's query gets what a record that cannot be used gets, never the
// sale's own state.
TEST_F(HostAnswerTest, AQueryForASaleWhoseCheckFileWasDeletedIsNotAnsweredAsIntact)
{
    const std::string nsu = pending(56);
    int removed = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.path().extension() == ".chk") removed += std::filesystem::remove(e.path()) ? 1 : 0;
    ASSERT_EQ(1, removed);
    receive(compose("0600", {{3, "990000"}, {11, "000001"}, {13, "1212"}, {42, estab}, {125, nsu}}));
    auto sent = host.take_sent();
    ASSERT_EQ(1u, sent.size());
    const std::string msg(sent[0].bytes.begin(), sent[0].bytes.end());
    EXPECT_EQ("0610", msg.substr(0, 4));
    EXPECT_NE(std::string::npos, msg.find("80")) << msg;
}

// What an answer leads to is returned, in order, and nothing of it is done
// by the handler: the record takes the answer, the steps wait for the
// runtime.
TEST_F(HostAnswerTest, AnswersReturnWhatFollows)
{
    struct Case {
        const char* name;
        std::uint8_t trn_code;
        const char* type;
        const char* code;
        const char* table_code;   // bit 71; none when empty
        std::vector<std::size_t> steps;   // the FollowUp alternatives, in order
    };
    auto kind = []<typename Step>(Step) { return FollowUp(std::in_place_type<Step>).index(); };
    const std::size_t reply = kind(SendReply{}), opened = kind(CompanyOpened{}), reopen = kind(ReopenCompany{}),
                      start_load = kind(StartTableLoad{});
    const Case cases[] = {
        {"approved sale", 56, "0210", "00", "", {reply}},
        {"approved sale announcing tables", 56, "0210", "00", "00000001", {reply, start_load}},
        {"refused sale", 56, "0210", "05", "", {reply}},
        {"opening answered", 1, "0810", "00", "", {opened}},
        {"opening refused", 1, "0810", "12", "", {reopen}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.companies.at(slot).state = kCompanyOpeningSent;
        m.companies.at(slot).load_state = loadstate::kNotOpened;
        m.timeouts.clear();
        auto f = answer(pending(c.trn_code), c.code);
        f[62] = "FRECIBO";
        if (*c.table_code) f[71] = c.table_code;
        const std::string msg = compose(c.type, f);
        std::memcpy(m.host_message.data(), msg.data(), msg.size());
        m.host_length = static_cast<std::uint16_t>(msg.size());
        Outcome o = trata_msg_host(m, m.ports_impl.table_load());
        std::vector<std::size_t> kinds;
        for (const FollowUp& step : o.steps) kinds.push_back(step.index());
        EXPECT_EQ(c.steps, kinds);
        EXPECT_TRUE(pdv.take_replies().empty());
        EXPECT_TRUE(host.take_sent().empty());
        EXPECT_EQ(kCompanyOpeningSent, m.companies.at(slot).state);
        if (!kinds.empty() && kinds[0] == reply) {
            EXPECT_EQ(std::string("TERM0001"),
                      std::string(reinterpret_cast<const char*>(std::get<SendReply>(o.steps[0]).bytes.data() +
                                                                pdvrec::kTerminal),
                                  8));
        }
        clear_after_message(m);
    }
}

// The table load's parts of the answers reach the load: the table code of
// an answer starts it once the answer is given; the page number and the
// data of a page's 0810 are taken and the next page is asked for.
TEST_F(HostAnswerTest, TableLoadPartsReachTheLoad)
{
    auto f = answer(pending(56), "00");
    f[62] = "FOK";
    f[71] = "00000001";
    receive(compose("0210", f));
    EXPECT_EQ(loadstate::kSetupPages, m.companies.at(slot).load_state);
    std::vector<SentHostMessage> sent = host.take_sent();
    ASSERT_EQ(1u, sent.size());
    ReceivedFields first;
    ASSERT_TRUE(split_message(sent[0].bytes, first));
    EXPECT_EQ("701", first.text(70));
    // The sale's answer, then the display while the pages come.
    auto replies = pdv.take_replies();
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ("Aguarde processamento", parse_reply(replies[1]).text('D'));

    auto o = answer(std::string(first.text(11)), "00");
    o[62] = "0PAGE";
    o[63] = "MORE";
    o[81] = "0000000001";
    receive(compose("0810", o));
    const CompanySlot& s = m.companies.at(slot);
    EXPECT_EQ("0000000001", s.page_indicator);
    ASSERT_TRUE(s.load_buffer);
    EXPECT_EQ("0PAGEMORE", std::string(s.load_buffer->begin(), s.load_buffer->end()));
    sent = host.take_sent();
    ASSERT_EQ(1u, sent.size());
    ReceivedFields next;
    ASSERT_TRUE(split_message(sent[0].bytes, next));
    EXPECT_EQ("0000000001", next.text(81));
}

TEST_F(HostAnswerTest, ASaleIsAnsweredUnderTheLogLockTakenForItsRead)
{
    // While the answer's handlers run, no other descriptor (another process,
    // another thread's operation) can lock the record's log files, so the
    // record cannot change between its read and the answer written into it.
    const std::string nsu = pending(56);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        const bool log_file = name.rfind("LOG_", 0) == 0 || name.rfind("EXT_", 0) == 0;
        if (log_file && e.path().extension() != ".nsu" && e.path().extension() != ".chk")
            files.push_back(e.path().string());
    }
    ASSERT_EQ(2u, files.size());
    // The answer's amount differs from the request's: the warning is
    // written while the record is being answered, and the files are tried
    // then.
    std::vector<QxStatus> during;
    TraceHandler probe;
    probe.callback = [&](const TraceMessage& msg) {
        for (const TraceComponent& c : msg.chain) {
            if (c.tag != TraceTag::GravaAudit) continue;
            if (std::string_view(reinterpret_cast<const char*>(c.data), c.length).rfind("Aviso: bit 4", 0) != 0) continue;
            for (const std::string& path : files) {
                const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                during.push_back(fd < 0 ? QX_ERROR_GENERIC : qx::lock_first_byte(fd));
                if (fd >= 0) ::close(fd);
            }
        }
        return 0;
    };
    const int probe_id = TraceRegistry::instance().add(std::move(probe));
    auto f = answer(nsu, "00");
    f[4] = "000000000999";
    f[62] = "FRECIBO";
    f[71] = "00000000";
    receive(compose("0210", f));
    TraceRegistry::instance().remove(probe_id);
    EXPECT_EQ((std::vector<QxStatus>{QX_EACCES, QX_EACCES}), during);
    EXPECT_EQ(1u, pdv.take_replies().size());
    EXPECT_EQ(txrec::kStatusAwaitingConfirmation, txrec::byte(stored(nsu).main, txrec::status));
    // Once answered, the files are free again.
    for (const std::string& path : files) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(QX_OK, qx::lock_first_byte(fd)) << path;
        ::close(fd);
    }
}

TEST_F(HostAnswerTest, MessagesThatCannotBeReadAreDropped)
{
    receive("9999" + std::string(16, '0'));
    ASSERT_FALSE(lines.texts.empty());
    EXPECT_EQ("99990000000000000000", lines.texts.back());
    receive("0210F0");
    EXPECT_EQ("Nao foi possivel analisar a mensagem recebida. [0210]", lines.texts.back());
    EXPECT_TRUE(pdv.take_replies().empty());
}

TEST(PrintBufferLimit, EntriesPastTheLimitAreDropped)
{
    PrintBuffer b;
    const std::string line(40, 'L');
    int kept = 0;
    while (b.append('I', line, false)) ++kept;
    EXPECT_EQ(8998 / 42, kept);
    EXPECT_LE(b.bytes().size(), PrintBuffer::kLimit);
    EXPECT_TRUE(b.append('I', "", false) || b.bytes().size() + 2 > PrintBuffer::kLimit);
    EXPECT_EQ("51", response_text("51"));
    EXPECT_EQ("Transacao OK    ", response_text("00"));
}

}  // namespace
}  // namespace taq
