// The power-cut layer: a writer killed under the preloaded library, and the
// rebuild of what a power cut leaves of its directory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "child_process.h"
#include "rebuild.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// A file that cannot be opened yields an empty string rather than an error.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below root by relative path; folders as "name/".
Tree read_tree(const std::string& root)
{
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // Folders get entries of their own, so comparing two trees also catches a folder that is
        // present or missing while empty.
        if (e.is_directory()) t[rel + "/"] = "";
        else t[rel] = slurp(e.path());
    }
    return t;
}

// A directory with its copy taken, a journal beside it, and rebuilds.
class PowerCut : public ::testing::Test {
protected:
    // live is what the writer changes, base the copy taken before the run, and journal what the
    // preloaded layer records, all inside the test's temporary folder.
    std::string dir() const { return tmp_.file("live"); }
    std::string base() const { return tmp_.file("base"); }
    std::string journal() const { return tmp_.file("journal"); }

    // Must run after the live files are written and before run_writer. copy_tree refuses a target
    // that already exists, so this runs at most once per test.
    void take_copy()
    {
        std::string error;
        ASSERT_TRUE(powercut::copy_tree(dir(), base(), error)) << error;
    }

    // Runs the writer in mode under the layer until it ends (it kills itself).
    void run_writer(const std::string& mode)
    {
        const pid_t pid = powercut::spawn_under_shim({POWERCUT_WRITER, mode, dir()}, dir(), journal());
        // The writer's own failures end in exit(1) or a return of 2, so expecting death by SIGKILL
        // also checks that it reached its final raise.
        ASSERT_EQ(testsupport::wait_program(pid), -SIGKILL);
    }

    // Each call rebuilds into a new folder (out1, out2, and so on) because rebuild refuses a
    // non-empty output. It uses EXPECT rather than ASSERT because gtest's fatal assertions only
    // work in functions returning void.
    Tree rebuilt(const powercut::RebuildOptions& opts = {}, const std::string& journal_file = "")
    {
        const std::string out = tmp_.file("out" + std::to_string(++outs_));
        powercut::RebuildReport rep;
        std::string error;
        EXPECT_TRUE(powercut::rebuild(base(), journal_file.empty() ? journal() : journal_file, out, opts, rep, error))
            << error;
        // Kept for tests that check the record and tail counts of the rebuild just made.
        last_report_ = rep;
        return read_tree(out);
    }

    testsupport::TempDir tmp_;
    powercut::RebuildReport last_report_;
    int outs_ = 0;
};

