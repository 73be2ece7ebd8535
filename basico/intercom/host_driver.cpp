#include "intercom/host_driver.h"

#include "libcomdrivers/driver_frame.h"
#include "libcomdrivers/secret_bytes.h"
#include "qx_status.h"
#include "rot_arqs/trace.h"

#include <cstring>
#include <vector>

namespace taq {

namespace {
// Pause after a failed receive before the next attempt.
constexpr int kRecebeRetryMs = 500;
// Largest frame built on the stack.
constexpr std::size_t kSmallFrameBytes = 4096;
}  // namespace

void envia_msg_host(DriverChannels& channels, std::uint8_t type, std::string_view header8, const std::uint8_t* msg,
                    std::size_t length)
{
    using namespace drvframe;
    if (length > 0 && msg == nullptr) length = 0;
    const std::size_t total = length + kFrameHeaderSize;
    // Frames of the usual sizes are built on the stack; larger ones on the
    // heap. Either way the bytes are zeroed before the function returns.
    std::uint8_t small[kSmallFrameBytes];
    SecretBytes large;
    if (total > sizeof small && !large.allocate(total)) {
        TQ_TRACE(kDriverContext, "envia_msg_host", "Sem memoria para o quadro do Host");
        return;
    }
    std::uint8_t* f = total > sizeof small ? large.data() : small;
    std::memset(f, 0, kFrameHeaderSize);
    f[kFlagsOffset] = type;
    // A header shorter than 8 characters is completed with zero bytes.
    std::memcpy(f + kHeaderOffset, header8.data(), header8.size() < kHeaderSize ? header8.size() : kHeaderSize);
    if (length > 0) std::memcpy(f + kMessageOffset, msg, length);

    const std::vector<MaskRange> ranges = audit_mask_ranges(1);
    qx_audit_record(kAuditHostSent, msg, length, ranges.data(), ranges.size(), kDriverContext, "envia_msg_host",
                    __FILE__, __LINE__);

    if (channels.scrambling().on()) {
        f[kFlagsOffset] = static_cast<std::uint8_t>(f[kFlagsOffset] | kScrambledBit);
        scramble(f + kMessageOffset, length);
    }
    const int r = channels.EnviaDriver(kHostNetwork, f, total);
    if (r <= 0)
        channels.report_undelivered(kHostNetwork, {f, kFrameHeaderSize}, "envia_msg_host",
                                    qx_fmt("Erro %d envio Host", r));
    qx::secure_zero(f, total);
}

int take_host_frame(ScramblingMode& mode, std::uint8_t* frame, std::size_t length, std::uint8_t* out,
                    std::size_t capacity, int options)
{
    using namespace drvframe;
    if (frame == nullptr || length < kFrameHeaderSize) return -1;
    const std::size_t n = length - kFrameHeaderSize;
    const bool whole = (options & kRecebeWholeFrame) != 0;
    const std::size_t copy = whole ? length : n;
    if (copy > capacity || (copy > 0 && out == nullptr)) return -1;

    const std::uint8_t flags = frame[kFlagsOffset];
    if ((flags & kScrambledBit) != 0) {
        mode.exchange(true);
        unscramble(frame + kMessageOffset, n);
    } else {
        // 0x7F announces scrambling for what follows; this frame is plain.
        mode.exchange(flags == kScrambleOnFlags);
    }
    if ((options & kRecebeAudit) != 0)
        qx_audit_record(kAuditHostFrame, frame, length, nullptr, 0, kDriverContext, "RecebeMsgHostCfg", __FILE__,
                        __LINE__);
    if (copy > 0) std::memcpy(out, whole ? frame : frame + kMessageOffset, copy);
    return static_cast<int>(copy);
}

std::uint16_t RecebeMsgHostCfg(DriverChannels& channels, std::uint8_t* buffer, std::size_t capacity, int options)
{
    SecretBytes work;
    return RecebeMsgHostCfg(channels, buffer, capacity, options, work);
}

namespace {

std::uint16_t receive_host_message(DriverChannels& channels, std::uint8_t* buffer, std::size_t capacity,
                                   int options, SecretBytes& frame, bool wait)
{
    using namespace drvframe;
    // Frames are at most 60000 bytes, so every result fits 16 bits.
    if (capacity > kReceiveBufferBytes) capacity = kReceiveBufferBytes;
    // With the whole frame asked for, the frame itself must fit the buffer.
    const std::size_t frame_capacity = (options & kRecebeWholeFrame) != 0 ? capacity : capacity + kFrameHeaderSize;
    // The buffer is all zeros between calls (each frame is wiped below); it
    // is only replaced when it is too small.
    if (frame.size() < frame_capacity && !frame.allocate(frame_capacity)) return 0;
    for (;;) {
        if (channels.stopping()) return 0;
        const int r = wait ? channels.RecebeDriver(kHostNetwork, frame.data(), frame_capacity, kNoLimit)
                           : channels.RecebeDriverPronto(kHostNetwork, frame.data(), frame_capacity);
        if (!wait && r <= 0) return 0;
        if (r < 0) {
            TQ_TRACE(kDriverContext, "RecebeMsgHostCfg", "Erro Recepcao Host");
            if (!channels.pause(kRecebeRetryMs)) return 0;
            continue;
        }
        // 0 without a limit: an oversized frame was dropped (traced) or the
        // channels are stopping; either way look again.
        if (r == 0) continue;
        const auto len = static_cast<std::size_t>(r);
        const int copied = take_host_frame(channels.scrambling(), frame.data(), len, buffer, capacity, options);
        if (copied < 0) {
            TQ_TRACE(kDriverContext, "RecebeMsgHostCfg", qx_fmt("Quadro de %d bytes do Host descartado", r));
            qx::secure_zero(frame.data(), len);
            continue;
        }
        qx::secure_zero(frame.data(), len);
        return static_cast<std::uint16_t>(copied);
    }
}

}  // namespace

std::uint16_t RecebeMsgHostCfg(DriverChannels& channels, std::uint8_t* buffer, std::size_t capacity, int options,
                               SecretBytes& frame)
{
    return receive_host_message(channels, buffer, capacity, options, frame, true);
}

void DriverHostChannel::send(std::uint8_t type, std::string_view header8, std::span<const std::uint8_t> msg)
{
    envia_msg_host(channels_, type, header8, msg.data(), msg.size());
}

std::size_t DriverHostChannel::receive(std::span<std::uint8_t> buf)
{
    std::lock_guard<std::mutex> g(receive_m_);
    return heard(RecebeMsgHostCfg(channels_, buf.data(), buf.size(), kRecebeAudit, work_));
}

std::size_t DriverHostChannel::try_receive(std::span<std::uint8_t> buf)
{
    std::lock_guard<std::mutex> g(receive_m_);
    return heard(receive_host_message(channels_, buf.data(), buf.size(), kRecebeAudit, work_, false));
}

std::size_t DriverHostChannel::heard(std::size_t n)
{
    if (n > 0 && link_ != nullptr) link_->answered();
    return n;
}

}  // namespace taq
