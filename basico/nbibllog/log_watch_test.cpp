// Kept-open log files and the folder watch that spares looking their paths
// up: a file moved aside, deleted or replaced, or a folder renamed, while
// its descriptor is kept, is noticed by the next operation exactly as when
// every operation looks at the path.
#include "nbibllog/log_test_fixture.h"
#include "nbibllog/log_watch.h"
#include "nbibllog/nbibllog.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace taq::nbibllog {
namespace {

namespace fs = std::filesystem;
using namespace testing_records;

constexpr const char* kCompany = "00001234";

// Company files (log/empresas/00001234/...). Watched: the log root named
// plainly. Looked up: the same folder named through "x/..", which no watch
// follows, so that every operation looks at the paths as without a watch.
class LogWatch : public LogDirTest {
protected:
    void define_log(bool watched)
    {
        fs::create_directories(dir.file("x"));
        root_ = watched ? "log" : "x/../log";
        define(std::string("[Log]\nTipoLog=3\nPathLogsTaqel=/taqel/./") + root_ + "\n");
    }
    std::string folder() const { return dir.file("log/empresas/00001234"); }
    std::string main_path() const { return folder() + "/LOG_0307.dat"; }
    std::string cmp_path() const { return folder() + "/EXT_0307.052"; }

    QxStatus insert_tag(int tag, std::string& nsu)
    {
        auto m = main_record(kCompany, tag);
        return insert(kCompany, m, cmp_record(tag), nsu);
    }
    // The traces with the fallback's name of the root written as the plain one.
    std::vector<std::string> plain_traces()
    {
        std::lock_guard lk(trace_m);
        std::vector<std::string> out;
        for (std::string t : traces) {
            for (std::size_t at; (at = t.find("x/../log")) != std::string::npos;) t.replace(at, 8, "log");
            out.push_back(std::move(t));
        }
        return out;
    }
    std::string root_;
};

struct Outcome {
    QxStatus status = QX_OK;
    std::string nsu;
    std::vector<std::string> traces;
    bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << qx_status_name(o.status) << " " << o.nsu << " " << ::testing::PrintToString(o.traces);
}

TEST_F(LogWatch, AChangeWhileTheFilesAreKeptOpenIsSeenByTheNextOperationAsWithALookAtThePath)
{
    struct Case {
        const char* what;
        // Makes the change; returns the files it set aside (to stay as they are).
        std::function<std::vector<std::string>()> change;
    };
    const Case cases[] = {
        {"main and complementary files moved to another folder (the operator's way with a damaged file)",
         [this] {
             fs::create_directories(dir.file("aside"));
             fs::rename(main_path(), dir.file("aside/LOG_0307.dat"));
             fs::rename(cmp_path(), dir.file("aside/EXT_0307.052"));
             return std::vector<std::string>{dir.file("aside/LOG_0307.dat"), dir.file("aside/EXT_0307.052")};
         }},
        {"main file deleted", [this] {
             fs::remove(main_path());
             return std::vector<std::string>{};
         }},
        {"main file replaced by its copy", [this] {
             fs::copy_file(main_path(), main_path() + ".tmp");
             fs::rename(main_path(), dir.file("old.dat"));
             fs::rename(main_path() + ".tmp", main_path());
             return std::vector<std::string>{dir.file("old.dat")};
         }},
        {"check file deleted", [this] {
             fs::remove(main_path() + ".chk");
             return std::vector<std::string>{};
         }},
        {"the files' folder renamed", [this] {
             fs::rename(folder(), folder() + "-old");
             return std::vector<std::string>{folder() + "-old/LOG_0307.dat", folder() + "-old/EXT_0307.052"};
         }},
        {"a folder above them renamed", [this] {
             fs::rename(dir.file("log/empresas"), dir.file("log/empresas-old"));
             return std::vector<std::string>{dir.file("log/empresas-old/00001234/LOG_0307.dat")};
         }},
    };
    for (const Case& c : cases) {
        Outcome outcome[2];
        for (const bool watched : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (watched ? ", watched" : ", looked up"));
            fresh_log();
            define_log(watched);
            std::string nsu;
            for (int tag = 1; tag <= 3; ++tag) ASSERT_EQ(insert_tag(tag, nsu), QX_OK);
            // Settled: the kept descriptors are used without a look at
            // their paths where the watch covers them, with one (main,
            // complementary and check file) where it does not.
            const std::uint64_t looks = def->kept_path_looks.load();
            ASSERT_EQ(insert_tag(4, nsu), QX_OK);
            EXPECT_EQ(def->kept_path_looks.load() - looks, watched ? 0u : 3u);
            EXPECT_EQ(def->files.watched_folders() > 0, watched);

            traces.clear();
            std::vector<std::pair<std::string, std::string>> aside;
            for (const std::string& f : c.change()) aside.emplace_back(f, dir.read(fs::relative(f, dir.path()).string()));

            Outcome& o = outcome[watched ? 0 : 1];
            o.status = insert_tag(9, o.nsu);
            o.traces = plain_traces();
            ASSERT_EQ(o.status, QX_OK);
            // The record went to the files at the path, none to a file set aside.
            for (const std::string& f : {main_path(), cmp_path(), main_path() + ".chk"}) EXPECT_TRUE(fs::exists(f)) << f;
            EXPECT_TRUE(reads_back(o.nsu, 9));
            for (const auto& [f, bytes] : aside) EXPECT_EQ(dir.read(fs::relative(f, dir.path()).string()), bytes) << f;
            // And the next one follows it, through descriptors kept again.
            std::string next;
            ASSERT_EQ(insert_tag(10, next), QX_OK);
            EXPECT_GT(next, o.nsu);
            EXPECT_TRUE(reads_back(next, 10));
        }
        EXPECT_EQ(outcome[0], outcome[1]) << c.what;
    }
}

