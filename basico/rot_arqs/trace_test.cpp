/*
 * Tests the trace registry and the trace and audit calls through a fixture handler that copies
 * what it sees of every dispatched message. Audit components point into the caller's buffers, so
 * the handler copies their bytes and ranges during the call and clears the pointers. The tests
 * cover the 383-character cut, the 16-handler limit, the first-result rule, per-handler thresholds
 * and filters, the guard against nested traces, the component chains each call builds, the
 * caller's file and line, card masking and the per-thread masking ranges.
 */
#include "rot_arqs/trace.h"

#include "rot_arqs/audit_test_util.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace taq {
namespace {

using testing_audit::RegistryReset;

// What a handler saw of one message (data pointers are copied out).
struct Seen {
    std::string context;
    int level = 0;
    std::string text, file;
    int line = 0;
    std::vector<TraceComponent> chain;
    // Copies of the audit component's bytes and ranges, taken while the pointers are still valid.
    std::string audit_data;
    std::vector<MaskRange> ranges;
};

class TraceTest : public ::testing::Test {
protected:
    // The status to return lets a test check which handler's result the dispatch reports.
    int capture(int result = QX_OK)
    {
        TraceHandler h;
        h.callback = [this, result](const TraceMessage& m) {
            // The chain is copied as is; its data and ranges pointers are then cleared below,
            // since they would dangle after the caller returns.
            Seen s{m.context, m.level, m.text, m.file, m.line, m.chain, {}, {}};
            for (TraceComponent& c : s.chain) {
                if (c.tag != TraceTag::GravaAudit) continue;
                s.audit_data.assign(reinterpret_cast<const char*>(c.data), c.length);
                s.ranges.assign(c.ranges, c.ranges + c.range_count);
                c.data = nullptr;
                c.ranges = nullptr;
            }
            seen.push_back(std::move(s));
            return result;
        };
        // The id, or -1 when the registry is full.
        return TraceRegistry::instance().add(std::move(h));
    }

    RegistryReset reset_;
    std::vector<Seen> seen;
};

TEST_F(TraceTest, FormatCutsTextsAt383Characters)
{
    // Ordinary printf formatting: %06d pads 42 to "000042".
    EXPECT_EQ(qx_fmt("NSU %06d de %s", 42, "loja"), "NSU 000042 de loja");
    std::string long_text(500, 'x');
    // 500 characters in, 383 out: the 384-byte buffer keeps room for the NUL.
    EXPECT_EQ(qx_fmt("%s", long_text.c_str()), std::string(383, 'x'));

    capture();
    qx_trace("CTX", "f", "a.cpp", 1, long_text);
    qx_trace_plain(20, "CTX", "f", "a.cpp", 1, long_text);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text.size(), kTraceTextMax);
    // The operator-message component carries the same cut text as the message itself.
    EXPECT_EQ(seen[0].chain[0].text.size(), kTraceTextMax);
    EXPECT_EQ(seen[1].text.size(), kTraceTextMax);
}

TEST_F(TraceTest, RegistryHoldsAtMostSixteenHandlers)
{
    auto& reg = TraceRegistry::instance();
    std::vector<int> ids;
    // Sixteen adds fill the table, each with its own non-negative id.
    for (int i = 0; i < 16; ++i) ids.push_back(capture());
    for (int id : ids) EXPECT_GE(id, 0);
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 16u);
    // The 17th is refused.
    EXPECT_EQ(capture(), -1);

    reg.remove(ids[3]);
    EXPECT_EQ(reg.size(), 15u);
    int again = capture();
    EXPECT_GE(again, 0);
    // After a removal there is room again, but the new id is a fresh one, not the removed one.
    EXPECT_NE(again, ids[3]);
    int c = 0, a = 0, m = 0;
    // A removed id has no thresholds.
    EXPECT_FALSE(reg.thresholds(ids[3], c, a, m));
    EXPECT_TRUE(reg.thresholds(again, c, a, m));
    // A handler that sets no thresholds gets the defaults of 10.
    EXPECT_EQ(c, 10);

    // A handler without a callback is refused even when there is room.
    EXPECT_EQ(reg.add(TraceHandler{}), -1);  // no callback
    reg.reset();
    EXPECT_EQ(reg.size(), 0u);
    // An empty registry reports ENOENT.
    EXPECT_EQ(reg.dispatch(TraceMessage{}), QX_ENOENT);
}

