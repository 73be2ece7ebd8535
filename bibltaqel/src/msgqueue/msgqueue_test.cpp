/*
 * Tests the message queue against real local datagram sockets, run inside a temporary working
 * directory so that every "mailslot/..." socket file lands there. A fixture pairs a server and a
 * client through the public calls, while RawClient and RawServer are plain sockets standing in for
 * the other end, so the exact datagrams on the wire can be sent or checked byte by byte. pattern
 * supplies repeatable payloads of any length, and cat builds datagrams from a header and a body.
 * TearDown closes the client before the server, and closing a null handle is a no-op, so tests
 * that close handles themselves or never open them still end cleanly.
 */
#include "msgqueue/msgqueue.h"

#include "qx_status.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// 0x41 sets both the datagram transport bit and the typed bit, which is the exact test setup uses
// to choose typed-header framing.
constexpr int kTyped = 0x41;
// Transport plus join bit; setup turns on joining only for untyped queues, so this is the
// continuation reader.
constexpr int kJoin = 3;   // continuation reader
// Transport plus split bit, the continuation writer; without the split bit a message longer than
// one datagram is refused.
constexpr int kSplit = 5;  // continuation writer

// Byte i is seed + 7*i + i/251, kept to 8 bits; with seed 1, byte 251 is 1 + 1757 + 1 = 1759,
// which wraps to 223.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    // A continuation-framed message may not begin with FF FF.
    if (n >= 2 && v[0] == 0xFF && v[1] == 0xFF) v[0] = 0;
    return v;
}

// The value-initialised address leaves the bytes after the copied path at zero, so the path ends
// without an explicit terminator.
sockaddr_un address_of(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

// A plain datagram socket connected to a queue's socket file: the peer as
// another implementation of the switch would see it.
struct RawClient {
    // The descriptor of the connected socket; -1 until the constructor runs.
    int fd = -1;
    explicit RawClient(const std::string& path)
    {
        // Connecting fails when no socket is bound at path, and EXPECT_EQ reports the path but
        // lets the test continue.
        fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        const sockaddr_un a = address_of(path);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a)) << path;
    }
    ~RawClient() { ::close(fd); }
    // ASSERT_EQ inside a void member only leaves send; the test itself goes on after a short or
    // failed write.
    void send(const std::vector<std::uint8_t>& d) { ASSERT_EQ(ssize_t(d.size()), ::send(fd, d.data(), d.size(), 0)); }
};

// A plain datagram socket bound where a queue's server would be.
struct RawServer {
    int fd = -1;
    // Creates the folders itself because no queue server made them, so it only suits paths under
    // "mailslot/t"; mkdir fails harmlessly when they already exist.
    explicit RawServer(const std::string& path)
    {
        ::mkdir("mailslot", 0755);
        ::mkdir("mailslot/t", 0755);
        fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        const sockaddr_un a = address_of(path);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a));
    }
    ~RawServer() { ::close(fd); }
    // MSG_DONTWAIT turns "nothing waiting" into an empty vector rather than a hang, and 70000
    // bytes is more than any datagram these tests send.
    std::vector<std::uint8_t> recv()
    {
        std::vector<std::uint8_t> b(70000);
        const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        b.resize(n < 0 ? 0 : std::size_t(n));
        return b;
    }
    // Peeks at one byte without consuming it: true exactly when no datagram is queued.
    bool idle()
    {
        std::uint8_t b;
        return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }
};

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Members are built in declaration order, so cd receives the path of a directory that dir has
// already created.
class MsgQueueTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd{dir.path()};
    QX_MSGQUEUE server = nullptr;
    QX_MSGQUEUE client = nullptr;

    void TearDown() override
    {
        QX_MsgQueueClose(&client);
        QX_MsgQueueClose(&server);
    }
    // ASSERT_EQ stops the calling test at once if either end fails, so later steps never use a
    // null handle.
    void pair(int server_flags, int client_flags, const char* name = "t/q")
    {
        ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&server, name, server_flags));
        ASSERT_EQ(QX_OK, QX_MsgQueueOpen(&client, name, client_flags));
    }
    // The result is cut to the reported length; on QX_EMSGSIZE that length is the capacity and the
    // bytes are all zero.
    std::vector<std::uint8_t> read(int* rc, std::uint32_t cap = 70000)
    {
        std::vector<std::uint8_t> b(cap);
        std::uint32_t n = 0;
        *rc = QX_MsgQueueRead(server, b.data(), cap, &n);
        b.resize(n);
        return b;
    }
};

