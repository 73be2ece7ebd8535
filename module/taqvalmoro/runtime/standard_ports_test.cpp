#include "runtime/standard_ports.h"

#include "pdv/opening_request.h"
#include "servicos/pdv_replies.h"
#include "rot_arqs/trace.h"
#include "qx_clock.h"
#include "testutil/module_fixture_test_util.h"
#include "testutil/request_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taq {
namespace {

class CarryOutTest : public testing::ModuleFixture {
public:
    // Replies and port calls in the order they happened.
    std::vector<std::string> events;

    void drain_replies()
    {
        for (const auto& r : pdv.take_replies()) {
            const std::string terminal(reinterpret_cast<const char*>(r.data() + pdvrec::kTerminal), 8);
            const std::string text(reinterpret_cast<const char*>(r.data() + pdvrec::kArea + 2), r[pdvrec::kArea] - 1);
            events.push_back(terminal + " " + text);
        }
    }
    PdvReply reply_to(const char* terminal, const char* text)
    {
        const PdvRequest req = testing::make_request({}, 1, 56, terminal, "EMPRESA1");
        PdvReply r;
        simple_reply(req, r, replyresult::kOk, text, "00");
        return r;
    }
};

// The steps leave in the order the handler gave them, each one's own sends
// in its place: a re-opening answers the parked request between the two
// replies around it.
TEST_F(CarryOutTest, StepsAreCarriedOutInTheirOrder)
{
    m.on.send_bin_list = [this](Module& mm, std::size_t s) {
        drain_replies();
        events.push_back("bins " + mm.companies.at(s).code);
    };
    m.on.cancel_retry = [this](Module&, const std::string& c, const std::string& n, const std::string& d) {
        drain_replies();
        events.push_back("retry " + c + "/" + n + "/" + d);
    };
    m.companies.at(slot).state = kCompanyOpeningSent;
    m.request = testing::make_request({"1"}, 1, 56, "TERM0002", "EMPRESA1");
    ASSERT_EQ(0, m.carrying(park_current_request, slot));
    m.request.clear();

    Outcome o;
    o.add(SendReply{reply_to("TERM0001", "first")});
    o.add(ReopenCompany{slot});
    o.add(SendBinList{slot});
    o.add(CancelRetry{"EMPRESA1", "000123", "1212"});
    o.add(SendReply{reply_to("TERM0003", "last")});
    m.ports_impl.carry_out(m, std::move(o));
    drain_replies();

    EXPECT_EQ((std::vector<std::string>{"TERM0001 first", "TERM0002 Servico indisp.", "bins EMPRESA1",
                                        "retry EMPRESA1/000123/1212", "TERM0003 last"}),
              events);
    EXPECT_EQ(kCompanyReopenDue, m.companies.at(slot).state);
    // A step for a company slot that is gone is dropped.
    m.ports_impl.carry_out(m, Outcome{{ReopenCompany{m.companies.size()}}});
    EXPECT_TRUE(pdv.take_replies().empty());
}

// An opening completed: the company is open and its parked requests are
// handled again, here refused for their missing fields.
TEST_F(CarryOutTest, ACompanyOpenedHandlesItsParkedRequests)
{
    m.companies.at(slot).state = kCompanyOpeningSent;
    m.request = testing::make_request({}, 1, 56, "TERM0002", "EMPRESA1");
    ASSERT_EQ(0, m.carrying(park_current_request, slot));
    m.request.clear();
    m.ports_impl.carry_out(m, Outcome{{CompanyOpened{slot}}});
    EXPECT_EQ(kCompanyOpen, m.companies.at(slot).state);
    drain_replies();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].rfind("TERM0002 ", 0)) << events[0];
    EXPECT_EQ(0u, m.parked.size());
}

// What leaves is audited with the masks of the message as it was built,
// whatever the thread's masks are when the step is carried out; afterwards
// they are as they were.
TEST(CarryOut, MessagesLeaveWithTheirOwnAuditMasks)
{
    // Channels that note how many masks the thread holds at each send.
    struct WatchedHost : HostChannel {
        std::vector<std::size_t> masks_seen;
        std::vector<SentHostMessage> sent;
        void send(std::uint8_t type, std::string_view header, std::span<const std::uint8_t> msg) override
        {
            masks_seen.push_back(audit_mask_ranges(kAuditHostSide).size());
            sent.push_back({type, std::string(header), {msg.begin(), msg.end()}});
        }
        std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    } host;
    struct WatchedPdv : PdvChannel {
        std::vector<std::size_t> masks_seen;
        void send(std::span<const std::uint8_t>) override
        {
            masks_seen.push_back(audit_mask_ranges(kAuditPdvSide).size());
        }
        std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    } pdv;
    qx::ManualClock clock;
    testing::TestModule m{Environment{clock, pdv, host}};

    OutgoingHostMessage message;
    const std::string text = "0200 card data";
    std::copy(text.begin(), text.end(), message.bytes.begin());
    message.length = text.size();
    audit_mask_reset(kAuditHostSide);
    audit_mask_add(kAuditHostSide, message.bytes.data(), message.bytes.data() + 5, 9);
    Outcome o;
    o.to_host(0, "00123456", message);
    EXPECT_EQ(0u, message.length) << "the message left the shared buffer";
    PdvReply reply;
    reply.data[0] = 1;
    reply.length = 40;
    o.reply(reply, {MaskRange{30, 4}, MaskRange{36, 2}});
    o.reply(reply);  // an empty reply sends nothing

    audit_mask_set(kAuditHostSide, {MaskRange{1, 1}, MaskRange{2, 1}, MaskRange{3, 1}});
    audit_mask_reset(kAuditPdvSide);
    m.carry(std::move(o));
    EXPECT_EQ((std::vector<std::size_t>{1}), host.masks_seen);
    EXPECT_EQ((std::vector<std::size_t>{2}), pdv.masks_seen);
    EXPECT_EQ(3u, audit_mask_ranges(kAuditHostSide).size()) << "the thread's masks are back";
    EXPECT_TRUE(audit_mask_ranges(kAuditPdvSide).empty());
    const std::vector<SentHostMessage>& sent = host.sent;
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("00123456", sent[0].header);
    EXPECT_EQ(text, std::string(sent[0].bytes.begin(), sent[0].bytes.end()));
    audit_mask_reset(kAuditHostSide);
}

}  // namespace
}  // namespace taq
