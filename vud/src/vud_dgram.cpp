/*
 * Converts between messages and the receive records that the raw read step stores, in two
 * framings. A detector walks the records held in the read buffer and keeps scan_offset and
 * prev_type in the VudDgramState that vud_dgram_install attaches to the context. It either asks
 * for more bytes with QX_EAGAIN or reports the frame size once the last datagram is held. The
 * decoder then rebuilds the message from exactly those frame bytes into out; the continuation
 * decoder depends on the final_payload_offset left by its detector. Encoders append a whole frame
 * of datagrams to out and remove any partial frame on failure.
 */
#include "vud_dgram.h"

#include "qx_status.h"

#include <algorithm>

namespace {

constexpr const char* kRecordLenText = "rdsize <= q->maxrecv + 4";
constexpr const char* kRecordHeldText = "buffersize >= pos + rdsize";
constexpr const char* kFrameMinText = "f->framesize >= 4";
constexpr const char* kRecordInFrameText = "f->framesize >= pos + rdsize - 2";
constexpr const char* kContLenText =
    "VUD_BufferDataLen (out) == msgsize + DIV_ROUND_UP(msgsize-splitsize, splitsize-hdrsize) * hdrsize";

// Every receive record starts with a 4-byte big-endian payload length.
constexpr std::uint32_t kRecHdr = 4;

// Integer ceiling of a / b for b > 0, for example div_round_up(23616, 16382) = 2.
std::uint64_t div_round_up(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Asks for room for one more whole receive record beyond the held bytes.
// (Rounding the demand to a multiple of the record size would leave too little
// room whenever a writer sends datagrams of another size than the reader's
// maximum, and the raw read step would then deliver nothing forever.)
int need_more(const VudDgramState* st, VudFrame* frame, std::uint32_t held_len)
{
    // Computed in 64 bits and clamped, so a held length near UINT32_MAX cannot wrap. With maxrecv
    // 16384 and 100 held bytes this asks for 100 + 16384 + 4 + 1 = 16489 bytes.
    const std::uint64_t need = std::uint64_t{held_len} + st->maxrecv + kRecHdr + 1;
    frame->bytes_needed = static_cast<std::uint32_t>(std::min<std::uint64_t>(need, UINT32_MAX));
    return QX_EAGAIN;
}

// Length of the record at pos, checked against the reader's maximum and the
// held bytes (the raw read step only delivers whole records).
std::uint32_t record_len(const VudDgramState* st, const std::uint8_t* held, std::uint32_t held_len,
                         std::uint32_t pos)
{
    const std::uint32_t n = vud_get_be32(held + pos);
    VUD_ASSERT(std::uint64_t{n} <= std::uint64_t{st->maxrecv} + 4, kRecordLenText);
    // The whole record, header and payload, must lie within the held bytes.
    VUD_ASSERT(std::uint64_t{held_len} >= std::uint64_t{pos} + kRecHdr + n, kRecordHeldText);
    return n;
}

void frame_done(VudDgramState* st, VudFrame* frame, std::uint32_t end)
{
    // The frame ends with its last record. The scan state goes back to rest so that the next
    // detection starts from offset 0 of the held bytes.
    frame->frame_size = end;
    frame->msg_offset = 0;
    st->scan_offset = 0;
    st->prev_type = 0;
}

}  // namespace

std::uint32_t vud_get_be32(const std::uint8_t* p)
{
    // Most significant byte first: the bytes 00 00 40 00 give 16384.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void vud_put_be32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

int vud_dgram_install(VudContext* ctx, VudDgramState* st, bool typed_header)
{
    if (st == nullptr) return QX_EINVAL;
    int rc = vud_set_detector(ctx, typed_header ? vud_typed_detect : vud_cont_detect);
    if (rc == QX_OK) rc = vud_set_decoder(ctx, typed_header ? vud_typed_decode : vud_cont_decode);
    if (rc == QX_OK) rc = vud_set_encoder(ctx, typed_header ? vud_typed_encode : vud_cont_encode);
    // The state is attached only after all three setters returned QX_OK.
    if (rc == QX_OK) ctx->dgram = st;
    return rc;
}

void vud_dgram_reset_scan(VudDgramState* st)
{
    st->scan_offset = 0;
    st->prev_type = 0;
    st->final_payload_offset = 0;
}

// ---- continuation framing ------------------------------------------------

int vud_cont_detect(VudContext* ctx, VudKind*, VudFrame* frame, const std::uint8_t* held, std::uint32_t held_len)
{
    VudDgramState* st = ctx->dgram;
    if (st == nullptr) return QX_EINVAL;
    // A scan position beyond the held bytes means the buffer was emptied or shortened since the
    // last call, so the partial scan is forgotten.
    if (st->scan_offset > held_len) vud_dgram_reset_scan(st);
    for (;;) {
        const std::uint32_t pos = st->scan_offset;
        if (std::uint64_t{held_len} < std::uint64_t{pos} + kRecHdr) return need_more(st, frame, held_len);
        const std::uint32_t n = record_len(st, held, held_len, pos);
        const std::uint8_t* payload = held + pos + kRecHdr;
        // This is updated for every record, so when a frame completes it points at the payload of
        // the final record, which the decoder reads.
        st->final_payload_offset = pos + kRecHdr;
        // With joining on, a payload starting FF FF is a continuation and scanning moves past it.
        // For a 16384-byte continuation at 0 followed by a 3-byte final record, the scan moves to
        // 16388 and the frame ends at 16388 + 4 + 3 = 16395.
        if (st->join && n >= 2 && payload[0] == 0xFF && payload[1] == 0xFF) {
            st->scan_offset = pos + kRecHdr + n;
            continue;
        }
        frame_done(st, frame, pos + kRecHdr + n);
        return QX_OK;
    }
}

int vud_cont_decode(VudContext* ctx, VudKind* kind, VudBuffer* out, VudFrame* frame, const std::uint8_t* bytes)
{
    const VudDgramState* st = ctx->dgram;
    if (st == nullptr) return QX_EINVAL;
    if (kind != nullptr) kind->kind = 0;  // this framing carries ordinary messages only
    const std::uint32_t fs = frame->frame_size;
    VUD_ASSERT(fs >= 4, kFrameMinText);
    const std::uint32_t before = VUD_BufferDataLen(out);
    // A frame of at most 6 bytes can hold only one record, because two records need at least 8. A
    // payload of 0 to 2 bytes is therefore copied as it is.
    if (fs - kRecHdr < 3) {
        // A single datagram of at most 2 bytes.
        const int rc = vud_buf_append(out, bytes + kRecHdr, fs - kRecHdr);
        if (rc != QX_OK) return rc;
        frame->msg_size = VUD_BufferDataLen(out) - before;
        return QX_OK;
    }
    // The final datagram is the frame's last record; it carries the first two
    // message bytes. One shorter than 2 bytes cannot come from a writer of
    // this framing: the frame is reported as bad (and dropped by the engine)
    // rather than joined into a message with the wrong bytes.
    const std::uint32_t fpo = st->final_payload_offset;
    // The final record's header must sit just before fpo and its length must reach exactly to the
    // frame end, which ties fpo to this frame.
    if (fpo < kRecHdr || fpo > fs || vud_get_be32(bytes + fpo - kRecHdr) != fs - fpo || fs - fpo < 2)
        return QX_EBADMSG;

    // The first pass sums the message length. It counts the 2 first bytes from the final record,
    // plus each record's payload minus its leading two bytes (the FF FF marker, or the first
    // message bytes). Records of 16384 and 3 give 2 + 16382 + 1 = 16385.
    std::uint64_t total = 2;
    for (std::uint32_t pos = 0; pos < fs;) {
        VUD_ASSERT(fs - pos >= kRecHdr, kRecordInFrameText);
        const std::uint32_t n = vud_get_be32(bytes + pos);
        VUD_ASSERT(std::uint64_t{n} <= std::uint64_t{st->maxrecv} + 4, kRecordLenText);
        VUD_ASSERT(std::uint64_t{fs} >= std::uint64_t{pos} + kRecHdr + n, kRecordInFrameText);
        if (n < 2) return QX_EBADMSG;
        total += n - 2;
        pos += kRecHdr + n;
    }
    if (total > UINT32_MAX) return QX_ENOMEM;
    // The second pass reserves once and appends the first two bytes. It then appends each record's
    // bytes after its first two in frame order, which puts the final record's remaining bytes
    // last.
    int rc = vud_buf_reserve(out, static_cast<std::uint32_t>(total), 0);
    if (rc == QX_OK) rc = vud_buf_append(out, bytes + fpo, 2);
    for (std::uint32_t pos = 0; rc == QX_OK && pos < fs;) {
        const std::uint32_t n = vud_get_be32(bytes + pos);
        rc = vud_buf_append(out, bytes + pos + kRecHdr + 2, n - 2);
        pos += kRecHdr + n;
    }
    if (rc != QX_OK) return rc;
    // The size is measured against the length before decoding, since out may already hold other
    // bytes.
    frame->msg_size = VUD_BufferDataLen(out) - before;
    return QX_OK;
}

int vud_cont_encode(VudContext* ctx, VudKind*, VudBuffer* out, const VudBuffer* msg)
{
    const VudDgramState* st = ctx->dgram;
    if (st == nullptr) return QX_EINVAL;
    const std::uint8_t* m = vud_buf_data(msg);
    const std::uint32_t len = VUD_BufferDataLen(msg);
    const std::uint32_t split = st->split_size;
    if (len == 0) return QX_OK;  // nothing to transmit
    // A reader that joins would take such a datagram for a continuation and
    // glue it to the next message: refuse it rather than corrupt both.
    if (len >= 2 && m[0] == 0xFF && m[1] == 0xFF) return QX_EINVAL;
    // A message that fits one datagram is appended as it is, with no marker.
    if (split == 0 || len <= split) return vud_buf_append(out, m, len);
    if (!st->split_allowed) return VUD_TOOBIG;
    if (split <= 2) return QX_EINVAL;

    // Each continuation carries c message bytes after its marker, starting at offset 2. The final
    // datagram carries m[0..1] and what is left, which must fit in split bytes, so k = ceil((len -
    // split) / c). For 16385 bytes with split 16384: c = 16382 and k = 1, giving a 16384-byte
    // continuation and a 3-byte final datagram, 16387 bytes in all.
    const std::uint32_t c = split - 2;
    const std::uint64_t k = div_round_up(len - split, c);
    const std::uint32_t before = VUD_BufferDataLen(out);
    const std::uint64_t frame_len = len + k * 2;
    if (frame_len > UINT32_MAX) return QX_ENOMEM;
    int rc = vud_buf_reserve(out, static_cast<std::uint32_t>(frame_len), 0);
    static const std::uint8_t marker[2] = {0xFF, 0xFF};
    // Continuation bytes start at offset 2 because the first two bytes travel in the final
    // datagram.
    std::uint32_t off = 2;
    for (std::uint64_t i = 0; rc == QX_OK && i < k; ++i) {
        const VudPiece pieces[] = {{marker, 2}, {m + off, c}};
        rc = vud_buf_append_pieces(out, pieces);
        off += c;
    }
    if (rc == QX_OK) {
        const VudPiece pieces[] = {{m, 2}, {m + off, len - off}};
        rc = vud_buf_append_pieces(out, pieces);
    }
    if (rc != QX_OK) {
        // Removes the partial frame so that out holds only whole frames.
        vud_buf_remove(out, before, VUD_BufferDataLen(out) - before);
        return rc;
    }
    // Every continuation is exactly split bytes long, so a write step that cuts the queued bytes
    // every split bytes, as the test channel's does, separates the datagrams where the reader
    // expects them.
    VUD_ASSERT(VUD_BufferDataLen(out) - before == frame_len, kContLenText);
    return QX_OK;
}

// ---- typed-header framing ------------------------------------------------

int vud_typed_detect(VudContext* ctx, VudKind*, VudFrame* frame, const std::uint8_t* held, std::uint32_t held_len)
{
    VudDgramState* st = ctx->dgram;
    if (st == nullptr) return QX_EINVAL;
    if (st->scan_offset > held_len) vud_dgram_reset_scan(st);
    for (;;) {
        const std::uint32_t pos = st->scan_offset;
        if (std::uint64_t{held_len} < std::uint64_t{pos} + kRecHdr) return need_more(st, frame, held_len);
        const std::uint32_t n = record_len(st, held, held_len, pos);
        const std::uint8_t* d = held + pos + kRecHdr;
        const std::uint32_t end = pos + kRecHdr + n;
        // A datagram needs the three header bytes and a type byte; anything shorter or with
        // another header is bad.
        bool bad = n < 4 || d[0] != 0xFE || d[1] != 0xFF || d[2] != 0xFD;
        if (!bad) {
            // prev_type is 0 at rest or 0xFB after a continuation, so the key pairs the previous
            // type with this one. For example, 0x00FA is a lone last datagram and 0xFBFC is a
            // kind-1 last datagram after continuations.
            const std::uint32_t key = std::uint32_t{st->prev_type} * 256 + d[3];
            switch (key) {
            case 0x00FA:
            case 0x00FC:
            case 0x00FD:
            case 0xFBFA:
            case 0xFBFC:
            case 0xFBFD:
                frame_done(st, frame, end);
                return QX_OK;
            case 0x00FB:
            case 0xFBFB:
                // A continuation is remembered, and scanning moves past its record.
                st->prev_type = VUD_TYPE_MORE;
                st->scan_offset = end;
                continue;
            default:
                bad = true;
                break;
            }
        }
        // The bad datagram and the continuations before it form a frame that
        // the engine drops; the next read starts after it.
        frame_done(st, frame, end);
        return QX_EBADMSG;
    }
}

int vud_typed_decode(VudContext* ctx, VudKind* kind, VudBuffer* out, VudFrame* frame, const std::uint8_t* bytes)
{
    const VudDgramState* st = ctx->dgram;
    if (st == nullptr) return QX_EINVAL;
    const std::uint32_t fs = frame->frame_size;
    const std::uint32_t before = VUD_BufferDataLen(out);
    std::uint32_t msg_kind = 0;
    // Walks every record of the frame; each record overwrites msg_kind, so only the type of the
    // last one decides the kind.
    for (std::uint32_t pos = 0; pos < fs;) {
        if (fs - pos < kRecHdr) return QX_EBADMSG;
        const std::uint32_t n = vud_get_be32(bytes + pos);
        VUD_ASSERT(std::uint64_t{n} <= std::uint64_t{st->maxrecv} + 4, kRecordLenText);
        // A short or overrunning record yields QX_EBADMSG here rather than stopping the process.
        if (n < 4 || std::uint64_t{pos} + kRecHdr + n > fs) return QX_EBADMSG;
        const std::uint8_t type = bytes[pos + kRecHdr + 3];
        msg_kind = type == VUD_TYPE_CTRL_4096 ? 1 : type == VUD_TYPE_CTRL_8192 ? 2 : 0;
        const int rc = vud_buf_append(out, bytes + pos + kRecHdr + 4, n - 4);
        if (rc != QX_OK) return rc;
        pos += kRecHdr + n;
    }
    if (kind != nullptr) kind->kind = msg_kind;
    frame->msg_size = VUD_BufferDataLen(out) - before;
    // An empty message (an empty control request in particular) is still a
    // message.
    if (frame->msg_size == 0) frame->msg_offset = 1;
    return QX_OK;
}

int vud_typed_encode(VudContext* ctx, VudKind* kind, VudBuffer* out, const VudBuffer* msg)
{
    const VudDgramState* st = ctx->dgram;
    if (st == nullptr) return QX_EINVAL;
    const std::uint32_t k = kind != nullptr ? kind->kind : 0;
    std::uint8_t final_type;
    switch (k) {
    case 0: final_type = VUD_TYPE_LAST; break;
    case 1: final_type = VUD_TYPE_CTRL_4096; break;
    case 2: final_type = VUD_TYPE_CTRL_8192; break;
    default: return QX_EINVAL;
    }
    const std::uint8_t* m = vud_buf_data(msg);
    const std::uint32_t len = VUD_BufferDataLen(msg);
    const std::uint32_t split = st->split_size;
    if (split != 0 && split <= 4) return QX_EINVAL;  // no room for message bytes
    // Without a split size the chunk exceeds len, so the whole message goes into one datagram.
    const std::uint64_t chunk = split == 0 ? std::uint64_t{len} + 4 : split - 4;

    const std::uint32_t before = VUD_BufferDataLen(out);
    // With split 16384 the chunk is 16380, and a 16384-byte message takes ceil(16384 / 16380) = 2
    // datagrams of 16384 and 8 bytes. An empty message still takes one bare 4-byte datagram.
    const std::uint64_t count = len <= chunk ? 1 : div_round_up(len, chunk);
    const std::uint64_t frame_len = len + count * 4;
    if (frame_len > UINT32_MAX) return QX_ENOMEM;
    int rc = vud_buf_reserve(out, static_cast<std::uint32_t>(frame_len), 0);
    const std::uint8_t more_hdr[4] = {0xFE, 0xFF, 0xFD, VUD_TYPE_MORE};
    const std::uint8_t last_hdr[4] = {0xFE, 0xFF, 0xFD, final_type};
    std::uint32_t off = 0;
    // The strict > keeps the last datagram non-empty when len is a multiple of chunk: 16380 bytes
    // give a single 16384-byte datagram.
    while (rc == QX_OK && len - off > chunk) {
        const VudPiece pieces[] = {{more_hdr, 4}, {m + off, static_cast<std::uint32_t>(chunk)}};
        rc = vud_buf_append_pieces(out, pieces);
        off += static_cast<std::uint32_t>(chunk);
    }
    if (rc == QX_OK) {
        const VudPiece pieces[] = {{last_hdr, 4}, {m + off, len - off}};
        rc = vud_buf_append_pieces(out, pieces);
    }
    if (rc != QX_OK) {
        vud_buf_remove(out, before, VUD_BufferDataLen(out) - before);
        return rc;
    }
    return QX_OK;
}