TEST(MsgQueueNames, OsNameAndSocketPath)
{
    struct Case {
        const char* name;
        int rc;
        const char* os;
        const char* path;
    };
    // The prefix "\\.\mailslot\" is 13 characters: 51 x's give exactly 64, the maximum, and 52
    // give 65, which is refused.
    const std::string max_name(64 - 13, 'x');  // the prefix is 13 characters
    const std::string long_name(64 - 12, 'x');
    // "/x" begins with an empty component and "a//b" has one in the middle; both are refused like
    // "..".
    const Case cases[] = {
        {"Taqel/Drivers/TX-1g", QX_OK, "\\\\.\\mailslot\\Taqel\\Drivers\\TX-1g", "mailslot/Taqel/Drivers/TX-1g"},
        {"Taqel\\queues\\pdvwr.1g", QX_OK, "\\\\.\\mailslot\\Taqel\\queues\\pdvwr.1g", "mailslot/Taqel/queues/pdvwr.1g"},
        {max_name.c_str(), QX_OK, nullptr, nullptr},
        {long_name.c_str(), QX_EINVAL, nullptr, nullptr},
        {"Taqel/a:b", QX_EINVAL, nullptr, nullptr},
        {"Taqel/a?b", QX_EINVAL, nullptr, nullptr},
        {"a<b", QX_EINVAL, nullptr, nullptr},
        {"a|b", QX_EINVAL, nullptr, nullptr},
        {"a\"b", QX_EINVAL, nullptr, nullptr},
        {"a*b", QX_EINVAL, nullptr, nullptr},
        {"", QX_EINVAL, nullptr, nullptr},
        {"Taqel/../x", QX_EINVAL, nullptr, nullptr},
        {"/x", QX_EINVAL, nullptr, nullptr},
        {"a//b", QX_EINVAL, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string os, path;
        EXPECT_EQ(c.rc, QX_MsgQueueNames(c.name, &os, &path)) << c.name;
        // Each case compares os and path only when it gives them; failing cases check nothing but
        // the status.
        if (c.os != nullptr) EXPECT_EQ(c.os, os);
        if (c.path != nullptr) EXPECT_EQ(c.path, path);
    }
}

TEST_F(MsgQueueTest, MessagesOfEverySizeArriveWhole)
{
    struct Case {
        int server_flags, client_flags;
        std::size_t len;
    };
    // Typed lengths sit around one datagram: 16380 plus the 4-byte header fills 16384 exactly,
    // while 16384 needs a second datagram. Continuation lengths split at 16384 itself, since an
    // unsplit message carries no header. Length 0 is tried only with typed framing, because a
    // continuation queue sends nothing for it.
    const Case cases[] = {
        {kTyped, kTyped, 0},     {kTyped, kTyped, 1},     {kTyped, kTyped, 300},
        {kTyped, kTyped, 16380}, {kTyped, kTyped, 16384}, {kTyped, kTyped, 40000},
        {kJoin, kSplit, 1},      {kJoin, kSplit, 300},    {kJoin, kSplit, 16384},
        {kJoin, kSplit, 16385},  {kJoin, kSplit, 40000},
    };
    int i = 0;
    for (const Case& c : cases) {
        // i is incremented here, so each case gets its own queue name and a different pattern
        // seed.
        const std::string name = "t/size" + std::to_string(i++);
        QX_MSGQUEUE s = nullptr, w = nullptr;
        ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&s, name.c_str(), c.server_flags));
        ASSERT_EQ(QX_OK, QX_MsgQueueOpen(&w, name.c_str(), c.client_flags));
        const auto msg = pattern(c.len, std::uint8_t(i));
        EXPECT_EQ(QX_OK, QX_MsgQueueWrite(w, msg.data(), std::uint32_t(msg.size()))) << c.len;
        std::vector<std::uint8_t> got(70000);
        // 99 shows that a successful read overwrites the length.
        std::uint32_t n = 99;
        EXPECT_EQ(QX_OK, QX_MsgQueueRead(s, got.data(), std::uint32_t(got.size()), &n)) << c.len;
        got.resize(n);
        EXPECT_EQ(msg, got) << "flags " << c.server_flags << " length " << c.len;
        QX_MsgQueueClose(&w);
        QX_MsgQueueClose(&s);
    }
}

