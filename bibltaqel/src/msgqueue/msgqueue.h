// Named one-way message queues between the processes of the switch.
//
// A queue has one server, which creates it and is its only reader, and any
// number of clients, which open it by name and write whole messages into it.
// The transport is a local datagram socket: the queue "A/B/c" is the socket
// file "mailslot/A/B/c" below the working directory (the switch's base
// directory). Messages longer than one datagram are cut and joined by the
// framing engine embedded in every handle (continuation or typed-header
// framing, chosen by the queue flags; both ends must agree).
//
// Every call returns 0 (QX_OK) or a QX_ status code. A handle is used by one
// thread at a time, except QX_MsgQueueShutdown, which may be called from any
// thread to end a blocked read.
#pragma once

#include "vud.h"

#include <cstdint>
#include <string>

// Queue flags.
inline constexpr int QX_MSGQ_MAILSLOT = 0x01;  // datagram transport (always set)
inline constexpr int QX_MSGQ_JOIN = 0x02;      // reader joins continuation datagrams
inline constexpr int QX_MSGQ_SPLIT = 0x04;     // writer splits long messages
inline constexpr int QX_MSGQ_TYPED = 0x40;     // typed-header framing with control requests

// Control requests of QX_MsgQueueWriteControl.
inline constexpr int QX_MSGQ_CONTROL_4096 = 4096;
inline constexpr int QX_MSGQ_CONTROL_8192 = 8192;

// The largest datagram a reader accepts and a writer produces at first.
inline constexpr std::uint32_t QX_MSGQ_MAX_DATAGRAM = 16384;
// Longest OS-form name ("\\.\mailslot\" + queue name).
inline constexpr std::size_t QX_MSGQ_OS_NAME_MAX = 64;

struct QxMsgQueue;
using QX_MSGQUEUE = QxMsgQueue*;

// Creates the queue and becomes its server (reader).
int QX_MsgQueueCreate(QX_MSGQUEUE* out, const char* name, int flags);
// Opens a queue that a server has created, as a client (writer). Fails while
// no server exists; callers retry.
int QX_MsgQueueOpen(QX_MSGQUEUE* out, const char* name, int flags);
// Server only: blocks until one message is available and copies it into
// buffer. QX_EMSGSIZE: the message was longer than capacity and is lost
// (out_len = capacity, buffer holds none of it). QX_NEGREQUEST: the peer sent
// control request 4096 (out_len = its data length).
int QX_MsgQueueRead(QX_MSGQUEUE h, void* buffer, std::uint32_t capacity, std::uint32_t* out_len);
// Server only: as QX_MsgQueueRead, but returns QX_EAGAIN at once when no
// whole message is waiting (the part of one that has arrived stays for the
// next read). For a reader that takes what is already queued in one go.
int QX_MsgQueueTryRead(QX_MSGQUEUE h, void* buffer, std::uint32_t capacity, std::uint32_t* out_len);
// Client only: sends one ordinary message.
int QX_MsgQueueWrite(QX_MSGQUEUE h, const void* data, std::uint32_t length);
// Client only: sends control request 4096 or 8192 (typed-header queues only,
// QX_ENOSYS otherwise). data may be null.
int QX_MsgQueueWriteControl(QX_MSGQUEUE h, const void* data, std::uint32_t length, int control);
// Releases everything and sets *h to null. Errors are not reported.
void QX_MsgQueueClose(QX_MSGQUEUE* h);

// Ends a read blocked on this server handle, now or at its next wait, with
// QX_ESHUTDOWN; callable from any thread. Used to stop a reading thread.
void QX_MsgQueueShutdown(QX_MSGQUEUE h);

// The OS-form name ("\\.\mailslot\A\B\c", at most 64 characters) and the
// socket path ("mailslot/A/B/c") of a queue name; QX_EINVAL for a name with a
// forbidden character (< > " : | ? *) or too long.
int QX_MsgQueueNames(const char* name, std::string* os_name, std::string* socket_path);

// The socket descriptor behind a handle (-1 for none); for diagnostics and
// for tests that tune the transport.
int QX_MsgQueueNativeHandle(QX_MSGQUEUE h);
// Current split size of a client handle (halved by write retries).
std::uint32_t QX_MsgQueueSplitSize(QX_MSGQUEUE h);
// Connects the framing engine's trace events of this handle to a hook (the
// events carry raw message bytes: the hook must mask them).
void QX_MsgQueueSetTrace(QX_MSGQUEUE h, VudTraceHook hook);
