/*
 * Drives a context's pluggable steps to turn raw transport bytes into whole messages, and whole
 * messages into transport output. vud_init installs default steps: raw I/O that fails with
 * QX_EINVAL, and a framing that treats all held bytes as one frame. Each setter puts the default
 * back when given null. vud_start must follow before vud_read or vud_write accept the context.
 * vud_read loops detect, read_more and decode over the read buffer rd. vud_write encodes into enc,
 * queues the frame in wr with its length in wr_frames, then drains that queue through the raw
 * write step.
 */
#include "vud.h"

#include "qx_status.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// A context counts as initialised only while its tag matches; vud_release zeroes the context, so a
// released one fails here.
bool tagged(const VudContext* ctx) { return ctx != nullptr && ctx->tag == VUD_CONTEXT_TAG; }
// Reads and writes need a started context; vud_init leaves it in VUD_STATE_INIT until vud_start.
bool ready(const VudContext* ctx) { return tagged(ctx) && ctx->state == VUD_STATE_READY; }

// Default raw read until a real one is set: it reports nothing read and QX_EINVAL, which vud_read
// returns to its caller.
int unset_raw_read(VudContext*, VudKind*, std::uint32_t* count, std::uint8_t*, std::uint32_t)
{
    *count = 0;
    return QX_EINVAL;
}

// Default raw write: it takes nothing and fails, so vud_write leaves its drain loop with QX_EINVAL
// and the frame stays queued.
int unset_raw_write(VudContext*, VudKind*, std::uint32_t* count, const std::uint8_t*, std::uint32_t)
{
    *count = 0;
    return QX_EINVAL;
}

// Without a framing every held byte is one frame.
int whole_detect(VudContext*, VudKind*, VudFrame* frame, const std::uint8_t*, std::uint32_t held_len)
{
    // With nothing held it asks for one byte, so read_more makes room for at least one byte before
    // the first raw read.
    if (held_len == 0) {
        frame->bytes_needed = 1;
        return QX_EAGAIN;
    }
    // Otherwise the frame is everything held: 12 bytes held give a 12-byte frame and a 12-byte
    // message.
    frame->frame_size = held_len;
    return QX_OK;
}

int whole_decode(VudContext*, VudKind*, VudBuffer* out, VudFrame* frame, const std::uint8_t* bytes)
{
    // The append may grow the output past the caller's capacity; vud_read then reports the larger
    // msg_size as VUD_TRUNCATED.
    const int rc = vud_buf_append(out, bytes, frame->frame_size);
    if (rc == QX_OK) frame->msg_size = frame->frame_size;
    return rc;
}

int whole_encode(VudContext*, VudKind*, VudBuffer* out, const VudBuffer* msg)
{
    return vud_buf_append(out, vud_buf_data(msg), VUD_BufferDataLen(msg));
}

void emit(const VudContext* ctx, VudTraceEvent ev)
{
    // Events are built even without a hook and are dropped here; ctx is filled in here so that
    // callers need not set it.
    if (!ctx->trace) return;
    ev.ctx = ctx;
    ctx->trace(ev);
}