TEST_F(MsgQueueTest, HandMadeDatagramsAreReadThroughTheQueue)
{
    // Typed headers, written by a plain socket.
    pair(kTyped, kTyped);
    RawClient raw("mailslot/t/q");
    const std::vector<std::uint8_t> hdr_last = {0xFE, 0xFF, 0xFD, 0xFA};
    const std::vector<std::uint8_t> hdr_more = {0xFE, 0xFF, 0xFD, 0xFB};
    raw.send(cat(hdr_last, {'h', 'i'}));
    raw.send(cat(hdr_more, {'a', 'b', 'c'}));
    raw.send(cat(hdr_more, {'d'}));
    raw.send(cat(hdr_last, {'e', 'f'}));
    raw.send({0xFE, 0xFF, 0xFD, 0xFD});            // control 8192: never returned
    raw.send(cat({0xFE, 0xFF, 0xFD, 0xFC}, {'k'})); // control 4096
    raw.send(hdr_last);                            // empty message
    raw.send({0xFE, 0xFF, 0xFC, 0xFA, 'x'});       // not a typed header
    raw.send(cat(hdr_last, {'z'}));

    int rc;
    // read_message skips the control 8192 datagram inside its loop, so the next result after
    // "abcdef" is the 4096 request carrying 'k'.
    EXPECT_EQ((std::vector<std::uint8_t>{'h', 'i'}), read(&rc));
    EXPECT_EQ(QX_OK, rc);
    EXPECT_EQ((std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}), read(&rc));
    EXPECT_EQ(QX_OK, rc);
    EXPECT_EQ((std::vector<std::uint8_t>{'k'}), read(&rc));
    EXPECT_EQ(QX_NEGREQUEST, rc);
    EXPECT_TRUE(read(&rc).empty());
    EXPECT_EQ(QX_OK, rc);
    // The datagram with the bad header gives QX_EBADMSG; the read after it still returns 'z', so
    // one bad datagram does not stall the queue.
    read(&rc);
    EXPECT_EQ(QX_EBADMSG, rc);
    EXPECT_EQ((std::vector<std::uint8_t>{'z'}), read(&rc));
    EXPECT_EQ(QX_OK, rc);
}

TEST_F(MsgQueueTest, HandMadeContinuationDatagramsAreJoined)
{
    pair(kJoin, kSplit);
    RawClient raw("mailslot/t/q");
    // "abcdefgh" cut at 4 bytes: FF FF "cd", FF FF "ef", final "ab" "gh".
    raw.send({0xFF, 0xFF, 'c', 'd'});
    raw.send({0xFF, 0xFF, 'e', 'f'});
    raw.send({'a', 'b', 'g', 'h'});
    // A separate datagram without FF FF is a whole message of its own, read after the joined one.
    raw.send({'o', 'k'});
    int rc;
    EXPECT_EQ((std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), read(&rc));
    EXPECT_EQ(QX_OK, rc);
    EXPECT_EQ((std::vector<std::uint8_t>{'o', 'k'}), read(&rc));
}

