/*
 * Exercises the consultation builders and request readers against hand-built company tables and
 * requests. Helpers write the transaction vector and its parameter records, list tables and
 * working-key entries, so each case decides exactly which transactions are enabled and which keys
 * exist. Table-driven cases then compare the whole entry text, tag included, with an expected
 * string. The reply test drives one BoundedReply through short-form, long-form and overflowing
 * entries in turn, so each step depends on the length the earlier ones left.
 */
#include "servicos/consultation.h"

#include "testutil/request_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace taq::consulta {
namespace {

using taq::testing::make_request;

// Company tables whose transaction vector names, at each given position, a
// parameter record with the given flags (0x80 = enabled).
CompanyTables tables_with(const std::map<std::size_t, unsigned>& positions)
{
    CompanyTables t;
    // With 44 '0' characters, no position names a transaction until a code is written over it, so
    // positions missing from the map find no parameter record.
    t.transaction_vector = std::string(44, '0');
    t.trn_params.resize(positions.size());
    std::size_t i = 0;
    // std::map iterates in ascending position order, so record numbers follow position order, not
    // the order the cases write them in.
    for (const auto& [pos, flags] : positions) {
        char code[3], rec[16];
        // The code is 10 + pos/2 in two digits, so each even position gets its own code: position
        // 0 gives "10" and position 14 gives "17".
        std::snprintf(code, sizeof code, "%02u", static_cast<unsigned>(10 + pos / 2));
        t.transaction_vector.replace(pos, 2, code);
        // A three-digit sequence number, then the code at characters 3-4 where the lookup reads
        // it, then the flags in two hex digits. For {{0,0x80},{14,0x80}} the records are "0011080"
        // and "0021780".
        std::snprintf(rec, sizeof rec, "%03u%s%02X", static_cast<unsigned>(i + 1), code, flags);
        t.trn_params.set(i++, rec);
    }
    return t;
}

void set_list(TableList& list, const std::vector<std::string>& records)
{
    list.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) list.set(i, records[i]);
}

// A working-key entry: type "00", class, selector, usage, check value, key.
std::string working_key(char cls, char sel, const char* usage, char fill)
{
    // Characters 0-1 hold the type "00", 2 the class, 3 the selector, 4-5 the usage and 6-11 a
    // check value, so the key starts at character 12, where find_working_key reads it.
    std::string e = "00";
    e.push_back(cls);
    e.push_back(sel);
    e.append(usage);
    e.append("ABCDEF");
    // Class '1' keys are 16 characters and all others 32. The entry is then padded with '0' to 45
    // characters.
    e.append(cls == '1' ? 16 : 32, fill);
    e.resize(45, '0');
    return e;
}

