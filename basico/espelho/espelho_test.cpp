/*
 * Tests of the export log, each run against a temporary base directory that holds a taqel.ini, two
 * ".cnf" files and a product database built from a small script, with a manual clock set to a
 * fixed local time. Each test builds an ExportLog, exports record pairs through export_pair, and
 * reads the daily file back either byte by byte or through read_export_records, which splits it
 * into records and damaged stretches. The group lookup is checked through group_of and through the
 * group field the records carry, including while a database table is renamed away and while a
 * forked process appends to the same file.
 */
#include "espelho/export_log.h"
#include "espelho/export_record.h"
#include "prods/lib_taqprods.h"
#include "prods/prods_schema.h"
#include "qx_bytes.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace taq;
using namespace taq::espelho;

namespace {

void write_cnf(const std::string& config, const char* code)
{
    BT_InfoEmpresa info;
    // Copies exactly eight bytes, the code without its terminator, so callers must pass
    // eight-character codes.
    std::memcpy(info.codigo, code, 8);
    info.registro = std::make_unique<EmpresaCnfRecord>();
    info.registro->set_u16(empresacnf::kVersion, 272);
    // ASSERT_EQ in a void helper only returns from the helper; the failure is still recorded
    // against the running test.
    ASSERT_EQ(BT_EmpresaCnfGravar(config, &info), kBtCnfOk);
}

// A base directory with the export on, company 00001234 in group 000042
// and company 00005678 with a ".cnf" but no group.
struct Installation {
    testsupport::TempDir dir;
    qx::ManualClock clock;
    ExportSettings settings;
    Installation(bool on = true)
    {
        // With on false the ini file is empty, so GeraEspelhoLog reads as its default 0 and the
        // export is off.
        dir.write("config/taqel.ini", on ? "[EspelhoLog]\r\nGeraEspelhoLog=1\r\n" : "");
        write_cnf(dir.file("config"), "00001234");
        write_cnf(dir.file("config"), "00005678");
        std::string error;
        // The script is what places 00001234 in group 000042; 00005678 appears in none of its
        // lines, so it has a ".cnf" file but no group.
        EXPECT_EQ(prods::create_database(prods::database_path(dir.path()),
                                         "group 1 000042 1\nmember 1 00001234\ngroupif 52 1 0\n", &error),
                  SQLITE_OK)
            << error;
        settings.config_dir = dir.file("config");
        settings.export_dir = dir.file("espelho.log");
        settings.root = dir.path();
        // A 1 ms pause keeps the open, lock and write retries short in tests that fail on purpose.
        settings.pause_ms = 1;
        // This local date names the daily file 20190604.log.
        clock.set_local(2019, 6, 4, 10, 11, 12);
    }
    std::vector<std::uint8_t> file(const char* name) const
    {
        const std::string s = dir.read(std::string("espelho.log/") + name);
        return {s.begin(), s.end()};
    }
};

struct Op {
    // Sizes used by the worked numbers: 214 main bytes plus the single range {0, 42}, which covers
    // the whole complement, gives 256 data bytes.
    std::vector<std::uint8_t> main = std::vector<std::uint8_t>(214, 'M');
    std::vector<std::uint8_t> cmp = std::vector<std::uint8_t>(42, 'C');
    std::vector<nbibllog::ExportRange> ranges{{0, 42}};
    nbibllog::ExportOperation op;
    Op(std::string company = "00001234", std::string nsu = "123456")
    {
        op.insert = true;
        op.network = 52;
        op.date = "20190604";
        op.company = std::move(company);
        op.nsu = std::move(nsu);
    }
    nbibllog::ExportOperation& get()
    {
        op.main = main;
        op.complement = cmp;
        op.ranges = ranges;
        return op;
    }
};

}  // namespace

