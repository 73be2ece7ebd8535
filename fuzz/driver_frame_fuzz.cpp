// Arbitrary bytes as a frame from the host driver: through the receiving ring
// (with the capacity + 9 rule of the host thread), the received-frame handling
// of RecebeMsgHostCfg (mode switch, unscrambling, copy out) and a scramble /
// unscramble round trip. The first input byte chooses the options and the
// caller's capacity.
#include "intercom/host_driver.h"
#include "libcomdrivers/driver_frame.h"
#include "libcomdrivers/frame_ring.h"
#include "qx_clock.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const int options = data[0] & 0x03;
    const std::size_t capacity = static_cast<std::size_t>(data[0] >> 2) * 4;  // 0..252
    const std::uint8_t* frame_in = data + 1;
    const std::size_t n = size - 1;

    // Round trip of the scrambling on the raw bytes.
    std::vector<std::uint8_t> copy(frame_in, frame_in + n);
    taq::drvframe::scramble(copy.data(), copy.size());
    taq::drvframe::unscramble(copy.data(), copy.size());
    if (n > 0 && std::memcmp(copy.data(), frame_in, n) != 0) std::abort();

    // The frame through the ring as the receiving thread and RecebeDriver
    // move it.
    static qx::ManualClock clock;
    taq::FrameRing ring(clock);
    if (ring.enqueue(frame_in, n, 0) != 0) return 0;
    const std::size_t frame_cap = (options & taq::kRecebeWholeFrame) ? capacity : capacity + 9;
    std::vector<std::uint8_t> frame(frame_cap + 1);
    std::size_t len = 0;
    if (ring.dequeue_into(frame.data(), frame_cap, len, 0) != 0) return 0;

    std::vector<std::uint8_t> out(capacity);
    taq::ScramblingMode mode;
    const int got = taq::take_host_frame(mode, frame.data(), len, out.data(), out.size(), options);
    if (got > static_cast<int>(capacity)) std::abort();
    if (got >= 0 && mode.on() != taq::drvframe::flags_turn_scrambling_on(frame_in[0])) std::abort();
    return 0;
}
