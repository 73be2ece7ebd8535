#include "libcomdrivers/driver_channels.h"

#include "libcomdrivers/driver_test_support.h"
#include "qx_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace taq {
namespace {

using namespace std::chrono_literals;
using drvtest::Bytes;
using drvtest::bytes_of;
using drvtest::FakeTransport;
using drvtest::frame_bytes;
using drvtest::QueueEvent;
using drvtest::TraceCapture;

struct DriverChannelsTest : ::testing::Test {
    TraceCapture traces;
    qx::ManualClock clock{qx::TimePoint{} + std::chrono::seconds(1'700'000'000)};
    FakeTransport transport;
    DriverChannels channels{clock, transport};

    // Frames written to a queue, in order.
    std::vector<QueueEvent> sent_to(const std::string& name)
    {
        std::vector<QueueEvent> out;
        for (const auto& e : transport.events())
            if (e.name == name && (e.op == "write" || e.op == "control")) out.push_back(e);
        return out;
    }
};

TEST_F(DriverChannelsTest, QueueNamesFollowFlagBit0)
{
    struct Case {
        int network, flags;
        const char* sending;
        const char* receiving;
    };
    const Case cases[] = {
        {52, 3, "Taqel/Drivers/TX-1g", "Taqel/Drivers/RX-1g"},
        {52, 2, "Taqel/Drivers/RX-1g", "Taqel/Drivers/TX-1g"},
        {36, 1, "Taqel/Drivers/TX-10", "Taqel/Drivers/RX-10"},
    };
    for (const Case& c : cases) {
        const int idx = channels.IniciaComunicacaoDriver(c.network, c.flags);
        ASSERT_GE(idx, 0);
        EXPECT_EQ(c.sending, channels.sending_queue_name(idx));
        EXPECT_EQ(c.receiving, channels.receiving_queue_name(idx));
    }
    // The receiving threads create their queues as servers, with flags 0x41.
    ASSERT_TRUE(transport.wait_count("create", 3));
    for (const auto& e : transport.events())
        if (e.op == "create") EXPECT_EQ(kDriverQueueFlags, e.control) << e.name;
    int rx1g = 0, tx1g = 0;
    for (const auto& e : transport.events()) {
        if (e.op != "create") continue;
        rx1g += e.name == "Taqel/Drivers/RX-1g";
        tx1g += e.name == "Taqel/Drivers/TX-1g";
    }
    EXPECT_EQ(1, rx1g);
    EXPECT_EQ(1, tx1g);
}

TEST_F(DriverChannelsTest, SecondBindReturnsTheSamePairAndStartsNoThread)
{
    EXPECT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    EXPECT_EQ(2u, channels.thread_count());
    EXPECT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    EXPECT_EQ(0, channels.IniciaComunicacaoDriver(52, 1));  // same bit 0
    EXPECT_EQ(1u, channels.pair_count());
    EXPECT_EQ(2u, channels.thread_count());
    EXPECT_EQ(1, channels.IniciaComunicacaoDriver(52, 2));  // the driver's side
    EXPECT_EQ(4u, channels.thread_count());
    EXPECT_EQ(-1, channels.IniciaComunicacaoDriver(70000, 3));
    EXPECT_EQ(-1, channels.IniciaComunicacaoDriver(-1, 3));
    channels.stop();
    EXPECT_EQ(0u, channels.thread_count());
}

TEST_F(DriverChannelsTest, UnknownNetworkHasNoChannel)
{
    const Bytes f = bytes_of("x");
    Bytes buf(10);
    EXPECT_EQ(-1, channels.EnviaDriver(52, f.data(), f.size()));
    EXPECT_EQ(-1, channels.RecebeDriver(52, buf.data(), buf.size(), 0));
}

TEST_F(DriverChannelsTest, FrameIsSentAfterTheOpenAndControl4096)
{
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    const Bytes f = frame_bytes(0x01, "00123456", "0200message");
    EXPECT_EQ(static_cast<int>(f.size()), channels.EnviaDriver(52, f.data(), f.size()));
    ASSERT_TRUE(transport.wait_count("write", 1));
    const auto out = sent_to("Taqel/Drivers/TX-1g");
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("control", out[0].op);
    EXPECT_EQ(kDriverControl4096, out[0].control);
    EXPECT_EQ(f, out[1].bytes);
    // The queue stays open: a second frame needs no new announcement.
    EXPECT_GT(channels.EnviaDriver(52, f.data(), f.size()), 0);
    ASSERT_TRUE(transport.wait_count("write", 2));
    EXPECT_EQ(1, transport.count("open"));
    EXPECT_EQ(1, transport.count("control"));
}

TEST_F(DriverChannelsTest, OldFrameIsDroppedAndYoungerOneDeliveredOnceTheDriverIsBack)
{
    transport.set_driver_present(false);
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    const Bytes old_frame = frame_bytes(0x00, "00000001", "old");
    ASSERT_GT(channels.EnviaDriver(52, old_frame.data(), old_frame.size()), 0);
    ASSERT_TRUE(transport.wait_count("open-failed", 2));  // kept, retried every 250 ms
    clock.advance(21s);
    ASSERT_TRUE(traces.wait_text("descartado apos 21 segundos"));

    const Bytes young = frame_bytes(0x00, "00000002", "young");
    ASSERT_GT(channels.EnviaDriver(52, young.data(), young.size()), 0);
    clock.advance(15s);
    const int failed = transport.count("open-failed");
    ASSERT_TRUE(transport.wait_count("open-failed", failed + 1));
    transport.set_driver_present(true);
    ASSERT_TRUE(transport.wait_count("write", 1));
    const auto out = sent_to("Taqel/Drivers/TX-1g");
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(kDriverControl4096, out[0].control);
    EXPECT_EQ(young, out[1].bytes);
}

TEST_F(DriverChannelsTest, WriteErrorReopensTheQueueAndKeepsTheFrame)
{
    transport.fail_writes(1, QX_ECONNRESET);
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    const Bytes f = frame_bytes(0x00, "00000009", "kept");
    ASSERT_GT(channels.EnviaDriver(52, f.data(), f.size()), 0);
    ASSERT_TRUE(transport.wait_count("write", 1));
    std::vector<std::string> ops;
    for (const auto& e : transport.events())
        if (e.name == "Taqel/Drivers/TX-1g") ops.push_back(e.op);
    EXPECT_EQ((std::vector<std::string>{"open", "control", "write-failed", "close", "open", "control", "write"}), ops);
    EXPECT_EQ(f, sent_to("Taqel/Drivers/TX-1g").back().bytes);
}

// Frames that waited in the ring for the driver and frames written at once
// by the caller afterwards reach the driver in the order they were given,
// from several callers too; a failed write at once falls back to the ring.
TEST_F(DriverChannelsTest, FramesKeepTheirOrderWhetherQueuedOrWrittenAtOnce)
{
    transport.set_driver_present(false);
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    auto frame = [](int caller, int i) {
        char h[16];
        std::snprintf(h, sizeof h, "%02d%06d", caller, i);
        return frame_bytes(0x00, h, "msg");
    };
    for (int i = 0; i < 3; ++i) ASSERT_GT(channels.EnviaDriver(52, frame(0, i).data(), frame(0, i).size()), 0);
    ASSERT_TRUE(transport.wait_count("open-failed", 1));
    transport.set_driver_present(true);
    transport.fail_writes(1, QX_ECONNRESET);   // one write at once fails on the way
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&, c] {
            for (int i = 3; i < 200; ++i) channels.EnviaDriver(52, frame(c, i).data(), frame(c, i).size());
        });
    for (auto& t : callers) t.join();
    ASSERT_TRUE(transport.wait_count("write", 3 + 3 * 197));
    std::vector<int> last(3, -1);
    int seen = 0;
    for (const auto& e : sent_to("Taqel/Drivers/TX-1g")) {
        if (e.op != "write") continue;
        const std::string h(e.bytes.begin() + 1, e.bytes.begin() + 9);
        const int c = std::stoi(h.substr(0, 2)), i = std::stoi(h.substr(2));
        EXPECT_GT(i, last[static_cast<std::size_t>(c)]) << "caller " << c << " frame " << i << " out of order";
        last[static_cast<std::size_t>(c)] = i;
        ++seen;
    }
    EXPECT_EQ(seen, 3 + 3 * 197);
    EXPECT_EQ(last, (std::vector<int>{199, 199, 199}));
}

// A control request goes out ahead of the frames waiting in the ring, but
// it is not one of them: when it completes, a frame given meanwhile still
// queues behind the frames that wait, instead of being written at once.
TEST_F(DriverChannelsTest, ControlRequestsBetweenFramesDoNotLetAFrameOvertake)
{
    transport.set_driver_present(false);
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    // B is large: the thread takes a while to copy it out of the ring.
    const Bytes a = frame_bytes(0x00, "00000001", "A"), b = frame_bytes(0x00, "00000002", std::string(59000, 'B')),
                c = frame_bytes(0x00, "00000003", "C");
    ASSERT_GT(channels.EnviaDriver(52, a.data(), a.size()), 0);
    ASSERT_TRUE(transport.wait_count("open-failed", 1));   // A is in the thread's hands
    ASSERT_GT(channels.EnviaDriver(52, b.data(), b.size()), 0);
    EXPECT_EQ(QX_OK, channels.send_control(52, kDriverControl8192));
    EXPECT_EQ(QX_EINVAL, channels.send_control(52, 1234));
    EXPECT_EQ(QX_ENOENT, channels.send_control(53, kDriverControl8192));
    transport.hold_control(kDriverControl8192);
    transport.set_driver_present(true);
    ASSERT_TRUE(transport.wait_count("control-waiting", 1));   // A written, 8192 on its way, B waits
    std::thread caller([&] { EXPECT_GT(channels.EnviaDriver(52, c.data(), c.size()), 0); });
    std::this_thread::sleep_for(50ms);   // the caller waits for the thread's write
    transport.release_control();
    caller.join();
    ASSERT_TRUE(transport.wait_count("write", 3));
    std::vector<std::string> order;
    for (const auto& e : sent_to("Taqel/Drivers/TX-1g"))
        order.push_back(e.op == "control" ? std::to_string(e.control) : std::string(1, char(e.bytes.at(9))));
    EXPECT_EQ((std::vector<std::string>{"4096", "A", "8192", "B", "C"}), order);
}

TEST_F(DriverChannelsTest, RingFullForTwoSecondsMakesEnviaDriverReturnZero)
{
    transport.set_driver_present(false);
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    const Bytes f(100, 0x41);
    ASSERT_GT(channels.EnviaDriver(52, f.data(), f.size()), 0);
    ASSERT_TRUE(transport.wait_count("open-failed", 1));  // that one is in the thread's hands
    for (int i = 0; i < 100; ++i) ASSERT_EQ(100, channels.EnviaDriver(52, f.data(), f.size())) << i;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, channels.EnviaDriver(52, f.data(), f.size()));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4000ms);
}

