// The real module cut at random instants under load: what its peers were
// told survives; and the check itself, on evidence made by hand.
#include "module_cut.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// A work folder kept when the test fails, for analysis.
class PowerCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "taqcut-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        root_ = tmpl;
        std::string error;
        ASSERT_TRUE(powercut::find_programs(POWERCUT_BUILD_DIR, programs_, error)) << error;
    }
    void TearDown() override
    {
        std::error_code ec;
        if (HasFailure()) std::printf("the cuts' folders are kept in %s\n", root_.c_str());
        else fs::remove_all(root_, ec);
    }
    powercut::CutResult cut(const std::string& name, std::uint64_t seed, bool sync, bool torn, int min_told = 0)
    {
        powercut::CutOptions o;
        o.programs = programs_;
        o.work = root_ + "/" + name;
        o.seed = seed;
        o.sync = sync;
        o.torn = torn;
        o.min_told_before_cut = min_told;
        powercut::CutResult r = powercut::run_cut(o);
        std::printf("%s, seed %llu: %s\n", name.c_str(), static_cast<unsigned long long>(seed), r.summary().c_str());
        return r;
    }
    std::string root_;
    powercut::ModulePrograms programs_;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first faults, one a line (a cut that loses everything finds hundreds).
std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (std::size_t i = 0; i < lines.size() && i < 20; ++i) s += "\n  " + lines[i];
    if (lines.size() > 20) s += "\n  ... " + std::to_string(lines.size() - 20) + " more";
    return s;
}

