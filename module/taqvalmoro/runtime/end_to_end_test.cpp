// The real taqvalmoro process on a temporary installation, with the host
// stand-in behind the driver queues and the test itself playing the switch's
// PDV side through the queues.
#include "msgqueue/msgqueue.h"
#include "espelho/company_directory.h"
#include "espelho/export_record.h"
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "core/module.h"
#include "core/version.h"
#include "runtime/drain.h"
#include "libcomdrivers/host_link.h"
#include "testutil/request_test_util.h"
#include "tables/sample_installation.h"
#include "tables/table_set.h"
#include "qx_inifile.h"
#include "prodtaqel/builtin_catalogue.h"
#include "prods/lib_taqprods.h"
#include "prods/prods_schema.h"
#include "rot_arqs/audit_reader.h"
#include "child_process.h"
#include "manager_socket.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
    std::uint8_t subtype = 0;
    std::vector<std::pair<char, std::string>> items;
    std::vector<std::string> long_entries;  // data of the long-form entries
    std::vector<std::uint8_t> record;       // the record as it came, without its prefix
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
    void start_module(const std::string& output = "", const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        module = testsupport::spawn_program({TAQVALMORO_BIN}, base.path(), base.path(), output, env);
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
    // The next reply to a PDV; the BIN lists sent to the switch's PDV
    // manager on the way are kept in bin_lists.
    std::optional<Reply> next_reply(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            std::optional<Reply> r = read_reply(static_cast<int>(std::max<long long>(0, left.count())));
            if (!r || r->subtype != 254) return r;
            bin_lists.push_back(*r);
        }
    }
    std::vector<Reply> bin_lists;
    std::optional<Reply> read_reply(int ms)
    {
        if (!readable(ms)) return std::nullopt;
        std::vector<std::uint8_t> b(kReplyRecordMax + 2);
        std::uint32_t n = 0;
        if (QX_MsgQueueRead(reply, b.data(), std::uint32_t(b.size()), &n) != QX_OK || n < 2 + pdvrec::kArea)
            return std::nullopt;
        Reply r;
        const std::uint8_t* rec = b.data() + 2;
        r.record.assign(rec, rec + (n - 2));
        r.result = rec[pdvrec::kType];
        r.subtype = rec[pdvrec::kSubtype];
        std::size_t pos = pdvrec::kArea;
        const std::size_t end = n - 2;
        while (pos + 1 < end) {
            std::size_t len = rec[pos];
            if (len == 1 && rec[pos + 1] == 'X') {
                len = rec[pos + 2] | (rec[pos + 3] << 8);
                if (pos + 4 + len > end) break;
                r.long_entries.emplace_back(reinterpret_cast<const char*>(rec + pos + 4), len);
                pos += 4 + len;
                continue;
            }
            if (len == 0 || pos + 1 + len > end) break;
            r.items.push_back({static_cast<char>(rec[pos + 1]), std::string(reinterpret_cast<const char*>(rec + pos + 2), len - 1)});
            pos += 1 + len;
        }
        return r;
    }
    // The texts of the operator messages the module left for the switch's
    // console ("tmp/arq_NNNN.msg": module name in 8 bytes, then the text).
    std::vector<std::string> operator_messages()
    {
        std::vector<std::string> out;
        if (!fs::is_directory("tmp")) return out;
        for (const auto& e : fs::directory_iterator("tmp")) {
            const std::string name = e.path().filename().string();
            if (name.rfind("arq_", 0) != 0 || e.path().extension() != ".msg") continue;
            const std::string bytes = base.read(e.path().string());
            if (bytes.size() <= 8) continue;
            const std::string text = bytes.substr(8);
            out.push_back(text.substr(0, text.find('\0')));
        }
        return out;
    }
    std::size_t operator_messages_with(const std::string& part)
    {
        const std::vector<std::string> all = operator_messages();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
    }
    // EMPRESA1 opened by a sale with a host that announces nothing; then
    // the host serves the table set of tables.txt.
    void open_then_serve_tables()
    {
        start_host();
        start_module();
        sale();
        std::optional<Reply> r = next_reply(15000);
        ASSERT_TRUE(r);
        ASSERT_EQ("Transacao OK    ", r->text('D'));
        stop(host);
        start_host({"--announce-tables", "--tables", base.file("tables.txt")});
    }
    // The display a terminal gets while its company's tables load: a 'D'
    // item alone, without a response block.
    void expect_wait_display(const std::optional<Reply>& r)
    {
        ASSERT_TRUE(r);
        EXPECT_EQ(0, r->result);
        EXPECT_EQ("Aguarde processamento", r->text('D'));
        EXPECT_EQ("-", r->text('H')) << "a display, not an answer";
    }
    // A forced load of EMPRESA1 from TERM0001: the terminal is shown
    // "Aguarde processamento" while the pages come; its answer follows.
    std::optional<Reply> forced_load(std::uint8_t sequence)
    {
        send(1, 240, {"31"}, "EMPRESA1", sequence);
        expect_wait_display(next_reply(15000));
        return next_reply(15000);
    }
    // Reads what a module that has ended left in the reply queue.
    void drain_replies()
    {
        while (read_reply(100)) {
        }
    }
    // The records of one company among those of its log.
    std::vector<TxRecordPair> records_of(const char* company)
    {
        std::vector<TxRecordPair> out;
        for (const TxRecordPair& p : log_records(company))
            if (txrec::text(p.main, txrec::company) == company) out.push_back(p);
        return out;
    }
    // A card-read sale of 1,50 in one installment.
    static std::vector<std::string> sale_fields()
    {
        return {"1", "3", "4111111111111111=28121011234", "150", "1", "", "", "", "", ""};
    }
    void sale(const char* company = "EMPRESA1", std::uint8_t sequence = 77)
    {
        send(1, 56, sale_fields(), company, sequence);
    }
    static std::string terminal_code(int n)
    {
        char t[16];
        std::snprintf(t, sizeof t, "TERM%04d", n);
        return t;
    }
    // A request from another terminal.
    void send_from(const std::string& terminal, std::uint8_t type, std::uint8_t subtype,
                   const std::vector<std::string>& fields, const char* company, std::uint8_t sequence)
    {
        PdvRequest r = testing::make_request(fields, type, subtype, terminal.c_str(), company);
        r.data[pdvrec::kSequence] = sequence;
        ASSERT_EQ(QX_OK, QX_MsgQueueWrite(request, r.data.data(), r.length));
    }
    static std::vector<std::string> files_with_extension(const std::string& dir, const std::string& ext)
    {
        std::vector<std::string> out;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().extension() == ext) out.push_back(e.path().filename());
        return out;
    }
    // The texts of the module's audit records (complete once it stopped).
    std::string audit_texts()
    {
        std::string out;
        AuditKey key;
        if (AuditKey::load(base.file("config/audit.key"), key) != QX_OK) return out;
        for (const std::string& name : files_with_extension("audit", ".052")) {
            AuditReader reader(key);
            if (reader.open(base.file("audit/" + name)) != QX_OK) continue;
            AuditRecord rec;
            while (reader.next(rec) == AuditReadResult::Record)
                if (rec.kind == 0) out += rec.text() + "\n";
        }
        return out;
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

// The export's company directory does not keep a failed group lookup: with
// the group table away when the module starts, the first sale's records
// carry the company code; once the table is back, the next sale's carry
// the company's group.
TEST_F(EndToEnd, AGroupLookupTheDatabaseFailedIsAskedAgain)
{
    base.write("config/taqel.ini", "[EspelhoLog]\r\nGeraEspelhoLog=1\r\n");
    const std::string path = prods::database_path(base.path());
    std::string error;
    ASSERT_EQ(SQLITE_OK, prods::create_database(path, prodtaqel::catalogue_seed(52) +
                                                          "group 1 000042 1\nmember 1 EMPRESA1\ngroupif 52 1 0\n",
                                                &error))
        << error;
    auto execute = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    execute("ALTER TABLE GRUPO_EMPRESA RENAME TO AWAY");
    start_host();
    start_module();
    sale("EMPRESA1", 77);
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    ASSERT_EQ(0, r->result);
    const std::string first = r->text('Z').substr(4, 6);
    execute("ALTER TABLE AWAY RENAME TO GRUPO_EMPRESA");
    std::this_thread::sleep_for(std::chrono::seconds(espelho::CompanyDirectory::kReopenSeconds + 1));
    sale("EMPRESA1", 78);
    r = next_reply(5000);
    ASSERT_TRUE(r);
    ASSERT_EQ(0, r->result);
    const std::string second = r->text('Z').substr(4, 6);
    stop(module);
    qx::SystemClock clock;
    const std::string bytes = base.read("espelho.log/" + qx::format_local(clock.now(), "%Y%m%d") + ".log");
    std::vector<espelho::ExportRecordView> recs;
    std::vector<espelho::ExportDamage> damage;
    espelho::read_export_records({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, recs, damage);
    int seen = 0;
    for (const auto& e : recs) {
        if (e.nsu != first && e.nsu != second) continue;
        EXPECT_EQ(e.nsu == first ? "EMPRESA1" : "**000042", e.group) << e.nsu;
        ++seen;
    }
    EXPECT_GE(seen, 2);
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

// Sales waiting for the host when the module is killed may have been
// approved there: at the next start each one is reversed exactly once (an
// 0420, its retry registered, status 5), with an audit line each and one
// operator message with the count. An opening left waiting is only closed
// (6 with "00"), with its audit line. A further restart reverses nothing.
TEST_F(EndToEnd, SalesInFlightAtAKillAreReversedOnceAtTheNextStart)
{
    start_host();
    start_module();
    sale();
    ASSERT_TRUE(next_reply(5000));
    // The host goes silent: three sales wait for its answer, and EMPRESA2's
    // first sale waits for its opening, when the module is killed.
    stop(host);
    start_host({"--silent"});
    for (std::uint8_t t = 2; t <= 4; ++t) send_from(terminal_code(t), 1, 56, sale_fields(), "EMPRESA1", 77);
    sale("EMPRESA2");
    std::vector<TxRecordPair> recs, recs2;
    for (int i = 0; i < 100 && (recs.size() < 5 || recs2.empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recs = records_of("EMPRESA1");
        recs2 = records_of("EMPRESA2");
    }
    ASSERT_EQ(5u, recs.size());
    ASSERT_EQ(1u, recs2.size());
    std::vector<std::string> in_doubt;
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(txrec::kStatusPending, txrec::byte(recs[i].main, txrec::status));
        in_doubt.emplace_back(txrec::text(recs[i].main, txrec::nsu));
    }
    EXPECT_EQ(txrec::kStatusPending, txrec::byte(recs2[0].main, txrec::status));
    EXPECT_EQ(-SIGKILL, stop(module, SIGKILL));
    module = -1;

    stop(host);
    const std::string out = base.file("host.out");
    start_host({"--bits"}, out);
    drain_replies();  // the BIN list of EMPRESA2's first request
    start_module();
    auto reversed = [&] {
        // NSU of the sale each 0420 reverses (bit 90 holds its date and NSU).
        std::vector<std::string> nsus;
        const std::string text = base.read("host.out");
        for (std::size_t at = text.find("host: 0420"); at != std::string::npos; at = text.find("host: 0420", at + 1)) {
            const std::size_t bit = text.find("bit 090 = ", at);
            if (bit != std::string::npos) nsus.push_back(text.substr(bit + 10 + 4, 6));
        }
        std::sort(nsus.begin(), nsus.end());
        return nsus;
    };
    for (int i = 0; i < 100 && reversed().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(in_doubt, reversed()) << "each sale in doubt reversed exactly once";

    // (Reversing them opened EMPRESA1 again: its new opening follows.)
    std::vector<TxRecordPair> after = records_of("EMPRESA1");
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(0, std::memcmp(after[1].main.data(), recs[1].main.data(), txrec::kSize)) << "the approved sale is untouched";
    for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(txrec::kStatusTimedOut, txrec::byte(after[i].main, txrec::status));
    std::vector<TxRecordPair> after2 = records_of("EMPRESA2");
    ASSERT_EQ(1u, after2.size());
    EXPECT_EQ(txrec::kStatusUndone, txrec::byte(after2[0].main, txrec::status)) << "an opening is closed, not reversed";
    EXPECT_EQ("00", txrec::text(after2[0].main, txrec::response_code));
    // The host acknowledged the three: their retries are gone.
    std::size_t retries = 1;
    for (int i = 0; i < 100 && retries != 0; ++i) {
        retries = files_with_extension("tmp/052/retry", ".mr").size();
        if (retries != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(0u, retries);
    std::vector<std::string> told;
    for (const std::string& t : operator_messages())
        if (t.find("vendas em duvida") != std::string::npos) told.push_back(t);
    ASSERT_EQ(1u, told.size());
    EXPECT_NE(std::string::npos, told[0].find("Reinicio com 3 vendas em duvida")) << told[0];

    // A clean stop writes the audit: a line for each of the four records.
    EXPECT_EQ(0, stop(module));
    module = -1;
    const std::string audit = audit_texts();
    std::size_t lines = 0;
    for (const std::string& nsu : in_doubt) {
        const std::size_t at = audit.find("Transacao em duvida no reinicio [Empresa EMPRESA1 || NSU Taqel " + nsu);
        EXPECT_NE(std::string::npos, at) << nsu;
        lines += at != std::string::npos;
    }
    EXPECT_EQ(3u, lines);
    EXPECT_NE(std::string::npos, audit.find("Transacao sem resposta do autorizador no reinicio fechada [Empresa EMPRESA2"))
        << audit;

    // Started again, the module finds nothing in doubt.
    drain_replies();  // the BIN list of EMPRESA1's opening
    start_module();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(in_doubt, reversed()) << "no sale is reversed twice";
}

// The switch's reply queue disappears while 50 sales wait for a host that
// does not answer them. Their time-outs are swept on the one-second beat,
// the reversals reach the host at once and the host's 0600 queries are
// answered as fast as ever: the "Servico indisp." replies that cannot be
// delivered wait outside the module lock and are dropped after their bound,
// with one operator message giving the count once the queue is back. Then
// new sales flow.
TEST_F(EndToEnd, WithTheReplyQueueGoneTimeOutsStallNothing)
{
    start_host();
    start_module();
    sale("EMPRESA3");
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    ASSERT_EQ(0, r->result);  // the company is open
    const std::string z = r->text('Z');
    ASSERT_GE(z.size(), 10u);
    stop(host);
    const std::string out = base.file("host.out");
    start_host({"--silent", "--send-0600", z.substr(4, 6) + "," + z.substr(0, 4), "--repeat-0600", "16"}, out);
    auto count = [&](const std::string& what) {
        const std::string text = base.read("host.out");
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 100 && count("answer code") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    QX_MsgQueueClose(&reply);  // the switch's PDV side is gone
    ASSERT_FALSE(fs::exists("mailslot/Taqel/queues/pdvrd.1g"));
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 1; t <= 50; ++t) send_from(terminal_code(100 + t), 1, 56, sale_fields(), "EMPRESA3", 77);
    // Time-out 2 s, swept once a second: every reversal is at the host within
    // a few seconds (a sweep that waited for each reply took 4 s per sale).
    auto t_last = t0;
    for (int i = 0; i < 200 && count("host: 0420") < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        t_last = std::chrono::steady_clock::now();
    }
    EXPECT_EQ(50u, count("host: 0420"));
    EXPECT_LT(t_last - t0, std::chrono::seconds(7));

    // The host's queries went on meanwhile, each answered at once.
    for (int i = 0; i < 300 && count("answer code") + count("no answer within") < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = base.read("host.out");
    EXPECT_EQ(0u, count("no answer within")) << text;
    EXPECT_EQ(16u, count("answer code")) << text;
    for (std::size_t at = text.find("answer code"); at != std::string::npos; at = text.find("answer code", at + 1)) {
        const std::size_t in = text.find(" in ", at);
        ASSERT_NE(std::string::npos, in);
        EXPECT_LT(std::stol(text.substr(in + 4)), 1000) << text.substr(at, 40);
    }

    // The replies wait 4 s at most: once they are all dropped the switch
    // comes back, and a new sale is answered.
    std::this_thread::sleep_until(t_last + std::chrono::seconds(5));
    ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 0x41));
    stop(host);
    start_host();
    sale("EMPRESA3", 78);
    r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result) << r->text('D') << ": a dropped reply was delivered late";
    std::vector<std::string> told;
    for (int i = 0; i < 40 && told.empty(); ++i) {
        for (const std::string& t : operator_messages())
            if (t.find("respostas descartadas") != std::string::npos) told.push_back(t);
        if (told.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(1u, told.size()) << "one operator message for the outage";
    EXPECT_NE(std::string::npos, told[0].find(": 50 respostas descartadas")) << told[0];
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

// A module stopped and started again in the middle of the day still finds
// the terminal's last sale for its undo (the start-up scan gives the index
// the day's records); a sale of another terminal made after the restart
// does not hide it.
TEST_F(EndToEnd, ATerminalsUndoAfterARestartFindsItsLastSale)
{
    start_host();
    start_module();
    sale("EMPRESA1", 79);
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r && r->result == 0);
    const std::string z = r->text('Z');
    ASSERT_GE(z.size(), 10u);
    const std::string nsu = z.substr(4, 6);
    EXPECT_EQ(0, stop(module));
    module = -1;
    drain_replies();

    start_module();
    send_from(terminal_code(2), 1, 56, sale_fields(), "EMPRESA1", 40);
    r = next_reply(5000);
    ASSERT_TRUE(r && r->result == 0);
    send(2, 0, {}, "EMPRESA1", 80);
    r = next_reply(3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    int status = -1;
    for (int i = 0; i < 100 && status != txrec::kStatusUndone; ++i) {
        for (const auto& p : log_records("EMPRESA1"))
            if (txrec::text(p.main, txrec::nsu) == nsu) status = txrec::byte(p.main, txrec::status);
        if (status != txrec::kStatusUndone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(txrec::kStatusUndone, status);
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

// Told to stop while a sale waits for a slow host (answers 3 s late), the
// module takes no new transaction ("Servico indisp.", as a closed company),
// delivers the sale's answer to its terminal, waits for the terminal's
// confirmation (the 0202 reaches the host) and only then stops, exit 0.
TEST_F(EndToEnd, AStopFinishesTheSaleOnItsWayFirst)
{
    testsupport::ManagerSocket manager(base.file("notify.sock"));
    ASSERT_TRUE(manager.bound());
    start_host();
    start_module(base.file("module.out"), {{"NOTIFY_SOCKET", manager.path()}});
    sale();
    ASSERT_TRUE(next_reply(5000));  // EMPRESA1 is open
    stop(host);
    const std::string out = base.file("host.out");
    start_host({"--late", "3"}, out);
    send_from(terminal_code(2), 1, 56, sale_fields(), "EMPRESA1", 60);
    for (int i = 0; i < 100 && base.read("host.out").find("host: 0200") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(std::string::npos, base.read("host.out").find("host: 0200"));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ::kill(module, SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the drain begins within 100 ms

    send_from(terminal_code(3), 1, 56, sale_fields(), "EMPRESA1", 61);
    std::optional<Reply> r = next_reply(3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    EXPECT_EQ("Servico indisp.", r->text('D'));
    EXPECT_EQ("TERM0003", std::string(reinterpret_cast<const char*>(r->record.data()) + pdvrec::kTerminal, 8));

    r = next_reply(6000);
    ASSERT_TRUE(r) << "the answer on its way reaches its terminal";
    EXPECT_EQ(0, r->result);
    EXPECT_EQ("TERM0002", std::string(reinterpret_cast<const char*>(r->record.data()) + pdvrec::kTerminal, 8));
    const std::string z = r->text('Z');
    ASSERT_GE(z.size(), 10u);
    int st = 0;
    EXPECT_EQ(0, ::waitpid(module, &st, WNOHANG)) << "the approval waits for its confirmation";
    EXPECT_TRUE(manager.receive_until("STOPPING=1", 1000));
    EXPECT_TRUE(manager.receive_until("STATUS=draining 1 answers", 1500));
    send_from(terminal_code(2), 128, 0, {z.substr(0, 10)}, "EMPRESA1", 62);
    EXPECT_EQ(0, testsupport::wait_program(module));
    module = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(StopDrain::kMostSeconds));

    for (int i = 0; i < 100 && base.read("host.out").find("host: 0202") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(std::string::npos, base.read("host.out").find("host: 0202")) << "the confirmation left before the stop";
    bool final_sale = false;
    for (const TxRecordPair& p : records_of("EMPRESA1"))
        if (txrec::text(p.main, txrec::nsu) == z.substr(4, 6))
            final_sale = txrec::byte(p.main, txrec::status) == txrec::kStatusFinal;
    EXPECT_TRUE(final_sale);
    const std::string audit = audit_texts();
    EXPECT_NE(std::string::npos, audit.find("Parada solicitada: novas transacoes recusadas; aguardando ate")) << audit;
    EXPECT_NE(std::string::npos, audit.find("Parada: todas as transacoes enviadas ao Host foram respondidas")) << audit;
    const std::string console = base.read("module.out");
    EXPECT_NE(std::string::npos, console.find("taqvalmoro: stopping: no new transactions; waiting up to ")) << console;
    EXPECT_NE(std::string::npos, console.find("s for 1 answers from the host")) << console;
    EXPECT_NE(std::string::npos, console.find("taqvalmoro: stopping: every transaction sent to the host was answered"))
        << console;
}

// Two sales wait for a host that answers nothing when the stop comes. The
// one whose time-out (EMPRESA3: 2 s) falls within the wait is timed out as
// usual: its terminal hears "Servico indisp." and its reversal is
// scheduled. The other (EMPRESA1: 30 s) keeps the module waiting until a
// second SIGTERM ends the wait at once: that sale is left in doubt as after
// a crash (named in the audit, one operator message) and reversed at the
// next start.
TEST_F(EndToEnd, AStopLeavesWhatHasNoAnswerInDoubt)
{
    start_host();
    start_module();
    sale();
    ASSERT_TRUE(next_reply(5000));
    sale("EMPRESA3", 70);
    ASSERT_TRUE(next_reply(5000));  // EMPRESA1 and EMPRESA3 are open
    stop(host);
    start_host({"--silent"});

    send_from(terminal_code(2), 1, 56, sale_fields(), "EMPRESA1", 60);
    send_from(terminal_code(4), 1, 56, sale_fields(), "EMPRESA3", 61);
    std::string in_doubt;
    for (int i = 0; i < 100 && in_doubt.empty(); ++i) {
        for (const TxRecordPair& p : records_of("EMPRESA1"))
            if (txrec::text(p.main, txrec::terminal) == "TERM0002") in_doubt = std::string(txrec::text(p.main, txrec::nsu));
        if (in_doubt.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(in_doubt.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(0, ::kill(module, SIGTERM));

    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result) << "EMPRESA3's sale timed out during the stop";
    EXPECT_EQ("TERM0004", std::string(reinterpret_cast<const char*>(r->record.data()) + pdvrec::kTerminal, 8));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int st = 0;
    EXPECT_EQ(0, ::waitpid(module, &st, WNOHANG)) << "EMPRESA1's sale is still waited for";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ::kill(module, SIGTERM));
    EXPECT_EQ(0, testsupport::wait_program(module));
    module = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3)) << "the second signal stops at once";
    EXPECT_FALSE(next_reply(200)) << "no answer came for EMPRESA1's sale, none is made up";
    for (const TxRecordPair& p : records_of("EMPRESA1"))
        if (txrec::text(p.main, txrec::nsu) == in_doubt)
            EXPECT_EQ(txrec::kStatusPending, txrec::byte(p.main, txrec::status)) << "in doubt, as after a crash";
    const std::string audit = audit_texts();
    EXPECT_NE(std::string::npos, audit.find("Transacao sem resposta do Host na parada [Empresa EMPRESA1 || NSU Taqel " +
                                            in_doubt))
        << audit;
    EXPECT_EQ(1u, operator_messages_with("Parada imediata (segundo pedido de parada) com 1 transacoes sem resposta"));
    EXPECT_EQ(1u, files_with_extension("tmp/052/retry", ".mr").size()) << "EMPRESA3's reversal is owed";

    // The next start reverses the sale in doubt.
    start_module();
    for (int i = 0; i < 100 && operator_messages_with("Reinicio com 1 vendas em duvida") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, operator_messages_with("Reinicio com 1 vendas em duvida"));
    EXPECT_EQ(2u, files_with_extension("tmp/052/retry", ".mr").size());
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

// Reversals the module stops owing are told with their sale: one whose
// retry file is found damaged at a start, one whose file is deleted while
// the module runs, and one whose attempts run out without the host's 0430
// (NumTentativas=1, NumMin=1: about a minute). Each gets one operator
// message naming company, NSU, date and amount; the one given up is kept in
// tmp/052/retry/abandonados, shown apart by taqretry list and counted in the
// status file.
TEST_F(EndToEnd, ReversalsNoLongerOwedAreToldWithTheirSale)
{
    base.write("config/taqelrty.ini", "[52]\r\nNumTentativas=1\r\nNumMin=1\r\n");
    start_host();
    start_module();
    sale("EMPRESA3");
    ASSERT_TRUE(next_reply(5000));  // the company is open
    stop(host);
    start_host({"--no-receipt", "--silent-reversals"});
    for (int t = 2; t <= 4; ++t) send_from(terminal_code(t), 1, 56, sale_fields(), "EMPRESA3", 77);
    for (int i = 0; i < 3; ++i) {
        std::optional<Reply> r = next_reply(8000);
        ASSERT_TRUE(r);
        EXPECT_EQ(131, r->result);
    }
    auto retry_files = [] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator("tmp/052/retry"))
            if (e.path().extension() == ".mr") out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    };
    for (int i = 0; i < 40 && retry_files().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> files = retry_files();
    ASSERT_EQ(3u, files.size());
    auto nsu_of = [](const std::string& f) { return f.substr(9, 6); };
    EXPECT_EQ(-SIGKILL, stop(module, SIGKILL));
    module = -1;

    std::string damaged = base.read("tmp/052/retry/" + files[0]);
    damaged[40] ^= 1;
    base.write("tmp/052/retry/" + files[0], damaged);
    start_module();
    auto told = [&](const std::string& what, const std::string& nsu) {
        return operator_messages_with(what + "): confira com o autorizador e estorne manualmente se devido. Empresa "
                                      "EMPRESA3 NSU " + nsu);
    };
    for (int i = 0; i < 50 && told("retentativa danificada, QX_EINTEGRITY", nsu_of(files[0])) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, told("retentativa danificada, QX_EINTEGRITY", nsu_of(files[0])));
    EXPECT_EQ(1u, operator_messages_with(" valor 1,50. Arquivo: tmp/052/retry/rejeitados/" + files[0]));
    fs::remove("tmp/052/retry/" + files[1]);

    const std::string given_up = "Estorno abandonado sem confirmacao do autorizador apos todas as tentativas";
    for (int i = 0; i < 900 && operator_messages_with(given_up) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, told("retentativa apagada", nsu_of(files[1])));
    EXPECT_EQ(1u, operator_messages_with(given_up + ": confira com o autorizador e estorne manualmente se devido. "
                                         "Empresa EMPRESA3 NSU " + nsu_of(files[2]) + " data " +
                                         files[2].substr(16, 4) + " valor 1,50. Arquivo: tmp/052/retry/abandonados/" +
                                         files[2]));
    EXPECT_TRUE(fs::exists("tmp/052/retry/abandonados/" + files[2]));
    EXPECT_TRUE(retry_files().empty());

    // The status file counts it today; taqretry shows it apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string status = base.read("status/taqvalmoro.status");
    const std::size_t company = status.find("company=EMPRESA3\n");
    ASSERT_NE(std::string::npos, company) << status;
    const std::string block = status.substr(company, status.find("company=", company + 1) - company);
    EXPECT_NE(std::string::npos, block.find("\nreversals_abandoned=1\n")) << block;
    EXPECT_NE(std::string::npos, block.find("\nreversals_owed=0\n")) << block;
    const pid_t tool = testsupport::spawn_program({TAQRETRY_BIN, "--base", base.path(), "list"}, "", base.path(),
                                                  base.file("taqretry.out"));
    EXPECT_EQ(0, testsupport::wait_program(tool)) << "what the module set aside is listed, not damage";
    const std::string listed = base.read("taqretry.out");
    EXPECT_NE(std::string::npos, listed.find("== 0 reversals owed\n")) << listed;
    EXPECT_NE(std::string::npos, listed.find("ABANDONED")) << listed;
    EXPECT_NE(std::string::npos, listed.find("EMPRESA3  " + nsu_of(files[2]) + "  " + files[2].substr(16, 4) +
                                             "  000000000150  1/1 "))
        << listed;
    EXPECT_NE(std::string::npos, listed.find("  tmp/052/retry/rejeitados/" + files[0] + "\n")) << listed;

    stop(module);
    module = -1;
    const std::string audit = audit_texts();
    EXPECT_NE(std::string::npos, audit.find(given_up)) << audit;
    EXPECT_EQ(std::string::npos, audit.find("4111111111111111")) << "no card number";
}

// A module restarted within the minute of its last reversal gives the next
// 0420 an NSU above the last one given that day, not the start time's again.
TEST_F(EndToEnd, ReversalNumbersContinueAfterARestart)
{
    const std::string received = base.file("received.txt");
    start_host({"--no-receipt", "--received", received});
    start_module();
    auto reversal_nsus = [&] {
        std::vector<int> out;
        std::ifstream in(received);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("0420 ", 0) == 0) out.push_back(std::atoi(line.substr(10, 6).c_str()));
        return out;
    };
    sale("EMPRESA3");
    std::optional<Reply> r = next_reply(8000);  // timed out: reversed
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    for (int i = 0; i < 50 && reversal_nsus().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(1u, reversal_nsus().size());
    EXPECT_EQ(-SIGKILL, stop(module, SIGKILL));
    module = -1;

    start_module();
    send_from(terminal_code(2), 1, 56, sale_fields(), "EMPRESA3", 77);
    r = next_reply(8000);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    for (int i = 0; i < 50 && reversal_nsus().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<int> nsus = reversal_nsus();
    ASSERT_EQ(2u, nsus.size());
    EXPECT_GE(nsus[0], 980000);
    EXPECT_GT(nsus[1], nsus[0]) << "never an NSU the day already gave";
    EXPECT_TRUE(fs::exists("tmp/052/estorno.nsu"));
}

// A fresh installation: the company has its configuration and establishment
// code but no tables. Its first sale opens it, the host announces tables,
// the module loads them page by page, publishes the PIN pads' EMV file and
// the parked sale is approved; a forced load later ends with "Carga OK".
TEST_F(EndToEnd, AFreshInstallationLoadsItsTablesFromTheHostAndSells)
{
    fs::remove("config/valmoro/EMPRESA1/valmoro.ini");
    const tableset::TableSet set = tableset::sample({.products = 40, .ranges_per_product = 5, .aids = 12, .cakeys = 8, .plans = 50});
    ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), set));
    ASSERT_GT(tableset::setup_pages(set).size(), 3u);
    ASSERT_EQ(2u, tableset::insurance_pages(set).size());
    start_host({"--announce-tables", "--tables", base.file("tables.txt")});
    start_module();
    sale();
    // While the pages come the terminal is shown "Aguarde processamento";
    // its sale's answer follows.
    expect_wait_display(next_reply(15000));
    std::optional<Reply> r = next_reply(15000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result) << r->text('D');
    EXPECT_EQ("Transacao OK    ", r->text('D'));

    EXPECT_TRUE(fs::exists("config/valmoro/EMPRESA1/valmoro.ini"));
    EXPECT_FALSE(fs::exists("config/valmoro/EMPRESA1/valmoro.tmp"));
    EXPECT_EQ(40, qx::ini::get_int("config/valmoro/EMPRESA1/valmoro.ini", "geral", "numeroproduto", 0));
    EXPECT_EQ(50, qx::ini::get_int("config/valmoro/EMPRESA1/valmoro.ini", "geral", "numeroseguro", 0));
    const std::string tab = "config/empresas/EMPRESA1/TAB_0052.emv";
    EXPECT_EQ(12, qx::ini::get_int(tab, "geral", "numeroaid", 0));
    EXPECT_EQ(8, qx::ini::get_int(tab, "geral", "numerocakey", 0));
    const std::string version = qx::ini::get_string(tab, "Geral", "VersaoTabela", "", 32);
    EXPECT_EQ(10u, version.size());
    EXPECT_EQ(version, qx::ini::get_string("config/empresas/EMPRESA1/geral.emv", "Geral", "VersaoTabela", "", 32));
    // The opening, one 0800 per page, the sale.
    const std::size_t pages = tableset::setup_pages(set).size() + tableset::insurance_pages(set).size();
    EXPECT_EQ(1 + pages + 1, log_records("EMPRESA1").size());

    // A forced load from a terminal: the same tables again, "Aguarde
    // processamento" while they come, then the one outcome "Carga OK".
    r = forced_load(78);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    EXPECT_EQ("Carga OK", r->text('D'));
    EXPECT_EQ("00", r->text('H').substr(0, 2));
    EXPECT_FALSE(next_reply(500)) << "a single outcome";
    EXPECT_EQ(version, qx::ini::get_string(tab, "Geral", "VersaoTabela", "", 32)) << "unchanged tables keep their version";
}

// A company whose tables hold 2,000 BIN ranges loads them from the host; the
// switch's PDV manager gets all 2,000 in one record, byte for byte.
TEST_F(EndToEnd, TwoThousandRangesLoadedReachThePdvManagerWhole)
{
    fs::remove("config/valmoro/EMPRESA1/valmoro.ini");
    tableset::TableSet set = tableset::sample();
    std::erase_if(set.records, [](const std::string& r) { return r[0] == '4'; });
    std::vector<std::uint8_t> expected(pdvrec::kArea, 0);
    expected[pdvrec::kSubtype] = 254;
    std::memcpy(expected.data() + pdvrec::kCompany, "EMPRESA1", 8);
    for (char c : std::string("\x05y1;3;")) expected.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 2000; ++i) {
        // Widths grow with i, so the narrowest-first order is the file's.
        const long long low = 4000000000LL + i * 100000LL, high = low + 1000 + i;
        set.records.push_back(std::string("4") + (i % 2 == 0 ? "001" : "002") + std::to_string(low) + std::to_string(high));
        const std::string item = std::string(1, i % 2 == 0 ? 'c' : 'd') + std::to_string(low).substr(0, 9) + "-" +
                                 std::to_string(high).substr(0, 9);
        expected.push_back(static_cast<std::uint8_t>(item.size()));
        expected.insert(expected.end(), item.begin(), item.end());
    }
    const std::size_t area = expected.size() - pdvrec::kArea;
    expected[pdvrec::kAreaLength] = static_cast<std::uint8_t>(area & 0xFF);
    expected[pdvrec::kAreaLength + 1] = static_cast<std::uint8_t>(area >> 8);
    ASSERT_GT(expected.size(), 2 * 16384u) << "the record travels in several datagrams";
    ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), set));
    start_host({"--announce-tables", "--tables", base.file("tables.txt")});
    start_module();
    sale();
    expect_wait_display(next_reply(30000));
    ASSERT_TRUE(next_reply(30000));
    ASSERT_EQ(1u, bin_lists.size());
    EXPECT_EQ(2001u, bin_lists[0].items.size());
    EXPECT_TRUE(bin_lists[0].record == expected) << "the BIN list differs from the 2,000 ranges loaded";
}

// A load that fails while its company opens fails the opening. The
// terminal shown "Aguarde processamento" gets the load's outcome, 255 "Erro
// na carga [2]", as its one answer: its terminal opening was answered
// "Terminal Aberto" before, its sale gets the outcome itself. Another
// terminal's sale parked behind the same opening is told the service is
// unavailable, once. The old tables file stays as it was, and the next sale
// opens the company again, which the host answers with its tables again.
TEST_F(EndToEnd, ALoadThatFailsDuringTheOpeningFailsTheOpening)
{
    const std::string before = base.read("config/valmoro/EMPRESA1/valmoro.ini");
    struct Case {
        const char* what;
        std::function<void(tableset::TableSet&)> spoil;
    };
    const Case cases[] = {
        {"no insurance plan", [](tableset::TableSet& s) { s.plans.clear(); }},
        {"an EMV tag list of 100", [](tableset::TableSet& s) { s.records.push_back("7003100" + std::string(100, 'F') + "000"); }},
        {"setup pages numbered out of sequence",
         [](tableset::TableSet& s) {
             s.page_size = 500;
             s.bad_page_number = 2;
             s.bad_page_times = 999;
         }},
    };
    std::uint8_t sequence = 77;
    auto expect_load_outcome = [](const std::optional<Reply>& r, std::uint8_t subtype, std::uint8_t seq) {
        ASSERT_TRUE(r);
        EXPECT_EQ(255, r->result) << r->text('D');
        EXPECT_EQ("Erro na carga [2]", r->text('D'));
        EXPECT_EQ(subtype, r->subtype);
        EXPECT_EQ("TERM0001", std::string(reinterpret_cast<const char*>(r->record.data() + pdvrec::kTerminal), 8));
        EXPECT_EQ(seq, r->record[pdvrec::kSequence]);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tableset::TableSet set = tableset::sample();
        c.spoil(set);
        ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), set));
        stop(module);
        stop(host);
        start_host({"--announce-tables", "--tables", base.file("tables.txt")});
        start_module();
        // The day's first terminal opening opens the company.
        send(1, 1, {}, "EMPRESA1", sequence);
        std::optional<Reply> r = next_reply(15000);
        ASSERT_TRUE(r);
        EXPECT_EQ("Terminal Aberto", r->text('D'));
        expect_wait_display(next_reply(15000));
        expect_load_outcome(next_reply(15000), 1, sequence++);
        EXPECT_FALSE(next_reply(300)) << "one outcome";
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::uint8_t mine = sequence++, other = sequence++;
            sale("EMPRESA1", mine);
            send_from("TERM0002", 1, 56, sale_fields(), "EMPRESA1", other);
            expect_wait_display(next_reply(15000));
            expect_load_outcome(next_reply(15000), 56, mine);
            r = next_reply(15000);
            ASSERT_TRUE(r);
            EXPECT_EQ(131, r->result) << r->text('D');
            EXPECT_EQ("Servico indisp.", r->text('D'));
            EXPECT_EQ(other, r->record[pdvrec::kSequence]);
            EXPECT_FALSE(next_reply(300)) << "one answer each";
        }
        EXPECT_EQ(before, base.read("config/valmoro/EMPRESA1/valmoro.ini"));
        EXPECT_FALSE(fs::exists("config/valmoro/EMPRESA1/valmoro.tmp"));
        EXPECT_FALSE(fs::exists("config/empresas/EMPRESA1/TAB_0052.emv"));
    }
}

// A setup page the host never answers while EMPRESA3 opens (host time-out
// 2 s): the load is given up when the page times out, the terminal shown
// "Aguarde processamento" gets 255 "Erro na carga [2]" on its sale, the other
// terminal's parked sale "Servico indisp.", each once.
TEST_F(EndToEnd, ALoadPageWithoutAnswerDuringTheOpeningAnswersEachWaitingSaleOnce)
{
    tableset::TableSet set = tableset::sample();
    set.page_size = 500;
    set.silent_page = 2;
    ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), set));
    start_host({"--announce-tables", "--tables", base.file("tables.txt")});
    start_module();
    sale("EMPRESA3", 77);
    send_from("TERM0002", 1, 56, sale_fields(), "EMPRESA3", 78);
    expect_wait_display(next_reply(15000));
    std::optional<Reply> r = next_reply(10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(255, r->result);
    EXPECT_EQ("Erro na carga [2]", r->text('D'));
    EXPECT_EQ(56, r->subtype);
    EXPECT_EQ(77, r->record[pdvrec::kSequence]);
    EXPECT_EQ("S0", r->text('H').substr(0, 2)) << "a refused sale never carries 00";
    r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    EXPECT_EQ("Servico indisp.", r->text('D'));
    EXPECT_EQ(78, r->record[pdvrec::kSequence]);
    EXPECT_FALSE(next_reply(500)) << "one answer each";
    EXPECT_EQ(1u, operator_messages_with("Carga de tabelas com falha: sem resposta do autorizador - empresa: [EMPRESA3]"));
}

