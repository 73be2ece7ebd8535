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
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace st = taq::status;

std::int64_t now_seconds()
{
    // Seconds since the epoch, on the same scale as beat, so statuses stamped with it look current
    // to taqstat.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The times are offsets from beat, so outputs are predictable: unconfirmed_oldest 130 s back
// prints "2m10s". Fields left unset keep ModuleStatus's defaults, and the "all served" case shows
// that these leave the module served.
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
    // EMPRESA2 is a copy of EMPRESA1 except for its code and reversals owed, so its counts match
    // EMPRESA1's today counts.
    c.code = "EMPRESA2";
    c.reversals_owed = 0;
    s.companies.push_back(c);
    return s;
}

// The busy day of a module that has run for a while: counts since its
// start, reversals, the host's answer times and its identity.
st::ModuleStatus busy(std::int64_t beat)
{
    // Only EMPRESA1 gets since-start counts. The five answer times add to 40+90+250+1200+31000 =
    // 32580 ms, which the metrics show as a _sum of 32.58.
    st::ModuleStatus s = healthy(beat);
    s.module_version = "6.2.2.10";
    s.build = "0123456789ab";
    st::CompanyStatus& c = s.companies[0];
    c.since_start[static_cast<std::size_t>(st::DayOutcome::kApproved)] = 7000;
    c.since_start[static_cast<std::size_t>(st::DayOutcome::kPending)] = 7100;
    c.reversals_sent = 5;
    c.reversals_acknowledged = 3;
    c.reversals_given_up = 1;
    for (const int ms : {40, 90, 250, 1200, 31000}) c.answer_times.add(std::chrono::milliseconds(ms));
    return s;
}

// What the monitoring system's checker (promtool check metrics) asks of a
// metrics text: every family announced once by its HELP and TYPE lines
// before its samples, which stay together; valid names, labels and values;
// counters and only counters named ..._total; no _count, _sum or _bucket
// but in a histogram, whose buckets per series rise with le up to "+Inf",
// which equals its _count beside its _sum. Returns what is wrong.
std::vector<std::string> convention_faults(const std::string& text)
{
    // Names follow the exposition's character rules. A label value may hold only escaped
    // backslash, quote or n besides ordinary characters, so an unterminated quote fails to match.
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+))");
    static const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)")re");
    std::vector<std::string> faults;
    // Faults are collected, not thrown, so one text can report several.
    auto fault = [&](const std::string& line, const std::string& why) { faults.push_back(why + ": " + line); };
    // The name must be strictly longer than the suffix, so a bare "_total" does not end in it.
    auto ends = [](const std::string& n, const std::string& suffix) {
        return n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (text.empty() || text.back() != '\n') fault(text, "the text does not end with a new line");
    std::set<std::string> families, series;
    // helped is the last name seen in a HELP line, and family the last name in a TYPE line; a
    // sample must belong to family.
    std::string family, family_type, helped;
    struct Histogram {
        std::vector<std::pair<double, double>> buckets;  // le, value
        // count starts at -1 so a histogram without _count never equals its +Inf bucket.
        double count = -1;
        bool sum = false;
    };
    std::map<std::string, Histogram> histograms;  // by family and labels but le
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            // A HELP line clears family, so a sample between HELP and TYPE fails the family check.
            if (!families.insert(m[1]).second) fault(line, "a family announced twice");
            helped = m[1];
            family.clear();
            continue;
        }
        if (std::regex_match(line, m, type)) {
            if (m[1] != helped) fault(line, "TYPE without its HELP just before");
            family = m[1];
            family_type = m[2];
            const bool counter = family_type == "counter";
            if (counter != ends(family, "_total")) fault(line, "counters, and only counters, end in _total");
            if (family_type != "histogram" && (ends(family, "_count") || ends(family, "_sum") || ends(family, "_bucket")))
                fault(line, "a reserved suffix outside a histogram");
            if (ends(family, "_info") && family_type != "gauge") fault(line, "an info metric is a gauge");
            continue;
        }
        if (!std::regex_match(line, m, sample)) {
            fault(line, "neither HELP, TYPE nor a sample");
            continue;
        }
        const std::string name = m[1], labels = m[2], value = m[3];
        std::string base = name, part;
        // Suffixes are stripped only inside a histogram family, so a_count outside one fails as a
        // sample of another family. taqvalmoro_host_answer_seconds_bucket gives base
        // taqvalmoro_host_answer_seconds with part _bucket.
        if (family_type == "histogram")
            for (const char* suffix : {"_bucket", "_sum", "_count"})
                if (ends(name, suffix)) {
                    base = name.substr(0, name.size() - std::string(suffix).size());
                    part = suffix;
                }
        // This also catches a split family: once b_up's HELP and TYPE are seen, a later a_up
        // sample no longer matches.
        if (base != family) {
            fault(line, "a sample outside its family's block (or without HELP and TYPE)");
            continue;
        }
        if (family_type == "histogram" && part.empty()) fault(line, "a histogram sample without _bucket, _sum or _count");
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        // strtod must consume the whole value, and at least one character of it.
        if (end == value.c_str() || *end != '\0') fault(line, "the value is not a number");
        if (family_type == "counter" && v < 0) fault(line, "a negative counter");
        if (!series.insert(name + "{" + labels + "}").second) fault(line, "the same series twice");
        std::string others, le;
        std::set<std::string> names;
        // Each label must start exactly at the front of what remains. le is kept apart, and the
        // other labels are joined to form the histogram key.
        for (std::string rest = labels; !rest.empty();) {
            std::smatch l;
            if (!std::regex_search(rest, l, label) || l.position(0) != 0) {
                fault(line, "malformed labels");
                break;
            }
            if (!names.insert(l[1]).second) fault(line, "a label given twice");
            if (l[1] == "le") le = l[2];
            else others += l.str(0) + ",";
            rest = l.suffix();
            if (!rest.empty() && rest[0] == ',') rest.erase(0, 1);
        }
        if (family_type != "histogram") continue;
        // Keying by family plus the non-le labels brings a company's _bucket, _sum and _count
        // lines into one entry.
        Histogram& h = histograms[family + "{" + others + "}"];
        if (part == "_bucket") {
            if (le.empty()) fault(line, "a bucket without le");
            else h.buckets.emplace_back(le == "+Inf" ? HUGE_VAL : std::strtod(le.c_str(), nullptr), v);
        } else if (!le.empty()) {
            fault(line, "le outside a bucket");
        }
        if (part == "_count") h.count = v;
        if (part == "_sum") h.sum = true;
    }
    for (const auto& [key, h] : histograms) {
        // Per histogram: the last bucket must be +Inf, bounds must strictly rise while counts do
        // not fall, _sum must exist and _count must equal the +Inf bucket.
        if (h.buckets.empty() || h.buckets.back().first != HUGE_VAL) fault(key, "a histogram without its +Inf bucket");
        for (std::size_t i = 1; i < h.buckets.size(); ++i)
            if (h.buckets[i].first <= h.buckets[i - 1].first || h.buckets[i].second < h.buckets[i - 1].second)
                fault(key, "buckets that do not rise with le");
        if (!h.sum) fault(key, "a histogram without _sum");
        if (h.buckets.empty() || h.count != h.buckets.back().second) fault(key, "_count is not the +Inf bucket");
    }
    return faults;
}

