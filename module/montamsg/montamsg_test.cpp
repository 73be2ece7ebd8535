/*
 * Tests the host-message builder end to end. A fixture module holds one open company, a setup
 * record and a card-read sale context; each built message is decoded by a reader that knows only
 * the wire layout, so a wrong framing in the builder's field table shows up as a failed decode.
 * Tests also check what the builder writes back into the transaction record and that audit mask
 * ranges cover the sensitive values. They check error codes with m.out left empty, the splitter on
 * the builder's own output, and the subfield writer.
 */
#include "testutil/test_ports.h"
#include "montamsg/montamsg.h"

#include "montamsg/crypto_fields.h"
#include "qx_clock.h"
#include "rot_arqs/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taq {
namespace {

// A reader written from the message layout independently of the builder's
// field table and of the splitter: 'F' fixed (width), 'L' two-digit and 'T'
// three-digit length prefix.
struct Framing {
    // 'F' for a fixed width, 'L' and 'T' for two- and three-digit length prefixes.
    char kind;
    // Only read for 'F'; prefixed fields take their length from the wire.
    std::size_t width;
};

// Lists only the bits the tested templates send. Any other set bit makes read_message give up.
const std::map<int, Framing>& reader_formats()
{
    static const std::map<int, Framing> f = {
        {2, {'L', 0}},   {3, {'F', 6}},   {4, {'F', 12}},  {7, {'F', 10}},  {11, {'F', 6}},  {12, {'F', 6}},
        {13, {'F', 4}},  {14, {'F', 4}},  {18, {'F', 4}},  {22, {'F', 3}},  {23, {'F', 3}},  {32, {'L', 0}},
        {35, {'L', 0}},  {39, {'F', 2}},  {41, {'F', 8}},  {42, {'F', 15}}, {45, {'L', 0}},  {48, {'T', 0}},
        {49, {'F', 3}},  {52, {'F', 16}}, {53, {'L', 0}},  {55, {'T', 0}},  {58, {'L', 0}},  {61, {'T', 0}},
        {67, {'F', 2}},  {70, {'F', 3}},  {81, {'F', 10}}, {90, {'F', 42}}, {122, {'T', 0}}, {126, {'T', 0}},
        {125, {'T', 0}}, {127, {'T', 0}},
    };
    return f;
}

struct Decoded {
    std::string type;
    std::string bitmap;
    std::map<int, std::string> fields;
};

std::optional<Decoded> read_message(const std::string& msg)
{
    Decoded d;
    // Twenty characters is the least a message can have: four of type and sixteen of primary
    // bitmap.
    if (msg.size() < 20) return std::nullopt;
    d.type = msg.substr(0, 4);
    std::size_t pos = 4;
    // Upper-case hexadecimal only, which is what the builder writes.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    std::vector<bool> bits(129, false);
    // The top bit of the first bitmap digit is bit 1, the secondary-bitmap flag.
    std::size_t bitmap_chars = nibble(msg[4]) & 0x8 ? 32 : 16;
    if (msg.size() < 4 + bitmap_chars) return std::nullopt;
    d.bitmap = msg.substr(4, bitmap_chars);
    for (std::size_t i = 0; i < bitmap_chars; ++i)
        for (int k = 0; k < 4; ++k) bits[i * 4 + k + 1] = (nibble(d.bitmap[i]) >> (3 - k)) & 1;
    pos += bitmap_chars;
    // Starts at 2 because bit 1 only marks the secondary bitmap and has no data.
    for (int bit = 2; bit <= 128; ++bit) {
        if (!bits[bit]) continue;
        auto it = reader_formats().find(bit);
        if (it == reader_formats().end()) return std::nullopt;
        std::size_t len = it->second.width;
        if (it->second.kind != 'F') {
            std::size_t digits = it->second.kind == 'L' ? 2 : 3;
            if (pos + digits > msg.size()) return std::nullopt;
            len = std::stoul(msg.substr(pos, digits));
            pos += digits;
        }
        if (pos + len > msg.size()) return std::nullopt;
        d.fields[bit] = msg.substr(pos, len);
        pos += len;
    }
    // Leftover characters fail the decode, so every byte must belong to a field.
    if (pos != msg.size()) return std::nullopt;
    return d;
}

// A 200-character setup record of zeros with the values the tests look for. Offsets 0-10 come back
// as bit 32, 154-163 as the setup version in bit 122, and 171-174 as bit 18.
std::string setup_record()
{
    std::string s(200, '0');
    s.replace(0, 11, "12345678901");
    s.replace(154, 10, "2026031501");
    s.replace(171, 4, "5411");
    s[181] = '1';   // send the setup version
    s[182] = '1';   // send the insurance version
    s[185] = '0';   // no PIN-pad data
    return s;
}

class MontamsgTest : public ::testing::Test {
public:
    qx::ManualClock clock;
    InProcessPdvChannel pdv;
    InProcessHostChannel host;
    testing::TestModule m{Environment{clock, pdv, host}};
    ChipResult chip{};
    std::vector<std::string> keys;
    BuildSources sources;