// A company's configuration file deleted, then damaged, and the
// establishment codes' file damaged: every request of the company is
// answered "Nao existe conf.", and the operator hears of it once per company
// and cause, the file named.
TEST_F(EndToEnd, AMissingOrDamagedConfigurationIsToldToTheOperatorOncePerCause)
{
    fs::remove("config/EMPRESA1.cnf");
    start_host();
    start_module();
    std::uint8_t sequence = 77;
    auto refused = [&](const char* company, int requests) {
        for (int i = 0; i < requests; ++i) {
            sale(company, sequence++);
            std::optional<Reply> r = next_reply(5000);
            ASSERT_TRUE(r);
            EXPECT_EQ(255, r->result);
            EXPECT_EQ("Nao existe conf.", r->text('D'));
        }
    };
    auto told = [&](const std::string& part) {
        for (int i = 0; i < 40 && operator_messages_with(part) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return operator_messages_with(part);
    };
    refused("EMPRESA1", 3);
    base.write("config/EMPRESA1.cnf", std::string(100, 'x'));
    refused("EMPRESA1", 3);
    base.write("config/valmoro.ini", "\x01\x02 not an INI file\r\n");
    refused("EMPRESA3", 3);
    EXPECT_EQ(1u, told("Empresa [EMPRESA1] sem atendimento (\"Nao existe conf.\"): corrigir ou restaurar o arquivo de "
                       "configuracao da empresa; arquivo nao existe: config/EMPRESA1.cnf"));
    EXPECT_EQ(1u, told("[EMPRESA1] sem atendimento (\"Nao existe conf.\"): corrigir ou restaurar o arquivo de "
                       "configuracao da empresa; tamanho ou conteudo invalido: config/EMPRESA1.cnf"));
    EXPECT_EQ(1u, told("Empresa [EMPRESA3] sem atendimento (\"Nao existe conf.\"): informar o codigo de "
                       "estabelecimento com a ferramenta de configuracao; sem CodigoEstabelecimento da empresa (nao "
                       "configurada ou arquivo danificado): config/valmoro.ini"));
    EXPECT_EQ(3u, told("sem atendimento")) << "one message per company and cause, not one per request";
}

// With "BloqueioDaCargaTabela" 2 the host's own loads are refused, a
// terminal's forced load is not, although the company's tables have no
// setup record yet (the sample installation's).
TEST_F(EndToEnd, AForcedLoadAtBlockLevelTwoIsCarriedOut)
{
    ASSERT_EQ(QX_OK, qx::ini::write_string("config/taqelcfg.ini", "Valmoro", "BloqueioDaCargaTabela", "2"));
    ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), tableset::sample()));
    start_host({"--announce-tables", "--tables", base.file("tables.txt")});
    start_module();
    sale();
    std::optional<Reply> r = next_reply(15000);
    ASSERT_TRUE(r);
    EXPECT_EQ("Transacao OK    ", r->text('D')) << "the host's announcement was refused: no load";
    r = forced_load(78);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    EXPECT_EQ("Carga OK", r->text('D'));
    EXPECT_EQ(319u, qx::ini::get_string("config/valmoro/EMPRESA1/valmoro.ini", "dadosdoestabelecimento", "dadossetup",
                                        "", 400)
                        .size());
}