TEST_F(TraceTest, DispatchRunsEveryHandlerAndReturnsTheFirstResult)
{
    // Registered in the order EACCES, thrower, OK; only the first result counts.
    capture(QX_EACCES);
    TraceHandler thrower;
    thrower.callback = [](const TraceMessage&) -> int { throw std::runtime_error("handler failed"); };
    TraceRegistry::instance().add(std::move(thrower));
    capture(QX_OK);

    char data[] = "abc";
    // EACCES comes from the first handler, although the next one throws and the last returns OK.
    EXPECT_EQ(qx_audit_record(kAuditPdvReply, data, 3, nullptr, 0, "C", "f", "x.cpp", 1), QX_EACCES);
    // The thrower records nothing; its exception did not stop the third handler.
    EXPECT_EQ(seen.size(), 2u);  // both capturing handlers ran, the throwing one did no harm

    TraceRegistry::instance().reset();
    TraceHandler first_throws;
    first_throws.callback = [](const TraceMessage&) -> int { throw std::runtime_error("x"); };
    TraceRegistry::instance().add(std::move(first_throws));
    // When the first handler is the one that throws, its failure becomes QX_ERROR_GENERIC.
    EXPECT_EQ(qx_audit_record(kAuditPdvReply, data, 3, nullptr, 0, "C", "f", "x.cpp", 1), QX_ERROR_GENERIC);
}

TEST_F(TraceTest, FilterAndThresholdsAreKeptPerHandler)
{
    auto& reg = TraceRegistry::instance();
    TraceHandler h;
    h.callback = [](const TraceMessage&) { return 0; };
    h.console_threshold = 1;
    h.audit_threshold = 2;
    h.message_threshold = 3;
    h.filter = [](const TraceMessage& m) { return m.context != "NOISY"; };
    int id = reg.add(std::move(h));
    int other = capture();
    int c = 0, a = 0, m = 0;
    ASSERT_TRUE(reg.thresholds(id, c, a, m));
    // Thresholds 1, 2 and 3 encoded as 123, so one check covers all three and their order.
    EXPECT_EQ(c * 100 + a * 10 + m, 123);
    TraceMessage noisy;
    noisy.context = "NOISY";
    EXPECT_FALSE(reg.filter_passes(id, noisy));
    // A handler without a filter passes everything, whatever another handler's filter rejects.
    EXPECT_TRUE(reg.filter_passes(other, noisy));
    noisy.context = "QUIET";
    EXPECT_TRUE(reg.filter_passes(id, noisy));
}

TEST_F(TraceTest, AMessageTracedFromInsideAHandlerIsDropped)
{
    int calls = 0, nested_rc = 0, other_thread_calls = 0;
    TraceHandler h;
    h.callback = [&](const TraceMessage& m) {
        ++calls;
        if (m.context == "OUTER") {
            // Same thread: dropped. Another thread: delivered as usual.
            nested_rc = TraceRegistry::instance().dispatch(TraceMessage{});
            // Dropped without any handler call.
            qx_trace("INNER", "f", "x.cpp", 2, "nested");
            // The flag is thread_local, so the new thread's message reaches the handler while
            // OUTER is still running; join waits for it.
            std::thread t([] { qx_trace("THREAD", "f", "x.cpp", 3, "from another thread"); });
            t.join();
        }
        if (m.context == "THREAD") ++other_thread_calls;
        return 0;
    };
    TraceRegistry::instance().add(std::move(h));
    qx_trace("OUTER", "f", "x.cpp", 1, "outer");
    EXPECT_EQ(nested_rc, QX_EBUSY);
    EXPECT_EQ(other_thread_calls, 1);
    // OUTER plus THREAD gives 2; INNER never counted.
    EXPECT_EQ(calls, 2);  // OUTER and THREAD, never INNER
    // The guard is released afterwards.
    qx_trace("AFTER", "f", "x.cpp", 4, "later");
    // After the outer dispatch returns, the guard is clear and a message is delivered.
    EXPECT_EQ(calls, 3);
}

