// VUD framed-message engine: turns a transport's raw input into whole
// messages and whole messages into transport output, through pluggable steps
// (raw read, raw write, frame detector, frame decoder, frame encoder).
#pragma once

#include "vud_buffer.h"

#include <cstdint>
#include <deque>
#include <functional>

// Result codes of the engine beyond the QX_ family.
inline constexpr int VUD_TRUNCATED = 1402;  // the message did not fit the caller's buffer
inline constexpr int VUD_TOOBIG = 1403;     // longer than one datagram where splitting is not allowed

// Validity tag of an initialised context (bytes 40 47 57 50 in memory order).
inline constexpr std::uint32_t VUD_CONTEXT_TAG = 0x50574740;

inline constexpr int VUD_STATE_NONE = 0;
inline constexpr int VUD_STATE_INIT = 1;
inline constexpr int VUD_STATE_READY = 2;

// Level of the engine's trace events.
inline constexpr int VUD_TRACE_LEVEL = 50;

// Passed by the caller of a read or write through to the steps; kind is the
// message kind (0 ordinary, 1 control request 4096, 2 control request 8192),
// set by the caller before a write and by the decoder during a read.
struct VudKind {
    std::uint32_t info = 0;
    std::uint32_t kind = 0;
};

// Filled by the detector, read by the decoder and the engine.
struct VudFrame {
    std::uint32_t frame_size = 0;    // bytes at the start of the read buffer forming the frame
    std::uint32_t msg_offset = 0;    // nonzero: the frame carries a message even when empty
    std::uint32_t msg_size = 0;      // set by the decoder
    std::uint32_t bytes_needed = 0;  // set by the detector with QX_EAGAIN
};

struct VudContext;
struct VudDgramState;

using VudRawReadFn = int (*)(VudContext* ctx, VudKind* kind, std::uint32_t* count, std::uint8_t* dest,
                             std::uint32_t free_len);
using VudRawWriteFn = int (*)(VudContext* ctx, VudKind* kind, std::uint32_t* count, const std::uint8_t* bytes,
                              std::uint32_t len);
// Returns 0 (frame size set), QX_EAGAIN (bytes needed set) or a failure.
// On a failure a nonzero frame size tells the engine how many bytes at the
// start of the read buffer belong to the bad frame and are to be dropped.
using VudDetectFn = int (*)(VudContext* ctx, VudKind* kind, VudFrame* frame, const std::uint8_t* held,
                            std::uint32_t held_len);
using VudDecodeFn = int (*)(VudContext* ctx, VudKind* kind, VudBuffer* out, VudFrame* frame,
                            const std::uint8_t* frame_bytes);
using VudEncodeFn = int (*)(VudContext* ctx, VudKind* kind, VudBuffer* out, const VudBuffer* msg);

// A trace event of the engine, handed to the context's trace hook.
struct VudTraceEvent {
    const char* name = nullptr;  // "VUD_TraceMessage_Frame" or "VUD_TraceMessage_ReadCallback"
    int level = VUD_TRACE_LEVEL;
    const VudContext* ctx = nullptr;
    const VudKind* kind = nullptr;
    int direction = 0;  // frame events: 0 received, 1 sent
    int code = 0;       // read-callback events: the raw read step's code
    const std::uint8_t* bytes = nullptr;  // frame bytes, or the held bytes of the read buffer
    std::uint32_t len = 0;
    std::uint32_t bytes_needed = 0;  // read-callback events
};

using VudTraceHook = std::function<void(const VudTraceEvent&)>;

struct VudContext {
    std::uint32_t tag = 0;
    int state = VUD_STATE_NONE;
    int framed_mode = 0;
    VudRawReadFn raw_read = nullptr;
    VudRawWriteFn raw_write = nullptr;
    VudDetectFn detect = nullptr;
    VudDecodeFn decode = nullptr;
    VudEncodeFn encode = nullptr;
    VudBuffer rd;   // received bytes not yet consumed
    VudBuffer wr;   // encoded bytes not yet written
    VudBuffer enc;  // one message while it is encoded
    // Lengths of the frames queued in the write buffer, oldest first: a raw
    // write never takes bytes of two frames at once, so the tail of a frame
    // left over by a failed write cannot merge with the next frame's first
    // datagram.
    std::deque<std::uint32_t> wr_frames;
    // Owner of the context (the queue object); the raw steps reach it here.
    void* user = nullptr;
    // Framing state of the datagram framings (scan offset, sizes, flags).
    VudDgramState* dgram = nullptr;
    // Receives the trace events; empty: no tracing.
    VudTraceHook trace;
};

int vud_init(VudContext* ctx, int framed_mode);
int vud_set_raw_read(VudContext* ctx, VudRawReadFn fn);
int vud_set_raw_write(VudContext* ctx, VudRawWriteFn fn);
int vud_set_detector(VudContext* ctx, VudDetectFn fn);
int vud_set_decoder(VudContext* ctx, VudDecodeFn fn);
int vud_set_encoder(VudContext* ctx, VudEncodeFn fn);
int vud_set_trace(VudContext* ctx, VudTraceHook hook);
// Wiping mode for the read, write and encode buffers.
int vud_set_wiping(VudContext* ctx, bool on);
int vud_start(VudContext* ctx);

// Reads the next message into buffer (capacity bytes); out_len receives its
// length. VUD_TRUNCATED: the message was longer than capacity and is lost
// (out_len tells its length). kind may be null.
int vud_read(VudContext* ctx, VudKind* kind, std::uint32_t* out_len, void* buffer, std::uint32_t capacity);
// Encodes and sends one message; out_accepted (may be null) receives the
// message length once it is queued. Bytes the raw write step did not take
// stay queued and go out first on the next write.
int vud_write(VudContext* ctx, VudKind* kind, std::uint32_t* out_accepted, const void* message,
              std::uint32_t length);
// Drops the encoded bytes still waiting in the write buffer (used before a
// write is retried with another split size).
int vud_drop_pending_write(VudContext* ctx);
// Releases all buffers and zeroes the context.
void vud_release(VudContext* ctx);
