// The module's side of the PDV queues: one request at a time in, replies out.
// The queue-backed implementation binds the module to the switch's queues;
// the in-process one serves tests and a module that has no switch attached.
#pragma once

#include "qx_inbox.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace taq {

class PdvChannel {
public:
    virtual ~PdvChannel() = default;
    // Blocks until a request arrives and copies it into buf (recebe_pdv);
    // returns its length, or 0 when the channel has ended.
    virtual std::size_t receive(std::span<std::uint8_t> buf) = 0;
    // A request that is already waiting, without blocking: its length, or 0
    // when none is (the caller then goes back to receive()).
    virtual std::size_t try_receive(std::span<std::uint8_t> buf)
    {
        (void)buf;
        return 0;
    }
    // Sends one reply record (EnviaMensagemPdv); failures are handled and
    // traced by the channel, never reported to the caller.
    virtual void send(std::span<const std::uint8_t> reply) = 0;
};

// Sends the reply and zeroes its bytes (the reply-and-clear wrapper).
inline void send_and_clear(PdvChannel& ch, std::span<std::uint8_t> reply)
{
    ch.send(reply);
    volatile std::uint8_t* p = reply.data();
    for (std::size_t i = 0; i < reply.size(); ++i) p[i] = 0;
}

// Requests pushed by a test or a local producer; replies kept in order.
class InProcessPdvChannel final : public PdvChannel {
public:
    std::size_t receive(std::span<std::uint8_t> buf) override
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return closed_ || !requests_.empty(); });
        return qx::pop_front_into(requests_, buf);
    }
    std::size_t try_receive(std::span<std::uint8_t> buf) override
    {
        std::lock_guard<std::mutex> lk(m_);
        return qx::pop_front_into(requests_, buf);
    }
    void send(std::span<const std::uint8_t> reply) override
    {
        std::lock_guard<std::mutex> g(m_);
        replies_.emplace_back(reply.begin(), reply.end());
        cv_.notify_all();
    }
    void push_request(std::vector<std::uint8_t> r)
    {
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back(std::move(r));
        cv_.notify_all();
    }
    // Ends receive() once the queued requests are consumed.
    void close()
    {
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
        cv_.notify_all();
    }
    std::vector<std::vector<std::uint8_t>> take_replies()
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::vector<std::uint8_t>> out(replies_.begin(), replies_.end());
        replies_.clear();
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> requests_;
    std::deque<std::vector<std::uint8_t>> replies_;
    bool closed_ = false;
};

}  // namespace taq
