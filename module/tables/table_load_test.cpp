// The table load driven through trata_msg_host with the host stand-in's
// pager answering the module's 0800s in-process.
#include "tables/table_load.h"

#include "host_wire.h"
#include "leresp/leresp.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/opening.h"
#include "qx_inifile.h"
#include "tables/emv_files.h"
#include "tables/load_records.h"
#include "tables/table_set.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/module_fixture_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace taq {
namespace {

namespace fs = std::filesystem;

// Fixture that drives the module as the host would. receive() feeds one host message in.
// play_host() takes every message the module sent, answers each through standin::answer_for and
// feeds the answers back, until a round sends nothing. page_requests collects the load requests
// seen on the way.
class TableLoadTest : public testing::ModuleFixture {
public:
    // The NSU given to each answer. It is pre-incremented at every use, so the first answer
    // carries 500001, and it keeps growing across a test so that no two answers share an NSU.
    unsigned host_nsu = 500000;
    // Entries read like "701:0000000001". Requests whose bit 70 is "001" are not recorded. A
    // request without bit 81 leaves the part after the colon empty, as in "701:".
    std::vector<std::string> page_requests;   // bit 70 + bit 81 of every load request

    // Hands msg to the module as if it came from the host: the bytes go into m.host_message and
    // their length into host_length. The requests port handles the message, and
    // clear_after_message follows it, as after every message the tests send.
    void receive(const std::string& msg)
    {
        std::memcpy(m.host_message.data(), msg.data(), msg.size());
        m.host_length = static_cast<std::uint16_t>(msg.size());
        m.ports.requests->host_message(m);
        clear_after_message(m);
    }
    // Answers what the module sent until it sends nothing more.
    void play_host(standin::HostBehaviour& how)
    {
        // Each round takes all that was sent since the last round, and the answers may make the
        // module send more, which the next round takes. The bound of 1000 rounds turns an exchange
        // that never ends into the failure below.
        for (int round = 0; round < 1000; ++round) {
            std::vector<SentHostMessage> sent = host.take_sent();
            if (sent.empty()) return;
            for (const SentHostMessage& s : sent) {
                ReceivedFields in;
                // ASSERT inside a void helper returns from play_host on failure, so a message that
                // does not split stops the whole exchange.
                ASSERT_TRUE(split_message(s.bytes, in));
                // The message type is its first four bytes, the part before the fields that
                // split_message parses.
                const std::string type(reinterpret_cast<const char*>(s.bytes.data()), 4);
                // Openings and page requests name their own NSU (bit 11) in
                // the driver header.
                if (type == "0800") EXPECT_EQ(s.header, "00" + std::string(in.text(11)));
                // Openings ("001") are left out, so page_requests holds only the load's page
                // requests, in the order they were sent.
                if (in.text(70) != "001") page_requests.push_back(std::string(in.text(70)) + ":" + std::string(in.text(81)));
                // answer_for is given the same bit 13 and bit 12 values the tests use in their
                // composed answers. When it returns nothing, that message goes unanswered.
                if (auto a = standin::answer_for(type, in, how, "1212", "101010", ++host_nsu)) receive(*a);
            }
        }
        // Reached only when 1000 rounds in a row each sent something.
        FAIL() << "the module never stopped asking";
    }
    // A sale whose answer announces tables; then the host serves set.
    void load_after_sale(const tableset::TableSet& set)
    {
        // The pager lives only in this function, and how.tables points at it, so it serves pages
        // only during the play_host call below.
        standin::TablePager pager(set);
        standin::HostBehaviour how;
        how.announce_tables = true;
        how.tables = &pager;
        const std::string nsu = stored_transaction(56);
        // A 0210 of a sale with bit 71 set to the announced table code: this announcement is what
        // starts the load once the answer has been passed to the PDV.
        receive(standin::compose_message("0210", {{3, "003000"}, {11, nsu}, {12, "101010"}, {13, "1212"}, {39, "00"},
                                                  {41, "TERM0001"}, {42, estab}, {62, "FCOMPROVANTE"},
                                                  {71, standin::kAnnouncedTableCode}, {127, "1"}}));
        // The sale's own reply is dropped, so callers see only what the load produced.
        pdv.take_replies();
        play_host(how);
    }
    // A forced load from TERM0001 served from set; the PDV replies.
    std::vector<std::vector<std::uint8_t>> forced_load(const tableset::TableSet& set)
    {
        // Same set-up as load_after_sale, but the opening that the forced load sends is what the
        // pager's host answers with the announcement.
        standin::TablePager pager(set);
        standin::HostBehaviour how;
        how.announce_tables = true;
        how.tables = &pager;
        ask_forced_load();
        play_host(how);
        return pdv.take_replies();
    }
    // TERM0001 asks for a forced load: its opening goes to the host.
    void ask_forced_load()
    {
        // The current company and the idle load state must be set before EnviaCargaForcada runs. A
        // load state left over from an earlier case would otherwise shape what the request does.
        m.request = testing::make_request({"31"}, 1, 240, "TERM0001", "EMPRESA1");
        m.current_company = slot;
        company().load_state = loadstate::kIdle;
        std::string refusal;
        // carrying() returns whether the request was taken and fills refusal otherwise. The
        // refusal is printed on failure.
        EXPECT_TRUE(m.carrying(EnviaCargaForcada, refusal)) << refusal;
        clear_after_message(m);
    }
    // The one message the module sent since the last look, split.
    ReceivedFields sent_once()
    {
        // Kept as a member, so a test can still look at the raw bytes after the split.
        last_sent = host.take_sent();
        ReceivedFields in;
        // Exactly one message is expected. When none was sent, the returned fields stay empty and
        // the split is skipped.
        EXPECT_EQ(1u, last_sent.size());
        if (!last_sent.empty()) EXPECT_TRUE(split_message(last_sent[0].bytes, in));
        return in;
    }
    std::vector<SentHostMessage> last_sent;
    // Raw text of the published tables, compared before and after a load to prove a failure left
    // the file untouched.
    std::string tables_file() { return dir.read("config/valmoro/EMPRESA1/valmoro.ini"); }
    CompanySlot& company() { return m.companies.at(slot); }
};

// Reads the first item after the header. The byte at kArea is the item's length, counting its tag
// byte; the tag follows, then the text. For "Aguarde processamento" (21 characters) the length
// byte is 22 and the text is 22 - 1 bytes.
std::string reply_text(const std::vector<std::uint8_t>& r)
{
    // The 'D' item follows the header.
    if (r.size() < pdvrec::kArea + 2) return {};
    return std::string(reinterpret_cast<const char*>(r.data() + pdvrec::kArea + 2), r[pdvrec::kArea] - 1);
}

TEST_F(TableLoadTest, AnnouncedTablesAreLoadedPublishedAndTakenByTheCompany)
{
    testing::AuditCapture closing("TrataResp0800");
    // The counts chosen here (30 products, 6 AIDs, 60 plans) are the ones checked below on the
    // company's new tables.
    const tableset::TableSet set = tableset::sample({.products = 30, .ranges_per_product = 3, .aids = 6, .cakeys = 5, .plans = 60});
    load_after_sale(set);

    EXPECT_EQ(loadstate::kIdle, company().load_state);
    ASSERT_TRUE(company().tables);
    EXPECT_EQ(30u, company().tables->products.count());
    EXPECT_EQ(6u, company().tables->aids.count());
    EXPECT_EQ(60u, company().tables->insurance.count());
    EXPECT_EQ("001", company().tables->insurance_version);
    // The temporary file is gone, because the closing renamed it over valmoro.ini.
    EXPECT_FALSE(fs::exists("config/valmoro/EMPRESA1/valmoro.tmp"));
    // What was published loads again on its own, "ht" included.
    CompanyTables reread;
    // An independent parse of the published file: it loads only if the integrity value written at
    // the closing still matches.
    EXPECT_TRUE(load_company_tables("config/valmoro/EMPRESA1/valmoro.ini", reread).ok);
    EXPECT_EQ(6, qx::ini::get_int("config/empresas/EMPRESA1/TAB_0052.emv", "geral", "numeroaid", 0));
    // The version ends in 01, the first of the day, because this company had no earlier EMV files
    // that day.
    EXPECT_EQ("1212202601", qx::ini::get_string("config/empresas/EMPRESA1/geral.emv", "Geral", "VersaoTabela", "", 32));
    // Setup pages, then insurance pages; each next request carries the last
    // page indicator.
    const std::size_t setup = tableset::setup_pages(set).size();
    ASSERT_EQ(setup + 2, page_requests.size());
    EXPECT_EQ("701:", page_requests[0]);
    EXPECT_EQ("701:0000000001", page_requests[1]);
    EXPECT_EQ("770:", page_requests[setup]);
    EXPECT_EQ("770:0000000001", page_requests[setup + 1]);
    // The sale's terminal has its answer already: what goes out now is the
    // company's new BIN list for the switch's PDV manager (subtype 254).
    for (const auto& r : pdv.take_replies()) EXPECT_EQ(254, r[pdvrec::kSubtype]);
}

TEST_F(TableLoadTest, AForcedLoadIsAnsweredWithItsOutcome)
{
    std::vector<std::vector<std::uint8_t>> replies = forced_load(tableset::sample());
    // "Aguarde processamento" while the pages come (a display: no response
    // block), the terminal's one answer, then the company's new BIN list for
    // the switch's PDV manager (subtype 254).
    ASSERT_EQ(3u, replies.size());
    EXPECT_EQ("Aguarde processamento", reply_text(replies[0]));
    // The display reply is only the header plus the length byte, the tag and 21 characters, with
    // no response block.
    EXPECT_EQ(pdvrec::kArea + 2 + 21, replies[0].size()) << "the display item alone";
    EXPECT_EQ(trncode::kForcedLoad, replies[0][pdvrec::kSubtype]);
    EXPECT_EQ(replyresult::kOk, replies[1][pdvrec::kType]);
    EXPECT_EQ("Carga OK", reply_text(replies[1]));
    EXPECT_EQ(254, replies[2][pdvrec::kSubtype]);
    // The forced-load flag is cleared once the terminal has had its answer.
    EXPECT_EQ(0, company().forced_load);

    tableset::TableSet broken = tableset::sample();
    // With no insurance plan the closing finds the load incomplete. There are then only two
    // replies, because no new tables means no BIN list.
    broken.plans.clear();
    replies = forced_load(broken);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ("Aguarde processamento", reply_text(replies[0]));
    EXPECT_EQ(replyresult::kRefused, replies[1][pdvrec::kType]);
    EXPECT_EQ("Erro na carga [2]", reply_text(replies[1]));
    EXPECT_EQ(loadstate::kFailed, company().load_state);
    EXPECT_EQ(0, company().forced_load);
}

// Each broken set fails with its log line; the old file and the old tables
// stay, and no temporary file is left.
TEST_F(TableLoadTest, ABrokenTableSetFailsAndLeavesTheOldTables)
{
    // function names the function whose log lines are captured, and line is the exact text one of
    // them must have.
    struct Case {
        const char* what;
        std::function<void(tableset::TableSet&)> spoil;
        const char* function;
        const char* line;
    };
    // drop(code) builds a spoiler that removes every record whose first character is code.
    auto drop = [](char code) {
        return [code](tableset::TableSet& s) {
            std::erase_if(s.records, [code](const std::string& r) { return r[0] == code; });
        };
    };
    // Each case removes records from the sample or adds one malformed record, so that one
    // particular check in the setup parsing or in the closing fails and logs its line.
    const Case cases[] = {
        {"no insurance plan", [](tableset::TableSet& s) { s.plans.clear(); }, "EncerraCargaTabelas",
         "Erro: Tabela incompleta (EMPRESA1) Seguro"},
        {"no AID, no DUKPT entry",
         [&](tableset::TableSet& s) {
             drop('1')(s);
             drop('8')(s);
         },
         "EncerraCargaTabelas", "Erro: Tabela incompleta (EMPRESA1) 1:AID 8:DUKPT"},
        {"first tag list of 100", [](tableset::TableSet& s) { s.records.push_back("7001100" + std::string(100, 'A') + "000"); },
         "ProcessaTabelaSetup", "Erro: Problema ao continuar a carga de tabelas T71"},
        {"second tag list length not a number", [](tableset::TableSet& s) { s.records.push_back("7001002AB0x9"); },
         "ProcessaTabelaSetup", "Erro: Problema ao continuar a carga de tabelas T72"},
        {"50 transactions of a product", [](tableset::TableSet& s) { s.records.push_back("900150" + std::string(100, '0')); },
         "ProcessaTabelaSetup", "Erro: Problema ao continuar a carga de tabelas T9"},
        {"table code 3", [](tableset::TableSet& s) { s.records.push_back("3" + std::string(40, '0')); },
         "ProcessaTabelaSetup", "Erro: Registro de tabela invalido"},
        {"last record cut short", [](tableset::TableSet& s) { s.records.push_back("0001PRODUTO"); },
         "ProcessaTabelaSetup", "Erro nos dados recebidos na carga"},
    };
    const std::string before = tables_file();
    // The pointer is compared rather than the contents: a failed load must not replace the
    // company's tables object at all.
    const CompanyTables* old_tables = company().tables.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::AuditCapture lines(c.function);
        tableset::TableSet set = tableset::sample();
        c.spoil(set);
        load_after_sale(set);
        EXPECT_EQ(loadstate::kFailed, company().load_state);
        EXPECT_NE(std::find(lines.texts.begin(), lines.texts.end(), c.line), lines.texts.end())
            << (lines.texts.empty() ? "" : lines.texts.back());
        EXPECT_EQ(before, tables_file());
        EXPECT_EQ(old_tables, company().tables.get());
        EXPECT_FALSE(fs::exists("config/valmoro/EMPRESA1/valmoro.tmp"));
        // A failed load publishes no EMV table file.
        EXPECT_FALSE(fs::exists("config/empresas/EMPRESA1/TAB_0052.emv"));
        company().load_state = loadstate::kIdle;   // the next announcement is taken
    }
}

