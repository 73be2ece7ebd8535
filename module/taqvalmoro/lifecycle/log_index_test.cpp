// The log index against the log read record by record: the same record
// chosen for a terminal's undo and for a cancellation's host NSU, on logs
// written at random by the module and by another writer of the same files,
// across the day's rollover and a restart.
#include "lifecycle/lifecycle.h"
#include "testutil/module_fixture_test_util.h"

#include <filesystem>
#include <fstream>
#include <random>

namespace taq {
namespace {

using testing::ModuleFixture;
namespace nl = nbibllog;

// The answers of the log read backwards, newest record first: what the
// index must give.
std::string searched_last(Module& m, const std::string& company, const std::string& terminal, const char* mmdd)
{
    TxRecordPair rec;
    nl::LogSearchPtr s;
    if (nl::QX_LogIniciaBusca(m.log.get(), s, company, "", mmdd, "", true, false) != QX_OK) return "";
    while (nl::QX_LogLeBusca(s.get(), rec.main, rec.extra) == QX_OK)
        if (txrec::text(rec.main, txrec::terminal) == terminal && txrec::text(rec.main, txrec::company) == company &&
            txrec::byte(rec.main, txrec::trn_code) != trncode::kOpening)
            return std::string(txrec::text(rec.main, txrec::nsu)) + "/" + std::string(txrec::text(rec.main, txrec::amount));
    return "";
}

std::string searched_referred(Module& m, const std::string& company, const std::string& estab, const char* mmdd,
                              const std::string& doc9)
{
    TxRecordPair rec;
    nl::LogSearchPtr s;
    if (nl::QX_LogIniciaBusca(m.log.get(), s, company, estab, mmdd, "", true, false) != QX_OK) return "";
    while (nl::QX_LogLeBusca(s.get(), rec.main, rec.extra) == QX_OK)
        if (txrec::byte(rec.main, txrec::module_number) == kModuleNumber &&
            txrec::text(rec.main, txrec::company) == company &&
            aligned_document(txrec::text(rec.main, txrec::host_nsu)) == doc9)
            return std::string(txrec::text(rec.main, txrec::nsu)) + "/" + std::string(txrec::text(rec.main, txrec::amount));
    return "";
}

std::string answer(LogIndex::Found f, const TxRecordPair& rec)
{
    if (f == LogIndex::Found::unsure) return "unsure";
    if (f == LogIndex::Found::none) return "";
    return std::string(txrec::text(rec.main, txrec::nsu)) + "/" + std::string(txrec::text(rec.main, txrec::amount));
}

class LogIndexTest : public ModuleFixture {
public:
    // A record of a terminal written through the module (told to its index)
    // or through w, another writer of the same log files.
    std::string write(Module& w, const std::string& company, const std::string& terminal, std::uint8_t code,
                      const std::string& host_nsu, int amount)
    {
        w.current.clear();
        w.out.clear();
        auto rec = std::span<std::uint8_t>(w.current.main);
        txrec::set_text(rec, txrec::terminal, terminal);
        txrec::set_byte(rec, txrec::trn_code, code);
        txrec::set_byte(rec, txrec::status, txrec::kStatusAwaitingConfirmation);
        txrec::set_byte(rec, txrec::module_number, kModuleNumber);
        txrec::set_text(rec, txrec::company, company);
        txrec::set_text(rec, txrec::establishment, estab);
        txrec::set_text(rec, txrec::host_nsu, host_nsu);
        txrec::set_text(rec, txrec::amount, std::to_string(amount));
        EXPECT_EQ(QX_OK, log_insert_current(w));
        const std::string nsu(txrec::text(rec, txrec::nsu));
        w.current.clear();
        return nsu;
    }
    // Rewrites a record of the module with a new host NSU and amount.
    void rewrite(Module& w, const std::string& company, const std::string& nsu, const std::string& host_nsu,
                 int amount)
    {
        TxRecordPair p;
        ASSERT_EQ(QX_OK, log_read(w, company, nsu, "1212", p));
        txrec::set_text(p.main, txrec::host_nsu, host_nsu);
        txrec::set_text(p.main, txrec::amount, std::to_string(amount));
        ASSERT_EQ(QX_OK, log_rewrite(w, p));
    }
    void expect_same(Module& w, const std::vector<std::string>& companies, const std::vector<std::string>& terminals,
                     const std::vector<std::string>& host_nsus, const char* mmdd = "1212")
    {
        TxRecordPair rec;
        for (const std::string& c : companies) {
            for (const std::string& t : terminals) {
                const LogIndex::Found f = w.log_index.last_of_terminal(w.log.get(), c, t, mmdd, rec.main, rec.extra);
                EXPECT_EQ(searched_last(w, c, t, mmdd), answer(f, rec)) << c << " " << t;
            }
            for (const std::string& h : host_nsus) {
                const std::string doc9 = aligned_document(h);
                const LogIndex::Found f = w.log_index.referred(w.log.get(), c, estab, mmdd, doc9, rec.main, rec.extra);
                EXPECT_EQ(searched_referred(w, c, estab, mmdd, doc9), answer(f, rec)) << c << " " << h;
            }
        }
    }
};

// Records of two companies and five terminals, openings among them, host
// NSUs given, changed and repeated, some written by another writer of the
// same files that the index is never told of; lookups between the writes
// and at the end, and again once records were damaged on disk.
TEST_F(LogIndexTest, GivesTheAnswersOfTheLogReadBackwards)
{
    InProcessPdvChannel pdv2;
    InProcessHostChannel host2;
    testing::TestModule other{Environment{clock, pdv2, host2}};
    ASSERT_TRUE(define_transaction_log(other));

    const std::vector<std::string> companies = {"EMPRESA1", "EMPRESA2"};
    const std::vector<std::string> terminals = {"TERM0001", "TERM0002", "TERM0003", "TERM0004", "TERM0005"};
    std::vector<std::string> host_nsus = {"", "0", "7", "000000007", "1234567890"};
    for (int i = 0; i < 12; ++i) host_nsus.push_back(std::to_string(100 + i));
    std::mt19937 rng(39);
    auto pick = [&rng](const auto& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
    std::vector<std::pair<std::string, std::string>> ours;   // company, NSU
    for (int i = 0; i < 400; ++i) {
        const std::string company = pick(companies);
        const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
        const std::uint8_t code = roll < 10 ? trncode::kOpening : 56;
        if (roll < 15) {
            write(other, company, pick(terminals), code, pick(host_nsus), i);
        } else if (roll < 35 && !ours.empty()) {
            const auto& [c, nsu] = pick(ours);
            rewrite(m, c, nsu, pick(host_nsus), 10000 + i);
        } else {
            ours.emplace_back(company, write(m, company, pick(terminals), code, pick(host_nsus), i));
        }
        if (i % 50 == 49) expect_same(m, companies, terminals, host_nsus);
    }
    expect_same(m, companies, terminals, host_nsus);

    // Bytes changed on disk: the log passes those records over, and so does
    // the index.
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator("log"))
        if (e.path().filename().string().rfind("LOG_1212", 0) == 0 && e.path().extension() != ".chk" &&
            e.path().extension() != ".nsu")
            files.push_back(e.path());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
        const auto size = std::filesystem::file_size(f);
        for (std::uint64_t slot = size / txrec::kSize - 1; slot > size / txrec::kSize - 40; slot -= 9) {
            io.seekp(static_cast<std::streamoff>(slot * txrec::kSize + txrec::amount.offset));
            io.put('9');
        }
    }
    expect_same(m, companies, terminals, host_nsus);
    EXPECT_EQ(1u, m.log_index.figures().days);
}

// A new day starts an empty index of its own; yesterday's stays and still
// answers the undo of yesterday's last sale; days beyond the last few are
// forgotten and read again when asked.
TEST_F(LogIndexTest, FollowsTheDaysRollover)
{
    // A sale on each of the five days before.
    std::vector<std::pair<std::string, std::string>> earlier;   // MMDD, NSU
    for (int day = 7; day <= 11; ++day) {
        clock.set_local(2026, 12, day, 10, 0, 0);
        earlier.emplace_back("12" + std::to_string(100 + day).substr(1),
                             stored_transaction(48, txrec::kStatusFinal, false, 10, "00"));
    }
    clock.set_local(2026, 12, 12, 23, 59, 50);
    const std::string late = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 77, "00");
    clock.set_local(2026, 12, 13, 0, 0, 10);
    // Yesterday's sale is the terminal's last one.
    m.request = testing::make_request({}, 2, 0, "TERM0001", "EMPRESA1");
    m.request.data[pdvrec::kSequence] = 78;
    m.carry(DesfazUltimaTransacao(m));
    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(0, replies[0][pdvrec::kType]);
    EXPECT_EQ(txrec::kStatusUndone, status_of(late));
    host.take_sent();

