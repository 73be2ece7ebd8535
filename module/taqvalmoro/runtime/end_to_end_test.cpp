// The real taqvalmoro process on a temporary installation, with the host
// stand-in behind the driver queues and the test itself playing the switch's
// PDV side through the queues.
#include "msgqueue/msgqueue.h"
#include "espelho/export_record.h"
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "core/module.h"
#include "testutil/request_test_util.h"
#include "tables/sample_installation.h"
#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace taq {
namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::string& dir, const std::vector<std::string>& args, const std::string& taqel_dir = "",
            const std::string& output = "")
{
    return testsupport::spawn_program(args, taqel_dir, dir, output);
}

int stop(pid_t pid, int sig = SIGTERM)
{
    return testsupport::stop_program(pid, sig);
}

struct Reply {
    std::uint8_t result = 0;
    std::vector<std::pair<char, std::string>> items;
    std::string text(char tag) const
    {
        for (const auto& [t, v] : items)
            if (t == tag) return v;
        return "-";
    }
};

// One installation: sample companies (EMPRESA3 answers the host within 2 s),
// the host stand-in and the module, with the switch's PDV queues.
class EndToEnd : public ::testing::Test {
public:
    testsupport::TempDir base;
    testsupport::ScopedChdir cd{base.path()};
    pid_t host = -1, module = -1;
    QX_MSGQUEUE reply = nullptr, request = nullptr;