// One raw read into the free tail of the read buffer, after making room for
// what the detector asked. Returns 0 when bytes arrived.
int read_more(VudContext* ctx, VudKind* kind, std::uint32_t bytes_needed)
{
    VudBuffer* rd = &ctx->rd;
    const std::uint32_t held = VUD_BufferDataLen(rd);
    // Only the shortfall must fit in the free tail. With 3 bytes held and 10 needed, need is 7.
    // Passing the larger of need and the current free length makes make_room a no-op when the tail
    // already has that much room.
    const std::uint32_t need = bytes_needed > held ? bytes_needed - held : 0;
    int rc = vud_buf_make_room(rd, std::max(need, vud_buf_free_len(rd)));
    if (rc != QX_OK) return rc;
    std::uint32_t count = 0;
    const std::uint32_t free_len = vud_buf_free_len(rd);
    // The step may fill the whole free tail, not just the shortfall, so one read can bring the
    // bytes of more than one frame.
    rc = ctx->raw_read(ctx, kind, &count, vud_buf_tail(rd), free_len);
    const int crc = vud_buf_commit(rd, std::min(count, free_len));
    if (rc == QX_OK && count > free_len) rc = crc;
    // On failure the trace carries the bytes held so far and the count the detector asked for, and
    // the step's code is returned unchanged.
    if (rc != QX_OK) {
        VudTraceEvent ev;
        ev.name = "VUD_TraceMessage_ReadCallback";
        ev.kind = kind;
        ev.code = rc;
        ev.bytes = vud_buf_data(rd);
        ev.len = VUD_BufferDataLen(rd);
        ev.bytes_needed = bytes_needed;
        emit(ctx, ev);
        return rc;
    }
    // A step that succeeds without delivering anything would make the read
    // loop spin; report it as "no data yet" instead.
    if (count == 0) return QX_EAGAIN;
    return QX_OK;
}

}  // namespace

int vud_init(VudContext* ctx, int framed_mode)
{
    // The context is overwritten with defaults, so its buffers start empty and the trace hook and
    // user pointer are cleared.
    if (ctx == nullptr) return QX_EINVAL;
    *ctx = VudContext{};
    ctx->framed_mode = framed_mode;
    ctx->raw_read = unset_raw_read;
    ctx->raw_write = unset_raw_write;
    ctx->detect = whole_detect;
    ctx->decode = whole_decode;
    ctx->encode = whole_encode;
    ctx->tag = VUD_CONTEXT_TAG;
    ctx->state = VUD_STATE_INIT;
    return QX_OK;
}

int vud_set_raw_read(VudContext* ctx, VudRawReadFn fn)
{
    if (!tagged(ctx)) return QX_EINVAL;
    // A null step restores the default instead of leaving a null pointer that vud_read or
    // vud_write would call; the other setters follow the same rule.
    ctx->raw_read = fn != nullptr ? fn : unset_raw_read;
    return QX_OK;
}

int vud_set_raw_write(VudContext* ctx, VudRawWriteFn fn)
{
    if (!tagged(ctx)) return QX_EINVAL;
    ctx->raw_write = fn != nullptr ? fn : unset_raw_write;
    return QX_OK;
}

int vud_set_detector(VudContext* ctx, VudDetectFn fn)
{
    if (!tagged(ctx)) return QX_EINVAL;
    ctx->detect = fn != nullptr ? fn : whole_detect;
    return QX_OK;
}

int vud_set_decoder(VudContext* ctx, VudDecodeFn fn)
{
    if (!tagged(ctx)) return QX_EINVAL;
    ctx->decode = fn != nullptr ? fn : whole_decode;
    return QX_OK;
}

int vud_set_encoder(VudContext* ctx, VudEncodeFn fn)
{
    if (!tagged(ctx)) return QX_EINVAL;
    ctx->encode = fn != nullptr ? fn : whole_encode;
    return QX_OK;
}

int vud_set_trace(VudContext* ctx, VudTraceHook hook)
{
    if (!tagged(ctx)) return QX_EINVAL;
    // An empty hook turns tracing off, since emit checks it before each event.
    ctx->trace = std::move(hook);
    return QX_OK;
}

int vud_set_wiping(VudContext* ctx, bool on)
{
    if (!tagged(ctx)) return QX_EINVAL;
    vud_buf_set_wiping(&ctx->rd, on);
    vud_buf_set_wiping(&ctx->wr, on);
    vud_buf_set_wiping(&ctx->enc, on);
    return QX_OK;
}

int vud_start(VudContext* ctx)
{
    // Any tagged context may start, including one already started; a zeroed or released context
    // has tag 0 and is refused.
    if (!tagged(ctx) || ctx->state == VUD_STATE_NONE) return QX_EINVAL;
    ctx->state = VUD_STATE_READY;
    return QX_OK;
}

