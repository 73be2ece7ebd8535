#include "qx_sync_group.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::TempDir;

// A file of the test folder, written once; the descriptor stays open.
struct Written {
    int fd = -1;
    qx::FileIdentity id;
    Written(const std::string& path, const std::string& text)
    {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
        EXPECT_EQ(QX_OK, qx::file_identity(fd, id));
    }
    ~Written()
    {
        if (fd >= 0) ::close(fd);
    }
    void close()
    {
        ::close(fd);
        fd = -1;
    }
};

TEST(SyncGroupTest, OneRoundCoversEveryFileNotedAndNothingIsSyncedTwice)
{
    TempDir dir;
    qx::SyncGroup group;
    Written a(dir.path() + "/a", "record a"), b(dir.path() + "/b", "record b");
    group.written(a.fd, a.id, dir.path());
    group.written(b.fd, b.id);
    group.written(a.fd, a.id);   // the same file again in the same round
    // The group keeps its own descriptor: the writer may close its own (an
    // open-file cache may, and reuse the number) before the sync.
    a.close();
    EXPECT_EQ(QX_OK, group.sync());
    auto st = group.stats();
    EXPECT_EQ(1u, st.syncs);
    EXPECT_EQ(2u, st.files);
    // Nothing noted since: no round, no wait.
    EXPECT_EQ(QX_OK, group.sync());
    EXPECT_EQ(1u, group.stats().syncs);
    EXPECT_EQ(1u, group.stats().waits);
}

TEST(SyncGroupTest, AFailedSyncIsReportedToTheCallersItCoveredOnly)
{
    TempDir dir;
    qx::SyncGroup group;
    // A pipe cannot be synced: the round that holds it fails.
    int p[2];
    ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
    group.written(p[1], qx::FileIdentity{1, 1});
    EXPECT_NE(QX_OK, group.sync());
    EXPECT_EQ(1u, group.stats().failures);
    ::close(p[0]);
    ::close(p[1]);
    // The next round syncs a file that can be: its callers hear success.
    Written a(dir.path() + "/a", "record a");
    group.written(a.fd, a.id);
    EXPECT_EQ(QX_OK, group.sync());
    EXPECT_EQ(1u, group.stats().failures);
}

TEST(SyncGroupTest, OffNotesNothingAndNeverWaits)
{
    TempDir dir;
    qx::SyncGroup group(false);
    Written a(dir.path() + "/a", "record a");
    group.written(a.fd, a.id, dir.path());
    group.directory_changed(dir.path());
    EXPECT_EQ(QX_OK, group.sync());
    const auto st = group.stats();
    EXPECT_EQ(0u, st.syncs + st.files + st.waits);
}

// Writers on several threads: every sync returns only once a round that
// started after its caller's note has ended, so no caller can see fewer
// rounds ended than rounds started before its note; and rounds are shared.
TEST(SyncGroupTest, ConcurrentCallersShareRounds)
{
    TempDir dir;
    qx::SyncGroup group;
    constexpr int kThreads = 6, kEach = 40;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Written w(dir.path() + "/f" + std::to_string(t), "x");
            for (int i = 0; i < kEach; ++i) {
                if (::pwrite(w.fd, "y", 1, i) != 1) ++bad;
                const auto before = group.stats().syncs;
                group.written(w.fd, w.id);
                if (group.sync() != QX_OK) ++bad;
                // At least one round ended after the note.
                if (group.stats().syncs <= before) ++bad;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, bad.load());
    const auto st = group.stats();
    EXPECT_EQ(static_cast<std::uint64_t>(kThreads * kEach), st.waits);
    EXPECT_LE(st.syncs, st.waits);
}

}  // namespace
