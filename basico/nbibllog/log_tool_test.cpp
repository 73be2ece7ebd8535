// taqlog, the operator's view of the transaction log, run on a small log.
#include "nbibllog/log_test_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifdef TAQLOG_PATH

namespace taq::nbibllog {
namespace {

using namespace testing_records;
namespace fs = std::filesystem;

struct ToolRun {
    int status = -1;
    std::string out, err;
};

class TaqlogTool : public LogDirTest {
protected:
    // Three records in the day's general files: two of company 00001234
    // (one written by an old program with the whole card number) and one of
    // another company; plus a record of another module that the probe of
    // the general file passes over.
    // A main record of module 52 for company with its fields empty up to the
    // complementary index but those given.
    static std::vector<std::uint8_t> rec(std::string_view company, int tag, std::string_view card, int status,
                                         int code, std::string_view amount, std::string_view response = "")
    {
        auto m = main_record(company, tag, card);
        std::memset(m.data() + 8, 0, 209 - 8);
        std::memcpy(m.data() + 57, card.data(), card.size());
        m[29] = static_cast<std::uint8_t>(status);
        m[30] = static_cast<std::uint8_t>(code);
        std::memcpy(m.data() + 38, response.data(), std::min<std::size_t>(response.size(), 2));
        std::memcpy(m.data() + 112, amount.data(), amount.size());
        std::memcpy(m.data() + 45, "0307", 4);
        std::memcpy(m.data() + 50, "100000", 6);
        m[140] = 52;
        std::memcpy(m.data() + 185, company.data(), company.size());
        return m;
    }

    // Three records in the day's general files: two of company 00001234
    // (one written by an old program with the whole card number) and one of
    // another company; plus a record of another module that the probe of
    // the general file passes over.
    void small_log()
    {
        define();
        std::string nsu;
        auto a = rec("00001234", 1, "411111******1111", 4, 3, "000000001500", "00");
        ASSERT_EQ(insert("00001234", a, cmp_record(1), nsu), QX_OK);
        auto b = rec("00009999", 2, "550000******0004", 1, 3, "000000000100");
        ASSERT_EQ(insert("00009999", b, cmp_record(2), nsu), QX_OK);
        auto c = rec("00001234", 3, "4000123456789010", 135, 7, "000000099999");
        ASSERT_EQ(insert("00001234", c, cmp_record(3), nsu), QX_OK);
        ASSERT_EQ(nsu, "070003");
    }