    void SetUp() override
    {
        // Local 10:20:30 on 15 March; bit 7 carries it in UTC, three hours later.
        clock.set_local(2026, 3, 15, 10, 20, 30);
        CompanySlot slot = make_company_slot("EMPRESA1", kCompanyOpen);
        slot.tables = std::make_unique<CompanyTables>();
        slot.tables->setup = setup_record();
        slot.tables->insurance_version = "007";
        // The establishment code comes back as bit 42.
        slot.establishment = EstablishmentRecord{"000001234567890", 0};
        // Load state 1 sends no bit 70 and no bit 81.
        slot.load_state = 1;
        m.current_company = m.companies.add(std::move(slot));
        // The first eight bytes of the record are the terminal, sent as bit 41.
        std::memcpy(m.current.main.data(), "TERM0001", 8);

        TransactionContext& c = m.ctx;
        c.trn_code = 48;
        c.processing_code.set("003000");
        c.card_data.set("4111111111111111=30121010000012300000");
        c.track1.set("B4111111111111111^SILVA/JOAO^3012101000000000000000123000000");
        c.entry_mode = '1';
        c.expiry.set("1230");
        c.amount.set("150");
        c.installments.set("01");
        sources.chip = &chip;
        // The span refers to the current storage of keys. A test that assigns keys must assign
        // this again, as SecurityControlInformation does.
        sources.working_keys = keys;
    }