TEST(ExportLog, WorkedExampleByteForByte)
{
    Installation in;
    ExportLog log(in.clock, in.settings);
    Op op;
    ASSERT_EQ(log.export_pair(op.get()), QX_OK);
    const auto f = in.file("20190604.log");
    // The 324 bytes are a 68-byte header followed by 214 main bytes and 42 complement bytes.
    ASSERT_EQ(f.size(), 324u);
    // The length field counts the bytes after itself: 324 - 2 = 322.
    EXPECT_EQ(qx::get_le16(f.data()), 322);
    // The data limit that read_export_records checks in each header.
    EXPECT_EQ(qx::get_le16(f.data() + 2), 4096);
    // Offsets 4 and 6 hold the operation field, 0 for an insert, and the zero field.
    EXPECT_EQ(qx::get_le16(f.data() + 4), 0);
    EXPECT_EQ(qx::get_le16(f.data() + 6), 0);
    EXPECT_EQ(qx::get_le16(f.data() + 8), 52);
    // 10:11:12 on Tuesday 4 June 2019, day 154 of the year, no daylight saving.
    const std::uint32_t time[9] = {12, 11, 10, 4, 5, 119, 2, 154, 0};
    // The fields are written raw from std::tm, so June is 5 (months count from 0) and 2019 is 119
    // (years count from 1900).
    for (int i = 0; i < 9; ++i) EXPECT_EQ(qx::get_le32(f.data() + 10 + 4 * i), time[i]) << i;
    // Eight digits of date, then the six-character group right-aligned in eight bytes with '*'
    // padding, then the six-digit NSU.
    EXPECT_EQ(std::string(f.begin() + 46, f.begin() + 68), "20190604**000042123456");
    EXPECT_EQ(std::string(f.begin() + 68, f.begin() + 68 + 214), std::string(214, 'M'));
    EXPECT_EQ(std::string(f.begin() + 282, f.end()), std::string(42, 'C'));
}

TEST(ExportLog, RecordVariants)
{
    struct Case {
        const char* name;
        std::string company;
        std::uint32_t flags;
        bool insert;
        std::size_t main_size;
        int network;
        const char* file;
        std::size_t data_size;
        const char* group;
    } cases[] = {
        {"company flag gives the company", "00001234", 1, true, 214, 52, "20190604.log", 256, "00001234"},
        {"no group gives the company", "00005678", 0, true, 214, 52, "20190604.log", 256, "00005678"},
        {"no .cnf gives the company", "00000999", 0, true, 214, 52, "20190604.log", 256, "00000999"},
        {"rewrite", "00001234", 0, false, 214, 52, "20190604.log", 256, "**000042"},
        {"main past the limit is cut, no complement", "00001234", 0, true, 5000, 52, "20190604.log", 4096,
         "**000042"},
        {"network 112 has its own extension", "00001234", 0, true, 214, 112, "20190604.112", 256, "0001234"},
    };
    for (const Case& c : cases) {
        // A fresh installation for each case, so neither files nor cached directory entries carry
        // over from the previous case.
        Installation in;
        ExportLog log(in.clock, in.settings);
        Op op(c.company);
        // The 5000-byte case fills all 4096 data bytes with main, leaving no room for the
        // complement.
        op.main.assign(c.main_size, 'M');
        // Bit 0 of flags makes export_pair keep the company code even when the company has a
        // group.
        op.op.flags = c.flags;
        op.op.insert = c.insert;
        op.op.network = c.network;
        ASSERT_EQ(log.export_pair(op.get()), QX_OK) << c.name;
        std::vector<ExportRecordView> recs;
        std::vector<ExportDamage> damage;
        const auto f = in.file(c.file);
        read_export_records(f, recs, damage);
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_TRUE(damage.empty()) << c.name;
        EXPECT_EQ(recs[0].data.size(), c.data_size) << c.name;
        EXPECT_EQ(recs[0].operation, c.insert ? 0 : 1) << c.name;
        EXPECT_EQ(recs[0].network, c.network) << c.name;
        if (c.network == 52) EXPECT_EQ(recs[0].group, c.group) << c.name;
    }
}