TEST_F(PowerCut, KeepsExactlyTheSyncedBytesAndNames)
{
    // The script opens several of these without O_CREAT and unlinks h.dat and i.dat, so it exits
    // early unless they exist.
    tmp_.write("live/e.dat", std::string(600, 'E'));
    tmp_.write("live/f.dat", std::string(600, 'F'));
    tmp_.write("live/g.dat", std::string(600, 'G'));
    tmp_.write("live/g2.dat", std::string(1000, 'Z'));
    tmp_.write("live/j.dat", std::string(1000, 'J'));
    tmp_.write("live/k.dat", std::string(1000, 'K'));
    tmp_.write("live/r.dat", "old");
    tmp_.write("live/keep/h.dat", "H");
    tmp_.write("live/sync/i.dat", "I");
    take_copy();
    run_writer("script");

    // Worked from the script. a.dat keeps its 1000 synced bytes and loses the unsynced 700.
    // f.dat's unsynced cut to 10 is lost, while g.dat's synced cut to 5 is kept. g2.dat was cut to
    // 0, written at 500 and synced, so 500 zeros precede the 10 bytes. k.dat keeps its fdatasync'd
    // overwrite at 200. sync/m.dat and sync/p.dat keep their names through the folder sync but
    // none of their unsynced bytes. Nothing made or removed in keep/ survives.
    const Tree expected = {
        {"a.dat", std::string(1000, 'A')},
        {"e.dat", std::string(600, 'E') + std::string(300, 'e')},
        {"f.dat", std::string(600, 'F')},
        {"g.dat", std::string(5, 'G')},
        {"g2.dat", std::string(500, '\0') + std::string(10, 'w')},
        {"j.dat", std::string(1000, 'J')},
        {"k.dat", std::string(200, 'K') + std::string(100, 'y') + std::string(700, 'K')},
        {"l.dat", "sync"},
        {"r.dat", "new"},
        {"keep/", ""},
        {"keep/h.dat", "H"},
        {"sync/", ""},
        {"sync/d.dat", "durable"},
        {"sync/m.dat", ""},
        {"sync/n.dat", "stdio synced"},
        {"sync/p.dat", ""},
        {"newsub/", ""},
        {"newsub/q.dat", "q"},
    };
    const Tree got = rebuilt();
    EXPECT_EQ(got, expected);
    // Name-by-name checks, so a failure says which entry is missing or extra.
    for (const auto& [name, bytes] : expected) EXPECT_EQ(got.count(name), 1u) << name;
    for (const auto& [name, bytes] : got) EXPECT_EQ(expected.count(name), 1u) << "kept but never synced: " << name;

    // The process itself left more than a power cut keeps.
    const Tree live = read_tree(dir());
    // 1700 is the 1000 synced 'A' bytes plus the 700 unsynced 'B' bytes that the rebuild drops.
    EXPECT_EQ(live.at("a.dat").size(), 1700u);
    EXPECT_EQ(live.count("keep/b.dat"), 1u);
    // Gone from the live folder, yet kept by the rebuild, because keep/ was never synced.
    EXPECT_EQ(live.count("keep/h.dat"), 0u);
}

TEST_F(PowerCut, EveryWholeJournalPrefixRebuildsAndATornTailIsIgnored)
{
    // One byte each is enough: the script only needs these files to exist.
    tmp_.write("live/e.dat", "E");
    tmp_.write("live/f.dat", "F");
    tmp_.write("live/g.dat", "G");
    tmp_.write("live/g2.dat", "Z");
    tmp_.write("live/j.dat", "J");
    tmp_.write("live/k.dat", "K");
    tmp_.write("live/keep/h.dat", "H");
    tmp_.write("live/sync/i.dat", "I");
    take_copy();
    run_writer("script");
    const Tree full = rebuilt();

    powercut::JournalContents j;
    std::string error;
    ASSERT_TRUE(powercut::read_journal(journal(), j, error)) << error;
    // A clean run leaves only whole records, with no tail.
    ASSERT_GT(j.records.size(), 20u);
    EXPECT_EQ(j.tail_bytes, 0u);
    const std::string bytes = slurp(journal());

    // A cut inside the last record, or a changed byte in it: the record is
    // dropped and the rebuild is that of the journal without it.
    const powercut::RawRecord& last = j.records.back();
    // The journal cut exactly where the last record begins; every damaged case below must rebuild
    // to the same tree as this one.
    const std::string without_last = bytes.substr(0, last.offset);
    const std::string prefix_file = tmp_.write("prefix", without_last);
    const Tree expected = rebuilt({}, prefix_file);
    std::string damaged = bytes;
    // Three bytes from the end lies inside the last record.
    damaged[damaged.size() - 3] ^= 0x20;
    // One byte short of the end, 5 and 9 bytes into the last record, and the whole journal with
    // one changed byte.
    const std::string cases[] = {bytes.substr(0, bytes.size() - 1), bytes.substr(0, last.offset + 5),
                                 bytes.substr(0, last.offset + 9), damaged};
    for (const std::string& c : cases) {
        const std::string f = tmp_.write("torn", c);
        EXPECT_EQ(rebuilt({}, f), expected) << c.size();
        EXPECT_EQ(last_report_.records, j.records.size() - 1);
        // Whatever is left of the last record, whole or partial, counts as tail: for the damaged
        // case, that is the entire record.
        EXPECT_EQ(last_report_.tail_bytes, c.size() - last.offset);
    }
    // The last record is the root's sync: without it the root keeps only its
    // names from before the run.
    EXPECT_NE(expected, full);

    // Any whole prefix is a journal a kill could leave: it always rebuilds.
    for (const powercut::RawRecord& r : j.records) {
        // Each prefix ends exactly at a record's end; rebuilt's EXPECT fails if any of them is
        // rejected.
        const std::string f = tmp_.write("prefix", bytes.substr(0, r.offset + r.bytes.size()));
        (void)rebuilt({}, f);
    }
}

