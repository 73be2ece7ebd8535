// The driver channels' queue operations on the switch's named message queues.
#pragma once

#include "libcomdrivers/queue_transport.h"

namespace taq {

// QueueTransport over the msgqueue library: each method hands back the library's status unchanged,
// and close and shutdown return nothing.
class MsgQueueTransport final : public QueueTransport {
public:
    int create(QueueHandle* out, const std::string& name, int flags) override;
    int open(QueueHandle* out, const std::string& name, int flags) override;
    int read(QueueHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len) override;
    int try_read(QueueHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len) override;
    int write(QueueHandle h, const std::uint8_t* data, std::uint32_t length) override;
    // Sends only a control code, with no payload bytes.
    int write_control(QueueHandle h, int control) override;
    // Takes a pointer so it can null the handle after closing.
    void close(QueueHandle* h) override;
    void shutdown(QueueHandle h) override;
};

}  // namespace taq
