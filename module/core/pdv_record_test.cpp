/*
 * Tests the request accessors, find_prefix, the reply builders of pdv_replies.h and send_reply.
 * Requests come from make_request, which the tests expect to carry version 0x0300, terminal
 * TERM0001, channel 123, sequence 77 and company EMPRESA1, with the given fields stored
 * NUL-terminated in the area. The reply tests check exact offsets: the 'D' item at 30, the 'H'
 * item right after the text, and then any further block.
 */
#include "servicos/pdv_replies.h"
#include "core/pdv_record.h"

#include "testutil/request_test_util.h"
#include "core/txrec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace taq {
namespace {

using testing::make_request;


// Writes little-endian, low byte first: 1000 becomes 0xE8 then 0x03.
void set_area_length(PdvRequest& r, std::uint16_t n)
{
    r.data[pdvrec::kAreaLength] = static_cast<std::uint8_t>(n & 0xFF);
    r.data[pdvrec::kAreaLength + 1] = static_cast<std::uint8_t>(n >> 8);
}

// Copies n raw bytes, NULs included, so expected strings can hold zero bytes.
std::string bytes(const PdvReply& reply, std::size_t from, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(reply.data.data()) + from, n);
}

// Reads a little-endian 16-bit value, the same layout that set_area_length writes.
std::uint16_t le16(const PdvReply& reply, std::size_t off)
{
    return static_cast<std::uint16_t>(reply.data[off] | (reply.data[off + 1] << 8));
}

TEST(PdvRequestTest, HeaderAccessors)
{
    // The one field "a" plus its NUL gives area length 2, so the area ends at 30 + 2 = 32.
    PdvRequest r = make_request({"a"}, 128, 9);
    EXPECT_EQ(r.header_version(), pdvrec::kVersion300);
    EXPECT_EQ(r.type(), 128);
    EXPECT_EQ(r.subtype(), 9);
    EXPECT_EQ(r.terminal(), "TERM0001");
    EXPECT_EQ(r.channel(), "123");
    EXPECT_EQ(r.sequence(), 77);
    EXPECT_EQ(r.company(), "EMPRESA1");
    EXPECT_EQ(r.area_length(), 2);
    EXPECT_EQ(r.area_end(), 32u);

    // clear must zero every byte, the header included, not just the bytes of the area.
    r.clear();
    EXPECT_EQ(r.length, 0);
    for (std::uint8_t b : r.data) ASSERT_EQ(b, 0);
}

// An empty expected means find_prefix must find no match.
struct FindCase {
    const char* name;
    std::vector<std::string> fields;
    std::string prefix;
    std::optional<std::string> expected;
};

TEST(FindPrefixTest, MatchesFieldsByLeadingCharacters)
{
    // An empty field is a lone NUL. It is shorter than any non-empty prefix, so the walk just
    // steps past it.
    const FindCase cases[] = {
        {"exact case", {"TRN:123"}, "TRN:", "123"},
        {"case is ignored", {"trn:5"}, "TRN:", "5"},
        {"mixed case prefix", {"TrN:5"}, "trn:", "5"},
        {"shorter name does not match", {"TR:5"}, "TRN:", std::nullopt},
        {"field shorter than prefix", {"TRN"}, "TRN:", std::nullopt},
        {"prefix must lead the field", {"XTRN:1"}, "TRN:", std::nullopt},
        {"first of two counts", {"TRN:1", "TRN:2"}, "TRN:", "1"},
        {"after positional and empty fields", {"1", "", "4111", "TRN:9", "x"}, "TRN:", "9"},
        {"before positional fields", {"TRN:9", "1", "2"}, "TRN:", "9"},
        {"prefix alone gives empty value", {"EMV:"}, "EMV:", ""},
        {"absent", {"1", "2"}, "TRN:", std::nullopt},
        {"empty area", {}, "TRN:", std::nullopt},
        {"value may hold other colons", {"DPIN:a:b;c"}, "DPIN:", "a:b;c"},
    };
    // Each case builds a fresh request. The ASSERT on presence stops the case before a missing
    // value is dereferenced.
    for (const FindCase& c : cases) {
        PdvRequest r = make_request(c.fields);
        auto got = find_prefix(r, c.prefix);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) EXPECT_EQ(std::string(*got), *c.expected) << c.name;
    }
}

