#include "interpdv/pdv_queues.h"

#include "qx_status.h"
#include "rot_arqs/trace.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using taq::PdvQueues;
using taq::pdv_peer_gone;

struct AuditSeen {
    int kind;
    std::size_t length;
    std::string text;
};

// Records every audit record and trace text that passes the registry.
class Capture {
public:
    Capture()
    {
        taq::TraceRegistry::instance().reset();
        taq::TraceHandler h;
        h.callback = [this](const taq::TraceMessage& m) {
            std::lock_guard<std::mutex> g(mu);
            for (const auto& c : m.chain) {
                if (c.tag == taq::TraceTag::GravaAudit)
                    audits.push_back({c.audit_kind, c.length, std::string(reinterpret_cast<const char*>(c.data), c.data ? c.length : 0)});
                if (c.tag == taq::TraceTag::EscreveMensagem) messages.push_back(c.text);
            }
            traces.push_back(m.text);
            return 0;
        };
        taq::TraceRegistry::instance().add(std::move(h));
    }
    ~Capture() { taq::TraceRegistry::instance().reset(); }
    std::vector<AuditSeen> of_kind(int kind)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<AuditSeen> out;
        for (const auto& a : audits)
            if (a.kind == kind) out.push_back(a);
        return out;
    }
    // How many kind-0 audit texts, or operator messages, hold text.
    std::size_t audited(const std::string& text)
    {
        std::size_t n = 0;
        for (const auto& a : of_kind(0)) n += a.text.find(text) != std::string::npos;
        return n;
    }
    std::size_t told(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mu);
        std::size_t n = 0;
        for (const auto& t : messages) n += t.find(text) != std::string::npos;
        return n;
    }
    bool traced(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mu);
        for (const auto& t : traces)
            if (t.find(text) != std::string::npos) return true;
        return false;
    }
    std::mutex mu;
    std::vector<AuditSeen> audits;
    std::vector<std::string> traces;
    std::vector<std::string> messages;  // operator messages
};

QX_BASICO_META meta_for(const char* mode, int kind = 1)
{
    QX_BASICO_META m;
    m.mode = mode;
    m.module_kind = kind;
    m.module_number = 52;
    return m;
}

// A plain socket bound where the switch's reply queue lives: shows the
// datagrams exactly as the module sends them.
struct RawReplyQueue {
    int fd = -1;
    RawReplyQueue()
    {
        ::mkdir("mailslot", 0755);
        ::mkdir("mailslot/Taqel", 0755);
        ::mkdir("mailslot/Taqel/queues", 0755);
        fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "mailslot/Taqel/queues/pdvrd.1g");
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a));
    }
    ~RawReplyQueue()
    {
        ::close(fd);
        ::unlink("mailslot/Taqel/queues/pdvrd.1g");
    }
    std::vector<std::uint8_t> next()
    {
        std::vector<std::uint8_t> b(20000);
        const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        b.resize(n < 0 ? 0 : std::size_t(n));
        return b;
    }
};

class PdvQueuesTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd{dir.path()};
    Capture capture;
    PdvQueues q;
    QX_MSGQUEUE switch_writer = nullptr;  // the switch's side of the request queue

    void SetUp() override
    {
        q.set_retry_pause(std::chrono::milliseconds(5));
        q.set_fail_function([](std::string_view m) { throw std::runtime_error(std::string(m)); });
    }
    void TearDown() override { QX_MsgQueueClose(&switch_writer); }
    void bind(const char* mode = "producao", int kind = 1)
    {
        const QX_BASICO_META m = meta_for(mode, kind);
        q.inicia_comunicacao_pdv(m, sizeof m);
        ASSERT_EQ(QX_OK, QX_MsgQueueOpen(&switch_writer, "Taqel/queues/pdvwr.1g", q.create_flags() == 3 ? 5 : 0x41));
    }
    // The switch's reply queue, created before the module binds; the
    // module's announcement (control request 4096) is read off it.
    void bind_with_reply_queue(QX_MSGQUEUE& reply)
    {
        ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 0x41));
        bind();
        std::vector<std::uint8_t> buf(20000);
        std::uint32_t n = 0;
        ASSERT_EQ(QX_NEGREQUEST, QX_MsgQueueRead(reply, buf.data(), 20000, &n));
    }
};