// Cuts at seeded instants of a load of sales, confirmations and undos, the
// writes not yet synced torn: after each, the restarted module holds every
// sale it told the terminals, every transaction the host saw is logged or
// reversed, and no NSU comes back. POWERCUT_SEED repeats a run.
TEST_F(PowerCut, ModuleKeepsWhatItsPeersWereToldAcrossCutsAtRandomInstants)
{
    const char* given = std::getenv("POWERCUT_SEED");
    const std::uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device{}();
    std::printf("POWERCUT_SEED=%llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 seeds(seed);
    std::size_t reversals = 0;
    for (int i = 0; i < 5; ++i) {
        // Past 60 sales every terminal has undone one.
        const powercut::CutResult r = cut("cut" + std::to_string(i), seeds(), true, true, 60);
        ASSERT_TRUE(r.ran) << r.error;
        EXPECT_TRUE(r.faults.empty()) << "POWERCUT_SEED=" << seed << " cut " << i << ":" << joined(r.faults);
        // The witnesses saw the load: a check of nothing proves nothing.
        EXPECT_GE(r.told_approved, 50u);
        EXPECT_GE(r.host_requests, r.told_approved);
        if (!r.refused) EXPECT_EQ(5u, r.new_sales);
        reversals += r.reversals;
    }
    EXPECT_GT(reversals, 0u) << "the undone sales' reversals reached the host";
}

// The negative control: the same load with syncing turned off loses sales
// the terminals were told approved, and the cut says so.
TEST_F(PowerCut, ModuleWithSyncingOffIsCaughtLosingWhatItsPeersWereTold)
{
    const powercut::CutResult r = cut("nosync", 7, false, false, 20);
    ASSERT_TRUE(r.ran) << r.error;
    ASSERT_GE(r.told_approved, 20u);
    bool lost_told_sale = false;
    for (const std::string& f : r.faults) lost_told_sale |= f.find("told approved") != std::string::npos;
    EXPECT_TRUE(lost_told_sale) << joined(r.faults);
}

// The program the bench script runs: its command line, and a work folder
// that exists already (a cut never runs over an earlier one).
TEST_F(PowerCut, ModuleProgramHasItsExitCodes)
{
    fs::create_directories(root_ + "/used");
    const std::string out = root_ + "/out.txt";
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--help"}, 0},
        {{}, 2},
        {{"--work"}, 2},
        {{"--work", root_ + "/w", "--seed", "-1"}, 2},
        {{"--work", root_ + "/w", "--max-cut-ms", "0"}, 2},
        {{"--work", root_ + "/w", "--frobnicate"}, 2},
        {{"--work", root_ + "/w", "--bin", root_}, 3},
        {{"--work", root_ + "/used"}, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{POWERCUT_MODULE_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(c.code, testsupport::wait_program(testsupport::spawn_program(args, "", "", out)))
            << (c.args.empty() ? "(none)" : c.args.back());
    }
    EXPECT_NE(std::string::npos, slurp(out).find("exists already")) << slurp(out);  // the last case's reason
}

// The check on evidence made by hand: one intact picture, then each kind of
// loss or reuse on its own.
TEST_F(PowerCut, ModuleCheckFindsEachKindOfLoss)
{
    using powercut::Evidence;
    using powercut::LoggedTx;
    // Two sales told approved, the second confirmed, the first undone by its
    // terminal; the host saw both and the undo's 0420; one new sale after
    // the restart.
    Evidence intact;
    intact.told_before = {"sale T0000001 1 0 1213 130002 00", "sale T0000002 1 0 1213 130003 00",
                          "confirm T0000002 1213 130003", "undo T0000001 1213 130002",
                          "undone T0000001 1213 130002 0"};
    intact.received_before = {"0800 1213 130001 T0000001 100000 -", "0200 1213 130002 T0000001 100001 -",
                              "0200 1213 130003 T0000002 100001 -", "0420 1213 980001 T0000001 100002 130002"};
    intact.told_after = {"sale T0000001 1 0 1213 130008 00", "confirm T0000001 1213 130008"};
    intact.received_after = {"0800 1213 130007 T0000001 100100 -", "0200 1213 130008 T0000001 100101 -"};
    intact.log = {{"1213 130001", {"T0000001", "100000", "00", 4, 1}},
                  {"1213 130002", {"T0000001", "100001", "00", 6, 48}},
                  {"1213 130003", {"T0000002", "100001", "00", 4, 48}},
                  {"1213 130007", {"T0000001", "100100", "00", 4, 1}},
                  {"1213 130008", {"T0000001", "100101", "00", 2, 48}}};
    EXPECT_EQ(powercut::check(intact), std::vector<std::string>{});

    struct Case {
        const char* name;
        void (*damage)(Evidence&);
        const char* fault;  // a part of one of the faults expected
    };
    const Case cases[] = {
        {"a told sale missing from the log", [](Evidence& e) { e.log.erase("1213 130003"); },
         "sale 1213 130003 told approved to T0000002 (before the cut) is not in the log"},
        {"a told sale timed out",
         [](Evidence& e) { e.log["1213 130003"].status = 5; },
         "is in the log with status 5"},
        {"a told sale with another response", [](Evidence& e) { e.log["1213 130003"].response = "05"; },
         "response \"05\""},
        {"a told sale undone without its terminal asking",
         [](Evidence& e) {
             e.log["1213 130003"].status = 6;
             e.received_before.push_back("0420 1213 980002 T0000002 100003 130003");
         },
         "never undone by its terminal is in the log as undone"},
        {"an undo told to the terminal but not in the log", [](Evidence& e) { e.log["1213 130002"].status = 2; },
         "then told undone is in the log with status 2"},
        {"an undo whose reversal vanished", [](Evidence& e) { e.received_before.pop_back(); },
         "its reversal neither reached the host nor waits in a retry file"},
        {"a sale the host saw, lost and not reversed",
         [](Evidence& e) {
             e.received_before.push_back("0200 1213 130006 T0000003 100002 -");
             e.received_before.push_back("0200 1213 130007 T0000004 100002 -");
             e.retries.insert("1213 130007");
         },
         "0200 1213 130006 of T0000003 received by the host is neither in the log nor reversed"},
        {"a sale the host saw, left pending", [](Evidence& e) {
             e.received_before.push_back("0200 1213 130006 T0000003 100002 -");
             e.log["1213 130006"] = {"T0000003", "100002", "", 1, 48};
         },
         "is still pending in the log"},
        {"a sale the host saw, timed out and not reversed", [](Evidence& e) {
             e.received_before.push_back("0200 1213 130006 T0000003 100002 -");
             e.log["1213 130006"] = {"T0000003", "100002", "", 5, 48};
         },
         "status 5, response \"\", but its reversal neither"},
        {"an NSU given again after the restart", [](Evidence& e) {
             e.received_after.push_back("0200 1213 130003 T0000003 100102 -");
         },
         "NSU 1213 130003 reached the host twice for different transactions"},
        {"a new sale below the NSUs of before the cut", [](Evidence& e) {
             e.told_after.push_back("sale T0000002 1 0 1213 130000 00");
             e.log["1213 130000"] = {"T0000002", "100102", "00", 2, 48};
         },
         "a sale of T0000002 after the restart got NSU 1213 130000, not above 130003"},
    };
    for (const Case& c : cases) {
        Evidence e = intact;
        c.damage(e);
        const std::vector<std::string> faults = powercut::check(e);
        EXPECT_TRUE(std::any_of(faults.begin(), faults.end(),
                                [&](const std::string& f) { return f.find(c.fault) != std::string::npos; }))
            << c.name << ":" << joined(faults);
    }

    // A module that refused to start closed nothing: the records it left
    // pending are not held against it.
    Evidence pending = intact;
    pending.received_before.push_back("0200 1213 130006 T0000003 100002 -");
    pending.log["1213 130006"] = {"T0000003", "100002", "", 1, 48};
    EXPECT_EQ(1u, powercut::check(pending, true).size());
    EXPECT_EQ(powercut::check(pending, false), std::vector<std::string>{});
}

}  // namespace