TEST(FindPrefixTest, StartPositionSkipsEarlierFields)
{
    PdvRequest r = make_request({"TRN:1", "TRN:2"});
    // "TRN:1" plus its NUL is 6 bytes, so kArea + 6 is where the second field starts.
    EXPECT_EQ(*find_prefix(r, "TRN:", pdvrec::kArea + 6), "2");
    // A start inside the first field reads from there: "RN:1" is no match.
    EXPECT_EQ(*find_prefix(r, "TRN:", pdvrec::kArea + 1), "2");
    // Two 6-byte fields end the area at kArea + 12, so nothing is left to scan.
    EXPECT_FALSE(find_prefix(r, "TRN:", pdvrec::kArea + 12).has_value());
    // A start inside the header is taken as the start of the area.
    EXPECT_EQ(*find_prefix(r, "TRN:", 0), "1");
}

TEST(FindPrefixTest, NeverReadsPastTheAreaOrTheReceivedBytes)
{
    // Area length larger than what was received: the last field, without
    // its NUL, ends at the received length.
    PdvRequest lying = make_request({"TRN:12"});
    // With one byte less received, area_end is the received length, so the stale 'Z' stays outside
    // the value.
    lying.length -= 1;  // the NUL was not received
    lying.data[lying.length] = 'Z';  // stale byte past the received length
    set_area_length(lying, 1000);
    EXPECT_EQ(*find_prefix(lying, "TRN:"), "12");

    // Area length shorter than the fields: fields past it are not seen.
    PdvRequest short_area = make_request({"A:1", "TRN:3"});
    // Area length 4 covers only "A:1" and its NUL.
    set_area_length(short_area, 4);
    EXPECT_FALSE(find_prefix(short_area, "TRN:").has_value());
    EXPECT_EQ(*find_prefix(short_area, "A:"), "1");

    // A field cut by the area length.
    PdvRequest cut = make_request({"TRN:12345"});
    // Area length 6 ends the area after "TRN:12", so the value is cut there.
    set_area_length(cut, 6);
    EXPECT_EQ(*find_prefix(cut, "TRN:"), "12");

    // Shorter than a header.
    PdvRequest tiny = make_request({"TRN:1"});
    // With 10 bytes received, area_end is 10, below the start of the area at 30, so the loop never
    // runs.
    tiny.length = 10;
    EXPECT_FALSE(find_prefix(tiny, "TRN:").has_value());

    // A full buffer without any NUL and the largest area length.
    PdvRequest full;
    // No NUL anywhere, so the only field runs to the received length: 1500 - 30 - 4 = 1466 value
    // bytes.
    full.data.fill('A');
    std::memcpy(&full.data[pdvrec::kArea], "TRN:", 4);
    full.length = kRequestMax;
    set_area_length(full, 0xFFFF);
    auto v = find_prefix(full, "TRN:");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), kRequestMax - pdvrec::kArea - 4);
    EXPECT_FALSE(find_prefix(full, "XYZ:").has_value());
}