    CompanySlot& company() { return m.companies.at(*m.current_company); }
    std::string out() const { return {reinterpret_cast<const char*>(m.out.bytes.data()), m.out.length}; }
    // EXPECT rather than ASSERT lets a test keep running. A failed decode yields an empty Decoded,
    // whose fields then compare as empty strings.
    Decoded build(std::uint8_t code)
    {
        EXPECT_EQ(montamsg(m, code, sources), 0);
        std::optional<Decoded> d = read_message(out());
        EXPECT_TRUE(d.has_value()) << out();
        return d.value_or(Decoded{});
    }
    Decoded build0420()
    {
        EXPECT_EQ(montamsg(m, std::string_view("0420"), sources), 0);
        std::optional<Decoded> d = read_message(out());
        EXPECT_TRUE(d.has_value()) << out();
        return d.value_or(Decoded{});
    }
};

TEST_F(MontamsgTest, CardReadSaleDecodesWithAnIndependentReader)
{
    Decoded d = build(48);
    EXPECT_EQ(d.type, "0200");
    EXPECT_EQ(d.bitmap.size(), 32u);
    EXPECT_EQ(d.fields[3], "003000");
    EXPECT_EQ(d.fields[4], "000000000150");
    // Bits 11, 12 and 13 go out as zeros; the log overwrites them later.
    EXPECT_EQ(d.fields[7], "0315132030");   // 10:20:30 in Sao Paulo is 13:20:30 UTC
    EXPECT_EQ(d.fields[11], "000000");
    EXPECT_EQ(d.fields[12], "000000");
    EXPECT_EQ(d.fields[13], "0000");
    EXPECT_EQ(d.fields[18], "5411");
    EXPECT_EQ(d.fields[22], "022");
    EXPECT_EQ(d.fields[32], "12345678901");
    EXPECT_EQ(d.fields[35], "4111111111111111=30121010000012300000");
    EXPECT_EQ(d.fields[41], "TERM0001");
    EXPECT_EQ(d.fields[42], "000001234567890");
    EXPECT_EQ(d.fields[49], "986");
    // The first six digits of the card.
    EXPECT_EQ(d.fields[58], "411111");
    EXPECT_EQ(d.fields[61], "0000000000800076");
    EXPECT_EQ(d.fields[67], "01");
    // Subfield 009 carries the setup version (switch 181) and 010 the insurance version (switch
    // 182).
    EXPECT_EQ(d.fields[122], "00712RAZU6.2.2.1004903208" "009102026031501" "01003007");
    // Without a kept summary, bit 126 is 26 zeros.
    EXPECT_EQ(d.fields[126], std::string(26, '0'));
    // Bits 2 and 14 are only for typed entry, 23 only with chip data, and 52 only with a PIN
    // block.
    EXPECT_EQ(d.fields.count(2) + d.fields.count(14) + d.fields.count(23) + d.fields.count(52), 0u);

    // The log writes NSU, time and date at the remembered positions.
    EXPECT_EQ(out().substr(m.out.nsu_pos, 6), "000000");
    // Bits 11, 12 and 13 lie back to back (6, 6 and 4 characters), so each position follows the
    // one before.
    EXPECT_EQ(m.out.time_pos, m.out.nsu_pos + 6);
    EXPECT_EQ(m.out.date_pos, m.out.nsu_pos + 12);
    // Values the log keeps are copied into the record.
    EXPECT_EQ(txrec::text(m.current.main, txrec::amount), "000000000150");
    EXPECT_EQ(txrec::text(m.current.main, txrec::processing_code), "003000");
    EXPECT_EQ(txrec::text(m.current.main, txrec::installments), "01");

    // The splitter cuts the same message into the same fields.
    ReceivedFields rx;
    // The splitter reads the builder's own field table, so agreeing with the independent reader
    // checks both.
    ASSERT_TRUE(split_message({m.out.bytes.data(), m.out.length}, rx));
    for (const auto& [bit, value] : d.fields) EXPECT_EQ(rx.text(bit), value) << "bit " << bit;

    // A summary kept by the company is sent unchanged.
    company().last_summary = "00300000000123099876543210315132030";
    EXPECT_EQ(build(48).fields[126], "00300000000123099876543210315132030");
}

TEST_F(MontamsgTest, SaleTemplatesByInstallmentKindAndCount)
{
    struct Case {
        std::uint8_t code;
        const char* validation_code;
        const char* expected_code;
        bool typed;
    };
    // Codes written as characters are their character values, so '0' is 48, the fixture's sale.
    // The first five cases keep the context's processing code. Codes 75, 64 and 32 send their
    // template's own code and also write it back into the context.
    const Case cases[] = {
        {'0', "003000", "003000", false},   // kind '3', 1 installment
        {'8', "003818", "003818", false},   // kind '3', 3 installments
        {'8', "003800", "003800", false},   // kind '4', 3 installments
        {'2', "003000", "003000", true},
        {'9', "003818", "003818", true},
        {75, "003000", "013000", false},   // the template's own code wins
        {64, "003000", "599900", false},
        {32, "", "002000", false},
    };
    for (const Case& c : cases) {
        m.ctx.processing_code.set(c.validation_code);
        m.ctx.entry_mode = c.typed ? '2' : '1';
        Decoded d = build(c.code);
        EXPECT_EQ(d.type, "0200") << int(c.code);
        EXPECT_EQ(d.fields[3], c.expected_code) << int(c.code);
        EXPECT_EQ(m.ctx.processing_code.view(), c.expected_code) << int(c.code);
    }
}

// Bit 61 tells the host when a message belongs to a pre-authorization: its
// two entry modes (built from the reported code's template) and its
// completion; its cancellation and the sales do not.
TEST_F(MontamsgTest, Bit61MarksPreAuthorizationsAndTheirCompletion)
{
    struct Case {
        std::uint8_t context_code;
        std::uint8_t template_code;
        const char* type;
        const char* bit61;
    };
    const Case cases[] = {
        {trncode::kPreAuthRead, trncode::kPreAuthReported, "0100", "0000004000800076"},
        {trncode::kPreAuthTyped, trncode::kPreAuthReported, "0100", "0000004000800076"},
        {trncode::kPreAuthCompletion, trncode::kPreAuthCompletion, "0200", "0000004000800076"},
        {trncode::kSaleRead, trncode::kSaleRead, "0200", "0000000000800076"},
        {trncode::kCardCheck, trncode::kCardCheck, "0100", "0000000000800076"},
    };
    for (const Case& c : cases) {
        m.ctx.trn_code = c.context_code;
        // The context code stays as set while the template comes from the case. For the two
        // pre-authorization entry modes, bit 61 therefore follows the context, not the template.
        Decoded d = build(c.template_code);
        EXPECT_EQ(d.type, c.type) << int(c.context_code);
        EXPECT_EQ(d.fields[61], c.bit61) << int(c.context_code);
    }
}

TEST_F(MontamsgTest, TypedAndCardReadBits)
{
    struct Case {
        char entry_mode;
        bool has_track1;
        std::vector<int> present;
        std::vector<int> absent;
    };
    const Case cases[] = {
        {'2', true, {2, 14}, {35, 45}},
        {'1', true, {35, 45}, {2, 14}},
        {'1', false, {35}, {2, 14, 45}},
    };
    // SetUp is not rerun between cases. After the first case card_data is the bare PAN, and the
    // third case also drops track 1.
    for (const Case& c : cases) {
        m.ctx.entry_mode = c.entry_mode;
        if (c.entry_mode == '2') m.ctx.card_data.set("4111111111111111");
        if (!c.has_track1) m.ctx.track1.reset();
        Decoded d = build(75);   // the template that lists all four bits
        for (int bit : c.present) EXPECT_EQ(d.fields.count(bit), 1u) << c.entry_mode << " bit " << bit;
        for (int bit : c.absent) EXPECT_EQ(d.fields.count(bit), 0u) << c.entry_mode << " bit " << bit;
        if (c.entry_mode == '2') {
            EXPECT_EQ(d.fields[2], "4111111111111111");
            // Expiry is kept as MMYY and sent and stored as YYMM.
            EXPECT_EQ(d.fields[14], "3012");   // MMYY 1230 becomes YYMM
            EXPECT_EQ(d.fields[22], "012");
            EXPECT_EQ(txrec::text(m.current.main, txrec::expiry), "3012");
        }
    }
}

TEST_F(MontamsgTest, EncryptedCardBlockZeroesTheCardAndSpansCoverIt)
{
    // With an encrypted card block set, the digits after the first six go out as zeros.
    m.ctx.crypto_info.set("0123456789ABCDEF");
    struct Case {
        char entry_mode;
        const char* card;
        int bit;
        const char* sent;
    };
    const Case cases[] = {
        {'2', "4111111111111111", 2, "4111110000000000"},
        {'1', ";4111111111111111=30121010000012300000?", 35, "4111110000000000=30121010000012300000"},
        {'1', "4111111111111111=30121010000012300000", 45,
         "B4111110000000000^SILVA/JOAO^3012101000000000000000123000000"},
    };
    for (const Case& c : cases) {
        m.ctx.entry_mode = c.entry_mode;
        m.ctx.card_data.set(c.card);
        Decoded d = build(75);
        EXPECT_EQ(d.fields[c.bit], c.sent) << c.bit;
        // The audit masks exactly the sent card data.
        std::string msg = out();
        bool covered = false;
        for (const MaskRange& r : audit_mask_ranges(1))
            covered |= msg.substr(r.offset, r.length) == c.sent;
        EXPECT_TRUE(covered) << c.bit;
    }
}

TEST_F(MontamsgTest, PinBlockIsSentAsBinaryAndMasked)
{
    m.ctx.pin_block.set("0123456789abcdef");
    m.ctx.pin_protection = '1';
    Decoded d = build(48);
    // Lower-case hexadecimal is sent upper-case.
    EXPECT_EQ(d.fields[52], "0123456789ABCDEF");
    // A PIN block changes the last digit of bit 22 from 2 to 1.
    EXPECT_EQ(d.fields[22], "021");
    std::string msg = out();
    bool covered = false;
    for (const MaskRange& r : audit_mask_ranges(1)) covered |= msg.substr(r.offset, r.length) == d.fields[52];
    EXPECT_TRUE(covered);

    m.ctx.pin_block.set("0123456789ABCDEG");
    // A non-hexadecimal character refuses the build with 6 and leaves m.out empty.
    EXPECT_EQ(montamsg(m, 48, sources), 6);
    EXPECT_EQ(m.out.length, 0u);
}

TEST_F(MontamsgTest, AmountIsRightAlignedOrZero)
{
    const std::pair<const char*, const char*> cases[] = {
        {"150", "000000000150"}, {"", "000000000000"}, {"123456789012", "123456789012"}};
    for (const auto& [amount, sent] : cases) {
        m.ctx.amount.set(amount);
        EXPECT_EQ(build(48).fields[4], sent);
        EXPECT_EQ(txrec::text(m.current.main, txrec::amount), sent);
    }
}

TEST_F(MontamsgTest, ChipBitsFollowChipAndFallback)
{
    chip.bit55.set("9F2701805F340101950500000000");
    m.ctx.chip = 1;
    m.ctx.pin_verified = 1;
    Decoded d = build(48);
    // Bit 23 is the card sequence read from tag 5F34 in the chip data, here 01, widened to three
    // digits.
    EXPECT_EQ(d.fields[23], "001");
    EXPECT_EQ(d.fields[55], "9F2701805F340101950500000000");
    EXPECT_EQ(d.fields[22], "051");
    EXPECT_EQ(txrec::text(m.current.main, txrec::card_sequence), "001");
    EXPECT_EQ(txrec::text(m.current.main, txrec::entry_mode), "051");

    m.ctx.fallback = 1;
    d = build(48);
    EXPECT_EQ(d.fields.count(23) + d.fields.count(55), 0u);
    // Fallback drops both chip bits and sends entry mode 822.
    EXPECT_EQ(d.fields[22], "822");

    // Malformed chip data (a length running past the end) sends no bit 23.
    m.ctx.fallback = 0;
    // The tag's length byte asks for more bytes than follow, so no sequence number can be read.
    chip.bit55.set("5F34FF01");
    d = build(48);
    EXPECT_EQ(d.fields.count(23), 0u);
}

TEST_F(MontamsgTest, LetterInNumericFieldAbortsWithDump)
{
    m.env.console_trace = true;
    m.ctx.amount.set("12A");
    ::testing::internal::CaptureStdout();
    int r = montamsg(m, 48, sources);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 5);
    // The dump lists the message bytes in hexadecimal; the letter of "12A" shows there.
    EXPECT_NE(console.find("Erro Consistencia: DADOS INCONSISTENTES\n31  32  41  "), std::string::npos) << console;
    EXPECT_EQ(m.out.length, 0u);
    // A failed build also leaves no remembered NSU position.
    EXPECT_EQ(m.out.nsu_pos, 0u);
}