// The EMV files follow the tables they derive from: a load whose file cannot
// take the place of "valmoro.ini" fails and publishes none.
TEST_F(TableLoadTest, TablesThatCannotTakeTheirPlacePublishNoEmvFile)
{
    // The real file is moved aside, and a directory that holds a file takes its place. Renaming a
    // file over that path fails, so the closing fails at its last step.
    fs::rename("config/valmoro/EMPRESA1/valmoro.ini", "valmoro.keep");
    fs::create_directories("config/valmoro/EMPRESA1/valmoro.ini/x");   // no rename replaces it
    testing::AuditCapture lines("EncerraCargaTabelas");
    load_after_sale(tableset::sample());
    EXPECT_EQ(loadstate::kFailed, company().load_state);
    ASSERT_FALSE(lines.texts.empty());
    // find(...) == 0 means the first captured line starts with the rename failure text.
    EXPECT_EQ(0u, lines.texts[0].find("Erro: Nao foi possivel renomear")) << lines.texts[0];
    // Neither EMV file exists after the failed rename, and no temporary file is left.
    EXPECT_FALSE(fs::exists("config/empresas/EMPRESA1/TAB_0052.emv"));
    EXPECT_FALSE(fs::exists("config/empresas/EMPRESA1/geral.emv"));
    EXPECT_FALSE(fs::exists("config/valmoro/EMPRESA1/valmoro.tmp"));
}

