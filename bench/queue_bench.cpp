// Streaming 300-byte messages from one thread to another:
//   RawDatagram   plain local datagram sockets, the floor;
//   MsgQueue      the same through QX_MsgQueueWrite / QX_MsgQueueRead with
//                 typed-header framing (goal: at least 0.8 of the floor);
//   HostDriver    a host message through envia_msg_host, the sending ring,
//                 the transmit queue, the driver's receive queue, the
//                 receiving ring and RecebeMsgHostCfg (when built).
// Each iteration sends one message; the reader thread takes them as they
// come, and the timing ends when the last one has been read.
#include "intercom/host_driver.h"
#include "intercom/msgqueue_transport.h"
#include "msgqueue/msgqueue.h"
#include "qx_clock.h"
#include "qx_status.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMessage = 300;

// A fresh working directory for the sockets, left on destruction.
class BenchDir : public testsupport::TempWorkDir {
public:
    BenchDir() : TempWorkDir("taqbench") {}
};

// Waits for the reader to take the last message. It sleeps rather than
// spins: on a small machine a spinning waiter takes the CPU from the very
// threads it waits for, the more so the more threads a path has.
void wait_for_all(const std::atomic<std::int64_t>& received, std::int64_t sent)
{
    while (received.load(std::memory_order_acquire) < sent) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void BM_RawDatagram(benchmark::State& state)
{
    BenchDir dir;
    std::filesystem::create_directories("mailslot/bench");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "mailslot/bench/raw");
    const int server = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const int client = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("socket set-up failed");
        return;
    }
    std::atomic<std::int64_t> received{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(16384 + 1);
        for (;;) {
            const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
            if (n <= 0) return;  // an empty datagram ends the reader
            received.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<std::uint8_t> msg(kMessage, 'm');
    std::int64_t sent = 0;
    for (auto _ : state) {
        if (::send(client, msg.data(), msg.size(), 0) != ssize_t(msg.size())) state.SkipWithError("send failed");
        ++sent;
    }
    wait_for_all(received, sent);
    ::send(client, msg.data(), 0, 0);
    reader.join();
    ::close(client);
    ::close(server);
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * std::int64_t(kMessage));
}
BENCHMARK(BM_RawDatagram)->UseRealTime();

void BM_MsgQueue(benchmark::State& state)
{
    BenchDir dir;
    QX_MSGQUEUE server = nullptr, client = nullptr;
    if (QX_MsgQueueCreate(&server, "bench/queue", 0x41) != QX_OK ||
        QX_MsgQueueOpen(&client, "bench/queue", 0x41) != QX_OK) {
        state.SkipWithError("queue set-up failed");
        return;
    }
    std::atomic<std::int64_t> received{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(16384);
        for (;;) {
            std::uint32_t n = 0;
            if (QX_MsgQueueRead(server, buf.data(), std::uint32_t(buf.size()), &n) != QX_OK) return;
            received.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<std::uint8_t> msg(kMessage, 'm');
    std::int64_t sent = 0;
    for (auto _ : state) {
        if (QX_MsgQueueWrite(client, msg.data(), std::uint32_t(msg.size())) != QX_OK) state.SkipWithError("write failed");
        ++sent;
    }
    wait_for_all(received, sent);
    QX_MsgQueueShutdown(server);
    reader.join();
    QX_MsgQueueClose(&client);
    QX_MsgQueueClose(&server);
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * std::int64_t(kMessage));
}
BENCHMARK(BM_MsgQueue)->UseRealTime();

void BM_HostDriver(benchmark::State& state)
{
    BenchDir dir;
    qx::SystemClock clock;
    taq::MsgQueueTransport transport;
    // The module's channels (transmit queue TX-1g) and the driver's side of
    // the same network (bit 0 clear: it reads TX-1g).
    taq::DriverChannels module(clock, transport);
    taq::DriverChannels driver(clock, transport);
    if (module.IniciaComunicacaoDriver(taq::kHostNetwork, taq::kHostDriverFlags) < 0 ||
        driver.IniciaComunicacaoDriver(taq::kHostNetwork, taq::kDriverFlagQueueOnly) < 0) {
        state.SkipWithError("driver channel set-up failed");
        return;
    }
    std::atomic<std::int64_t> received{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(16384);
        taq::SecretBytes work;   // kept between messages, as the module's host channel does
        while (taq::RecebeMsgHostCfg(driver, buf.data(), buf.size(), 0, work) != 0)
            received.fetch_add(1, std::memory_order_release);
    });
    std::vector<std::uint8_t> msg(kMessage - 9, 'm');
    // One message through before the timing starts: the channels' threads
    // create and open their queues (with their retry pauses) only once.
    taq::envia_msg_host(module, 0, "00123456", msg.data(), msg.size());
    wait_for_all(received, 1);
    std::int64_t sent = 1;
    for (auto _ : state) {
        taq::envia_msg_host(module, 0, "00123456", msg.data(), msg.size());
        ++sent;
    }
    wait_for_all(received, sent);
    --sent;
    driver.stop();
    reader.join();
    module.stop();
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * std::int64_t(kMessage));
}
BENCHMARK(BM_HostDriver)->UseRealTime();

}  // namespace