    // Today's sale is then the last one.
    const std::string today = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 80, "00");
    m.request = testing::make_request({}, 2, 0, "TERM0001", "EMPRESA1");
    m.request.data[pdvrec::kSequence] = 81;
    m.carry(DesfazUltimaTransacao(m));
    replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(0, replies[0][pdvrec::kType]);
    EXPECT_EQ(txrec::kStatusUndone, txrec::byte(stored(today, "1213").main, txrec::status));

    TxRecordPair rec;
    EXPECT_EQ(LogIndex::Found::none,
              m.log_index.last_of_terminal(m.log.get(), "EMPRESA1", "TERM0001", "1201", rec.main, rec.extra));
    // The earlier days are read when asked, twice round: the days held stay
    // bounded and each answer is the day's own.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [mmdd, nsu] : earlier) {
            ASSERT_EQ(LogIndex::Found::record, m.log_index.last_of_terminal(m.log.get(), "EMPRESA1", "TERM0001",
                                                                            mmdd, rec.main, rec.extra))
                << mmdd;
            EXPECT_EQ(nsu, txrec::text(rec.main, txrec::nsu)) << mmdd;
            EXPECT_EQ(mmdd, txrec::text(rec.main, txrec::date));
            EXPECT_LE(m.log_index.figures().days, LogIndex::kMaxDays);
        }
    }
    ASSERT_EQ(LogIndex::Found::record,
              m.log_index.last_of_terminal(m.log.get(), "EMPRESA1", "TERM0001", "1212", rec.main, rec.extra));
    EXPECT_EQ(late, txrec::text(rec.main, txrec::nsu));
    ASSERT_EQ(LogIndex::Found::record,
              m.log_index.last_of_terminal(m.log.get(), "EMPRESA1", "TERM0001", "1213", rec.main, rec.extra));
    EXPECT_EQ(today, txrec::text(rec.main, txrec::nsu));
}