TEST(PdvQueueNames, Base36SuffixesAndReplyPrefixes)
{
    const std::pair<int, const char*> suffixes[] = {{52, "1g"}, {0, "0"}, {35, "z"}, {36, "10"}, {1295, "zz"}, {46655, "zzz"}};
    for (const auto& [n, s] : suffixes) EXPECT_EQ(s, taq::base36_suffix(n)) << n;
    EXPECT_EQ("Taqel/queues/pdvwr.1g", taq::pdv_request_queue_name(52));
    EXPECT_EQ("Taqel/queues/pdvrd.1g", taq::pdv_reply_queue_name(52));

    const std::pair<const char*, int> prefixes[] = {{"123", 123}, {"12 ", 12}, {"999", 999}, {"x12", 0}, {"007", 7}};
    for (const auto& [text, value] : prefixes) {
        std::vector<std::uint8_t> rec(30, ' ');
        std::memcpy(rec.data() + 12, text, 3);
        EXPECT_EQ(value, taq::pdv_reply_prefix(rec.data(), rec.size())) << text;
    }
    // A record too short to hold the field.
    const std::uint8_t shortrec[13] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '7'};
    EXPECT_EQ(7, taq::pdv_reply_prefix(shortrec, sizeof shortrec));
}

TEST_F(PdvQueuesTest, ModeChoosesTheFraming)
{
    const std::pair<const char*, int> modes[] = {{"legado", 3}, {"producao", 0x41}, {"", 0x41}, {"Legado", 0x41}};
    for (const auto& [mode, create] : modes) {
        PdvQueues p;
        p.set_retry_pause(std::chrono::milliseconds(1));
        QX_MSGQUEUE reply = nullptr;
        ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", create == 3 ? 3 : 0x41));
        const QX_BASICO_META m = meta_for(mode);
        p.inicia_comunicacao_pdv(m, sizeof m);
        EXPECT_EQ(create, p.create_flags()) << mode;
        EXPECT_EQ(create == 3 ? 5 : 0x41, p.open_flags()) << mode;
        p.shutdown();
        QX_MsgQueueClose(&reply);
    }
}

