// The pure parts of the stand-in tools: the host stand-in's answers and
// 0600, and the switch stand-in's requests, replies and scenario files.
#include "host_wire.h"
#include "switch_side.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace taq::standin {
namespace {

// Views the string's characters as bytes without copying, so s must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A 0200 as the module sends it, with the bits the answers echo.
std::string module_0200()
{
    // The answers are checked to echo bit 11 of this request. Its bit 127 is not echoed: the
    // answers build bit 127 from the last argument of answer_for.
    return compose_message("0200", {{3, "003000"}, {4, "000000000150"}, {7, "1212123456"}, {11, "120002"},
                                    {41, "TERM0001"}, {42, "000000000001234"}, {127, "000000001"}});
}

TEST(HostAnswers, EachTypeCarriesOnlyTheBitsItsAnswerAdmits)
{
    struct Case {
        const char* type;
        HostBehaviour how;
        const char* answer;                // "" for none
        std::vector<int> present, absent;  // checked on the answer
        const char* code;
    };
    HostBehaviour announce;
    announce.announce_tables = true;
    HostBehaviour deny;
    deny.sale_code = "05";
    HostBehaviour quiet_reversals;
    quiet_reversals.silent_reversals = true;
    HostBehaviour silent;
    silent.silent = true;
    // The behaviours change what answers. Announce adds bit 71 to the 0210 but not to the 0430.
    // The 05 sale code drops bits 38 and 62. Quiet reversals silence the 0420, silent silences
    // even a 0200, and 0202 and 0402 never get an answer.
    const std::vector<Case> cases = {
        {"0800", {}, "0810", {11, 12, 13, 39, 42, 127}, {4, 38, 62, 71}, "00"},
        {"0200", {}, "0210", {4, 11, 38, 62}, {71}, "00"},
        {"0200", announce, "0210", {4, 38, 62, 71}, {}, "00"},
        {"0200", deny, "0210", {4, 39}, {38, 62}, "05"},
        {"0100", {}, "0110", {11, 39, 62}, {4, 38}, "00"},
        {"0100", deny, "0110", {39}, {4, 38, 62}, "05"},
        {"0500", {}, "0510", {39, 62}, {4, 38}, "00"},
        {"0400", {}, "0410", {4, 39, 62}, {38}, "00"},
        {"0420", announce, "0430", {4, 11, 39}, {38, 62, 71}, "00"},
        {"0420", quiet_reversals, "", {}, {}, ""},
        {"0202", {}, "", {}, {}, ""},
        {"0402", {}, "", {}, {}, ""},
        {"0200", silent, "", {}, {}, ""},
    };
    ReceivedFields in;
    const std::string request = module_0200();
    ASSERT_TRUE(split_message(bytes(request), in));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " -> " + c.answer);
        // The date and time feed the answer's clock bits. The number 100001 becomes bit 127,
        // padded to nine digits as 000100001.
        std::optional<std::string> a = answer_for(c.type, in, c.how, "1212", "123500", 100001);
        // An empty expected answer type means no answer must come at all.
        if (*c.answer == '\0') {
            EXPECT_FALSE(a);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_EQ(c.answer, a->substr(0, 4));
        ReceivedFields out;
        ASSERT_TRUE(split_message(bytes(*a), out));
        for (int bit : c.present) EXPECT_TRUE(out.has(bit)) << "bit " << bit;
        for (int bit : c.absent) EXPECT_FALSE(out.has(bit)) << "bit " << bit;
        EXPECT_EQ(c.code, out.text(39));
        // Bit 11 is copied from the request into every answer.
        EXPECT_EQ("120002", out.text(11));
        EXPECT_EQ("000100001", out.text(127));
        // Bit 71, when present, carries the announced table code.
        if (out.has(71)) {
            EXPECT_EQ(kAnnouncedTableCode, out.text(71));
        }
    }
}

TEST(HostAnswers, PreAuthorizationReceiptDiffersFromTheSaleReceipt)
{
    ReceivedFields in;
    const std::string request = module_0200();
    ASSERT_TRUE(split_message(bytes(request), in));
    // Both answers use the same request and sequence, so bit 62 differs only in the receipt title.
    // The amount printed comes from the request's bit 4.
    const std::string sale = *answer_for("0200", in, {}, "1212", "123500", 1);
    const std::string pre = *answer_for("0100", in, {}, "1212", "123500", 1);
    ReceivedFields a, b;
    ASSERT_TRUE(split_message(bytes(sale), a));
    ASSERT_TRUE(split_message(bytes(pre), b));
    EXPECT_EQ("FCOMPROVANTE VALMORO@VALOR: 000000000150@AUT: A1B2C3", a.text(62));
    EXPECT_EQ("FPRE-AUTORIZACAO VALMORO@VALOR: 000000000150@AUT: A1B2C3", b.text(62));
}