TEST_F(TableLoadTest, APageOutOfSequenceIsAskedForAgainAndItsDataDropped)
{
    testing::AuditCapture lines("PegaNumCarga");
    tableset::TableSet set = tableset::sample();
    // A page size of 500 splits the setup data over several pages. bad_page_number makes the pager
    // send its second page under a wrong number, once.
    set.page_size = 500;
    set.bad_page_number = 2;
    load_after_sale(set);
    // The refusal is logged exactly once, because the repeated page comes correctly numbered.
    EXPECT_EQ(std::vector<std::string>{"Numero de pagina incorreto"}, lines.texts);
    // Page 2 came numbered 3: the next request repeats page 1's indicator.
    ASSERT_GE(page_requests.size(), 4u);
    // Trace: request 0 "701:" gets page 1; request 1 "701:0000000001" gets the wrongly numbered
    // page, which is refused. Request 2 repeats "0000000001", and request 3 moves on with
    // "0000000002".
    EXPECT_EQ("701:0000000001", page_requests[2]);
    EXPECT_EQ("701:0000000002", page_requests[3]);
    ASSERT_TRUE(company().tables);
    EXPECT_EQ(loadstate::kIdle, company().load_state);
    // The counts match the sample set, so the refused page's records were not added alongside
    // those of its repeat.
    EXPECT_EQ(2u, company().tables->products.count()) << "no record of the refused page was kept";
    EXPECT_EQ(4u, company().tables->aids.count());
}

TEST_F(TableLoadTest, AnnouncementsThatStartNoLoad)
{
    // block goes into the establishment's load_block. with_tables false removes the company's
    // tables first, and answered is the transaction code put into the answered record.
    struct Case {
        const char* what;
        const char* code;
        int block;
        bool with_tables;
        const char* line;   // nullptr: none
        std::int32_t state;
        std::uint8_t answered = trncode::kOpening;   // the transaction code of the answered record
    };
    // Outcomes by case: "00000000" leaves the load idle while tables exist and fails it when there
    // are none. An invalid code stays idle. Code 1 with block 2 is refused and the load state
    // stays at not opened, unless the answered record is a forced load's, which is announced
    // without a log line.
    const Case cases[] = {
        {"tables up to date", "00000000", 0, true, "Tabela ja atualizada - empresa: [EMPRESA1]", loadstate::kIdle},
        {"code 16", "00000016", 0, true, "Codigo de tabela invalido - empresa: [EMPRESA1]", loadstate::kIdle},
        {"blocked by the configuration", "00000001", 2, true,
         "Solicitacao de carga do autorizador bloqueada na configuracao - empresa: [EMPRESA1]", loadstate::kNotOpened},
        // The forced-load flag went with the building of bit 122 (tables
        // without a setup record): the answered record still tells.
        {"level 2, a forced load's answer", "00000001", 2, true, nullptr, loadstate::kAnnounced, trncode::kForcedLoad},
        {"up to date, no tables (last: the tables go)", "00000000", 0, false,
         "Tabela ja atualizada - empresa: [EMPRESA1]", loadstate::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::AuditCapture lines("PegaCodTabela");
        // Resetting the tables is never undone, which is why the case without tables comes last.
        if (!c.with_tables) company().tables.reset();
        company().establishment->load_block = c.block;
        // Every case starts from the same point: not opened, and no forced-load flag.
        company().load_state = loadstate::kNotOpened;
        company().forced_load = 0;
        TxRecordPair answered;
        // Only the transaction code byte is set. That byte alone decides whether the answer counts
        // as a forced load's.
        txrec::set_byte(answered.main, txrec::trn_code, c.answered);
        // PegaCodTabela is called directly, without a host message, so only its own decision is
        // under test.
        m.ports_impl.table_load().PegaCodTabela(m, slot, c.code, answered);
        EXPECT_EQ(c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}, lines.texts);
        EXPECT_EQ(c.state, company().load_state);
        // No case sends anything to the host. Even the announced forced load waits for its start.
        EXPECT_TRUE(host.take_sent().empty());
    }
}