TEST_F(PowerCut, SeededRebuildKeepsDropsOrTearsUnsyncedWritesBySector)
{
    const std::string durable(1000, 'D');
    tmp_.write("live/s.dat", durable);
    take_copy();
    run_writer("unsynced");
    // Without a seed, pending writes are ignored, so the two unsynced writes leave the durable
    // bytes untouched.
    EXPECT_EQ(rebuilt().at("s.dat"), durable);

    // The two writes: [100,1400) of 'x' and [1400,2900) of 'y'.
    struct Write {
        std::size_t begin, end;
        char c;
    };
    const Write writes[] = {{100, 1400, 'x'}, {1400, 2900, 'y'}};
    int kept_whole = 0, dropped_whole = 0, torn = 0;
    // The result depends only on the seed, so these 40 seeds give the same counts on every run.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        powercut::RebuildOptions opts;
        opts.seed = seed;
        const std::string s = rebuilt(opts).at("s.dat");
        // The size lies between the durable 1000 bytes and 2900, where the second write ends.
        ASSERT_GE(s.size(), durable.size()) << seed;
        ASSERT_LE(s.size(), 2900u) << seed;
        // Bytes before the first write are never touched.
        EXPECT_EQ(s.substr(0, 100), durable.substr(0, 100)) << seed;
        for (const Write& w : writes) {
            int new_pieces = 0, old_pieces = 0;
            for (std::size_t at = w.begin; at < w.end;) {
                // A piece runs to the next multiple of kSector or to the write's end. This is the
                // same split the rebuild uses, so each piece must be wholly old or wholly new.
                const std::size_t end = std::min(w.end, (at / powercut::kSector + 1) * powercut::kSector);
                // Old: what was durable (past its end, zeros or nothing).
                bool is_new = s.size() >= end, is_old = true;
                for (std::size_t i = at; i < std::min(end, s.size()); ++i) {
                    is_new = is_new && s[i] == w.c;
                    is_old = is_old && s[i] == (i < durable.size() ? 'D' : '\0');
                }
                if (is_new) ++new_pieces;
                else if (is_old) ++old_pieces;
                else ADD_FAILURE() << "seed " << seed << ": sector piece at " << at << " is neither old nor new";
                at = end;
            }
            // A write with no old piece was kept whole, one with no new piece was dropped whole,
            // and a mix means it was torn.
            if (old_pieces == 0) ++kept_whole;
            else if (new_pieces == 0) ++dropped_whole;
            else ++torn;
        }
        // Nothing past what was written.
        if (s.size() > durable.size()) {
            // Growth only happens to hold a kept piece, which ends with written bytes, so a final
            // zero would mean the file grew past what was written.
            EXPECT_NE(s.back(), '\0') << seed;
        }
    }
    EXPECT_GT(kept_whole, 0);
    EXPECT_GT(dropped_whole, 0);
    EXPECT_GT(torn, 0);

    // The same seed, the same result.
    powercut::RebuildOptions opts;
    opts.seed = 7;
    // Two rebuilds from the same seed land in separate folders and are compared.
    EXPECT_EQ(rebuilt(opts), rebuilt(opts));
}

