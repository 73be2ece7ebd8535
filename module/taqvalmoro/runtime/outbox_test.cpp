#include "runtime/outbox.h"

#include "held_sync_rounds.h"
#include "temp_dir.h"
#include "testutil/audit_capture_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taq {
namespace {

// Records each send with the audit masking ranges current at that moment
// (what the real channels audit the message with).
struct Sent {
    std::string what;
    std::vector<MaskRange> ranges;
};

class RecordingPdv final : public PdvChannel {
public:
    std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    void send(std::span<const std::uint8_t> reply) override
    {
        sent.push_back({std::string(reply.begin(), reply.end()), audit_mask_ranges(0)});
    }
    std::vector<Sent> sent;
};

class RecordingHost final : public HostChannel {
public:
    void send(std::uint8_t type, std::string_view header8, std::span<const std::uint8_t> msg) override
    {
        sent.push_back({std::to_string(type) + std::string(header8) + std::string(msg.begin(), msg.end()),
                        audit_mask_ranges(1)});
    }
    std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    std::vector<Sent> sent;
};

std::span<const std::uint8_t> bytes(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool same(const std::vector<MaskRange>& a, const std::vector<MaskRange>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].offset != b[i].offset || a[i].length != b[i].length) return false;
    return true;
}

TEST(OutboxTest, AHoldingThreadsSendsLeaveInOrderWithTheirRangesOnRelease)
{
    RecordingPdv pdv;
    RecordingHost host;
    Outbox box(pdv, host);
    const std::string reply1 = "reply one 4111111111111111", reply2 = "reply two", msg = "0200 PAN";
    box.hold();
    audit_mask_reset(0);
    audit_mask_add(0, reply1.data(), reply1.data() + 10, 16);
    box.pdv().send(bytes(reply1));
    audit_mask_reset(1);
    audit_mask_add(1, msg.data(), msg.data() + 5, 3);
    box.host().send(0, "00123456", bytes(msg));
    audit_mask_reset(0);
    box.pdv().send(bytes(reply2));
    EXPECT_TRUE(pdv.sent.empty());
    EXPECT_TRUE(host.sent.empty());

    // Another thread is not held: its send goes at once.
    std::thread([&] { box.pdv().send(bytes(std::string("other"))); }).join();
    ASSERT_EQ(pdv.sent.size(), 1u);
    EXPECT_EQ(pdv.sent[0].what, "other");

    const auto pdv_ranges_before = audit_mask_ranges(0), host_ranges_before = audit_mask_ranges(1);
    box.release();
    ASSERT_EQ(pdv.sent.size(), 3u);
    EXPECT_EQ(pdv.sent[1].what, reply1);
    EXPECT_TRUE(same(pdv.sent[1].ranges, {{10, 16}}));
    EXPECT_EQ(pdv.sent[2].what, reply2);
    EXPECT_TRUE(pdv.sent[2].ranges.empty());
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].what, "000123456" + msg);
    EXPECT_TRUE(same(host.sent[0].ranges, {{5, 3}}));
    // The thread's own ranges are as it left them.
    EXPECT_TRUE(same(audit_mask_ranges(0), pdv_ranges_before));
    EXPECT_TRUE(same(audit_mask_ranges(1), host_ranges_before));

    // Released: sends go at once again.
    box.pdv().send(bytes(std::string("after")));
    ASSERT_EQ(pdv.sent.size(), 4u);
    EXPECT_EQ(pdv.sent[3].what, "after");
    box.release();   // nothing held: nothing happens
    EXPECT_EQ(pdv.sent.size(), 4u);
}

// Records, with each send, how many rounds the group sync had ended then.
class CountingPdv final : public PdvChannel {
public:
    explicit CountingPdv(const qx::SyncGroup& g) : group(g) {}
    std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    void send(std::span<const std::uint8_t>) override { rounds.push_back(group.stats().syncs); }
    const qx::SyncGroup& group;
    std::vector<std::uint64_t> rounds;
};
class CountingHost final : public HostChannel {
public:
    explicit CountingHost(const qx::SyncGroup& g) : group(g) {}
    void send(std::uint8_t, std::string_view, std::span<const std::uint8_t>) override
    {
        rounds.push_back(group.stats().syncs);
    }
    std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    const qx::SyncGroup& group;
    std::vector<std::uint64_t> rounds;
};