// The host denies a page of a forced load: the load ends, the operator is
// told once with the company and the page, and the terminal gets the
// denial with the host's response code.
TEST_F(EndToEnd, ADeniedLoadPageIsToldToTheOperatorAndTheTerminal)
{
    tableset::TableSet set = tableset::sample();
    set.page_size = 500;
    set.denied_page = 2;
    set.denied_code = "05";
    ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), set));
    const std::string before = base.read("config/valmoro/EMPRESA1/valmoro.ini");
    open_then_serve_tables();
    std::optional<Reply> r = forced_load(78);
    ASSERT_TRUE(r);
    EXPECT_EQ(255, r->result);
    EXPECT_EQ("Transacao negada", r->text('D'));
    EXPECT_EQ("05", r->text('H').substr(0, 2));
    EXPECT_FALSE(next_reply(500)) << "a single outcome";
    EXPECT_EQ(before, base.read("config/valmoro/EMPRESA1/valmoro.ini"));
    EXPECT_EQ(1u, operator_messages_with("carga de tabelas negada pelo autorizador (codigo 05) na pagina 002 de setup - "
                                         "empresa: [EMPRESA1]"));
}

// A table set with 237 ranges the product database cannot hold: one operator
// message says how many and shows the first few; the load's own outcome
// reaches the console as well.
TEST_F(EndToEnd, MalformedRangesOfALoadAreToldInOneMessage)
{
    std::string error;
    ASSERT_EQ(SQLITE_OK,
              prods::create_database(prods::database_path(base.path()), prodtaqel::catalogue_seed(52), &error))
        << error;
    tableset::TableSet set = tableset::sample();
    for (int i = 0; i < 237; ++i) set.records.push_back("4001" "45" + std::to_string(10000000 + i) + "4X99999999");
    ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), set));
    open_then_serve_tables();
    std::optional<Reply> r = forced_load(78);
    ASSERT_TRUE(r);
    EXPECT_EQ("Carga OK", r->text('D'));
    EXPECT_EQ(1u, operator_messages_with("AVISO: 237 faixa(s) de bins da empresa [EMPRESA1] deixada(s) fora da "
                                         "base de produtos"));
    EXPECT_EQ(0u, operator_messages_with("Faixa de bins invalida"));
    EXPECT_EQ(1u, operator_messages_with("Carga de tabelas concluida - empresa: [EMPRESA1]"));
    EXPECT_LT(operator_messages().size(), 40u);
}

}  // namespace
}  // namespace taq

