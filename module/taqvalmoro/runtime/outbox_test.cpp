/*
 * Tests the outbox through recording channels. Held sends must leave in order, each with the
 * masking ranges current when it was made. With a group sync, nothing may leave before a sync
 * round that covers the records written before it. A sync failure must be reported once without
 * stopping the messages. The counting channels read the sync group's round count at each send, so
 * the tests can tell which round a message followed.
 */
#include "runtime/outbox.h"

#include "temp_dir.h"
#include "testutil/audit_capture_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
        // Captures the thread's PDV ranges at the moment of the real send, which send_all has set
        // to the message's own ranges.
        sent.push_back({std::string(reply.begin(), reply.end()), audit_mask_ranges(0)});
    }
    std::vector<Sent> sent;
};

class RecordingHost final : public HostChannel {
public:
    void send(std::uint8_t type, std::string_view header8, std::span<const std::uint8_t> msg) override
    {
        // The type is written as decimal text, so type 0 with header "00123456" begins the record
        // with "000123456".
        sent.push_back({std::to_string(type) + std::string(header8) + std::string(msg.begin(), msg.end()),
                        audit_mask_ranges(1)});
    }
    std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    std::vector<Sent> sent;
};

std::span<const std::uint8_t> bytes(const std::string& s)
{
    // Views the string's characters as bytes without copying; the string must outlive the span.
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
    // No sync group: release() sends on the releasing thread, so results are checked right after
    // it returns, without a flush.
    Outbox box(pdv, host);
    const std::string reply1 = "reply one 4111111111111111", reply2 = "reply two", msg = "0200 PAN";
    box.hold();
    audit_mask_reset(0);
    // The range is recorded as offset 10, length 16 within reply1, which is what the first
    // released reply must carry.
    audit_mask_add(0, reply1.data(), reply1.data() + 10, 16);
    box.pdv().send(bytes(reply1));
    audit_mask_reset(1);
    audit_mask_add(1, msg.data(), msg.data() + 5, 3);
    box.host().send(0, "00123456", bytes(msg));
    // Resetting leaves reply2 with no ranges, so it must go out with an empty set even though
    // reply1 had one.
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
    // Each write marks the file in the group, which is what gives the next sync a round to run.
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
    // flush() waits for the sending thread, so the rounds are read only after both messages have
    // gone.
    box.flush();
    EXPECT_EQ((std::vector<std::uint64_t>{1}), host.rounds);
    EXPECT_EQ((std::vector<std::uint64_t>{1}), pdv.rounds);
    // Not held: the send waits all the same; with nothing new written no round runs.
    record_written();
    box.pdv().send(bytes("reply 2"));
    box.flush();
    box.pdv().send(bytes("reply 3"));
    box.flush();
    // reply 2 follows a fresh write and so a second round; reply 3 follows no write, the sync has
    // nothing to do, and the count stays at 2.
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
        // Marking the pipe written before each send means every send is preceded by a sync
        // attempt, and each attempt fails.
        group.written(p[1], qx::FileIdentity{1, 1});   // a pipe cannot be synced
        box.pdv().send(bytes("reply"));
        box.flush();
    }
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(3u, pdv.rounds.size());
    // Three failures of the same status within a minute give one report, while all three replies
    // were still sent.
    ASSERT_EQ(1u, told.texts.size());
    EXPECT_NE(std::string::npos, told.texts[0].find("Erro ao gravar no disco")) << told.texts[0];
}

}  // namespace
}  // namespace taq