TEST_F(DriverChannelsTest, ReceivedMessagesReachRecebeDriverInOrder)
{
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    const Bytes a = frame_bytes(0x00, "00000001", "first"), b = frame_bytes(0x00, "00000002", "second");
    transport.push_read(a);
    transport.push_read({}, QX_NEGREQUEST);  // the driver announcing itself
    transport.push_read({}, QX_EMSGSIZE);    // one lost message: the queue stays
    transport.push_read(b);
    Bytes buf(100);
    int n = channels.RecebeDriver(52, buf.data(), buf.size(), 5000);
    ASSERT_EQ(static_cast<int>(a.size()), n);
    EXPECT_EQ(a, Bytes(buf.begin(), buf.begin() + n));
    n = channels.RecebeDriver(52, buf.data(), buf.size(), 5000);
    ASSERT_EQ(static_cast<int>(b.size()), n);
    EXPECT_EQ(b, Bytes(buf.begin(), buf.begin() + n));
    EXPECT_EQ(0, channels.RecebeDriver(52, buf.data(), buf.size(), 50));
    EXPECT_EQ(1, transport.count("create"));
    EXPECT_EQ(0, transport.count("close"));
    EXPECT_TRUE(traces.has_text("descartada (QX_EMSGSIZE)"));

    // The transport is announced once, not for every message.
    int announced = 0;
    for (const auto& t : traces.texts()) announced += t == "Rede 52 Via MsgQueue";
    EXPECT_EQ(1, announced);
}

