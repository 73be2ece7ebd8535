// Replies to the PDVs and messages to the host that a thread sends while it
// holds the module lock wait here until it has released the lock: no send
// may make the module lock wait for a peer (a host driver ring that is full,
// the wake-up of the peer), and paying that under the lock made every other
// thread wait for it. Every thread that takes the module lock holds its
// sends (the receiving threads, the main loop, the retry action). A message
// keeps the audit masking ranges that were current when it was sent; a
// thread's messages go out in the order it sent them. A thread that did not
// ask to hold sends at once.
//
// Nothing leaves before what it tells is on disk: with a group sync, every
// message (held or not) waits for the sync that covers the records written
// before it was sent. Messages held together wait for one sync, and a thread
// that arrives while another's sync runs shares the next one.
#pragma once

#include "core/module.h"
#include "interpdv/pdv_channel.h"
#include "intercom/host_channel.h"
#include "rot_arqs/trace.h"
#include "qx_sync_group.h"

#include <chrono>
#include <cstdint>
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
    Outbox(PdvChannel& pdv, HostChannel& host, qx::SyncGroup* sync = nullptr)
        : pdv_side_(*this, pdv), host_side_(*this, host), sync_(sync)
    {
    }
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The channels the module sends through.
    PdvChannel& pdv() { return pdv_side_; }
    HostChannel& host() { return host_side_; }

    // From now until release(), the calling thread's sends wait here.
    void hold() override;
    // Sends the calling thread's waiting messages in order and ends hold().
    void release() override;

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
    // Waits for the records written so far to be on disk; a failure is told
    // to the operator (once per cause and minute) and the messages leave
    // anyway: holding them back would leave the peers waiting for answers
    // the module has already given itself.
    void wait_for_disk();
    // Keeps the message when the calling thread holds; false otherwise.
    bool defer(bool to_host, std::uint8_t type, std::string_view header, std::span<const std::uint8_t> bytes);

    class PdvSide final : public PdvChannel {
    public:
        PdvSide(Outbox& box, PdvChannel& real) : box_(box), real_(real) {}
        std::size_t receive(std::span<std::uint8_t> buf) override { return real_.receive(buf); }
        std::size_t try_receive(std::span<std::uint8_t> buf) override { return real_.try_receive(buf); }
        void send(std::span<const std::uint8_t> reply) override
        {
            if (box_.defer(false, 0, {}, reply)) return;
            box_.wait_for_disk();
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
        int send(std::uint8_t type, std::string_view header8, std::span<const std::uint8_t> msg) override
        {
            if (box_.defer(true, type, header8, msg)) return 0;
            box_.wait_for_disk();
            return real_.send(type, header8, msg);
        }
        std::size_t receive(std::span<std::uint8_t> buf) override { return real_.receive(buf); }
        std::size_t try_receive(std::span<std::uint8_t> buf) override { return real_.try_receive(buf); }
        HostChannel& real() { return real_; }

    private:
        Outbox& box_;
        HostChannel& real_;
    };

    PdvSide pdv_side_;
    HostSide host_side_;
    std::mutex m_;
    std::vector<Held> held_;   // one entry per holding thread
    qx::SyncGroup* sync_ = nullptr;
    // The last disk failure told to the operator, and when.
    std::mutex failure_m_;
    QxStatus told_failure_ = QX_OK;
    std::chrono::steady_clock::time_point told_at_{};
};

}  // namespace taq