TEST_F(TraceTest, CallsBuildTheirComponentChains)
{
    capture();
    qx_trace("NBIBLLOG", "MensagemEsgotamento", "nbibllog.cpp", 10, "texto");
    qx_trace_plain(30, "PRODTAQEL", "abre", "prod.cpp", 20, "plano");
    const MaskRange ranges[] = {{1, 2}};
    const char data[] = "0123";
    qx_audit_record(kAuditHostSent, data, 4, ranges, 1, "AUDIT", "envia", "drv.cpp", 30);
    qx_trace_audit("ESPELHO", "exporta", "esp.cpp", 40, "aviso");

    // Four calls give five messages, because qx_trace_audit dispatches an audit record and then
    // the trace.
    ASSERT_EQ(seen.size(), 5u);
    // Trace call: operator message at level 20 plus its source.
    EXPECT_EQ(seen[0].level, kTraceLevel);
    ASSERT_EQ(seen[0].chain.size(), 2u);
    EXPECT_EQ(seen[0].chain[0].tag, TraceTag::EscreveMensagem);
    EXPECT_EQ(seen[0].chain[0].text, "texto");
    EXPECT_EQ(seen[0].chain[1].tag, TraceTag::Src);
    EXPECT_EQ(seen[0].chain[1].context, "NBIBLLOG");
    EXPECT_EQ(seen[0].chain[1].function, "MensagemEsgotamento");
    EXPECT_EQ(seen[0].chain[1].file, "nbibllog.cpp");
    EXPECT_EQ(seen[0].chain[1].line, 10);
    // Plain trace: only the source, at the given level.
    EXPECT_EQ(seen[1].level, 30);
    EXPECT_EQ(seen[1].text, "plano");
    ASSERT_EQ(seen[1].chain.size(), 1u);
    EXPECT_EQ(seen[1].chain[0].tag, TraceTag::Src);
    // Audit record: kind, data and ranges first.
    ASSERT_EQ(seen[2].chain.size(), 2u);
    EXPECT_EQ(seen[2].chain[0].tag, TraceTag::GravaAudit);
    EXPECT_EQ(seen[2].chain[0].audit_kind, kAuditHostSent);
    // The bytes were copied in the handler; the test's own buffer is still in scope here as well.
    EXPECT_EQ(seen[2].audit_data, "0123");
    ASSERT_EQ(seen[2].ranges.size(), 1u);
    EXPECT_EQ(seen[2].ranges[0].offset, 1);
    EXPECT_EQ(seen[2].chain[1].function, "envia");
    // Trace and audit: a kind-0 record with the text, then the trace call.
    EXPECT_EQ(seen[3].chain[0].tag, TraceTag::GravaAudit);
    EXPECT_EQ(seen[3].chain[0].audit_kind, kAuditText);
    EXPECT_EQ(seen[3].audit_data, "aviso");
    EXPECT_EQ(seen[3].chain[1].context, "ESPELHO");
    EXPECT_EQ(seen[4].chain[0].tag, TraceTag::EscreveMensagem);
    EXPECT_EQ(seen[4].chain[0].text, "aviso");
}

// The short forms name the line that calls them, so that two records of one
// function tell apart where each was written.
TEST_F(TraceTest, ShortFormsCarryTheCallersFileAndLine)
{
    capture();
    // The next line's __LINE__; each macro below expands at its own line, so expected lines are
    // first + 0..3.
    const int first = __LINE__ + 1;
    TQ_TRACE("X", "f", "trace");
    TQ_TRACE_PLAIN(30, "X", "f", "plain");
    // One call, two messages, both naming this same line.
    TQ_TRACE_AUDIT("X", "f", "trace and audit");
    TQ_AUDIT_TEXT("X", "f", "audit only");
    struct Expected {
        int line;
        TraceTag first_tag;
        std::string text;
    };
    const Expected expected[] = {
        {first, TraceTag::EscreveMensagem, "trace"},
        {first + 1, TraceTag::Src, "plain"},
        {first + 2, TraceTag::GravaAudit, "trace and audit"},   // the audit record,
        {first + 2, TraceTag::EscreveMensagem, "trace and audit"},  // then the trace call
        {first + 3, TraceTag::GravaAudit, "audit only"},
    };
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        // In every chain the source component is last, whatever came first.
        const TraceComponent& src = seen[i].chain.back();
        EXPECT_EQ(src.tag, TraceTag::Src);
        EXPECT_EQ(src.line, expected[i].line);
        // The macros expand __FILE__ here, so this file is named, not trace.cpp.
        EXPECT_EQ(src.file, __FILE__);
        EXPECT_EQ(src.context, "X");
        EXPECT_EQ(src.function, "f");
        EXPECT_EQ(seen[i].chain.front().tag, expected[i].first_tag);
        if (expected[i].first_tag == TraceTag::GravaAudit) {
            EXPECT_EQ(seen[i].chain.front().audit_kind, kAuditText);
            EXPECT_EQ(seen[i].audit_data, expected[i].text);
        } else {
            EXPECT_EQ(seen[i].text, expected[i].text);
        }
    }
}