    void SetUp() override
    {
        qx::SystemClock clock;
        std::vector<sample::SampleCompany> companies = sample::default_companies();
        sample::SampleCompany quick = sample::company_for("EMPRESA3", "333");
        quick.host_timeout = 2;
        companies.push_back(quick);
        for (const auto& c : companies) ASSERT_EQ(QX_OK, sample::add_company(".", c, clock.local(), true));
        base.write("config/audit.ini", "[Geral]\r\nEstadoPadraoAudit=1\r\n");
        ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 0x41));
    }
    void TearDown() override
    {
        stop(module);
        stop(host);
        QX_MsgQueueClose(&request);
        QX_MsgQueueClose(&reply);
    }
    void start_host(std::vector<std::string> options = {}, const std::string& output = "")
    {
        std::vector<std::string> args = {TAQHOST_BIN, "--base", base.path()};
        args.insert(args.end(), options.begin(), options.end());
        host = spawn(base.path(), args, "", output);
        wait_for_socket("mailslot/Taqel/Drivers/TX-1g");
    }
    void start_module()
    {
        module = spawn(base.path(), {TAQVALMORO_BIN}, base.path());
        wait_for_socket("mailslot/Taqel/queues/pdvwr.1g");
        QX_MsgQueueClose(&request);
        for (int i = 0; i < 100 && QX_MsgQueueOpen(&request, "Taqel/queues/pdvwr.1g", 0x41) != QX_OK; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE(nullptr, request);
        // The module announces itself with control 4096 once it is bound.
        std::uint8_t b[16];
        std::uint32_t n = 0;
        ASSERT_TRUE(readable(5000));
        EXPECT_EQ(QX_NEGREQUEST, QX_MsgQueueRead(reply, b, sizeof b, &n));
        wait_for_socket("mailslot/Taqel/Drivers/RX-1g");
    }
    static void wait_for_socket(const std::string& path)
    {
        for (int i = 0; i < 200 && !fs::is_socket(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(fs::is_socket(path)) << path;
    }
    bool readable(int ms)
    {
        pollfd p{QX_MsgQueueNativeHandle(reply), POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    void send(std::uint8_t type, std::uint8_t subtype, const std::vector<std::string>& fields,
              const char* company = "EMPRESA1", std::uint8_t sequence = 77)
    {
        PdvRequest r = testing::make_request(fields, type, subtype, "TERM0001", company);
        r.data[pdvrec::kSequence] = sequence;
        ASSERT_EQ(QX_OK, QX_MsgQueueWrite(request, r.data.data(), r.length));
    }
    std::optional<Reply> next_reply(int ms)
    {
        if (!readable(ms)) return std::nullopt;
        std::vector<std::uint8_t> b(20000);
        std::uint32_t n = 0;
        if (QX_MsgQueueRead(reply, b.data(), std::uint32_t(b.size()), &n) != QX_OK || n < 2 + pdvrec::kArea)
            return std::nullopt;
        Reply r;
        const std::uint8_t* rec = b.data() + 2;
        r.result = rec[pdvrec::kType];
        std::size_t pos = pdvrec::kArea;
        const std::size_t end = n - 2;
        while (pos + 1 < end) {
            std::size_t len = rec[pos];
            if (len == 1 && rec[pos + 1] == 'X') {
                len = rec[pos + 2] | (rec[pos + 3] << 8);
                pos += 4 + len;
                continue;
            }
            if (len == 0 || pos + 1 + len > end) break;
            r.items.push_back({static_cast<char>(rec[pos + 1]), std::string(reinterpret_cast<const char*>(rec + pos + 2), len - 1)});
            pos += 1 + len;
        }
        return r;
    }
    // A card-read sale of 1,50 in one installment.
    void sale(const char* company = "EMPRESA1", std::uint8_t sequence = 77)
    {
        send(1, 56, {"1", "3", "4111111111111111=28121011234", "150", "1", "", "", "", "", ""}, company, sequence);
    }
    // The records of a company's log today, read with the log itself.
    std::vector<TxRecordPair> log_records(const char* company)
    {
        qx::SystemClock clock;
        std::unique_ptr<nbibllog::LogDefinition> def;
        EXPECT_EQ(QX_OK, nbibllog::QX_LogInicializa(clock, def));
        EXPECT_EQ(QX_OK, nbibllog::QX_LogDefineTipo(def.get(), "dat", 214, "052", 42, 209, [](auto) { return true; }, 52, 57, 20, 0, 0));
        std::vector<TxRecordPair> out;
        nbibllog::LogSearchPtr s;
        if (nbibllog::QX_LogIniciaBusca(def.get(), s, company, "", "", "", false, false) != QX_OK) return out;
        TxRecordPair p;
        while (nbibllog::QX_LogLeBusca(s.get(), p.main, p.extra) == QX_OK) out.push_back(p);
        (void)nbibllog::QX_LogFinalizaBusca(s);
        return out;
    }
};

TEST_F(EndToEnd, FirstSaleOpensTheCompanyAndIsApprovedThenADenial)
{
    start_host();
    start_module();
    sale();
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    EXPECT_EQ("Transacao OK    ", r->text('D'));
    EXPECT_EQ("00", r->text('H').substr(0, 2));
    EXPECT_EQ("COMPROVANTE VALMORO", r->items.at(4).second);
    // The opening (final) and the sale (approved, awaiting confirmation).
    std::vector<TxRecordPair> recs = log_records("EMPRESA1");
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(1, txrec::byte(recs[0].main, txrec::trn_code));
    EXPECT_EQ(txrec::kStatusFinal, txrec::byte(recs[0].main, txrec::status));
    EXPECT_EQ(txrec::kStatusAwaitingConfirmation, txrec::byte(recs[1].main, txrec::status));
    EXPECT_EQ("411111******1111", txrec::text(recs[1].main, txrec::card_number));

    // The same host denying: code 05 with its text and the Q004 block.
    stop(host);
    start_host({"--deny", "05"});
    sale("EMPRESA1", 78);
    r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(5, r->result);
    EXPECT_EQ("05 Suspenso     ", r->text('D'));
    EXPECT_EQ("0042" + std::string(9, '0') + "05", r->text('Q'));
}

TEST_F(EndToEnd, WithTheExportOnASaleLeavesItsRecordsInTheExportFile)
{
    base.write("config/taqel.ini", "[EspelhoLog]\r\nGeraEspelhoLog=1\r\n");
    start_host();
    start_module();
    sale();
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    ASSERT_EQ(0, r->result);
    const std::string nsu = r->text('Z').substr(4, 6);
    stop(module);
    qx::SystemClock clock;
    const std::string file = "espelho.log/" + qx::format_local(clock.now(), "%Y%m%d") + ".log";
    const std::string bytes = base.read(file);
    std::vector<espelho::ExportRecordView> recs;
    std::vector<espelho::ExportDamage> damage;
    espelho::read_export_records({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, recs, damage);
    EXPECT_TRUE(damage.empty());
    // The opening and the sale inserted, and the updates of their records.
    ASSERT_GE(recs.size(), 2u) << file;
    bool sale_inserted = false;
    for (const auto& e : recs) {
        EXPECT_EQ(e.network, 52);
        EXPECT_EQ(e.group, "EMPRESA1");
        EXPECT_EQ(e.data.size(), kTxRecordSize + kTxIndexSize);
        sale_inserted = sale_inserted || (e.operation == 0 && e.nsu == nsu);
    }
    EXPECT_TRUE(sale_inserted) << nsu;
}

TEST_F(EndToEnd, ApprovalWithoutReceiptTimesOutAndIsReversed)
{
    start_host({"--no-receipt"});
    start_module();
    sale("EMPRESA3");
    // No answer for the approval without a receipt; the company's host
    // time-out (2 s) answers the PDV and reverses the authorization.
    std::optional<Reply> r = next_reply(6000);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    EXPECT_EQ("Servico indisp.", r->text('D'));
    std::vector<TxRecordPair> recs = log_records("EMPRESA3");
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(5, txrec::byte(recs[1].main, txrec::status));
    // The reversal was acknowledged (0430): no retry is left.
    std::vector<std::string> left;
    for (int i = 0; i < 40; ++i) {
        left.clear();
        for (const auto& e : fs::directory_iterator("tmp/052/retry"))
            if (e.path().extension() == ".mr") left.push_back(e.path().filename());
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(EndToEnd, AModuleKilledWhileASaleWaitsClosesItAtTheNextStart)
{
    start_host();
    start_module();
    sale();
    ASSERT_TRUE(next_reply(5000));
    // The host goes silent: the next sale waits for its answer when the
    // module is killed.
    stop(host);
    start_host({"--silent"});
    sale("EMPRESA1", 78);
    std::vector<TxRecordPair> recs;
    for (int i = 0; i < 40 && recs.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recs = log_records("EMPRESA1");
    }
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(txrec::kStatusPending, txrec::byte(recs[2].main, txrec::status));
    EXPECT_EQ(-SIGKILL, stop(module, SIGKILL));
    module = -1;

    // The next start closes it as undone with "00"; nothing else changes.
    start_module();
    std::vector<TxRecordPair> after = log_records("EMPRESA1");
    ASSERT_EQ(3u, after.size());
    EXPECT_EQ(txrec::kStatusUndone, txrec::byte(after[2].main, txrec::status));
    EXPECT_EQ("00", txrec::text(after[2].main, txrec::response_code));
    EXPECT_EQ(0, std::memcmp(after[1].main.data(), recs[1].main.data(), txrec::kSize));
}

TEST_F(EndToEnd, ConfirmationNonConfirmationAndTerminalUndo)
{
    start_host();
    start_module();
    auto approved_sale = [&](std::uint8_t sequence) {
        sale("EMPRESA1", sequence);
        std::optional<Reply> r = next_reply(5000);
        EXPECT_TRUE(r && r->result == 0);
        const std::string z = r ? r->text('Z') : "";
        return z.size() >= 10 ? z.substr(0, 10) : std::string();  // MMDD + NSU
    };
    auto status_of = [&](const std::string& nsu) {
        for (const auto& p : log_records("EMPRESA1"))
            if (txrec::text(p.main, txrec::nsu) == nsu) return int(txrec::byte(p.main, txrec::status));
        return -1;
    };
    auto wait_status = [&](const std::string& nsu, int want) {
        for (int i = 0; i < 100 && status_of(nsu) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return status_of(nsu);
    };

    // Confirmed: final, a 0202 to the host, no reply to the PDV.
    const std::string first = approved_sale(77);
    send(128, 0, {first});
    EXPECT_EQ(txrec::kStatusFinal, wait_status(first.substr(4), txrec::kStatusFinal));
    EXPECT_FALSE(next_reply(300));

    // Not confirmed: undone and reversed; the host's 0430 ends the retries.
    const std::string second = approved_sale(78);
    send(129, 0, {second});
    EXPECT_EQ(txrec::kStatusUndone, wait_status(second.substr(4), txrec::kStatusUndone));
    const std::string retry_file = "tmp/052/retry/EMPRESA1_" + second.substr(4) + "_" + second.substr(0, 4) + ".mr";
    for (int i = 0; i < 100 && fs::exists(retry_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(retry_file));
    EXPECT_FALSE(next_reply(300));

    // Terminal undo of the last transaction: only with the next sequence.
    const std::string third = approved_sale(79);
    send(2, 0, {}, "EMPRESA1", 79);
    std::optional<Reply> r = next_reply(3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(255, r->result);
    EXPECT_EQ("Trn nao existe", r->text('D'));
    send(2, 0, {}, "EMPRESA1", 80);
    r = next_reply(3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    EXPECT_EQ(txrec::kStatusUndone, wait_status(third.substr(4), txrec::kStatusUndone));
}

TEST_F(EndToEnd, AnAnswerAfterTheTimeOutIsDropped)
{
    start_host();
    start_module();
    sale("EMPRESA3");
    ASSERT_TRUE(next_reply(5000));  // the company is open
    stop(host);
    start_host({"--late", "6"});
    sale("EMPRESA3", 78);
    // The company's host time-out (2 s, swept once a second, so 2 to 4 s)
    // answers first; the late 0210 finds no pending transaction and
    // produces no second reply.
    std::optional<Reply> r = next_reply(5500);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    EXPECT_FALSE(next_reply(3500));
    std::vector<TxRecordPair> recs = log_records("EMPRESA3");
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(5, txrec::byte(recs[2].main, txrec::status));
}

TEST_F(EndToEnd, HostQueriesAboutTransactions)
{
    start_host();
    start_module();
    sale();
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    const std::string z = r->text('Z');  // MMDD + NSU of the approved sale
    ASSERT_GE(z.size(), 10u);
    struct Case {
        std::string query;
        const char* code;
    };
    const Case cases[] = {{z.substr(4, 6) + "," + z.substr(0, 4), "77"}, {"999990," + z.substr(0, 4), "80"}};
    for (const Case& c : cases) {
        stop(host);
        const std::string out = base.file("host.out");
        start_host({"--send-0600", c.query, "--establishment", "1234"}, out);
        std::string text;
        for (int i = 0; i < 100 && text.find("answer code") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            text = base.read("host.out");
        }
        EXPECT_NE(std::string::npos, text.find(std::string("answer code ") + c.code)) << c.query << ": " << text;
    }
}

TEST_F(EndToEnd, AConfirmedCancellationMarksTheSaleAndASecondOneIsRefused)
{
    start_host();
    start_module();
    sale();
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    const std::string h = r->text('H'), z = r->text('Z');
    ASSERT_EQ(85u, h.size());
    const std::string host_nsu = h.substr(12, 9), sale_nsu = z.substr(4, 6);
    const std::string ddmm = z.substr(2, 2) + z.substr(0, 2);
    send(128, 0, {z.substr(0, 10)});  // the sale is confirmed

    // Cancellation of the sale (card, amount, document, its date).
    const std::vector<std::string> cancel = {"4111111111111111=28121011234", "150", host_nsu, ddmm};
    send(1, 54, cancel, "EMPRESA1", 78);
    r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    const std::string cz = r->text('Z');
    ASSERT_GE(cz.size(), 10u);
    send(128, 0, {cz.substr(0, 10)});  // the cancellation is confirmed
    int status = -1;
    for (int i = 0; i < 100 && status != txrec::kStatusCancelled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const auto& p : log_records("EMPRESA1"))
            if (txrec::text(p.main, txrec::nsu) == sale_nsu) status = txrec::byte(p.main, txrec::status);
    }
    EXPECT_EQ(txrec::kStatusCancelled, status);

    send(1, 54, cancel, "EMPRESA1", 79);
    r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(255, r->result);
    EXPECT_EQ("Transacao ja Cancel", r->text('D'));
}

TEST_F(EndToEnd, AnOpeningRefusedByTheHostAnswersTheParkedSale)
{
    start_host({"--deny-opening", "12"});
    start_module();
    sale();  // parked while the company opens; the host refuses the opening
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    EXPECT_EQ("Servico indisp.", r->text('D'));
    std::vector<TxRecordPair> recs = log_records("EMPRESA1");
    ASSERT_EQ(1u, recs.size()) << "only the opening reached the log";
    EXPECT_EQ(txrec::kStatusFinal, txrec::byte(recs[0].main, txrec::status));
    EXPECT_EQ("12", txrec::text(recs[0].main, txrec::response_code));

    // The host accepts the next opening: the next sale goes through.
    stop(host);
    start_host();
    sale("EMPRESA1", 78);
    r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
}

// A reversal the host does not acknowledge survives a kill of the module:
// its retry file is reloaded at the next start and the advice is repeated
// until the host's 0430 ends it. The retry pause is the shortest the
// parameters allow (60 s), so this test takes a little over a minute.
TEST_F(EndToEnd, AnUnacknowledgedReversalSurvivesAKillAndIsRetried)
{
    base.write("config/taqelrty.ini", "[52]\r\nNumTentativas=3\r\nNumMin=1\r\nNumCiclos=1\r\n");
    start_host();
    start_module();
    sale("EMPRESA3");
    ASSERT_TRUE(next_reply(5000));  // the company is open
    stop(host);
    start_host({"--no-receipt", "--silent-reversals"});
    sale("EMPRESA3", 78);
    std::optional<Reply> r = next_reply(6000);  // the time-out answers and reverses
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    auto retry_files = [] {
        std::vector<std::string> out;
        if (fs::exists("tmp/052/retry"))
            for (const auto& e : fs::directory_iterator("tmp/052/retry"))
                if (e.path().extension() == ".mr") out.push_back(e.path().filename());
        return out;
    };
    for (int i = 0; i < 40 && retry_files().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1u, retry_files().size());
    EXPECT_EQ(-SIGKILL, stop(module, SIGKILL));
    module = -1;
    ASSERT_EQ(1u, retry_files().size()) << "the retry outlives the process";

    stop(host);
    start_host();
    start_module();
    for (int i = 0; i < 900 && !retry_files().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(retry_files().empty()) << "the reloaded reversal was repeated and acknowledged";
    std::vector<TxRecordPair> recs = log_records("EMPRESA3");
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(5, txrec::byte(recs[2].main, txrec::status));
}

}  // namespace
}  // namespace taq