TEST(HostQuery, ParsesNsuAndDate)
{
    struct Case {
        const char* text;
        const char* nsu;  // nullptr: refused
        const char* mmdd;
    };
    // An NSU of up to six digits is padded left with zeros to six, and seven digits are refused.
    // Without a comma, the date passed in, 1212, is used. After a comma there must be exactly four
    // digits with month 01 to 12 and day 01 to 31: 42,1301 fails on month 13, 42,0132 on day 32,
    // 42,0000 on month 00, and 42, and 42,301 on length.
    const Case cases[] = {
        {"120002", "120002", "1212"}, {"42", "000042", "1212"},      {"42,0301", "000042", "0301"},
        {"1234567", nullptr, ""},     {"", nullptr, ""},             {"12a", nullptr, ""},
        {"42,1301", nullptr, ""},     {"42,0132", nullptr, ""},      {"42,301", nullptr, ""},
        {"42,", nullptr, ""},         {"42,0000", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Query0600> q = parse_query_0600(c.text, "1212");
        if (c.nsu == nullptr) {
            EXPECT_FALSE(q);
            continue;
        }
        ASSERT_TRUE(q);
        EXPECT_EQ(c.nsu, q->nsu);
        EXPECT_EQ(c.mmdd, q->mmdd);
    }
}

TEST(HostQuery, The0600CarriesTheTransactionAskedAbout)
{
    // The three values land in bit 125, bit 13 and bit 42, the last padded to 15 digits. Bit 7 is
    // built from the date 1212 and time 123500 passed in, not from the date asked about.
    const std::string msg = query_message({"000042", "0301", "1234"}, "1212", "123500", 100123);
    ASSERT_EQ("0600", msg.substr(0, 4));
    ReceivedFields f;
    ASSERT_TRUE(split_message(bytes(msg), f));
    for (int bit : {3, 7, 11, 12, 13, 32, 41, 42, 90, 125, 127}) EXPECT_TRUE(f.has(bit)) << bit;
    EXPECT_EQ("000042", f.text(125));
    EXPECT_EQ("0301", f.text(13));
    EXPECT_EQ("000000000001234", f.text(42));
    EXPECT_EQ("1212123500", f.text(7));
}

TEST(Masking, CardNumbersKeepFirstSixAndLastFour)
{
    // Runs of 16 and 19 digits keep six leading and four trailing digits. Runs of 12 and 20 digits
    // are left whole, and a card number inside text is masked in place.
    const std::pair<const char*, const char*> cases[] = {
        {"4111111111111111", "411111******1111"},
        {"card 4111111111111111=2812 ok", "card 411111******1111=2812 ok"},
        {"123456789012", "123456789012"},  // too short for a card number
        {"5500000000000000004", "550000*********0004"},
        {"12345678901234567890", "12345678901234567890"},  // 20 digits: not a card number
        {"VALOR: 000000000150", "VALOR: 000000000150"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(want, mask_card_numbers(in)) << in;
    EXPECT_EQ("411111******1111", mask_pan("4111111111111111"));
    // Nine digits are too few to keep six and four, so every digit becomes a star.
    EXPECT_EQ("*********", mask_pan("411111111"));
    // The printed reply: the response block's establishment code is no card
    // number; a card number in any other item is masked.
    const std::string block = "000604143500ABCDEFGHI" "000000000001234" "AUT123";
    EXPECT_NE(block, mask_card_numbers(block));
    EXPECT_EQ(block, item_for_print('H', block));
    EXPECT_EQ("CARTAO 627123*********3456", item_for_print('D', "CARTAO 6271234567890123456"));
    EXPECT_EQ("R1100;411111******1111=3012", item_for_print('R', "R1100;4111111111111111=3012"));
}

TEST(SwitchRequest, FieldsFollowTheHeaderEachEndedByNul)
{
    // Fields 1, empty and 150 each end with a NUL: 2 + 1 + 4 = 7 bytes, so the record is kArea + 7
    // long. The terminal is padded with blanks to eight, and the nine-character company is cut to
    // eight.
    std::optional<PdvRequest> r = build_request({"1", "", "150"}, 1, 56, "T1", "EMPRESA1X", 9);
    ASSERT_TRUE(r);
    EXPECT_EQ(pdvrec::kArea + 7, r->length);
    EXPECT_EQ(0, std::memcmp(&r->data[pdvrec::kArea], "1\0\0" "150\0", 7));
    // The area length is stored in two bytes, low byte first.
    EXPECT_EQ(7, r->data[pdvrec::kAreaLength] | (r->data[pdvrec::kAreaLength + 1] << 8));
    EXPECT_EQ(0, std::memcmp(&r->data[pdvrec::kTerminal], "T1      ", 8));
    EXPECT_EQ(0, std::memcmp(&r->data[pdvrec::kCompany], "EMPRESA1", 8));
    EXPECT_EQ(9, r->data[pdvrec::kSequence]);
    EXPECT_EQ(56, r->data[pdvrec::kSubtype]);

    // Fields that would overrun the record are refused, not cut.
    EXPECT_TRUE(build_request({std::string(kRequestMax - pdvrec::kArea - 1, 'x')}, 1, 56, "T", "E", 1));
    EXPECT_FALSE(build_request({std::string(kRequestMax - pdvrec::kArea, 'x')}, 1, 56, "T", "E", 1));
}

// A reply frame: 2-byte prefix, header, area of items.
std::vector<std::uint8_t> reply_frame(std::uint8_t result, const std::string& area, std::size_t declared)
{
    // Prefix and header start zeroed, and the record proper begins two bytes in, after the prefix.
    std::vector<std::uint8_t> f(2 + pdvrec::kArea, 0);
    f[0] = 1;
    std::uint8_t* r = f.data() + 2;
    r[pdvrec::kType] = result;
    std::memcpy(r + pdvrec::kTerminal, "TERM0001", 8);
    std::memcpy(r + pdvrec::kCompany, "EMPRESA1", 8);
    r[pdvrec::kSequence] = 7;
    // The declared area length is written low byte first and may differ from the bytes actually
    // appended.
    r[pdvrec::kAreaLength] = std::uint8_t(declared & 0xFF);
    r[pdvrec::kAreaLength + 1] = std::uint8_t(declared >> 8);
    f.insert(f.end(), area.begin(), area.end());
    return f;
}

TEST(SwitchReply, ItemsLongItemsAndTruncation)
{
    // D item, a long X item (skipped), Z item.
    std::string area = std::string("\x04" "DabC", 5) + std::string("\x01X\x02\x00zz", 6) + std::string("\x03Z12", 4);
    auto f = reply_frame(0, area, area.size());
    std::optional<PdvReply> r = parse_reply(f.data(), f.size());
    ASSERT_TRUE(r);
    EXPECT_EQ("TERM0001", r->terminal);
    EXPECT_EQ(7, r->sequence);
    ASSERT_EQ(2u, r->items.size());
    EXPECT_EQ("abC", r->item('D').value_or("-"));
    EXPECT_EQ("12", r->item('Z').value_or("-"));
    EXPECT_FALSE(r->item('H'));

    // An area length beyond the bytes received, and an item running past
    // the declared area: parsing stops at the last whole item.
    f = reply_frame(5, area, 400);
    r = parse_reply(f.data(), f.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(2u, r->items.size());
    // With 12 declared, D ends at 5 and X at 11, but Z would need bytes 11 to 15, so only D is
    // kept.
    f = reply_frame(5, area, 12);
    r = parse_reply(f.data(), f.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(1u, r->items.size());
    // A long item declaring 255 bytes with none behind it yields no items, yet the reply itself
    // still parses.
    const std::string cut_x = std::string("\x01X\xff\x00", 4);
    f = reply_frame(5, cut_x, cut_x.size());
    ASSERT_TRUE(parse_reply(f.data(), f.size()));
    EXPECT_TRUE(parse_reply(f.data(), f.size())->items.empty());

    // A frame one byte shorter than prefix plus header is refused.
    EXPECT_FALSE(parse_reply(f.data(), 2 + pdvrec::kArea - 1));
}

TEST(Scenario, ParsesEveryKindOfLine)
{
    const std::string text =
        "# a comment\n"
        "\n"
        "sale TERM0001 EMPRESA1 1|3|4111111111111111=28121011234|150|1||||| expect 0 \"Transacao OK    \"\r\n"
        "confirm TERM0001 EMPRESA1 expect none\n"
        "nonconfirm TERM0001 EMPRESA1\n"
        "undo TERM0002 EMPRESA1 expect 255 \"Trn nao existe\"\n"
        "send TERM0003 EMPRESA2 1 1\n"
        "send TERM0003 EMPRESA2 1 57 a|b expect 5\n"
        "  wait 250\n";
    std::string error;
    auto steps = parse_scenario(text, error);
    ASSERT_TRUE(steps) << error;
    ASSERT_EQ(7u, steps->size());
    const ScenarioStep& sale = (*steps)[0];
    EXPECT_EQ(3, sale.line);
    // A sale is type 1 subtype 56, confirm is 128, nonconfirm 129 and undo 2.
    EXPECT_EQ(1, sale.type);
    EXPECT_EQ(56, sale.subtype);
    EXPECT_EQ(10u, sale.fields.size());
    EXPECT_EQ("4111111111111111=28121011234", sale.fields[2]);
    EXPECT_EQ("", sale.fields[9]);
    EXPECT_TRUE(sale.has_expect);
    // The quoted display keeps its trailing blanks.
    EXPECT_EQ("Transacao OK    ", sale.expect_display.value_or("-"));
    EXPECT_EQ(ScenarioStep::Kind::Confirm, (*steps)[1].kind);
    EXPECT_EQ(128, (*steps)[1].type);
    EXPECT_TRUE((*steps)[1].expect_none);
    EXPECT_EQ(ScenarioStep::Kind::NonConfirm, (*steps)[2].kind);
    EXPECT_EQ(129, (*steps)[2].type);
    EXPECT_FALSE((*steps)[2].has_expect);
    EXPECT_EQ(2, (*steps)[3].type);
    EXPECT_EQ(255, (*steps)[3].expect_result);
    EXPECT_TRUE((*steps)[4].fields.empty());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), (*steps)[5].fields);
    EXPECT_FALSE((*steps)[5].expect_display);
    EXPECT_EQ(ScenarioStep::Kind::Wait, (*steps)[6].kind);
    EXPECT_EQ(250, (*steps)[6].wait_ms);
}

TEST(Scenario, RefusesMalformedLinesNamingTheLine)
{
    const char* bad[] = {
        "sell T E 1",                       // unknown request
        "sale T",                           // no company
        "sale TERMINAL09 E 1",              // terminal longer than 8
        "sale T E 1 2",                     // stray word
        "send T E 1",                       // no subtype
        "send T E 256 1",                   // type out of range
        "send T E -1 1",                    // not a number
        "confirm T E 1|2",                  // confirm takes no fields
        "sale T E 1 expect",                // expect without a result
        "sale T E 1 expect x",              // result not a number
        "sale T E 1 expect 0 Transacao",    // display without quotes
        "sale T E 1 expect 0 \"open",       // unterminated quote
        "sale T E 1 expect none 0",         // none takes nothing more
        "wait",                             // no time
        "wait 1s",                          // not a number
    };
    for (const char* line : bad) {
        std::string error;
        EXPECT_FALSE(parse_scenario(std::string("# first\n") + line + "\n", error)) << line;
        EXPECT_EQ(0u, error.rfind("line 2: ", 0)) << line << " -> " << error;
    }
}

TEST(Scenario, ExpectationsCompareResultAndDisplayWithoutTrailingBlanks)
{
    PdvReply ok;
    ok.result = 0;
    ok.items = {{'D', "Transacao OK    "}};
    PdvReply denied;
    denied.result = 5;
    denied.items = {{'D', "05 Suspenso     "}};
    std::string error;
    auto steps = parse_scenario("sale T E 1 expect 0 \"Transacao OK\"\n"
                                "sale T E 1 expect 0\n"
                                "confirm T E expect none\n"
                                "sale T E 1\n",
                                error);
    ASSERT_TRUE(steps) << error;
    const ScenarioStep& display = (*steps)[0];
    // Trailing blanks are dropped on both sides before comparing, so the padded reply matches. A
    // mismatch reports the result first, then the display.
    EXPECT_EQ("", check_expectation(display, ok));
    EXPECT_EQ("result 5, expected 0; display \"05 Suspenso\", expected \"Transacao OK\"", check_expectation(display, denied));
    EXPECT_EQ("no reply", check_expectation(display, std::nullopt));
    // An expect with only a result ignores the display. Expect none passes only when no reply
    // came, and a step with no expect passes on anything.
    EXPECT_EQ("", check_expectation((*steps)[1], ok));
    EXPECT_EQ("", check_expectation((*steps)[2], std::nullopt));
    EXPECT_NE("", check_expectation((*steps)[2], ok));
    EXPECT_EQ("", check_expectation((*steps)[3], std::nullopt));  // nothing expected
}

TEST(LoadReport, PercentilesInterpolateBetweenSamples)
{
    // An empty list gives 0 and a single sample gives itself.
    EXPECT_EQ(0, percentile({}, 50));
    EXPECT_EQ(7, percentile({7}, 99));
    const std::vector<double> v = {10, 20, 30, 40, 50};
    EXPECT_DOUBLE_EQ(30, percentile(v, 50));
    EXPECT_DOUBLE_EQ(10, percentile(v, 0));
    EXPECT_DOUBLE_EQ(50, percentile(v, 100));
    // Position 0.99 × (5 - 1) = 3.96 lies between 40 and 50, giving 40 + 0.96 × 10 = 49.6.
    EXPECT_DOUBLE_EQ(49.6, percentile(v, 99));
}

}  // namespace
}  // namespace taq::standin