TEST_F(MontamsgTest, RejectedCardDataIsDumpedWithDigitsHidden)
{
    m.env.console_trace = true;
    m.ctx.entry_mode = '2';
    m.ctx.card_data.set("41111111X1111111");
    ::testing::internal::CaptureStdout();
    // Code 50 is the character '2', the typed sale that sends bit 2.
    int r = montamsg(m, 50, sources);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 5);
    // The card digits around the bad character must not appear in the dump.
    EXPECT_EQ(console.find("34  31  31"), std::string::npos) << console;   // "411" never shown
    EXPECT_NE(console.find("58  "), std::string::npos) << console;          // the offending 'X' is
}

TEST_F(MontamsgTest, OversizedValuesAbortWith6)
{
    using Setup = void (*)(MontamsgTest&);
    const Setup cases[] = {
        // 17 digits: above bit 2's maximum.
        [](MontamsgTest& t) { t.m.ctx.card_data.set("41111111111111112"); },
        // A summary longer than an LLL field can carry.
        [](MontamsgTest& t) { t.company().last_summary.assign(1000, '0'); },
    };
    for (Setup setup : cases) {
        // Each case starts over from SetUp, which adds a fresh company slot and makes it current.
        SetUp();
        m.ctx.entry_mode = '2';
        m.ctx.card_data.set("4111111111111111");
        setup(*this);
        EXPECT_EQ(montamsg(m, 50, sources), 6);
        EXPECT_EQ(m.out.length, 0u);
        // A refused build also leaves no mask ranges.
        EXPECT_TRUE(audit_mask_ranges(1).empty());
    }
}