namespace taq {
namespace {

// The first request of a company opens it: the switch's PDV manager gets the
// company's BIN list, then the parked card consultation is answered; credit,
// debit and chip cards get their full replies, an older record layout is
// refused. Nothing of it reaches the transaction log but the opening.
TEST_F(EndToEnd, CardConsultationsAndTheBinListAfterTheOpening)
{
    start_host();
    start_module();
    auto consult = [&](const std::vector<std::string>& fields, std::uint16_t version, std::uint8_t sequence) {
        PdvRequest r = testing::make_request(fields, 1, 21, "TERM0001", "EMPRESA1");
        r.data[pdvrec::kSequence] = sequence;
        r.data[0] = static_cast<std::uint8_t>(version & 0xFF);
        r.data[1] = static_cast<std::uint8_t>(version >> 8);
        EXPECT_EQ(QX_OK, QX_MsgQueueWrite(request, r.data.data(), r.length));
        return next_reply(5000);
    };

    std::optional<Reply> r = consult({"0", "4111112222333344=28121011234", "TratGerPdv:1", "TRAT:5"}, 0x0300, 70);
    ASSERT_TRUE(r);
    ASSERT_EQ(1u, bin_lists.size());
    const std::vector<std::pair<char, std::string>> bins = {
        {'y', "1;3;"}, {'c', "510000000-559999999"}, {'d', "510000000-559999999"},
        {'c', "400000000-499999999"}, {'d', "400000000-499999999"}};
    EXPECT_EQ(bins, bin_lists[0].items);

    EXPECT_EQ(0, r->result);
    EXPECT_EQ(21, r->subtype);
    // No "Q031": the sample's cards ask for no PIN by their service code.
    ASSERT_EQ(6u, r->items.size());
    EXPECT_EQ("0052520010334400000000000000000000000000000", r->text('1')) << "the built-in catalogue's product data";
    EXPECT_EQ("11100110110", r->text('2'));
    EXPECT_EQ("0940,,2222333344FFFFFF", r->items[5].second);

    r = consult({"1", "5111112222333344=28122011234"}, 0x0300, 71);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    EXPECT_EQ("1000000010", r->text('2'));
    EXPECT_EQ(5u, r->items.size()) << "no card-data encryption";
    EXPECT_TRUE(r->long_entries.empty());

    r = consult({"0", "4111112222333344=28122001234", "EMV:1"}, 0x0300, 72);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    ASSERT_EQ(5u, r->long_entries.size());
    EXPECT_EQ("R21000", r->long_entries[0].substr(0, 6));

    r = consult({"0", "4111112222333344=28121011234"}, 0x0200, 73);
    ASSERT_TRUE(r);
    EXPECT_EQ(255, r->result);
    EXPECT_EQ("Versao nao suportada", r->text('D'));
    EXPECT_EQ("V0", r->text('H').substr(0, 2));

    EXPECT_EQ(1u, log_records("EMPRESA1").size()) << "only the opening is logged";
    EXPECT_EQ(1u, bin_lists.size());
}


// The cancellations' PIN capture in the script ("Q031" block 3) follows the
// card's PIN rule: a credit product that asks for the PIN by its flag 0x80
// alone (0x01 clear) gets it whatever the service code says, and the debit
// product, which reads the service code (0x01), gets it only when the
// service code asks for a PIN.
TEST_F(EndToEnd, TheCancellationsPinCaptureFollowsTheCardsPinRule)
{
    fs::remove("config/valmoro/EMPRESA1/valmoro.ini");
    tableset::TableSet set = tableset::sample();
    for (std::string& rec : set.records)
        if (rec.rfind("0001", 0) == 0) rec.replace(37, 2, "80");  // credit: PIN by flag 0x80 only
    ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), set));
    start_host({"--announce-tables", "--tables", base.file("tables.txt")});
    start_module();
    const std::string capture = "017CAPSENHA:1;<#>046CAPSENHA:1;<#>047CAPSENHA:1;<#>115CAPSENHA:1;";
    auto script = [](const Reply& r) {
        for (const auto& [tag, value] : r.items)
            if (tag == 'Q' && value.rfind("031", 0) == 0) return value.substr(3);
        return std::string("-");
    };
    struct Case {
        const char* what;
        std::vector<std::string> fields;
        bool pin_capture;
    };
    const Case cases[] = {
        {"credit, flag 0x80, service code without PIN", {"0", "4111112222333344=28121011234"}, true},
        {"debit, service code without PIN", {"1", "5111112222333344=28122011234"}, false},
        {"debit, service code asking for the PIN", {"1", "5111112222333344=28122001234"}, true},
    };
    std::uint8_t sequence = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        send(1, 21, c.fields, "EMPRESA1", sequence);
        // The first one waits for the opening and the load, shown the wait display meanwhile.
        if (sequence++ == 80) expect_wait_display(next_reply(15000));
        std::optional<Reply> r = next_reply(15000);
        ASSERT_TRUE(r);
        ASSERT_EQ(0, r->result) << r->text('D');
        EXPECT_EQ(c.pin_capture, script(*r).find(capture) != std::string::npos) << script(*r);
    }
}