// A forced load whose opening answer starts no load still answers its
// terminal, by what the answer's bit 71 said; the company opens and nothing
// more goes to the host.
TEST_F(TableLoadTest, AForcedLoadTheHostStartsNoLoadForIsAnswered)
{
    struct Case {
        const char* what;
        std::optional<std::string> bit71;
        std::uint8_t result;
        const char* text;
    };
    const Case cases[] = {
        {"no table code", std::nullopt, replyresult::kRefused, "Carga nao anunciada"},
        {"tables up to date", "00000000", replyresult::kOk, "Tabela ja atualizada"},
        {"code not a number", "0000ABCD", replyresult::kRefused, "Codigo de tabela invalido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ask_forced_load();
        const ReceivedFields in = sent_once();
        // The 0810 echoes bits 3, 7, 11, 41 and 42 of the opening that was actually sent, with
        // response code "00".
        std::map<int, std::string> f{{3, std::string(in.text(3))}, {7, std::string(in.text(7))},
                                     {11, std::string(in.text(11))}, {12, "101010"}, {13, "1212"}, {39, "00"},
                                     {41, std::string(in.text(41))}, {42, std::string(in.text(42))}, {127, "000000001"}};
        // Bit 71 is present only in cases that have it. The first case tests an answer with none.
        if (c.bit71) f[71] = *c.bit71;
        receive(standin::compose_message("0810", f));

        const std::vector<std::vector<std::uint8_t>> replies = pdv.take_replies();
        // Exactly one reply is expected: no load started, so there is no "Aguarde processamento"
        // display and no BIN list.
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(c.result, replies[0][pdvrec::kType]);
        EXPECT_EQ(c.text, reply_text(replies[0]));
        EXPECT_EQ(0, company().forced_load);
        EXPECT_EQ(kCompanyOpen, company().state);
        EXPECT_EQ(loadstate::kIdle, company().load_state);
        EXPECT_TRUE(host.take_sent().empty());
    }
}

// An opening or a load page that times out gives the load up and tells a
// forced load's terminal; the company opens again later, its old tables in
// place.
TEST_F(TableLoadTest, AForcedLoadWithoutAnswerIsAnsweredAndGivenUp)
{
    const std::string before = tables_file();
    // First pass: the opening itself times out. Second pass: the opening is answered and the first
    // page request times out.
    for (const bool at_page : {false, true}) {
        SCOPED_TRACE(at_page ? "a load page unanswered" : "the opening unanswered");
        ask_forced_load();
        if (at_page) {
            // The opening answer announces tables: the first page is asked for.
            standin::TablePager pager(tableset::sample());
            standin::HostBehaviour how;
            how.announce_tables = true;
            how.tables = &pager;
            const ReceivedFields in = sent_once();
            receive(*standin::answer_for("0800", in, how, "1212", "101010", ++host_nsu));
            // Answering the opening with an announcement moves the load to the setup pages and
            // sends the first page request.
            ASSERT_EQ(loadstate::kSetupPages, company().load_state);
        }
        // Exactly one timed request is pending, either the opening or the first page request, so
        // index 0 below is that one.
        ASSERT_EQ(1u, m.timeouts.size());
        // Cancelling with the timed-out status reaches the same path as a real timeout.
        m.ports.requests->cancel(m, 0, txrec::kStatusTimedOut);

        std::vector<std::vector<std::uint8_t>> replies = pdv.take_replies();
        // Only at a page was the terminal shown "Aguarde processamento". That display is dropped
        // before the answer is checked.
        if (at_page) {
            ASSERT_EQ(2u, replies.size());
            EXPECT_EQ("Aguarde processamento", reply_text(replies[0]));
            replies.erase(replies.begin());
        }
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(replyresult::kRefused, replies[0][pdvrec::kType]);
        EXPECT_EQ("Erro na carga [2]", reply_text(replies[0]));
        EXPECT_EQ(0, company().forced_load);
        EXPECT_EQ(kCompanyReopenDue, company().state);
        // A timed-out page marks the load failed. A timed-out opening never started a load, so its
        // state stays at not opened.
        EXPECT_EQ(at_page ? loadstate::kFailed : loadstate::kNotOpened, company().load_state);
        EXPECT_FALSE(fs::exists("config/valmoro/EMPRESA1/valmoro.tmp"));
        EXPECT_EQ(before, tables_file());
        // Leftover messages are cleared and the company is put back to open, so the next pass
        // starts like the first.
        host.take_sent();
        company().state = kCompanyOpen;
    }
}

// The value of a reply's item (its first of that tag), or "-".
std::string reply_item(const std::vector<std::uint8_t>& r, char tag)
{
    // Walks the items from kArea. Each item is a length byte that counts its tag and value, then
    // the tag, then the value. The walk stops at a zero length byte or at an item that would run
    // past the end. An item with length byte 3 moves pos on by 4.
    std::size_t pos = pdvrec::kArea;
    while (pos + 1 < r.size() && r[pos] != 0 && pos + 1 + r[pos] <= r.size()) {
        if (static_cast<char>(r[pos + 1]) == tag)
            return std::string(reinterpret_cast<const char*>(r.data() + pos + 2), r[pos] - 1);
        pos += 1 + r[pos];
    }
    return "-";
}

// A load announced by the answer to the company's opening fails: the
// terminal shown "Aguarde processamento" gets the load's outcome (255) as its
// one answer, on the request it parked behind the opening when it has one;
// every other request parked behind the opening gets "Servico indisp.", once.
TEST_F(TableLoadTest, ALoadThatFailsDuringTheOpeningAnswersEveryWaitingRequestOnce)
{
    // code is the response code that the opening's own record should carry when the outcome
    // reaches TERM0001.
    struct Failure {
        const char* what;
        std::function<void(tableset::TableSet&)> spoil;
        bool page_times_out;
        const char* outcome;
        const char* code;   // of the outcome on the opening's own record
    };
    const Failure failures[] = {
        {"an incomplete load", [](tableset::TableSet& s) { s.plans.clear(); }, false, "Erro na carga [2]", "00"},
        {"a page numbered out of sequence again and again",
         [](tableset::TableSet& s) {
             s.page_size = 500;
             s.bad_page_number = 2;
             // The bad number is repeated kMaxRefusedPages times, which is the refusal count at
             // which the load is given up.
             s.bad_page_times = TableLoad::kMaxRefusedPages;
         },
         false, "Erro na carga [2]", "00"},
        {"a page denied",
         [](tableset::TableSet& s) {
             s.page_size = 500;
             s.denied_page = 2;
             // The pager denies its second page with "05", which reaches the terminal as its code.
             s.denied_code = "05";
         },
         false, "Transacao negada", "05"},
        {"a page without answer", [](tableset::TableSet&) {}, true, "Erro na carga [2]", "00"},
    };
    const std::string before = tables_file();
    // The same sale fields serve TERM0001's sale and TERM0002's.
    const std::vector<std::string> sale = {"1", "3", "4111111111111111=28121011234", "150", "1", "", "", "", "", ""};
    for (const bool by_sale : {true, false}) {
        for (const Failure& f : failures) {
            SCOPED_TRACE(std::string(f.what) + (by_sale ? ", opened by a sale" : ", opened by a terminal opening"));
            // The timeouts and the load state are reset on every pass, so the counts asserted
            // below see only this pass.
            m.timeouts.clear();
            company().load_state = loadstate::kIdle;
            if (by_sale) {
                // The company's daily opening is due: TERM0001's sale sends it
                // and waits behind it.
                company().state = kCompanyReopenDue;
                m.request = testing::make_request(sale, 1, 56, "TERM0001", "EMPRESA1");
                // Sequences 41 and 42 let each answer be matched to its request, as checked on the
                // outcome and on the other reply.
                m.request.data[pdvrec::kSequence] = 41;
                m.ports.requests->transaction(m);
            } else {
                // TERM0001's terminal opening sends it and is answered at once.
                company().state = kCompanyOpeningNeeded;
                m.request = testing::make_request({}, 1, 1, "TERM0001", "EMPRESA1");
                m.request.data[pdvrec::kSequence] = 41;
                m.ports.requests->terminal_service(m);
            }
            clear_after_message(m);
            m.request = testing::make_request(sale, 1, 56, "TERM0002", "EMPRESA1");
            m.request.data[pdvrec::kSequence] = 42;
            // TERM0002's sale comes while the opening is on its way and is parked behind it, like
            // TERM0001's sale in the first loop.
            m.ports.requests->transaction(m);
            clear_after_message(m);
            ASSERT_EQ(kCompanyOpeningSent, company().state);
            std::vector<std::vector<std::uint8_t>> replies = pdv.take_replies();
            // A terminal opening is answered at once ("Terminal Aberto"). A sale waits for the
            // opening's answer.
            ASSERT_EQ(by_sale ? 0u : 1u, replies.size()) << "the sales wait behind the opening";

            tableset::TableSet set = tableset::sample();
            f.spoil(set);
            standin::TablePager pager(set);
            standin::HostBehaviour how;
            how.announce_tables = true;
            how.tables = &pager;
            // The opening is answered with the announcement, then the first page request is made
            // to time out.
            if (f.page_times_out) {
                const ReceivedFields in = sent_once();
                receive(*standin::answer_for("0800", in, how, "1212", "101010", ++host_nsu));
                ASSERT_EQ(1u, m.timeouts.size()) << "the first page's request";
                m.ports.requests->cancel(m, 0, txrec::kStatusTimedOut);
            } else {
                play_host(how);
            }

            std::vector<std::vector<std::uint8_t>> now = pdv.take_replies();
            replies.insert(replies.end(), now.begin(), now.end());
            // BIN list replies (subtype 254) are removed, so the count checked below does not
            // depend on them.
            std::erase_if(replies, [](const auto& r) { return r[pdvrec::kSubtype] == 254; });
            // The terminal identifier is the 8 bytes at kTerminal.
            auto terminal = [](const std::vector<std::uint8_t>& r) {
                return std::string(reinterpret_cast<const char*>(r.data() + pdvrec::kTerminal), 8);
            };
            std::size_t i = 0;
            if (!by_sale) EXPECT_EQ("Terminal Aberto", reply_text(replies.at(i++)));
            // After the optional "Terminal Aberto", exactly three replies remain: the display,
            // TERM0001's outcome and TERM0002's answer.
            ASSERT_EQ(i + 3, replies.size());
            EXPECT_EQ("Aguarde processamento", reply_text(replies[i]));
            EXPECT_EQ("TERM0001", terminal(replies[i++]));
            // TERM0001's one answer: the load's outcome.
            const std::vector<std::uint8_t>& outcome = replies[i++];
            EXPECT_EQ("TERM0001", terminal(outcome));
            EXPECT_EQ(replyresult::kRefused, outcome[pdvrec::kType]);
            EXPECT_EQ(41, outcome[pdvrec::kSequence]);
            EXPECT_EQ(f.outcome, reply_text(outcome));
            if (by_sale) {
                EXPECT_EQ(56, outcome[pdvrec::kSubtype]) << "the answer of the parked sale";
                // An outcome with code "00" reaches a refused sale as "S0" in its 'H' item. Other
                // codes pass through as they are.
                EXPECT_EQ(std::string(f.code) == "00" ? "S0" : f.code, reply_item(outcome, 'H').substr(0, 2))
                    << "a refused sale never carries 00";
            } else {
                EXPECT_EQ(trncode::kOpening, outcome[pdvrec::kSubtype]);
                EXPECT_EQ(f.code, reply_item(outcome, 'H').substr(0, 2));
            }
            // TERM0002's sale, parked behind the same opening.
            const std::vector<std::uint8_t>& other = replies[i];
            EXPECT_EQ("TERM0002", terminal(other));
            EXPECT_EQ(replyresult::kUnavailable, other[pdvrec::kType]);
            EXPECT_EQ(42, other[pdvrec::kSequence]);
            EXPECT_EQ("Servico indisp.", reply_text(other));

            // No parked entry still holds a request. Each waiting request was answered, and none
            // is left to be answered a second time.
            for (std::size_t e = 0; e < m.parked.size(); ++e)
                EXPECT_FALSE(m.parked.at(e).holds_request()) << m.parked.at(e).terminal;
            EXPECT_EQ(kCompanyReopenDue, company().state);
            EXPECT_EQ(loadstate::kFailed, company().load_state);
            EXPECT_EQ(before, tables_file());
            EXPECT_FALSE(fs::exists("config/valmoro/EMPRESA1/valmoro.tmp"));
            host.take_sent();
        }
    }
}

// Builds tag, two-digit length, data: key_entry("003", "0012") gives "003" "04" "0012". Data of
// 100 or more characters would give three digits, which len[4] still holds.
std::string key_entry(const std::string& tag, const std::string& data)
{
    char len[4];
    std::snprintf(len, sizeof len, "%02zu", data.size());
    return tag + len + data;
}

TEST_F(TableLoadTest, WorkingKeysOfTheOpeningAnswer)
{
    // The lengths noted at the end of these lines (28, 28, 44) are what key_entry writes as each
    // entry's length.
    const std::string single = "00" "1" "1" "03" "ABC123" + std::string(16, 'A');           // 28
    const std::string wrong_usage = "00" "1" "1" "05" "DEF456" + std::string(16, 'B');      // 28
    const std::string double_len = "00" "2" "2" "22" "FED654" + std::string(32, 'C');       // 44
    // The company starts with one 45-character key. A call with at least one valid entry replaces
    // the whole table; a call with none leaves it.
    company().working_keys = {std::string(45, '9')};
    company().load_state = loadstate::kNotOpened;
    {
        testing::AuditCapture lines("PegaWorkingKey");
        // Of these three entries only single is kept. The other two give one line each.
        m.ports_impl.table_load().PegaDadosTabelas(m, slot, 62, key_entry("001", wrong_usage) + key_entry("002", single) +
                                                    key_entry("003", "0012"));
        EXPECT_EQ((std::vector<std::string>{"Qtde de reg Chave Cripto Nao Tratado (1)",
                                            "Qtde de reg Chave Cripto Invalido (1)"}),
                  lines.texts);
        // The kept key is padded with '0' to 45 characters: 28 + 17. The 44-character double_len
        // below gets one '0'.
        EXPECT_EQ(std::vector<std::string>{single + std::string(17, '0')}, company().working_keys);
    }
    // Nine valid entries: eight are kept, the ninth is dropped with a line.
    std::string nine;
    // Nine valid entries: the table holds eight, index 7 is the eighth entry padded to 45, and the
    // ninth is logged as discarded.
    for (int i = 0; i < 9; ++i) nine += key_entry("001", double_len);
    testing::AuditCapture lines("PegaWorkingKey");
    m.ports_impl.table_load().PegaDadosTabelas(m, slot, 62, nine);
    EXPECT_EQ(8u, company().working_keys.size());
    EXPECT_EQ(double_len + "0", company().working_keys[7]);
    EXPECT_NE(std::find_if(lines.texts.begin(), lines.texts.end(),
                           [](const std::string& t) { return t.find("descartado") != std::string::npos; }),
              lines.texts.end());
    // Nothing valid: the table stays.
    m.ports_impl.table_load().PegaDadosTabelas(m, slot, 62, key_entry("001", wrong_usage));
    EXPECT_EQ(8u, company().working_keys.size());
}

// The host stand-in's opening answer (taqhost --working-keys) gives the
// company both of its keys.
TEST_F(TableLoadTest, TheStandInsOpeningAnswerGivesWorkingKeys)
{
    m.request = testing::make_request({}, 1, 1, "TERM0001", "EMPRESA1");
    m.current_company = slot;
    // solicita_abertura sends the company's opening. Its answer below carries the sample working
    // keys.
    ASSERT_TRUE(m.carrying(solicita_abertura, slot, m.request));
    clear_after_message(m);
    const ReceivedFields in = sent_once();
    standin::HostBehaviour how;
    how.working_keys = standin::kSampleWorkingKeys;
    receive(*standin::answer_for("0800", in, how, "1212", "101010", ++host_nsu));
    ASSERT_EQ(2u, company().working_keys.size());
    // Only the first 12 characters of each kept key are compared, in the order the answer gave
    // them.
    EXPECT_EQ("001103A1B2C3", company().working_keys[0].substr(0, 12));
    EXPECT_EQ("002203D4E5F6", company().working_keys[1].substr(0, 12));
    EXPECT_EQ(kCompanyOpen, company().state);
}

// ---------------------------------------------------------------------------
// EMV parameter files

class EmvFilesTest : public testing::ModuleFixture {
public:
    // Writes a table file with the given AIDs and CA keys and the sample
    // products and ranges (products 001 and 002; 003 has no range).
    void tables(const std::vector<std::string>& aids, int cakeys)
    {
        tables_at("config/valmoro/EMPRESA1/valmoro.ini", aids, cakeys);
    }
    // The same for another file (a load's temporary file, another company).
    void tables_at(const std::string& path, const std::vector<std::string>& aids, int cakeys)
    {
        // Builds one setup text: a '0' record made here, the sample's records starting with '0' or
        // '4', a '1' record for each AID and a '2' record for each CA key. It is parsed as a load
        // would parse it, closed with the clock's local time, and written to path.
        LoadTables t;
        std::string setup = "0" + std::string("003") + std::string(37, ' ');
        for (const std::string& r : tableset::sample().records)
            if (r[0] == '0' || r[0] == '4') setup += r;
        for (const std::string& a : aids) setup += "1" + a;
        for (int i = 1; i <= cakeys; ++i) setup += "2" + tableset::sample_cakey(i);
        // An empty result from ProcessaTabelaSetup means the setup text parsed without error.
        ASSERT_EQ("", ProcessaTabelaSetup(setup, t));
        ASSERT_EQ(QX_OK, write_closing_keys(t, clock.local()));
        // The directory is everything before the last '/', so path must contain one.
        ASSERT_EQ(QX_OK, qx::make_dirs(path.substr(0, path.rfind('/'))));
        ASSERT_EQ(QX_OK, t.writer.write(path));
    }
    // 0, or the negative result of GeraParametrosEmv that write_company_emv_files passes on.
    int generate() { return write_company_emv_files(m, slot); }
    // What the company's tables give, under version.
    std::string expected_tab(const std::string& version)
    {
        emv::EmvContent c;
        // With nullptr for the product base every product counts as enabled, as in generate().
        EXPECT_EQ(0, emv::build_emv_content(emv_request_for(company(), clock.local(), nullptr), c));
        return emv::emv_table_bytes(c, version);
    }
    CompanySlot& company() { return m.companies.at(slot); }
    std::string general(const char* section, const char* key)
    {
        // "-" as the default marks a key or section that is absent.
        return qx::ini::get_string("config/empresas/EMPRESA1/geral.emv", section, key, "-", 1024);
    }
    std::string tab(const char* section, const char* key)
    {
        return qx::ini::get_string("config/empresas/EMPRESA1/TAB_0052.emv", section, key, "-", 1024);
    }
};

TEST_F(EmvFilesTest, AidsAreFilteredAndPublishedWithAVersionOfTheDay)
{
    const std::string credit = tableset::sample_aid(1, 1, 7);
    // Four AIDs go in, credit twice, and two are published. The repeat of credit shows under
    // Aids_Duplicados_Valmoro, and nothing shows under Aids_Descartados_Valmoro.
    tables({credit, tableset::sample_aid(2, 2, 5), credit, tableset::sample_aid(3, 3, 7)}, 2);
    ASSERT_EQ(0, generate());
    EXPECT_EQ("2", tab("geral", "numeroaid"));
    EXPECT_EQ("2", tab("geral", "numerocakey"));
    const std::string aid = tab("aid", "01");
    ASSERT_EQ(emv::kAidRecordLength, aid.size());
    // Records have a fixed length; only the first 42 characters of the AID record are compared.
    EXPECT_EQ("28410101" "07" "A0000000000001" + std::string(18, '0'), aid.substr(0, 42));
    EXPECT_EQ("A0000000000001" + std::string(18, '0') + ";01;;;;", tab("aid_tags", "01"));
    EXPECT_EQ("000005000000000200000000010000", tab("aidextctls", "01"));
    EXPECT_EQ("A0000000000001" + std::string(18, '0'), tab("Aids_Duplicados_Valmoro", "01"));
    EXPECT_EQ("-", tab("Aids_Descartados_Valmoro", "01")) << "every product counts as enabled";
    EXPECT_EQ(emv::kCaKeyRecordLength, tab("cakey", "02").size());
    // The 64-character hash appears in both files (checked next). That is what ties the table file
    // to its version file.
    const std::string hash = tab("0052", "Hash");
    EXPECT_EQ(64u, hash.size());
    EXPECT_EQ("1212202601", tab("Geral", "VersaoTabela"));
    EXPECT_EQ(hash, qx::ini::get_string("config/empresas/EMPRESA1/geral.emv", "0052", "Hash", "", 80));

    // The same tables again: nothing changes. Other tables the same day: 02.
    ASSERT_EQ(0, generate());
    EXPECT_EQ("1212202601", tab("Geral", "VersaoTabela"));
    tables({credit}, 1);
    ASSERT_EQ(0, generate());
    EXPECT_EQ("1212202602", tab("Geral", "VersaoTabela"));
    EXPECT_NE(hash, tab("0052", "Hash"));
    // No temporary file is left in the EMV directory.
    EXPECT_FALSE(fs::exists("config/empresas/EMPRESA1/valmoro.tmp"));
}

TEST_F(EmvFilesTest, FailuresLeaveThePublishedFileAlone)
{
    tables({tableset::sample_aid(1, 1, 7)}, 1);
    ASSERT_EQ(0, generate());
    const std::string published = dir.read("config/empresas/EMPRESA1/TAB_0052.emv");
    struct Case {
        std::vector<std::string> aids;
        int cakeys;
        int result;
    };
    // No AIDs gives kNoAids and no CA keys gives kNoCaKeys. In both cases the table file published
    // before stays byte for byte.
    for (const Case& c : {Case{{}, 1, emv::kNoAids}, Case{{tableset::sample_aid(2, 1, 7)}, 0, emv::kNoCaKeys}}) {
        tables(c.aids, c.cakeys);
        EXPECT_EQ(c.result, generate());
        EXPECT_EQ(published, dir.read("config/empresas/EMPRESA1/TAB_0052.emv"));
    }
    // Without valmoro.ini there is nothing to build from: kNoSource.
    fs::remove("config/valmoro/EMPRESA1/valmoro.ini");
    EXPECT_EQ(emv::kNoSource, generate());

    // A directory that cannot be made is told as such.
    tables({tableset::sample_aid(1, 1, 7)}, 1);
    // A plain file now sits where the company's EMV directory belongs. The result is
    // kRenameFailed, and the single log line names the directory.
    fs::remove_all("config/empresas/EMPRESA1");
    ASSERT_EQ(QX_OK, qx::write_file_atomic("config/empresas/EMPRESA1", "a file"));
    testing::AuditCapture lines("GeraParametrosEmv");
    EXPECT_EQ(emv::kRenameFailed, generate());
    ASSERT_EQ(1u, lines.texts.size());
    EXPECT_EQ(0u, lines.texts[0].find("Falha ao criar o diretorio config/empresas/EMPRESA1 dos arquivos EMV")) << lines.texts[0];
}

// A published pair that is not exactly what the tables give is rebuilt
// under a new version, and the operator is told; the rebuilt pair then stays.
TEST_F(EmvFilesTest, ADamagedPairIsRebuiltUnderANewVersion)
{
    const std::string tab_file = "config/empresas/EMPRESA1/TAB_0052.emv";
    const std::string general_file = "config/empresas/EMPRESA1/geral.emv";
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    // rewrite reads a file, lets change alter the bytes, and writes them back atomically. A read
    // that fails stops the case.
    auto rewrite = [](const std::string& path, const std::function<void(std::string&)>& change) {
        std::string bytes;
        ASSERT_TRUE(qx::read_file(path, bytes));
        change(bytes);
        ASSERT_EQ(QX_OK, qx::write_file_atomic(path, bytes));
    };
    const Case cases[] = {
        {"a byte flipped inside a CA-key modulus",
         [&] {
             rewrite(tab_file, [](std::string& b) {
                 // "[cakey]", its line end, "01=" and 42 characters of the
                 // record: inside the modulus (record offsets 32-527).
                 const std::size_t at = b.find("[cakey]") + 7 + 2 + 3 + 42;
                 // 'A' becomes 'B' and anything else becomes 'A', so the byte always changes.
                 b[at] = b[at] == 'A' ? 'B' : 'A';
             });
         }},
        {"a junk head", [&] { rewrite(tab_file, [](std::string& b) { b.insert(0, "\x7f\x45junk\r\n"); }); }},
        {"the version file deleted", [&] { fs::remove(general_file); }},
        {"the version file zeroed", [&] { rewrite(general_file, [](std::string& b) { b.assign(b.size(), '\0'); }); }},
        {"the version file cut", [&] { rewrite(general_file, [](std::string& b) { b.resize(b.size() / 2); }); }},
        {"the version file names other tables",
         [&] {
             rewrite(general_file, [](std::string& b) {
                 const std::size_t at = b.find("Hash=") + 5;
                 // Flips one character of the stored hash, so the version file no longer matches
                 // the table file's tables.
                 b[at] = b[at] == 'F' ? 'E' : 'F';
             });
         }},
    };
    tables({tableset::sample_aid(1, 1, 7), tableset::sample_aid(2, 2, 7)}, 3);
    ASSERT_EQ(0, generate());
    const std::string hash = tab("0052", "Hash");
    // The first publication used sequence 01, and each damaged case is rebuilt under the next: 02,
    // 03 and so on.
    int sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        testing::AuditCapture lines("GeraParametrosEmv");
        ASSERT_EQ(0, generate());
        char version[16];
        // The day's prefix of the versions above followed by the two-digit sequence of this
        // rebuild.
        std::snprintf(version, sizeof version, "12122026%02d", ++sequence);
        // The table file must equal, byte for byte, what the tables give under the new version.
        EXPECT_TRUE(dir.read(tab_file) == expected_tab(version)) << "the table file is what the tables give";
        // The tables did not change, so the hash stays the same through every rebuild; only the
        // version moves on.
        EXPECT_EQ(hash, general("0052", "Hash"));
        EXPECT_EQ(version, general("Geral", "VersaoTabela"));
        EXPECT_EQ(std::vector<std::string>{"Arquivos EMV da empresa [EMPRESA1] nao conferiam com as tabelas da "
                                           "empresa: refeitos com a versao " + std::string(version)},
                  lines.texts);
        // A second run finds the rebuilt pair in place and keeps its version.
        ASSERT_EQ(0, generate());
        EXPECT_EQ(version, tab("Geral", "VersaoTabela")) << "a pair in place stays";
    }
}