int vud_read(VudContext* ctx, VudKind* kind, std::uint32_t* out_len, void* buffer, std::uint32_t capacity)
{
    std::uint32_t len_local = 0;
    if (out_len == nullptr) out_len = &len_local;
    *out_len = 0;
    // A null buffer is allowed only with capacity 0, which still yields a message's length through
    // VUD_TRUNCATED and out_len.
    if (!ready(ctx) || (buffer == nullptr && capacity != 0)) return QX_EINVAL;
    VudKind kind_local;
    if (kind == nullptr) kind = &kind_local;
    VudBuffer* rd = &ctx->rd;

    // Each pass handles exactly one frame; the loop repeats only when a frame carries no message.
    for (;;) {
        *out_len = 0;
        VudFrame frame;
        int rc;
        for (;;) {
            // The frame is reset before each detect so that a bytes_needed or frame_size from an
            // earlier attempt does not carry over.
            frame = VudFrame{};
            rc = ctx->detect(ctx, kind, &frame, vud_buf_data(rd), VUD_BufferDataLen(rd));
            if (rc != QX_EAGAIN) break;
            // Each QX_EAGAIN does one raw read and retries detect on the larger held range. A
            // failing or empty read returns to the caller, and the held bytes are kept for the
            // next call.
            rc = read_more(ctx, kind, frame.bytes_needed);
            if (rc != QX_OK) return rc;
        }
        if (rc != QX_OK) {
            // The detector named the bytes of the bad frame: drop them so the
            // next read continues after it.
            if (frame.frame_size != 0)
                vud_buf_consume(rd, std::min(frame.frame_size, VUD_BufferDataLen(rd)));
            return rc;
        }
        // The detector may name a frame longer than what is held; raw reads continue until all of
        // it is there, so the decoder always sees the whole frame.
        while (VUD_BufferDataLen(rd) < frame.frame_size) {
            rc = read_more(ctx, kind, frame.frame_size);
            if (rc != QX_OK) return rc;
        }
        {
            VudTraceEvent ev;
            ev.name = "VUD_TraceMessage_Frame";
            ev.kind = kind;
            ev.direction = 0;
            ev.bytes = vud_buf_data(rd);
            ev.len = frame.frame_size;
            emit(ctx, ev);
        }

        VudBuffer out;
        // The caller's buffer is wrapped empty so the decoder appends straight into it; it is
        // plain exactly when rd is.
        vud_buf_wrap(&out, buffer, capacity, 0, (rd->flags & VUD_BUF_PLAIN) ? VUD_WRAP_PLAIN : 0);
        rc = ctx->decode(ctx, kind, &out, &frame, vud_buf_data(rd));
        // A return of QX_OK with neither msg_offset nor msg_size set means the frame holds no
        // message; it is consumed and the next frame is read.
        const bool delivered = rc == QX_OK && (frame.msg_offset != 0 || frame.msg_size != 0);
        int result = QX_OK;
        // Decode failures other than truncation return their code, but the frame is still consumed
        // below, so the next read starts after it.
        if (rc != QX_OK && rc != VUD_TRUNCATED) {
            result = rc;
        } else if (rc == QX_OK && !delivered) {
            vud_buf_release(&out);
            vud_buf_consume(rd, frame.frame_size);
            continue;
        } else {
            *out_len = frame.msg_size;
            // Truncation still reports the full length and consumes the frame: a 300-byte message
            // into a 256-byte buffer gives out_len 300 and VUD_TRUNCATED.
            if (frame.msg_size > capacity || rc == VUD_TRUNCATED) {
                result = VUD_TRUNCATED;
            } else if (out.data != buffer && frame.msg_size != 0) {
                // The decoder grew the output although the message fits.
                std::memcpy(buffer, vud_buf_data(&out), frame.msg_size);
            }
        }
        // Releasing out frees only a block the decoder allocated; the caller's memory stays in
        // place.
        vud_buf_release(&out);
        vud_buf_consume(rd, frame.frame_size);
        return result;
    }
}

