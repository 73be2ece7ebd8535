// Replies to the PDVs and messages to the host that a thread sends while it
// holds the module lock wait here until it has released the lock: no send
// may make the module lock wait for a peer (a host driver ring that is full,
// the wake-up of the peer), and paying that under the lock made every other
// thread wait for it. Every thread that takes the module lock holds its
// sends (the receiving threads, the main loop, the retry action). A message
// keeps the audit masking ranges that were current when it was sent; a
// thread's messages go out in the order it sent them.
//
// Nothing leaves before what it tells is on disk. With a group sync that is
// on, released messages (and the sends of a thread that does not hold) go to
// the outbox's sending thread, in order; it waits for one sync that covers
// every record written before them, then sends them all. Meanwhile the
// threads that wrote them go on with the next requests, so the records of
// many sales share each sync (group commit). Without a group sync, or with
// it off, a thread sends its messages itself when it releases its hold, and
// a thread that did not hold sends at once.
#pragma once

#include "core/module.h"
#include "interpdv/pdv_channel.h"
#include "intercom/host_channel.h"
#include "rot_arqs/trace.h"
#include "qx_sync_group.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace taq {

class Outbox final : public DeferredSends {
public:
    // sync: the group sync of the files the module writes; none: messages
    // leave without waiting for the disk.
    Outbox(PdvChannel& pdv, HostChannel& host, qx::SyncGroup* sync = nullptr);
    // Sends what is still queued, then ends the sending thread.
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The channels the module sends through.
    PdvChannel& pdv() { return pdv_side_; }
    HostChannel& host() { return host_side_; }

    // From now until release(), the calling thread's sends wait here.
    void hold() override;
    // Ends hold(): the calling thread's waiting messages leave in order
    // (once their records are on disk, when syncing).
    void release() override;
    // Returns once every message queued before the call has been sent.
    void flush();


private:
    struct Pending {
        bool to_host = false;
        std::uint8_t type = 0;
        std::string header;
        std::vector<std::uint8_t> bytes;   // zeroed once sent
        std::vector<MaskRange> ranges;
    };
    struct Held {
        std::thread::id thread;
        std::vector<Pending> messages;
    };
    // Keeps the message when the calling thread holds; false otherwise.
    bool defer(bool to_host, std::uint8_t type, std::string_view header, std::span<const std::uint8_t> bytes);
    // A send of a thread that does not hold: queued for the sending thread
    // when syncing (true), else false and the caller sends at once.
    bool queue_unheld(bool to_host, std::uint8_t type, std::string_view header, std::span<const std::uint8_t> bytes);
    // Hands messages to the sending thread (waits while its queue is full).
    void enqueue(std::vector<Pending>&& messages);
    // Sends messages in order with their masking ranges, then zeroes them.
    void send_all(std::vector<Pending>& messages);
    // Waits for the records written so far to be on disk; a failure is told
    // to the operator (once per cause and minute) and the messages leave
    // anyway: holding them back would leave the peers waiting for answers
    // the module has already given itself.
    void wait_for_disk();
    void sender();
    bool syncing() const { return sync_ != nullptr && sync_->enabled(); }

    class PdvSide final : public PdvChannel {
    public:
        PdvSide(Outbox& box, PdvChannel& real) : box_(box), real_(real) {}
        std::size_t receive(std::span<std::uint8_t> buf) override { return real_.receive(buf); }
        std::size_t try_receive(std::span<std::uint8_t> buf) override { return real_.try_receive(buf); }
        void send(std::span<const std::uint8_t> reply) override
        {
            if (box_.defer(false, 0, {}, reply) || box_.queue_unheld(false, 0, {}, reply)) return;
            real_.send(reply);
        }
        PdvChannel& real() { return real_; }

    private:
        Outbox& box_;
        PdvChannel& real_;
    };
    class HostSide final : public HostChannel {
    public:
        HostSide(Outbox& box, HostChannel& real) : box_(box), real_(real) {}
        void send(std::uint8_t type, std::string_view header8, std::span<const std::uint8_t> msg) override
        {
            if (box_.defer(true, type, header8, msg) || box_.queue_unheld(true, type, header8, msg)) return;
            real_.send(type, header8, msg);
        }
        std::size_t receive(std::span<std::uint8_t> buf) override { return real_.receive(buf); }
        std::size_t try_receive(std::span<std::uint8_t> buf) override { return real_.try_receive(buf); }
        HostChannel& real() { return real_; }

    private:
        Outbox& box_;
        HostChannel& real_;
    };

    // The most messages waiting for the sending thread: past it, a thread
    // that releases waits (outside the module lock) for room.
    static constexpr std::size_t kMaxQueued = 8192;

    PdvSide pdv_side_;
    HostSide host_side_;
    std::mutex m_;
    std::vector<Held> held_;   // one entry per holding thread
    qx::SyncGroup* sync_ = nullptr;

    // The sending thread's queue (syncing only).
    std::mutex q_m_;
    std::condition_variable q_cv_;      // work queued, or stop
    std::condition_variable room_cv_;   // room in the queue, or all sent
    std::deque<Pending> queue_;
    std::uint64_t queued_total_ = 0, sent_total_ = 0;
    bool stop_ = false;
    std::thread sender_;

    // The last disk failure told to the operator, and when.
    std::mutex failure_m_;
    QxStatus told_failure_ = QX_OK;
    std::chrono::steady_clock::time_point told_at_{};
};

}  // namespace taq