// A version file that cannot be replaced fails the publication and leaves
// both files as they were: the table file is put back.
TEST_F(EmvFilesTest, APairThatCannotBePublishedWholeStaysAsItWas)
{
    tables({tableset::sample_aid(1, 1, 7)}, 1);
    ASSERT_EQ(0, generate());
    const std::string tab_before = dir.read("config/empresas/EMPRESA1/TAB_0052.emv");
    const std::string general_before = dir.read("config/empresas/EMPRESA1/geral.emv");
    // geral.emv becomes a directory that holds a file: no rename replaces it.
    fs::rename("config/empresas/EMPRESA1/geral.emv", "geral.keep");
    fs::create_directories("config/empresas/EMPRESA1/geral.emv/x");
    tables({tableset::sample_aid(1, 1, 7), tableset::sample_aid(2, 2, 7)}, 2);
    // The table file is written first. When geral.emv cannot be replaced, the old table file is
    // put back, so the pair never mixes two versions.
    EXPECT_EQ(emv::kRenameFailed, generate());
    EXPECT_EQ(tab_before, dir.read("config/empresas/EMPRESA1/TAB_0052.emv"));
    // The test restores geral.emv itself, then checks it was never touched and that no temporary
    // file was left.
    fs::remove_all("config/empresas/EMPRESA1/geral.emv");
    fs::rename("geral.keep", "config/empresas/EMPRESA1/geral.emv");
    EXPECT_EQ(general_before, dir.read("config/empresas/EMPRESA1/geral.emv"));
    EXPECT_FALSE(fs::exists("config/empresas/EMPRESA1/valmoro.tmp"));
    EXPECT_FALSE(fs::exists("config/empresas/EMPRESA1/geral.tmp"));
    // Once it can be, the next run publishes the pair of the new tables.
    ASSERT_EQ(0, generate());
    // Version 01 was used by the first publication, so the pair that now succeeds is 02.
    EXPECT_EQ("1212202602", general("Geral", "VersaoTabela"));
    EXPECT_EQ("2", tab("geral", "numeroaid"));
}