// An insert waiting for the lock that another process holds (a scan, a
// tool) while the operator moves the files aside writes the files at the
// path once it has the lock, not the ones it was waiting for.
TEST_F(LogWatch, FilesMovedAsideWhileAnInsertWaitsForTheirLockAreNotWritten)
{
    define_log(true);
    std::string nsu;
    for (int tag = 1; tag <= 4; ++tag) ASSERT_EQ(insert_tag(tag, nsu), QX_OK);
    const pid_t holder = hold_lock_in_child(main_path());
    ASSERT_GT(holder, 0);
    QxStatus s = QX_EINVAL;
    std::thread waiting([&] { s = insert_tag(9, nsu); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::create_directories(dir.file("aside"));
    fs::rename(main_path(), dir.file("aside/LOG_0307.dat"));
    fs::rename(cmp_path(), dir.file("aside/EXT_0307.052"));
    const std::string main_before = dir.read("aside/LOG_0307.dat");
    const std::string cmp_before = dir.read("aside/EXT_0307.052");
    end_child(holder);
    waiting.join();

    ASSERT_EQ(s, QX_OK);
    EXPECT_EQ(dir.read("aside/LOG_0307.dat"), main_before);
    EXPECT_EQ(dir.read("aside/EXT_0307.052"), cmp_before);
    EXPECT_TRUE(fs::exists(main_path()));
    EXPECT_TRUE(reads_back(nsu, 9));
}

// The log folder is a symbolic link that the operator points to a copy of
// the folder (a disk changed while the module runs): the watch follows the
// old folder, and the link's own name tells the change.
TEST_F(LogWatch, ALinkOnTheWayPointedElsewhereIsSeenByTheNextOperation)
{
    fs::create_directories(dir.file("disk1"));
    fs::create_directory_symlink("disk1", dir.file("log"));
    define_log(true);
    std::string nsu;
    for (int tag = 1; tag <= 4; ++tag) ASSERT_EQ(insert_tag(tag, nsu), QX_OK);
    fs::copy(dir.file("disk1"), dir.file("disk2"), fs::copy_options::recursive);
    const std::string before = dir.read("disk1/empresas/00001234/LOG_0307.dat");
    fs::create_directory_symlink("disk2", dir.file("log.new"));
    fs::rename(dir.file("log.new"), dir.file("log"));

    ASSERT_EQ(insert_tag(9, nsu), QX_OK);
    EXPECT_EQ(dir.read("disk1/empresas/00001234/LOG_0307.dat"), before);
    EXPECT_EQ(dir.read("disk2/empresas/00001234/LOG_0307.dat").size(), before.size() + kMain);
    EXPECT_TRUE(reads_back(nsu, 9));
}

// The replaced-file alert comes from the look at the path that the watch
// asks for: it fires on the operation after the replacement, once a minute.
TEST_F(LogWatch, TheReplacedFileAlertFiresOnTheNextOperation)
{
    define_log(true);
    std::string nsu;
    for (int tag = 1; tag <= 3; ++tag) ASSERT_EQ(insert_tag(tag, nsu), QX_OK);
    auto replace = [this] {
        fs::copy_file(main_path(), main_path() + ".tmp");
        fs::rename(main_path() + ".tmp", main_path());
    };
    replace();
    ASSERT_EQ(insert_tag(4, nsu), QX_OK);
    EXPECT_EQ(count_traces("ALERTA: Arquivo 'log/empresas/00001234/LOG_0307.dat' foi sobrescrito por um processo "
                           "externo ao Taqel"),
              1);
    replace();
    ASSERT_EQ(insert_tag(5, nsu), QX_OK);
    EXPECT_EQ(count_traces("foi sobrescrito"), 1);   // within 60 seconds: once
    clock.advance(std::chrono::seconds(61));
    replace();
    ASSERT_EQ(insert_tag(6, nsu), QX_OK);
    EXPECT_EQ(count_traces("foi sobrescrito"), 2);
    EXPECT_TRUE(reads_back(nsu, 6));
}

// A look at the path once a clock second still happens: what no watch
// reports is bounded by it.
TEST_F(LogWatch, TheKeptFilesAreLookedUpAgainInTheNextClockSecond)
{
    define_log(true);
    std::string nsu;
    for (int tag = 1; tag <= 3; ++tag) ASSERT_EQ(insert_tag(tag, nsu), QX_OK);
    std::uint64_t looks = def->kept_path_looks.load();
    ASSERT_EQ(insert_tag(4, nsu), QX_OK);
    EXPECT_EQ(def->kept_path_looks.load(), looks);
    clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(insert_tag(5, nsu), QX_OK);
    EXPECT_EQ(def->kept_path_looks.load() - looks, 3u);
    looks = def->kept_path_looks.load();
    ASSERT_EQ(insert_tag(6, nsu), QX_OK);
    EXPECT_EQ(def->kept_path_looks.load(), looks);
}

std::size_t open_descriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A module runs for months and tools open and close definitions: the watch
// and its descriptor end with the definition, and watches dropped by a
// change are not left behind.
TEST_F(LogWatch, TheWatchEndsWithTheDefinitionAndLeavesNoDescriptor)
{
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        define_log(true);
        std::string nsu;
        for (int tag = 1; tag <= 3; ++tag) ASSERT_EQ(insert_tag(tag, nsu), QX_OK);
        EXPECT_GT(def->files.watched_folders(), 0u);
        fs::rename(dir.file("log"), dir.file("log-" + std::to_string(round)));
        ASSERT_EQ(insert_tag(4, nsu), QX_OK);
        def.reset();
    }
    EXPECT_EQ(open_descriptors(), before);
}

class FolderWatchTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd_{dir.path()};
    FolderWatch watch;
};

