// The host link alarm fed by the driver channels: an outage is two operator
// messages however many frames it drops.
#include "intercom/host_driver.h"
#include "libcomdrivers/driver_channels.h"
#include "libcomdrivers/driver_test_support.h"
#include "libcomdrivers/host_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace taq {
namespace {

using namespace std::chrono_literals;
using drvtest::Bytes;
using drvtest::FakeTransport;
using drvtest::frame_bytes;
using drvtest::TraceCapture;

// The channels' undelivered-frame listener feeds a HostLinkAlarm that runs on the same manual
// clock. headers records what the listener was told and is guarded by m, because the listener may
// run on the channels' own thread.
struct HostLinkTest : ::testing::Test {
    TraceCapture traces;
    qx::ManualClock clock{qx::TimePoint{} + std::chrono::seconds(1'700'000'000)};
    FakeTransport transport;
    DriverChannels channels{clock, transport};
    HostLinkAlarm link{clock};
    std::mutex m;
    std::vector<std::string> headers;  // of the frames told to the listener

    void SetUp() override
    {
        channels.set_undelivered_listener([this](int network, std::string_view header8) {
            EXPECT_EQ(52, network);
            {
                std::lock_guard<std::mutex> g(m);
                headers.emplace_back(header8);
            }
            // substr(2) drops the first two header characters, so "00654321" reaches the alarm as
            // the NSU "654321".
            link.undelivered("EMPRESA1", header8.substr(2));
        });
    }
    std::vector<std::string> messages() { return traces.operator_messages(); }
    // Read under the same lock the listener takes when it appends.
    std::size_t heard()
    {
        std::lock_guard<std::mutex> g(m);
        return headers.size();
    }
};

TEST_F(HostLinkTest, FramesDroppedInAnOutageRaiseOneMessageAndTheAnswerAnother)
{
    // With no driver present, the three frames stay queued and cannot be handed on.
    transport.set_driver_present(false);
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    for (const char* h : {"00000001", "00000002", "00000003"}) {
        const Bytes f = frame_bytes(0x00, h, "0200");
        ASSERT_GT(channels.EnviaDriver(52, f.data(), f.size()), 0);
    }
    // Moving the manual clock 21 s lets the channels discard the queued frames. Each discard is
    // traced and told to the listener.
    clock.advance(21s);
    // Polls for up to 5 s of real time, since the discards are reported from the channels' thread.
    for (int i = 0; i < 500 && heard() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(3u, heard());
    // The first frame is reported first, and its NSU 000001 names the outage in the single
    // operator message.
    EXPECT_EQ("00000001", headers.front());
    // Each frame is still traced, but only the alarm speaks to the operator.
    EXPECT_TRUE(traces.has_text("descartado apos 21 segundos"));
    std::vector<std::string> texts = messages();
    // Three losses make a single operator message: the alarm speaks at the first one and stays
    // quiet while the link is down.
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("empresa EMPRESA1, NSU 000001, quadro para o Host nao entregue"))
        << texts[0];

    clock.advance(4s);
    // The first answer ends the outage; the second message gives the 4 s duration and the three
    // frames dropped.
    link.answered();
    texts = messages();
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[1].find("restabelecida apos 4 s")) << texts[1];
    EXPECT_NE(std::string::npos, texts[1].find("3 quadros descartados sem entrega, 0 transacoes sem resposta"))
        << texts[1];
    const HostLinkAlarm::Snapshot s = link.snapshot();
    EXPECT_TRUE(s.up);
    EXPECT_EQ(clock.seconds(), s.last_answer);
}

// A frame the channel refuses at once (no channel for the network) is a
// loss too, with the NSU of its header.
TEST_F(HostLinkTest, AFrameRefusedAtOnceIsALoss)
{
    const std::uint8_t msg[] = {'0', '2', '0', '0'};
    // This test never started network 52, so EnviaDriver refuses at once and the listener runs
    // before envia_msg_host returns; that is why heard() needs no polling.
    envia_msg_host(channels, 0, "00654321", msg, sizeof msg);
    ASSERT_EQ(1u, heard());
    EXPECT_EQ("00654321", headers.front());
    EXPECT_FALSE(link.snapshot().up);
    EXPECT_EQ("654321", link.snapshot().nsu);
    EXPECT_TRUE(traces.has_text("Erro -1 envio Host"));
}

// The alarm's rule on a fake clock: what each sequence of events tells the
// operator. t is the first request's sending time; times are seconds after it.
TEST(HostLinkRule, TheOperatorIsPagedOnlyOnEvidence)
{
    // Each event sets the clock to t + at and calls one alarm method; sent is an offset from t and
    // is passed on as an absolute time.
    struct Event {
        int at;            // seconds after t
        char what;         // 't' time-out, 'w' waiting, 'a' answer, 'u' undelivered
        int sent = 0;      // 't', 'w': sending time of the (oldest) request, after t
        const char* nsu = "";
        std::size_t count = 0;  // 'w': requests waiting
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::string> messages;  // parts of each operator message, in order
    };
    // Expected messages are matched as substrings, in order; an empty list means the operator is
    // never paged. In the third case the second time-out in a row marks the link lost, and the
    // answer at 52 counts the outage from t, so 52 s with three time-outs.
    const Case cases[] = {
        {"one answer after its time-out pages nobody",
         {{30, 't', 0, "000001"}, {30, 'w', 0, "000002", 1}, {33, 'a'}},
         {}},
        {"time-outs with an answer between them are not in a row",
         {{30, 't', 0, "000001"}, {31, 'a'}, {70, 't', 40, "000002"}, {71, 'a'}},
         {}},
        {"two time-outs in a row: lost at the second, back counted from the first request",
         {{30, 't', 0, "000001"}, {40, 't', 10, "000002"}, {45, 't', 15, "000003"}, {52, 'a'}},
         {"empresa EMPRESA1, NSU 000001, sem resposta do Host no tempo limite (2 transacoes seguidas)",
          "restabelecida apos 52 s (perdida na empresa EMPRESA1, NSU 000001): 0 quadros descartados sem entrega, 3 "
          "transacoes sem resposta"}},
        {"one request waiting long is no evidence",
         {{25, 'w', 0, "000001", 1}, {29, 'w', 0, "000001", 1}},
         {}},
        {"two waiting: lost once the oldest has waited the silence limit",
         {{19, 'w', 0, "000001", 2}, {20, 'w', 0, "000001", 3}, {21, 'w', 0, "000001", 3}, {30, 't', 0, "000001"},
          {31, 'a'}},
         {"empresa EMPRESA1, NSU 000001, sem resposta do Host: 3 transacoes aguardando, a primeira ha 20 s",
          "restabelecida apos 31 s"}},
        {"requests sent before the host's last message are no evidence of silence",
         {{5, 'a'}, {30, 'w', 0, "000001", 4}},
         {}},
        {"a frame not delivered is a loss at once, counted from the first unanswered request",
         {{30, 't', 0, "000001"}, {35, 'u', 0, "000009"}, {36, 't', 6, "000002"}, {40, 'a'}},
         {"empresa EMPRESA1, NSU 000001, quadro para o Host nao entregue ao driver",
          "restabelecida apos 40 s (perdida na empresa EMPRESA1, NSU 000001): 1 quadros descartados sem entrega, 2 "
          "transacoes sem resposta"}},
    };
    // Each case gets its own traces, clock and alarm, so no state carries over from one case to
    // the next.
    for (const Case& c : cases) {
        TraceCapture traces;
        const std::int64_t t = 1'700'000'000;
        qx::ManualClock clock{qx::TimePoint{} + std::chrono::seconds(t)};
        HostLinkAlarm link{clock};
        for (const Event& e : c.events) {
            clock.set(qx::TimePoint{} + std::chrono::seconds(t + e.at));
            switch (e.what) {
            // 't' is a time-out with the request's sending time; 'w' gives the number waiting and
            // the oldest one's sending time; 'u' is a frame not handed on.
            case 't': link.no_answer("EMPRESA1", e.nsu, t + e.sent); break;
            case 'w': link.waiting(e.count, t + e.sent, "EMPRESA1", e.nsu); break;
            case 'u': link.undelivered("EMPRESA1", e.nsu); break;
            default: link.answered(); break;
            }
        }
        const std::vector<std::string> got = traces.operator_messages();
        ASSERT_EQ(c.messages.size(), got.size()) << c.name << (got.empty() ? "" : ": " + got.front());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NE(std::string::npos, got[i].find(c.messages[i])) << c.name << ": " << got[i];
        // Each case either ends with an answer or never loses the link, so the link must be up.
        EXPECT_TRUE(link.snapshot().up) << c.name;
    }
}

// While lost, the status shows the outage from its first unanswered request.
TEST(HostLinkRule, TheSnapshotShowsTheOutageFromItsFirstRequest)
{
    TraceCapture traces;
    const std::int64_t t = 1'700'000'000;
    // The clock starts 30 s after the first request was sent.
    qx::ManualClock clock{qx::TimePoint{} + std::chrono::seconds(t + 30)};
    HostLinkAlarm link{clock};
    link.no_answer("EMPRESA1", "000001", t);
    // One time-out alone leaves the link up, but it is counted as unanswered.
    EXPECT_TRUE(link.snapshot().up);
    EXPECT_EQ(1u, link.snapshot().unanswered);
    clock.advance(5s);
    // A second time-out in a row marks the link down. The outage's start, company and NSU come
    // from the first request, not from this one.
    link.no_answer("EMPRESA2", "000002", t + 4);
    const HostLinkAlarm::Snapshot s = link.snapshot();
    EXPECT_FALSE(s.up);
    EXPECT_EQ(t, s.since);
    EXPECT_EQ("EMPRESA1", s.company);
    EXPECT_EQ("000001", s.nsu);
    EXPECT_EQ(HostLinkAlarm::Cause::kNoAnswer, s.cause);
    EXPECT_EQ(2u, s.unanswered);
}

}  // namespace
}  // namespace taq
