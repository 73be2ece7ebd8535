// Arbitrary datagram sequences through both datagram framings of the framed
// message engine: the detector and decoder must never read outside the frame,
// never crash and always make progress. The same input, taken as a message,
// must also survive an encode and decode unchanged.
//
// Input: byte 0 chooses the framing, joining, the reader's maximum datagram
// size, the writer's split size and the caller's capacity; then datagrams,
// each a 2-byte little-endian length followed by that many bytes (cut short
// at the end of the input).
#include "qx_status.h"
#include "vud.h"
#include "vud_dgram.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Side {
    VudContext ctx;
    VudDgramState st;
    std::deque<Bytes>* channel = nullptr;
};

Side* side_of(VudContext* ctx) { return static_cast<Side*>(ctx->user); }

int raw_read(VudContext* ctx, VudKind*, std::uint32_t* count, std::uint8_t* dest, std::uint32_t free_len)
{
    Side* s = side_of(ctx);
    *count = 0;
    if (free_len < s->st.maxrecv + 5) return QX_OK;
    if (s->channel->empty()) return QX_EAGAIN;
    Bytes d = std::move(s->channel->front());
    s->channel->pop_front();
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(d.size(), s->st.maxrecv + 1));
    vud_put_be32(dest, n);
    if (n != 0) std::memcpy(dest + 4, d.data(), n);
    *count = n + 4;
    return n == s->st.maxrecv + 1 ? QX_ENOBUFS : QX_OK;
}

int raw_write(VudContext* ctx, VudKind*, std::uint32_t* count, const std::uint8_t* bytes, std::uint32_t len)
{
    Side* s = side_of(ctx);
    const std::uint32_t n = s->st.split_size == 0 ? len : std::min(len, s->st.split_size);
    s->channel->emplace_back(bytes, bytes + n);
    *count = n;
    return QX_OK;
}

void setup(Side& s, std::deque<Bytes>& channel, bool typed, bool join, std::uint32_t maxrecv, std::uint32_t split)
{
    vud_init(&s.ctx, 1);
    s.ctx.user = &s;
    s.channel = &channel;
    s.st.maxrecv = maxrecv;
    s.st.split_size = split;
    s.st.join = join;
    s.st.split_allowed = true;
    vud_set_raw_read(&s.ctx, raw_read);
    vud_set_raw_write(&s.ctx, raw_write);
    vud_dgram_install(&s.ctx, &s.st, typed);
    vud_set_wiping(&s.ctx, true);
    vud_start(&s.ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t cfg = data[0];
    const bool typed = cfg & 1;
    const bool join = cfg & 2;
    const std::uint32_t maxrecv = (cfg & 4) ? 16384 : 64;
    static const std::uint32_t splits[] = {0, 5, 16, 64};
    const std::uint32_t split = (cfg & 8) ? std::min<std::uint32_t>(maxrecv, 128) : splits[(cfg >> 4) & 3];
    const std::uint32_t capacity = (cfg & 0x40) ? 65536 : 32;

    std::deque<Bytes> channel;
    std::size_t pos = 1;
    while (pos < size) {
        std::size_t n = data[pos];
        if (pos + 1 < size) n |= std::size_t{data[pos + 1]} << 8;
        pos += 2;
        n = std::min(n, size > pos ? size - pos : 0);
        channel.emplace_back(data + pos, data + pos + n);
        pos += n;
    }

    // 1. The datagrams as a peer sent them.
    {
        Side reader;
        setup(reader, channel, typed, join, maxrecv, split);
        Bytes buf(capacity);
        // Every read consumes a datagram, or the record a failed raw read left
        // behind, or reports the end.
        for (std::size_t guard = 2 * channel.size() + 4; guard != 0; --guard) {
            std::uint32_t len = 0;
            VudKind kind;
            const int rc = vud_read(&reader.ctx, &kind, &len, buf.data(), capacity);
            if (rc == QX_EAGAIN && channel.empty()) break;
            if (rc == QX_OK && len > capacity) __builtin_trap();
            if (kind.kind > 2) __builtin_trap();
        }
        if (!channel.empty()) __builtin_trap();  // no progress
        vud_release(&reader.ctx);
    }

    // 2. The input as one message, encoded and decoded again.
    {
        std::deque<Bytes> link;
        Side writer, reader;
        const std::uint32_t wsplit = split == 0 ? 0 : std::max<std::uint32_t>(split, 8);
        setup(writer, link, typed, true, maxrecv, std::min(wsplit == 0 ? maxrecv : wsplit, maxrecv));
        setup(reader, link, typed, true, maxrecv, split);
        const Bytes msg(data + 1, data + size);
        VudKind wkind{0, static_cast<std::uint32_t>(cfg >> 7)};
        const int wrc = vud_write(&writer.ctx, &wkind, nullptr, msg.data(), static_cast<std::uint32_t>(msg.size()));
        if (wrc == QX_OK && !(msg.empty() && !typed)) {
            Bytes buf(msg.size() + 1);
            std::uint32_t len = 0;
            VudKind rkind;
            const int rrc = vud_read(&reader.ctx, &rkind, &len, buf.data(), static_cast<std::uint32_t>(buf.size()));
            if (rrc != QX_OK || len != msg.size() || !std::equal(msg.begin(), msg.end(), buf.begin()))
                __builtin_trap();
            if (typed && rkind.kind != wkind.kind) __builtin_trap();
            if (!link.empty()) __builtin_trap();
        }
        vud_release(&writer.ctx);
        vud_release(&reader.ctx);
    }
    return 0;
}
