// taqstat run the way an operator runs it, on status files written with the
// module's own writer.
#include "status_view.h"

#include "child_process.h"
#include "temp_dir.h"

#include "core/codes.h"
#include "status/status_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace st = taq::status;

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

st::ModuleStatus healthy(std::int64_t beat)
{
    st::ModuleStatus s;
    s.pid = 4242;
    s.started = beat - 100;
    s.beat = beat;
    s.host_since = beat - 90;
    s.host_answer = beat - 1;
    st::CompanyStatus c;
    c.code = "EMPRESA1";
    c.open = true;
    c.state = 1;
    c.open_since = beat - 80;
    c.tables = "1312202601";
    c.load_state = taq::loadstate::kIdle;
    c.today[static_cast<std::size_t>(st::DayOutcome::kApproved)] = 5051;
    c.today[static_cast<std::size_t>(st::DayOutcome::kDenied)] = 12;
    c.unconfirmed = 3;
    c.unconfirmed_oldest = beat - 130;
    c.reversals_owed = 13;
    c.reversals_oldest = beat - 600;
    c.host_answer = beat - 2;
    s.companies.push_back(c);
    c.code = "EMPRESA2";
    c.reversals_owed = 0;
    s.companies.push_back(c);
    return s;
}

class Taqstat : public ::testing::Test {
public:
    testsupport::TempDir base;
    std::string out;

    void write(const st::ModuleStatus& s) { base.write(st::kStatusFile, st::format_status(s)); }
    // Runs taqstat; one that has not ended within 20 s is killed (-9).
    int run(std::vector<std::string> args, bool as_nobody = false)
    {
        args.insert(args.begin(), TAQSTAT_BIN);
        const std::string file = base.file("taqstat.out");
        const pid_t pid = testsupport::spawn_program(args, base.path(), base.path(), file, {}, as_nobody);
        const int rc = testsupport::wait_program_for(pid, 20);
        out = base.read("taqstat.out");
        return rc;
    }
};

TEST_F(Taqstat, ExitStatusTellsServedNotServedAndNotAlive)
{
    const std::int64_t now = now_seconds();
    struct Case {
        const char* what;
        std::function<void(st::ModuleStatus&)> change;
        int plain, alive;  // exit of taqstat and of taqstat --alive
    };
    const Case cases[] = {
        {"all served", [](st::ModuleStatus&) {}, 0, 0},
        {"host link lost", [](st::ModuleStatus& s) { s.host_up = false; }, 1, 0},
        {"a load failed", [](st::ModuleStatus& s) { s.companies[1].load_state = taq::loadstate::kFailed; }, 1, 0},
        {"the log refuses", [](st::ModuleStatus& s) { s.companies[0].log_refusing = true; }, 1, 0},
        {"a company still opening", [](st::ModuleStatus& s) { s.companies[1].open = false; }, 0, 0},
        {"disk low is shown, not fatal", [](st::ModuleStatus& s) { s.disk_low = true; }, 0, 0},
        {"beat 10 s old", [](st::ModuleStatus& s) { s.beat -= 10; }, 2, 2},
        {"beat 2 s ahead: clocks a little apart", [](st::ModuleStatus& s) { s.beat += 2; }, 0, 0},
        {"beat 40 s ahead: no running module wrote it", [](st::ModuleStatus& s) { s.beat += 40; }, 2, 2},
        {"beat a year ahead", [](st::ModuleStatus& s) { s.beat += 365 * 86400; }, 2, 2},
        {"stopped", [](st::ModuleStatus& s) { s.stopped = true; }, 2, 2},
    };
    for (const Case& c : cases) {
        st::ModuleStatus s = healthy(now);
        c.change(s);
        write(s);
        EXPECT_EQ(c.plain, run({"--base", base.path()})) << c.what << "\n" << out;
        EXPECT_EQ(c.alive, run({"--alive", "--base", base.path()})) << c.what << "\n" << out;
        EXPECT_EQ(c.plain, run({"--json", "--base", base.path()})) << c.what << "\n" << out;
    }
}

TEST_F(Taqstat, NoFileOrABrokenOneIsNotAlive)
{
    EXPECT_EQ(2, run({"--base", base.path()}));
    EXPECT_NE(std::string::npos, out.find("no status file")) << out;
    EXPECT_EQ(2, run({"--alive", "--base", base.path()}));
    std::string text = st::format_status(healthy(now_seconds()));
    base.write(st::kStatusFile, text.substr(0, text.size() / 2));
    EXPECT_EQ(2, run({"--base", base.path()}));
    EXPECT_NE(std::string::npos, out.find("NOT ALIVE")) << out;
}