// A "valmoro.tmp" found when a company opens (a load whose closing stopped
// between its write and its rename) is checked: a valid one completes the
// publication, tables and EMV files; one that is not is set aside. Both are
// told to the operator; the module never takes the file unchecked.
TEST_F(EmvFilesTest, ALeftoverLoadFileIsCheckedWhenTheCompanyOpens)
{
    const std::string temp = "config/valmoro/EMPRESA2/valmoro.tmp", final_file = "config/valmoro/EMPRESA2/valmoro.ini";
    // The invalid pass runs first; the valid pass then finds the valmoro.ini that the invalid pass
    // left untouched.
    for (const bool valid : {false, true}) {
        SCOPED_TRACE(valid ? "valid" : "not valid");
        const std::string before = dir.read(final_file);
        tables_at(temp, {tableset::sample_aid(1, 1, 7), tableset::sample_aid(2, 2, 7)}, 2);
        std::string written = dir.read(temp);
        if (!valid) {
            written.replace(written.find("cakey_001=") + 40, 1, "Z");   // the integrity value no longer holds
            ASSERT_EQ(QX_OK, qx::write_file_atomic(temp, written));
        }
        testing::AuditCapture lines("abre_pdv");
        // The EMPRESA2 slot is dropped, so abre_pdv opens the company afresh, and that opening is
        // where the leftover file is examined.
        m.companies.drop_if([](const CompanySlot& s) { return s.code == "EMPRESA2"; });
        m.request = testing::make_request({}, 1, 56, "TERM0001", "EMPRESA2");
        // abre_pdv returns the slot of the company it opened.
        const std::optional<std::size_t> opened = m.carrying(abre_pdv, m.request);
        ASSERT_TRUE(opened);
        const CompanySlot& s = m.companies.at(*opened);
        // Either way the temporary file is gone: renamed over valmoro.ini, or moved to
        // valmoro.tmp.invalido.
        EXPECT_FALSE(fs::exists(temp));
        // Exactly one line for the operator in each pass.
        ASSERT_EQ(1u, lines.texts.size());
        if (valid) {
            EXPECT_EQ(written, dir.read(final_file));
            ASSERT_TRUE(s.tables);
            EXPECT_EQ(2u, s.tables->aids.count());
            EXPECT_EQ(2, qx::ini::get_int("config/empresas/EMPRESA2/TAB_0052.emv", "geral", "numeroaid", 0));
            EXPECT_EQ("Carga de tabelas interrompida concluida - empresa: [EMPRESA2]: valmoro.tmp valido publicado "
                      "como valmoro.ini",
                      lines.texts[0]);
        } else {
            EXPECT_EQ(before, dir.read(final_file));
            EXPECT_EQ(written, dir.read(temp + ".invalido"));
            ASSERT_TRUE(s.tables);
            // The set-aside file's AIDs never reach the company. Its tables come from valmoro.ini,
            // which has none.
            EXPECT_EQ(0u, s.tables->aids.count()) << "the sample tables of valmoro.ini";
            EXPECT_EQ(0u, lines.texts[0].find("Erro: valmoro.tmp da empresa [EMPRESA2] nao confere (Erro: Hash divergente"))
                << lines.texts[0];
        }
        clear_after_message(m);
        host.take_sent();
    }
}

