// The host driver channels of the process: per network a pair of channels,
// one sending frames to the driver's transmit queue and one receiving frames
// from its receive queue, each with its own ring and thread.
//
// Senders (EnviaDriver) only copy into the sending ring; the sending thread
// binds the queue, announces itself with control request 4096 after every
// (re)open and delivers the frames in order, dropping those that waited more
// than 20 seconds. The receiving thread creates the receive queue and moves
// every message into the receiving ring, where RecebeDriver takes it.
//
// One DriverChannels object exists per process in production (main creates
// it); it also carries the process-wide scrambling mode. Destroying it, or
// stop(), ends every thread.
#pragma once

#include "libcomdrivers/frame_ring.h"
#include "libcomdrivers/queue_transport.h"
#include "qx_clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace taq {

// Context name of the driver channels' traces.
constexpr const char* kDriverContext = "INTERCOM";

// Flags of IniciaComunicacaoDriver.
constexpr int kDriverFlagModuleSide = 0x01;  // TX name for sending, RX for receiving
constexpr int kDriverFlagQueueOnly = 0x02;
constexpr int kDriverFlagNoQueue = 0x04;
// Queue flags of both driver queues: typed-header framing with controls.
constexpr int kDriverQueueFlags = 0x41;
// Transports reported by AvisaModo.
constexpr int kTransportQueue = 1;
constexpr int kTransportFile = 2;

// Seconds a frame may wait for delivery before it is dropped.
constexpr int kFrameExpirySeconds = 20;
// Sending thread's pause after a failure.
constexpr int kSendRetryMs = 250;
// Receiving thread's pause before a read that did not follow a delivery.
constexpr int kReceivePauseMs = 100;
// A caller that took a frame is expected back for the next one within this
// time; until then the receiving thread leaves the queue to it.
constexpr int kConsumerGraceMs = 2;
// Longest the receiving thread waits before it looks again whether the
// caller that reads the queue is still there.
constexpr int kConsumerCheckMaxMs = 20;
// EnviaDriver's wait for ring space.
constexpr int kEnviaWaitMs = 2000;
// The receiving thread's read buffer: the largest frame a driver may send.
constexpr std::size_t kReceiveBufferBytes = 60000;

// The process-wide scrambling mode: each frame received from the driver sets
// it, frames sent while it is on are scrambled.
class ScramblingMode {
public:
    bool on() const { return on_.load(); }
    // Sets the mode and returns the previous one.
    bool exchange(bool on) { return on_.exchange(on); }

private:
    std::atomic<bool> on_{false};
};

struct DriverChannel {
    DriverChannel(const qx::Clock& clock, std::uint16_t net, int fl, bool snd, std::string name)
        : network(net), flags(fl), sending(snd), queue_name(std::move(name)), ring(clock)
    {
    }
    const std::uint16_t network;
    const int flags;
    const bool sending;
    const std::string queue_name;
    const int queue_flags = kDriverQueueFlags;
    FrameRing ring;
    DriverChannel* peer = nullptr;
    std::atomic<int> last_transport{0};  // none until AvisaModo reports one
    // The queue handle belongs to the channel's thread; the mutex lets stop()
    // wake a blocked read on it from another thread.
    std::mutex handle_m;
    QueueHandle handle = nullptr;
    std::thread thread;
    // Sending channels: serialises the writes to the driver's queue between
    // the channel's thread and a caller that sends straight (EnviaDriver
    // with nothing waiting), and counts the frames placed in the ring and not
    // yet written; while there are any, callers go through the ring too, so
    // no frame overtakes another.
    std::mutex send_m;
    std::size_t unsent = 0;   // under send_m
    // Receiving channels: who reads the queue. A caller waiting without a
    // limit in RecebeDriver reads it itself when the ring is empty and the
    // thread is not reading, sparing a hand-off between threads per frame;
    // the thread leaves the queue to such a caller while it reads or is
    // likely to come back soon, and reads into the ring otherwise. Under rd_m;
    // the handle is set and cleared under rd_m as well.
    std::mutex rd_m;
    std::condition_variable thread_cv;     // the thread waits for the queue
    std::condition_variable consumer_cv;   // callers wait for the thread's read to end
    bool thread_reading = false;
    bool consumer_reading = false;
    int consumers_waiting = 0;
    std::chrono::steady_clock::time_point consumer_seen{};   // last time a caller took a frame or read
};

class DriverChannels {
public:
    DriverChannels(const qx::Clock& clock, QueueTransport& transport);
    ~DriverChannels();
    DriverChannels(const DriverChannels&) = delete;
    DriverChannels& operator=(const DriverChannels&) = delete;

