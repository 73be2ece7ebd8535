/*
 * Tests for ProcessaDPCHIP, detect_chip_prefix, chip_data_parser and ChipResult::clear, driven by
 * "DPCHIP:" values built from framed entries. Each case builds the value with entry and join,
 * decodes it into a fresh TransactionContext and ChipResult, and checks the decoded fields and the
 * audit lines. Table-driven tests cover entry types 1 to 5, repeated entries, skipped types,
 * broken framing, the reset between calls and prefix detection from a request.
 */
#include "emv_util/emv_util.h"

#include "rot_arqs/trace.h"
#include "testutil/audit_capture_test_util.h"
#include "core/prefixes.h"
#include "testutil/request_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace taq {
namespace {

// Collects the audit lines written under the function name "ProcessaDPCHIP" while it lives, so
// each case sees only its own lines.
struct AuditCapture : testing::AuditCapture {
    AuditCapture() : testing::AuditCapture("ProcessaDPCHIP") {}
};

// One entry: type (2 digits), length (3 digits), data.
std::string entry(int type, const std::string& data)
{
    char head[8];
    // "%02d%03zu" gives the five-character header, e.g. type 3 with data "05" gives "03002", which
    // fits head with its terminator; data of 999 characters gives "07999" for type 7.
    std::snprintf(head, sizeof head, "%02d%03zu", type, data.size());
    return head + data;
}

std::string join(const std::vector<std::string>& entries)
{
    // Entries are separated by ';' with none after the last, so a trailing or doubled separator
    // must be added by hand, as the framing tests do.
    std::string v;
    for (const std::string& e : entries) {
        if (!v.empty()) v += ';';
        v += e;
    }
    return v;
}

// A value-initialised result: what a wiped one must equal.
const ChipResult kEmptyChip{};

// kTlv1 is 22 characters, so entry(1, kTlv1) is 27 characters and an entry after it and its ';'
// starts at position 28, the position the framing audits report.
const std::string kTlv1 = "9F2608A1B2C3D4E5F60718";
const std::string kTlv2 = "5A08411111111111111F9F2701";

struct ChipCase {
    const char* name;
    std::string value;
    // Receives the context and result after decoding; each case asserts only the fields it is
    // about.
    std::function<void(const TransactionContext&, const ChipResult&)> check;
    // Expected audit texts in order; an empty list means the decode must write no audit line at
    // all.
    std::vector<std::string> audits;
};

void run_cases(const std::vector<ChipCase>& cases)
{
    for (const ChipCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New context, result and capture for every case, so flags, decoded fields and audit lines
        // cannot leak from one case into the next.
        TransactionContext ctx;
        ChipResult out;
        AuditCapture capture;
        ProcessaDPCHIP(c.value, ctx, out);
        c.check(ctx, out);
        // Compared as whole vectors, so an extra, missing or reordered audit line fails the case.
        EXPECT_EQ(capture.texts, c.audits);
    }
}

TEST(ProcessaDPCHIP, ChipDataEntries)
{
    run_cases({
        {"entry 1 alone", entry(1, kTlv1),
         [](const TransactionContext&, const ChipResult& r) {
             EXPECT_EQ(r.bit55.view(), kTlv1);
             EXPECT_EQ(r.entry1.view(), kTlv1);
             EXPECT_TRUE(r.entry2.empty());
         },
         {}},
        {"entries 1 and 2: the second one is sent", join({entry(1, kTlv1), entry(2, kTlv2)}),
         [](const TransactionContext&, const ChipResult& r) {
             // bit55 follows the entry that came last, here entry 2, while entry1 and entry2 each
             // keep their own data; the second entry is reported as a duplicate of the pair.
             EXPECT_EQ(r.bit55.view(), kTlv2);
             EXPECT_EQ(r.entry1.view(), kTlv1);
             EXPECT_EQ(r.entry2.view(), kTlv2);
         },
         {"Entrada DPCHIP (2) duplicada"}},
        {"entries 2 and 1", join({entry(2, kTlv2), entry(1, kTlv1)}),
         [](const TransactionContext&, const ChipResult& r) { EXPECT_EQ(r.bit55.view(), kTlv1); },
         {"Entrada DPCHIP (1) duplicada"}},
        {"entry 1 twice", join({entry(1, kTlv1), entry(1, kTlv2)}),
         [](const TransactionContext&, const ChipResult& r) {
             EXPECT_EQ(r.bit55.view(), kTlv2);
             EXPECT_EQ(r.entry1.view(), kTlv2);
         },
         {"Entrada DPCHIP (1) duplicada"}},
        {"longest entry", entry(1, std::string(998, 'A')),
         [](const TransactionContext&, const ChipResult& r) { EXPECT_EQ(r.bit55.size(), 998u); }, {}},
        {"not hexadecimal: refused, earlier data kept", join({entry(1, kTlv1), entry(2, "9F26ZZ")}),
         [](const TransactionContext&, const ChipResult& r) {
             // The refused entry 2 leaves entry2 empty and bit55 still holding entry 1's data.
             EXPECT_EQ(r.bit55.view(), kTlv1);
             EXPECT_TRUE(r.entry2.empty());
         },
         {"Erro Entrada DPCHIP (2)"}},
        {"odd number of digits", entry(1, "9F2"),
         [](const TransactionContext&, const ChipResult& r) { EXPECT_TRUE(r.bit55.empty()); },
         {"Erro Entrada DPCHIP (1)"}},
        {"empty chip data", entry(1, ""),
         [](const TransactionContext&, const ChipResult& r) { EXPECT_TRUE(r.bit55.empty()); },
         {"Erro Entrada DPCHIP (1)"}},
    });
}

TEST(ProcessaDPCHIP, StatusEntrySetsFallbackOrDenial)
{
    struct Row {
        std::string data;
        bool fallback;
        bool denied;
        bool error;
    };
    // Each row is the status entry's data and the expected fallback, denial and audit outcome;
    // only "0" and "" also write an audit line.
    const Row rows[] = {
        {"991", true, false, false},  {"992", true, false, false},  {"001", true, false, false},
        {"002", true, false, false},  {"003", false, false, false}, {"990", false, false, false},
        {"99", false, false, false},  {"00X", false, false, false}, {"03", false, false, false},
        {"031", false, false, false}, {"05", false, true, false},
        {"051", false, true, false},  {"AB1", false, true, false},  {"0", false, true, true},
        {"", false, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("status data '" + r.data + "'");
        TransactionContext ctx;
        ChipResult out;
        AuditCapture capture;
        ProcessaDPCHIP(entry(3, r.data), ctx, out);
        EXPECT_EQ(ctx.fallback, r.fallback ? 1 : 0);
        EXPECT_EQ(ctx.chip_denied, r.denied ? 1 : 0);
        EXPECT_TRUE(out.status.present);
        // The status is the first two characters of the data; substr(0, 2) of "0" or "" is the
        // whole string, so a short status is kept as given.
        EXPECT_EQ(out.status.status.view(), r.data.substr(0, 2));
        // Only one audit line is expected for the rows marked error, none for the others.
        EXPECT_EQ(capture.texts.size(), r.error ? 1u : 0u);
    }
}

TEST(ProcessaDPCHIP, StatusEntryDecodedPart)
{
    struct Row {
        std::string rest;  // after status "00" and marker '0'
        int mapped;
        char indicator;
        std::array<int, 3> numbers;  // -1: not two digits
        std::array<char, 2> tail;
    };
    // Rows are decoded from "000" + rest; a -1 number means that field is expected unset, and a 0
    // tail character means the tail is expected unset.
    const Row rows[] = {
        {"001102030XY", 2, '1', {10, 20, 30}, {'X', 'Y'}},
        {"03099887766ZZ", 6, '0', {99, 88, 77}, {'6', '6'}},  // what follows the tail is ignored
        {"052000000AB", 18, '2', {0, 0, 0}, {'A', 'B'}},
        {"06", 22, 0, {-1, -1, -1}, {0, 0}},
        {"99", 1, 0, {-1, -1, -1}, {0, 0}},
        {"42312", 0, 0, {12, -1, -1}, {0, 0}},     // unknown code and indicator 3 left unset
        {"9", 0, 0, {-1, -1, -1}, {0, 0}},         // cut short
        {"0X1A23456", 0, '1', {-1, 34, 56}, {0, 0}},  // non-digits leave the field unset
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("rest '" + r.rest + "'");
        TransactionContext ctx;
        ChipResult out;
        // "000" supplies status "00" and marker '0', so every row exercises only the part after
        // the marker.
        ProcessaDPCHIP(entry(3, "000" + r.rest), ctx, out);
        EXPECT_EQ(out.status.marker, '0');
        EXPECT_EQ(out.status.mapped, r.mapped);
        EXPECT_EQ(out.status.indicator, r.indicator);
        for (std::size_t i = 0; i < 3; ++i) {
            // has_number must be false exactly where the row holds -1.
            EXPECT_EQ(out.status.has_number[i], r.numbers[i] >= 0) << "number " << i;
            // An unset number must read as 0, not as a leftover value.
            EXPECT_EQ(out.status.numbers[i], r.numbers[i] >= 0 ? r.numbers[i] : 0) << "number " << i;
        }
        EXPECT_EQ(out.status.tail, r.tail);
    }
}

TEST(ProcessaDPCHIP, DecisionEntries)
{
    run_cases({
        {"entry 4 with PIN verified", entry(4, "10351"),
         [](const TransactionContext& ctx, const ChipResult& r) {
             EXPECT_EQ(ctx.pin_verified, 1);
             EXPECT_EQ(ctx.offline_decision1, '1');
             EXPECT_EQ(r.decision1.decision, '1');
             EXPECT_EQ(r.decision1.switches, (std::array<std::uint8_t, 4>{0, 1, 1, 0}));
             EXPECT_TRUE(r.decision1.has_number);
             EXPECT_EQ(r.decision1.number, 5);
             EXPECT_FALSE(r.decision2.present);
             EXPECT_EQ(ctx.offline_decision2, 0);
         },
         {}},
        {"entry 4 approved offline", entry(4, "29000"),
         [](const TransactionContext& ctx, const ChipResult& r) {
             EXPECT_EQ(ctx.pin_verified, 0);
             EXPECT_EQ(ctx.offline_decision1, '2');
             EXPECT_EQ(r.decision1.switches, (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
             EXPECT_TRUE(r.decision1.has_number);
             EXPECT_EQ(r.decision1.number, 0);
         },
         {}},
        {"entry 4 cut short", entry(4, "0"),
         [](const TransactionContext& ctx, const ChipResult& r) {
             EXPECT_EQ(ctx.offline_decision1, '0');
             EXPECT_FALSE(r.decision1.has_number);
         },
         {}},
        {"entry 4 decision not 0-2", entry(4, "71111"),
         [](const TransactionContext& ctx, const ChipResult& r) {
             // A decision outside 0 to 2 leaves ctx.offline_decision1 at 0 and writes an audit
             // line, yet the decision record is still marked present.
             EXPECT_EQ(ctx.offline_decision1, 0);
             EXPECT_TRUE(r.decision1.present);
         },
         {"Erro Entrada DPCHIP (4)"}},
        {"entry 5", entry(5, "102931"),
         [](const TransactionContext& ctx, const ChipResult& r) {
             EXPECT_EQ(ctx.offline_decision2, '0');
             EXPECT_EQ(ctx.pin_verified, 0);
             EXPECT_EQ(r.decision2.decision, '0');
             EXPECT_EQ(r.decision2.switches, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
             EXPECT_TRUE(r.decision2.has_number);
             EXPECT_EQ(r.decision2.number, 3);
         },
         {}},
        {"entry 5 decision not a digit", entry(5, "1X0000"),
         [](const TransactionContext& ctx, const ChipResult&) { EXPECT_EQ(ctx.offline_decision2, 0); },
         {"Erro Entrada DPCHIP (5)"}},
        {"entry 5 without its decision", entry(5, "1"),
         [](const TransactionContext& ctx, const ChipResult&) { EXPECT_EQ(ctx.offline_decision2, 0); },
         {"Erro Entrada DPCHIP (5)"}},
        {"both decisions", join({entry(4, "20000"), entry(5, "010000")}),
         [](const TransactionContext& ctx, const ChipResult&) {
             EXPECT_EQ(ctx.offline_decision1, '2');
             EXPECT_EQ(ctx.offline_decision2, '1');
         },
         {}},
    });
}

// A repeated status or decision is reported and cannot replace the first:
// a later entry must not turn a denial into an approval.
TEST(ProcessaDPCHIP, RepeatedStatusAndDecisionsKeepTheFirst)
{
    run_cases({
        {"entry 3 twice", join({entry(3, "05"), entry(3, "001")}),
         [](const TransactionContext& ctx, const ChipResult& r) {
             // The first status "05" sets the denial; the later "001", which alone would set
             // fallback, is reported and ignored, so chip_denied stays 1 and fallback 0.
             EXPECT_EQ(ctx.chip_denied, 1);
             EXPECT_EQ(ctx.fallback, 0);
             EXPECT_EQ(r.status.status.view(), "05");
         },
         {"Entrada DPCHIP (3) duplicada"}},
        {"entry 4 twice", join({entry(4, "00000"), entry(4, "20000")}),
         [](const TransactionContext& ctx, const ChipResult&) { EXPECT_EQ(ctx.offline_decision1, '0'); },
         {"Entrada DPCHIP (4) duplicada"}},
        {"entry 5 twice", join({entry(5, "010000"), entry(5, "020000")}),
         [](const TransactionContext& ctx, const ChipResult&) { EXPECT_EQ(ctx.offline_decision2, '1'); },
         {"Entrada DPCHIP (5) duplicada"}},
    });
}

TEST(ProcessaDPCHIP, OtherEntryTypesAreSkipped)
{
    run_cases({
        {"types 6 to 9 and 50",
         join({entry(6, "x;y"), entry(7, std::string(999, 'z')), entry(8, ""), entry(9, "123"),
               entry(50, "abc"), entry(1, kTlv1)}),
         [](const TransactionContext& ctx, const ChipResult& r) {
             // Types 6 to 9 and 50 pass without any audit line, including data holding ';', and
             // the entry 1 that follows them is still decoded.
             EXPECT_EQ(r.bit55.view(), kTlv1);
             EXPECT_EQ(ctx.chip_denied, 0);
         },
         {}},
        {"unknown type is skipped by its length", join({entry(10, "05;"), entry(3, "003")}),
         [](const TransactionContext& ctx, const ChipResult& r) {
             // Type 10 is skipped by its declared length of 3, which covers the ';' inside "05;",
             // so the next entry is read as status "00" with no denial.
             EXPECT_TRUE(r.status.present);
             EXPECT_EQ(ctx.chip_denied, 0);
         },
         {"Entrada DPCHIP (10) desconhecida"}},
    });
}

TEST(ProcessaDPCHIP, BrokenFramingStopsAndKeepsEarlierEntries)
{
    // Used where the framing breaks after entry 1 and its separator, so entry 1 is expected to
    // survive.
    auto kept_tlv = [](const TransactionContext&, const ChipResult& r) { EXPECT_EQ(r.bit55.view(), kTlv1); };
    // Used where the break comes before any entry could be trusted, so nothing is decoded and no
    // denial is set.
    auto nothing = [](const TransactionContext& ctx, const ChipResult& r) {
        EXPECT_TRUE(r.bit55.empty());
        EXPECT_EQ(ctx.chip_denied, 0);
    };
    // Positions are worked from the 27-character entry 1: the break after its ';' is reported at
    // 28, a ',' in place of ';' at 27, and in the last case "01002ABCD" declares 2 characters, so
    // position 7 holds 'C' instead of ';'.
    run_cases({
        {"empty value", "", nothing, {}},
        {"trailing separator", entry(1, kTlv1) + ";", kept_tlv, {}},
        {"length beyond the value", entry(1, kTlv1) + ";03010" + "05", kept_tlv,
         {"Erro formato DPCHIP (posicao 28)"}},
        {"length not digits", entry(1, kTlv1) + ";030x5", kept_tlv, {"Erro formato DPCHIP (posicao 28)"}},
        {"type not digits", "A1004ABCD", nothing, {"Erro formato DPCHIP (posicao 0)"}},
        {"header cut short", entry(1, kTlv1) + ";01", kept_tlv, {"Erro formato DPCHIP (posicao 28)"}},
        {"double separator", entry(1, kTlv1) + ";;" + entry(3, "05"), kept_tlv,
         {"Erro formato DPCHIP (posicao 28)"}},
        // An entry not followed by ';' has a length that cannot be trusted: it is not used.
        {"wrong separator", entry(1, kTlv1) + "," + entry(3, "05"), nothing,
         {"Erro formato DPCHIP (posicao 27)"}},
        {"length shorter than the data", "01002ABCD;03002" "05", nothing, {"Erro formato DPCHIP (posicao 7)"}},
    });
}

TEST(ProcessaDPCHIP, StartsFromACleanResult)
{
    TransactionContext ctx;
    ChipResult out;
    // Sets bit55, entry1, decision1, chip_denied and pin_verified, so the next call can show that
    // each one is reset.
    ProcessaDPCHIP(join({entry(1, kTlv1), entry(3, "05"), entry(4, "10000"), entry(5, "010000")}), ctx, out);
    ASSERT_EQ(ctx.chip_denied, 1);
    ASSERT_EQ(ctx.pin_verified, 1);

    // Only a status entry is given, so every field from the first call that is not cleared must
    // show up as stale here.
    ProcessaDPCHIP(entry(3, "991"), ctx, out);
    EXPECT_TRUE(out.bit55.empty());
    EXPECT_TRUE(out.entry1.empty());
    EXPECT_FALSE(out.decision1.present);
    EXPECT_EQ(ctx.chip_denied, 0);
    EXPECT_EQ(ctx.pin_verified, 0);
    EXPECT_EQ(ctx.fallback, 1);
    EXPECT_EQ(ctx.offline_decision1, 0);
    EXPECT_EQ(ctx.offline_decision2, 0);
}

TEST(ChipResult, ClearWipesEveryByte)
{
    ChipResult out;
    TransactionContext ctx;
    ProcessaDPCHIP(join({entry(1, kTlv1), entry(2, kTlv2), entry(3, "0003112233XY"), entry(4, "11111")}), ctx, out);
    out.clear();
    // Checks the raw bytes, padding included, so clear must zero the whole object and not only its
    // fields.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
    for (std::size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0u) << "byte " << i;
    // A value-initialised ChipResult is expected to be all zero bytes as well, so a cleared result
    // compares equal to it byte for byte.
    EXPECT_EQ(std::memcmp(&out, &kEmptyChip, sizeof out), 0);
}

TEST(ChipPrefix, DetectionFromTheRequest)
{
    const std::string dpchip = "DPCHIP:" + join({entry(2, kTlv2), entry(3, "05")});
    struct Row {
        const char* name;
        std::vector<std::string> fields;
        bool found;
        std::uint16_t chip, chip_data, denied;
    };
    // Row "EMV wins over DPCHIP" places the "DPCHIP:" field first, so detection does not simply
    // take whichever prefix appears first in the request.
    const Row rows[] = {
        {"none", {"4111111111111111=2512", "TRN:1"}, false, 0, 0, 0},
        {"EMV only", {"EMV:", "TRN:1"}, true, 1, 0, 0},
        {"DPCHIP", {"TRN:1", dpchip}, true, 1, 1, 1},
        {"EMV wins over DPCHIP", {dpchip, "EMV:"}, true, 1, 0, 0},
        {"prefix case ignored", {"dpchip:" + entry(3, "05")}, true, 1, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PdvRequest req = testing::make_request(r.fields);
        TransactionContext ctx;
        ChipResult out;
        EXPECT_EQ(detect_chip_prefix(req, ctx, out), r.found);
        EXPECT_EQ(ctx.chip, r.chip);
        EXPECT_EQ(ctx.chip_data, r.chip_data);
        EXPECT_EQ(ctx.chip_denied, r.denied);
        // When the chip-data flag is set, the prefix value must also have been kept in
        // ctx.chip_prefix.
        if (r.chip_data) EXPECT_FALSE(ctx.chip_prefix.empty());
    }
}

TEST(ChipPrefix, ParserHookForThePrefixReader)
{
    PdvRequest req = testing::make_request({"TRN:12", "DPCHIP:" + join({entry(1, kTlv1), entry(4, "01000")})}, 1, 56);
    TransactionContext ctx;
    ChipResult out;
    // The parser writes into out, which lives until the end of the test, so out outlives the
    // parser's calls as the header requires.
    PegaPrefixos(req, 56, ctx, chip_data_parser(out));
    EXPECT_EQ(ctx.chip, 1);
    EXPECT_EQ(ctx.chip_data, 1);
    EXPECT_EQ(ctx.pdv_trn_number, 12);
    EXPECT_EQ(out.bit55.view(), kTlv1);
    EXPECT_EQ(ctx.offline_decision1, '0');
}

}  // namespace
}  // namespace taq