TEST(KeySlotsTest, PiecesByDukptWorkingKeysAndSwitches)
{
    const std::string k1(16, '1'), k2(32, '2'), k22(32, 'C'), k23(32, 'D');
    struct Case {
        const char* name;
        std::vector<std::string> dukpt;
        std::vector<std::string> keys;
        char setup191;
        const char* key_use;
        bool encrypted;
        bool brand;
        std::string expected;
    };
    // The four keys differ by class, selector and usage, and each is filled with the character of
    // its expected value (k1, k2, k22, k23).
    const std::vector<std::string> all_keys = {working_key('1', '1', "03", '1'), working_key('2', '1', "03", '2'),
                                               working_key('2', '2', "22", 'C'), working_key('2', '2', "03", 'D')};
    // The PIN slot comes from the first DUKPT entry whose character 2 is '1': "00107" gives
    // "103307" and the later "00111" is ignored. key_use "010" sends the double key "135110"+k2
    // and "100" the single "119003"+k1. With "110" and only the class-1 key present, the single
    // key is sent. The card-data pieces "2351.." need both setup character 191 = '1' and
    // encrypted.
    const Case cases[] = {
        {"no DUKPT entries", {}, {}, '0', "000", false, false, "Q023103322"},
        {"no entry marked for PIN", {"00005", "00009"}, {}, '0', "000", false, false, "Q023103322"},
        {"first PIN entry", {"00005", "00107", "00111"}, {}, '0', "000", false, false, "Q023103307"},
        {"double data key", {}, all_keys, '0', "010", false, false, "Q023103322135110" + k2},
        {"single data key", {}, all_keys, '0', "100", false, false, "Q023103322119003" + k1},
        {"double wanted but missing", {}, {all_keys[0]}, '0', "110", false, false, "Q023103322119003" + k1},
        {"brand products: no data key", {}, all_keys, '0', "110", false, true, "Q023103322"},
        {"card-data keys", {}, all_keys, '1', "001", true, false, "Q023103322235122" + k22 + "235110" + k23},
        {"card-data keys, brand", {}, all_keys, '1', "000", true, true, "Q023103322235122" + k22},
        {"no Q094: no card-data keys", {}, all_keys, '1', "001", false, false, "Q023103322"},
        {"setup switch off", {}, all_keys, '0', "001", true, false, "Q023103322"},
        {"short key use", {}, all_keys, '0', "1", false, false, "Q023103322119003" + k1},
    };
    for (const Case& c : cases) {
        CompanySlot slot = make_company_slot("EMPRESA1");
        slot.tables = std::make_unique<CompanyTables>();
        set_list(slot.tables->dukpt, c.dukpt);
        // 191 zeros put c.setup191 at character 191 of the setup record, the switch the card-data
        // pieces depend on.
        slot.tables->setup = std::string(191, '0') + c.setup191 + std::string(127, '0');
        slot.working_keys = c.keys;
        const std::string got = c.brand ? MontaServicoQ023_Bandeiras(slot, c.key_use, c.encrypted)
                                        : MontaServicoQ023(slot, c.key_use, c.encrypted);
        EXPECT_EQ(c.expected, got) << c.name;
        EXPECT_EQ(c.dukpt.size(), slot.tables->dukpt.count()) << c.name;  // the scan leaves the list alone
    }
}

TEST(FieldListTest, EnabledTransactionsInOrder)
{
    EXPECT_EQ("", field_list(tables_with({})));
    EXPECT_EQ("", field_list(tables_with({{14, 0x00}, {0, 0x7F}})));  // present but disabled
    // Numbers come out in position order. Position 20 alone adds three numbers (17, 30, 115), as
    // the next check shows. With nothing enabled the result is empty, not a lone '4'.
    EXPECT_EQ("432;45;89;114;116;17;30;115;117;118;",
              field_list(tables_with({{0, 0x80}, {2, 0x80}, {14, 0x80}, {16, 0x80}, {18, 0x80}, {20, 0x80}, {24, 0x80}})));
    // Flags with bit 0x80 set count as enabled even when other bits are set too (0x81).
    EXPECT_EQ("417;30;115;", field_list(tables_with({{20, 0x81}})));
}

TEST(ScriptTest, BlocksJoinedAndEmptyOnesLeftOut)
{
    CardTraits plain;
    CardTraits last_four;
    last_four.product_flags = 0x20;
    CardTraits last_four_pin = last_four;
    last_four_pin.pin_by_service_code = true;
    CardTraits last_four_chip = last_four;
    last_four_chip.chip_without_fallback = true;
    // The PIN rule of the card (service code or the product's flag 0x80)
    // decides the cancellations' PIN capture, not the product's flag 0x01.
    CardTraits pin_by_code;
    pin_by_code.product_flags = 0x80;
    pin_by_code.pin_by_service_code = true;
    CardTraits service_code_without_pin;
    service_code_without_pin.product_flags = 0x01;

    struct Case {
        const char* name;
        std::map<std::size_t, unsigned> trns;
        CardTraits card;
        std::string expected;
    };
    // The cancellation block brought in by position 20: four transaction codes with PIN capture,
    // joined by the same "<#>" separator used between script blocks.
    const std::string cancel = "017CAPSENHA:1;<#>046CAPSENHA:1;<#>047CAPSENHA:1;<#>115CAPSENHA:1;";
    // Block "089" carries the CPF question when the flags have 0x10 (0x90), and the
    // last-four-digits map when the product flags have 0x20: "05" with a PIN, "01" without.
    // chip_without_fallback suppresses the map. Empty blocks add no separator, so the
    // cancellation-only case starts right after "Q031".
    const Case cases[] = {
        {"nothing enabled", {}, plain, ""},
        {"first block empty", {{0, 0x80}}, plain, ""},
        {"first block empty, cancellation follows", {{0, 0x80}, {20, 0x80}}, pin_by_code, "Q031" + cancel},
        {"CPF question", {{0, 0x90}}, plain, "Q031089LPERG:502,Digite o seu CPF,0,11,11,N;"},
        {"last four digits, PIN", {{0, 0x80}}, last_four_pin, "Q031089MAPACAP:05;"},
        {"last four digits", {{0, 0x90}}, last_four, "Q031089LPERG:502,Digite o seu CPF,0,11,11,N;MAPACAP:01;"},
        {"chip without fallback", {{0, 0x80}}, last_four_chip, ""},
        {"cancellation without PIN by service code", {{20, 0x80}}, plain, ""},
        {"cancellation, service code asks no PIN", {{20, 0x80}}, service_code_without_pin, ""},
        {"all", {{0, 0x90}, {20, 0x80}}, CardTraits{0x21, true, false, false},
         "Q031089LPERG:502,Digite o seu CPF,0,11,11,N;MAPACAP:05;<#>" + cancel},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, script_q031(tables_with(c.trns), c.card)) << c.name;
}