    // Binds to the driver of a network: returns the index of the channel
    // pair, creating it and starting its two threads unless a pair for the
    // same network and the same flag bit 0 exists. -1 when memory runs out or
    // the network number is outside 0-65535.
    int IniciaComunicacaoDriver(int network, int flags);
    // Places a frame in the network's sending ring, waiting at most 2000 ms
    // for space: the length when placed, 0 when not, -1 without a channel.
    // When nothing waits in the ring and the driver's queue is open, the
    // frame is written at once from the caller's thread instead (sparing a
    // wake-up of the sending thread per frame); a failed write hands the
    // frame to the ring, whose thread reopens the queue.
    int EnviaDriver(int network, const void* frame, std::size_t length);
    // Queues control request 4096 or 8192 for the network's driver; it goes
    // out before any frame still waiting in the ring. QX_ENOENT without a
    // channel, QX_EINVAL for another code.
    int send_control(int network, int control);
    // Takes the next received frame of the network, waiting up to wait_ms
    // (kNoLimit: for ever): its length; 0 when none arrived in time, when the
    // frame was longer than capacity (it is dropped, with a trace) or when the
    // channels stop; -1 without a channel. Without a limit, a caller that
    // finds the ring empty reads the driver's queue itself while the thread
    // is not reading it (frames keep their order: the ring is always emptied
    // first), so a frame reaches it without a hand-off between threads.
    int RecebeDriver(int network, void* buffer, std::size_t capacity, int wait_ms);
    // A frame already received, or already waiting in the driver's queue
    // while the thread is not reading it, without blocking: its length; 0
    // when there is none (or it was dropped as too long); -1 without a
    // channel. For a caller that takes what has arrived in one go.
    int RecebeDriverPronto(int network, void* buffer, std::size_t capacity);
    // Traces "Rede %d Via %s" when the transport differs from the last one
    // reported for the receiving channel of pair `channel`.
    void AvisaModo(int channel, int transport);

    ScramblingMode& scrambling() { return scrambling_; }

    // Told of every frame dropped without delivery to the driver: its
    // network and its 8-character header (empty when the frame is too short
    // for one). Set before IniciaComunicacaoDriver. With a listener, the
    // per-frame texts are traces only: the listener tells the operator.
    using UndeliveredListener = std::function<void(int network, std::string_view header8)>;
    void set_undelivered_listener(UndeliveredListener listener) { undelivered_ = std::move(listener); }
    // A frame of the network that will not be delivered: traced with text by
    // function (an operator message without a listener), then the listener.
    void report_undelivered(int network, std::span<const std::uint8_t> frame, const char* function,
                            const std::string& text);
    // Frames waiting in the network's sending ring for the driver.
    std::size_t frames_waiting(int network) const;

    // Ends every thread: raises the stop flag, wakes the rings and blocked
    // reads, and joins. Channel calls made afterwards return at once.
    void stop();
    bool stopping() const { return stopping_.load(); }
    // Sleeps ms milliseconds unless the channels stop first (then false).
    bool pause(int ms);

    std::size_t pair_count() const;
    std::size_t thread_count() const;
    // Queue names of pair `index` (empty for an unknown index).
    std::string sending_queue_name(int index) const;
    std::string receiving_queue_name(int index) const;

private:
    DriverChannel* find(int network, bool sending) const;
    void avisa_modo(DriverChannel& ch, int transport);
    void sending_loop(DriverChannel& ch);
    void receiving_loop(DriverChannel& ch);
    // RecebeDriver without a limit: the ring first, else the queue itself
    // when the thread is not reading it.
    int receive_direct(DriverChannel& ch, std::uint8_t* buffer, std::size_t capacity, bool wait);
    // Whether the receiving thread should leave the queue to a caller (rd_m held).
    static bool consumer_holds(const DriverChannel& ch, std::chrono::steady_clock::time_point now);
    void set_handle(DriverChannel& ch, QueueHandle h);
    void close_handle(DriverChannel& ch);

    const qx::Clock& clock_;
    QueueTransport& transport_;
    ScramblingMode scrambling_;

    mutable std::mutex m_;  // guards the arrays and the thread count
    std::vector<std::unique_ptr<DriverChannel>> sending_;
    std::vector<std::unique_ptr<DriverChannel>> receiving_;
    std::size_t threads_ = 0;

    UndeliveredListener undelivered_;
    std::atomic<bool> stopping_{false};
    std::mutex pause_m_;
    std::condition_variable pause_cv_;
};

}  // namespace taq
