// Test helpers of the driver channels: an in-process queue transport that
// records what the channel threads do, and a trace handler that keeps the
// trace texts and audit records of a test.
#pragma once

#include "libcomdrivers/queue_transport.h"
#include "qx_status.h"
#include "rot_arqs/trace.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace taq::drvtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A driver frame: flags byte, 8-character header, message.
inline Bytes frame_bytes(std::uint8_t flags, std::string_view header8, std::string_view msg)
{
    // Header and message are appended as given, so a header of other than 8 characters shifts
    // where the message starts.
    Bytes f{flags};
    f.insert(f.end(), header8.begin(), header8.end());
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
}

// What a channel thread did on the fake transport.
struct QueueEvent {
    // Also "open-failed", "write-failed" and "control-waiting". create and open store their flags
    // in control, and control events store the request.
    std::string op;  // "create", "open", "write", "control", "close"
    std::string name;
    int control = 0;
    Bytes bytes;
};

// All state lives under m_. Each change a waiter may need notifies cv_, so read, write_control and
// wait_until all wake on that one variable: an event recorded, a read pushed or taken, a handle
// shut, or a control released. Pushed reads form one queue shared by all handles.
class FakeTransport final : public QueueTransport {
public:
    // While false, open() fails as if the driver had not created its queue.
    void set_driver_present(bool on)
    {
        std::lock_guard<std::mutex> g(m_);
        driver_present_ = on;
    }
    // The next n writes of frames fail with code.
    void fail_writes(int n, int code)
    {
        // Only write counts down, and write_control never fails. Each failed write is recorded as
        // "write-failed" without its bytes.
        std::lock_guard<std::mutex> g(m_);
        failing_writes_ = n;
        write_failure_ = code;
    }
    // The next read result of the receive queue: a message, or a bare code.
    void push_read(Bytes msg, int code = QX_OK)
    {
        std::lock_guard<std::mutex> g(m_);
        reads_.push_back({std::move(msg), code});
        cv_.notify_all();
    }
    std::vector<QueueEvent> events() const
    {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    int count(const std::string& op) const
    {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (const auto& e : events_) n += e.op == op;
        return n;
    }
    std::size_t pending_reads() const
    {
        std::lock_guard<std::mutex> g(m_);
        return reads_.size();
    }
    // Waits up to 5 s for pred() (evaluated under the lock).
    bool wait_until(const std::function<bool(const std::vector<QueueEvent>&)>& pred)
    {
        // Returns false after 5 s if pred is still false. pred runs on each wake-up with events_
        // itself while m_ is held, so it must not call events() or count(), which would lock m_ a
        // second time.
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return pred(events_); });
    }
    bool wait_count(const std::string& op, int n)
    {
        return wait_until([&](const std::vector<QueueEvent>& ev) {
            int k = 0;
            for (const auto& e : ev) k += e.op == op;
            return k >= n;
        });
    }

    int create(QueueHandle* out, const std::string& name, int flags) override
    {
        // Succeeds whatever set_driver_present says: only open models a missing driver.
        std::lock_guard<std::mutex> g(m_);
        record({"create", name, flags, {}});
        *out = new_handle(name);
        return QX_OK;
    }
    int open(QueueHandle* out, const std::string& name, int flags) override
    {
        std::lock_guard<std::mutex> g(m_);
        *out = nullptr;
        // out is nulled before the check, so a failed open leaves no old handle behind.
        if (!driver_present_) {
            record({"open-failed", name, flags, {}});
            return QX_ENOENT;
        }
        record({"open", name, flags, {}});
        *out = new_handle(name);
        return QX_OK;
    }
    int read(QueueHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len) override
    {
        std::unique_lock<std::mutex> lk(m_);
        Handle* hd = static_cast<Handle*>(h);
        // Blocks with no timeout. Shutdown of this handle ends the wait and takes precedence over
        // queued reads, which stay queued.
        cv_.wait(lk, [&] { return hd->shut || !reads_.empty(); });
        *out_len = 0;
        if (hd->shut) return QX_ESHUTDOWN;
        return take_locked(buffer, capacity, out_len);
    }
    int try_read(QueueHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len) override
    {
        // Same results as read without waiting, plus QX_EAGAIN when nothing is queued.
        std::unique_lock<std::mutex> lk(m_);
        Handle* hd = static_cast<Handle*>(h);
        *out_len = 0;
        if (hd->shut) return QX_ESHUTDOWN;
        if (reads_.empty()) return QX_EAGAIN;
        return take_locked(buffer, capacity, out_len);
    }
    int write(QueueHandle h, const std::uint8_t* data, std::uint32_t length) override
    {
        std::lock_guard<std::mutex> g(m_);
        if (failing_writes_ > 0) {
            --failing_writes_;
            record({"write-failed", static_cast<Handle*>(h)->name, 0, {}});
            return write_failure_;
        }
        record({"write", static_cast<Handle*>(h)->name, 0, Bytes(data, data + length)});
        return QX_OK;
    }
    // While held, a write of that control request waits (recorded as
    // "control-waiting") until release_control().
    void hold_control(int control)
    {
        std::lock_guard<std::mutex> g(m_);
        // 0 means nothing is held, so control 0 can never be held.
        held_control_ = control;
    }
    void release_control()
    {
        std::lock_guard<std::mutex> g(m_);
        held_control_ = 0;
        cv_.notify_all();
    }
    int write_control(QueueHandle h, int control) override
    {
        std::unique_lock<std::mutex> lk(m_);
        // The wait ends when held_control_ changes, through release_control or through holding
        // another value. The request is then recorded as a normal "control".
        if (held_control_ != 0 && control == held_control_) {
            record({"control-waiting", static_cast<Handle*>(h)->name, control, {}});
            cv_.wait(lk, [&] { return held_control_ != control; });
        }
        record({"control", static_cast<Handle*>(h)->name, control, {}});
        return QX_OK;
    }
    void close(QueueHandle* h) override
    {
        std::lock_guard<std::mutex> g(m_);
        // Only records the close and nulls the caller's copy; the Handle itself stays in handles_.
        record({"close", static_cast<Handle*>(*h)->name, 0, {}});
        *h = nullptr;
    }
    void shutdown(QueueHandle h) override
    {
        std::lock_guard<std::mutex> g(m_);
        // Marks only this handle: a read blocked on it returns QX_ESHUTDOWN, while other handles
        // keep reading.
        static_cast<Handle*>(h)->shut = true;
        cv_.notify_all();
    }