TEST(ScriptTest, InsurancePlans)
{
    // Enabling position 2 brings the insurance block "114" into the script.
    CompanyTables t = tables_with({{2, 0x80}});
    t.insurance_header = "00102";
    set_list(t.insurance, {"001SEGURO VIDA        ", "002SEGURO CASA        ", "003NAO OFERECIDO     "});
    // Each plan is its three-digit code, ':' and the rest of the record, joined by '^'. With
    // header "00102" the third record is not offered.
    EXPECT_EQ("Q031114LPERG:-2,Escolha o seguro a ser aderido:|001:SEGURO VIDA        ^002:SEGURO CASA        ,0,1,3,M,1;",
              script_q031(t, CardTraits{}));
    // The header counts more plans than there are: only those there.
    t.insurance_header = "00109";
    set_list(t.insurance, {"001SEGURO VIDA        "});
    EXPECT_EQ("Q031114LPERG:-2,Escolha o seguro a ser aderido:|001:SEGURO VIDA        ,0,1,3,M,1;",
              script_q031(t, CardTraits{}));
    // A header counting no plans, or no header at all, gives no block and so an empty script.
    t.insurance_header = "00100";
    EXPECT_EQ("", script_q031(t, CardTraits{}));
    t.insurance_header = "";
    EXPECT_EQ("", script_q031(t, CardTraits{}));
}

TEST(CaptureFlagsTest, PreAuthorizationPartOnlyWithATransactionNumber)
{
    EXPECT_EQ("5DPCHIP:1;CSEG:2;FLAGCHIP:1;TMSCRIPT:1;", capture_flags(0));
    // Only the pre-authorization part differs: with trn 12 it is inserted before TMSCRIPT.
    EXPECT_EQ("5DPCHIP:1;CSEG:2;FLAGCHIP:1;XCAPPREAUT:10;CAPTPPRE:1;CPRE:0010;TMSCRIPT:1;", capture_flags(12));
}

TEST(CardEncryptionTest, CapabilityFromTheTwoPrefixes)
{
    struct Case {
        std::vector<std::string> fields;
        std::optional<int> method;
    };
    // "5" must be a whole item of the "TRAT:" list, so "55;15" does not contain it, while a
    // separate "TRAT:5" field does. A missing "TRAT:" gives 0, but an empty or non-hexadecimal
    // "TratGerPdv:" gives none.
    const Case cases[] = {
        {{"0", "4111111111111111=2812"}, 0},
        {{"TratGerPdv:1", "TRAT:1;5;7"}, kMethodCardData},
        {{"TratGerPdv:3", "TRAT:5"}, kMethodCardData},
        {{"TratGerPdv:1", "TRAT:55;15"}, 0},          // "5" is not in the list
        {{"TratGerPdv:1", "TRAT:1", "TRAT:5"}, kMethodCardData},  // a field of its own
        {{"TratGerPdv:2", "TRAT:5"}, 0},              // bit 0 clear
        {{"TratGerPdv:1"}, 0},
        {{"TratGerPdv:xyz", "TRAT:5"}, std::nullopt},  // not hexadecimal: a read failure
        {{"TratGerPdv:", "TRAT:5"}, std::nullopt},
    };
    for (const Case& c : cases) {
        PdvRequest req = make_request(c.fields, 1, 21);
        EXPECT_EQ(c.method, card_encryption_method(req)) << c.fields[0];
    }
}