// With the product database the sample installation tool lays out (the
// built-in catalogue with its known ranges), the card record carries the
// product's service code, and the BIN list of the opening leaves the
// company's ranges in the database.
TEST_F(EndToEnd, TheProductDatabaseAnswersTheConsultationAndKeepsTheBinList)
{
    std::string error;
    ASSERT_EQ(SQLITE_OK,
              prods::create_database(prods::database_path(base.path()), prodtaqel::catalogue_seed(52), &error))
        << error;
    start_host();
    start_module();
    send(1, 21, {"0", "4111112222333344=28121011234"});
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    EXPECT_EQ("0052" "52001" "0" "3344" + std::string(29, '0'), r->text('1'));
    ASSERT_EQ(1u, bin_lists.size());
    EXPECT_EQ(5u, bin_lists[0].items.size());

    std::vector<std::string> ranges;
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(prods::database_path(base.path()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                            "SELECT Bin_inferior || '-' || Bin_superior FROM EMPRESA_IF_BIN "
                                            "WHERE Cod_Empresa = 'EMPRESA1' AND IF_Taqel = 52 ORDER BY 1",
                                            -1, &st, nullptr));
    while (sqlite3_step(st) == SQLITE_ROW) ranges.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ((std::vector<std::string>{"400000000-499999999", "510000000-559999999"}), ranges);
}

