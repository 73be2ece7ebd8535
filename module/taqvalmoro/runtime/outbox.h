// Replies to the PDVs and messages to the host that a thread sends while it
// holds the module lock wait here until it has released the lock: no send
// may make the module lock wait for a peer (a host driver ring that is full,
// the wake-up of the peer), and paying that under the lock made every other
// thread wait for it. Every thread that takes the module lock holds its
// sends (the receiving threads, the main loop, the retry action). A message
// keeps the audit masking ranges that were current when it was sent; a
// thread's messages go out in the order it sent them. A thread that did not
// ask to hold sends at once.
#pragma once

#include "core/module.h"
#include "interpdv/pdv_channel.h"
#include "intercom/host_channel.h"
#include "rot_arqs/trace.h"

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
    Outbox(PdvChannel& pdv, HostChannel& host) : pdv_side_(*this, pdv), host_side_(*this, host) {}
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
    // Keeps the message when the calling thread holds; false otherwise.
    bool defer(bool to_host, std::uint8_t type, std::string_view header, std::span<const std::uint8_t> bytes);

    class PdvSide final : public PdvChannel {
    public:
        PdvSide(Outbox& box, PdvChannel& real) : box_(box), real_(real) {}
        std::size_t receive(std::span<std::uint8_t> buf) override { return real_.receive(buf); }
        std::size_t try_receive(std::span<std::uint8_t> buf) override { return real_.try_receive(buf); }
        void send(std::span<const std::uint8_t> reply) override
        {
            if (!box_.defer(false, 0, {}, reply)) real_.send(reply);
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
            return box_.defer(true, type, header8, msg) ? 0 : real_.send(type, header8, msg);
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
};

}  // namespace taq