TEST(OutboxTest, NothingLeavesBeforeTheRecordsWrittenBeforeItAreSynced)
{
    testsupport::TempDir dir;
    qx::SyncGroup group;
    CountingPdv pdv(group);
    CountingHost host(group);
    Outbox box(pdv, host, &group);
    const int fd = ::open((dir.path() + "/log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    qx::FileIdentity id;
    ASSERT_EQ(QX_OK, qx::file_identity(fd, id));
    auto record_written = [&] {
        ASSERT_EQ(4, ::pwrite(fd, "rec!", 4, 0));
        group.written(fd, id);
    };

    // Held: the record and two messages; one round covers both, before either leaves.
    box.hold();
    record_written();
    box.host().send(0, "00123456", bytes("0200"));
    box.pdv().send(bytes("reply"));
    record_written();
    box.release();
    box.flush();
    EXPECT_EQ((std::vector<std::uint64_t>{1}), host.rounds);
    EXPECT_EQ((std::vector<std::uint64_t>{1}), pdv.rounds);
    // Not held: the send waits all the same; with nothing new written no round runs.
    record_written();
    box.pdv().send(bytes("reply 2"));
    box.flush();
    box.pdv().send(bytes("reply 3"));
    box.flush();
    EXPECT_EQ((std::vector<std::uint64_t>{1, 2, 2}), pdv.rounds);
    ::close(fd);
}

TEST(OutboxTest, ADiskThatCannotSyncIsToldOnceAndTheMessagesStillLeave)
{
    qx::SyncGroup group;
    CountingPdv pdv(group);
    CountingHost host(group);
    Outbox box(pdv, host, &group);
    testing::AuditCapture told("Outbox");
    int p[2];
    ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
    for (int i = 0; i < 3; ++i) {
        group.written(p[1], qx::FileIdentity{1, 1});   // a pipe cannot be synced
        box.pdv().send(bytes("reply"));
        box.flush();
    }
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(3u, pdv.rounds.size());
    ASSERT_EQ(1u, told.texts.size());
    EXPECT_NE(std::string::npos, told.texts[0].find("Erro ao gravar no disco")) << told.texts[0];
}

// Records each reply; a reply named in hold_ waits in send() until let_go().
class GatedPdv final : public PdvChannel {
public:
    std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    void send(std::span<const std::uint8_t> reply) override
    {
        std::unique_lock lk(m_);
        const std::string what(reply.begin(), reply.end());
        entered_.push_back(what);
        cv_.notify_all();
        cv_.wait(lk, [&] { return what != hold_ || released_; });
        sent_.push_back(what);
    }
    void hold(const std::string& what) { hold_ = what; }
    void wait_entered(std::size_t n)
    {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return entered_.size() >= n; });
    }
    void let_go()
    {
        std::lock_guard lk(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> entered()
    {
        std::lock_guard lk(m_);
        return entered_;
    }
    std::vector<std::string> sent()
    {
        std::lock_guard lk(m_);
        return sent_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string hold_;
    bool released_ = false;
    std::vector<std::string> entered_, sent_;
};

// Two batches whose rounds run at once and end in the wrong order: the
// second waits for the first round (its records may be in it), and it
// leaves only after the first batch has left, even when the first batch's
// send is slow.
TEST(OutboxTest, BatchesLeaveInTheOrderQueuedWhenTheirRoundsEndOutOfOrder)
{
    testsupport::TempDir dir;
    testsupport::HeldRounds group;
    GatedPdv pdv;
    RecordingHost host;
    Outbox box(pdv, host, &group);
    const int fd = ::open((dir.path() + "/log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    qx::FileIdentity id;
    ASSERT_EQ(QX_OK, qx::file_identity(fd, id));

    pdv.hold("first");
    group.written(fd, id);
    box.pdv().send(bytes("first"));
    group.begun(1);
    // Written while round 1 runs: the other sending thread starts round 2.
    group.written(fd, id);
    box.pdv().send(bytes("second"));
    group.begun(2);
    EXPECT_EQ(1u, group.stats().overlapped);
    group.end(2);
    // Round 2 has ended; its batch waits for round 1, asleep in the group.
    while (!(group.stats().syncs == 1 && group.stats().waiting == 1)) std::this_thread::yield();
    EXPECT_TRUE(pdv.entered().empty());
    group.end(1);
    // The first batch is being sent (slowly); the second batch's round is
    // done, but it must not overtake.
    pdv.wait_entered(1);
    while (group.stats().syncs < 2 || group.stats().waiting > 0) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_EQ((std::vector<std::string>{"first"}), pdv.entered());
    pdv.let_go();
    box.flush();
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), pdv.sent());
    ::close(fd);
}

}  // namespace
}  // namespace taq