// base is a fresh directory per test. out holds the output of the latest run.
class Taqstat : public ::testing::Test {
public:
    testsupport::TempDir base;
    std::string out;

    // Written with the module's own formatter at the path taqstat reads, so both sides share one
    // format.
    void write(const st::ModuleStatus& s) { base.write(st::kStatusFile, st::format_status(s)); }
    // Runs taqstat; one that has not ended within 20 s is killed (-9).
    int run(std::vector<std::string> args, bool as_nobody = false)
    {
        // TAQSTAT_BIN names the program under test. Its output goes to taqstat.out in base and is
        // read back after the wait.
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
    // now is taken once. Each case shifts the beat from it, so a case's age does not depend on how
    // long earlier runs took.
    const std::int64_t now = now_seconds();
    struct Case {
        const char* what;
        std::function<void(st::ModuleStatus&)> change;
        int plain, alive;  // exit of taqstat and of taqstat --alive
    };
    // --alive asks only whether the module is alive, so served problems leave it at 0. The ahead
    // cases bracket kAheadSeconds of 5: 2 s passes, 40 s fails. --json must exit like the plain
    // view.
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
    // An empty base has no status file, which is not alive: exit 2.
    EXPECT_EQ(2, run({"--base", base.path()}));
    EXPECT_NE(std::string::npos, out.find("no status file")) << out;
    EXPECT_EQ(2, run({"--alive", "--base", base.path()}));
    std::string text = st::format_status(healthy(now_seconds()));
    // Half a file fails to parse and is reported as NOT ALIVE with the parse problem.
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
    // A cause other than "undelivered" is expected to read "no answer".
    s.host_lost_cause = "no-answer";
    s.host_unanswered = 4;
    write(s);
    EXPECT_EQ(1, run({"--base", base.path()}));
    EXPECT_NE(std::string::npos,
              out.find("EMPRESA1 open ")) << out;
    // Matching "2m1" covers 2m10s and 2m11s, in case a second ticks between writing and running.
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
    // The placeholder creates the collector directory that --output writes into.
    base.write("collector/.keep", "");
    // With no status file yet, the metrics file is still written, with up 0, and the exit is 2.
    EXPECT_EQ(2, run({"--prometheus", "--output", metrics, "--base", base.path()}));
    std::string text = base.read("collector/taqvalmoro.prom");
    EXPECT_NE(std::string::npos, text.find("\ntaqvalmoro_up 0\n")) << text;

    st::ModuleStatus s = healthy(now_seconds());
    // A quote and a backslash in a code check the label escaping.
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
    // Both ways of not being alive: stopped, and a beat 60 s old.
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

// The metrics pass the monitoring system's conventions whatever the state
// of the module, also on a file of a module that wrote no counts since its
// start: the checker itself is shown to catch the faults it looks for.
TEST(Metrics, FollowTheConventionsOfTheMonitoringSystem)
{
    const std::int64_t now = now_seconds();
    taqstat::Reading none;
    none.problem = "no status file";
    std::vector<std::pair<const char*, taqstat::Reading>> readings;
    readings.emplace_back("no file", none);
    // Each reading starts from busy. The not-opened EMPRESA3 exercises the zero samples. "no
    // company" leaves company families with HELP and TYPE but no samples.
    for (const auto& [what, change] : std::vector<std::pair<const char*, std::function<void(st::ModuleStatus&)>>>{
             {"busy", [](st::ModuleStatus&) {}},
             {"stopped", [](st::ModuleStatus& s) { s.stopped = true; }},
             {"silent", [](st::ModuleStatus& s) { s.beat -= 60; }},
             {"host lost", [](st::ModuleStatus& s) { s.host_up = false; }},
             {"no company", [](st::ModuleStatus& s) { s.companies.clear(); }},
         }) {
        taqstat::Reading r;
        r.status = busy(now);
        change(*r.status);
        r.not_opened = {"EMPRESA3"};
        readings.emplace_back(what, r);
    }
    // healthy sets no version or since-start counts, so no build_info family is written and the
    // counters are all zero.
    taqstat::Reading old;  // a module of before the counts since its start
    old.status = healthy(now);
    readings.emplace_back("older module", old);
    for (const auto& [what, r] : readings) {
        const std::string text = taqstat::prometheus_view(r, now);
        for (const std::string& f : convention_faults(text)) ADD_FAILURE() << what << ": " << f << "\n" << text;
    }

    // Each text breaks one rule. Every one must yield a fault, which shows the checker does find
    // what it looks for.
    const struct {
        const char* what;
        std::string text;
    } faulty[] = {
        {"no HELP", "# TYPE a_up gauge\na_up 1\n"},
        {"a counter without _total", "# HELP a_n n.\n# TYPE a_n counter\na_n 1\n"},
        {"a gauge with _total", "# HELP a_total n.\n# TYPE a_total gauge\na_total 1\n"},
        {"a family split", "# HELP a_up u.\n# TYPE a_up gauge\na_up{x=\"1\"} 1\n# HELP b_up u.\n# TYPE b_up gauge\n"
                           "b_up 1\na_up{x=\"2\"} 1\n"},
        {"no +Inf", "# HELP h h.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
        {"_count not +Inf", "# HELP h h.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"},
        {"falling buckets", "# HELP h h.\n# TYPE h histogram\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\n"
                            "h_sum 1\nh_count 2\n"},
        {"a bad label", "# HELP a_up u.\n# TYPE a_up gauge\na_up{x=\"1} 1\n"},
    };
    for (const auto& f : faulty) EXPECT_FALSE(convention_faults(f.text).empty()) << f.what;
}

// The counts since the module started are counters; the host's answer
// times a histogram in seconds per company; the module's identity and its
// start are there for the monitoring system to tell one run from the next.
TEST(Metrics, CountersHistogramAndIdentity)
{
    const std::int64_t now = now_seconds();
    taqstat::Reading r;
    r.status = busy(now);
    // Called in process, without running taqstat.
    const std::string text = taqstat::prometheus_view(r, now);
    for (const std::string& line : {
             "# TYPE taqvalmoro_transactions_total counter\n",
             "taqvalmoro_transactions_total{company=\"EMPRESA1\",outcome=\"approved\"} 7000\n",
             "taqvalmoro_transactions_total{company=\"EMPRESA2\",outcome=\"approved\"} 0\n",
             "taqvalmoro_reversals_sent_total{company=\"EMPRESA1\"} 5\n",
             "taqvalmoro_reversals_acknowledged_total{company=\"EMPRESA1\"} 3\n",
             "taqvalmoro_reversals_abandoned_total{company=\"EMPRESA1\"} 1\n",
             "# TYPE taqvalmoro_host_answer_seconds histogram\n",
             "taqvalmoro_host_answer_seconds_bucket{company=\"EMPRESA1\",le=\"0.1\"} 2\n",
             "taqvalmoro_host_answer_seconds_bucket{company=\"EMPRESA1\",le=\"0.25\"} 3\n",
             "taqvalmoro_host_answer_seconds_bucket{company=\"EMPRESA1\",le=\"30\"} 4\n",
             "taqvalmoro_host_answer_seconds_bucket{company=\"EMPRESA1\",le=\"+Inf\"} 5\n",
             "taqvalmoro_host_answer_seconds_sum{company=\"EMPRESA1\"} 32.58\n",
             "taqvalmoro_host_answer_seconds_count{company=\"EMPRESA1\"} 5\n",
             "taqvalmoro_build_info{version=\"6.2.2.10\",build=\"0123456789ab\"} 1\n",
         })
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    // started is beat - 100 in healthy, and the start time is exported as is.
    EXPECT_NE(std::string::npos, text.find("\ntaqvalmoro_start_time_seconds " + std::to_string(now - 100) + "\n")) << text;
}

// A FIFO (or any other file that is not a regular one) at the status path is
// refused at once in every mode: monitoring runs --alive and must not hang.
TEST_F(Taqstat, AFifoAtTheStatusPathIsRefusedWithoutWaiting)
{
    // The placeholder creates the status directory the FIFO goes into.
    base.write("status/.keep", "");
    // Opening a FIFO for reading blocks until a writer appears, so a taqstat that tried would hang
    // until the 20 s kill.
    ASSERT_EQ(0, ::mkfifo(base.file(st::kStatusFile).c_str(), 0644));
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--alive"}, {"--json"}, {"--prometheus"},
                                                 {"--prometheus", "--output", base.file("m.prom")}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--base", base.path()});
        EXPECT_EQ(2, run(args)) << (mode.empty() ? "text" : mode[0]) << "\n" << out;
        // The metrics modes signal the failure through up 0, in their output or their file, rather
        // than the message.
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
    // Running as another user needs root; the test is skipped otherwise.
    if (!testsupport::can_run_as_nobody()) GTEST_SKIP() << "needs root to run taqstat as another user";
    write(healthy(now_seconds()));
    // The directories stay traversable, so only the read of the file itself is refused.
    ASSERT_EQ(0, ::chmod(base.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(base.file("status").c_str(), 0755));
    ASSERT_EQ(0, ::chmod(base.file(st::kStatusFile).c_str(), 0));
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, {"--alive"}, {"--json"}, {"--prometheus"}, {"--watch"}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--base", base.path()});
        // Exit 1 is kDenied in every mode, --watch included.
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
    // The file name's capital V and the CRLF line ends test the lookup. empresa3 is configured in
    // lower case. EMPRESA4 lacks CodigoEstabelecimento and is no company.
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
    // 2.5 s gives the once-a-second refresh time for at least two looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The lost host link makes the last look kNotServed, so the interrupted run exits 1.
    EXPECT_EQ(1, testsupport::stop_program(pid, SIGINT));
    const std::string text = base.read("watch.out");
    std::size_t looks = 0;
    // at is advanced past each match so every look is counted once.
    for (std::size_t at = 0; (at = text.find("EMPRESA2 open", at)) != std::string::npos; ++at) ++looks;
    EXPECT_GE(looks, 2u) << text;
}

TEST_F(Taqstat, AWrongCommandLineIsRefused)
{
    // An unknown option, two modes at once, --output without --prometheus and --base without a
    // value are each refused with exit 2.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"--json", "--alive"}, {"--output", "x"}, {"--base"}}) {
        EXPECT_EQ(2, run(args)) << args.front();
        EXPECT_NE(std::string::npos, out.find("see --help")) << out;
    }
    // --help exits 0 and describes the exit statuses.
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
    // EMPRESA2 keeps the default 0, and its series is still written.
    EXPECT_NE(std::string::npos, text.find("taqvalmoro_reversals_abandoned_today{company=\"EMPRESA2\"} 0\n")) << text;
}

}  // namespace
