// The log notes every file it writes with the process's group sync, so that a
// record is on disk before anyone is told of it; after the system stopped,
// the records that had not reached the disk are missing from the end of the
// files, and the log goes on without them.
#include "nbibllog/log_test_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace taq::nbibllog {
namespace {

using namespace testing_records;

class LogSyncTest : public LogDirTest {};

TEST_F(LogSyncTest, InsertsAndRewritesAreCoveredByTheNextRoundReadsAreNot)
{
    define();
    qx::SyncGroup group;
    def->sync = &group;
    auto m = main_record("00001234", 'a');
    std::string nsu;
    ASSERT_EQ(QX_OK, insert("00001234", m, cmp_record('a'), nsu));
    ASSERT_EQ(QX_OK, group.sync());
    // The new day's main and complementary files, with the folder their
    // names were made in.
    auto st = group.stats();
    EXPECT_EQ(1u, st.syncs);
    EXPECT_EQ(2u, st.files);

    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_OK, QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""));
    ASSERT_EQ(QX_OK, group.sync());
    EXPECT_EQ(1u, group.stats().syncs) << "a read wrote nothing to sync";

    m[100] = 'z';
    ASSERT_EQ(QX_OK, QX_LogGravaCache(def.get(), "00001234", "", m, cmp_record('a'), nsu, "", 0));
    ASSERT_EQ(QX_OK, group.sync());
    st = group.stats();
    EXPECT_EQ(2u, st.syncs);
    EXPECT_EQ(4u, st.files);
}

// A power cut leaves the last records unsynced: the main file or the
// complementary file shorter than the NSU mark says. After a reboot that is
// the expected loss of records nobody was told of: the log goes on (above
// every NSU handed out, complementary records above the indexes the main
// records point to) and tells the operator; under the same boot the same
// files are damage and refused (the damage cases of the log's edge tests).
TEST_F(LogSyncTest, AfterARebootTheUnsyncedTailIsLeftBehindAndNoNsuComesBack)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::uintmax_t main_bytes, cmp_bytes;   // sizes left by the cut (0: untouched)
        const char* told;   // what the operator is told, when the mark proves a loss
    };
    const Case cases[] = {
        // The mark holds how far the main file went only from time to time:
        // a loss below that is not seen, and nothing is lost by going on.
        {"main records lost", 3 * kMain, 0, nullptr},
        {"main and complementary records lost", 3 * kMain, 3 * kCmp, nullptr},
        {"complementary records lost under main records that reached the disk", 0, 3 * kCmp,
         "complementar(es) do fim do arquivo nao chegaram ao disco"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_log();
        define();
        def->boot_id = "boot-before-the-cut";
        std::set<std::string> handed_out;
        for (int tag = 1; tag <= 4; ++tag) {
            auto m = main_record("00001234", tag);
            std::string nsu;
            ASSERT_EQ(QX_OK, insert("00001234", m, cmp_record(tag), nsu));
            handed_out.insert(nsu);
        }
        def.reset();
        if (c.main_bytes) fs::resize_file(dir.file("log/LOG_0307.dat"), c.main_bytes);
        if (c.cmp_bytes) fs::resize_file(dir.file("log/EXT_0307.052"), c.cmp_bytes);
        traces.clear();
        define();
        def->boot_id = "boot-after-the-cut";
        auto m = main_record("00001234", 9);
        std::string nsu;
        ASSERT_EQ(QX_OK, insert("00001234", m, cmp_record(9), nsu));
        EXPECT_GT(nsu, *handed_out.rbegin());
        if (c.told) EXPECT_EQ(1, count_traces(c.told));
        EXPECT_EQ(0, count_traces("danificado"));
        // The new record reads back whole, its complementary record included.
        std::vector<std::uint8_t> rm(kMain), rc(kCmp);
        ASSERT_EQ(QX_OK, QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""));
        EXPECT_EQ(cmp_record(9), rc);
    }
}

}  // namespace
}  // namespace taq::nbibllog