// The product database on a bad day. Held by another process past the busy
// time at start-up, it is unavailable (the operator is told once) and the
// built-in catalogue answers; once free it is attached again within a few
// seconds (told once) and the BIN ranges of the opening, kept meanwhile, are
// written into it. Deleted while the module runs, it is dropped (told once);
// the terminal's table request keeps its ranges in memory, and a new file
// gets them as soon as it is there.
TEST_F(EndToEnd, AnUnavailableProductDatabaseIsReportedAttachedAgainAndGetsItsRanges)
{
    const std::string path = prods::database_path(base.path());
    std::string error;
    ASSERT_EQ(SQLITE_OK, prods::create_database(path, prodtaqel::catalogue_seed(52), &error)) << error;
    sqlite3* holder = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &holder));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT COUNT(*) FROM PATCH;",
                                      nullptr, nullptr, nullptr));

    auto messages = [&](const std::string& text) {
        int n = 0;
        if (!fs::is_directory("tmp")) return n;
        for (const auto& e : fs::directory_iterator("tmp")) {
            if (e.path().extension() != ".msg") continue;
            const std::string m = base.read("tmp/" + e.path().filename().string());
            // The text after the time the module raised it.
            if (m.size() > 28 && m.compare(28, text.size(), text) == 0) ++n;
        }
        return n;
    };
    auto company_ranges = [&] {
        std::vector<std::string> ranges;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT Bin_inferior || '-' || Bin_superior FROM EMPRESA_IF_BIN "
                                       "WHERE Cod_Empresa = 'EMPRESA1' ORDER BY 1", -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW)
                    ranges.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return ranges;
    };
    auto within = [](int seconds, const std::function<bool()>& done) {
        for (int i = 0; i < seconds * 10 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done();
    };
    const std::string lost = "Base de produtos nao disponivel", back = "Base de produtos disponivel novamente";
    const std::vector<std::string> expected = {"400000000-499999999", "510000000-559999999"};

    start_host();
    start_module();
    EXPECT_TRUE(within(10, [&] { return messages(lost) == 1; }));
    send(1, 21, {"0", "4111112222333344=28121011234"}, "EMPRESA1", 70);
    std::optional<Reply> r = next_reply(15000);
    ASSERT_TRUE(r);
    EXPECT_EQ("0052" "52001", r->text('1').substr(0, 9)) << "the built-in catalogue's service code";
    ASSERT_EQ(1u, bin_lists.size());

    sqlite3_close(holder);  // the other process lets go
    EXPECT_TRUE(within(15, [&] { return company_ranges() == expected; })) << "the opening's ranges";
    EXPECT_EQ(1, messages(back));

    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    EXPECT_TRUE(within(15, [&] { return messages(lost) == 2; }));
    send(1, 3, {"SolicitaCarga"}, "EMPRESA1", 71);  // the terminal's table request: its BIN list again
    EXPECT_FALSE(next_reply(3000).has_value()) << "a table request gets no reply";
    EXPECT_EQ(2u, bin_lists.size());
    ASSERT_EQ(SQLITE_OK, prods::create_database(path, prodtaqel::catalogue_seed(52), &error)) << error;
    EXPECT_TRUE(within(15, [&] { return company_ranges() == expected; })) << "the new file gets the ranges";
    EXPECT_EQ(2, messages(back));
    EXPECT_EQ(2, messages(lost));
}

