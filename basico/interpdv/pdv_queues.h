// The module's PDV queues on the switch: the request queue it serves and the
// reply queue the switch serves. One object per process, built by main and
// bound by inicia_comunicacao_pdv during start-up.
//
// Replies never make their sender wait. A reply goes out on the caller's
// thread only when nothing waits before it and the reply queue can take it
// at once (one datagram, room in the queue); otherwise it joins a line that
// the queue's own sending thread delivers in order, retrying a broken queue
// every pause (200 ms). A reply waits in the line at most 20 pauses (4 s);
// one that is still undelivered then is dropped with an audit line. The line
// is bounded (4096 replies, 16 MiB); a reply that finds it full is dropped
// the same way. From the first failed write until the next delivery the
// queue is "away": the drops of that outage are counted, and when the queue
// comes back (or the module ends first) one operator message gives the
// count. Nothing that waits is ever under the caller's locks.
#pragma once

#include "interpdv/pdv_channel.h"
#include "monitor/basico_meta.h"
#include "msgqueue/msgqueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    // Told while start-up waits for the switch's reply queue: the queue's
    // name, the status of the last attempt to open it and how long the wait
    // has lasted (rc QX_OK: the queue is open, after a wait that was told).
    // Called on the waiting thread, without the send lock.
    using WaitReport = std::function<void(const std::string& queue, int rc, std::chrono::milliseconds waited)>;

    PdvQueues();
    ~PdvQueues() override;
    PdvQueues(const PdvQueues&) = delete;
    PdvQueues& operator=(const PdvQueues&) = delete;

    void set_fail_function(FailFunction f) { fail_ = std::move(f); }
    // Pause between attempts (200 ms in production); a reply waits at most
    // 20 pauses.
    void set_retry_pause(std::chrono::milliseconds p) { pause_ = p; }
    // While start-up waits for the reply queue, report is told every `every`
    // (10 s in production), the first time once `every` has passed.
    void set_wait_report(WaitReport report, std::chrono::milliseconds every = std::chrono::seconds(10))
    {
        wait_report_ = std::move(report);
        wait_report_every_ = every;
    }
    // Bounds of the line of waiting replies (4096 replies, 16 MiB).
    void set_line_limits(std::size_t replies, std::size_t bytes)
    {
        std::lock_guard<std::mutex> g(line_m_);
        line_max_replies_ = replies;
        line_max_bytes_ = bytes;
    }

    // Binds the module to its queues: creates the request queue, then waits
    // (200 ms steps, without limit, told to the wait report) for the
    // switch's reply queue and sends control request 4096. Returns early only
    // when shutdown() is called.
    void inicia_comunicacao_pdv(const QX_BASICO_META& meta, std::size_t size);
    // Blocks until a request arrives; returns its length, or 0 once
    // shutdown() was called.
    std::uint16_t recebe_pdv(std::uint8_t* buffer, std::size_t capacity);
    // Frames and sends one reply; failures are audited, never returned.
    void EnviaMensagemPdv(const std::uint8_t* record, std::uint16_t length);
    // One attempt at a reply-queue operation (control 0: data write), under
    // the PDV send lock.
    int EnviaPdvQueue(int control, const void* data, std::uint32_t length);
    // The only caller of EnviaPdvQueue: sends at once when the queue can take
    // the message without waiting, else puts it in the line of the sending
    // thread. 0 when sent or waiting; QX_ENOBUFS when the line was full and
    // the message was dropped. After close_replies(): one attempt at once.
    int serialised_send(int control, const void* data, std::uint32_t length);

    // PdvChannel
    std::size_t receive(std::span<std::uint8_t> buf) override;
    std::size_t try_receive(std::span<std::uint8_t> buf) override;
    void send(std::span<const std::uint8_t> reply) override;

    // Ends a blocked recebe_pdv and the reply-queue wait of start-up.
    void shutdown();
    // Ends the sending thread: what waits in the line gets one more attempt
    // while the queue takes it, the rest is dropped, and an outage that is
    // still on is reported. Called at the end of the process, once the
    // threads that reply have ended (and by the destructor).
    void close_replies();
    // Replies waiting in the line, the one being sent included (reports,
    // tests).
    std::size_t waiting() const;

    const std::string& request_name() const { return request_name_; }
    const std::string& reply_name() const { return reply_name_; }
    int create_flags() const { return create_flags_; }
    int open_flags() const { return open_flags_; }
    bool full_audit() const { return full_audit_; }

private:
    // A message in the line: the control request or the framed reply.
    struct Waiting {
        int control = 0;
        std::vector<std::uint8_t> bytes;  // zeroed when it leaves the line
        std::chrono::steady_clock::time_point deadline;
        bool retried_at_once = false;
    };

    void fail(std::string_view message);
    std::uint16_t receive_request(std::uint8_t* buffer, std::size_t capacity, bool wait);
    // Under send_lock_: the queue is open and takes a message of length
    // bytes as one datagram without waiting.
    bool can_send_now(std::uint32_t length);
    // Under line_m_. Texts for the audit (and the operator) are collected in
    // reports and written once the lock is released.
    struct Report {
        std::string text;
        bool to_operator = false;
    };
    void note_failure_locked(int rc, std::vector<Report>& reports);
    void note_delivery_locked(std::vector<Report>& reports);
    void drop_locked(Waiting& w, const char* why, std::vector<Report>& reports);
    void outage_report_locked(bool at_end, std::vector<Report>& reports);
    static void write_reports(std::vector<Report>& reports);
    bool start_sender_locked();
    void sender_loop();

    FailFunction fail_;
    std::chrono::milliseconds pause_{200};
    WaitReport wait_report_;
    std::chrono::milliseconds wait_report_every_{10000};
    std::string request_name_;
    std::string reply_name_;
    int create_flags_ = 0x41;
    int open_flags_ = 0x41;
    bool full_audit_ = false;
    bool console_trace_ = false;
    // The PDV send lock: held for one attempt at a time, never across a
    // pause. Taken after line_m_ when both are held.
    std::mutex send_lock_;
    bool reopen_ = false;         // under send_lock_
    QX_MSGQUEUE request_ = nullptr;
    QX_MSGQUEUE reply_ = nullptr;  // under send_lock_
    std::atomic<bool> shut_{false};

    // The line of waiting messages and the state of the reply queue.
    mutable std::mutex line_m_;
    std::condition_variable line_cv_;
    std::deque<Waiting> line_;
    std::size_t line_bytes_ = 0;
    std::size_t line_max_replies_ = 4096;
    std::size_t line_max_bytes_ = 16u << 20;
    bool sending_ = false;   // the sending thread holds a message taken from the line
    bool closing_ = false;
    bool closed_ = false;
    bool away_ = false;      // a write failed and none succeeded since
    std::chrono::steady_clock::time_point away_since_;
    std::uint64_t dropped_ = 0;  // replies dropped in this outage
    std::thread sender_;
};

}  // namespace taq
