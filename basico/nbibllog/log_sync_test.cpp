// The log notes every file it writes with the process's group sync, so that a
// record is on disk before anyone is told of it.
#include "nbibllog/log_test_fixture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace taq::nbibllog