TEST_F(PdvQueuesTest, StartUpWaitsForTheSwitchAndAnnouncesItself)
{
    // The wait is told while it lasts, with why the queue cannot be opened,
    // and its end once it was told.
    std::mutex told_m;
    std::vector<int> told;
    q.set_wait_report(
        [&](const std::string& queue, int rc, std::chrono::milliseconds) {
            std::lock_guard<std::mutex> g(told_m);
            EXPECT_EQ("Taqel/queues/pdvrd.1g", queue);
            told.push_back(rc);
        },
        std::chrono::milliseconds(20));
    std::thread module([&] {
        const QX_BASICO_META m = meta_for("producao");
        q.inicia_comunicacao_pdv(m, sizeof m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    struct stat sb{};
    EXPECT_EQ(0, ::lstat("mailslot/Taqel/queues/pdvwr.1g", &sb)) << "request queue created first";
    RawReplyQueue reply;  // the switch comes up late
    module.join();
    std::vector<std::uint8_t> d;
    for (int i = 0; i < 100 && d.empty(); ++i) {
        d = reply.next();
        if (d.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ((std::vector<std::uint8_t>{0xFE, 0xFF, 0xFD, 0xFC}), d) << "control request 4096";
    std::lock_guard<std::mutex> g(told_m);
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(QX_ENOENT, told.front()) << "the switch's queue does not exist yet";
    EXPECT_EQ(QX_OK, told.back()) << "the end of the wait";
    EXPECT_EQ(1, std::count(told.begin(), told.end(), QX_OK));
}

TEST_F(PdvQueuesTest, WrongStartRecordSizeStops)
{
    const QX_BASICO_META m = meta_for("producao");
    EXPECT_THROW(
        {
            try {
                q.inicia_comunicacao_pdv(m, sizeof m - 1);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ("TamMd == sizeof (QX_BASICO_META)", e.what());
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(PdvQueuesTest, RequestsAreAuditedShortOrWholeByModuleKind)
{
    for (int kind : {1, 5, 3}) {
        PdvQueues p;
        RawReplyQueue reply;
        const QX_BASICO_META m = meta_for("producao", kind);
        p.inicia_comunicacao_pdv(m, sizeof m);
        QX_MSGQUEUE w = nullptr;
        ASSERT_EQ(QX_OK, QX_MsgQueueOpen(&w, "Taqel/queues/pdvwr.1g", 0x41));
        std::vector<std::uint8_t> req(200, 'r');
        ASSERT_EQ(QX_OK, QX_MsgQueueWrite(w, req.data(), 200));
        std::vector<std::uint8_t> buf(1500, 0xEE);
        EXPECT_EQ(200, p.recebe_pdv(buf.data(), buf.size()));
        EXPECT_TRUE(std::equal(req.begin(), req.end(), buf.begin()));
        EXPECT_EQ(0, buf[200]) << "the rest of the buffer is cleared";
        auto seen = capture.of_kind(50);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(kind == 1 ? 30u : 200u, seen.back().length) << "kind " << kind;
        QX_MsgQueueClose(&w);
        p.shutdown();
    }
}

TEST_F(PdvQueuesTest, ControlRequestIsAnsweredAndReadingGoesOn)
{
    RawReplyQueue reply;
    bind();
    reply.next();  // the 4096 of start-up
    ASSERT_EQ(QX_OK, QX_MsgQueueWriteControl(switch_writer, nullptr, 0, 4096));
    std::vector<std::uint8_t> big(2000, 'b');
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(switch_writer, big.data(), 2000));  // too long for the buffer
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(switch_writer, nullptr, 0));  // empty: skipped
    ASSERT_EQ(QX_OK, QX_MsgQueueWrite(switch_writer, "abc", 3));
    std::vector<std::uint8_t> buf(1500);
    EXPECT_EQ(3, q.recebe_pdv(buf.data(), buf.size()));
    EXPECT_EQ('a', buf[0]);
    EXPECT_EQ((std::vector<std::uint8_t>{0xFE, 0xFF, 0xFD, 0xFD}), reply.next()) << "control request 8192";
    EXPECT_TRUE(capture.traced("Erro - QX_MsgQueueRead retornou 90"));
    bool audited = false;
    for (const auto& a : capture.of_kind(0)) audited |= a.text.find("QX_MsgQueueRead retornou 90") != std::string::npos;
    EXPECT_TRUE(audited);
}

TEST_F(PdvQueuesTest, RepliesCarryTheirPrefixAndSurviveABrokenQueue)
{
    QX_MSGQUEUE reply = nullptr;
    bind_with_reply_queue(reply);
    std::vector<std::uint8_t> buf(20000);
    std::uint32_t n = 0;

    std::vector<std::uint8_t> rec(40, '0');
    std::memcpy(rec.data() + 12, "123", 3);
    q.EnviaMensagemPdv(rec.data(), std::uint16_t(rec.size()));
    ASSERT_EQ(QX_OK, QX_MsgQueueRead(reply, buf.data(), 20000, &n));
    ASSERT_EQ(42u, n);
    EXPECT_EQ(0x7B, buf[0]);
    EXPECT_EQ(0x00, buf[1]);
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), buf.begin() + 2));
    auto sent = capture.of_kind(49);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(40u, sent[0].length);

    // The switch restarts its reply queue: the next reply fails once, the
    // queue is reopened and the reply arrives at the new queue.
    QX_MsgQueueClose(&reply);
    ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 0x41));
    std::memcpy(rec.data() + 12, "12 ", 3);
    q.EnviaMensagemPdv(rec.data(), std::uint16_t(rec.size()));
    ASSERT_EQ(QX_OK, QX_MsgQueueRead(reply, buf.data(), 20000, &n));
    EXPECT_EQ(42u, n);
    EXPECT_EQ(12, buf[0]);
    EXPECT_TRUE(capture.traced("Erro - DosWriteQueue"));
    EXPECT_EQ(0u, capture.told("DosWriteQueue")) << "a failed write is no operator message of its own";
    QX_MsgQueueClose(&reply);
}

// A reply record for the line tests: terminal and company in its header, a
// number in its data.
std::vector<std::uint8_t> numbered_reply(int n)
{
    std::vector<std::uint8_t> rec(40, '0');
    std::memcpy(rec.data() + 4, "TERMAAAA", 8);
    std::memcpy(rec.data() + 20, "EMPRESA1", 8);
    rec[35] = static_cast<std::uint8_t>(n);
    return rec;
}

// With the switch's reply queue gone, replies return to their caller at
// once and wait in the line; each is dropped after 20 pauses with an audit
// line naming its terminal. When the queue comes back, one operator message
// counts the outage's drops. A queue back within the bound loses nothing:
// the replies arrive in order and nobody is told.
TEST_F(PdvQueuesTest, RepliesWaitOutsideTheCallerAndAnOutageIsReportedOnce)
{
    q.set_retry_pause(std::chrono::milliseconds(10));  // a reply waits at most 200 ms
    QX_MSGQUEUE reply = nullptr;
    bind_with_reply_queue(reply);
    std::vector<std::uint8_t> buf(20000);
    std::uint32_t n = 0;

    QX_MsgQueueClose(&reply);  // the switch's PDV side is gone
    // Waiting for each reply would take 5 x 200 ms.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        const std::vector<std::uint8_t> rec = numbered_reply(i);
        q.EnviaMensagemPdv(rec.data(), std::uint16_t(rec.size()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    for (int i = 0; i < 200 && q.waiting() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0u, q.waiting());
    EXPECT_EQ(5u, capture.audited("Resposta ao PDV descartada [Terminal TERMAAAA || Empresa EMPRESA1]: fila "
                                  "Taqel/queues/pdvrd.1g indisponivel por mais de 200 ms"));
    EXPECT_EQ(1u, capture.audited("Fila de respostas ao PDV Taqel/queues/pdvrd.1g indisponivel (Erro - DosWriteQueue"));
    EXPECT_EQ(0u, capture.told("respostas descartadas")) << "told when the queue is back";

    ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 0x41));
    std::vector<std::uint8_t> rec = numbered_reply(9);
    q.EnviaMensagemPdv(rec.data(), std::uint16_t(rec.size()));
    ASSERT_EQ(QX_OK, QX_MsgQueueRead(reply, buf.data(), 20000, &n));
    EXPECT_EQ(9, buf[2 + 35]);
    for (int i = 0; i < 100 && capture.told("respostas descartadas") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1u, capture.told("respostas descartadas"));
    EXPECT_EQ(1u, capture.told(": 5 respostas descartadas, os PDVs ficaram sem resposta"));

    // A switch that restarts within the bound: nothing is lost, in order.
    QX_MsgQueueClose(&reply);
    for (int i = 0; i < 3; ++i) {
        rec = numbered_reply(20 + i);
        q.EnviaMensagemPdv(rec.data(), std::uint16_t(rec.size()));
    }
    ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 0x41));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(QX_OK, QX_MsgQueueRead(reply, buf.data(), 20000, &n));
        EXPECT_EQ(20 + i, buf[2 + 35]);
    }
    for (int i = 0; i < 100 && capture.audited("nenhuma resposta descartada") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1u, capture.audited("nenhuma resposta descartada"));
    EXPECT_EQ(1u, capture.told("respostas descartadas"));
    QX_MsgQueueClose(&reply);
}

