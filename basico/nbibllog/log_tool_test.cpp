// taqlog, the operator's view of the transaction log, run on a small log.
#include "nbibllog/log_test_fixture.h"

#include <gtest/gtest.h>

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

    ToolRun run(const std::string& args)
    {
        ToolRun r;
        const std::string cmd = std::string(TAQLOG_PATH) + " " + args + " >" + dir.file("out.txt") + " 2>" +
                                dir.file("err.txt");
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
// counts the records without one apart, and lists none of the records.
TEST_F(TaqlogTool, SummaryCountsByStatusAndResponseCode)
{
    define();
    struct Row {
        int status;
        const char* response;
    } rows[] = {{4, "00"}, {4, "05"}, {4, "00"}, {6, "00"}, {5, ""}, {4, "00"}, {2, "00"}};
    std::string nsu;
    int tag = 0;
    for (const Row& row : rows) {
        auto m = rec("00001234", ++tag, "411111******1111", row.status, 3, "000000001500", row.response);
        ASSERT_EQ(insert("00001234", m, cmp_record(tag), nsu), QX_OK);
    }
    // Another company's record is not counted.
    auto other = rec("00009999", 99, "411111******1111", 4, 3, "000000000100", "05");
    ASSERT_EQ(insert("00009999", other, cmp_record(99), nsu), QX_OK);
    const ToolRun r = run(base() + "--summary list 00001234 0307");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "== company 00001234, 0307\n"
                     "STATUS              RC  RECORDS\n"
                     "  2 approved        00        1\n"
                     "  4 final           00        3\n"
                     "  4 final           05        1\n"
                     "  5 timed-out       --        1\n"
                     "  6 undone          00        1\n"
                     "== 7 records\n");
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
        {"--summary header log/LOG_0307.dat", 2, "--summary goes with list"},
        {"--summary", 2, "--summary goes with list"},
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