int vud_write(VudContext* ctx, VudKind* kind, std::uint32_t* out_accepted, const void* message,
              std::uint32_t length)
{
    if (out_accepted != nullptr) *out_accepted = 0;
    if (!ready(ctx) || (message == nullptr && length != 0)) return QX_EINVAL;
    VudKind kind_local;
    if (kind == nullptr) kind = &kind_local;

    // The message, seen as a buffer that is only read.
    VudBuffer msg;
    // FIXED keeps the encoder from relocating the caller's message, and PLAIN keeps buffer
    // operations from zeroing the caller's bytes.
    vud_buf_wrap(&msg, const_cast<void*>(message), length, length, VUD_WRAP_FIXED | VUD_WRAP_PLAIN);
    // enc is cleared before and after each encode so that no earlier message's bytes lead the
    // frame.
    vud_buf_clear(&ctx->enc);
    int rc = ctx->encode(ctx, kind, &ctx->enc, &msg);
    if (rc != QX_OK) {
        vud_buf_clear(&ctx->enc);
        return rc;
    }
    {
        VudTraceEvent ev;
        ev.name = "VUD_TraceMessage_Frame";
        ev.kind = kind;
        ev.direction = 1;
        ev.bytes = vud_buf_data(&ctx->enc);
        ev.len = VUD_BufferDataLen(&ctx->enc);
        emit(ctx, ev);
    }
    const std::uint32_t frame_len = VUD_BufferDataLen(&ctx->enc);
    if (VUD_BufferDataLen(&ctx->wr) == 0) {
        // Nothing waits to be written: the encoded frame becomes the write
        // buffer as it is, without a copy.
        vud_buf_swap(&ctx->enc, &ctx->wr);
        vud_buf_clear(&ctx->enc);
    } else {
        // Otherwise the frame goes behind the bytes still queued, so earlier frames leave first.
        rc = vud_buf_append(&ctx->wr, vud_buf_data(&ctx->enc), frame_len);
        vud_buf_clear(&ctx->enc);
        if (rc != QX_OK) return rc;
    }
    if (frame_len != 0) ctx->wr_frames.push_back(frame_len);
    // The length counts as accepted once queued, so a failing raw write below still reports it;
    // the unsent bytes go out on a later write.
    if (out_accepted != nullptr) *out_accepted = length;

    VudBuffer* wr = &ctx->wr;
    while (!ctx->wr_frames.empty()) {
        std::uint32_t& left = ctx->wr_frames.front();
        std::uint32_t count = 0;
        // Each raw write is offered at most the rest of the front frame, so one call never spans
        // two frames.
        rc = ctx->raw_write(ctx, kind, &count, vud_buf_data(wr), left);
        // A count above what was offered is clamped so that wr and the queued length stay in step.
        count = std::min(count, left);
        vud_buf_consume(wr, count);
        left -= count;
        if (left == 0) ctx->wr_frames.pop_front();
        // A failing step still has its partial count consumed before the loop stops with that
        // code.
        if (rc != QX_OK) break;
        if (count == 0) {
            // A step that takes nothing without a code would loop forever.
            rc = QX_EIO;
            break;
        }
    }
    return rc;
}

int vud_drop_pending_write(VudContext* ctx)
{
    if (!tagged(ctx)) return QX_EINVAL;
    // wr and wr_frames are cleared together so the queued lengths always describe wr's bytes.
    vud_buf_clear(&ctx->wr);
    ctx->wr_frames.clear();
    return QX_OK;
}

void vud_release(VudContext* ctx)
{
    if (ctx == nullptr) return;
    // Owned blocks are zeroed and freed; zeroing the context afterwards clears the tag, so later
    // calls are refused until vud_init.
    vud_buf_release(&ctx->rd);
    vud_buf_release(&ctx->wr);
    vud_buf_release(&ctx->enc);
    *ctx = VudContext{};
}