    // Runs taqlog (as the user nobody with as_nobody, for a test run as
    // root); one that hangs is killed after 20 s and fails.
    ToolRun run(const std::string& args, bool as_nobody = false)
    {
        ToolRun r;
        const std::string cmd = std::string("timeout -s KILL 20 ") +
                                (as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                                TAQLOG_PATH + " " + args + " >" + dir.file("out.txt") + " 2>" + dir.file("err.txt");
        const int st = std::system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = dir.read("out.txt");
        r.err = dir.read("err.txt");
        return r;
    }
    std::string base() const { return "--base " + dir.path() + " "; }
};

TEST_F(TaqlogTool, ListsTheCompanysRecordsOfTheDayWithTheCardMasked)
{
    small_log();
    const ToolRun r = run(base() + "list 00001234 0307");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("070001    4 final             3  00  000000001500  411111******1111     0307  100000  T0000001\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("070003  135 cancelled         7  --  000000099999  400012******9010     0307  100000  T0000003\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("070002"), std::string::npos);     // another company's record
    EXPECT_EQ(r.out.find("3456789"), std::string::npos);    // never the whole card number
    EXPECT_NE(r.out.find("== 2 records"), std::string::npos);
    EXPECT_NE(r.out.find("NSU     STATUS              TRN  RC  AMOUNT        CARD                 DATE  TIME    TERMINAL\n"),
              std::string::npos);
    // A short company code is the number padded to 8 characters.
    EXPECT_EQ(run(base() + "list 1234 0307").out, r.out);
}

// The summary tells a confirmed sale from a denied one by the response code,
// counts the records without one apart, keeps the module's openings and
// table loads apart from the customers' sales, and lists none of the
// records.
TEST_F(TaqlogTool, SummaryCountsByKindStatusAndResponseCode)
{
    define();
    struct Row {
        int status;
        const char* response;
        int code;
    } rows[] = {{4, "00", '0'}, {4, "05", '0'}, {4, "00", '2'}, {6, "00", '0'}, {5, "", '0'},
                {4, "00", 1},   {4, "00", 12},  {4, "00", 12},  {2, "00", '0'}, {4, "00", '6'}};
    std::string nsu;
    int tag = 0;
    for (const Row& row : rows) {
        auto m = rec("00001234", ++tag, "411111******1111", row.status, row.code, "000000001500", row.response);
        ASSERT_EQ(insert("00001234", m, cmp_record(tag), nsu), QX_OK);
    }
    // Another company's record is not counted.
    auto other = rec("00009999", 99, "411111******1111", 4, '0', "000000000100", "05");
    ASSERT_EQ(insert("00009999", other, cmp_record(99), nsu), QX_OK);
    const ToolRun r = run(base() + "--summary list 00001234 0307");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "== company 00001234, 0307\n"
                     "KIND          STATUS              RC  RECORDS\n"
                     "cancellation    4 final           00        1\n"
                     "sale            2 approved        00        1\n"
                     "sale            4 final           00        2\n"
                     "sale            4 final           05        1\n"
                     "sale            5 timed-out       --        1\n"
                     "sale            6 undone          00        1\n"
                     "opening         4 final           00        1\n"
                     "table load      4 final           00        2\n"
                     "== 10 records (1 cancellation, 6 sales, 1 opening, 2 table loads)\n");
}

// Filters find one customer's sale; --csv and --json give the same records
// for reconciliation, the card masked.
TEST_F(TaqlogTool, FiltersFindOneSaleAndCsvAndJsonCarryTheRecords)
{
    define();
    struct Row {
        int tag;
        const char* card;
        int status;
        const char* amount;
        const char* response;
    } rows[] = {{1, "411111******1111", 4, "000000001500", "00"},
                {2, "550000******0004", 4, "000000002500", "05"},
                {3, "411111******2222", 5, "000000001500", ""}};
    std::string nsu;
    for (const Row& row : rows) {
        auto m = rec("00001234", row.tag, row.card, row.status, '0', row.amount, row.response);
        ASSERT_EQ(insert("00001234", m, cmp_record(row.tag), nsu), QX_OK);
    }
    struct Case {
        std::string filters;
        std::vector<std::string> nsus;
    } cases[] = {
        {"--terminal T0000002", {"070002"}},
        {"--nsu 70003", {"070003"}},
        {"--card 1111", {"070001"}},
        {"--amount 15.00", {"070001", "070003"}},
        {"--amount 1500 --rc --", {"070003"}},
        {"--status final", {"070001", "070002"}},
        {"--status 5", {"070003"}},
        {"--rc 05", {"070002"}},
        {"--from 09:00 --to 10:00", {"070001", "070002", "070003"}},
        {"--from 10:00:01", {}},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(base() + c.filters + " list 00001234 0307");
        EXPECT_EQ(r.status, 0) << c.filters << "\n" << r.err;
        for (const char* n : {"070001", "070002", "070003"}) {
            const bool wanted = std::find(c.nsus.begin(), c.nsus.end(), n) != c.nsus.end();
            EXPECT_EQ(wanted, r.out.find(std::string(n) + " ") != std::string::npos) << c.filters << "\n" << r.out;
        }
        EXPECT_NE(r.out.find("== " + std::to_string(c.nsus.size()) + " records"), std::string::npos) << r.out;
    }

    ToolRun r = run(base() + "--csv --card 1111 list 00001234 0307");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nsu,status,status_name,trn,kind,rc,amount,card,date,time,terminal\n"
                     "070001,4,final,48,sale,00,000000001500,411111******1111,0307,100000,T0000001\n");
    r = run(base() + "--json --nsu 070003 list 00001234 0307");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"company\":\"00001234\",\"day\":\"0307\",\"records\":[{\"nsu\":\"070003\",\"status\":5,"
                     "\"status_name\":\"timed-out\",\"trn\":48,\"kind\":\"sale\",\"rc\":\"--\",\"amount\":"
                     "\"000000001500\",\"card\":\"411111******2222\",\"date\":\"0307\",\"time\":\"100000\","
                     "\"terminal\":\"T0000003\"}],\"count\":1,\"damaged\":0}\n");

