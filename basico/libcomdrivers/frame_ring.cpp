/*
 * Holds frames in one circular byte buffer with a matching circle of descriptors, plus two
 * counters of pending driver control requests, all guarded by m_. enqueue copies a frame in at
 * write_offset_, wrapping across the buffer end. dequeue and dequeue_into copy the head frame out
 * and zero its bytes, and dequeue hands out pending controls first. The waiter counts let
 * notifications be skipped when nobody sleeps, and stop makes every current and later wait return
 * QX_ESHUTDOWN.
 */
#include "libcomdrivers/frame_ring.h"

#include "qx_status.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace taq {

void RingItem::clear()
{
    // Zeroes only the last frame's bytes, capped at the buffer size. The buffer itself is kept for
    // reuse.
    if (buffer.ok() && length > 0) qx::secure_zero(buffer.data(), length <= buffer.size() ? length : buffer.size());
    control = 0;
    length = 0;
    enqueued = 0;
}

FrameRing::FrameRing(const qx::Clock& clock) : clock_(clock), ring_(kRingBytes) {}

FrameRing::~FrameRing() = default;  // ring_ zeroes its bytes on release

template <class Ready>
int FrameRing::wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int& waiters, int limit_ms,
                    Ready ready)
{
    // A limit_ms of 0 only checks, a negative limit waits without end, and a positive one waits
    // until a single fixed deadline, even across spurious wakes. Once stopped, the result is
    // QX_ESHUTDOWN even if ready() holds.
    if (limit_ms == 0 && !stopped_ && !ready()) return QX_ETIMEDOUT;   // a look, no wait
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
    while (!stopped_ && !ready()) {
        ++waiters;
        if (limit_ms < 0) {
            cv.wait(lk);
            --waiters;
            continue;
        }
        const std::cv_status st = cv.wait_until(lk, deadline);
        --waiters;
        if (st == std::cv_status::timeout && !stopped_ && !ready()) return QX_ETIMEDOUT;
    }
    return stopped_ ? QX_ESHUTDOWN : QX_OK;
}

// Frames lie one after another around the ring, so total free bytes are enough for the next frame,
// as long as a descriptor slot is also free.
bool FrameRing::fits(std::size_t length) const { return free_ >= length && count_ < kRingSlots; }

void FrameRing::copy_in(std::size_t offset, const std::uint8_t* src, std::size_t n)
{
    // For example, with 10 bytes left before the end and n = 25, 10 bytes go at offset and the
    // other 15 at the start.
    const std::size_t first = n < kRingBytes - offset ? n : kRingBytes - offset;
    std::memcpy(ring_.data() + offset, src, first);
    if (n > first) std::memcpy(ring_.data(), src + first, n - first);
}

void FrameRing::take_out(std::size_t offset, std::uint8_t* dst, std::size_t n)
{
    const std::size_t first = n < kRingBytes - offset ? n : kRingBytes - offset;
    // A null dst discards the frame; its bytes are zeroed either way.
    if (dst) {
        std::memcpy(dst, ring_.data() + offset, first);
        if (n > first) std::memcpy(dst + first, ring_.data(), n - first);
    }
    qx::secure_zero(ring_.data() + offset, first);
    if (n > first) qx::secure_zero(ring_.data(), n - first);
}

int FrameRing::enqueue(const std::uint8_t* frame, std::size_t length, int limit_ms)
{
    if (length == 0 || length > kRingBytes || frame == nullptr) return QX_EMSGSIZE;
    std::unique_lock<std::mutex> lk(m_);
    if (!ring_.ok()) return QX_ENOMEM;
    const int r = wait(lk, not_full_, full_waiters_, limit_ms, [&] { return fits(length); });
    // A timeout is reported as QX_ENOBUFS, with both status names printed on stderr.
    if (r == QX_ETIMEDOUT) {
        std::fprintf(stderr, "\n%s %s\n", qx_status_name(QX_ENOBUFS).data(), qx_status_name(r).data());
        return QX_ENOBUFS;
    }
    if (r != QX_OK) return r;
    // Slot head_ + count_, wrapped, is the first free descriptor.
    Descriptor& d = slots_[(head_ + count_) % kRingSlots];
    d.offset = write_offset_;
    d.length = length;
    d.enqueued = clock_.seconds();
    copy_in(write_offset_, frame, length);
    free_ -= length;
    write_offset_ = (write_offset_ + length) % kRingBytes;
    ++count_;
    if (empty_waiters_ > 0) not_empty_.notify_all();
    return QX_OK;
}