// An operator sets, changes and deletes EMPRESA1's establishment code with
// the stand-in administration tool and its configuration plug-in; each next
// start of the module sends the code of the moment in the sale's 0200 (bit
// 42), and without a code the company is refused.
TEST_F(EndToEnd, TheEstablishmentCodeSetWithTheAdministrationToolGoesInTheNext0200)
{
#ifndef TAQCFG_BIN
    GTEST_SKIP() << "built without Qt 6 Widgets: no administration tool";
#else
    ASSERT_EQ(QX_OK, qx::ini::write_string("config/taqelcfg.ini", "config", "TipoConfTaqel", "MULTIEMPRESA"));
    struct Step {
        const char* what;
        std::string file;   // import file; empty: clear the company
        const char* bit42;  // nullptr: the sale is refused before any 0200
    };
    const Step steps[] = {
        {"set", "EMPRESA1;555000111;\n", "000000555000111"},
        {"change", "EMPRESA1;777;\n", "000000000000777"},
        {"delete", "", nullptr},
    };
    int sequence = 80;
    for (const Step& step : steps) {
        std::vector<std::string> args = {TAQCFG_BIN, "-platform", "offscreen", "--base", base.path()};
        if (step.file.empty()) {
            args.insert(args.end(), {"--company", "EMPRESA1", "clear"});
        } else {
            args.insert(args.end(), {"import", base.write("codes.txt", step.file)});
        }
        const std::string tool_out = base.file("taqcfg.out");
        ASSERT_EQ(0, testsupport::wait_program(testsupport::spawn_program(args, "", base.path(), tool_out)))
            << step.what << ": " << base.read("taqcfg.out");

        const std::string host_out = base.file("host.out");
        start_host({"--bits"}, host_out);
        start_module();
        sale("EMPRESA1", static_cast<std::uint8_t>(sequence++));
        std::optional<Reply> r = next_reply(5000);
        ASSERT_TRUE(r) << step.what;
        stop(module);
        module = -1;
        stop(host);
        host = -1;
        const std::string text = base.read("host.out");
        const std::size_t sale_at = text.find("host: 0200");
        if (step.bit42) {
            EXPECT_EQ(0, r->result) << step.what << ": " << r->text('D');
            ASSERT_NE(std::string::npos, sale_at) << step.what << ": " << text;
            const std::size_t bit = text.find("bit 042 = ", sale_at);
            ASSERT_NE(std::string::npos, bit) << step.what;
            EXPECT_EQ(step.bit42, text.substr(bit + 10, 15)) << step.what;
        } else {
            EXPECT_NE(0, r->result) << step.what;
            EXPECT_EQ(std::string::npos, sale_at) << step.what << ": " << text;
        }
    }
#endif
}


