// taqretry, the operator's list of the reversals owed, run on retry files
// beside a small transaction log.
#include "nbibllog/log_test_fixture.h"
#include "retry/retry_file.h"
#include "qx_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#ifdef TAQRETRY_PATH

namespace taq::nbibllog {
namespace {

using namespace testing_records;
namespace fs = std::filesystem;

struct ToolRun {
    int status = -1;
    std::string out, err;
};

class TaqretryTool : public LogDirTest {
protected:
    TaqretryTool()
    {
        std::vector<std::uint8_t> key(32);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        dir.write("config/audit.key", std::string(key.begin(), key.end()));
        EXPECT_EQ(cipher.init(key), QX_OK);
    }

    // A sale of company in the log; its NSU.
    std::string sale(std::string_view company, int tag, std::string_view amount)
    {
        auto m = main_record(company, tag, "411111******1111");
        std::memset(m.data() + 8, 0, 209 - 8);
        m[29] = 6;
        m[140] = 52;
        std::memcpy(m.data() + 112, amount.data(), amount.size());
        std::memcpy(m.data() + 185, company.data(), company.size());
        std::string nsu;
        EXPECT_EQ(insert(company, m, cmp_record(tag), nsu), QX_OK);
        return nsu;
    }
    // A retry file as the module writes it, last written at written.
    void retry(const std::string& folder, std::string_view company, std::string_view nsu, std::uint16_t remaining,
               std::time_t written, const std::string& name = {})
    {
        retry::RetryRecord r;
        ASSERT_EQ(retry::set_key(r, company, nsu, "0307"), QX_OK);
        r.short_delay = 30;
        r.pause = 3600;
        r.attempts_per_cycle = 3;
        r.remaining = remaining;
        std::string bytes;
        ASSERT_EQ(retry::encode_retry_file(r, 52, cipher, bytes), QX_OK);
        const std::string rel = folder + "/" + (name.empty() ? retry::file_name(r) : name);
        dir.write(rel, bytes);
        utimbuf t{written, written};
        ASSERT_EQ(::utime(dir.file(rel).c_str(), &t), 0);
    }
    static std::string local(std::time_t t)
    {
        std::tm tm{};
        localtime_r(&t, &tm);
        char b[32];
        std::strftime(b, sizeof b, "%d/%m %H:%M:%S", &tm);
        return b;
    }
    // Runs taqretry (as the user nobody with as_nobody, for a test run as
    // root); one that hangs is killed after 20 s and fails.
    ToolRun run(const std::string& args, bool as_nobody = false)
    {
        ToolRun r;
        const std::string cmd = std::string("timeout -s KILL 20 ") +
                                (as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                                TAQRETRY_PATH + " --base " + dir.path() + " " + args + " >" + dir.file("out.txt") +
                                " 2>" + dir.file("err.txt");
        const int st = std::system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = dir.read("out.txt");
        r.err = dir.read("err.txt");
        return r;
    }
    // Every file below tmp with its bytes and time, to see nothing changes.
    std::vector<std::string> snapshot() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.file("tmp"))) {
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            out.push_back(e.path().string() + " " + std::to_string(st.st_mtime) +
                          (e.is_regular_file() ? " " + dir.read(e.path().string()) : ""));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    retry::PayloadCipher cipher;
};

// The reversals owed, oldest sale first, with the amount from the log, the
// attempts made of those planned and the next attempt; one waiting for its
// sale's next step is held; nothing is written.
TEST_F(TaqretryTool, ListsTheReversalsOwedWithTheirAmountsAttemptsAndNextAttempt)
{
    define();
    const std::string first = sale("EMPRESA1", 1, "000000001500");
    const std::string second = sale("EMPRESA1", 2, "000000002000");
    const std::string other = sale("EMPRESA2", 3, "000000000700");
    const std::time_t t = 1772888400;  // 07/03/2026 10:00 local time, about
    retry("tmp/052/retry", "EMPRESA1", second, 3, t);       // none made: the pause after a whole cycle
    retry("tmp/052/retry", "EMPRESA1", first, 2, t + 60);   // one made: the short delay
    retry("tmp/052/retry/pend", "EMPRESA2", other, 3, t);
    dir.write("tmp/052/retry/rejeitados/EMPRESA9_000001_0307.mr", "x");
    const std::vector<std::string> before = snapshot();

    const ToolRun r = run("list");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "COMPANY   NSU     DATE  AMOUNT        ATTEMPTS  NEXT ATTEMPT\n"
                     "EMPRESA1  " + first + "  0307  000000001500  1/3       " + local(t + 90) + "\n"
                     "EMPRESA1  " + second + "  0307  000000002000  0/3       " + local(t + 3600) + "\n"
                     "EMPRESA2  " + other + "  0307  000000000700  0/3       held\n"
                     "== 3 reversals owed\n"
                     "\n"
                     "SET ASIDE: not retried\n"
                     "  tmp/052/retry/rejeitados/EMPRESA9_000001_0307.mr\n"
                     "== 1 files set aside\n");
    EXPECT_EQ(before, snapshot()) << "the tool only reads";

