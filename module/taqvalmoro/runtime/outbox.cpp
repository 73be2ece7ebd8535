/*
 * Holds back each thread's outgoing PDV replies and host messages between hold() and release().
 * When a group sync is on, it hands them to one sending thread, which syncs the disk once per
 * batch before sending. PdvSide and HostSide offer each send first to defer(), then to
 * queue_unheld(), and only then to the real channel. Held messages live in held_ under m_. The
 * sending thread's queue and its two counters live under q_m_, and flush() compares those
 * counters.
 */
#include "runtime/outbox.h"

#include "qx_file.h"

#include <algorithm>

namespace taq {

Outbox::Outbox(PdvChannel& pdv, HostChannel& host, qx::SyncGroup* sync)
    : pdv_side_(*this, pdv), host_side_(*this, host), sync_(sync)
{
    // The sending thread exists only if syncing at construction; the destructor and flush() test
    // joinable() to tell the two modes apart.
    if (syncing()) sender_ = std::thread([this] { sender(); });
}

Outbox::~Outbox()
{
    if (!sender_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(q_m_);
        // stop_ is set under q_m_ so the sender's wait cannot miss it; the sender still empties
        // the queue before it returns.
        stop_ = true;
    }
    q_cv_.notify_all();
    sender_.join();
}

void Outbox::hold()
{
    const auto me = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(m_);
    // A second hold() by the same thread adds nothing, so one release() ends it.
    for (const Held& h : held_)
        if (h.thread == me) return;
    held_.push_back({me, {}});
}

bool Outbox::defer(bool to_host, std::uint8_t type, std::string_view header, std::span<const std::uint8_t> bytes)
{
    const auto me = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(m_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.thread == me; });
    if (it == held_.end()) return false;
    it->messages.push_back(
        {to_host, type, std::string(header), {bytes.begin(), bytes.end()}, audit_mask_ranges(to_host ? 1 : 0)});
    return true;
}

bool Outbox::queue_unheld(bool to_host, std::uint8_t type, std::string_view header,
                          std::span<const std::uint8_t> bytes)
{
    if (!syncing()) return false;
    std::vector<Pending> one;
    one.push_back(
        {to_host, type, std::string(header), {bytes.begin(), bytes.end()}, audit_mask_ranges(to_host ? 1 : 0)});
    enqueue(std::move(one));
    return true;
}

void Outbox::wait_for_disk()
{
    if (sync_ == nullptr) return;
    const QxStatus s = sync_->sync();
    if (s == QX_OK) return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(failure_m_);
        // The same status within a minute of the last report is not told again, while a different
        // status is told at once: two failures of one status 30 s apart give one report.
        if (s == told_failure_ && now - told_at_ < std::chrono::minutes(1)) return;
        told_failure_ = s;
        told_at_ = now;
    }
    TQ_TRACE_AUDIT(kModuleContext, "Outbox",
                   "Erro ao gravar no disco (" + std::string(qx_status_name(s)) +
                       "): transacoes ja respondidas podem se perder numa queda de energia; verificar o disco");
}

void Outbox::send_all(std::vector<Pending>& messages)
{
    // Each message is audited with the ranges it was sent with; the
    // thread's own ranges are left as they were.
    const std::vector<MaskRange> pdv_ranges = audit_mask_ranges(0), host_ranges = audit_mask_ranges(1);
    for (Pending& p : messages) {
        audit_mask_set(p.to_host ? 1 : 0, p.ranges);
        if (p.to_host)
            host_side_.real().send(p.type, p.header, p.bytes);
        else
            pdv_side_.real().send(p.bytes);
        qx::secure_zero(p.bytes.data(), p.bytes.size());
    }
    audit_mask_set(0, pdv_ranges);
    audit_mask_set(1, host_ranges);
}

void Outbox::release()
{
    const auto me = std::this_thread::get_id();
    std::vector<Pending> out;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.thread == me; });
        if (it == held_.end()) return;
        // Swapping the messages out under m_ and sending after the lock is dropped keeps channel
        // sends, and any wait in enqueue(), outside m_.
        out.swap(it->messages);
        held_.erase(it);
    }
    if (out.empty()) return;
    if (syncing()) {
        enqueue(std::move(out));
        return;
    }
    send_all(out);
}

void Outbox::enqueue(std::vector<Pending>&& messages)
{
    std::unique_lock<std::mutex> g(q_m_);
    // A whole batch is appended once the queue is below kMaxQueued, so the queue may pass the cap
    // by up to one batch.
    room_cv_.wait(g, [&] { return queue_.size() < kMaxQueued || stop_; });
    for (Pending& p : messages) queue_.push_back(std::move(p));
    // Moved-from elements still count in messages.size(), so this adds the number just queued.
    queued_total_ += messages.size();
    g.unlock();
    q_cv_.notify_one();
}

void Outbox::sender()
{
    std::vector<Pending> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(q_m_);
            q_cv_.wait(g, [&] { return !queue_.empty() || stop_; });
            // After stop the wait still returns while messages remain, so every queued batch is
            // sent before the thread ends.
            if (queue_.empty()) return;   // stopped with nothing left
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        // Room is signalled as soon as the queue is emptied, before the slow sync and sends.
        room_cv_.notify_all();
        // Every message of the batch was queued after the records it
        // depends on were written: one sync covers them all.
        wait_for_disk();
        send_all(batch);
        {
            std::lock_guard<std::mutex> g(q_m_);
            sent_total_ += batch.size();
        }
        batch.clear();
        // Also wakes flush(), which waits on this condition variable for sent_total_ to reach its
        // target.
        room_cv_.notify_all();
    }
}

void Outbox::flush()
{
    // Without a sending thread every send already went out on its caller's thread, so there is
    // nothing to wait for.
    if (!sender_.joinable()) return;
    std::unique_lock<std::mutex> g(q_m_);
    // Only messages queued before this call count: with queued_total_ at 5, flush returns once
    // sent_total_ reaches 5, even if more arrive meanwhile.
    const std::uint64_t target = queued_total_;
    room_cv_.wait(g, [&] { return sent_total_ >= target; });
}

}  // namespace taq
