// The in-memory ring of one driver channel: a 60000-byte circle of frame
// bytes with at most 100 frames in flight, plus pending control requests on a
// sending channel. Producers and the channel's thread meet here, so senders
// never touch the queue and a slow driver only delays delivery.
//
// Frame bytes are copied in and out with wrap-around at the end of the ring;
// bytes of a frame that has been taken out are zeroed at once, since host
// messages carry card data.
#pragma once

#include "libcomdrivers/secret_bytes.h"
#include "qx_clock.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace taq {

constexpr std::size_t kRingBytes = 60000;
constexpr std::size_t kRingSlots = 100;
// Control requests that a sending channel may queue.
constexpr int kDriverControl4096 = 4096;
constexpr int kDriverControl8192 = 8192;
// Wait limit meaning "no limit".
constexpr int kNoLimit = -1;

// One item taken out of a ring. The work buffer is kept between dequeues and
// grows when a frame does not fit (old size + 1024, or the frame length when
// that is still too small).
struct RingItem {
    int control = 0;             // 0 for a frame, else 4096 or 8192
    std::size_t length = 0;      // frame bytes in buffer
    std::int64_t enqueued = 0;   // enqueue time, seconds since the epoch
    SecretBytes buffer;          // work buffer
    // Zeroes the frame bytes and forgets the item; the buffer stays.
    void clear();
};

class FrameRing {
public:
    explicit FrameRing(const qx::Clock& clock);
    ~FrameRing();
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // Copies a frame in, waiting up to limit_ms (kNoLimit: for ever) while
    // the ring lacks the bytes or a free descriptor. QX_OK; QX_ENOBUFS when
    // still full at the limit; QX_EMSGSIZE for an empty frame or one larger
    // than the whole ring (it could never fit); QX_ESHUTDOWN once stopped.
    int enqueue(const std::uint8_t* frame, std::size_t length, int limit_ms);
    // Counts one pending control request (4096 or 8192; QX_EINVAL otherwise).
    int enqueue_control(int control);

    // Takes the next item: a pending 8192 control, then a pending 4096
    // control, then the frame at the head, waiting up to limit_ms for one.
    // QX_OK; QX_ENOENT when nothing arrived in time; QX_ENOMEM when the work
    // buffer cannot grow (the frame stays queued); QX_ESHUTDOWN once stopped.
    int dequeue(RingItem& item, int limit_ms);
    // Takes the frame at the head straight into buf (controls are not
    // considered). QX_OK with length set; QX_EMSGSIZE when the frame is longer
    // than capacity: it is taken out and dropped, length tells its size;
    // QX_ENOENT and QX_ESHUTDOWN as for dequeue.
    int dequeue_into(std::uint8_t* buf, std::size_t capacity, std::size_t& length, int limit_ms);

    // Wakes every waiter; all later waits end with QX_ESHUTDOWN.
    void stop();

    // False when the ring's bytes could not be allocated.
    bool ready() const { return ring_.ok(); }
    std::size_t free_bytes() const;
    std::size_t frames() const;
    int pending_controls() const;

private:
    struct Descriptor {
        std::size_t offset = 0;
        std::size_t length = 0;
        std::int64_t enqueued = 0;
    };

    // Waits on cv until ready() holds, the limit passes (QX_ETIMEDOUT) or the
    // ring is stopped (QX_ESHUTDOWN).
    template <class Ready>
    int wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int& waiters, int limit_ms,
             Ready ready);
    bool fits(std::size_t length) const;
    void copy_in(std::size_t offset, const std::uint8_t* src, std::size_t n);
    // Copies a frame out (when dst is given) and zeroes its ring bytes.
    void take_out(std::size_t offset, std::uint8_t* dst, std::size_t n);
    void pop_head_locked();

    const qx::Clock& clock_;
    mutable std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    int empty_waiters_ = 0, full_waiters_ = 0;
    bool stopped_ = false;
    SecretBytes ring_;
    std::size_t write_offset_ = 0;
    std::size_t free_ = kRingBytes;
    std::array<Descriptor, kRingSlots> slots_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    int pending_4096_ = 0;
    int pending_8192_ = 0;
};

}  // namespace taq