// A reader that takes what is waiting without blocking: nothing waiting is
// QX_EAGAIN at once, waiting messages come in order, and the part of a
// message cut into datagrams that has arrived waits for the rest.
TEST_F(MsgQueueTest, ATryReadTakesOnlyWhatIsWaiting)
{
    pair(kJoin, kSplit);
    RawClient raw("mailslot/t/q");
    std::vector<std::uint8_t> b(100, 0xEE);
    std::uint32_t n = 99;
    EXPECT_EQ(QX_EAGAIN, QX_MsgQueueTryRead(server, b.data(), std::uint32_t(b.size()), &n));
    // read_message sets the length to 0 before any attempt, so 99 becomes 0 even on QX_EAGAIN.
    EXPECT_EQ(0u, n);

    raw.send({'u', 'm'});
    raw.send({0xFF, 0xFF, 'c', 'd'});   // "abcd..." begun: its first piece only
    ASSERT_EQ(QX_OK, QX_MsgQueueTryRead(server, b.data(), std::uint32_t(b.size()), &n));
    EXPECT_EQ((std::vector<std::uint8_t>{'u', 'm'}), std::vector<std::uint8_t>(b.begin(), b.begin() + n));
    // The first piece stays held in the engine; with MSG_DONTWAIT set, the empty socket gives
    // QX_EAGAIN rather than a wait.
    EXPECT_EQ(QX_EAGAIN, QX_MsgQueueTryRead(server, b.data(), std::uint32_t(b.size()), &n));

    raw.send({'a', 'b', 'e', 'f'});   // the last piece
    raw.send({'o', 'k'});
    ASSERT_EQ(QX_OK, QX_MsgQueueTryRead(server, b.data(), std::uint32_t(b.size()), &n));
    EXPECT_EQ((std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}),
              std::vector<std::uint8_t>(b.begin(), b.begin() + n));
    // A blocking read goes on from where the try read stopped.
    int rc;
    EXPECT_EQ((std::vector<std::uint8_t>{'o', 'k'}), read(&rc));
    EXPECT_EQ(QX_OK, rc);
    EXPECT_EQ(QX_EAGAIN, QX_MsgQueueTryRead(server, b.data(), std::uint32_t(b.size()), &n));
    // Reading is refused on a client handle before any socket call is made.
    EXPECT_EQ(QX_EOPNOTSUPP, QX_MsgQueueTryRead(client, b.data(), std::uint32_t(b.size()), &n));
}

TEST_F(MsgQueueTest, QueueWritesAreTheDatagramsAPlainReaderExpects)
{
    RawServer raw("mailslot/t/raw");
    ASSERT_EQ(QX_OK, QX_MsgQueueOpen(&client, "t/raw", kTyped));
    const auto big = pattern(16384);
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, big.data(), 16384));
    ASSERT_EQ(QX_OK, QX_MsgQueueWriteControl(client, nullptr, 0, 4096));
    ASSERT_EQ(QX_OK, QX_MsgQueueWriteControl(client, nullptr, 0, 8192));
    auto d1 = raw.recv();
    auto d2 = raw.recv();
    // 16384 is 4 header bytes plus 16380 payload, and 8 is 4 header bytes plus the remaining 4
    // payload bytes.
    ASSERT_EQ(16384u, d1.size());
    ASSERT_EQ(8u, d2.size());
    EXPECT_EQ((std::vector<std::uint8_t>{0xFE, 0xFF, 0xFD, 0xFB}), std::vector<std::uint8_t>(d1.begin(), d1.begin() + 4));
    EXPECT_EQ((std::vector<std::uint8_t>{0xFE, 0xFF, 0xFD, 0xFA}), std::vector<std::uint8_t>(d2.begin(), d2.begin() + 4));
    EXPECT_EQ(big, cat(std::vector<std::uint8_t>(d1.begin() + 4, d1.end()), std::vector<std::uint8_t>(d2.begin() + 4, d2.end())));
    // Control requests with no data travel as bare 4-byte headers.
    EXPECT_EQ((std::vector<std::uint8_t>{0xFE, 0xFF, 0xFD, 0xFC}), raw.recv());
    EXPECT_EQ((std::vector<std::uint8_t>{0xFE, 0xFF, 0xFD, 0xFD}), raw.recv());
    QX_MsgQueueClose(&client);

    // Continuation framing: a 16384-byte message is one datagram; 16390
    // bytes are a continuation (FF FF + 16382 bytes) and a final datagram
    // with the first two bytes and the last 6.
    ASSERT_EQ(QX_OK, QX_MsgQueueOpen(&client, "t/raw", kSplit));
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, big.data(), 16384));
    EXPECT_EQ(big, raw.recv());
    const auto longer = pattern(16390);
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, longer.data(), 16390));
    d1 = raw.recv();
    d2 = raw.recv();
    ASSERT_EQ(16384u, d1.size());
    ASSERT_EQ(8u, d2.size());
    EXPECT_EQ(0xFF, d1[0]);
    EXPECT_EQ(0xFF, d1[1]);
    EXPECT_TRUE(std::equal(d1.begin() + 2, d1.end(), longer.begin() + 2));
    EXPECT_EQ(longer[0], d2[0]);
    EXPECT_EQ(longer[1], d2[1]);
    EXPECT_TRUE(std::equal(d2.begin() + 2, d2.end(), longer.end() - 6));

    // Empty: nothing on a continuation queue; control requests refused.
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, nullptr, 0));
    EXPECT_EQ(QX_ENOSYS, QX_MsgQueueWriteControl(client, nullptr, 0, 4096));
    EXPECT_EQ(QX_EINVAL, QX_MsgQueueWriteControl(client, nullptr, 0, 4095));
    EXPECT_TRUE(raw.idle());
    QX_MsgQueueClose(&client);

    // Without split allowed a message longer than one datagram is refused
    // and nothing is sent.
    ASSERT_EQ(QX_OK, QX_MsgQueueOpen(&client, "t/raw", 1));
    EXPECT_EQ(VUD_TOOBIG, QX_MsgQueueWrite(client, longer.data(), 16385));
    EXPECT_TRUE(raw.idle());
}