// The line is bounded: a reply that finds it full is dropped at once. At the
// end of the process what still waits is dropped and an outage still on is
// reported with its count.
TEST_F(PdvQueuesTest, AFullLineDropsAtOnceAndTheEndReportsTheOutage)
{
    q.set_retry_pause(std::chrono::milliseconds(200));
    q.set_line_limits(2, 1u << 20);
    QX_MSGQUEUE reply = nullptr;
    bind_with_reply_queue(reply);
    QX_MsgQueueClose(&reply);
    std::vector<std::uint8_t> frame = numbered_reply(1);
    const int results[] = {q.serialised_send(0, frame.data(), 40), q.serialised_send(0, frame.data(), 40),
                           q.serialised_send(0, frame.data(), 40), q.serialised_send(0, frame.data(), 40)};
    EXPECT_EQ(QX_OK, results[0]);
    EXPECT_EQ(QX_OK, results[1]);
    EXPECT_EQ(QX_ENOBUFS, results[2]);
    EXPECT_EQ(QX_ENOBUFS, results[3]);
    EXPECT_EQ(2u, capture.audited("fila de espera de respostas cheia"));
    q.close_replies();
    EXPECT_EQ(0u, q.waiting());
    EXPECT_EQ(2u, capture.audited("o modulo esta encerrando"));
    ASSERT_EQ(1u, capture.told("respostas descartadas"));
    EXPECT_EQ(1u, capture.told(" ate o encerramento do modulo: 4 respostas descartadas"));
}