private:
    struct Handle {
        std::string name;
        bool shut = false;
    };
    struct Read {
        Bytes msg;
        int code = QX_OK;
    };
    // The first pushed read, under m_ with one waiting.
    int take_locked(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len)
    {
        // The read is consumed before any check, so an oversized message is lost and not offered
        // again.
        Read r = std::move(reads_.front());
        reads_.pop_front();
        cv_.notify_all();
        // A bare error code leaves out_len at 0 and the buffer untouched. QX_NEGREQUEST still
        // hands over its message along with that code.
        if (r.code != QX_OK && r.code != QX_NEGREQUEST) return r.code;
        if (r.msg.size() > capacity) return QX_EMSGSIZE;
        for (std::size_t i = 0; i < r.msg.size(); ++i) buffer[i] = r.msg[i];
        *out_len = static_cast<std::uint32_t>(r.msg.size());
        return r.code;
    }
    QueueHandle new_handle(const std::string& name)
    {
        handles_.push_back(std::make_unique<Handle>(Handle{name, false}));
        return handles_.back().get();
    }
    void record(QueueEvent e)
    {
        events_.push_back(std::move(e));
        cv_.notify_all();
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool driver_present_ = true;
    int failing_writes_ = 0;
    int write_failure_ = QX_OK;
    int held_control_ = 0;
    std::deque<Read> reads_;
    std::vector<QueueEvent> events_;
    std::vector<std::unique_ptr<Handle>> handles_;  // kept until the end: threads may still hold one
};

// Owned copy of one audit record's bytes and mask ranges, so a test can inspect it after the trace
// callback has returned.
struct AuditCopy {
    int kind = 0;
    Bytes data;
    std::vector<MaskRange> ranges;
};

// Registers a handler for the life of the object that keeps every trace text
// and audit record, and apart the texts of the operator messages.
class TraceCapture {
public:
    TraceCapture()
    {
        // reset drops every handler registered earlier, so only one TraceCapture collects at a
        // time. The destructor's reset also removes any handlers added in between.
        TraceRegistry::instance().reset();
        TraceHandler h;
        // The callback holds this, so the object must stay alive while registered; the
        // destructor's reset ends the registration.
        h.callback = [this](const TraceMessage& m) { return keep(m); };
        TraceRegistry::instance().add(std::move(h));
    }
    ~TraceCapture() { TraceRegistry::instance().reset(); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> g(m_);
        return texts_;
    }
    std::vector<AuditCopy> audits() const
    {
        std::lock_guard<std::mutex> g(m_);
        return audits_;
    }
    std::vector<std::string> operator_messages() const
    {
        std::lock_guard<std::mutex> g(m_);
        return operator_messages_;
    }
    bool has_text(std::string_view part) const
    {
        // Searches a snapshot taken by texts(), so m_ is not held during the search.
        for (const auto& t : texts())
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    bool wait_text(std::string_view part) const
    {
        // Polls 500 times at 10 ms, about 5 s, the same limit as FakeTransport's waits.
        for (int i = 0; i < 500; ++i) {
            if (has_text(part)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    int keep(const TraceMessage& m)
    {
        std::lock_guard<std::mutex> g(m_);
        // Messages with no component are ignored, and only the first component is examined.
        if (m.chain.empty()) return QX_OK;
        const TraceComponent& c = m.chain.front();
        if (c.tag == TraceTag::GravaAudit) {
            AuditCopy a;
            a.kind = c.audit_kind;
            if (c.data) a.data.assign(c.data, c.data + c.length);
            if (c.ranges) a.ranges.assign(c.ranges, c.ranges + c.range_count);
            audits_.push_back(std::move(a));
        } else {
            // Uses the component text, or the message text when the component's text is empty.
            // Operator messages land in both lists.
            texts_.push_back(c.text.empty() ? m.text : c.text);
            if (c.tag == TraceTag::EscreveMensagem) operator_messages_.push_back(texts_.back());
        }
        return QX_OK;
    }
    mutable std::mutex m_;
    std::vector<std::string> texts_;
    std::vector<AuditCopy> audits_;
    std::vector<std::string> operator_messages_;
};

}  // namespace taq::drvtest
