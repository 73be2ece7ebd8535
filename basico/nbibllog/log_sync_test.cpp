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
    // The new day's main, complementary and check files, with the folder their
    // names were made in.
    auto st = group.stats();
    EXPECT_EQ(1u, st.syncs);
    EXPECT_EQ(3u, st.files);   // with the check file

    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_OK, QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""));
    ASSERT_EQ(QX_OK, group.sync());
    EXPECT_EQ(1u, group.stats().syncs) << "a read wrote nothing to sync";

    m[100] = 'z';
    ASSERT_EQ(QX_OK, QX_LogGravaCache(def.get(), "00001234", "", m, cmp_record('a'), nsu, "", 0));
    ASSERT_EQ(QX_OK, group.sync());
    st = group.stats();
    EXPECT_EQ(2u, st.syncs);
    EXPECT_EQ(6u, st.files);

    // A locked update that changes the main record only leaves the
    // complementary record where it is: the main and check files are
    // written. One that changes both writes all three, and the pair reads
    // back as written.
    struct Case {
        const char* what;
        bool change_cmp;
        std::uint64_t files;
    };
    for (const Case& c : {Case{"main only", false, 2}, Case{"both", true, 3}, Case{"main only again", false, 2}}) {
        SCOPED_TRACE(c.what);
        const std::uint64_t files_before = group.stats().files;
        ASSERT_EQ(QX_OK, QX_LogAtualizaCache(def.get(), "00001234", "", rm, rc, nsu, "", 0,
                                             [&](std::span<std::uint8_t> um, std::span<std::uint8_t> uc) {
                                                 ++um[101];
                                                 if (c.change_cmp) ++uc[3];
                                                 return true;
                                             }));
        ASSERT_EQ(QX_OK, group.sync());
        EXPECT_EQ(c.files, group.stats().files - files_before);
        std::vector<std::uint8_t> bm(kMain), bc(kCmp);
        ASSERT_EQ(QX_OK, QX_LogLeCache(def.get(), "00001234", "", bm, bc, nsu, ""));
        EXPECT_EQ(bm, rm);
        EXPECT_EQ(bc, rc);
    }

    // The scan's rewrites are noted like any other; its reads are not.
    dir.write("config/00001234.cnf", "x");
    for (const int result : {0, kScanRewrite}) {
        ASSERT_EQ(QX_OK, QX_LogVarreTudo(def.get(), 0, [result](auto, auto, auto) { return result; }));
        ASSERT_EQ(QX_OK, group.sync());
    }
    st = group.stats();
    EXPECT_EQ(6u, st.syncs);
    EXPECT_EQ(16u, st.files);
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

// A rewrite whose new bytes reached the disk without their new check value
// (the system stopped between the two writes, neither synced): found under
// the same boot it is damage; found after a reboot it is what a power cut
// leaves, accepted as it stands with its check value made again, and told.
// A rewrite whose new bytes reached the disk without their new check value
// (the system stopped between the two writes, neither synced): found under
// the same boot it is damage; found after a reboot it is what a power cut
// leaves, accepted as it stands with its check value made again, and told.
// A read and the scan find it alike.
TEST_F(LogSyncTest, ARewriteCutShortByAPowerCutIsAcceptedAfterARebootOnly)
{
    namespace fs = std::filesystem;
    dir.write("config/00001234.cnf", "x");
    for (const bool scan : {false, true})
        for (const bool reboot : {false, true}) {
            SCOPED_TRACE(std::string(scan ? "scan" : "read") + (reboot ? ", after a reboot" : ", same boot"));
            fresh_log();
            define();
            def->boot_id = "boot-before-the-cut";
            std::string nsu;
            for (int tag = 1; tag <= 3; ++tag) {
                auto m = main_record("00001234", tag);
                ASSERT_EQ(QX_OK, insert("00001234", m, cmp_record(tag), nsu));
            }
            const std::string chk = dir.file("log/LOG_0307.dat.chk");
            const std::string before = dir.read("log/LOG_0307.dat.chk");
            // The last record as the log holds it (pointing to its
            // complementary record), one byte changed.
            std::vector<std::uint8_t> m(kMain), c(kCmp);
            ASSERT_EQ(QX_OK, QX_LogLeCache(def.get(), "00001234", "", m, c, nsu, ""));
            m[100] = 'z';
            ASSERT_EQ(QX_OK, QX_LogGravaCache(def.get(), "00001234", "", m, c, nsu, "", 0));
            def.reset();
            // The check file as it was before the rewrite: its new entry was lost.
            std::filesystem::remove(chk);
            dir.write("log/LOG_0307.dat.chk", before);
            traces.clear();
            define();
            def->boot_id = reboot ? "boot-after-the-cut" : "boot-before-the-cut";
            std::vector<std::uint8_t> rm(kMain), rc(kCmp);
            if (scan) {
                std::vector<int> seen;
                std::uint64_t damaged = 0;
                ASSERT_EQ(QX_OK, QX_LogVarreTudo(
                                     def.get(), 0,
                                     [&](std::span<std::uint8_t> sm, std::span<std::uint8_t> sc, std::string_view) {
                                         seen.push_back(tag_of(sm));
                                         if (seen.back() == 3) {
                                             rm.assign(sm.begin(), sm.end());
                                             rc.assign(sc.begin(), sc.end());
                                         }
                                         return 0;
                                     },
                                     nullptr, &damaged));
                EXPECT_EQ(seen, (reboot ? std::vector<int>{3, 2, 1} : std::vector<int>{2, 1}));
                EXPECT_EQ(damaged, reboot ? 0u : 1u);
                if (!reboot) continue;
            } else if (!reboot) {
                EXPECT_EQ(QX_EINTEGRITY, QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""));
                continue;
            } else {
                ASSERT_EQ(QX_OK, QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""));
            }
            EXPECT_EQ(m[100], rm[100]);
            EXPECT_EQ(cmp_record(3), rc);
            EXPECT_EQ(1, count_traces("depois da parada do sistema"));
            // Its check value was made again: read where nothing is excused
            // (under the boot the mark names), it is intact, without a word.
            def.reset();
            traces.clear();
            define();
            def->boot_id = "boot-before-the-cut";
            ASSERT_EQ(QX_OK, QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""));
            EXPECT_EQ(m[100], rm[100]);
            EXPECT_EQ(cmp_record(3), rc);
            EXPECT_EQ(0, count_traces("verificacao"));
        }
}

}  // namespace
}  // namespace taq::nbibllog