    // A record that fails its check value is shown whatever the filter.
    std::string raw = dir.read("log/LOG_0307.dat");
    raw[kMain + 120] = static_cast<char>(~raw[kMain + 120]);
    dir.write("log/LOG_0307.dat", raw);
    r = run(base() + "--csv --card 2222 list 00001234 0307");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("070001,,damaged,,,,,,,,\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("070003,5,timed-out"), std::string::npos) << r.out;
    r = run(base() + "--json list 00001234 0307");
    EXPECT_NE(r.out.find("{\"nsu\":\"070001\",\"damaged\":true}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"count\":2,\"damaged\":1}"), std::string::npos) << r.out;
}

TEST_F(TaqlogTool, GroupedCompaniesAreListedFromTheirGroupFiles)
{
    struct Group : LogMirror {
        QxStatus group_of(int, std::string_view, std::string& g) override
        {
            g = "000042";
            return QX_OK;
        }
        QxStatus export_pair(const ExportOperation&) override { return QX_OK; }
    };
    define();
    def->mirror = std::make_shared<Group>();
    auto m = main_record("00001234", 1, "411111******1111");
    std::memset(m.data() + 8, 0, 209 - 8);   // fields not filled, a final status
    std::memcpy(m.data() + 57, "411111******1111", 16);
    m[29] = 4;
    m[140] = 52;
    std::memcpy(m.data() + 185, "00001234", 8);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    ASSERT_TRUE(fs::exists(dir.file("log/grupos/000042/LOG_0307.052")));

    ToolRun r = run(base() + "--group 000042 list 00001234 0307");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("070001 "), std::string::npos) << r.out;
    r = run(base() + "list 00001234 0307");   // without the group: nothing there
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no log of company 00001234"), std::string::npos) << r.err;
}

TEST_F(TaqlogTool, HeadersOfSoundAndDamagedFiles)
{
    small_log();
    std::string cut = dir.read("log/LOG_0307.dat");
    dir.write("damaged.dat", cut.substr(0, 45) + "X" + cut.substr(46));
    dir.write("short.dat", cut.substr(0, 50));
    dir.write("empty.dat", "");
    struct Case {
        const char* file;
        int status;
        std::vector<const char*> lines;
    } cases[] = {
        {"log/LOG_0307.dat", 0,
         {"date:         07/03/26", "flags:        0x00000000 (general)", "index base:   0", "record size:  214",
          "records:      3", "check value:  verifies"}},
        {"log/EXT_0307.052", 0,
         {"record size:  42", "records:      3", "check value:  none (records of 42 bytes keep only the first 42"}},
        {"damaged.dat", 1, {"check value:  DOES NOT VERIFY"}},
        {"short.dat", 1, {"no log header (file shorter than a header)"}},
        {"empty.dat", 1, {"no log header"}},
        {"missing.dat", 1, {"cannot open"}},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(base() + "header " + c.file);
        EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.out << r.err;
        for (const char* l : c.lines) {
            EXPECT_NE((r.out + r.err).find(l), std::string::npos) << c.file << ": " << l << "\n" << r.out << r.err;
        }
    }
}

TEST_F(TaqlogTool, DamagedLogsFailWithAClearMessageAfterPrintingWhatCanBeRead)
{
    small_log();
    const std::string path = dir.file("log/LOG_0307.dat");
    const std::string sound = dir.read("log/LOG_0307.dat");

    fs::resize_file(path, 4 * kMain - 30);   // the last record torn
    ToolRun r = run(base() + "list 00001234 0307");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("070001 "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("unreadable record"), std::string::npos) << r.err;

    dir.write("log/LOG_0307.dat", sound.substr(0, 45) + "X" + sound.substr(46));
    r = run(base() + "list 00001234 0307");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("com cabecalho corrompido"), std::string::npos) << r.err;
    // The tool only reads: the damaged header is left for the module to repair.
    EXPECT_EQ(dir.read("log/LOG_0307.dat").substr(0, 120), sound.substr(0, 45) + "X" + sound.substr(46, 74));

    r = run(base() + "list 00001234 0308");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no log of company 00001234 for 0308"), std::string::npos) << r.err;
}

TEST_F(TaqlogTool, RecordsWithDamagedFieldsAreReportedNotListedAndFailTheListing)
{
    struct Case {
        const char* what;
        std::size_t at;          // in record 070001 (slot 1)
        std::string bytes;
        const char* message;
    } cases[] = {
        {"amount with letters", 112, "jjj", "damaged record at NSU 070001: amount 'jjj000001500' (offset 112) is not 12 digits"},
        {"8 bytes flipped over the amount", 114, std::string(8, '\xA5'), "damaged record at NSU 070001: amount '00"},
        {"unknown status", 29, "\x63", "damaged record at NSU 070001: status 99 is not a known status"},
        {"date out of range", 45, "1340", "damaged record at NSU 070001: date '1340' (offset 45) is not a date MMDD"},
        {"time without terminator", 56, "9", "damaged record at NSU 070001: time '1000009' (offset 50) is not a time hhmmss"},
        {"NSU of another slot", 12, std::string("070009\0", 7), "NSU field '070009' (offset 12) is not the NSU of its slot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_log();
        small_log();
        // A log written before check values were kept: the fields' own
        // form is all there is to go by.
        // (Its NSU mark names no check file either.)
        fs::remove(dir.file("log/LOG_0307.dat.chk"));
        fs::remove(dir.file("log/LOG_0307.dat.nsu"));
        std::string raw = dir.read("log/LOG_0307.dat");
        raw.replace(kMain + c.at, c.bytes.size(), c.bytes);
        dir.write("log/LOG_0307.dat", raw);
        const ToolRun r = run(base() + "list 00001234 0307");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("070001 "), std::string::npos) << r.out;   // not listed as if sound
        EXPECT_NE(r.out.find("070003  135 cancelled"), std::string::npos) << r.out;
    }
}