TEST_F(MontamsgTest, AnswerTo0600EchoesTheReceivedFields)
{
    // The bitmap's 'A', '2', '8' and '1' set bits 1, 3, 11, 13 and 32, and the secondary map's
    // final '8' sets bit 125. The data follows in that order, with bit 32 prefixed by 11 and bit
    // 125 by 003.
    std::string received = "0600" "A028000100000000" "0000000000000008"
                           "003000" "000123" "0314" "11" "12345678901" "003" "123";
    ReceivedFields rx;
    ASSERT_TRUE(split_message({reinterpret_cast<const std::uint8_t*>(received.data()), received.size()}, rx));
    sources.received = &rx;
    sources.answer_code = "80";
    ASSERT_EQ(montamsg(m, std::string_view("0610"), sources), 0);
    Decoded d = *read_message(out());
    EXPECT_EQ(d.type, "0610");
    EXPECT_EQ(d.fields[3], "003000");
    // Unlike a request, the echo's own date and time are local, not UTC.
    EXPECT_EQ(d.fields[7], "0315102030");   // absent: local date and time
    EXPECT_EQ(d.fields[11], "000123");
    EXPECT_EQ(d.fields[13], "0314");
    EXPECT_EQ(d.fields[32], "12345678901");
    EXPECT_EQ(d.fields[39], "80");
    EXPECT_EQ(d.fields[125], "123");
    // Bits the received message lacks are not invented.
    EXPECT_EQ(d.fields.count(12) + d.fields.count(41) + d.fields.count(90) + d.fields.count(127), 0u);
}

TEST_F(MontamsgTest, UnknownTransactionAndTypes)
{
    EXPECT_EQ(montamsg(m, std::uint8_t{99}, sources), 2);
    EXPECT_EQ(m.out.length, 0u);
    EXPECT_EQ(montamsg(m, std::string_view("0999"), sources), 2);
    // A lookup by type takes the first template of that type.
    m.ctx.trn_code = 0;
    ASSERT_EQ(montamsg(m, std::string_view("0200"), sources), 0);
    EXPECT_EQ(read_message(out())->fields.count(35), 1u);   // template of code 48: card read
}

