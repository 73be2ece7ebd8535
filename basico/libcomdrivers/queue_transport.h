// The queue operations a driver channel's thread needs, behind an interface
// so that the channel layer runs on the real named queues in production and
// on an in-process stand-in in tests.
#pragma once

#include "qx_status.h"

#include <cstdint>
#include <string>

namespace taq {

using QueueHandle = void*;

class QueueTransport {
public:
    virtual ~QueueTransport() = default;
    // Creates the queue as its server (reader).
    virtual int create(QueueHandle* out, const std::string& name, int flags) = 0;
    // Opens a queue that a server has created, as a client (writer).
    virtual int open(QueueHandle* out, const std::string& name, int flags) = 0;
    // Server: blocks for one message. QX_NEGREQUEST for control request 4096;
    // QX_ESHUTDOWN after shutdown().
    virtual int read(QueueHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len) = 0;
    // Server: as read() for a message already waiting; QX_EAGAIN at once when
    // none is. A transport that cannot tell says so for every call.
    virtual int try_read(QueueHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len)
    {
        (void)h, (void)buffer, (void)capacity;
        *out_len = 0;
        return QX_EAGAIN;
    }
    // Client: one ordinary message.
    virtual int write(QueueHandle h, const std::uint8_t* data, std::uint32_t length) = 0;
    // Client: an empty control request (4096 or 8192).
    virtual int write_control(QueueHandle h, int control) = 0;
    // Releases the handle and sets *h to null.
    virtual void close(QueueHandle* h) = 0;
    // Ends a read blocked on h, now or at its next wait; any thread.
    virtual void shutdown(QueueHandle h) = 0;
};

}  // namespace taq