// The day as taqstat tells it, against the log.
class StatusEndToEnd : public EndToEnd {
public:
    // taqstat's exit status; its output in out.
    int taqstat(const std::vector<std::string>& options, std::string& out)
    {
        std::vector<std::string> args = {TAQSTAT_BIN, "--base", base.path()};
        args.insert(args.end(), options.begin(), options.end());
        const pid_t pid = testsupport::spawn_program(args, "", base.path(), base.file("taqstat.out"));
        const int rc = testsupport::wait_program(pid);
        out = base.read("taqstat.out");
        return rc;
    }
    // The object of a company in taqstat's JSON, up to its end.
    static std::string company_json(const std::string& json, const std::string& code)
    {
        const std::size_t at = json.find("{\"code\":\"" + code + "\"");
        if (at == std::string::npos) return "";
        const std::size_t end = json.find("\"log_error\"", at);
        return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    static long long number(const std::string& json, const std::string& key)
    {
        const std::size_t at = json.find("\"" + key + "\":");
        if (at == std::string::npos) return -1;
        return std::atoll(json.c_str() + at + key.size() + 3);
    }
    static std::string text(const std::string& json, const std::string& key)
    {
        const std::size_t at = json.find("\"" + key + "\":\"");
        if (at == std::string::npos) return "-";
        const std::size_t from = at + key.size() + 4;
        return json.substr(from, json.find('"', from) - from);
    }
    // The day's counts of a company as its log records give them: every
    // record but the openings and table loads, by status and response code.
    std::map<std::string, long long> log_counts(const char* company)
    {
        std::map<std::string, long long> c;
        for (const char* k : {"approved", "denied", "timeout", "undone", "cancelled", "unconfirmed_today", "pending"})
            c[k] = 0;
        for (const TxRecordPair& p : records_of(company)) {
            const std::uint8_t code = txrec::byte(p.main, txrec::trn_code);
            if (code == trncode::kOpening || code == trncode::kForcedLoad) continue;
            const bool ok = txrec::text(p.main, txrec::response_code) == "00";
            switch (txrec::byte(p.main, txrec::status)) {
            case 1: ++c["pending"]; break;
            case 2: ++c["unconfirmed_today"]; break;
            case 4: case 132: case 15: ++c[ok ? "approved" : "denied"]; break;
            case 5: ++c["timeout"]; break;
            case 6: case 134: ++c["undone"]; break;
            case 135: ++c["cancelled"]; break;
            default: ++c["unknown status"]; break;
            }
        }
        return c;
    }
    std::map<std::string, long long> status_counts(const std::string& json, const char* company)
    {
        const std::string obj = company_json(json, company);
        const std::size_t at = obj.find("\"counts\":{");
        std::map<std::string, long long> c;
        if (at == std::string::npos) return c;
        const std::string counts = obj.substr(at, obj.find('}', at) - at);
        for (const char* k : {"approved", "denied", "timeout", "undone", "cancelled", "unconfirmed_today", "pending"})
            c[k] = number(counts, k);
        return c;
    }
    // Waits until taqstat's JSON satisfies done (at most ms); the last JSON.
    std::string json_when(const std::function<bool(const std::string&, int)>& done, int ms = 8000)
    {
        std::string out;
        for (int waited = 0; waited < ms; waited += 100) {
            const int rc = taqstat({"--json"}, out);
            if (done(out, rc)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    }
    std::string approved_sale(const char* company, std::uint8_t sequence, int terminal = 1)
    {
        send_from(terminal_code(terminal), 1, 56, sale_fields(), company, sequence);
        std::optional<Reply> r = next_reply(5000);
        EXPECT_TRUE(r && r->result == 0);
        const std::string z = r ? r->text('Z') : "";
        return z.size() >= 10 ? z.substr(0, 10) : std::string();  // MMDD + NSU
    }
};

// Sales confirmed, not confirmed, left unconfirmed and denied, a host
// outage that times two sales out, a terminal's undo and a cancellation:
// taqstat's counts are the log's, the outage is one "link lost" message
// naming the company and NSU of its first unanswered sale and one when the
// host is back, and a restarted
// module finds the same counts in the log.
TEST_F(StatusEndToEnd, ADayAtTheDeskAgreesWithTheLog)
{
    std::string out;
    EXPECT_EQ(2, taqstat({}, out)) << "no module has run here: " << out;
    start_host();
    start_module();
    EXPECT_EQ(0, taqstat({"--alive"}, out)) << out;

    send(128, 0, {approved_sale("EMPRESA1", 77)});      // confirmed
    send(129, 0, {approved_sale("EMPRESA1", 78)});      // not confirmed: undone
    approved_sale("EMPRESA1", 79, 2);                   // left unconfirmed (another terminal:
                                                        // the first one's reversal is under way)
    send(128, 0, {approved_sale("EMPRESA3", 40)});      // opens EMPRESA3, confirmed
    stop(host);
    start_host({"--deny", "05"});
    sale("EMPRESA1", 80);
    std::optional<Reply> r = next_reply(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(5, r->result);

    // The outage: the host's queue is gone; EMPRESA3's sales time out (2 s).
    // One unanswered sale is no outage yet; the second in a row is.
    stop(host);
    sale("EMPRESA3", 41);
    r = next_reply(6000);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    std::string lost_nsu;
    for (const TxRecordPair& p : records_of("EMPRESA3"))
        if (txrec::byte(p.main, txrec::status) == txrec::kStatusTimedOut) lost_nsu = std::string(txrec::text(p.main, txrec::nsu));
    ASSERT_FALSE(lost_nsu.empty());
    std::string json = json_when([](const std::string& j, int rc) {
        return rc == 0 && company_json(j, "EMPRESA3").find("\"reversals_owed\":{\"count\":1") != std::string::npos;
    });
    EXPECT_NE(std::string::npos, json.find("\"link\":\"up\"")) << json;
    EXPECT_EQ(0u, operator_messages_with("link lost"));
    send_from(terminal_code(6), 1, 56, sale_fields(), "EMPRESA3", 42);
    r = next_reply(6000);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    json = json_when([](const std::string& j, int rc) {
        return rc == 1 && company_json(j, "EMPRESA3").find("\"reversals_owed\":{\"count\":2") != std::string::npos;
    });
    EXPECT_NE(std::string::npos, json.find("\"link\":\"lost\"")) << json;
    EXPECT_EQ("EMPRESA3", text(json, "lost_company")) << json;
    EXPECT_EQ(lost_nsu, text(json, "lost_nsu")) << json;
    EXPECT_EQ("no-answer", text(json, "lost_cause")) << json;
    EXPECT_NE(std::string::npos, company_json(json, "EMPRESA3").find("\"reversals_owed\":{\"count\":2")) << json;
    EXPECT_EQ(1, taqstat({}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("NOT SERVED: host link lost")) << out;

    // The host back: the next answer ends the outage.
    start_host();
    send(128, 0, {approved_sale("EMPRESA1", 81)});
    json = json_when([](const std::string& j, int rc) { return rc == 0 && j.find("\"link\":\"up\"") != std::string::npos; });
    EXPECT_EQ(1u, operator_messages_with("link lost")) << json;
    EXPECT_EQ(1u, operator_messages_with("Ligacao com o Host restabelecida"));

    // A terminal's undo of its last sale, and a sale cancelled by a
    // confirmed cancellation.
    approved_sale("EMPRESA1", 90, 4);
    send_from(terminal_code(4), 2, 0, {}, "EMPRESA1", 91);
    r = next_reply(3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    send_from(terminal_code(5), 1, 56, sale_fields(), "EMPRESA1", 92);
    r = next_reply(5000);
    ASSERT_TRUE(r && r->result == 0);
    const std::string h = r->text('H'), z = r->text('Z');
    ASSERT_EQ(85u, h.size());
    ASSERT_GE(z.size(), 10u);
    send_from(terminal_code(5), 128, 0, {z.substr(0, 10)}, "EMPRESA1", 92);
    send_from(terminal_code(5), 1, 54, {"4111111111111111=28121011234", "150", h.substr(12, 9), z.substr(2, 2) + z.substr(0, 2)},
              "EMPRESA1", 93);
    r = next_reply(5000);
    ASSERT_TRUE(r && r->result == 0);
    const std::string cz = r->text('Z');
    ASSERT_GE(cz.size(), 10u);
    send_from(terminal_code(5), 128, 0, {cz.substr(0, 10)}, "EMPRESA1", 93);

    // Every count of both companies is the log's, once the last writes of
    // the confirmations are in.
    for (const char* company : {"EMPRESA1", "EMPRESA3"}) {
        std::map<std::string, long long> from_log;
        json = json_when([&](const std::string& j, int) {
            from_log = log_counts(company);
            return status_counts(j, company) == from_log;
        });
        EXPECT_EQ(from_log, status_counts(json, company)) << company << "\n" << json;
    }
    const std::map<std::string, long long> e1 = log_counts("EMPRESA1"), e3 = log_counts("EMPRESA3");
    EXPECT_EQ(3, e1.at("approved")) << "two sales and the cancellation";
    EXPECT_EQ(2, e1.at("undone"));
    EXPECT_EQ(1, e1.at("cancelled"));
    EXPECT_EQ(1, e1.at("unconfirmed_today"));
    EXPECT_EQ(1, e1.at("denied"));
    EXPECT_EQ(1, e3.at("approved"));
    EXPECT_EQ(2, e3.at("timeout"));
    EXPECT_EQ(1, number(company_json(json, "EMPRESA1"), "count")) << "one sale unconfirmed: " << json;

    // The metrics' counts since the module started, the host's answer times
    // and the running build.
    auto metric = [](const std::string& text, const std::string& series) {
        const std::size_t at = text.find("\n" + series + " ");
        return at == std::string::npos ? -1LL : std::atoll(text.c_str() + at + series.size() + 2);
    };
    const std::string cancelled_total = "taqvalmoro_transactions_total{company=\"EMPRESA1\",outcome=\"cancelled\"}";
    taqstat({"--prometheus"}, out);
    EXPECT_EQ(1, metric(out, cancelled_total)) << out;
    EXPECT_GE(metric(out, "taqvalmoro_host_answer_seconds_count{company=\"EMPRESA1\"}"), 5) << out;
    EXPECT_EQ(metric(out, "taqvalmoro_host_answer_seconds_count{company=\"EMPRESA3\"}"),
              metric(out, "taqvalmoro_host_answer_seconds_bucket{company=\"EMPRESA3\",le=\"+Inf\"}"))
        << out;
    EXPECT_NE(std::string::npos, out.find("\ntaqvalmoro_build_info{version=\"" + std::string(kModuleVersion) + "\",build=\""))
        << out;

    // A stopped module is not alive; restarted, it counts the day again
    // from the log.
    stop(module);
    module = -1;
    EXPECT_EQ(2, taqstat({}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("stopped")) << out;
    drain_replies();
    start_module();
    json = json_when([](const std::string& j, int) { return j.find("\"alive\":true") != std::string::npos; });
    EXPECT_EQ(e1, status_counts(json, "EMPRESA1")) << json;
    EXPECT_EQ(e3, status_counts(json, "EMPRESA3")) << json;
    taqstat({"--prometheus"}, out);
    EXPECT_EQ(0, metric(out, cancelled_total)) << "counted from the new start, not from the log: " << out;
}

// A host that goes silent while sales wait is seen before any of them
// reaches its time-out (EMPRESA1: 30 s): once two wait and the older one
// has waited 20 s with nothing from the host, the link is lost, naming that
// sale; the host's next answer brings it back, the outage counted from the
// first unanswered sale. One late answer alone raises nothing (below,
// EMPRESA3's 2 s time-out and an answer 4 s late).
TEST_F(StatusEndToEnd, TheLinkAlarmSpeaksOnEvidenceOnly)
{
    start_host();
    start_module();
    sale();
    ASSERT_TRUE(next_reply(5000));
    sale("EMPRESA3", 70);
    ASSERT_TRUE(next_reply(5000));
    stop(host);
    start_host({"--late", "4"});
    sale("EMPRESA3", 71);
    std::optional<Reply> r = next_reply(5500);
    ASSERT_TRUE(r);
    EXPECT_EQ(131, r->result);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the late answer has come
    std::string out;
    EXPECT_EQ(0, taqstat({}, out)) << out;
    EXPECT_EQ(0u, operator_messages_with("link lost")) << "one late answer pages nobody";
    EXPECT_EQ(0u, operator_messages_with("restabelecida"));

    stop(host);
    start_host({"--silent"});
    const auto first = std::chrono::steady_clock::now();
    send_from(terminal_code(2), 1, 56, sale_fields(), "EMPRESA1", 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    send_from(terminal_code(3), 1, 56, sale_fields(), "EMPRESA1", 61);
    std::string json = json_when([](const std::string& j, int rc) { return rc == 1 && j.find("\"link\":\"lost\"") != std::string::npos; },
                                 25000);
    const auto lost_after = std::chrono::steady_clock::now() - first;
    EXPECT_NE(std::string::npos, json.find("\"link\":\"lost\"")) << json;
    EXPECT_GE(lost_after, std::chrono::seconds(HostLinkAlarm::kSilenceLimit - 1));
    EXPECT_LT(lost_after, std::chrono::seconds(29)) << "before the sales' time-outs";
    std::string first_nsu;
    for (const TxRecordPair& p : records_of("EMPRESA1"))
        if (txrec::text(p.main, txrec::terminal) == "TERM0002") first_nsu = std::string(txrec::text(p.main, txrec::nsu));
    EXPECT_EQ(first_nsu, text(json, "lost_nsu")) << json;
    ASSERT_EQ(1u, operator_messages_with("link lost"));
    EXPECT_EQ(1u, operator_messages_with("sem resposta do Host: 2 transacoes aguardando"));

    stop(host);
    start_host();
    send_from(terminal_code(5), 1, 56, sale_fields(), "EMPRESA1", 62);
    json = json_when([](const std::string& j, int) { return j.find("\"link\":\"up\"") != std::string::npos; });
    std::vector<std::string> back;
    for (const std::string& t : operator_messages())
        if (t.find("restabelecida apos") != std::string::npos) back.push_back(t);
    ASSERT_EQ(1u, back.size()) << json;
    const long seconds = std::atol(back[0].c_str() + back[0].find("apos ") + 5);
    EXPECT_GE(seconds, HostLinkAlarm::kSilenceLimit) << back[0] << ": counted from the first unanswered sale";
    // The two sales the silent host took still wait for their time-outs,
    // which a clean stop would wait for.
    stop(module, SIGKILL);
    module = -1;
}

// As a notify-type service: ready once started, watchdog pings while the
// main loop beats, stopping at SIGTERM; nothing without a manager.
TEST_F(StatusEndToEnd, TheServiceManagerHearsReadyBeatsAndStopping)
{
    testsupport::ManagerSocket manager(base.file("notify.sock"));
    ASSERT_TRUE(manager.bound());
    std::vector<std::string>& got = manager.got;
    auto receive_until = [&](const std::string& want, int ms) { return manager.receive_until(want, ms); };
    const std::string& path = manager.path();
    module = testsupport::spawn_program({TAQVALMORO_BIN}, base.path(), base.path(), "",
                                        {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "4000000"}});
    EXPECT_TRUE(receive_until("READY=1", 10000));
    std::string out;
    EXPECT_EQ(0, taqstat({"--alive"}, out)) << "ready comes after the first status file: " << out;
    EXPECT_TRUE(receive_until("WATCHDOG=1", 3000));
    EXPECT_TRUE(receive_until("WATCHDOG=1", 3000)) << "a ping every beat";
    const std::size_t before = got.size();
    ::kill(module, SIGTERM);
    EXPECT_TRUE(receive_until("STOPPING=1", 5000));
    EXPECT_EQ(0, testsupport::wait_program(module));
    module = -1;
    ASSERT_GE(got.size(), before + 1);
    EXPECT_EQ(0u, got.front().find("READY=1")) << "nothing before ready";
}
}  // namespace
}  // namespace taq
