/*
 * Forwards each QueueTransport operation to the matching QX_MsgQueue call, converting the opaque
 * QueueHandle through the local q cast. create and open store whatever handle the call left, even
 * when it fails, so the caller must check the returned status. close always leaves the caller's
 * handle null.
 */
#include "intercom/msgqueue_transport.h"

#include "msgqueue/msgqueue.h"

namespace taq {

namespace {
QX_MSGQUEUE q(QueueHandle h) { return static_cast<QX_MSGQUEUE>(h); }
}  // namespace

int MsgQueueTransport::create(QueueHandle* out, const std::string& name, int flags)
{
    QX_MSGQUEUE h = nullptr;
    const int r = QX_MsgQueueCreate(&h, name.c_str(), flags);
    *out = h;
    return r;
}

int MsgQueueTransport::open(QueueHandle* out, const std::string& name, int flags)
{
    QX_MSGQUEUE h = nullptr;
    const int r = QX_MsgQueueOpen(&h, name.c_str(), flags);
    *out = h;
    return r;
}

int MsgQueueTransport::read(QueueHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len)
{
    return QX_MsgQueueRead(q(h), buffer, capacity, out_len);
}

int MsgQueueTransport::try_read(QueueHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* out_len)
{
    return QX_MsgQueueTryRead(q(h), buffer, capacity, out_len);
}

int MsgQueueTransport::write(QueueHandle h, const std::uint8_t* data, std::uint32_t length)
{
    return QX_MsgQueueWrite(q(h), data, length);
}

int MsgQueueTransport::write_control(QueueHandle h, int control)
{
    return QX_MsgQueueWriteControl(q(h), nullptr, 0, control);
}

void MsgQueueTransport::close(QueueHandle* h)
{
    // QX_MsgQueueClose takes the address of a QX_MSGQUEUE, so a converted copy is closed and the
    // caller's handle is cleared afterwards.
    QX_MSGQUEUE m = q(*h);
    QX_MsgQueueClose(&m);
    *h = nullptr;
}

void MsgQueueTransport::shutdown(QueueHandle h) { QX_MsgQueueShutdown(q(h)); }

}  // namespace taq