TEST_F(MontamsgTest, OpeningMessageByLoadState)
{
    struct Case {
        int state;
        const char* bit70;   // null: absent
    };
    // Load states 1 and 5 send no bit 70; each other state maps to its own code.
    const Case cases[] = {{0, "001"}, {2, "701"}, {3, "701"}, {4, "770"}, {1, nullptr}, {5, nullptr}};
    for (const Case& c : cases) {
        company().load_state = c.state;
        Decoded d = build(0);
        EXPECT_EQ(d.type, "0800");
        EXPECT_EQ(d.fields[3], "008000");
        if (c.bit70) EXPECT_EQ(d.fields[70], c.bit70) << c.state;
        else EXPECT_EQ(d.fields.count(70), 0u) << c.state;
    }
    // Page indicator only while loading.
    sources.page_indicator = "0000000002";
    company().load_state = 3;
    EXPECT_EQ(build(0).fields[81], "0000000002");
    company().load_state = 1;
    EXPECT_EQ(build(0).fields.count(81), 0u);

    // Without a setup record bit 32 carries the default.
    company().tables.reset();
    company().forced_load = 1;
    Decoded d = build(0);
    EXPECT_EQ(d.fields[32], "00000000734");
    EXPECT_EQ(d.fields[122], "00712RAZU6.2.2.1004903208" "009100000000000" "01003000");
    // Building the opening clears the forced-load flag.
    EXPECT_EQ(company().forced_load, 0);
}

TEST_F(MontamsgTest, TerminalSoftwareSwitches)
{
    std::string& setup = company().tables->setup;
    // Switch 181 off drops the setup-version subfield; switch 185 on adds the PIN-pad data.
    setup[181] = '0';
    setup[185] = '1';
    m.ctx.dukpt[0].set("AAAA");
    m.ctx.dukpt[1].set("BB");
    m.ctx.dukpt[2].set("CCCC");
    m.ctx.dukpt[4].set("EEEE");
    m.ctx.client.version.set("181");
    // The 64 characters hold DUKPT slots 2, 4, 0 and 1 at offsets 0, 20, 40 and 60. Each is
    // blank-padded, and slot 3 is not sent.
    std::string pin(64, ' ');
    pin.replace(0, 4, "CCCC");
    pin.replace(20, 4, "EEEE");
    pin.replace(40, 4, "AAAA");
    pin.replace(60, 2, "BB");
    // The client version goes out as subfield 050.
    EXPECT_EQ(build(48).fields[122], "00712RAZU6.2.2.1004903208" "05003181" "01003007" "01964" + pin);

    company().forced_load = 1;
    // A forced load sends subfield 009 with a zero version and 010 with 000, even with tables
    // present.
    EXPECT_EQ(build(48).fields[122],
              "00712RAZU6.2.2.1004903208" "05003181" "009100000000000" "01003000" "01964" + pin);
    company().load_state = 3;   // during a load the table versions are not reported
    EXPECT_EQ(build(48).fields[122], "00712RAZU6.2.2.1004903208" "05003181");
}

// The switches of the setup record are read at offsets counted from 0, as
// its version (offsets 154-163) is: a '1' one character early does nothing.
TEST_F(MontamsgTest, TerminalSoftwareSwitchOffsets)
{
    struct Case {
        std::size_t on;          // the one switch set
        const char* subfields;   // bit 122 after 007, 049 and 050
    };
    const Case cases[] = {
        {181, "009102026031501"}, {182, "01003007"}, {180, ""}, {184, ""}, {190, ""},
    };
    for (const Case& c : cases) {
        std::string& setup = company().tables->setup;
        // Clears every candidate offset so only the case's switch is on.
        for (std::size_t off : {180u, 181u, 182u, 184u, 185u, 190u}) setup[off] = '0';
        setup[c.on] = '1';
        EXPECT_EQ(std::string("00712RAZU6.2.2.1004903208") + c.subfields, build(0).fields[122]) << c.on;
    }
    company().tables->setup[185] = '1';
    // Bit 122's fixed subfields 007 and 049 take 25 characters, so the PIN-pad subfield starts at
    // 25.
    EXPECT_EQ("01964", build(0).fields[122].substr(25, 5)) << "switch 185: the PIN-pad data";
}