// A switch that does not read its reply queue (10 datagrams fill it) never
// makes a caller wait: the line delivers every reply in order as the switch
// reads again.
TEST_F(PdvQueuesTest, ASwitchThatDoesNotReadNeverBlocksTheCaller)
{
    q.set_retry_pause(std::chrono::milliseconds(200));
    RawReplyQueue reply;
    bind();
    for (int i = 0; i < 100 && reply.next().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        const std::vector<std::uint8_t> rec = numbered_reply(i);
        q.EnviaMensagemPdv(rec.data(), std::uint16_t(rec.size()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << "a full queue waits 2 s";
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> d;
        for (int k = 0; k < 400 && d.empty(); ++k) {
            d = reply.next();
            if (d.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(4u + 42u, d.size()) << "reply " << i;  // typed framing header, prefix, record
        EXPECT_EQ(i, d[4 + 2 + 35]);
    }
    EXPECT_EQ(0u, capture.audited("descartada"));
}

// A switch that restarts its reply queue between two replies costs the
// second reply no pause: the refused write reopens the queue and sends again
// at once, even with the production pause of 200 ms between attempts.
TEST_F(PdvQueuesTest, AReplyAfterTheSwitchRestartedGoesOutWithoutAPause)
{
    q.set_retry_pause(std::chrono::milliseconds(200));
    QX_MSGQUEUE reply = nullptr;
    bind_with_reply_queue(reply);
    std::vector<std::uint8_t> buf(20000);
    std::uint32_t n = 0;
    std::vector<std::uint8_t> rec(40, '1');
    for (int round = 0; round < 3; ++round) {
        rec[20] = static_cast<std::uint8_t>('a' + round);
        const auto t0 = std::chrono::steady_clock::now();
        q.EnviaMensagemPdv(rec.data(), std::uint16_t(rec.size()));
        ASSERT_EQ(QX_OK, QX_MsgQueueRead(reply, buf.data(), 20000, &n)) << "round " << round;
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, std::chrono::milliseconds(150)) << "round " << round;
        EXPECT_EQ('a' + round, buf[2 + 20]);
        // The switch restarts: a new reply queue under the same name.
        QX_MsgQueueClose(&reply);
        ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 0x41));
    }
    EXPECT_TRUE(pdv_peer_gone(QX_ECONNREFUSED));
    EXPECT_TRUE(pdv_peer_gone(QX_ENOENT));
    EXPECT_FALSE(pdv_peer_gone(QX_EAGAIN));
    QX_MsgQueueClose(&reply);
}

TEST_F(PdvQueuesTest, LegacyFramingCountsControlRequestsAsSent)
{
    QX_MSGQUEUE reply = nullptr;
    ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 3));
    bind("legado");
    EXPECT_EQ(QX_OK, q.serialised_send(4096, nullptr, 0));
    EXPECT_EQ(QX_OK, q.EnviaPdvQueue(8192, nullptr, 0));
    // Nothing went out for them: the first message read is the reply.
    std::vector<std::uint8_t> rec(20000, '7');
    rec[0] = 'A';
    q.EnviaMensagemPdv(rec.data(), 16383);  // two datagrams with its prefix
    std::vector<std::uint8_t> buf(20000);
    std::uint32_t n = 0;
    ASSERT_EQ(QX_OK, QX_MsgQueueRead(reply, buf.data(), 20000, &n));
    EXPECT_EQ(16385u, n);
    EXPECT_EQ(777 & 0xFF, buf[0]);
    EXPECT_EQ(777 >> 8, buf[1]);
    EXPECT_EQ('A', buf[2]);
    QX_MsgQueueClose(&reply);
}

TEST_F(PdvQueuesTest, ShutdownEndsTheReadingThread)
{
    RawReplyQueue reply;
    bind();
    std::uint16_t got = 99;
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(1500);
        got = q.recebe_pdv(buf.data(), buf.size());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    q.shutdown();
    reader.join();
    EXPECT_EQ(0, got);
}

}  // namespace