TEST_F(FolderWatchTest, NamesInTheFolderMoveTheGenerationAndOthersAboveItDoNot)
{
    fs::create_directories("log/a");
    const std::uint64_t g = watch.watch("log/a/f.dat");
    ASSERT_NE(g, 0u);
    EXPECT_EQ(watch.folders(), 1u);
    // Names elsewhere: in the folders above, beside the way to the file.
    fs::create_directories("log/b");
    std::ofstream("other.txt") << "x";
    watch.catch_up();
    EXPECT_EQ(watch.generation(), g);
    EXPECT_EQ(watch.watch("log/a/f.dat"), g);
    // A name made in the folder; a change not yet read is not counted.
    std::ofstream("log/a/g.dat") << "x";
    EXPECT_EQ(watch.generation(), g);
    watch.catch_up();
    const std::uint64_t g2 = watch.generation();
    EXPECT_GT(g2, g);
    // A folder on the way renamed: every watch is dropped, and made again.
    fs::rename("log", "log2");
    watch.catch_up();
    EXPECT_GT(watch.generation(), g2);
    EXPECT_EQ(watch.folders(), 0u);
    fs::create_directories("log/a");
    EXPECT_EQ(watch.watch("log/a/f.dat"), watch.generation());
    EXPECT_EQ(watch.folders(), 1u);
}

TEST_F(FolderWatchTest, FilesNoWatchCanCoverGiveZero)
{
    fs::create_directories("log");
    fs::create_directories("x");
    EXPECT_EQ(watch.watch("x/../log/f.dat"), 0u);
    EXPECT_EQ(watch.watch("log//f.dat"), 0u);
    EXPECT_EQ(watch.watch("./log/f.dat"), 0u);
    // A folder not made yet is watched once it exists.
    EXPECT_EQ(watch.watch("log/new/f.dat"), 0u);
    fs::create_directories("log/new");
    EXPECT_NE(watch.watch("log/new/f.dat"), 0u);
    EXPECT_NE(watch.watch("/" + fs::relative(fs::current_path(), "/").string() + "/log/f.dat"), 0u);
}

}  // namespace
}  // namespace taq::nbibllog