TEST_F(MontamsgTest, SecurityControlInformation)
{
    keys = {"001103AAAAAA0123456789ABCDEF", "002203BBBBBB0123456789ABCDEF", "002103CCCCCC0123456789ABCDEF"};
    sources.working_keys = keys;
    struct Case {
        const char* pin;
        char pin_type;
        const char* block;
        char data_type;
        const char* script2;
        const char* bit53;   // null: absent
    };
    // Each expected KCV comes from the key entry whose third character is the protection type and
    // whose fourth is 1 for a PIN key or 2 for a data key. With no such entry, six zeros are sent.
    // Type 5 sends the key serial instead, and with no protection at all bit 53 is absent.
    const Case cases[] = {
        {"0123456789ABCDEF", '5', "", 0, "", "032213KSN00000000000000001"},
        {"0123456789ABCDEF", '1', "", 0, "", "032071AAAAAA"},
        {"0123456789ABCDEF", '2', "", 0, "", "032072CCCCCC"},
        {"0123456789ABCDEF", '2', "", 0, "", "032072CCCCCC"},
        {"", 0, "0123456789ABCDEF", '2', "2A10", "033072BBBBBB"},   // usage 10 is searched as 03
        {"", 0, "0123456789ABCDEF", '1', "2A03", "033071000000"},
        {"0123456789ABCDEF", '7', "", 0, "", "032077000000"},
        {"", 0, "", 0, "", nullptr},
    };
    for (const Case& c : cases) {
        m.ctx.pin_block.set(c.pin);
        m.ctx.pin_protection = c.pin_type;
        m.ctx.crypto_info.set(c.block);
        m.ctx.data_protection = c.data_type;
        m.ctx.script2.set(c.script2);
        m.ctx.key_serial.set("KSN00000000000000001");
        Decoded d = build(48);
        if (c.bit53) EXPECT_EQ(d.fields[53], c.bit53);
        else EXPECT_EQ(d.fields.count(53), 0u);
    }
    // Both subfields.
    m.ctx.pin_block.set("0123456789ABCDEF");
    m.ctx.pin_protection = '1';
    m.ctx.crypto_info.set("0123456789ABCDEF");
    m.ctx.data_protection = '2';
    m.ctx.script2.set("2A03");
    // PIN subfield 032 comes before data subfield 033.
    EXPECT_EQ(build(48).fields[53], "032071AAAAAA033072BBBBBB");
}

TEST_F(MontamsgTest, WorkingKeySearchTakesFirstMatch)
{
    std::vector<std::string> k = {"0011", "002103FIRST1", "002103SECOND"};
    auto e = find_working_key(k, "00", '2', '1', "03");
    ASSERT_TRUE(e);
    EXPECT_EQ(working_key_kcv(*e), "FIRST1");
    // "0011" matches the prefix and types but has no usage or KCV, so nothing is found.
    EXPECT_FALSE(find_working_key(k, "00", '1', '1', "03"));
}

TEST_F(MontamsgTest, Bit48Variants)
{
    m.ctx.send_sf002 = true;
    m.ctx.adm_sf002.set("ADM2");
    m.ctx.adm_sf021.set("ADM21");   // switch off: not sent
    m.ctx.send_sf017 = true;
    m.ctx.security_code.set("123");
    m.ctx.encrypted_block.set("ENCBLOCK");
    Decoded d = build(48);
    // Order for a sale is 002, 017 (last four card digits), 034 (encrypted block), then 001
    // (security code).
    EXPECT_EQ(d.fields[48], "00204ADM201704111103408ENCBLOCK00103123");
    // Subfield 001's value is a sensitive span.
    std::string msg = out();
    bool covered = false;
    for (const MaskRange& r : audit_mask_ranges(1)) covered |= r.length == 3 && msg.substr(r.offset, 3) == "123";
    EXPECT_TRUE(covered);

    // Code 29 puts 001 first and sends no 034.
    d = build(29);   // pre-authorization: 001 first
    EXPECT_EQ(d.type, "0100");
    EXPECT_EQ(d.fields[48], "0010312300204ADM2017041111");

    m.ctx.insurance_answer.set("045");
    d = build(103);   // enrollment with plan
    EXPECT_EQ(d.type, "0500");
    EXPECT_EQ(d.fields[48], "00204ADM2" "00303045" "017041111" "00103123");
    // The plan code sent in subfield 003 is also written into the record.
    EXPECT_EQ(txrec::text(m.current.main, txrec::plan_code), "045");

    m.ctx.send_sf004 = true;
    m.ctx.cpf_answer.set("12345678901");
    EXPECT_EQ(build(108).fields[48], "00204ADM2" "0041112345678901" "017041111" "00103123");
}

class StoredRecordTest : public MontamsgTest {
public:
    // Writes v at the field's offset; v must fit in the field.
    static void fill(std::span<std::uint8_t> rec, txrec::Field f, std::string_view v)
    {
        std::memcpy(rec.data() + f.offset, v.data(), v.size());
    }
};