    const ToolRun one = run("list EMPRESA2");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.find("EMPRESA1"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("== 1 reversals owed"), std::string::npos) << one.out;
}

// A damaged file is named and the rest listed; a retry whose sale the log
// does not hold shows "?" and is named; either fails the run. No retry
// folder at all is nothing owed.
TEST_F(TaqretryTool, DamagedFilesAndSalesMissingFromTheLogFailTheRun)
{
    define();
    EXPECT_EQ(run("list").out, "COMPANY   NSU     DATE  AMOUNT        ATTEMPTS  NEXT ATTEMPT\n== 0 reversals owed\n");
    EXPECT_EQ(run("list").status, 0);

    const std::string nsu = sale("EMPRESA1", 1, "000000001500");
    retry("tmp/052/retry", "EMPRESA1", nsu, 3, 1772888400);
    retry("tmp/052/retry", "EMPRESA1", "999999", 3, 1772888400);
    std::string damaged = dir.read("tmp/052/retry/EMPRESA1_" + nsu + "_0307.mr");
    damaged[40] ^= 1;
    dir.write("tmp/052/retry/EMPRESA3_000001_0307.mr", damaged);

    const ToolRun r = run("list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("EMPRESA1  " + nsu + "  0307  000000001500"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("EMPRESA1  999999  0307  ?  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("== 2 reversals owed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("EMPRESA3_000001_0307.mr: not a sound retry file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the sale of EMPRESA1_999999_0307.mr (company EMPRESA1, NSU 999999, 0307) is not in the log"),
              std::string::npos)
        << r.err;
}

// A FIFO (or any file that is not a regular one) where a retry file, the
// key or the sale's log should be is named at once, never waited on.
TEST_F(TaqretryTool, AFifoAtARetryKeyOrLogPathIsRefusedWithoutWaiting)
{
    define();
    const std::string nsu = sale("EMPRESA1", 1, "000000001500");
    retry("tmp/052/retry", "EMPRESA1", nsu, 3, 1772888400);
    for (const std::string rel : {"tmp/052/retry/EMPRESA2_000001_0307.mr", "config/audit.key", "log/LOG_0307.dat"}) {
        SCOPED_TRACE(rel);
        const std::string path = dir.file(rel);
        const std::string kept = qx::path_exists(path) ? dir.read(rel) : std::string();
        fs::remove(path);
        ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644));
        const ToolRun r = run("list");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(rel), std::string::npos) << r.err;
        fs::remove(path);
        if (!kept.empty()) dir.write(rel, kept);
    }
}