TEST(EmvVersion, TheDailySequenceGoesOnAndWraps)
{
    std::tm today{};
    today.tm_year = 2026 - 1900;
    today.tm_mon = 11;
    today.tm_mday = 12;
    // An empty previous version starts at 01, and so does a version of another day. The same day
    // moves on by one, and 99 wraps to 00.
    EXPECT_EQ("1212202601", emv::next_version("", today));
    EXPECT_EQ("1212202601", emv::next_version("1112202605", today));
    EXPECT_EQ("1212202602", emv::next_version("1212202601", today));
    EXPECT_EQ("1212202600", emv::next_version("1212202699", today));
}

TEST(InsurancePage, CountAndLengthAreChecked)
{
    // Each plan takes 22 characters.
    const std::string plan(22, 'P');
    struct Case {
        std::string page;
        const char* error;
        int plans;
    };
    // A three-character prefix, a two-digit count, then that many 22-character plans. A count that
    // is not a number, a count that needs more plans than the page holds, or a missing count each
    // give the same error. In those cases the insurance count stays 0.
    const Case cases[] = {
        {"001" "02" + plan + plan, "", 2},
        {"001" "00", "", 0},
        {"001" "03" + plan + plan, "Erro: Numero de seguros invalido", 0},
        {"001" "X1" + plan, "Erro: Numero de seguros invalido", 0},
        {"001", "Erro: Numero de seguros invalido", 0},
    };
    for (const Case& c : cases) {
        LoadTables t;
        EXPECT_EQ(c.error, cargaTabelaSeguro(c.page, t)) << c.page;
        EXPECT_EQ(c.plans, t.counts.insurance) << c.page;
    }
}

}  // namespace
}  // namespace taq
