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
            link.undelivered("EMPRESA1", header8.substr(2));
        });
    }
    std::vector<std::string> messages() { return traces.operator_messages(); }
    std::size_t heard()
    {
        std::lock_guard<std::mutex> g(m);
        return headers.size();
    }
};

TEST_F(HostLinkTest, FramesDroppedInAnOutageRaiseOneMessageAndTheAnswerAnother)
{
    transport.set_driver_present(false);
    ASSERT_EQ(0, channels.IniciaComunicacaoDriver(52, 3));
    for (const char* h : {"00000001", "00000002", "00000003"}) {
        const Bytes f = frame_bytes(0x00, h, "0200");
        ASSERT_GT(channels.EnviaDriver(52, f.data(), f.size()), 0);
    }
    clock.advance(21s);
    for (int i = 0; i < 500 && heard() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(3u, heard());
    EXPECT_EQ("00000001", headers.front());
    // Each frame is still traced, but only the alarm speaks to the operator.
    EXPECT_TRUE(traces.has_text("descartado apos 21 segundos"));
    std::vector<std::string> texts = messages();
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("empresa EMPRESA1, NSU 000001, quadro para o Host nao entregue"))
        << texts[0];

    clock.advance(4s);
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
    envia_msg_host(channels, 0, "00654321", msg, sizeof msg);
    ASSERT_EQ(1u, heard());
    EXPECT_EQ("00654321", headers.front());
    EXPECT_FALSE(link.snapshot().up);
    EXPECT_EQ("654321", link.snapshot().nsu);
    EXPECT_TRUE(traces.has_text("Erro -1 envio Host"));
}

}  // namespace
}  // namespace taq
