// taqclean on a temporary installation: which day files go, which stay and
// why, and that a dry run removes nothing.
#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// Exit status and everything the child wrote, captured from one run so each test can search the
// text for the lines it expects.
struct Outcome {
    int exit_code;
    std::string out;
};

// Each test gets a fresh temporary base directory holding a minimal audit configuration. Day files
// are built with names and modification times counted back from one instant.
class Taqclean : public ::testing::Test {
protected:
    TempDir base;
    // Taken once, so names from day() and ages from file() are reckoned from the same instant.
    std::time_t now = std::time(nullptr);

    void SetUp() override { base.write("config/audit.ini", "[Geral]\r\nEstadoPadraoAudit=1\r\n"); }

    // The local date days ago in the form fmt ("%m%d", "%Y%m%d").
    std::string day(int days_ago, const char* fmt) const
    {
        // Steps back in whole 86400-second days, and localtime_r gives the local calendar date;
        // for example, day(40, "%m%d") is the four-digit month-day of forty days back.
        const std::time_t t = now - days_ago * 86400L;
        std::tm tm{};
        localtime_r(&t, &tm);
        char b[16];
        std::strftime(b, sizeof b, fmt, &tm);
        return b;
    }
    // A file last written days_ago days ago.
    std::string file(const std::string& rel, int days_ago) const
    {
        // Each file holds one byte, so every removal adds 1 to the byte totals checked below, as
        // in "3 files removed (3 bytes)".
        base.write(rel, "x");
        const std::time_t t = now - days_ago * 86400L;
        // Sets both access and modification time, so the file's age is the one given here and does
        // not depend on the date in its name.
        utimbuf times{t, t};
        ::utime(base.file(rel).c_str(), &times);
        return rel;
    }
    Outcome taqclean(std::vector<std::string> args, bool as_nobody = false)
    {
        // Every run is pointed at the temporary base; args arrives by value, so the caller's
        // vector is left unchanged.
        args.insert(args.begin(), {TAQCLEAN_BIN, "--base", base.path()});
        // The capture file lies beside the base, not in it, so it can never be among the files the
        // tool lists; the process id keeps parallel test processes apart.
        const std::string out = base.file("../taqclean.out." + std::to_string(::getpid()));
        const int rc =
            testsupport::wait_program(testsupport::spawn_program(args, "", base.path(), out, {}, as_nobody));
        std::string text;
        // A missing capture file leaves the text empty; the callers' expectations on the output
        // then fail.
        if (FILE* f = std::fopen(out.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        fs::remove(out);
        return {rc, text};
    }
    bool exists(const std::string& rel) const { return fs::exists(base.file(rel)); }
};

// Old audit and export files go; recent ones stay unnamed; one named for
// today, another module's and foreign files stay whatever their age. The
// transaction log is touched only with --logs. A dry run removes nothing.
TEST_F(Taqclean, RemovesOldAuditAndExportDayFilesOnly)
{
    const std::string old_audit = file("audit/" + day(40, "%m%d") + "1010.052", 40);
    const std::string recent_audit = file("audit/" + day(10, "%m%d") + "0900.052", 10);
    // Named for today but forty days old: it must be kept and reported as today's, so the date in
    // the name alone can keep a file.
    const std::string today_named = file("audit/" + day(0, "%m%d") + "0800.052", 40);
    // Same date and age as old_audit, but ends in .051 rather than .052, so it stays.
    const std::string other_module = file("audit/" + day(40, "%m%d") + "1010.051", 40);
    const std::string foreign = file("audit/notes.txt", 40);
    const std::string old_export = file("espelho.log/" + day(40, "%Y%m%d") + ".log", 40);
    const std::string old_network_export = file("espelho.log/" + day(40, "%Y%m%d") + ".112", 40);
    const std::string recent_export = file("espelho.log/" + day(3, "%Y%m%d") + ".log", 3);
    // Old enough to go, but it lies in the log folder, which is left alone because --logs is not
    // given.
    const std::string old_log = file("log/LOG_" + day(40, "%m%d") + ".dat", 40);

    // The dry run reports the same three files and byte total as the real run, yet all of them
    // must remain on disk.
    const Outcome dry = taqclean({"--days", "30", "--dry-run"});
    EXPECT_EQ(0, dry.exit_code) << dry.out;
    EXPECT_NE(std::string::npos, dry.out.find("would remove  " + old_audit + "\n")) << dry.out;
    EXPECT_NE(std::string::npos, dry.out.find("== 3 files to remove (3 bytes)")) << dry.out;
    for (const std::string& f : {old_audit, old_export, old_network_export}) EXPECT_TRUE(exists(f)) << f;

    const Outcome r = taqclean({"--days", "30"});
    EXPECT_EQ(0, r.exit_code) << r.out;
    for (const std::string& f : {old_audit, old_export, old_network_export}) {
        EXPECT_FALSE(exists(f)) << f;
        EXPECT_NE(std::string::npos, r.out.find("removed  " + f + "\n")) << r.out;
    }
    for (const std::string& f : {recent_audit, today_named, other_module, foreign, recent_export, old_log})
        EXPECT_TRUE(exists(f)) << f;
    EXPECT_NE(std::string::npos, r.out.find("kept     " + today_named + " (today's)")) << r.out;
    // Recent files are kept silently, so their names do not appear in the output at all.
    EXPECT_EQ(std::string::npos, r.out.find(recent_audit)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("== 3 files removed (3 bytes)")) << r.out;
}

// With --logs, old log days go with their check files; the NSU marks,
// yesterday's day (read at start-up) and a day a pending reversal names
// stay, whatever their age; files in group folders are looked at too.
TEST_F(Taqclean, LogDaysGoOnlyWhenTheModuleNoLongerNeedsThem)
{
    const std::string d40 = day(40, "%m%d"), d50 = day(50, "%m%d"), d1 = day(1, "%m%d");
    // An old log day goes together with its .chk file, its EXT_ file and a copy in a group
    // subfolder.
    const std::vector<std::string> gone = {file("log/LOG_" + d40 + ".dat", 40), file("log/LOG_" + d40 + ".dat.chk", 40),
                                           file("log/EXT_" + d40 + ".052", 40),
                                           file("log/grupos/000042/LOG_" + d40 + ".052", 40)};
    const std::string mark = file("log/LOG_" + d40 + ".dat.nsu", 40);
    // Named for yesterday but forty days old; it is kept because of the date in its name.
    const std::string yesterday = file("log/LOG_" + d1 + ".dat", 40);
    const std::string owed = file("log/LOG_" + d50 + ".dat", 50);
    const std::string owed_cmp = file("log/EXT_" + d50 + ".052", 50);
    // Only the presence of this pending retry file matters: its name ends in the fifty-day-old
    // date, and that keeps both the LOG_ and the EXT_ file of that day.
    file("tmp/052/retry/pend/EMPRESA1_000123_" + d50 + ".mr", 50);

    const Outcome r = taqclean({"--days", "30", "--logs"});
    EXPECT_EQ(0, r.exit_code) << r.out;
    for (const std::string& f : gone) EXPECT_FALSE(exists(f)) << f << "\n" << r.out;
    for (const std::string& f : {mark, yesterday, owed, owed_cmp}) EXPECT_TRUE(exists(f)) << f << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find(yesterday + " (read by the module at start-up)")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find(owed + " (a pending reversal: tmp/052/retry/pend/EMPRESA1_000123_" + d50 + ".mr)"))
        << r.out;
}

// A configured folder that resolves outside the base directory (by "..",
// an absolute path or a symbolic link) is refused and nothing at all is
// removed, unless --yes allows it.
TEST_F(Taqclean, AFolderOutsideTheBaseIsRefusedUnlessAllowed)
{
    TempDir outside;
    const std::string victim = outside.write("audit/" + day(40, "%m%d") + "1010.052", "x");
    const std::time_t t = now - 40 * 86400L;
    utimbuf times{t, t};
    ::utime(victim.c_str(), &times);
    const std::string old_export = file("espelho.log/" + day(40, "%Y%m%d") + ".log", 40);
    // A folder path that looks as if it lies inside the base resolves through this link to the
    // outside audit folder.
    fs::create_symlink(outside.file("audit"), base.file("linked"));
    // The cases are a relative path climbing out by "..", an absolute path, a path through the
    // link, and an inside audit folder run with --logs, where the log folder set below lies
    // outside.
    struct Case {
        std::string setting;
        std::vector<std::string> extra;
    } cases[] = {
        {"DiretorioAudit=" + fs::relative(outside.file("audit"), base.path()).string(), {}},
        {"DiretorioAudit=" + outside.file("audit"), {}},
        {"DiretorioAudit=/taqel/./linked", {}},
        {"DiretorioAudit=/taqel/./audit", {"--logs"}},
    };
    base.write("config/conflog.ini", "[Log]\r\nPathLogsTaqel=" + outside.path() + "\r\n");
    for (const Case& c : cases) {
        base.write("config/audit.ini", "[Geral]\r\n" + c.setting + "\r\n");
        std::vector<std::string> args{"--days", "30"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome r = taqclean(args);
        EXPECT_EQ(1, r.exit_code) << c.setting << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("outside the base directory")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("give --yes")) << r.out;
        EXPECT_TRUE(fs::exists(victim)) << c.setting;
        // This old export inside the base would otherwise go, so its survival shows that a refusal
        // stops the whole run.
        EXPECT_TRUE(exists(old_export)) << "nothing at all is removed: " << c.setting;
    }
    base.write("config/audit.ini", "[Geral]\r\nDiretorioAudit=/taqel/./linked\r\n");
    const Outcome r = taqclean({"--days", "30", "--yes"});
    EXPECT_EQ(0, r.exit_code) << r.out;
    EXPECT_FALSE(fs::exists(victim)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("as --yes allows")) << r.out;
}

// Run by a user who may not read them, a configuration file or a folder to
// clean is "permission denied" and fails the run, never a quiet "0 files".
TEST_F(Taqclean, WhatCannotBeReadIsPermissionDeniedNotNothingToDo)
{
    // Only root can start the child as another user, so elsewhere the test is skipped, not failed.
    if (!testsupport::can_run_as_nobody()) GTEST_SKIP() << "needs root to run taqclean as another user";
    file("audit/" + day(40, "%m%d") + "1010.052", 40);
    file("tmp/052/retry/EMPRESA1_000123_" + day(50, "%m%d") + ".mr", 50);
    // Everything is first opened to all users, so in each case the denial comes only from that
    // case's own chmod.
    ASSERT_EQ(0, std::system(("chmod -R a+rwX " + base.path()).c_str()));
    struct Case {
        const char* rel;
        mode_t mode;
        std::vector<std::string> args;
    } cases[] = {{"config/audit.ini", 0, {"--days", "30"}},
                 {"audit", 0700, {"--days", "30"}},
                 {"tmp/052/retry", 0700, {"--days", "30", "--logs"}}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, ::chmod(base.file(c.rel).c_str(), c.mode));
        const Outcome r = taqclean(c.args, true);
        EXPECT_EQ(1, r.exit_code) << c.rel << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("permission denied: ")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(std::string(c.rel) + " (run as root or as a member of group taqel)"))
            << r.out;
        // Opened again before the next case, so only one thing is denied at a time.
        ASSERT_EQ(0, ::chmod(base.file(c.rel).c_str(), 0777));
    }
}

TEST_F(Taqclean, CommandLine)
{
    // Days must lie in 1 to 3650, and "+5" is refused as well: a sign is not accepted.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "Exit code: 0 "},
        {{}, 2, "--days is missing"},
        {{"--days", "0"}, 2, "from 1 to 3650"},
        {{"--days", "+5"}, 2, "from 1 to 3650"},
        {{"--days", "3651"}, 2, "from 1 to 3650"},
        {{"--days"}, 2, "missing value: --days"},
        {{"--days", "30", "--bogus"}, 2, "--bogus"},
    };
    for (const Case& c : cases) {
        const Outcome r = taqclean(c.args);
        EXPECT_EQ(c.exit_code, r.exit_code) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
    }
    // This second --base follows the one taqclean() puts first, and the expected message shows
    // that the later one is used.
    const Outcome missing = taqclean({"--days", "30", "--base", base.file("nowhere")});
    EXPECT_EQ(1, missing.exit_code);
    EXPECT_NE(std::string::npos, missing.out.find("cannot enter the base directory")) << missing.out;
}

}  // namespace