TEST_F(MsgQueueTest, TooLongMessagesAndDatagramsAreDroppedAndReadingGoesOn)
{
    pair(kTyped, kTyped);
    const auto m2000 = pattern(2000, 9);
    const auto next = pattern(10, 3);
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, m2000.data(), 2000));
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, next.data(), 10));
    std::vector<std::uint8_t> buf(1500, 0xAA);
    std::uint32_t n = 0;
    // 2000 bytes do not fit in 1500, so the read zeroes all 1500 bytes, reports 1500 and drops the
    // message; the 10-byte message after it arrives intact.
    EXPECT_EQ(QX_EMSGSIZE, QX_MsgQueueRead(server, buf.data(), 1500, &n));
    EXPECT_EQ(1500u, n);
    EXPECT_EQ(std::vector<std::uint8_t>(1500, 0), buf);
    EXPECT_EQ(QX_OK, QX_MsgQueueRead(server, buf.data(), 1500, &n));
    EXPECT_EQ(next, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));

    // Datagrams over the reader's limit, sent by a plain socket.
    RawClient raw("mailslot/t/q");
    std::vector<std::uint8_t> huge(20000, 0x41);
    huge[0] = 0xFE, huge[1] = 0xFF, huge[2] = 0xFD, huge[3] = 0xFA;
    raw.send(huge);
    huge.resize(16385);
    raw.send(huge);
    raw.send({0xFE, 0xFF, 0xFD, 0xFA, 'y'});
    int rc;
    // raw_read receives with MSG_TRUNC, so it learns the full length: 20000 is beyond the limit
    // plus one and gives QX_EMSGSIZE, while 16385 equals the limit plus one and gives QX_ENOBUFS.
    read(&rc);
    EXPECT_EQ(QX_EMSGSIZE, rc);
    read(&rc);
    EXPECT_EQ(QX_ENOBUFS, rc);
    EXPECT_EQ((std::vector<std::uint8_t>{'y'}), read(&rc));
    EXPECT_EQ(QX_OK, rc);
}

TEST_F(MsgQueueTest, RolesOpenOrderStaleAndLiveServers)
{
    // With no socket file the connect fails, and Open stores a handle only on success.
    EXPECT_NE(QX_OK, QX_MsgQueueOpen(&client, "t/q", kTyped));
    EXPECT_EQ(nullptr, client);
    // 0x40 lacks the transport bit, so setup refuses it before touching any socket.
    EXPECT_EQ(QX_EINVAL, QX_MsgQueueCreate(&server, "t/q", 0x40));  // no datagram transport bit

    // A socket file left behind by a server that died is replaced.
    {
        // The raw server's socket closes at the end of this block but its file stays, so the
        // connect probe in Create fails and the stale file is removed.
        RawServer dead("mailslot/t/q");
    }
    struct stat sb{};
    ASSERT_EQ(0, ::lstat("mailslot/t/q", &sb));
    pair(kTyped, kTyped);

    // A live server keeps its queue.
    QX_MSGQUEUE second = nullptr;
    // This time the probe connects, so the second Create refuses the name and leaves the bound
    // file alone.
    EXPECT_EQ(QX_EADDRINUSE, QX_MsgQueueCreate(&second, "t/q", kTyped));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(QX_OK, QX_MsgQueueWrite(client, "a", 1));  // still reaches the first server

    std::uint8_t b[4];
    std::uint32_t n;
    EXPECT_EQ(QX_EOPNOTSUPP, QX_MsgQueueRead(client, b, 4, &n));
    EXPECT_EQ(QX_EOPNOTSUPP, QX_MsgQueueWrite(server, "a", 1));
    EXPECT_EQ(QX_EOPNOTSUPP, QX_MsgQueueWriteControl(server, nullptr, 0, 4096));
    // Takes the "a" written above, confirming it reached the first server.
    EXPECT_EQ(QX_OK, QX_MsgQueueRead(server, b, 4, &n));

    // Closing the server removes its queue; writers see the failure.
    QX_MsgQueueClose(&server);
    // Close removes the file because its inode and device still match the ones recorded at bind.
    EXPECT_NE(0, ::lstat("mailslot/t/q", &sb));
    EXPECT_NE(QX_OK, QX_MsgQueueWrite(client, "a", 1));
    QX_MSGQUEUE again = nullptr;
    EXPECT_NE(QX_OK, QX_MsgQueueOpen(&again, "t/q", kTyped));
}