// Run by a user who may not read them, a retry file, a retry folder, the key
// or the sale's log is "permission denied", never missing or nothing owed.
TEST_F(TaqretryTool, WhatCannotBeReadIsPermissionDeniedNeverNothingOwed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run taqretry as another user";
    define();
    const std::string nsu = sale("EMPRESA1", 1, "000000001500");
    retry("tmp/052/retry", "EMPRESA1", nsu, 3, 1772888400);
    dir.write("config/taqelrty.ini", "[052]\r\n");
    ASSERT_EQ(0, std::system(("chmod -R a+rX " + dir.path()).c_str()));
    ASSERT_EQ(run("list", true).status, 0) << "readable by all, nobody lists it";
    struct Case {
        const char* rel;
        mode_t mode;
    } cases[] = {{"tmp/052/retry", 0700},
                 {"tmp/052/retry/EMPRESA1_070001_0307.mr", 0},
                 {"config/audit.key", 0},
                 {"config/conflog.ini", 0},
                 {"config/taqelrty.ini", 0},
                 {"log/LOG_0307.dat", 0},
                 {"log", 0700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        struct stat was {};
        ASSERT_EQ(0, ::stat(dir.file(c.rel).c_str(), &was));
        ASSERT_EQ(0, ::chmod(dir.file(c.rel).c_str(), c.mode));
        const ToolRun r = run("list", true);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("permission denied: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string(c.rel) + " (run as root or as a member of group taqel)"), std::string::npos)
            << r.err;
        if (c.mode != 0) EXPECT_EQ(r.out.find("== 0 reversals owed"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("ENOENT"), std::string::npos) << r.err;
        ASSERT_EQ(0, ::chmod(dir.file(c.rel).c_str(), was.st_mode & 07777));
    }
}

// Reversals given up (attempts run out) are listed apart with the time they
// were given up; files the module would not load (a record under another
// transaction's name, a FIFO, a name with control characters) are named as
// set aside, never listed as owed, and the tool never waits on a FIFO.
TEST_F(TaqretryTool, AbandonedReversalsAndFilesTheModuleWouldNotLoadAreShownApart)
{
    define();
    const std::string owed = sale("EMPRESA1", 1, "000000001500");
    const std::string given_up = sale("EMPRESA1", 2, "000000000990");
    const std::time_t t = 1772888400;
    retry("tmp/052/retry", "EMPRESA1", owed, 3, t);
    retry("tmp/052/retry/abandonados", "EMPRESA1", given_up, 0, t + 120);
    retry("tmp/052/retry", "EMPRESA1", given_up, 2, t, "EMPRESA1_999998_0307.mr");
    dir.write("tmp/052/retry/x\x1b[2Jy.mr", "junk");
    ASSERT_EQ(::mkfifo(dir.file("tmp/052/retry/EMPRESA1_000777_0307.mr").c_str(), 0600), 0);

    const ToolRun r = run("list");
    EXPECT_EQ(r.status, 1) << "files the module sets aside are damage";
    EXPECT_EQ(r.out, "COMPANY   NSU     DATE  AMOUNT        ATTEMPTS  NEXT ATTEMPT\n"
                     "EMPRESA1  " + owed + "  0307  000000001500  0/3       " + local(t + 3600) + "\n"
                     "== 1 reversals owed\n"
                     "\n"
                     "ABANDONED: attempts run out, never acknowledged by the host; reverse by hand if still due\n"
                     "COMPANY   NSU     DATE  AMOUNT        ATTEMPTS  GIVEN UP\n"
                     "EMPRESA1  " + given_up + "  0307  000000000990  3/3       " + local(t + 120) + "\n"
                     "== 1 reversals abandoned, kept in tmp/052/retry/abandonados\n"
                     "\n"
                     "SET ASIDE: not retried\n"
                     "  tmp/052/retry/EMPRESA1_000777_0307.mr\n"
                     "  tmp/052/retry/EMPRESA1_999998_0307.mr\n"
                     "  tmp/052/retry/x.[2Jy.mr\n"
                     "== 3 files set aside\n");
    EXPECT_NE(r.err.find("EMPRESA1_999998_0307.mr: its name is not its record's (EMPRESA1_" + given_up + "_0307.mr)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "names are shown printable";
}

TEST_F(TaqretryTool, CommandLineAndMissingKey)
{
    struct Case {
        const char* args;
        int status;
        const char* text;
    } cases[] = {
        {"--help", 0, "Usage: taqretry"},
        {"", 2, "wrong command line"},
        {"show", 2, "wrong command line"},
        {"list EMPRESA1 extra", 2, "wrong command line"},
        {"list EMPRESA12", 2, "1 to 8 characters"},
        {"--bogus list", 2, "unknown option --bogus"},
        {"--group 1234567 list", 2, "1 to 6 characters"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << c.args << ": " << r.out << r.err;
    }
    fs::remove(dir.file("config/audit.key"));
    const ToolRun r = run("list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the installation key config/audit.key (QX_ENOENT)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("config/audit.key"))) << "no key is made";
}

}  // namespace
}  // namespace taq::nbibllog

#endif