// Cut from outside at an instant the test picks, three threads appending to
// one file: every record a thread announced after its sync is there, whole.
TEST_F(PowerCut, AKillAtAnyInstantLosesNothingThatWasSynced)
{
    fs::create_directories(dir());
    take_copy();
    // A fixed seed makes the cut points repeat from run to run.
    std::mt19937 rng(20261213);
    for (int round = 0; round < 3; ++round) {
        // Each round needs a fresh live folder and journal. The base copy taken once still
        // matches, because each round starts from the same empty folder.
        fs::remove_all(dir());
        fs::remove(journal());
        fs::create_directories(dir());
        // The cut comes after 5 to 64 announced lines.
        const unsigned cut_at = 5 + rng() % 60;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // The writer's announcements go into the pipe. _exit on a failed exec keeps the child
            // from running the test process's exit handlers.
            dup2(fds[1], 1);
            close(fds[0]);
            powercut::set_shim_environment(dir(), journal());
            execl(POWERCUT_WRITER, POWERCUT_WRITER, "append", dir().c_str(), static_cast<char*>(nullptr));
            _exit(98);
        }
        // Closing the parent's write end lets reads see end of file once the child is gone.
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        unsigned announced[3] = {}, lines = 0, t = 0, n = 0;
        // t < 3 stops at a line that is not a thread's announcement.
        while (lines < cut_at && std::fscanf(in, "%u %u", &t, &n) == 2 && t < 3) {
            announced[t] = n;
            ++lines;
        }
        kill(pid, SIGKILL);
        ASSERT_EQ(testsupport::wait_program(pid), -SIGKILL);
        while (std::fscanf(in, "%u %u", &t, &n) == 2 && t < 3) announced[t] = n;
        std::fclose(in);
        // Fails the round if the stream ended before the cut point, rather than checking a run
        // that was never cut.
        ASSERT_GE(lines, cut_at);

        for (const bool seeded : {false, true}) {
            powercut::RebuildOptions opts;
            if (seeded) opts.seed = round;
            const std::string log = rebuilt(opts).at("log.dat");
            // Unseeded output holds only synced appends, so it consists of whole 100-byte records.
            // A seeded one may also hold torn pieces.
            if (!seeded) {
                EXPECT_EQ(log.size() % 100, 0u);
            }
            // Records of each thread, in its order, from the start.
            unsigned found[3] = {};
            for (std::size_t at = 0; at + 100 <= log.size(); at += 100) {
                unsigned rt = 0, rn = 0;
                // Blocks that do not parse as a record, such as torn pieces, are skipped.
                if (std::sscanf(log.c_str() + at, "record %u %8u", &rt, &rn) != 2 || rt >= 3) continue;
                // Each thread's numbers must run 1, 2, 3 and so on, with no gap.
                EXPECT_EQ(rn, found[rt] + 1) << "round " << round << " thread " << rt;
                found[rt] = rn;
            }
            // Each announced count was synced before it was printed, so at least that many records
            // must be there.
            for (unsigned i = 0; i < 3; ++i) EXPECT_GE(found[i], announced[i]) << "round " << round << " thread " << i;
        }
    }
}

// The variables may name the directory and the journal relative to where the
// program starts, and the program may move elsewhere before it writes.
TEST_F(PowerCut, RelativeNamesAreTakenFromWhereTheProgramStarts)
{
    fs::create_directories(dir());
    take_copy();
    const pid_t pid = fork();
    if (pid == 0) {
        powercut::set_shim_environment(dir(), journal());
        // The environment first gets absolute names. The two variables are then replaced by names
        // relative to the temporary folder the program starts in, and the writer moves into live
        // before it writes.
        if (chdir(tmp_.path().c_str()) != 0) _exit(97);
        setenv("TAQ_POWERCUT_DIR", "live", 1);
        setenv("TAQ_POWERCUT_JOURNAL", "journal", 1);
        execl(POWERCUT_WRITER, POWERCUT_WRITER, "relative", "live", static_cast<char*>(nullptr));
        _exit(98);
    }
    ASSERT_EQ(testsupport::wait_program(pid), -SIGKILL);
    EXPECT_EQ(rebuilt(), (Tree{{"rel.dat", "relative"}}));
}