TEST(SimpleReplyTest, ServiceUnavailableTextWithQ004)
{
    PdvRequest r = make_request({"x"});
    PdvReply reply;
    // The test expects kUnavailable to put 131 in the result byte.
    std::size_t n = simple_reply(r, reply, replyresult::kUnavailable, "Servico indisp.", "S0");

    // Header: the request's first 28 bytes with the result byte.
    EXPECT_EQ(std::memcmp(reply.data.data(), r.data.data(), 2), 0);
    EXPECT_EQ(reply.data[pdvrec::kType], 131);
    EXPECT_EQ(std::memcmp(&reply.data[3], &r.data[3], 25), 0);
    // 'D' item: length byte 16.
    EXPECT_EQ(reply.data[30], 16);
    EXPECT_EQ(bytes(reply, 31, 16), "DServico indisp.");
    // 'H' item: length byte 86 ('V'), the code, 83 zero bytes.
    EXPECT_EQ(reply.data[47], 'V');
    EXPECT_EQ(reply.data[48], 'H');
    EXPECT_EQ(bytes(reply, 49, 2), "S0");
    // The 85-byte block minus the 2 code bytes leaves 83 zeros, at offsets 51 to 133.
    for (std::size_t i = 51; i < 134; ++i) ASSERT_EQ(reply.data[i], 0) << i;
    // 104 bytes before the service block, then "Q004" from the module core.
    EXPECT_EQ(reply.data[134], 16);
    EXPECT_EQ(bytes(reply, 135, 16), "Q0041000000000S0");
    EXPECT_EQ(le16(reply, pdvrec::kAreaLength), 104 + 17);
    EXPECT_EQ(n, 30u + 104 + 17);
    EXPECT_EQ(reply.length, n);
}

TEST(SimpleReplyTest, AcceptedCodeCarriesNoQ004)
{
    PdvRequest r = make_request({"x"});
    PdvReply reply;
    // Empty text: 0 + 2 + 85 + 2 = 89 bytes of area, with no extra block for code "00".
    std::size_t n = simple_reply(r, reply, replyresult::kOk, "", "00");
    EXPECT_EQ(reply.data[pdvrec::kType], 0);
    EXPECT_EQ(le16(reply, pdvrec::kAreaLength), 89);
    EXPECT_EQ(n, 30u + 89);
    // Length byte 1 covers the tag alone.
    EXPECT_EQ(reply.data[30], 1);
    EXPECT_EQ(reply.data[31], 'D');
    // The 'H' item starts at 32, so its tag is at 33 and the code at 34-35.
    EXPECT_EQ(bytes(reply, 33, 3), std::string("H00", 3));
    // Nothing is written past the reply.
    for (std::size_t i = n; i < n + 32; ++i) ASSERT_EQ(reply.data[i], 0);
}

TEST(SimpleReplyTest, RebuildLeavesNothingOfTheEarlierReply)
{
    PdvRequest r = make_request({"x"});
    PdvReply reply;
    // The first reply is much longer. Because the buffer is wiped before the rebuild, none of its
    // bytes may remain past the second.
    simple_reply(r, reply, 255, "Transacao offline negada - Ligue emissor", "FF");
    std::size_t n = simple_reply(r, reply, 0, "ok", "00");
    // "ok" gives 2 + 2 + 85 + 2 = 91, which is 2 + 89.
    EXPECT_EQ(n, 30u + 2 + 89);
    for (std::size_t i = n; i < 400; ++i) ASSERT_EQ(reply.data[i], 0) << i;
}

TEST(SimpleReplyTest, OverlongTextIsCutToWhatTheLengthByteHolds)
{
    PdvRequest r = make_request({"x"});
    PdvReply reply;
    std::string text(300, 't');
    std::size_t n = simple_reply(r, reply, 0, text, "00");
    // The 300-character text is cut to 254, so the length byte is 255 and n is 30 + 254 + 89.
    EXPECT_EQ(reply.data[30], 255);
    EXPECT_EQ(n, 30u + 254 + 89);
}

