// The module's side of the host driver channels of its network: host
// messages out (envia_msg_host) and in (RecebeMsgHostCfg). The queue-backed
// implementation talks to the switch's driver; the in-process one serves
// tests and a module that has no driver attached.
#pragma once

#include "qx_inbox.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

class HostChannel {
public:
    virtual ~HostChannel() = default;
    // Sends one host message of the given type with its 8-character header.
    // Accepted means handed on for delivery, not delivered: a message that
    // cannot be handed on is traced by the channel and lost. Callers need no
    // answer, because the host's silence is already handled: a request waits
    // in the time-out table, a reversal is retried until it is acknowledged.
    virtual void send(std::uint8_t type, std::string_view header8, std::span<const std::uint8_t> msg) = 0;
    // Blocks until a host message arrives and copies it into buf; returns its
    // length, or 0 when nothing was received (the caller waits again).
    virtual std::size_t receive(std::span<std::uint8_t> buf) = 0;
    // A host message that has already arrived, without blocking: its
    // length, or 0 when none has (the caller then goes back to receive()).
    virtual std::size_t try_receive(std::span<std::uint8_t> buf)
    {
        (void)buf;
        return 0;
    }
};

struct SentHostMessage {
    std::uint8_t type = 0;
    std::string header;
    std::vector<std::uint8_t> bytes;
};

class InProcessHostChannel final : public HostChannel {
public:
    void send(std::uint8_t type, std::string_view header8, std::span<const std::uint8_t> msg) override
    {
        std::lock_guard<std::mutex> g(m_);
        sent_.push_back({type, std::string(header8), {msg.begin(), msg.end()}});
    }
    std::size_t receive(std::span<std::uint8_t> buf) override
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return closed_ || !incoming_.empty(); });
        return qx::pop_front_into(incoming_, buf);
    }
    std::size_t try_receive(std::span<std::uint8_t> buf) override
    {
        std::lock_guard<std::mutex> lk(m_);
        return qx::pop_front_into(incoming_, buf);
    }
    void push_incoming(std::vector<std::uint8_t> msg)
    {
        std::lock_guard<std::mutex> g(m_);
        incoming_.push_back(std::move(msg));
        cv_.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
        cv_.notify_all();
    }
    std::vector<SentHostMessage> take_sent()
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<SentHostMessage> out(sent_.begin(), sent_.end());
        sent_.clear();
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> incoming_;
    std::deque<SentHostMessage> sent_;
    bool closed_ = false;
};

}  // namespace taq