int FrameRing::enqueue_control(int control)
{
    std::lock_guard<std::mutex> g(m_);
    // Other values are refused. Controls take no ring space and never wait.
    if (control == kDriverControl4096)
        ++pending_4096_;
    else if (control == kDriverControl8192)
        ++pending_8192_;
    else
        return QX_EINVAL;
    if (empty_waiters_ > 0) not_empty_.notify_all();
    return QX_OK;
}

void FrameRing::pop_head_locked()
{
    Descriptor& d = slots_[head_];
    free_ += d.length;
    d = Descriptor{};
    head_ = (head_ + 1) % kRingSlots;
    --count_;
    if (full_waiters_ > 0) not_full_.notify_all();
}

int FrameRing::dequeue(RingItem& item, int limit_ms)
{
    std::unique_lock<std::mutex> lk(m_);
    item.clear();
    const int r = wait(lk, not_empty_, empty_waiters_, limit_ms,
                       [&] { return count_ > 0 || pending_4096_ > 0 || pending_8192_ > 0; });
    if (r == QX_ETIMEDOUT) return QX_ENOENT;
    if (r != QX_OK) return r;
    // 8192 goes before 4096, and both go before any frame, whatever order they were queued in.
    if (pending_8192_ > 0) {
        --pending_8192_;
        item.control = kDriverControl8192;
        return QX_OK;
    }
    if (pending_4096_ > 0) {
        --pending_4096_;
        item.control = kDriverControl4096;
        return QX_OK;
    }
    // Copied, since pop_head_locked resets the slot.
    const Descriptor d = slots_[head_];
    if (item.buffer.size() < d.length) {
        // Grows by at least 1024: a 300-byte frame into an empty buffer gets 1024, and a 3000-byte
        // frame into a 1024-byte buffer gets 3000. If allocation fails, the frame stays queued.
        std::size_t grown = item.buffer.size() + 1024;
        if (grown < d.length) grown = d.length;
        SecretBytes bigger(grown);
        if (!bigger.ok()) return QX_ENOMEM;
        item.buffer = std::move(bigger);
    }
    take_out(d.offset, item.buffer.data(), d.length);
    item.length = d.length;
    item.enqueued = d.enqueued;
    pop_head_locked();
    return QX_OK;
}

int FrameRing::dequeue_into(std::uint8_t* buf, std::size_t capacity, std::size_t& length, int limit_ms)
{
    std::unique_lock<std::mutex> lk(m_);
    length = 0;
    // Pending controls are ignored here. A frame that does not fit is still removed and zeroed,
    // and length reports its size along with QX_EMSGSIZE.
    const int r = wait(lk, not_empty_, empty_waiters_, limit_ms, [&] { return count_ > 0; });
    if (r == QX_ETIMEDOUT) return QX_ENOENT;
    if (r != QX_OK) return r;
    const Descriptor d = slots_[head_];
    length = d.length;
    const bool fits_caller = buf != nullptr && d.length <= capacity;
    take_out(d.offset, fits_caller ? buf : nullptr, d.length);
    pop_head_locked();
    return fits_caller ? QX_OK : QX_EMSGSIZE;
}

void FrameRing::stop()
{
    std::lock_guard<std::mutex> g(m_);
    stopped_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
}

std::size_t FrameRing::free_bytes() const
{
    std::lock_guard<std::mutex> g(m_);
    return free_;
}

std::size_t FrameRing::frames() const
{
    std::lock_guard<std::mutex> g(m_);
    return count_;
}

int FrameRing::pending_controls() const
{
    std::lock_guard<std::mutex> g(m_);
    return pending_4096_ + pending_8192_;
}

}  // namespace taq