TEST(EmptyReplyTest, HeaderOnly)
{
    PdvRequest r = make_request({"some", "fields"}, 1, 2);
    PdvReply reply;
    // The 0xEE fill shows that the buffer is wiped before the header is written.
    reply.data.fill(0xEE);
    EXPECT_EQ(empty_reply(r, reply, 0), 30u);
    EXPECT_EQ(reply.length, 30u);
    EXPECT_EQ(reply.data[pdvrec::kType], 0);
    // The subtype byte comes from the request unchanged.
    EXPECT_EQ(reply.data[pdvrec::kSubtype], 2);
    EXPECT_EQ(std::memcmp(&reply.data[4], &r.data[4], 24), 0);
    EXPECT_EQ(le16(reply, pdvrec::kAreaLength), 0);
    // Byte 30 is zero from the wipe; the reply ends at 30.
    EXPECT_EQ(reply.data[30], 0);
}

// refusal_for must give each listed reason its text and code, and every reason outside the table
// must give "ERRO" and "FF"; no text may exceed 16 characters.
TEST(RefusalTest, EveryReasonOfTheTable)
{
    const struct {
        std::uint16_t reason;
        const char* text;
        const char* code;
    } rows[] = {
        {2, "Trn. indefinida ", "S2"},  {3, "Campo indefinido", "V1"},  {5, "Dados inconsist.", "S7"},
        {6, "Tamanho invalido", "S6"},  {9, "DOC nao existe  ", "S3"},  {10, "Dados invalidos ", "S4"},
        {11, "Senha invalida  ", "S8"}, {12, "Estabel. indef. ", "V2"}, {13, "CPF/CGC invalido", "V3"},
        {14, "Aprovado        ", "00"}, {16, "Cartao vencido  ", "V6"}, {17, "Excede parcelas ", "V8"},
        {19, "CVC/CVV invalido", "S4"}, {21, "Produto invalido", "S4"}, {22, "Erro Criptograf.", "A1"},
        {30, "Excede taxa     ", "V8"}, {31, "Trn ja' efetuada", "V9"}, {32, "Trans. invalida ", "S2"},
        {33, "Cartao invalido ", "S4"}, {34, "Excede prazo    ", "FF"}, {35, "Data invalida   ", "S4"},
        {36, "Garantia inval. ", "FF"}, {37, "Er.leitura tarja", "FF"}, {38, "Er.param.trilhas", "FF"},
        // Not in the table.
        {0, "ERRO", "FF"}, {1, "ERRO", "FF"}, {4, "ERRO", "FF"}, {15, "ERRO", "FF"},
        {39, "ERRO", "FF"}, {74, "ERRO", "FF"}, {0xFFFF, "ERRO", "FF"},
    };
    for (const auto& row : rows) {
        Refusal got = refusal_for(row.reason);
        EXPECT_EQ(got.text, row.text) << row.reason;
        EXPECT_EQ(got.code, row.code) << row.reason;
        EXPECT_LE(got.text.size(), 16u);
    }
}

// A 214-byte transaction record with the fields the reply takes.
std::vector<std::uint8_t> make_record()
{
    // Sets only the fields the reply reads, each at its txrec offset; every other byte stays zero.
    std::vector<std::uint8_t> rec(txrec::kSize, 0);
    std::memcpy(&rec[txrec::terminal.offset], "TERM0042", 8);
    std::memcpy(&rec[txrec::pdv_channel.offset], "007", 3);
    std::memcpy(&rec[txrec::nsu.offset], "000123", 6);
    rec[txrec::status.offset] = 5;
    rec[txrec::trn_code.offset] = 56;
    rec[txrec::pdv_sequence.offset] = 200;
    std::memcpy(&rec[txrec::company.offset], "EMPRESA9", 8);
    rec[txrec::header_version.offset] = 0x99;  // not the one the reply carries
    return rec;
}