TEST(PowerCutTool, HelpUsageAndErrorsHaveTheirExitCodes)
{
    testsupport::TempDir tmp;
    const std::string out = tmp.file("out.txt");
    // 0 for help, 2 for bad usage, and 1 for a failure while working, such as a missing journal or
    // a journal file that already exists.
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--help"}, 0},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"rebuild", "--base", tmp.path()}, 2},
        {{"rebuild", "--base", tmp.file("nothing"), "--journal", tmp.file("nothing"), "--out", tmp.file("o")}, 1},
        {{"run", "--dir", tmp.path(), "--journal", tmp.write("old.pcj", "x"), "--", "/bin/true"}, 1},
        {{"run", "--dir", tmp.path()}, 2},
        {{"run", "--dir", tmp.path(), "--journal", tmp.file("j"), "--cut-after", "soon", "--", "/bin/true"}, 2},
        {{"dump", "--journal", tmp.file("nothing")}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{TAQPOWERCUT_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(testsupport::wait_program(testsupport::spawn_program(args, "", "", out)), c.code)
            << (c.args.empty() ? "" : c.args[0]);
    }
    EXPECT_NE(slurp(out).find("cannot read the journal"), std::string::npos);  // the last case's message
    // The help text is checked in a run of its own, since out holds only the last run's output.
    ASSERT_EQ(testsupport::wait_program(testsupport::spawn_program({TAQPOWERCUT_BIN, "--help"}, "", "", out)), 0);
    EXPECT_NE(slurp(out).find("rebuild --base COPY"), std::string::npos);
}

}  // namespace

namespace {

// The shell's way: copy, run with a cut after a while, rebuild, dump.
TEST(PowerCutTool, CopiesRunsCutsAndRebuilds)
{
    testsupport::TempDir tmp;
    fs::create_directories(tmp.file("live"));
    // Every run writes its output to tool.out, so each check reads what the latest run printed.
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), TAQPOWERCUT_BIN);
        return testsupport::wait_program(testsupport::spawn_program(args, "", "", tmp.file("tool.out")));
    };
    ASSERT_EQ(tool({"copy", tmp.file("live"), tmp.file("base")}), 0);
    // run itself exits 0 even though the writer was killed, and it reports the signal in its
    // output.
    ASSERT_EQ(tool({"run", "--dir", tmp.file("live"), "--journal", tmp.file("j.pcj"), "--cut-after", "300", "--",
                    POWERCUT_WRITER, "append", tmp.file("live")}),
              0);
    EXPECT_NE(slurp(tmp.file("tool.out")).find("signal 9"), std::string::npos);
    ASSERT_EQ(tool({"rebuild", "--base", tmp.file("base"), "--journal", tmp.file("j.pcj"), "--out", tmp.file("out")}), 0);
    // However far the writer got on a slow machine: whole records only.
    const std::string log = slurp(tmp.file("out/log.dat"));
    EXPECT_EQ(log.size() % 100, 0u);
    if (!log.empty()) {
        EXPECT_EQ(log.substr(0, 7), "record ");
    }
    // The same out folder is now non-empty, which rebuild refuses.
    ASSERT_EQ(tool({"rebuild", "--base", tmp.file("base"), "--journal", tmp.file("j.pcj"), "--out", tmp.file("out")}), 1);
    ASSERT_EQ(tool({"dump", "--journal", tmp.file("j.pcj")}), 0);
    // The dump starts with the record at byte 0: a base record for a folder.
    EXPECT_NE(slurp(tmp.file("tool.out")).find("0 base d"), std::string::npos);
}

}  // namespace