// A caller that waits without a limit reads the queue itself; while it is
// away the thread reads into the ring, so the driver is never held up, and
// the frames reach the caller in the order the driver sent them.
TEST_F(DriverChannelsTest, WaitingCallerAndThreadShareTheQueueInOrder)
{
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    ASSERT_TRUE(transport.wait_count("create", 1));
    Bytes buf(100);
    auto next = [&] {
        const int n = channels.RecebeDriver(52, buf.data(), buf.size(), kNoLimit);
        return n > 0 ? Bytes(buf.begin(), buf.begin() + n) : Bytes{};
    };
    std::vector<Bytes> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(frame_bytes(0x00, "0000000" + std::to_string(i), "frame " + std::to_string(i)));

    // Frames for a caller that keeps coming back.
    std::thread driver([&] {
        for (int i = 0; i < 3; ++i) transport.push_read(frames[static_cast<std::size_t>(i)]);
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)], next()) << i;
    driver.join();

    // The caller is away: the thread takes what arrives into the ring.
    std::this_thread::sleep_for(50ms);
    for (int i = 3; i < 6; ++i) transport.push_read(frames[static_cast<std::size_t>(i)]);
    for (int i = 0; i < 250 && transport.pending_reads() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0u, transport.pending_reads());
    // Back: the ring's frames first, then the queue's.
    transport.push_read(frames[6]);
    transport.push_read({}, QX_NEGREQUEST);
    transport.push_read(frames[7]);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)], next()) << i;
    EXPECT_EQ(1, transport.count("create"));
    EXPECT_EQ(0, transport.count("close"));

    // A read error seen by the caller: the thread creates the queue again.
    transport.push_read({}, QX_EIO);
    const Bytes after = frame_bytes(0x00, "00000009", "after");
    transport.push_read(after);
    EXPECT_EQ(after, next());
    EXPECT_EQ(2, transport.count("create"));
    EXPECT_EQ(1, transport.count("close"));

    // A caller blocked in its read is released by stop().
    int got = -1;
    std::thread caller([&] { got = channels.RecebeDriver(52, buf.data(), buf.size(), kNoLimit); });
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    channels.stop();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(0, got);
    EXPECT_EQ(2, transport.count("close"));
}