TEST(ServiceUnavailableReplyTest, HeaderAndItemsFromTheRecord)
{
    std::vector<std::uint8_t> rec = make_record();
    PdvReply reply;
    reply.data.fill(0xEE);
    // The reply comes from the transaction record, not from a request; the header version is
    // passed in, and false asks for no chip part.
    std::size_t n = service_unavailable_reply(rec, pdvrec::kVersion300, false, reply);

    // The same 104-byte area as a 15-character text with the 'H' item.
    EXPECT_EQ(n, 30u + 104);
    EXPECT_EQ(reply.length, n);
    EXPECT_EQ(le16(reply, pdvrec::kHeaderVersion), 0x0300);
    EXPECT_EQ(reply.data[pdvrec::kType], 131);
    // The subtype byte takes the record's transaction code 56.
    EXPECT_EQ(reply.data[pdvrec::kSubtype], 56);
    EXPECT_EQ(bytes(reply, pdvrec::kTerminal, 8), "TERM0042");
    EXPECT_EQ(bytes(reply, pdvrec::kChannel, 3), "007");
    EXPECT_EQ(reply.data[pdvrec::kSequence], 200);
    // The reserved bytes are zero, since nothing is copied into them.
    EXPECT_EQ(bytes(reply, pdvrec::kReserved, 4), std::string(4, '\0'));
    EXPECT_EQ(bytes(reply, pdvrec::kCompany, 8), "EMPRESA9");
    EXPECT_EQ(le16(reply, pdvrec::kAreaLength), 104);
    // "\x10" is the length byte 16: the tag plus 15 text characters.
    EXPECT_EQ(bytes(reply, 30, 17), "\x10" "DServico indisp.");
    EXPECT_EQ(bytes(reply, 47, 4), "VHS0");
    // No "Q004" and nothing past the area.
    for (std::size_t i = 51; i < 300; ++i) ASSERT_EQ(reply.data[i], 0) << i;
}

TEST(ServiceUnavailableReplyTest, ChipTransactionGetsTheChipResponse)
{
    std::vector<std::uint8_t> rec = make_record();
    PdvReply reply;
    // The chip reply adds a 4-byte item at 134 and then the R11 text; n and the area length count
    // both.
    std::size_t n = service_unavailable_reply(rec, pdvrec::kVersion300, true, reply);
    const std::string r11 = "R110000000000000";  // code "00", no data, no tag list
    ASSERT_EQ(n, 30u + 104 + 4 + r11.size());
    EXPECT_EQ(le16(reply, pdvrec::kAreaLength), 104 + 4 + r11.size());
    EXPECT_EQ(bytes(reply, 134, 4), std::string("\x01X\x10\x00", 4));
    EXPECT_EQ(bytes(reply, 138, r11.size()), r11);

    // A tag list is appended after the R11 text and changes that text's last character.
    n = service_unavailable_reply(rec, pdvrec::kVersion300, true, reply, std::string_view("9F279F26"));
    EXPECT_EQ(bytes(reply, 138, n - 138), "R110000000000008" "9F279F26");
}

TEST(ServiceUnavailableReplyTest, ShortRecordBuildsNothing)
{
    // 100 bytes is below the record size, so nothing is built and the earlier length of 55 is
    // reset to 0.
    std::vector<std::uint8_t> rec(100, 'x');
    PdvReply reply;
    reply.length = 55;
    EXPECT_EQ(service_unavailable_reply(rec, pdvrec::kVersion300, true, reply), 0u);
    EXPECT_EQ(reply.length, 0u);
}

TEST(SendReplyTest, SendsTheBytesAndWipesTheBuffer)
{
    PdvRequest r = make_request({"x"});
    PdvReply reply;
    std::size_t n = simple_reply(r, reply, 255, "Carga em progr.", "S5");
    // The expected bytes are copied before sending, because sending wipes the buffer.
    std::vector<std::uint8_t> expected(reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(n));

    InProcessPdvChannel ch;
    send_reply(ch, reply);
    auto sent = ch.take_replies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(reply.length, 0u);
    // The whole buffer must be zero: the sent bytes are wiped, and the rest was zero already.
    for (std::uint8_t b : reply.data) ASSERT_EQ(b, 0);

    // Nothing built, nothing sent.
    send_reply(ch, reply);
    EXPECT_TRUE(ch.take_replies().empty());
}

}  // namespace
}  // namespace taq
