// The module's host message exchange over the driver channels of its network
// (module number 52): envia_msg_host frames and queues a message for the
// host, RecebeMsgHostCfg waits for the next frame from the host.
#pragma once

#include "intercom/host_channel.h"
#include "libcomdrivers/driver_channels.h"
#include "libcomdrivers/host_link.h"
#include "libcomdrivers/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace taq {

// The module's network number (its module number).
constexpr int kHostNetwork = 52;
// The flags the module binds with: module-side names, queue-only.
constexpr int kHostDriverFlags = kDriverFlagModuleSide | kDriverFlagQueueOnly;

// Options of RecebeMsgHostCfg.
constexpr int kRecebeAudit = 0x01;       // audit the frame (kind 52)
constexpr int kRecebeWholeFrame = 0x02;  // return the frame with its 9-byte header

// Builds the frame (type, the 8-character header, the message), audits the
// plain message as kind 51 with the calling thread's host-side masking
// ranges, scrambles it when the mode is on and queues it for network 52.
// A frame that is not queued (the EnviaDriver result: 0 ring full, -1 no
// channel) is traced as "Erro %d envio Host" and lost.
void envia_msg_host(DriverChannels& channels, std::uint8_t type, std::string_view header8,
                    const std::uint8_t* msg, std::size_t length);

// Handles one frame received from the driver, in place: sets the scrambling
// mode from its flags byte, unscrambles the message when bit 7 is set, audits
// the frame (options bit 0) and copies the message (or the whole frame,
// options bit 1) to out. Returns the bytes copied; -1 when the frame is
// shorter than its 9-byte header or does not fit out (nothing is copied and
// the mode is left alone).
int take_host_frame(ScramblingMode& mode, std::uint8_t* frame, std::size_t length, std::uint8_t* out,
                    std::size_t capacity, int options);

// Waits for the next usable frame from network 52's driver and returns the
// bytes placed in buffer (see take_host_frame). Frames that are too short or
// too long for buffer are dropped with a trace and the wait goes on. Returns
// 0 when the channels stop or memory runs out.
std::uint16_t RecebeMsgHostCfg(DriverChannels& channels, std::uint8_t* buffer, std::size_t capacity,
                               int options);
// The same with the caller's work buffer for the frame, kept between calls
// (grown when too small): a receiver that calls for every message spares an
// allocation and the zeroing of a whole buffer per message. The frame's bytes
// are zeroed in it before the call returns.
std::uint16_t RecebeMsgHostCfg(DriverChannels& channels, std::uint8_t* buffer, std::size_t capacity,
                               int options, SecretBytes& work);

// HostChannel on the driver channels of network 52.
class DriverHostChannel final : public HostChannel {
public:
    explicit DriverHostChannel(DriverChannels& channels) : channels_(channels) {}
    // envia_msg_host.
    void send(std::uint8_t type, std::string_view header8, std::span<const std::uint8_t> msg) override;
    // RecebeMsgHostCfg with options 1: the message only, audited.
    std::size_t receive(std::span<std::uint8_t> buf) override;
    std::size_t try_receive(std::span<std::uint8_t> buf) override;
    // Told of every message received from the host (set before the first
    // receive).
    void set_link_alarm(HostLinkAlarm* link) { link_ = link; }

private:
    std::size_t heard(std::size_t n);

    DriverChannels& channels_;
    HostLinkAlarm* link_ = nullptr;
    std::mutex receive_m_;   // one receiver at a time uses the work buffer
    SecretBytes work_;
};

}  // namespace taq