TEST(CardEncryptionTest, Q094Data)
{
    std::size_t at = 0;
    // The first six digits are dropped, and "2222333344" is padded with six 'F' to 16 characters.
    // data_offset is 7 because "Q094", the method character and two commas (around an empty key)
    // come first.
    auto d = q094_data(kMethodCardData, "", "4111112222333344", at);
    ASSERT_TRUE(d);
    EXPECT_EQ("Q0940,,2222333344FFFFFF", *d);
    EXPECT_EQ(7u, at);
    // 25 digits less six leaves 19, which are cut to the first 16: "7890123456789012".
    d = q094_data(kMethodCardData2, std::string(16, 'K'), "1234567890123456789012345", at);
    ASSERT_TRUE(d);
    EXPECT_EQ("Q0941," + std::string(16, 'K') + ",7890123456789012", *d);
    // Method 7 is neither known method, so its character is 'F'. "1234567" leaves "7" plus fifteen
    // 'F'.
    EXPECT_EQ("Q094F,,7FFFFFFFFFFFFFFF", q094_data(7, "", "1234567", at).value_or("-"));
    // An 8-character key identifier is neither empty nor 16 characters, and "411111" has only six
    // digits, so both calls give none.
    EXPECT_FALSE(q094_data(kMethodCardData, "SHORTKEY", "4111112222333344", at));
    EXPECT_FALSE(q094_data(kMethodCardData, "", "411111", at));
}

TEST(ChipBlocksTest, FirstBlockAndOnePerEnabledPinTransaction)
{
    CompanyTables t = tables_with({{0, 0x80}, {14, 0x80}, {18, 0x00}, {2, 0x80}});
    std::string aid(325, ' ');
    // Characters 253-264 of the AID record reappear at 47-58 of the block parameters.
    aid.replace(253, 12, "ABCDEFGHIJKL");
    // The expected 59-character parameters: '1' at 1, "22" at 4-5 and '1' at 38, besides the AID.
    // Character 2 becomes '1' only for the PIN card below.
    std::string params(59, '0');
    params[1] = '1';
    params.replace(4, 2, "22");
    params[38] = '1';
    params.replace(47, 12, "ABCDEFGHIJKL");

    CardTraits no_pin;
    auto blocks = r21_blocks(t, no_pin, aid, "9F269F27");
    ASSERT_EQ(1u, blocks.size());
    // After the parameters come "000", the tag list length "008" for "9F269F27", the tags and then
    // "000".
    EXPECT_EQ("R21000" + params + "000" + "008" + "9F269F27" + "000", blocks[0]);

    CardTraits pin;
    pin.pin_by_service_code = true;
    params[2] = '1';
    blocks = r21_blocks(t, pin, "", "");
    params.replace(47, 12, std::string(12, '0'));  // no AID for the product
    ASSERT_EQ(4u, blocks.size());  // "114" (position 18) is disabled
    // With no AID and no tags, the AID characters are zeros and the tail is nine zeros. Each block
    // repeats the same parameters under its own code.
    EXPECT_EQ("R21000" + params + "000000000", blocks[0]);
    EXPECT_EQ("R21089" + params + "000000000", blocks[1]);
    EXPECT_EQ("R21032" + params + "000000000", blocks[2]);
    EXPECT_EQ("R21115" + params + "000000000", blocks[3]);
}

TEST(ChipBlocksTest, AidAndTagsOfTheProduct)
{
    CompanyTables t;
    // Characters 5-7 of an AID record hold the product code, so "002" selects the second record
    // ('b' fill) and "003" selects none.
    set_list(t.aids, {"0000x001" + std::string(300, 'a'), "0000x002" + std::string(300, 'b')});
    EXPECT_EQ('b', aid_of_product(t, "002").at(20));
    EXPECT_TRUE(aid_of_product(t, "003").empty());
    set_list(t.tags_1st, {"001008" "9F269F27"});
    EXPECT_EQ("9F269F27", first_generation_tags(t));
    // A length field that is not three digits makes the record malformed, so no tags are returned.
    set_list(t.tags_1st, {"001x08" "9F269F27"});
    EXPECT_EQ("", first_generation_tags(t));
}