// A record whose bytes changed on disk is marked on its line, never shown
// as if intact, counted at the end and fails the listing, and so is a record
// whose check value was lost with its check file; a log written before check
// values were kept lists as before.
TEST_F(TaqlogTool, RecordsFailingTheirCheckValueAreMarkedAndCounted)
{
    small_log();
    std::string raw = dir.read("log/LOG_0307.dat");
    raw[kMain + 120] = static_cast<char>(~raw[kMain + 120]);   // inside 070001, where no field is checked
    dir.write("log/LOG_0307.dat", raw);
    const std::string check_file = dir.read("log/LOG_0307.dat.chk");
    ToolRun r = run(base() + "list 00001234 0307");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("070001  ** DAMAGED: does not match its check value **\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("070003  135 cancelled"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("== 1 records, 1 failing their check value\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Registro 070001 do arquivo '" + dir.file("log/LOG_0307.dat") +
                         "' nao confere com seu valor de verificacao"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.read("log/LOG_0307.dat"), raw) << "the tool only reads";
    EXPECT_EQ(dir.read("log/LOG_0307.dat.chk"), check_file);

    // The check file of a log that keeps check values deleted or cut: its
    // records have lost them, which is damage.
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "check file deleted" : "check file cut after its header");
        fresh_log();
        small_log();
        if (deleted) fs::remove(dir.file("log/LOG_0307.dat.chk"));
        else fs::resize_file(dir.file("log/LOG_0307.dat.chk"), 32);
        r = run(base() + "list 00001234 0307");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("070001  ** DAMAGED"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("070003  135 cancelled"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("sem valor de verificacao"), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(dir.file("log/LOG_0307.dat.chk")), !deleted) << "the tool only reads";
    }

    // A log written before check values were kept (no check file, and a
    // mark that names none) lists as before.
    fresh_log();
    small_log();
    fs::remove(dir.file("log/LOG_0307.dat.chk"));
    fs::remove(dir.file("log/LOG_0307.dat.nsu"));
    r = run(base() + "list 00001234 0307");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("== 2 records\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir.file("log/LOG_0307.dat.chk")));
}

// A log cut short at a record boundary, or with junk over its header, is
// named as damage and fails the listing, never listed as if whole.
TEST_F(TaqlogTool, ACutLogOrJunkOverTheHeaderIsDamageNotSuccess)
{
    small_log();
    const std::string sound = dir.read("log/LOG_0307.dat");
    const std::string path = dir.file("log/LOG_0307.dat");

    fs::resize_file(path, 3 * kMain);   // 070003 gone, cleanly at a record boundary
    ToolRun r = run(base() + "list 00001234 0307");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("070001 "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    r = run(base() + "--summary list 00001234 0307");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;

    dir.write("log/LOG_0307.dat", std::string(64, 'J') + sound.substr(64));
    r = run(base() + "list 00001234 0307");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no log header where one must be"), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("log/LOG_0307.dat").substr(0, 64), std::string(64, 'J')) << "the tool only reads";
}

// A FIFO (or anything but a regular file) at one of the day's log paths is
// refused at once: the tool never waits for a writer that will not come.
TEST_F(TaqlogTool, AFifoAtALogPathIsRefusedWithoutWaiting)
{
    for (const char* file : {"log/LOG_0307.dat", "log/EXT_0307.052", "log/LOG_0307.dat.chk"}) {
        SCOPED_TRACE(file);
        fresh_log();
        small_log();
        fs::remove(dir.file(file));
        ASSERT_EQ(0, ::mkfifo(dir.file(file).c_str(), 0644));
        const ToolRun r = run(base() + "list 00001234 0307");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(dir.file(file)), std::string::npos) << r.err;
    }
    fresh_log();
    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0644));
    const ToolRun r = run(base() + "header fifo");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

