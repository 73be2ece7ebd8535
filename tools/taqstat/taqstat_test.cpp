// taqstat run the way an operator runs it, on status files written with the
// module's own writer.
#include "status_view.h"

#include "child_process.h"
#include "temp_dir.h"

#include "core/codes.h"
#include "status/status_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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
    c.today[static_cast<std::size_t>(st::Outcome::kApproved)] = 5051;
    c.today[static_cast<std::size_t>(st::Outcome::kDenied)] = 12;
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
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), TAQSTAT_BIN);
        const std::string file = base.file("taqstat.out");
        const pid_t pid = testsupport::spawn_program(args, base.path(), base.path(), file);
        const int rc = testsupport::wait_program(pid);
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