TEST_F(StoredRecordTest, CancellationCarriesTheCancelledTransaction)
{
    auto c = std::span<std::uint8_t>(m.cancelled.main);
    fill(c, txrec::nsu, "000123");
    fill(c, txrec::host_nsu, "987654321");
    fill(c, txrec::processing_code, "003000");
    fill(c, txrec::date, "0314");
    fill(c, txrec::time, "235959");
    fill(c, txrec::expiry, "3012");
    m.ctx.trn_code = 54;
    Decoded d = build(54);
    EXPECT_EQ(d.type, "0400");
    // The cancellation sends its own processing code, not the cancelled one.
    EXPECT_EQ(d.fields[3], "200030");
    // 23:59:59 on 14 March in Sao Paulo is 02:59:59 UTC on the 15th.
    EXPECT_EQ(d.fields[90], "0200" "000123" "0315025959" "003000" "0000000000000000");
    // Subfield 016 carries the cancelled host NSU.
    EXPECT_EQ(d.fields[48], "01609987654321");
    EXPECT_EQ(txrec::text(m.current.main, txrec::cancelled_host_nsu), "987654321");

    fill(c, txrec::plan_code, "045");
    d = build(54);
    // A cancelled transaction with a plan code is reported as a 0500.
    EXPECT_EQ(d.fields[90].substr(0, 4), "0500");
    EXPECT_EQ(d.fields[48], "0030304501609987654321");
}

TEST_F(StoredRecordTest, ReversalAdviceFromTheUndoRecord)
{
    auto u = std::span<std::uint8_t>(m.undo.main);
    fill(u, txrec::terminal, "TERM0009");
    fill(u, txrec::nsu, "000456");
    fill(u, txrec::processing_code, "599900");
    fill(u, txrec::amount, "000000001000");
    fill(u, txrec::date, "0315");
    fill(u, txrec::time, "101010");
    fill(u, txrec::card_number, "411111******1111");
    fill(u, txrec::establishment, "000001234567890");
    // The undo record's code 54 is a cancellation, so bit 90 names a 0400.
    u[txrec::trn_code.offset] = 54;
    Decoded d = build0420();
    EXPECT_EQ(d.type, "0420");
    EXPECT_EQ(d.fields[3], "599900");
    EXPECT_EQ(d.fields[4], "000000001000");
    EXPECT_EQ(d.fields[7], "0315102030");   // local time
    EXPECT_EQ(d.fields[11], "000456");
    // Bits 7 and 12 take the clock's current time, not the record's 101010.
    EXPECT_EQ(d.fields[12], "102030");
    EXPECT_EQ(d.fields[13], "0315");
    EXPECT_EQ(d.fields[41], "TERM0009");
    EXPECT_EQ(d.fields[90].substr(0, 10), "0400000456");
    EXPECT_EQ(d.fields[48], "00620411111******11111230");
    // A reversal advice remembers no NSU position.
    EXPECT_EQ(m.out.nsu_pos, 0u);
}

TEST_F(StoredRecordTest, ConfirmationTemplates)
{
    auto r = std::span<std::uint8_t>(m.current.main);
    fill(r, txrec::nsu, "000777");
    fill(r, txrec::host_nsu, "12345");
    fill(r, txrec::processing_code, "003000");
    fill(r, txrec::amount, "000000000150");
    fill(r, txrec::date, "0315");
    fill(r, txrec::time, "101010");
    fill(r, txrec::card_number, "411111******1111");
    fill(r, txrec::establishment, "000001234567890");
    struct Case {
        std::uint8_t code;
        std::uint8_t status;
        const char* type;
        const char* bit39;
    };
    // The code picks the type (0202 or 0402), and the record status picks bit 39, 00 or 78.
    const Case cases[] = {{48, 2, "0202", "00"}, {48, 6, "0202", "78"}, {54, 134, "0402", "78"}, {208, 4, "0402", "00"}};
    for (const Case& c : cases) {
        r[txrec::status.offset] = c.status;
        ASSERT_EQ(montamsg_confirmacao(m, c.code, sources), 0);
        Decoded d = *read_message(out());
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.fields[39], c.bit39);
        EXPECT_EQ(d.fields[11], "000777");
        EXPECT_EQ(d.fields[58], "411111");
        EXPECT_EQ(d.fields[127], "12345");
    }
}

TEST(WriteSubfield, Forms)
{
    char buf[16];
    struct Case {
        const char* value;
        std::optional<std::size_t> length;
        const char* written;
    };
    const Case cases[] = {
        {"ABC", std::nullopt, "00703ABC"}, {"", std::nullopt, ""},      {"AB", 4, "00704AB  "},
        {"ABCDE", 2, "00702AB"},           {"A", 0, ""},                 {"A", 99, ""},
    };
    for (const Case& c : cases) {
        std::size_t n = write_subfield(7, c.value, buf, c.length);
        EXPECT_EQ(std::string(buf, n), c.written) << c.value;
    }
    // Three digits of tag, two of length and twelve of value need 17 characters, more than the 10
    // given.
    EXPECT_EQ(write_subfield(7, "0123456789AB", std::span<char>(buf, 10)), 0u);   // no room
}

}  // namespace
}  // namespace taq