TEST_F(MsgQueueTest, RefusedDatagramsAreRetriedAtHalvedSplitSizes)
{
    pair(kTyped, kTyped);
    // A small send buffer makes the transport refuse large datagrams the
    // way a reader with a smaller limit does.
    const int small = 4096;
    // The small send buffer makes the kernel refuse large datagrams with EMSGSIZE. write_kind then
    // halves the split size from 16384 through 8192 and smaller; once 128 is refused it gives up,
    // because 128 is below 256, so a successful write leaves a size of at least 128.
    ASSERT_EQ(0, ::setsockopt(QX_MsgQueueNativeHandle(client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    const auto msg = pattern(12000, 5);
    // The small buffer holds one datagram at a time: read while writing.
    std::vector<std::vector<std::uint8_t>> got;
    // Without this reader the full buffer would block each send until the client's 2-second send
    // timeout.
    std::thread reader([&] {
        int rc;
        for (int i = 0; i < 2; ++i) {
            got.push_back(read(&rc));
            EXPECT_EQ(QX_OK, rc);
        }
    });
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, msg.data(), std::uint32_t(msg.size())));
    const std::uint32_t split = QX_MsgQueueSplitSize(client);
    EXPECT_LT(split, 16384u);
    EXPECT_GE(split, 128u);
    // The smaller size stays with the handle.
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, msg.data(), std::uint32_t(msg.size())));
    // The second write starts from the already halved size, so it needs no further halving.
    EXPECT_EQ(split, QX_MsgQueueSplitSize(client));
    reader.join();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(msg, got[0]);
    EXPECT_EQ(msg, got[1]);
}

TEST_F(MsgQueueTest, ShutdownEndsABlockedRead)
{
    pair(kTyped, kTyped);
    int rc = -1;
    std::thread reader([&] {
        std::uint8_t b[16];
        std::uint32_t n;
        rc = QX_MsgQueueRead(server, b, sizeof b, &n);
    });
    // Whether or not the reader is already blocked after 50 ms, the shut flag is checked before
    // each receive and around each wait, so the read ends with QX_ESHUTDOWN either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QX_MsgQueueShutdown(server);
    reader.join();
    EXPECT_EQ(QX_ESHUTDOWN, rc);
}

TEST_F(MsgQueueTest, ABlockedReaderTakesMessagesAsTheyCome)
{
    pair(kTyped, kTyped);
    std::vector<std::vector<std::uint8_t>> got;
    std::thread reader([&] {
        for (int i = 0; i < 50; ++i) {
            std::vector<std::uint8_t> b(20000);
            std::uint32_t n = 0;
            // On any error the thread stops early, so got comes up short and the final comparison
            // fails instead of the join hanging.
            if (QX_MsgQueueRead(server, b.data(), std::uint32_t(b.size()), &n) != QX_OK) return;
            b.resize(n);
            got.push_back(std::move(b));
        }
    });
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 50; ++i) {
        // Lengths are i*397 mod 18000: 0 for i=0 and up to 17865 for i=45, so some messages need
        // two typed datagrams.
        sent.push_back(pattern(std::size_t(i) * 397 % 18000, std::uint8_t(i)));
        ASSERT_EQ(QX_OK, QX_MsgQueueWrite(client, sent.back().data(), std::uint32_t(sent.back().size())));
    }
    reader.join();
    EXPECT_EQ(sent, got);
}

}  // namespace