// A caller that takes what has arrived never waits: with nothing there it
// is told so at once, whoever is reading the queue; what arrives reaches it
// in the driver's order, from the ring or from the queue, and a blocking
// caller goes on after it.
TEST_F(DriverChannelsTest, ATryReceiveTakesWhatHasArrivedInOrderWithoutWaiting)
{
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    ASSERT_TRUE(transport.wait_count("create", 1));
    Bytes buf(100);
    auto timed_try = [&](Bytes& out) {
        const auto t0 = std::chrono::steady_clock::now();
        const int n = channels.RecebeDriverPronto(52, buf.data(), buf.size());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "a try never waits for a frame";
        out = n > 0 ? Bytes(buf.begin(), buf.begin() + n) : Bytes{};
        return n;
    };
    Bytes got;
    EXPECT_EQ(0, timed_try(got));
    EXPECT_EQ(-1, channels.RecebeDriverPronto(53, buf.data(), buf.size())) << "no channel for the network";

    std::vector<Bytes> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(frame_bytes(0x00, "0000000" + std::to_string(i), "frame " + std::to_string(i)));
    transport.push_read(frames[0]);
    transport.push_read(frames[1]);
    transport.push_read({}, QX_NEGREQUEST);
    transport.push_read(frames[2]);
    std::vector<Bytes> taken;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (taken.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        if (timed_try(got) > 0)
            taken.push_back(got);
        else
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(std::vector<Bytes>(frames.begin(), frames.begin() + 3), taken);
    EXPECT_EQ(0, timed_try(got));

    transport.push_read(frames[3]);
    transport.push_read(frames[4]);
    int n = channels.RecebeDriver(52, buf.data(), buf.size(), kNoLimit);
    ASSERT_GT(n, 0);
    EXPECT_EQ(frames[3], Bytes(buf.begin(), buf.begin() + n));
    n = channels.RecebeDriver(52, buf.data(), buf.size(), kNoLimit);
    ASSERT_GT(n, 0);
    EXPECT_EQ(frames[4], Bytes(buf.begin(), buf.begin() + n));
    EXPECT_EQ(1, transport.count("create"));
    EXPECT_EQ(0, transport.count("close"));
}

TEST_F(DriverChannelsTest, ReadErrorRecreatesTheQueue)
{
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    transport.push_read({}, QX_EIO);
    const Bytes a = frame_bytes(0x00, "00000001", "after");
    transport.push_read(a);
    Bytes buf(100);
    ASSERT_EQ(static_cast<int>(a.size()), channels.RecebeDriver(52, buf.data(), buf.size(), 5000));
    EXPECT_EQ(2, transport.count("create"));
    EXPECT_EQ(1, transport.count("close"));
}

TEST_F(DriverChannelsTest, OversizedReceivedFrameIsDroppedWithATrace)
{
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    transport.push_read(Bytes(64, 0x31));
    const Bytes ok = frame_bytes(0x00, "00000001", "fits");
    transport.push_read(ok);
    Bytes buf(20);
    int n = channels.RecebeDriver(52, buf.data(), buf.size(), 5000);
    EXPECT_EQ(0, n);
    EXPECT_TRUE(traces.has_text("Quadro de 64 bytes maior que o buffer de 20 descartado"));
    n = channels.RecebeDriver(52, buf.data(), buf.size(), 5000);
    ASSERT_EQ(static_cast<int>(ok.size()), n);
    EXPECT_EQ(ok, Bytes(buf.begin(), buf.begin() + n));
}

TEST_F(DriverChannelsTest, AvisaModoTracesOnlyChanges)
{
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    channels.AvisaModo(0, kTransportFile);
    channels.AvisaModo(0, kTransportFile);
    channels.AvisaModo(0, 9);
    channels.AvisaModo(0, kTransportQueue);
    channels.AvisaModo(5, kTransportQueue);  // no such pair: ignored
    std::vector<std::string> got;
    for (const auto& t : traces.texts())
        if (t.rfind("Rede ", 0) == 0) got.push_back(t);
    EXPECT_EQ((std::vector<std::string>{"Rede 52 Via Arquivo", "Rede 52 Via DESCONHECIDO", "Rede 52 Via MsgQueue"}),
              got);
}

TEST_F(DriverChannelsTest, StopEndsThreadsBlockedOnTheQueueAndTheRing)
{
    transport.set_driver_present(false);
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    const Bytes f = frame_bytes(0x00, "00000001", "pending");
    ASSERT_GT(channels.EnviaDriver(52, f.data(), f.size()), 0);
    ASSERT_TRUE(transport.wait_count("create", 1));
    ASSERT_TRUE(transport.wait_count("open-failed", 1));
    std::this_thread::sleep_for(150ms);  // let the receiving thread block in its read
    const auto t0 = std::chrono::steady_clock::now();
    channels.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(0u, channels.thread_count());
    Bytes buf(10);
    EXPECT_EQ(0, channels.EnviaDriver(52, f.data(), f.size()));
    EXPECT_EQ(0, channels.RecebeDriver(52, buf.data(), buf.size(), kNoLimit));
    EXPECT_EQ(1, transport.count("close"));  // the receive queue; the send queue never opened
}

}  // namespace
}  // namespace taq
