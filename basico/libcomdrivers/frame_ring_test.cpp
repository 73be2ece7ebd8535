/*
 * Exercises FrameRing with a fixture clock set to a known epoch second: the descriptor and byte
 * limits, frames that cross the ring's end, frames refused at once, control requests before
 * frames, enqueue times, work-buffer growth, dropping an oversized frame in dequeue_into, and
 * waking blocked threads on stop. A second thread appears only where a wait must be ended from
 * outside. Helpers build repeatable byte patterns and take one item through dequeue.
 */
#include "libcomdrivers/frame_ring.h"

#include "qx_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace taq {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Byte i is seed + 7 * i modulo 256 (seed 1 gives 1, 8, 15, ...), so frames with different seeds
// differ and bytes copied to the wrong offset show as a mismatch.
Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// The default limit of 0 makes an empty ring fail the expectation at once instead of blocking;
// only item.length bytes are compared because the work buffer may be larger than the frame.
Bytes take(FrameRing& ring, int limit_ms = 0)
{
    RingItem item;
    EXPECT_EQ(QX_OK, ring.dequeue(item, limit_ms));
    return Bytes(item.buffer.data(), item.buffer.data() + item.length);
}

struct FrameRingTest : ::testing::Test {
    // The first frame enqueued in a test carries 1'700'000'000, the value the enqueue-time test
    // expects.
    qx::ManualClock clock{qx::TimePoint{} + std::chrono::seconds(1'700'000'000)};
    FrameRing ring{clock};
};

TEST_F(FrameRingTest, HundredFramesFillTheDescriptorsAndTheNextWaitsForSpace)
{
    const Bytes f = pattern(10, 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(QX_OK, ring.enqueue(f.data(), f.size(), 0)) << i;
    // 100 frames of 10 bytes use 1000 bytes, leaving 59000 free: the 101st frame is refused for
    // lack of a descriptor, not of bytes.
    EXPECT_EQ(60000u - 1000u, ring.free_bytes());
    EXPECT_EQ(QX_ENOBUFS, ring.enqueue(f.data(), f.size(), 0));

    // A consumer that frees one descriptor lets the waiting producer in.
    std::thread consumer([&] {
        std::this_thread::sleep_for(100ms);
        take(ring);
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The consumer frees a descriptor after about 100 ms; ending well under the 2000 ms limit
    // shows the producer was woken by the dequeue rather than by its limit.
    EXPECT_EQ(QX_OK, ring.enqueue(f.data(), f.size(), 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    consumer.join();
    // 100 queued, one taken, one added: still 100.
    EXPECT_EQ(100u, ring.frames());
}

TEST_F(FrameRingTest, FrameWaitsUntilItsBytesAreFree)
{
    // 59990 bytes leave exactly 10 free, so the 20-byte frame is refused and the 10-byte frame
    // fills the ring to 0 free bytes.
    const Bytes big = pattern(59990, 3);
    ASSERT_EQ(QX_OK, ring.enqueue(big.data(), big.size(), 0));
    const Bytes twenty = pattern(20, 5);
    EXPECT_EQ(QX_ENOBUFS, ring.enqueue(twenty.data(), twenty.size(), 0));
    const Bytes ten = pattern(10, 6);
    EXPECT_EQ(QX_OK, ring.enqueue(ten.data(), ten.size(), 0));
    EXPECT_EQ(0u, ring.free_bytes());
    EXPECT_EQ(big, take(ring));
    // Taking the big frame frees 59990 bytes; the 20-byte frame now fits and comes out after the
    // 10-byte one, so order is kept.
    EXPECT_EQ(QX_OK, ring.enqueue(twenty.data(), twenty.size(), 0));
    EXPECT_EQ(ten, take(ring));
    EXPECT_EQ(twenty, take(ring));
    EXPECT_EQ(60000u, ring.free_bytes());
}

// The write offset moves by 25000 modulo 60000 (0, 25000, 50000, 15000, 40000, 5000, 30000), so
// the fifth frame crosses the end as well.
TEST_F(FrameRingTest, FramesAcrossTheEndOfTheRingStayIntact)
{
    // 25000-byte frames put the third across the end (offset 50000 + 25000).
    std::vector<Bytes> sent;
    // Taking the previous frame after each enqueue keeps at most two frames (50000 bytes) queued,
    // so every enqueue fits without waiting.
    for (std::uint8_t k = 0; k < 7; ++k) {
        sent.push_back(pattern(25000, static_cast<std::uint8_t>(k * 31 + 1)));
        ASSERT_EQ(QX_OK, ring.enqueue(sent.back().data(), sent.back().size(), 0)) << int(k);
        if (k >= 1) {
            EXPECT_EQ(sent[k - 1], take(ring)) << int(k);
        }
    }
    EXPECT_EQ(sent.back(), take(ring));
    EXPECT_EQ(60000u, ring.free_bytes());
    EXPECT_EQ(0u, ring.frames());
}

TEST_F(FrameRingTest, ImpossibleFramesAreRefusedAtOnce)
{
    const Bytes huge(60001, 1);
    const auto t0 = std::chrono::steady_clock::now();
    // Even with a 2000 ms limit both calls return at once: a 60001-byte frame could never fit and
    // an empty frame is refused, so neither waits.
    EXPECT_EQ(QX_EMSGSIZE, ring.enqueue(huge.data(), huge.size(), 2000));
    EXPECT_EQ(QX_EMSGSIZE, ring.enqueue(huge.data(), 0, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // A frame of exactly the ring's size is accepted into an empty ring.
    const Bytes whole(60000, 2);
    EXPECT_EQ(QX_OK, ring.enqueue(whole.data(), whole.size(), 0));
    EXPECT_EQ(whole, take(ring));
}

// Frame a is stamped 1'700'000'000 and b, after 7 s, 1'700'000'007; controls queued after both
// still come out first, 8192 before 4096, and the rejected 1234 is never counted, as the final
// QX_ENOENT shows.
TEST_F(FrameRingTest, ControlsComeFirstAndFramesKeepTheirEnqueueTime)
{
    const Bytes a = pattern(5, 1);
    ASSERT_EQ(QX_OK, ring.enqueue(a.data(), a.size(), 0));
    clock.advance(7s);
    const Bytes b = pattern(6, 2);
    ASSERT_EQ(QX_OK, ring.enqueue(b.data(), b.size(), 0));
    EXPECT_EQ(QX_OK, ring.enqueue_control(kDriverControl4096));
    EXPECT_EQ(QX_OK, ring.enqueue_control(kDriverControl8192));
    EXPECT_EQ(QX_EINVAL, ring.enqueue_control(1234));

    RingItem item;
    ASSERT_EQ(QX_OK, ring.dequeue(item, 0));
    EXPECT_EQ(kDriverControl8192, item.control);
    ASSERT_EQ(QX_OK, ring.dequeue(item, 0));
    EXPECT_EQ(kDriverControl4096, item.control);
    ASSERT_EQ(QX_OK, ring.dequeue(item, 0));
    EXPECT_EQ(0, item.control);
    EXPECT_EQ(1'700'000'000, item.enqueued);
    ASSERT_EQ(QX_OK, ring.dequeue(item, 0));
    EXPECT_EQ(1'700'000'007, item.enqueued);
    EXPECT_EQ(b, Bytes(item.buffer.data(), item.buffer.data() + item.length));
    EXPECT_EQ(QX_ENOENT, ring.dequeue(item, 0));
}

TEST_F(FrameRingTest, WorkBufferGrowsByTheRule)
{
    // Old size + 1024, or the frame length when that is still too small.
    struct Case {
        std::size_t frame;
        std::size_t size_after;
    };
    // Traced: 10 gives 0 + 1024 = 1024; 1024 fits; 1500 gives 1024 + 1024 = 2048; 5000 gives 2048
    // + 1024 = 3072, still too small, so 5000; 100 fits and the buffer keeps 5000.
    const Case cases[] = {{10, 1024}, {1024, 1024}, {1500, 2048}, {5000, 5000}, {100, 5000}};
    RingItem item;
    for (const Case& c : cases) {
        const Bytes f = pattern(c.frame, 9);
        ASSERT_EQ(QX_OK, ring.enqueue(f.data(), f.size(), 0));
        ASSERT_EQ(QX_OK, ring.dequeue(item, 0));
        EXPECT_EQ(c.size_after, item.buffer.size()) << c.frame;
        EXPECT_EQ(f, Bytes(item.buffer.data(), item.buffer.data() + item.length));
    }
}

TEST_F(FrameRingTest, OversizedFrameIsDroppedAndTheNextOneIsTaken)
{
    const Bytes big = pattern(50, 1), small = pattern(20, 2);
    ASSERT_EQ(QX_OK, ring.enqueue(big.data(), big.size(), 0));
    ASSERT_EQ(QX_OK, ring.enqueue(small.data(), small.size(), 0));
    Bytes out(30, 0);
    std::size_t len = 0;
    // The 50-byte frame does not fit in 30: it is removed, len reports 50 and out stays all zero.
    EXPECT_EQ(QX_EMSGSIZE, ring.dequeue_into(out.data(), out.size(), len, 0));
    EXPECT_EQ(50u, len);
    EXPECT_EQ(Bytes(30, 0), out);  // nothing of the dropped frame
    EXPECT_EQ(QX_OK, ring.dequeue_into(out.data(), out.size(), len, 0));
    EXPECT_EQ(20u, len);
    EXPECT_EQ(small, Bytes(out.begin(), out.begin() + 20));
    // Both the dropped and the delivered frame have released their bytes.
    EXPECT_EQ(60000u, ring.free_bytes());
    // A 10 ms limit waits briefly on the empty ring and then reports QX_ENOENT.
    EXPECT_EQ(QX_ENOENT, ring.dequeue_into(out.data(), out.size(), len, 10));
}

TEST_F(FrameRingTest, StopWakesBlockedProducersAndConsumers)
{
    // The full ring blocks the producer and the empty second ring blocks the consumer, each with
    // no limit.
    FrameRing other(clock);
    const Bytes f = pattern(10, 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(QX_OK, ring.enqueue(f.data(), f.size(), 0));
    int producer = -1, consumer = -1;
    std::thread p([&] { producer = ring.enqueue(f.data(), f.size(), kNoLimit); });
    std::thread c([&] {
        RingItem item;
        consumer = other.dequeue(item, kNoLimit);
    });
    // Stop holds for later waits too, so the results do not depend on both threads having reached
    // their waits within 50 ms.
    std::this_thread::sleep_for(50ms);
    ring.stop();
    other.stop();
    p.join();
    c.join();
    EXPECT_EQ(QX_ESHUTDOWN, producer);
    EXPECT_EQ(QX_ESHUTDOWN, consumer);
}

}  // namespace
}  // namespace taq