TEST(CardRecordTest, PositionsByCardKind)
{
    CardRecordInput in;
    in.product_data = "00123";
    in.card_number = "4111111111119876";
    in.credit = true;
    std::string setup(320, '0');
    // For credit, setup characters 187-190 appear in the card record after the last four digits.
    setup.replace(187, 4, "WXYZ");
    in.setup = setup;
    in.card.pin_by_service_code = true;
    in.card.product_flags = 0x40;
    in.card.chip_service_code = true;
    std::string r = card_record(in);
    ASSERT_EQ(44u, r.size());
    // The tag '1', then "0052", the five product characters, '0', the last four card digits
    // "9876", then the trait and setup characters: 44 characters in all.
    EXPECT_EQ("1" "0052" "00123" "0" "9876" "1" "0" "WXYZ" + std::string(20, '0') + "1" "0" "1", r);

    in.credit = false;  // debit: no setup characters
    in.card.chip_without_fallback = true;  // no CVV mark
    in.card.pin_by_service_code = false;
    in.card.chip_service_code = false;
    in.product_data = "7";
    // Product data "7" is zero-padded to "00007". For this debit card every character after the
    // last four digits is '0'.
    EXPECT_EQ("1" "0052" "00007" "0" "9876" + std::string(29, '0'), card_record(in));
}

TEST(TransactionFlagsTest, CreditAndDebitLayouts)
{
    // Even with no transactions the credit layout has fixed '1' characters: "00000010110".
    EXPECT_EQ("2" "00000010110", transaction_flags_item(tables_with({}), true));
    EXPECT_EQ("2" "11100110110",
              transaction_flags_item(tables_with({{4, 0x80}, {6, 0x80}, {12, 0x80}, {20, 0x80}}), true));
    // Position 4 alone leaves every debit flag at '0'.
    EXPECT_EQ("2" "0000000000", transaction_flags_item(tables_with({{4, 0x80}}), false));
    EXPECT_EQ("2" "1000000010", transaction_flags_item(tables_with({{26, 0x80}, {20, 0x80}}), false));
}

