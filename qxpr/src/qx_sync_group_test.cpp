#include "qx_sync_group.h"

#include "held_sync_rounds.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::HeldRounds;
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

// A sync() on a thread of its own; done() tells whether it has returned.
class Caller {
public:
    explicit Caller(qx::SyncGroup& g) : thread_([this, &g] {
        const QxStatus s = g.sync();
        std::lock_guard lk(m_);
        status_ = s;
        done_ = true;
    }) {}
    ~Caller()
    {
        if (thread_.joinable()) thread_.join();
    }
    bool done()
    {
        std::lock_guard lk(m_);
        return done_;
    }
    QxStatus status()
    {
        if (thread_.joinable()) thread_.join();
        return status_;
    }

private:
    std::mutex m_;
    bool done_ = false;
    QxStatus status_ = QX_OK;
    std::thread thread_;
};

// Until pred() holds, or the caller has returned (which pred() was to
// prove it had not): a caller asleep in sync() shows in the group's stats.
template <class Pred>
void until(Caller& c, Pred pred)
{
    while (!pred() && !c.done()) std::this_thread::yield();
}

TEST(SyncGroupTest, ARoundStartsBesideARunningOneAndReleasesOnlyOnceEveryEarlierRoundHasEnded)
{
    TempDir dir;
    HeldRounds group;
    Written a(dir.path() + "/a", "record a"), b(dir.path() + "/b", "record b");
    group.written(a.fd, a.id);
    Caller first(group);
    EXPECT_EQ((std::pair<std::size_t, std::size_t>{1, 0}), group.begun(1));
    // Written while round 1 runs: a second round starts at once, beside it,
    // with only what round 1 does not hold.
    group.written(b.fd, b.id);
    Caller second(group);
    EXPECT_EQ((std::pair<std::size_t, std::size_t>{1, 0}), group.begun(2));
    EXPECT_EQ(1u, group.stats().overlapped);
    // The second round ends first: its caller still waits for round 1, which
    // may hold its earlier writes.
    group.end(2);
    until(second, [&] { return group.stats().syncs == 1 && group.stats().waiting == 1; });
    EXPECT_FALSE(second.done());
    EXPECT_FALSE(first.done());
    group.end(1);
    EXPECT_EQ(QX_OK, first.status());
    EXPECT_EQ(QX_OK, second.status());
    const auto st = group.stats();
    EXPECT_EQ(2u, st.syncs);
    EXPECT_EQ(2u, st.files);
    EXPECT_EQ(QX_OK, group.sync());   // nothing left
    EXPECT_EQ(2u, group.stats().syncs);
}

TEST(SyncGroupTest, AFailedRoundIsReportedToItsOwnCallersOnlyWhicheverEndsFirst)
{
    struct Case {
        int failing;      // the round that fails
        bool later_first; // round 2 ends before round 1
    };
    for (const Case c : {Case{1, true}, Case{2, true}, Case{1, false}, Case{2, false}}) {
        SCOPED_TRACE(testing::Message() << "round " << c.failing << " fails, round 2 ends first: " << c.later_first);
        TempDir dir;
        HeldRounds group;
        Written a(dir.path() + "/a", "record a"), b(dir.path() + "/b", "record b");
        group.written(a.fd, a.id);
        Caller first(group);
        group.begun(1);
        // A caller with nothing new shares round 1.
        Caller shares_first(group);
        until(shares_first, [&] { return group.stats().waiting == 1; });
        group.written(b.fd, b.id);
        Caller second(group);
        group.begun(2);
        // And one that shares round 2.
        Caller shares_second(group);
        until(shares_second, [&] { return group.stats().waiting == 2; });
        const QxStatus lost = QX_EIO;
        for (int n : c.later_first ? std::vector<int>{2, 1} : std::vector<int>{1, 2})
            group.end(n, n == c.failing ? lost : QX_OK);
        EXPECT_EQ(c.failing == 1 ? lost : QX_OK, first.status());
        EXPECT_EQ(c.failing == 1 ? lost : QX_OK, shares_first.status());
        EXPECT_EQ(c.failing == 2 ? lost : QX_OK, second.status());
        EXPECT_EQ(c.failing == 2 ? lost : QX_OK, shares_second.status());
        EXPECT_EQ(1u, group.stats().failures);
        EXPECT_EQ(2u, group.stats().syncs);
    }
}

TEST(SyncGroupTest, RoundsAtOnceAreBoundedAndAFolderWaitsForTheRunningRounds)
{
    TempDir dir;
    Written a(dir.path() + "/a", "a"), b(dir.path() + "/b", "b"), c(dir.path() + "/c", "c");
    {
        // One round at a time: the second caller waits for round 1 to end
        // before its own starts.
        HeldRounds group(1);
        group.written(a.fd, a.id);
        Caller first(group);
        group.begun(1);
        group.written(b.fd, b.id);
        Caller second(group);
        until(second, [&] { return group.stats().waiting == 1; });
        EXPECT_EQ(1, group.rounds_begun());
        group.end(1);
        group.begun(2);
        group.end(2);
        EXPECT_EQ(QX_OK, first.status());
        EXPECT_EQ(QX_OK, second.status());
        EXPECT_EQ(0u, group.stats().overlapped);
    }
    {
        // Two at a time: a third caller with new writes waits for a round
        // to end, and a round holding a folder starts only when none runs.
        HeldRounds group(2);
        group.written(a.fd, a.id);
        Caller first(group);
        group.begun(1);
        group.written(b.fd, b.id);
        Caller second(group);
        group.begun(2);
        group.written(c.fd, c.id, dir.path());
        Caller third(group);
        until(third, [&] { return group.stats().waiting == 1; });
        EXPECT_EQ(2, group.rounds_begun());
        group.end(2);
        until(third, [&] { return group.stats().syncs == 1 && group.stats().waiting == 2; });
        EXPECT_EQ(2, group.rounds_begun());   // the folder waits for round 1 as well
        group.end(1);
        EXPECT_EQ((std::pair<std::size_t, std::size_t>{1, 1}), group.begun(3));
        group.end(3);
        EXPECT_EQ(QX_OK, first.status());
        EXPECT_EQ(QX_OK, second.status());
        EXPECT_EQ(QX_OK, third.status());
        EXPECT_EQ(1u, group.stats().overlapped);
    }
}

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
