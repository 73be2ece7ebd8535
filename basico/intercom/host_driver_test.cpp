/*
 * Unit tests of envia_msg_host, RecebeMsgHostCfg and DriverHostChannel on a fake transport and a
 * manual clock. SetUp starts the network 52 channels before each test. A test feeds the frames a
 * driver would send with push_read, reads what the module wrote to the transmit queue from the
 * transport's event log, and checks the traces and audit copies. The cases cover frame layout, the
 * scrambling mode that follows the flags byte of received frames, the receive options, size
 * limits, empty messages, stopping, and that traces never carry message bytes.
 */
#include "intercom/host_driver.h"

#include "libcomdrivers/driver_frame.h"
#include "libcomdrivers/driver_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace taq {
namespace {

using namespace std::chrono_literals;
using drvtest::AuditCopy;
using drvtest::Bytes;
using drvtest::bytes_of;
using drvtest::FakeTransport;
using drvtest::frame_bytes;
using drvtest::TraceCapture;

// The transmit queue of network 52; written() counts only writes to this name, so writes to other
// queues never shift the numbering.
const char* const kTx = "Taqel/Drivers/TX-1g";

struct HostDriverTest : ::testing::Test {
    TraceCapture traces;
    // A manual clock fixed at a known second keeps any time-dependent behaviour repeatable between
    // runs.
    qx::ManualClock clock{qx::TimePoint{} + std::chrono::seconds(1'700'000'000)};
    FakeTransport transport;
    DriverChannels channels{clock, transport};

    // Every test needs network 52 bound with the module-side, queue-only flags before it sends or
    // receives; 0 means success.
    void SetUp() override { ASSERT_EQ(0, channels.IniciaComunicacaoDriver(kHostNetwork, kHostDriverFlags)); }

    // The n-th frame written to the transmit queue (waits for it).
    Bytes written(int n)
    {
        // Waits until n writes have been seen, because the write to the transport can happen after
        // envia_msg_host has returned.
        EXPECT_TRUE(transport.wait_count("write", n));
        int k = 0;
        for (const auto& e : transport.events())
            if (e.op == "write" && e.name == kTx && ++k == n) return e.bytes;
        return {};
    }
    // Only the n bytes reported are returned, so an empty message or a stop both yield "".
    std::string receive(int options, std::size_t capacity = 16384)
    {
        std::vector<std::uint8_t> buf(capacity);
        const std::uint16_t n = RecebeMsgHostCfg(channels, buf.data(), buf.size(), options);
        return std::string(buf.begin(), buf.begin() + n);
    }
    std::vector<AuditCopy> audits(int kind)
    {
        std::vector<AuditCopy> out;
        for (auto& a : traces.audits())
            if (a.kind == kind) out.push_back(a);
        return out;
    }
};

TEST_F(HostDriverTest, SentFrameCarriesTypeHeaderAndMessageAndIsAudited)
{
    const std::string msg = "0200B238000102C08000000000000000000000";
    // Host-side masking ranges (index 1) belong to the calling thread; the reset here and at the
    // end keeps other tests on this thread from seeing them.
    audit_mask_reset(1);
    // Masks 6 bytes starting 4 bytes into the message; the audit must report offset 4, length 6,
    // relative to the plain message and not to the frame.
    audit_mask_add(1, msg.data(), msg.data() + 4, 6);
    envia_msg_host(channels, 1, "00123456", reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    EXPECT_EQ(frame_bytes(1, "00123456", msg), written(1));

    const auto sent = audits(kAuditHostSent);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(bytes_of(msg), sent[0].data);  // the plain message, no frame header
    ASSERT_EQ(1u, sent[0].ranges.size());
    EXPECT_EQ(4, sent[0].ranges[0].offset);
    EXPECT_EQ(6, sent[0].ranges[0].length);
    audit_mask_reset(1);
}

TEST_F(HostDriverTest, ScramblingFollowsTheLastReceivedFrame)
{
    const std::string hello = "0810plain while announcing";
    // 0x7F turns scrambling on; that frame itself is not scrambled.
    transport.push_read(frame_bytes(0x7F, "00000000", hello));
    // The message of a 0x7F frame comes back as it is, yet the mode turns on for the frames that
    // follow.
    EXPECT_EQ(hello, receive(kRecebeAudit));
    EXPECT_TRUE(channels.scrambling().on());

    const std::string out = "0200outgoing";
    envia_msg_host(channels, 0, "00000001", reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    // With the mode on, bit 7 is added to the type (0 becomes 0x80), and only the message after
    // the 9-byte header is scrambled.
    Bytes expected = frame_bytes(0x80, "00000001", out);
    drvframe::scramble(expected.data() + 9, out.size());
    EXPECT_EQ(expected, written(1));
    // The audit keeps the plain message.
    EXPECT_EQ(bytes_of(out), audits(kAuditHostSent).at(0).data);

    // A scrambled frame from the host is unscrambled; the mode stays on.
    const std::string answer = "0210scrambled answer";
    // 0x81 has bit 7 set, so take_host_frame unscrambles the message and the mode stays on.
    Bytes in = frame_bytes(0x81, "00000001", answer);
    drvframe::scramble(in.data() + 9, answer.size());
    transport.push_read(in);
    EXPECT_EQ(answer, receive(kRecebeAudit));
    EXPECT_TRUE(channels.scrambling().on());

    // 0x00 turns it off: the next frame goes out plain with the caller's type.
    transport.push_read(frame_bytes(0x00, "00000002", "0210plain"));
    // A plain frame whose flags are not 0x7F turns the mode off, so the next send keeps type 1 and
    // a plain body.
    EXPECT_EQ("0210plain", receive(kRecebeAudit));
    EXPECT_FALSE(channels.scrambling().on());
    envia_msg_host(channels, 1, "00000003", reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    EXPECT_EQ(frame_bytes(1, "00000003", out), written(2));
}

TEST_F(HostDriverTest, ReceiveOptionsChooseMessageOrWholeFrameAndAudit)
{
    const Bytes frame = frame_bytes(0x00, "00654321", "0210answer");
    struct Case {
        int options;
        std::string returned;
        bool audited;
    };
    // Options bit 0 audits the whole frame, header included; bit 1 returns the whole frame instead
    // of the message. All four combinations are checked.
    const Case cases[] = {
        {0, "0210answer", false},
        {kRecebeAudit, "0210answer", true},
        {kRecebeWholeFrame, std::string(frame.begin(), frame.end()), false},
        {kRecebeAudit | kRecebeWholeFrame, std::string(frame.begin(), frame.end()), true},
    };
    for (const Case& c : cases) {
        // The count is taken before each case, so only the audit added by that case is checked.
        const std::size_t before = audits(kAuditHostFrame).size();
        transport.push_read(frame);
        EXPECT_EQ(c.returned, receive(c.options)) << c.options;
        const auto after = audits(kAuditHostFrame);
        ASSERT_EQ(before + (c.audited ? 1 : 0), after.size()) << c.options;
        if (c.audited) EXPECT_EQ(frame, after.back().data);  // the whole frame
    }
}

TEST_F(HostDriverTest, FramesThatDoNotFitOrAreTooShortAreSkipped)
{
    // With capacity 32, a 41-byte frame (9 + 32) fits exactly; a 42-byte one is dropped and the
    // wait moves on to the next frame.
    const std::size_t cap = 32;
    // capacity + 9 bytes fit exactly; one byte more is dropped.
    const Bytes exact = frame_bytes(0x00, "00000001", std::string(cap, 'E'));
    const Bytes over = frame_bytes(0x00, "00000002", std::string(cap + 1, 'O'));
    transport.push_read(over);
    transport.push_read(exact);
    EXPECT_EQ(std::string(cap, 'E'), receive(kRecebeAudit, cap));
    EXPECT_TRUE(traces.has_text("maior que o buffer"));

    // A frame shorter than its header is dropped and leaves the mode alone.
    transport.push_read(Bytes{0x7F, '0', '0'});
    transport.push_read(frame_bytes(0x00, "00000003", "0210next"));
    EXPECT_EQ("0210next", receive(kRecebeAudit));
    EXPECT_TRUE(traces.has_text("Quadro de 3 bytes do Host descartado"));
    EXPECT_FALSE(channels.scrambling().on());
    // Only the frames handed to the caller were audited.
    EXPECT_EQ(2u, audits(kAuditHostFrame).size());

    // With the whole frame asked for, the frame itself must fit the buffer.
    transport.push_read(frame_bytes(0x00, "00000004", std::string(cap - 8, 'W')));
    // For a whole-frame receive the frame itself must fit: 9 + 24 = 33 bytes is over 32 and is
    // dropped, while "ok" gives an 11-byte frame that is returned with its header.
    transport.push_read(frame_bytes(0x00, "00000005", "ok"));
    EXPECT_EQ(std::string("\x00" "00000005" "ok", 11), receive(kRecebeWholeFrame, cap));
}

TEST_F(HostDriverTest, EmptyHostMessageIsAValidFrame)
{
    // An empty message is a bare 9-byte frame. 0x7F turns the mode on; 0x80 unscrambles zero bytes
    // and keeps it on.
    transport.push_read(frame_bytes(0x7F, "00000000", ""));
    transport.push_read(frame_bytes(0x80, "00000000", ""));
    EXPECT_EQ("", receive(kRecebeAudit));
    EXPECT_TRUE(channels.scrambling().on());
    EXPECT_EQ("", receive(kRecebeAudit));
    EXPECT_EQ(2u, audits(kAuditHostFrame).size());
}

TEST_F(HostDriverTest, TracesNeverShowMessageBytes)
{
    // With no driver present the open fails and sent frames stay queued, which lets the test fill
    // the ring.
    transport.set_driver_present(false);
    const std::string card = "02004111111111111111=2512";
    // One frame in the sending thread's hands, one filling the ring: the
    // next send fails after its wait and is traced.
    const Bytes big(59000, 'x');
    // The first 59000 bytes are held by the sending thread after its failed open, and 59990 more
    // fill the ring, so the frame from envia_msg_host is refused with result 0 and traced.
    ASSERT_GT(channels.EnviaDriver(kHostNetwork, big.data(), big.size()), 0);
    ASSERT_TRUE(transport.wait_count("open-failed", 1));
    const Bytes fill(59990, 'y');
    ASSERT_GT(channels.EnviaDriver(kHostNetwork, fill.data(), fill.size()), 0);
    envia_msg_host(channels, 0, "00000001", reinterpret_cast<const std::uint8_t*>(card.data()), card.size());
    EXPECT_TRUE(traces.has_text("Erro 0 envio Host"));
    // This 5-byte frame is shorter than the header and is dropped; its trace gives only its
    // length, never its content.
    transport.push_read(Bytes{0x00, '4', '1', '1', '1'});
    transport.push_read(frame_bytes(0x00, "00000000", "0210"));
    EXPECT_EQ("0210", receive(kRecebeAudit));
    // Every trace is searched for the leading message bytes that were both sent and received
    // above.
    for (const auto& t : traces.texts()) {
        EXPECT_EQ(std::string::npos, t.find("411111")) << t;
        EXPECT_EQ(std::string::npos, t.find("4111")) << t;
    }
}

TEST_F(HostDriverTest, DriverHostChannelSendsAndReceives)
{
    DriverHostChannel host(channels);
    const Bytes msg = bytes_of("0800abc");
    host.send(0, "00000042", msg);
    EXPECT_EQ(frame_bytes(0, "00000042", "0800abc"), written(1));
    transport.push_read(frame_bytes(0x00, "00000042", "0810def"));
    std::vector<std::uint8_t> buf(100);
    // 7 is the length of "0810def". receive() uses kRecebeAudit, hence exactly one frame audit.
    ASSERT_EQ(7u, host.receive(buf));
    EXPECT_EQ("0810def", std::string(buf.begin(), buf.begin() + 7));
    EXPECT_EQ(1u, audits(kAuditHostFrame).size());

    // These channels never started any network, so the send is refused with -1, traced, and not
    // retried.
    FakeTransport other;
    DriverChannels unbound(clock, other);
    DriverHostChannel nowhere(unbound);
    nowhere.send(0, "00000042", msg);
    EXPECT_TRUE(traces.has_text("Erro -1 envio Host"));
}

TEST_F(HostDriverTest, ReceiveReturnsZeroWhenTheChannelsStop)
{
    // stop() from another thread after 100 ms wakes the blocked receive; RecebeMsgHostCfg then
    // returns 0 and receive() yields "".
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        channels.stop();
    });
    EXPECT_EQ("", receive(kRecebeAudit));
    stopper.join();
}

}  // namespace
}  // namespace taq