TEST(ExportLog, OffWritesNothingAndNeedsNoDirectory)
{
    Installation in(false);
    ExportLog log(in.clock, in.settings);
    Op op;
    EXPECT_EQ(log.export_pair(op.get()), QX_OK);
    EXPECT_FALSE(qx::path_exists(in.settings.export_dir));
    // The group lookup still answers for the log's file families.
    std::string group;
    EXPECT_EQ(log.group_of(52, "00001234", group), QX_OK);
    EXPECT_EQ(group, "000042");
    EXPECT_EQ(log.group_of(52, "00005678", group), QX_ENODATA);
    EXPECT_EQ(log.group_of(52, "00000999", group), QX_ENOENT);
    EXPECT_EQ(log.group_of(1000, "00001234", group), QX_EINVAL);
}

// A lookup that fails in the database (here a table the group statements
// need is away for a moment) is not taken for "no group" for good: the
// record exported meanwhile carries the company code, and once the database
// answers again the company's records carry its group. A connection that
// could not be opened at all is tried again a few seconds later.
TEST(ExportLog, AFailedGroupLookupIsAskedAgain)
{
    struct Case {
        const char* table;
        bool connection_open;   // the failure meets an open connection, else its opening
    };
    for (const Case c : {Case{"GRUPO_EMPRESA", true}, Case{"GRUPO_EMPRESA", false}, Case{"GRUPO_IF_HAB", false}}) {
        SCOPED_TRACE(std::string(c.table) + (c.connection_open ? ", open" : ", opening"));
        Installation in;
        ExportLog log(in.clock, in.settings);
        std::string group;
        // Opens the connection and reads network 52's setting before the rename; it uses 00005678
        // so that 00001234 is not yet cached, since a cached entry would be answered without
        // asking the database.
        if (c.connection_open) ASSERT_EQ(log.group_of(52, "00005678", group), QX_ENODATA);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(prods::database_path(in.dir.path()).c_str(), &db), SQLITE_OK);
        auto exec = [db](const std::string& sql) {
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        };
        // The rename is done through a second connection, underneath the directory's own.
        exec(std::string("ALTER TABLE ") + c.table + " RENAME TO AWAY");
        // The failed lookup returns QX_EAGAIN, not QX_ENODATA, and the entry is not cached.
        EXPECT_EQ(log.group_of(52, "00001234", group), QX_EAGAIN);
        Op during("00001234", "000001");
        // An export during the failure still succeeds; group_of gives no QX_OK, so the record
        // carries the company code.
        ASSERT_EQ(log.export_pair(during.get()), QX_OK);
        exec(std::string("ALTER TABLE AWAY RENAME TO ") + c.table);
        sqlite3_close(db);
        if (!c.connection_open) {
            // The connection is only reopened once kReopenSeconds have passed on the clock, and
            // the manual clock moves only when it is advanced.
            EXPECT_EQ(log.group_of(52, "00001234", group), QX_EAGAIN) << "not at every lookup";
            in.clock.advance(std::chrono::seconds(CompanyDirectory::kReopenSeconds));
        }
        EXPECT_EQ(log.group_of(52, "00001234", group), QX_OK);
        EXPECT_EQ(group, "000042");
        Op after("00001234", "000002");
        ASSERT_EQ(log.export_pair(after.get()), QX_OK);
        std::vector<ExportRecordView> recs;
        std::vector<ExportDamage> damage;
        read_export_records(in.file("20190604.log"), recs, damage);
        ASSERT_EQ(recs.size(), 2u);
        // The record exported during the failure carries the company code, and the one exported
        // after it carries the group.
        EXPECT_EQ(recs[0].group, "00001234");
        EXPECT_EQ(recs[1].group, "**000042");
    }
}

