/*
 * End-to-end tests of the engine with the two datagram framings. Channel is a queue of datagrams
 * shared by a writing and a reading Endpoint. Each Endpoint owns a started VudContext whose raw
 * read and write steps move datagrams to and from that queue, and whose trace events are collected
 * as strings. Tests write messages through vud_write and inspect the resulting datagrams. They
 * feed them back whole, one at a time or damaged, and check what vud_read returns, covering
 * truncation, wiping of the caller's buffer, bad frames and failing raw steps.
 */
#include "vud.h"
#include "vud_dgram.h"

#include "qx_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An in-memory datagram channel between a writing and a reading engine. The
// raw steps behave like those of the queues: a write hands at most split size
// bytes as one datagram, a read stores one datagram as a receive record and
// needs room for the largest one first.
struct Channel {
    std::deque<Bytes> dgrams;
    // Counts the writes still allowed to succeed; at 0 every raw write returns write_failure.
    int writes_before_failure = -1;  // -1: never fail
    int write_failure = QX_EMSGSIZE;
};

struct Endpoint {
    VudContext ctx;
    VudDgramState st;
    Channel* channel = nullptr;
    std::vector<std::string> events;

    Endpoint(Channel& ch, bool typed, bool wiping = true)
        : channel(&ch)
    {
        EXPECT_EQ(vud_init(&ctx, 1), QX_OK);
        // user lets the static raw steps find this endpoint again through of().
        ctx.user = this;
        // Continuation endpoints join FF FF datagrams and may split messages; the typed framing
        // code reads neither flag.
        st.join = !typed;
        st.split_allowed = !typed;
        EXPECT_EQ(vud_set_raw_read(&ctx, raw_read), QX_OK);
        EXPECT_EQ(vud_set_raw_write(&ctx, raw_write), QX_OK);
        EXPECT_EQ(vud_dgram_install(&ctx, &st, typed), QX_OK);
        EXPECT_EQ(vud_set_wiping(&ctx, wiping), QX_OK);
        EXPECT_EQ(vud_set_trace(&ctx,
                                [this](const VudTraceEvent& ev) {
                                    EXPECT_EQ(ev.level, 50);
                                    events.push_back(std::string(ev.name) + " " + std::to_string(ev.direction) +
                                                     " " + std::to_string(ev.code) + " " + std::to_string(ev.len));
                                }),
                  QX_OK);
        EXPECT_EQ(vud_start(&ctx), QX_OK);
    }
    ~Endpoint() { vud_release(&ctx); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    static Endpoint* of(VudContext* ctx) { return static_cast<Endpoint*>(ctx->user); }

    static int raw_read(VudContext* ctx, VudKind*, std::uint32_t* count, std::uint8_t* dest, std::uint32_t free_len)
    {
        Endpoint* e = of(ctx);
        *count = 0;
        // Without room for a record header plus maxrecv + 1 bytes, nothing is read and QX_OK is
        // returned with a count of 0. With the default maximum this needs 16384 + 5 = 16389 free
        // bytes.
        if (free_len < e->st.maxrecv + 5) return QX_OK;
        if (e->channel->dgrams.empty()) return QX_EAGAIN;
        Bytes d = std::move(e->channel->dgrams.front());
        e->channel->dgrams.pop_front();
        // At most maxrecv + 1 bytes are stored, and a record of that length reports QX_ENOBUFS, so
        // a longer datagram shows up as over-long while its record stays whole.
        const std::uint32_t n = std::min<std::uint32_t>(d.size(), e->st.maxrecv + 1);
        vud_put_be32(dest, n);
        if (n != 0) std::memcpy(dest + 4, d.data(), n);
        *count = n + 4;
        return n == e->st.maxrecv + 1 ? QX_ENOBUFS : QX_OK;
    }

    static int raw_write(VudContext* ctx, VudKind*, std::uint32_t* count, const std::uint8_t* bytes, std::uint32_t len)
    {
        Endpoint* e = of(ctx);
        *count = 0;
        // At 0 the write fails with nothing sent; above 0, the count drops and the write passes.
        if (e->channel->writes_before_failure == 0) return e->channel->write_failure;
        if (e->channel->writes_before_failure > 0) --e->channel->writes_before_failure;
        const std::uint32_t split = e->st.split_size;
        // Hands over at most split bytes as one datagram and reports how many were taken, so the
        // engine's queued frame is cut at split boundaries.
        const std::uint32_t n = split == 0 ? len : std::min(len, split);
        e->channel->dgrams.emplace_back(bytes, bytes + n);
        *count = n;
        return QX_OK;
    }

    int write(const Bytes& m, std::uint32_t kind = 0)
    {
        VudKind k{0, kind};
        std::uint32_t accepted = 0;
        return vud_write(&ctx, &k, &accepted, m.data(), static_cast<std::uint32_t>(m.size()));
    }

    // Reads one message into a buffer of `capacity` bytes.
    int read(Bytes& out, std::uint32_t capacity = 65536, std::uint32_t* kind = nullptr)
    {
        // The 0xAA fill shows which bytes of the caller's buffer the engine touched.
        out.assign(capacity, 0xAA);
        // Kind 99 is a sentinel that a read setting the kind overwrites.
        VudKind k{0, 99};
        std::uint32_t len = 0;
        const int rc = vud_read(&ctx, &k, &len, out.data(), capacity);
        if (kind != nullptr) *kind = k.kind;
        // len may exceed the capacity on a truncated read, so the result is cut to the buffer.
        out.resize(std::min(len, capacity));
        return rc;
    }
};

Bytes pattern(std::size_t n)
{
    Bytes m(n);
    // Byte values depend on position, so shifted or reordered chunks do not compare equal.
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return m;
}

std::vector<std::size_t> sizes(const Channel& ch)
{
    std::vector<std::size_t> s;
    for (const Bytes& d : ch.dgrams) s.push_back(d.size());
    return s;
}

Bytes typed_dgram(std::uint8_t type, const std::string& body = "")
{
    Bytes d = {0xFE, 0xFF, 0xFD, type};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

TEST(VudFraming, MessagesOfEveryLengthRoundTripInBothFramings)
{
    using S = std::vector<std::size_t>;
    // Expected datagram sizes per message length. Continuation: 16385 bytes give a full
    // continuation and a 3-byte final datagram, and 32766 give two of 16384. Typed: each datagram
    // carries at most 16380 message bytes after its header, so 16384 bytes give 16384 + 8, and an
    // empty message gives one 4-byte datagram.
    const struct {
        std::size_t len;
        S continuation;
        S typed;
    } cases[] = {
        {0, {}, {4}},
        {1, {1}, {5}},
        {16384, {16384}, {16384, 8}},
        {16385, {16384, 3}, {16384, 9}},
        {32766, {16384, 16384}, {16384, 16384, 10}},
        {40000, {16384, 16384, 7236}, {16384, 16384, 7244}},
    };
    for (const auto& c : cases) {
        for (bool typed : {false, true}) {
            SCOPED_TRACE(std::to_string(c.len) + (typed ? " typed" : " continuation"));
            Channel ch;
            Endpoint writer(ch, typed);
            Endpoint reader(ch, typed);
            const Bytes m = pattern(c.len);
            ASSERT_EQ(writer.write(m), QX_OK);
            EXPECT_EQ(sizes(ch), typed ? c.typed : c.continuation);
            // The writer's queue is empty, so every frame byte reached the channel.
            EXPECT_TRUE(writer.ctx.wr.end == writer.ctx.wr.start);

            Bytes got;
            // An empty message produces no datagram in this framing, so there is nothing to read.
            if (!typed && c.len == 0) {
                EXPECT_EQ(reader.read(got), QX_EAGAIN);  // nothing was sent
                continue;
            }
            std::uint32_t kind = 99;
            ASSERT_EQ(reader.read(got, 65536, &kind), QX_OK);
            EXPECT_EQ(got, m);
            EXPECT_EQ(kind, 0u);
            // The frame was consumed whole and the detector is back at rest.
            EXPECT_EQ(VUD_BufferDataLen(&reader.ctx.rd), 0u);
            EXPECT_EQ(reader.st.scan_offset, 0u);
            EXPECT_EQ(reader.st.prev_type, 0);
        }
    }
}

TEST(VudFraming, SplitMessageArrivingOneDatagramAtATime)
{
    // The detector keeps its place in the read buffer between reads while
    // the final datagram has not arrived.
    for (bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "continuation");
        Channel ch;
        Endpoint writer(ch, typed);
        Endpoint reader(ch, typed);
        const Bytes m = pattern(40000);
        ASSERT_EQ(writer.write(m), QX_OK);
        std::deque<Bytes> pending;
        // The datagrams are held back and released one per read.
        pending.swap(ch.dgrams);
        Bytes got;
        while (pending.size() > 1) {
            ch.dgrams.push_back(pending.front());
            pending.pop_front();
            // Each read made before the final datagram arrives reports QX_EAGAIN, with the
            // detector's position past the continuations already held.
            EXPECT_EQ(reader.read(got), QX_EAGAIN);
            EXPECT_NE(reader.st.scan_offset, 0u);
        }
        ch.dgrams.push_back(pending.front());
        ASSERT_EQ(reader.read(got), QX_OK);
        EXPECT_EQ(got, m);
        EXPECT_EQ(reader.st.scan_offset, 0u);
    }
}

TEST(VudFraming, ContinuationDatagramLayout)
{
    Channel ch;
    Endpoint writer(ch, false);
    const Bytes m = pattern(16385);
    ASSERT_EQ(writer.write(m), QX_OK);
    ASSERT_EQ(ch.dgrams.size(), 2u);
    // Expected layout: FF FF then message bytes 2..16383, followed by a final datagram with bytes
    // 0, 1 and 16384.
    Bytes first = {0xFF, 0xFF};
    first.insert(first.end(), m.begin() + 2, m.begin() + 16384);
    const Bytes last = {m[0], m[1], m[16384]};
    EXPECT_EQ(ch.dgrams[0], first);
    EXPECT_EQ(ch.dgrams[1], last);
    // A single frame event for the write, with length 16387: the message plus one 2-byte marker.
    EXPECT_EQ(writer.events, std::vector<std::string>{"VUD_TraceMessage_Frame 1 0 16387"});
}

TEST(VudFraming, TypedHeaderSequencesAndBadDatagrams)
{
    // Each datagram sequence is followed by a good message "ok", which must
    // always be read next: a bad frame is reported once and then dropped.
    const struct {
        const char* what;
        std::vector<Bytes> dgrams;
        int rc;
        std::string msg;
        std::uint32_t kind;
    } cases[] = {
        {"FA", {typed_dgram(0xFA, "a")}, QX_OK, "a", 0},
        {"FB FA", {typed_dgram(0xFB, "ab"), typed_dgram(0xFA, "c")}, QX_OK, "abc", 0},
        {"FB FB FC", {typed_dgram(0xFB, "a"), typed_dgram(0xFB, "b"), typed_dgram(0xFC, "c")}, QX_OK, "abc", 1},
        {"FB FD", {typed_dgram(0xFB, "x"), typed_dgram(0xFD)}, QX_OK, "x", 2},
        {"empty control request 4096", {typed_dgram(0xFC)}, QX_OK, "", 1},
        {"header FE FF FE", {{0xFE, 0xFF, 0xFE, 0xFA, 'z'}}, QX_EBADMSG, "", 0},
        {"3-byte datagram", {{0xFE, 0xFF, 0xFD}}, QX_EBADMSG, "", 0},
        {"empty datagram", {{}}, QX_EBADMSG, "", 0},
        {"type 00", {typed_dgram(0x00, "z")}, QX_EBADMSG, "", 0},
        {"type FE", {typed_dgram(0xFE, "z")}, QX_EBADMSG, "", 0},
        {"continuation then type 00", {typed_dgram(0xFB, "z"), typed_dgram(0x00, "z")}, QX_EBADMSG, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Channel ch;
        Endpoint reader(ch, true);
        for (const Bytes& d : c.dgrams) ch.dgrams.push_back(d);
        ch.dgrams.push_back(typed_dgram(0xFA, "ok"));
        Bytes got;
        std::uint32_t kind = 99;
        // A capacity of 64 is enough for every message here.
        ASSERT_EQ(reader.read(got, 64, &kind), c.rc);
        if (c.rc == QX_OK) {
            EXPECT_EQ(std::string(got.begin(), got.end()), c.msg);
            EXPECT_EQ(kind, c.kind);
        } else {
            // A bad frame puts nothing in the caller's buffer.
            EXPECT_TRUE(got.empty());
        }
        // The frame reported bad is gone, so the following good message is read next.
        ASSERT_EQ(reader.read(got, 64, &kind), QX_OK);
        EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
        EXPECT_EQ(kind, 0u);
    }
}

TEST(VudFraming, ControlRequestsAndEncoderRefusals)
{
    Channel ch;
    Endpoint typed(ch, true);
    // Kind 1 selects the 0xFC final type, and the empty message still makes one datagram.
    ASSERT_EQ(typed.write({}, 1), QX_OK);
    ASSERT_EQ(ch.dgrams.size(), 1u);
    EXPECT_EQ(ch.dgrams[0], (Bytes{0xFE, 0xFF, 0xFD, 0xFC}));
    ch.dgrams.clear();
    // Kind 3 has no final type, so the write is refused before anything is queued or sent.
    EXPECT_EQ(typed.write(pattern(3), 3), QX_EINVAL);
    EXPECT_TRUE(ch.dgrams.empty());

    Endpoint cont(ch, false);
    // Turned off after construction; the encoder reads the flag at each write.
    cont.st.split_allowed = false;
    // 16385 bytes exceed split 16384 and may not be split, while 16384 bytes fit one datagram.
    EXPECT_EQ(cont.write(pattern(16385)), VUD_TOOBIG);
    EXPECT_EQ(cont.write(pattern(16384)), QX_OK);
    ch.dgrams.clear();
    // A message starting FF FF would be taken for a continuation.
    EXPECT_EQ(cont.write({0xFF, 0xFF, 1}), QX_EINVAL);
    EXPECT_TRUE(ch.dgrams.empty());
    // The refused message left nothing queued in the writer.
    EXPECT_EQ(VUD_BufferDataLen(&cont.ctx.wr), 0u);
}

TEST(VudFraming, ReaderWithoutJoiningTakesEveryDatagramAsAMessage)
{
    Channel ch;
    Endpoint writer(ch, false);
    Endpoint reader(ch, false);
    // With joining off, every datagram is its own frame.
    reader.st.join = false;
    const Bytes m = pattern(16385);
    ASSERT_EQ(writer.write(m), QX_OK);
    Bytes got;
    ASSERT_EQ(reader.read(got), QX_OK);
    // The continuation arrives as a message with its marker included.
    EXPECT_EQ(got.size(), 16384u);
    EXPECT_EQ(got[0], 0xFF);
    ASSERT_EQ(reader.read(got), QX_OK);
    EXPECT_EQ(got, (Bytes{m[0], m[1], m[16384]}));
}

TEST(VudFraming, SplitSizesOtherThanTheReadersMaximum)
{
    // A writer that halved its split size sends continuation datagrams
    // smaller than the reader's maximum; the reader must keep making room
    // for a whole datagram and join them all.
    for (std::uint32_t split : {8192u, 1000u, 128u}) {
        for (bool typed : {false, true}) {
            SCOPED_TRACE(std::to_string(split) + (typed ? " typed" : " continuation"));
            Channel ch;
            Endpoint writer(ch, typed);
            Endpoint reader(ch, typed);
            // Only the writer's split changes; the reader keeps maxrecv 16384 and must still ask
            // for room for a whole record on each read.
            writer.st.split_size = split;
            const Bytes a = pattern(40000);
            const Bytes b = pattern(300);
            ASSERT_EQ(writer.write(a), QX_OK);
            ASSERT_EQ(writer.write(b), QX_OK);
            // The write step cuts at the writer's split, so no datagram exceeds it.
            for (const Bytes& d : ch.dgrams) EXPECT_LE(d.size(), split);
            Bytes got;
            ASSERT_EQ(reader.read(got), QX_OK);
            EXPECT_EQ(got, a);
            ASSERT_EQ(reader.read(got), QX_OK);
            EXPECT_EQ(got, b);
        }
    }
}

TEST(VudFraming, ContinuationFrameWithTooShortFinalDatagramIsDropped)
{
    for (const Bytes& final_dgram : {Bytes{}, Bytes{'x'}}) {
        SCOPED_TRACE(final_dgram.size());
        Channel ch;
        Endpoint reader(ch, false);
        // Two continuations followed by a final datagram of 0 or 1 bytes, too short to carry the
        // first two message bytes.
        ch.dgrams.push_back({0xFF, 0xFF, 'a', 'b', 'c'});
        ch.dgrams.push_back({0xFF, 0xFF});
        ch.dgrams.push_back(final_dgram);
        ch.dgrams.push_back({'n', 'e', 'x', 't'});
        Bytes got;
        // The whole frame, continuations included, is reported bad once and dropped.
        EXPECT_EQ(reader.read(got), QX_EBADMSG);
        EXPECT_TRUE(got.empty());
        ASSERT_EQ(reader.read(got), QX_OK);
        EXPECT_EQ(std::string(got.begin(), got.end()), "next");
    }
    // Single datagrams of 0, 1 and 2 bytes are ordinary (the empty one
    // carries no message and is skipped).
    Channel ch;
    Endpoint reader(ch, false);
    ch.dgrams = {{}, {'a'}, {'b', 'c'}, {0xFF, 0xFF}};
    Bytes got;
    // The leading empty datagram is skipped, so the first read returns the 1-byte message.
    ASSERT_EQ(reader.read(got), QX_OK);
    EXPECT_EQ(got, (Bytes{'a'}));
    ASSERT_EQ(reader.read(got), QX_OK);
    EXPECT_EQ(got, (Bytes{'b', 'c'}));
}

TEST(VudEngine, LongerMessageThanTheCallersBufferIsConsumedAsTruncated)
{
    // With a split size of 64 the typed decoder places the first datagram's
    // bytes in the caller's buffer before the message outgrows it.
    const struct {
        bool typed;
        std::uint32_t split;
    } framings[] = {{false, 16384}, {true, 16384}, {true, 64}};
    for (const auto& f : framings) {
        for (bool wiping : {true, false}) {
            SCOPED_TRACE(std::string(f.typed ? "typed " : "continuation ") + std::to_string(f.split) +
                         (wiping ? " wiping" : " plain"));
            Channel ch;
            Endpoint writer(ch, f.typed);
            Endpoint reader(ch, f.typed, wiping);
            writer.st.split_size = f.split;
            const Bytes big = pattern(20000);
            ASSERT_EQ(writer.write(big), QX_OK);
            ASSERT_EQ(writer.write(pattern(10)), QX_OK);
            Bytes buf(100, 0xAA);
            std::uint32_t len = 0;
            // A 20000-byte message read into 100 bytes gives VUD_TRUNCATED with the full length in
            // len, and the message is consumed.
            EXPECT_EQ(vud_read(&reader.ctx, nullptr, &len, buf.data(), 100), VUD_TRUNCATED);
            EXPECT_EQ(len, 20000u);
            if (wiping) {
                // None of the lost message is left in the caller's buffer.
                for (std::uint8_t v : buf) ASSERT_TRUE(v == 0 || v == 0xAA);
                // With split 64, the first datagram's message bytes went into the buffer and were
                // then zeroed, so buf[0] reads 0 rather than 0xAA.
                if (f.split == 64) EXPECT_EQ(buf[0], 0);
            }
            Bytes got;
            // The truncated message left nothing behind, so the next message reads whole.
            ASSERT_EQ(reader.read(got), QX_OK);
            EXPECT_EQ(got, pattern(10));
        }
    }
}

TEST(VudEngine, ContextChecksAndStepFailures)
{
    VudContext ctx;
    std::uint32_t len = 5;
    std::uint8_t buf[4];
    // An uninitialised context is refused, and the output length is zeroed.
    EXPECT_EQ(vud_read(&ctx, nullptr, &len, buf, 4), QX_EINVAL);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(vud_set_raw_read(&ctx, nullptr), QX_EINVAL);
    EXPECT_EQ(vud_write(nullptr, nullptr, nullptr, buf, 4), QX_EINVAL);
    ASSERT_EQ(vud_init(&ctx, 1), QX_OK);
    EXPECT_EQ(ctx.tag, VUD_CONTEXT_TAG);
    EXPECT_EQ(vud_write(&ctx, nullptr, nullptr, buf, 4), QX_EINVAL);  // not started
    ASSERT_EQ(vud_start(&ctx), QX_OK);
    // Raw steps left unset report QX_EINVAL.
    EXPECT_EQ(vud_read(&ctx, nullptr, &len, buf, 4), QX_EINVAL);
    EXPECT_EQ(vud_write(&ctx, nullptr, nullptr, buf, 4), QX_EINVAL);
    vud_release(&ctx);
    // Release clears the tag and frees the write buffer.
    EXPECT_EQ(ctx.tag, 0u);
    EXPECT_EQ(ctx.wr.data, nullptr);

    // A failing raw read is returned unchanged after its trace event.
    Channel ch;
    Endpoint reader(ch, true);
    Bytes got;
    EXPECT_EQ(reader.read(got), QX_EAGAIN);
    ASSERT_EQ(reader.events.size(), 1u);
    // The failing raw read produces one trace event, and its code is returned unchanged.
    EXPECT_EQ(reader.events[0], "VUD_TraceMessage_ReadCallback 0 11 0");
    ch.dgrams.push_back(typed_dgram(0xFA, "hi"));
    reader.events.clear();
    ASSERT_EQ(reader.read(got), QX_OK);
    // A successful read produces a single frame event; its length of 10 is a 4-byte record header
    // plus the 6-byte datagram.
    EXPECT_EQ(reader.events, std::vector<std::string>{"VUD_TraceMessage_Frame 0 0 10"});
}

TEST(VudEngine, UnwrittenBytesStayQueuedAndGoFirst)
{
    Channel ch;
    Endpoint writer(ch, false);
    Endpoint reader(ch, false);
    const Bytes a = pattern(40000);
    // One datagram passes, then the next raw write fails.
    ch.writes_before_failure = 1;
    EXPECT_EQ(writer.write(a), QX_EMSGSIZE);
    EXPECT_EQ(ch.dgrams.size(), 1u);
    // The frame is 40000 + 2 * 2 = 40004 bytes; the first 16384 were sent and the rest stays
    // queued.
    EXPECT_EQ(VUD_BufferDataLen(&writer.ctx.wr), 40000u + 4 - 16384);
    ch.writes_before_failure = -1;
    const Bytes b = pattern(5);
    // The queued remainder goes out before the new message, so the reader sees both whole and in
    // order.
    ASSERT_EQ(writer.write(b), QX_OK);
    EXPECT_EQ(sizes(ch), (std::vector<std::size_t>{16384, 16384, 7236, 5}));
    Bytes got;
    ASSERT_EQ(reader.read(got), QX_OK);
    EXPECT_EQ(got, a);
    ASSERT_EQ(reader.read(got), QX_OK);
    EXPECT_EQ(got, b);

    // Dropping the pending bytes before a retry sends the message once.
    ch.dgrams.clear();
    ch.writes_before_failure = 0;
    EXPECT_EQ(writer.write(a), QX_EMSGSIZE);
    // Drops the queued frame so that the retry with split 8192 is the only copy sent.
    ASSERT_EQ(vud_drop_pending_write(&writer.ctx), QX_OK);
    ch.writes_before_failure = -1;
    writer.st.split_size = 8192;
    ASSERT_EQ(writer.write(a), QX_OK);
    ASSERT_EQ(reader.read(got), QX_OK);
    EXPECT_EQ(got, a);
    EXPECT_TRUE(ch.dgrams.empty());
}

}  // namespace