// A module started again in the middle of the day finds the terminal's last
// sale from the start-up scan, and the host NSU of an earlier one.
TEST_F(LogIndexTest, IsRebuiltByTheStartUpScan)
{
    for (int i = 0; i < 30; ++i) write(m, "EMPRESA1", i % 2 ? "TERM0002" : "TERM0003", 56, std::to_string(500 + i), i);
    const std::string last = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 77, "00");
    write(m, "EMPRESA1", "TERM0002", trncode::kOpening, "", 99);

    InProcessPdvChannel pdv2;
    InProcessHostChannel host2;
    testing::TestModule again{Environment{clock, pdv2, host2}};
    ASSERT_TRUE(define_transaction_log(again));
    (void)startup_log_scan(again);
    std::size_t on_file = 0;
    {
        TxRecordPair rec;
        nl::LogSearchPtr s;
        ASSERT_EQ(QX_OK, nl::QX_LogIniciaBusca(again.log.get(), s, "EMPRESA1", "", "1212", "", true, false));
        while (nl::QX_LogLeBusca(s.get(), rec.main, rec.extra) == QX_OK) ++on_file;
    }
    EXPECT_EQ(on_file, again.log_index.figures().records);
    TxRecordPair rec;
    ASSERT_EQ(LogIndex::Found::record,
              again.log_index.last_of_terminal(again.log.get(), "EMPRESA1", "TERM0001", "1212", rec.main, rec.extra));
    EXPECT_EQ(last, txrec::text(rec.main, txrec::nsu));
    ASSERT_EQ(LogIndex::Found::record, again.log_index.referred(again.log.get(), "EMPRESA1", estab, "1212",
                                                                aligned_document("503"), rec.main, rec.extra));
    EXPECT_EQ("3", txrec::text(rec.main, txrec::amount));
    expect_same(again, {"EMPRESA1"}, {"TERM0001", "TERM0002", "TERM0003"}, {"503", "529", "0"});
}

// A day file replaced behind the module's back is not the one indexed: the
// index says so, the undo reads the day as before, and the next lookup
// indexes the new file.
TEST_F(LogIndexTest, AReplacedFileIsReadAgain)
{
    const std::string sale = stored_transaction(48, txrec::kStatusAwaitingConfirmation, false, 77, "00");
    TxRecordPair rec;
    ASSERT_EQ(LogIndex::Found::record,
              m.log_index.last_of_terminal(m.log.get(), "EMPRESA1", "TERM0001", "1212", rec.main, rec.extra));
    std::size_t replaced = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator("log")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("LOG_1212", 0) != 0 || e.path().extension() == ".chk" || e.path().extension() == ".nsu") continue;
        const std::filesystem::path copy = e.path().string() + ".copy";
        std::filesystem::copy_file(e.path(), copy);
        std::filesystem::remove(e.path());
        std::filesystem::rename(copy, e.path());
        ++replaced;
    }
    ASSERT_NE(0u, replaced);
    m.log->files.clear();   // the descriptors of the old file
    EXPECT_EQ(LogIndex::Found::unsure,
              m.log_index.last_of_terminal(m.log.get(), "EMPRESA1", "TERM0001", "1212", rec.main, rec.extra));

    m.request = testing::make_request({}, 2, 0, "TERM0001", "EMPRESA1");
    m.request.data[pdvrec::kSequence] = 78;
    m.carry(DesfazUltimaTransacao(m));
    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(0, replies[0][pdvrec::kType]);
    EXPECT_EQ(txrec::kStatusUndone, status_of(sale));
    ASSERT_EQ(LogIndex::Found::record,
              m.log_index.last_of_terminal(m.log.get(), "EMPRESA1", "TERM0001", "1212", rec.main, rec.extra));
    EXPECT_EQ(sale, txrec::text(rec.main, txrec::nsu));
}

}  // namespace
}  // namespace taq