// Run by a user who may not read them, the day's log file, the log folder
// or the log's settings are "permission denied", never "no log of company".
TEST_F(TaqlogTool, WhatCannotBeReadIsPermissionDeniedNotMissing)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run taqlog as another user";
    small_log();
    ASSERT_EQ(0, std::system(("chmod -R a+rX " + dir.path()).c_str()));
    ASSERT_EQ(run(base() + "list 00001234 0307", true).status, 0) << "readable by all, nobody lists it";
    struct Case {
        const char* rel;
        mode_t mode;
    } cases[] = {{"log/LOG_0307.dat", 0}, {"log/LOG_0307.dat.chk", 0}, {"log", 0700}, {"config/conflog.ini", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        struct stat was {};
        ASSERT_EQ(0, ::stat(dir.file(c.rel).c_str(), &was));
        ASSERT_EQ(0, ::chmod(dir.file(c.rel).c_str(), c.mode));
        const ToolRun r = run(base() + "list 00001234 0307", true);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("permission denied: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string(c.rel) + " (run as root or as a member of group taqel)"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("no log of company"), std::string::npos) << r.err;
        ASSERT_EQ(0, ::chmod(dir.file(c.rel).c_str(), was.st_mode & 07777));
    }
    ASSERT_EQ(0, ::chmod(dir.file("log/LOG_0307.dat").c_str(), 0));
    const ToolRun r = run(base() + "header log/LOG_0307.dat", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("permission denied: "), std::string::npos) << r.err;
}

TEST_F(TaqlogTool, PathsAreShownAsGivenOrInFull)
{
    small_log();
    // Found from where the tool runs: as given.
    ToolRun r = run(base() + "header log/LOG_0307.dat");
    EXPECT_NE(r.out.find("file:         log/LOG_0307.dat ("), std::string::npos) << r.out;
    // Found in a base directory given relatively: in full.
    fs::create_directories(dir.file("elsewhere"));
    const std::string cmd = "cd " + dir.file("elsewhere") + " && " + TAQLOG_PATH + " --base .. header log/EXT_0307.052 >" +
                            dir.file("out.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_NE(dir.read("out.txt").find("file:         " + dir.file("elsewhere") + "/../log/EXT_0307.052 ("),
              std::string::npos)
        << dir.read("out.txt");
    // The log's messages name its files in full.
    std::string raw = dir.read("log/LOG_0307.dat");
    raw[45] = 'X';
    dir.write("log/LOG_0307.dat", raw);
    r = run("--base " + dir.path() + " list 00001234 0307");
    EXPECT_NE(r.err.find("Arquivo '" + dir.file("log/LOG_0307.dat") + "' com cabecalho corrompido"), std::string::npos)
        << r.err;
}

TEST_F(TaqlogTool, CommandLine)
{
    struct Case {
        const char* args;
        int status;
        const char* text;
    } cases[] = {
        {"--help", 0, "Usage: taqlog"},
        {"", 2, "wrong command line"},
        {"list", 2, "wrong command line"},
        {"list 00001234 0307 extra", 2, "wrong command line"},
        {"list 123456789", 2, "1 to 8 characters"},
        {"list 00001234 1399", 2, "not a date MMDD"},
        {"--bogus", 2, "unknown option"},
        {"header", 2, "wrong command line"},
        {"--group 1234567 list 00001234", 2, "1 to 6 characters"},
        {"--group ../x list 00001234", 2, "1 to 6 characters"},
        {"--summary header log/LOG_0307.dat", 2, "go with list"},
        {"--summary", 2, "go with list"},
        {"--csv header log/LOG_0307.dat", 2, "go with list"},
        {"--card 1111 header log/LOG_0307.dat", 2, "go with list"},
        {"--csv --json list 00001234", 2, "exclude each other"},
        {"--card 11111 list 00001234", 2, "last 4 digits"},
        {"--amount 15.0 list 00001234", 2, "in cents"},
        {"--from 25:00 list 00001234", 2, "time of day"},
        {"--status bogus list 00001234", 2, "a status is"},
        {"--rc 0 list 00001234", 2, "2 characters"},
        {"--nsu 1234567 list 00001234", 2, "1 to 6 digits"},
        {"--terminal 123456789 list 00001234", 2, "--terminal: a terminal code has 1 to 8"},
    };
    dir.write("config/conflog.ini", "");
    for (const auto& c : cases) {
        const ToolRun r = run(base() + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << c.args << ": " << r.out << r.err;
    }
}

}  // namespace
}  // namespace taq::nbibllog

#endif