TEST(EncryptedBlockReaderTest, MethodModeBlockAndKeySerial)
{
    struct Case {
        std::string value;
        int n;
        int rc;
        int method, mode;
        std::string block, ksn;
    };
    const std::string ksn(20, 'K');
    // The first field gives method then mode; a mode digit 0 reads as kMethodCardData and 1 as
    // kMethodCardData2. Blocks are separated by '#' and n counts from 0, so n=1 reads "51,B,...".
    // The block is cut to 41 characters, an 8-character key serial reads as empty, and a one-digit
    // first field is rejected.
    const Case cases[] = {
        {"00,ABCDEF0123456789," + ksn, 0, 0, 1, kMethodCardData, "ABCDEF0123456789", ksn},
        {"11,BLOCK,SHORTKSN", 0, 0, 2, kMethodCardData2, "BLOCK", ""},
        {"70," + std::string(50, 'B'), 0, 0, 64, kMethodCardData, std::string(41, 'B'), ""},
        {"30,A#51,B," + ksn, 1, 0, 16, kMethodCardData2, "B", ksn},
        {"30,A", 1, kBlcrpBadMessage, 0, 0, "", ""},   // no second block
        {"20,A", 0, kBlcrpBadMessage, 0, 0, "", ""},   // unknown method
        {"02,A", 0, kBlcrpBadMessage, 0, 0, "", ""},   // unknown mode
        {"1,ABCDEF0123456789", 0, kBlcrpBadMessage, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        PdvRequest req = make_request({"0", "BLCRP:" + c.value}, 1, 56);
        EncryptedCardBlock b;
        EXPECT_EQ(c.rc, read_blcrp(req, c.n, b)) << c.value;
        EXPECT_EQ(c.method, b.method) << c.value;
        EXPECT_EQ(c.mode, b.mode) << c.value;
        EXPECT_EQ(c.block, b.block.view()) << c.value;
        EXPECT_EQ(c.ksn, b.ksn.view()) << c.value;
    }
    EncryptedCardBlock b;
    // Without a "BLCRP:" field the result is -1, which is distinct from the bad-message code.
    EXPECT_EQ(-1, read_blcrp(make_request({"0"}, 1, 56), 0, b));
}

TEST(AdmHeaderTest, TextRecordsOnly)
{
    auto read = [](const std::string& text, AdmHeader& h) {
        return read_adm_header(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), h);
    };
    AdmHeader h;
    // "adm:" matches in lower case. The third value of 25 'Z' is cut to 20, and the fourth value
    // ("extra") is ignored.
    ASSERT_TRUE(read("adm:ABCDEFGH;123456;SF013;SF002;" + std::string(25, 'Z') + ";extra", h));
    EXPECT_EQ("ABCDEFGH", h.first8);
    EXPECT_EQ("123456", h.second6);
    EXPECT_EQ("SF013", h.sf013);
    EXPECT_EQ("SF002", h.sf002);
    EXPECT_EQ(std::string(20, 'Z'), h.sf021);
    // Reusing h shows that the subfields are reset when a shorter header does not carry them.
    ASSERT_TRUE(read("Adm:ABCDEFGH;123456;", h));
    EXPECT_EQ("", h.sf013);
    EXPECT_FALSE(read("Adm:ABCDEFGH;12345;", h));    // ';' not at 19
    EXPECT_FALSE(read("Adm:ABCDEF", h));             // 10 characters
    // Leading binary bytes mean the record is not text, so no header is read even though "Adm:"
    // follows.
    EXPECT_FALSE(read(std::string("\x00\x03\x01\x15", 4) + "Adm:ABCDEFGH;123456;", h));  // a binary header
}

TEST(BoundedReplyTest, LongFormFrom256AndNothingPastTheEnd)
{
    PdvReply r;
    // A length of kArea stands for a built header with an empty area after it.
    r.length = pdvrec::kArea;
    BoundedReply out(r);
    // 255 bytes still use the short form, one length byte and then the data, so the data starts at
    // kArea+1.
    auto at = out.add(std::string(255, 'a'));
    ASSERT_TRUE(at);
    EXPECT_EQ(pdvrec::kArea + 1, *at);
    EXPECT_EQ(255, r.data[pdvrec::kArea]);
    // 256 bytes switch to the long form: marker 1, 'X', then the length in two bytes, low byte
    // first (0, 1 for 256), with the data after those four bytes.
    at = out.add(std::string(256, 'b'));
    ASSERT_TRUE(at);
    const std::size_t second = pdvrec::kArea + 256;
    EXPECT_EQ(second + 4, *at);
    EXPECT_EQ(1, r.data[second]);
    EXPECT_EQ('X', r.data[second + 1]);
    EXPECT_EQ(0, r.data[second + 2]);
    EXPECT_EQ(1, r.data[second + 3]);
    // Bytes 28-29 of the reply hold the area length, low byte first, and keep up with each append.
    EXPECT_EQ(r.length - pdvrec::kArea, static_cast<std::size_t>(r.data[28] | (r.data[29] << 8)));

    // An entry that would run past the record is left out; a smaller one
    // after it still goes in.
    const std::size_t before = r.length;
    // An entry of kReplyMax bytes cannot fit, so the reply is left unchanged and the omission is
    // counted.
    EXPECT_FALSE(out.add_long(std::string(kReplyMax, 'c')));
    EXPECT_EQ(before, r.length);
    EXPECT_EQ(1u, out.omitted());
    // The four long-form header bytes plus this fill leave exactly two bytes free.
    std::string fill(kReplyMax - r.length - 6, 'd');  // two bytes stay free
    EXPECT_TRUE(out.add_long(fill));
    // "ee" needs three bytes with its length byte, so it is left out; "e" needs two and fills the
    // reply to kReplyMax.
    EXPECT_FALSE(out.add("ee"));
    EXPECT_TRUE(out.add("e"));
    EXPECT_EQ(kReplyMax, r.length);
}

}  // namespace
}  // namespace taq::consulta