// The default argument is evaluated at each call, so __builtin_FILE and __builtin_LINE name the
// caller's line, not this one.
void trace_for_caller(std::string_view text, CallSite at = CallSite::here())
{
    qx_trace("X", "f", at.file, at.line, text);
}

// A wrapper that traces for its caller names the caller's file and line, not
// its own.
TEST_F(TraceTest, WrappersWithACallSiteCarryTheirCallersLine)
{
    capture();
    const int first = __LINE__ + 1;
    trace_for_caller("one");
    trace_for_caller("two");
    ASSERT_EQ(seen.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // Consecutive calls on consecutive lines give first and first + 1.
        EXPECT_EQ(seen[i].chain.back().line, first + i);
        EXPECT_EQ(seen[i].chain.back().file, __FILE__);
    }
}

// Track data that reaches a trace text keeps at most the first six and last
// four digits of its card number, in every output; an establishment code is
// no track and stays readable.
TEST_F(TraceTest, TrackCardNumbersInTracedTextsAreMasked)
{
    capture();
    // The 15-digit code after "Estab" stays; the card digits of the track after ';' keep their
    // first six and last four.
    const std::string text = "Estab 000000000001234 trilha ;6271234567890123456=3012101";
    const std::string want = "Estab 000000000001234 trilha ;627123*********3456=3012101";
    qx_trace("X", "f", "x.cpp", 1, text);
    qx_trace_plain(30, "X", "f", "x.cpp", 2, text);
    // This call yields two messages, seen[2] and seen[3], so the five checks below cover all four
    // calls.
    qx_trace_audit("X", "f", "x.cpp", 3, text);
    qx_audit_text(text, "X", "f", "x.cpp", 4);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].chain[0].text, want);
    EXPECT_EQ(seen[1].text, want);
    EXPECT_EQ(seen[2].audit_data, want);
    EXPECT_EQ(seen[3].chain[0].text, want);
    EXPECT_EQ(seen[4].audit_data, want);
}

TEST(AuditMaskTest, RangesFollowTheAddRules)
{
    unsigned char msg[100] = {};
    audit_mask_reset(0);
    audit_mask_reset(1);
    // Offset 10 from msg with length 4.
    audit_mask_add(0, msg, msg + 10, 4);
    // Each of the next three lines breaks one add rule and is ignored.
    audit_mask_add(0, msg + 5, msg, 4);       // field before start
    audit_mask_add(0, msg, msg + 20, 0);      // no length
    audit_mask_add(0, msg, msg + 20, -3);     // negative length
    // Side 1 has its own list, apart from side 0.
    audit_mask_add(1, msg, msg + 30, 6);
    // Only sides 0 and 1 exist; this is ignored, and side 7 reads as empty.
    audit_mask_add(7, msg, msg + 30, 6);      // no such side
    auto pdv = audit_mask_ranges(0);
    ASSERT_EQ(pdv.size(), 1u);
    EXPECT_EQ(pdv[0].offset, 10);
    EXPECT_EQ(pdv[0].length, 4);
    auto host = audit_mask_ranges(1);
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].offset, 30);
    EXPECT_TRUE(audit_mask_ranges(7).empty());

    // Side 1 already holds one range (offset 30), so i = 0..14 fill it to 16 and i = 15..19 are
    // ignored; the last kept offset is 14.
    for (int i = 0; i < 20; ++i) audit_mask_add(1, msg, msg + i, 1);
    EXPECT_EQ(audit_mask_ranges(1).size(), kMaxMaskRanges);
    EXPECT_EQ(audit_mask_ranges(1).back().offset, 14);  // the 16th; later adds were ignored

    // Per thread: another thread starts with nothing and does not disturb ours.
    std::thread t([&] {
        EXPECT_TRUE(audit_mask_ranges(0).empty());
        audit_mask_add(0, msg, msg + 1, 1);
        EXPECT_EQ(audit_mask_ranges(0).size(), 1u);
    });
    t.join();
    // The other thread's add did not reach this thread's side 0 list.
    EXPECT_EQ(audit_mask_ranges(0).size(), 1u);
    EXPECT_EQ(audit_mask_ranges(0)[0].offset, 10);

    audit_mask_reset(0);
    EXPECT_TRUE(audit_mask_ranges(0).empty());
    // Resetting side 0 leaves side 1 untouched.
    EXPECT_EQ(audit_mask_ranges(1).size(), kMaxMaskRanges);
    // Leaves this thread's lists empty for any later test on it.
    audit_mask_reset(1);
}

}  // namespace
}  // namespace taq