TEST(ExportLog, ExportJustAfterMidnightGoesToTheNewDaysFile)
{
    Installation in;
    // Five seconds past midnight on 5 June: the file name comes from the clock, while op.date,
    // still 20190604, goes into the record.
    in.clock.set_local(2019, 6, 5, 0, 0, 5);
    ExportLog log(in.clock, in.settings);
    Op op;
    ASSERT_EQ(log.export_pair(op.get()), QX_OK);
    const auto f = in.file("20190605.log");
    ASSERT_EQ(f.size(), 324u);
    EXPECT_EQ(std::string(f.begin() + 46, f.begin() + 54), "20190604");
}

TEST(ExportLog, DamagedTailDoesNotStopAppendsNorReading)
{
    Installation in;
    ExportLog log(in.clock, in.settings);
    Op first("00001234", "000001"), second("00001234", "000002");
    ASSERT_EQ(log.export_pair(first.get()), QX_OK);
    // A torn record from a writer that died mid-write.
    {
        std::ofstream out(in.dir.file("espelho.log/20190604.log"), std::ios::binary | std::ios::app);
        const auto f = in.file("20190604.log");
        // Appends the first 100 bytes of the first record: a header whose length claims 322 more
        // bytes.
        out.write(reinterpret_cast<const char*>(f.data()), 100);
    }
    ASSERT_EQ(log.export_pair(second.get()), QX_OK);
    std::vector<ExportRecordView> recs;
    std::vector<ExportDamage> damage;
    const auto f = in.file("20190604.log");
    read_export_records(f, recs, damage);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].nsu, "000001");
    EXPECT_EQ(recs[1].nsu, "000002");
    // The second append goes at the file size, 324 + 100 = 424, found with fstat under the lock.
    EXPECT_EQ(recs[1].offset, 324u + 100u);
    ASSERT_EQ(damage.size(), 1u);
    // At 324 the torn header looks sound, but 324 bytes on, at 648, lies the middle of the second
    // record, which is not a valid header. The reader reports the stretch as cut and steps byte by
    // byte until 424, where a sound record starts.
    EXPECT_EQ(damage[0].offset, 324u);
    EXPECT_EQ(damage[0].length, 100u);
}

TEST(ExportLog, FailedOpenIsReportedAndWritesNothing)
{
    Installation in;
    // A regular file stands where the export directory should be, so creating the directory fails
    // and every open attempt fails.
    in.dir.write("espelho.log", "not a directory");
    ExportLog log(in.clock, in.settings);
    Op op;
    EXPECT_NE(log.export_pair(op.get()), QX_OK);
    // The failure leaves the file that stands in the way untouched.
    EXPECT_EQ(in.dir.read("espelho.log"), "not a directory");
}

TEST(ExportLog, TwoProcessesAppendingAtOnceLoseNoRecord)
{
    Installation in;
    constexpr int kEach = 300;
    auto writer = [&](const char* company) {
        // Each process has its own ExportLog, directory cache and open-file cache; only the lock
        // on the file's first byte orders their appends.
        ExportLog log(in.clock, in.settings);
        for (int i = 0; i < kEach; ++i) {
            Op op(company, std::to_string(100000 + i));
            if (log.export_pair(op.get()) != QX_OK) return 1;
        }
        return 0;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the test framework's exit handlers or destructors.
    if (child == 0) _exit(writer("00005678"));
    const int mine = writer("00001234");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(mine, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<ExportRecordView> recs;
    std::vector<ExportDamage> damage;
    const auto f = in.file("20190604.log");
    read_export_records(f, recs, damage);
    EXPECT_TRUE(damage.empty());
    ASSERT_EQ(recs.size(), 2u * kEach);
    int per_company[2] = {0, 0};
    // 00005678 has no group, so its records carry its code; 00001234's records carry "**000042"
    // and are counted in slot 0.
    for (const auto& r : recs) ++per_company[r.group == "00005678" ? 1 : 0];
    EXPECT_EQ(per_company[0], kEach);
    EXPECT_EQ(per_company[1], kEach);
}