TEST_F(Taqstat, TheLinesShowTheCompanyAndTheModule)
{
    const std::int64_t now = now_seconds();
    st::ModuleStatus s = healthy(now);
    s.host_up = false;
    s.host_lost_company = "EMPRESA2";
    s.host_lost_nsu = "000123";
    s.host_lost_cause = "no-answer";
    s.host_unanswered = 4;
    write(s);
    EXPECT_EQ(1, run({"--base", base.path()}));
    EXPECT_NE(std::string::npos,
              out.find("EMPRESA1 open ")) << out;
    EXPECT_NE(std::string::npos, out.find(" tables 1312202601 | approved 5051 denied 12 timeout 0 undone 0 cancelled 0 "
                                          "| unconfirmed 3 (oldest 2m1")) << out;
    EXPECT_NE(std::string::npos, out.find("| reversals owed 13 (oldest ")) << out;
    EXPECT_NE(std::string::npos, out.find("LOST since")) << out;
    EXPECT_NE(std::string::npos, out.find("company EMPRESA2 NSU 000123, no answer")) << out;
    EXPECT_NE(std::string::npos, out.find("NOT SERVED: host link lost")) << out;
}

TEST_F(Taqstat, MetricsGoToTheirFileWholeEvenWhenTheModuleIsDown)
{
    const std::string metrics = base.file("collector/taqvalmoro.prom");
    base.write("collector/.keep", "");
    EXPECT_EQ(2, run({"--prometheus", "--output", metrics, "--base", base.path()}));
    std::string text = base.read("collector/taqvalmoro.prom");
    EXPECT_NE(std::string::npos, text.find("\ntaqvalmoro_up 0\n")) << text;

    st::ModuleStatus s = healthy(now_seconds());
    s.companies[0].code = "EMP\"RES\\";
    write(s);
    EXPECT_EQ(0, run({"--prometheus", "--output", metrics, "--base", base.path()}));
    text = base.read("collector/taqvalmoro.prom");
    EXPECT_NE(std::string::npos, text.find("\ntaqvalmoro_up 1\n")) << text;
    EXPECT_NE(std::string::npos,
              text.find("taqvalmoro_transactions_today{company=\"EMP\\\"RES\\\\\",outcome=\"approved\"} 5051\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("# TYPE taqvalmoro_reversals_owed gauge\n")) << text;
}

// A module that is not alive cannot tell whether the host answers or a
// company could be served: those series are left out, never kept at 1.
TEST_F(Taqstat, MetricsOfAModuleNotAliveClaimNoLinkAndNoService)
{
    const std::int64_t now = now_seconds();
    for (const auto& change : std::vector<std::function<void(st::ModuleStatus&)>>{
             [](st::ModuleStatus& s) { s.stopped = true; }, [](st::ModuleStatus& s) { s.beat -= 60; }}) {
        st::ModuleStatus s = healthy(now);
        change(s);
        write(s);
        EXPECT_EQ(2, run({"--prometheus", "--base", base.path()}));
        EXPECT_NE(std::string::npos, out.find("\ntaqvalmoro_up 0\n")) << out;
        EXPECT_EQ(std::string::npos, out.find("taqvalmoro_host_link_up")) << out;
        EXPECT_EQ(std::string::npos, out.find("taqvalmoro_company_served")) << out;
    }
    write(healthy(now));
    EXPECT_EQ(0, run({"--prometheus", "--base", base.path()}));
    EXPECT_NE(std::string::npos, out.find("\ntaqvalmoro_host_link_up 1\n")) << out;
    EXPECT_NE(std::string::npos, out.find("taqvalmoro_company_served{company=\"EMPRESA1\"} 1\n")) << out;
}

// A FIFO (or any other file that is not a regular one) at the status path is
// refused at once in every mode: monitoring runs --alive and must not hang.
TEST_F(Taqstat, AFifoAtTheStatusPathIsRefusedWithoutWaiting)
{
    base.write("status/.keep", "");
    ASSERT_EQ(0, ::mkfifo(base.file(st::kStatusFile).c_str(), 0644));
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--alive"}, {"--json"}, {"--prometheus"},
                                                 {"--prometheus", "--output", base.file("m.prom")}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--base", base.path()});
        EXPECT_EQ(2, run(args)) << (mode.empty() ? "text" : mode[0]) << "\n" << out;
        if (mode.empty() || mode[0] != "--prometheus")
            EXPECT_NE(std::string::npos, out.find("not a regular file")) << out;
        else
            EXPECT_NE(std::string::npos, (mode.size() == 1 ? out : base.read("m.prom")).find("\ntaqvalmoro_up 0\n"))
                << out;
    }
}

// A status file this user may not read says so (exit 1), never that there
// is none or that the module is not alive: that would page someone falsely.
TEST_F(Taqstat, AFileThatCannotBeReadIsPermissionDeniedNotMissing)
{
    if (!testsupport::can_run_as_nobody()) GTEST_SKIP() << "needs root to run taqstat as another user";
    write(healthy(now_seconds()));
    ASSERT_EQ(0, ::chmod(base.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(base.file("status").c_str(), 0755));
    ASSERT_EQ(0, ::chmod(base.file(st::kStatusFile).c_str(), 0));
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, {"--alive"}, {"--json"}, {"--prometheus"}, {"--watch"}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--base", base.path()});
        EXPECT_EQ(1, run(args, true)) << (mode.empty() ? "text" : mode[0]) << "\n" << out;
        EXPECT_NE(std::string::npos, out.find("permission denied: " + base.file(st::kStatusFile) +
                                              " (run as root or as a member of group taqel)"))
            << out;
        EXPECT_EQ(std::string::npos, out.find("no status file")) << out;
        EXPECT_EQ(std::string::npos, out.find("NOT ALIVE")) << out;
    }
}

// Every company configured for the module has its line, also one the module
// has not served since it started.
TEST_F(Taqstat, ConfiguredCompaniesWithoutActivityAreShown)
{
    base.write("config/Valmoro.ini", "[EMPRESA1]\r\nCodigoEstabelecimento=123\r\n[empresa3]\r\n"
                                     "CodigoEstabelecimento=456\r\n[EMPRESA4]\r\nOutraChave=1\r\n");
    write(healthy(now_seconds()));
    EXPECT_EQ(0, run({"--base", base.path()}));
    EXPECT_NE(std::string::npos, out.find("\nEMPRESA3 not opened today\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("EMPRESA1 not opened")) << out;
    EXPECT_EQ(std::string::npos, out.find("EMPRESA4")) << out;
    EXPECT_EQ(0, run({"--json", "--base", base.path()}));
    EXPECT_NE(std::string::npos, out.find("\"not_opened_today\":[\"EMPRESA3\"]")) << out;
    EXPECT_EQ(0, run({"--prometheus", "--base", base.path()}));
    EXPECT_NE(std::string::npos, out.find("taqvalmoro_company_open{company=\"EMPRESA3\"} 0\n")) << out;
}

// --watch shows the lines again every second until interrupted, and ends
// with the status of the last look.
TEST_F(Taqstat, WatchRefreshesUntilInterrupted)
{
    st::ModuleStatus s = healthy(now_seconds());
    s.host_up = false;
    write(s);
    const pid_t pid = testsupport::spawn_program({TAQSTAT_BIN, "--watch", "--base", base.path()}, "", base.path(),
                                                 base.file("watch.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(1, testsupport::stop_program(pid, SIGINT));
    const std::string text = base.read("watch.out");
    std::size_t looks = 0;
    for (std::size_t at = 0; (at = text.find("EMPRESA2 open", at)) != std::string::npos; ++at) ++looks;
    EXPECT_GE(looks, 2u) << text;
}

TEST_F(Taqstat, AWrongCommandLineIsRefused)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"--json", "--alive"}, {"--output", "x"}, {"--base"}}) {
        EXPECT_EQ(2, run(args)) << args.front();
        EXPECT_NE(std::string::npos, out.find("see --help")) << out;
    }
    EXPECT_EQ(0, run({"--help"}));
    EXPECT_NE(std::string::npos, out.find("Exit status")) << out;
}

// Reversals given up today are counted in every view.
TEST_F(Taqstat, AbandonedReversalsAreCountedInEveryView)
{
    st::ModuleStatus s = healthy(now_seconds());
    s.companies[0].reversals_abandoned = 2;
    write(s);
    run({"--base", base.path()});
    EXPECT_NE(std::string::npos, out.find("| REVERSALS ABANDONED TODAY 2 |")) << out;
    run({"--json", "--base", base.path()});
    EXPECT_NE(std::string::npos, out.find("\"reversals_abandoned_today\":2")) << out;
    const std::string metrics = base.file("m.prom");
    run({"--prometheus", "--output", metrics, "--base", base.path()});
    const std::string text = base.read("m.prom");
    EXPECT_NE(std::string::npos, text.find("taqvalmoro_reversals_abandoned_today{company=\"EMPRESA1\"} 2\n")) << text;
    EXPECT_NE(std::string::npos, text.find("taqvalmoro_reversals_abandoned_today{company=\"EMPRESA2\"} 0\n")) << text;
}

}  // namespace
