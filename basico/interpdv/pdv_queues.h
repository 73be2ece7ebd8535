// The module's PDV queues on the switch: the request queue it serves and the
// reply queue the switch serves. One object per process, built by main and
// bound by inicia_comunicacao_pdv during start-up.
#pragma once

#include "interpdv/pdv_channel.h"
#include "monitor/basico_meta.h"
#include "msgqueue/msgqueue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace taq {

// A number in base 36 with the digits 0-9a-z, most significant first,
// without leading zeros, at most 4 digits (the low 4 digits of larger ones).
std::string base36_suffix(int number);

// The request and reply queue names of a module number.
std::string pdv_request_queue_name(int module_number);
std::string pdv_reply_queue_name(int module_number);

// The 16-bit frame prefix of a reply: the decimal number in the three
// characters at offset 12 (digits only; the first non-digit ends it).
std::uint16_t pdv_reply_prefix(const std::uint8_t* record, std::size_t length);

// True for the write results that mean the reply queue's owner is gone or
// was replaced (refused, no such queue, not connected).
bool pdv_peer_gone(int rc);

class PdvQueues final : public PdvChannel {
public:
    // Ends the process with a message; tests replace it (it must not return
    // to the caller: it throws or ends the process).
    using FailFunction = std::function<void(std::string_view message)>;

    PdvQueues();
    ~PdvQueues() override;
    PdvQueues(const PdvQueues&) = delete;
    PdvQueues& operator=(const PdvQueues&) = delete;

    void set_fail_function(FailFunction f) { fail_ = std::move(f); }
    // Pause between attempts (200 ms in production).
    void set_retry_pause(std::chrono::milliseconds p) { pause_ = p; }

    // Binds the module to its queues: creates the request queue, then waits
    // (200 ms steps, without limit) for the switch's reply queue and sends
    // control request 4096. Returns early only when shutdown() is called.
    void inicia_comunicacao_pdv(const QX_BASICO_META& meta, std::size_t size);
    // Blocks until a request arrives; returns its length, or 0 once
    // shutdown() was called.
    std::uint16_t recebe_pdv(std::uint8_t* buffer, std::size_t capacity);
    // Frames and sends one reply; failures are traced, never returned.
    void EnviaMensagemPdv(const std::uint8_t* record, std::uint16_t length);
    // One attempt at a reply-queue operation (control 0: data write).
    int EnviaPdvQueue(int control, const void* data, std::uint32_t length);
    // The only caller of EnviaPdvQueue: up to 20 attempts under the send lock.
    int serialised_send(int control, const void* data, std::uint32_t length);

    // PdvChannel
    std::size_t receive(std::span<std::uint8_t> buf) override;
    std::size_t try_receive(std::span<std::uint8_t> buf) override;
    void send(std::span<const std::uint8_t> reply) override;

    // Ends a blocked recebe_pdv and the reply-queue wait of start-up.
    void shutdown();

    const std::string& request_name() const { return request_name_; }
    const std::string& reply_name() const { return reply_name_; }
    int create_flags() const { return create_flags_; }
    int open_flags() const { return open_flags_; }
    bool full_audit() const { return full_audit_; }

private:
    void fail(std::string_view message);
    std::uint16_t receive_request(std::uint8_t* buffer, std::size_t capacity, bool wait);

    FailFunction fail_;
    std::chrono::milliseconds pause_{200};
    std::string request_name_;
    std::string reply_name_;
    int create_flags_ = 0x41;
    int open_flags_ = 0x41;
    bool full_audit_ = false;
    bool console_trace_ = false;
    std::mutex send_lock_;        // the PDV send lock
    bool reopen_ = false;         // under send_lock_
    QX_MSGQUEUE request_ = nullptr;
    QX_MSGQUEUE reply_ = nullptr;  // under send_lock_
    std::atomic<bool> shut_{false};
};

}  // namespace taq
