// The host driver channels on the real named queues, with the test playing
// the switch's driver for network 52.
#include "intercom/host_driver.h"
#include "intercom/msgqueue_transport.h"

#include "libcomdrivers/driver_frame.h"
#include "libcomdrivers/driver_test_support.h"
#include "msgqueue/msgqueue.h"
#include "qx_status.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace taq {
namespace {

using namespace std::chrono_literals;
using drvtest::Bytes;
using drvtest::frame_bytes;
using drvtest::TraceCapture;

// The QX_MsgQueueRead status and the bytes it delivered, trimmed to the length it reported.
struct ReadResult {
    int rc = -1;
    Bytes bytes;
};

// Reads one message from a server queue, giving up after 5 s.
ReadResult read_within(QX_MSGQUEUE q)
{
    // The read runs on its own thread, so an empty queue cannot hang the test. The 70000-byte
    // buffer is larger than any frame written here (16384 + 9).
    auto fut = std::async(std::launch::async, [q] {
        ReadResult r;
        r.bytes.resize(70000);
        std::uint32_t n = 0;
        r.rc = QX_MsgQueueRead(q, r.bytes.data(), static_cast<std::uint32_t>(r.bytes.size()), &n);
        r.bytes.resize(n);
        return r;
    });
    // Shutting the queue down after 5 s releases the blocked read, so fut.get() can return.
    if (fut.wait_for(5s) != std::future_status::ready) QX_MsgQueueShutdown(q);
    return fut.get();
}

// Cycling ASCII digits starting from the seed: n = 3, seed 1 gives "123". A misplaced or lost byte
// in a long message then changes the comparison.
Bytes message_of(std::size_t n, char seed)
{
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>('0' + (seed + i) % 10);
    return m;
}

TEST(HostDriverQueues, FramesCrossTheDriverQueuesByteForByte)
{
    TraceCapture traces;
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd(dir.path());
    qx::SystemClock clock;
    MsgQueueTransport transport;

    QX_MSGQUEUE tx = nullptr;
    // The test plays the driver by creating the transmit queue itself before the channels start
    // network 52.
    ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&tx, "Taqel/Drivers/TX-1g", 0x41));
    {
        DriverChannels channels(clock, transport);
        ASSERT_EQ(0, channels.IniciaComunicacaoDriver(kHostNetwork, kHostDriverFlags));

        // Module to driver: the open is announced with control 4096, then
        // the frames follow, a long one included.
        const Bytes small = message_of(40, 1), large = message_of(16384, 7);
        envia_msg_host(channels, 1, "00123456", small.data(), small.size());
        envia_msg_host(channels, 0, "00123457", large.data(), large.size());
        ReadResult r = read_within(tx);
        // The first read is the open announcement sent with control 4096, which QX_MsgQueueRead
        // reports as QX_NEGREQUEST and not as data.
        EXPECT_EQ(QX_NEGREQUEST, r.rc);
        r = read_within(tx);
        ASSERT_EQ(QX_OK, r.rc);
        Bytes expect = frame_bytes(1, "00123456", std::string(small.begin(), small.end()));
        EXPECT_EQ(expect, r.bytes);
        r = read_within(tx);
        ASSERT_EQ(QX_OK, r.rc);
        expect = frame_bytes(0, "00123457", std::string(large.begin(), large.end()));
        // The 16384-byte message is larger than the 4096-byte stack frame, so it also proves the
        // heap-built frame arrives intact.
        EXPECT_EQ(expect, r.bytes);

        // Driver to module: the receiving thread has created RX-1g.
        QX_MSGQUEUE rx = nullptr;
        // RX-1g exists only once the channels' receiving thread has created it, so the open is
        // retried every 20 ms for up to about 5 s.
        for (int i = 0; i < 250 && QX_MsgQueueOpen(&rx, "Taqel/Drivers/RX-1g", 0x41) != QX_OK; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(nullptr, rx);
        const Bytes answer = message_of(16384, 3);
        // This frame is one byte more than the 16384-byte buffer takes, so RecebeMsgHostCfg must
        // drop it with a trace and wait for the next frame.
        const Bytes too_big = frame_bytes(0, "00000001", std::string(16384 + 1, 'Z'));
        const Bytes in = frame_bytes(0, "00123457", std::string(answer.begin(), answer.end()));
        EXPECT_EQ(QX_OK, QX_MsgQueueWriteControl(rx, nullptr, 0, 4096));
        EXPECT_EQ(QX_OK, QX_MsgQueueWrite(rx, too_big.data(), static_cast<std::uint32_t>(too_big.size())));
        EXPECT_EQ(QX_OK, QX_MsgQueueWrite(rx, in.data(), static_cast<std::uint32_t>(in.size())));

        std::thread watchdog;
        std::promise<void> done;
        // If the receive has not returned within 10 s, the watchdog stops the channels;
        // RecebeMsgHostCfg then returns 0 and the test fails instead of hanging.
        watchdog = std::thread([&channels, f = done.get_future()]() mutable {
            if (f.wait_for(10s) != std::future_status::ready) channels.stop();
        });
        Bytes buf(16384);
        const std::uint16_t n = RecebeMsgHostCfg(channels, buf.data(), buf.size(), kRecebeAudit);
        done.set_value();
        watchdog.join();
        // A full-size result here means the oversized frame was skipped and the frame after it was
        // delivered whole.
        ASSERT_EQ(answer.size(), n);
        EXPECT_EQ(answer, buf);
        EXPECT_TRUE(traces.has_text("Rede 52 Via MsgQueue"));
        EXPECT_TRUE(traces.has_text("maior que o buffer"));
        QX_MsgQueueClose(&rx);
    }  // the channels stop here, their blocked read included
    QX_MsgQueueClose(&tx);
}

}  // namespace
}  // namespace taq
