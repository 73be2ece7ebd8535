/*
 * Table-driven tests of PegaPrefixos and read_client_version, plus byte-level checks of
 * TransactionContext::clear and FixedText. Each PegaPrefixos case builds a request from raw fields
 * and runs the reader on a fresh context under an AuditCapture. It then checks the context and the
 * exact audit texts, in order. The chip tests pass a recording lambda as the chip-data parser to
 * see which value reaches it, and whether any does.
 */
#include "core/prefixes.h"

#include "rot_arqs/trace.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/request_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace taq {
namespace {

PdvRequest make_request(const std::vector<std::string>& fields, std::uint8_t subtype)
{
    return testing::make_request(fields, 1, subtype);
}


// Binds the shared capture to the function name the reader gives its audit lines, so texts and
// sources hold only those records.
struct AuditCapture : testing::AuditCapture {
    AuditCapture() : testing::AuditCapture("PegaPrefixos") {}
};

struct PrefixCase {
    const char* name;
    std::uint8_t subtype;
    std::vector<std::string> fields;
    std::function<void(const TransactionContext&)> check;
    // Compared by count and then one by one, so a missing, extra or reordered line fails.
    std::vector<std::string> audits;  // expected audit texts, in order
};

// A new context and capture per case keeps one case's fields and audit lines out of the next. The
// capture exists before the call, so it sees every line.
void run_cases(const std::vector<PrefixCase>& cases)
{
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.name);
        PdvRequest req = make_request(c.fields, c.subtype);
        TransactionContext ctx;
        AuditCapture capture;
        PegaPrefixos(req, c.subtype, ctx);
        c.check(ctx);
        ASSERT_EQ(capture.texts.size(), c.audits.size());
        for (std::size_t i = 0; i < c.audits.size(); ++i) {
            EXPECT_EQ(capture.texts[i], c.audits[i]);
        }
    }
}

// These must match the audit strings in prefixes.cpp exactly, because cases compare whole texts.
const std::string kSnhSize = "Prefixo SNH com conteudo de tamanho incorreto";
const std::string kNparcSize = "Prefixo NPARC com conteudo de tamanho incorreto";
const std::string kNparcValue = "Prefixo NPARC com conteudo de valor invalido";
const std::string kCtrnSize = "Prefixo CTRN com conteudo de tamanho incorreto";
const std::string kCtrnValue = "Prefixo CTRN com conteudo de valor invalido";
const std::string kLperg = "Erro ao ler prefixo LPERG";
const std::string kCrypto = "Erro: Tam Info Cripto diferente 16";

// Subtype 56 takes none of the subtype-gated branches, as the "not read for a sale" cases in the
// next tests show.
TEST(PegaPrefixosTest, CommonFields)
{
    run_cases({
        {"PIN block of 16", 56, {"SNH:0123456789ABCDEF"},
         [](const TransactionContext& c) { EXPECT_EQ(c.pin_block.view(), "0123456789ABCDEF"); }, {}},
        {"PIN block of 15 stays empty", 56, {"SNH:0123456789ABCDE"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.pin_block.empty()); }, {kSnhSize}},
        {"PIN block of 17 stays empty", 56, {"SNH:0123456789ABCDEF0"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.pin_block.empty()); }, {kSnhSize}},
        {"master key index", 56, {"MKQX:1234"},
         [](const TransactionContext& c) { EXPECT_EQ(c.master_key_index.view(), "123"); }, {}},
        {"master key index too short", 56, {"MKQX:12"},
         [](const TransactionContext& c) { EXPECT_EQ(c.master_key_index.view(), "000"); }, {}},
        {"master key index absent", 56, {},
         [](const TransactionContext& c) { EXPECT_EQ(c.master_key_index.view(), "000"); }, {}},
        {"protection types", 56, {"TCRIP:52"},
         [](const TransactionContext& c) {
             // The first TCRIP character is the PIN protection and the second the data protection.
             EXPECT_EQ(c.pin_protection, '5');
             EXPECT_EQ(c.data_protection, '2');
         },
         {}},
        {"one protection type", 56, {"TCRIP:1"},
         [](const TransactionContext& c) {
             EXPECT_EQ(c.pin_protection, '1');
             // With one character, data protection keeps the fresh context's zero.
             EXPECT_EQ(c.data_protection, 0);
         },
         {}},
        {"security code cut to 5", 56, {"CSEG:1234567"},
         [](const TransactionContext& c) { EXPECT_EQ(c.security_code.view(), "12345"); }, {}},
        {"PDV transaction number, first of two, any case", 56, {"x", "trn:42", "TRN:7"},
         [](const TransactionContext& c) { EXPECT_EQ(c.pdv_trn_number, 42); }, {}},
        {"transaction number with trailing text", 56, {"TRN:12ab"},
         [](const TransactionContext& c) { EXPECT_EQ(c.pdv_trn_number, 12); }, {}},
        {"transaction number not a number", 56, {"TRN:ab"},
         [](const TransactionContext& c) { EXPECT_EQ(c.pdv_trn_number, 0); }, {}},
        {"DUKPT subfields with their widths", 56,
         {"DPIN:" + std::string(25, 'a') + ";123456;c;d;" + std::string(21, 'e') + ";f"},
         [](const TransactionContext& c) {
             // Twenty-five 'a' are cut to the first width of 20.
             EXPECT_EQ(c.dukpt[0].view(), std::string(20, 'a'));
             // "123456" is cut to the second width of 4.
             EXPECT_EQ(c.dukpt[1].view(), "1234");
             EXPECT_EQ(c.dukpt[2].view(), "c");
             EXPECT_EQ(c.dukpt[3].view(), "d");
             // Twenty-one 'e' are cut to 20, and the sixth subfield "f" is ignored because only
             // five are read.
             EXPECT_EQ(c.dukpt[4].view(), std::string(20, 'e'));
         },
         {}},
        {"DUKPT with fewer subfields", 56, {"DPIN:a;;b"},
         [](const TransactionContext& c) {
             EXPECT_EQ(c.dukpt[0].view(), "a");
             // The empty piece between ";;" is stored empty, so "b" still lands in the third slot.
             EXPECT_TRUE(c.dukpt[1].empty());
             EXPECT_EQ(c.dukpt[2].view(), "b");
             // The input ends after "b", so the fourth slot keeps the reset from
             // read_dukpt_prefix.
             EXPECT_TRUE(c.dukpt[3].empty());
         },
         {}},
        {"scripts", 56, {"TMSCRIPT:1abc,2def;3xyz"},
         [](const TransactionContext& c) {
             // Only the text before ';' is read, so "3xyz" is dropped.
             EXPECT_EQ(c.script1.view(), "1abc");
             EXPECT_EQ(c.script2.view(), "2def");
         },
         {}},
        {"script items cut to 4", 56, {"TMSCRIPT:,,212345,9z"},
         [](const TransactionContext& c) {
             // The two leading empty items are skipped, and "9z" starts with neither digit.
             EXPECT_TRUE(c.script1.empty());
             // "212345" is cut to four characters before it is stored.
             EXPECT_EQ(c.script2.view(), "2123");
         },
         {}},
        {"encryption information", 56, {"BLCRP:10,0123456789ABCDEF#20,xyz"},
         [](const TransactionContext& c) { EXPECT_EQ(c.crypto_info.view(), "0123456789ABCDEF"); }, {}},
        {"encryption information of another length", 56, {"BLCRP:10,0123456789ABCDE"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.crypto_info.empty()); }, {kCrypto}},
        {"encryption information missing", 56, {"BLCRP:10"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.crypto_info.empty()); }, {kCrypto}},
        {"block list cut at 30 characters", 56, {"BLCRP:00,abcdefghij,10,0123456789ABCDEF"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.crypto_info.empty()); }, {kCrypto}},
        {"key serial number, the last type-1 item", 56, {"KSNKC:1=KSNA;1=" + std::string(25, 'K') + ";"},
         [](const TransactionContext& c) { EXPECT_EQ(c.key_serial.view(), std::string(20, 'K')); }, {}},
        {"key serial number then scripts and block", 56,
         {"KSNKC:1=FFFF0001;", "TMSCRIPT:1abc", "BLCRP:10,0123456789ABCDEF"},
         [](const TransactionContext& c) {
             // A key starting with '1' lets the pass go on to the scripts and the block.
             EXPECT_EQ(c.key_serial.view(), "FFFF0001");
             EXPECT_EQ(c.script1.view(), "1abc");
             EXPECT_EQ(c.crypto_info.view(), "0123456789ABCDEF");
         },
         {}},
        {"first key 2 ends the reading", 56,
         {"KSNKC:2=FFFF0001;", "TMSCRIPT:1abc", "BLCRP:10,0123456789ABCDEF"},
         [](const TransactionContext& c) {
             // The first key '2' ends the reading before anything is stored, so all three stay
             // empty.
             EXPECT_TRUE(c.key_serial.empty());
             EXPECT_TRUE(c.script1.empty());
             EXPECT_TRUE(c.crypto_info.empty());
         },
         {}},
        {"key 3 after key 1 ends the reading", 56,
         {"KSNKC:1=AAA;3=x;1=BBB;", "BLCRP:10,0123456789ABCDEF"},
         [](const TransactionContext& c) {
             // "AAA" is stored before key '3' ends the reading, so "1=BBB" and the block are never
             // reached.
             EXPECT_EQ(c.key_serial.view(), "AAA");
             EXPECT_TRUE(c.crypto_info.empty());
         },
         {}},
    });
}

// Each field is tried with a subtype that enables its branch and one that does not.
TEST(PegaPrefixosTest, SubtypeFields)
{
    // With 103, "LPERG:" goes to the insurance reader. "502,123" has a single comma, so it is
    // refused with an audit while the CPF field stays empty. "card type other" includes a valid
    // insurance answer, which keeps its audit list empty.
    run_cases({
        {"expiry for 73", 73, {"DATAVENC:122999"},
         [](const TransactionContext& c) { EXPECT_EQ(c.expiry.view(), "1229"); }, {}},
        {"expiry not read for a sale", 56, {"DATAVENC:1229"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.expiry.empty()); }, {}},
        {"card type absent", 73, {},
         [](const TransactionContext& c) { EXPECT_EQ(c.card_type.view(), "01"); }, {}},
        {"card type 7", 74, {"TCARTAO:7"},
         [](const TransactionContext& c) { EXPECT_EQ(c.card_type.view(), "01"); }, {}},
        {"card type other", 103, {"TCARTAO:3", "LPERG:-2,001,1"},
         [](const TransactionContext& c) { EXPECT_EQ(c.card_type.view(), "FF"); }, {}},
        {"card type not read for a sale", 56, {"TCARTAO:3"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.card_type.empty()); }, {}},
        {"CPF answer", 108, {"LPERG:502,12345678901;"},
         [](const TransactionContext& c) { EXPECT_EQ(c.cpf_answer.view(), "12345678901"); }, {}},
        {"CPF answer empty", 108, {"LPERG:502,"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.cpf_answer.empty()); }, {}},
        {"CPF answer too long", 108, {"LPERG:502,123456789012"},
         [](const TransactionContext& c) { EXPECT_EQ(c.cpf_answer.view(), "Invalido"); }, {kLperg}},
        {"CPF of another question", 108, {"LPERG:501,123"},
         [](const TransactionContext& c) { EXPECT_EQ(c.cpf_answer.view(), "Invalido"); }, {kLperg}},
        {"CPF without comma", 108, {"LPERG:50212345678901"},
         [](const TransactionContext& c) { EXPECT_EQ(c.cpf_answer.view(), "Invalido"); }, {kLperg}},
        {"CPF not read for 103", 103, {"LPERG:502,123"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.cpf_answer.empty()); }, {kLperg}},
        {"insurance answer", 103, {"LPERG:-2,005,1;"},
         [](const TransactionContext& c) { EXPECT_EQ(c.insurance_answer.view(), "005"); }, {}},
        {"insurance answer too long", 103, {"LPERG:-2,0055,1"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.insurance_answer.empty()); }, {kLperg}},
        {"insurance of another option", 103, {"LPERG:-2,005,2"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.insurance_answer.empty()); }, {kLperg}},
        {"insurance without option", 103, {"LPERG:-2,005"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.insurance_answer.empty()); }, {kLperg}},
        {"entry mode typed", 108, {"ENTRYMD:2"},
         [](const TransactionContext& c) { EXPECT_EQ(c.entry_mode, '2'); }, {}},
        {"entry mode card read", 29, {"ENTRYMD:1"},
         [](const TransactionContext& c) { EXPECT_EQ(c.entry_mode, '1'); }, {}},
        {"entry mode invalid", 108, {"ENTRYMD:3"},
         [](const TransactionContext& c) { EXPECT_EQ(c.entry_mode, kEntryModeInvalid); }, {}},
        {"entry mode too long", 108, {"ENTRYMD:12"},
         [](const TransactionContext& c) { EXPECT_EQ(c.entry_mode, kEntryModeInvalid); }, {}},
        {"entry mode not read for a sale", 56, {"ENTRYMD:2"},
         [](const TransactionContext& c) { EXPECT_EQ(c.entry_mode, 0); }, {}},
    });
}

// Subtype 18 reads NPARC and CTRN. Under 56 neither is read, so installments stays empty instead
// of "01".
TEST(PegaPrefixosTest, PreAuthorizationInstallmentsAndCreditKind)
{
    // In the last case CTRN stands first among the fields, but NPARC is read first, so its audit
    // line comes first.
    run_cases({
        {"installments absent", 18, {},
         [](const TransactionContext& c) { EXPECT_EQ(c.installments.view(), "01"); }, {}},
        {"one digit", 18, {"NPARC:7"},
         [](const TransactionContext& c) { EXPECT_EQ(c.installments.view(), "07"); }, {}},
        {"two digits", 18, {"NPARC:12"},
         [](const TransactionContext& c) { EXPECT_EQ(c.installments.view(), "12"); }, {}},
        {"three digits", 18, {"NPARC:123"},
         [](const TransactionContext& c) { EXPECT_EQ(c.installments.view(), "01"); }, {kNparcSize}},
        {"empty", 18, {"NPARC:"},
         [](const TransactionContext& c) { EXPECT_EQ(c.installments.view(), "01"); }, {kNparcSize}},
        {"not a digit", 18, {"NPARC:a"},
         [](const TransactionContext& c) { EXPECT_EQ(c.installments.view(), "01"); }, {kNparcValue}},
        {"not read for a sale", 56, {"NPARC:7"},
         [](const TransactionContext& c) { EXPECT_TRUE(c.installments.empty()); }, {}},
        {"credit kind", 18, {"CTRN:2"},
         [](const TransactionContext& c) { EXPECT_EQ(c.credit_kind, '2'); }, {}},
        {"credit kind out of range", 18, {"CTRN:4"},
         [](const TransactionContext& c) { EXPECT_EQ(c.credit_kind, 0); }, {kCtrnValue}},
        {"credit kind too long", 18, {"CTRN:12"},
         [](const TransactionContext& c) { EXPECT_EQ(c.credit_kind, 0); }, {kCtrnSize}},
        {"both wrong, in reading order", 18, {"CTRN:", "NPARC:x"},
         [](const TransactionContext& c) { EXPECT_EQ(c.installments.view(), "01"); }, {kNparcValue, kCtrnSize}},
    });
}

TEST(PegaPrefixosTest, ChipPrefixes)
{
    // parsed lists every value the parser was called with, in call order.
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::uint16_t chip, chip_data;
        std::vector<std::string> parsed;  // values handed to the chip-data parser
    };
    // Lowercase "emv:" still wins over an earlier "DPCHIP:", since these cases expect the lookup
    // to ignore case. "EMVX" sets neither flag.
    const Case cases[] = {
        {"EMV marks chip", {"EMV:"}, 1, 0, {}},
        {"EMV wins over DPCHIP", {"DPCHIP:01004ABCD", "emv:"}, 1, 0, {}},
        {"DPCHIP marks chip and chip data", {"x", "DPCHIP:01004ABCD;04005120"}, 1, 1, {"01004ABCD;04005120"}},
        {"neither", {"EMVX"}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdvRequest req = make_request(c.fields, 56);
        TransactionContext ctx;
        std::vector<std::string> parsed;
        // Checks that the parser gets the very context being filled. It records each value so EMV
        // cases can prove it was never called.
        PegaPrefixos(req, 56, ctx, [&](std::string_view v, TransactionContext& cx) {
            EXPECT_EQ(&cx, &ctx);
            parsed.emplace_back(v);
        });
        EXPECT_EQ(ctx.chip, c.chip);
        EXPECT_EQ(ctx.chip_data, c.chip_data);
        EXPECT_EQ(parsed, c.parsed);
        // chip_prefix holds the exact DPCHIP value, or stays empty when EMV won or nothing
        // matched.
        EXPECT_EQ(std::string(ctx.chip_prefix.view()), c.parsed.empty() ? "" : c.parsed[0]);
    }
    // Without a parser the flags and the value are still kept.
    PdvRequest req = make_request({"DPCHIP:01004ABCD"}, 56);
    TransactionContext ctx;
    // No parser is passed, so the empty default std::function is skipped.
    PegaPrefixos(req, 56, ctx);
    EXPECT_EQ(ctx.chip_data, 1);
    EXPECT_EQ(ctx.chip_prefix.view(), "01004ABCD");
}

TEST(PegaPrefixosTest, AuditNeverCarriesTheSecrets)
{
    // "SECRETPINBLOC" has 13 characters and "SECRETINFO" 10, so SNH and BLCRP each audit once.
    // CSEG and DPIN add nothing.
    PdvRequest req = make_request({"SNH:SECRETPINBLOC", "CSEG:98765", "BLCRP:10,SECRETINFO", "DPIN:SECRETDPIN"}, 56);
    TransactionContext ctx;
    AuditCapture capture;
    PegaPrefixos(req, 56, ctx);
    // Exactly two lines: any extra line from CSEG or DPIN would fail here before the text checks.
    ASSERT_EQ(capture.texts.size(), 2u);
    for (const std::string& t : capture.texts) {
        EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
        EXPECT_EQ(t.find("98765"), std::string::npos) << t;
    }
}

// Each record names the line that wrote it: two refusals of one reading
// come from two places in the prefix reader.
TEST(PegaPrefixosTest, EachAuditRecordNamesTheLineThatWroteIt)
{
    // Empty CTRN fails its size check and NPARC "x" fails its digit check, giving two lines from
    // two audit statements.
    PdvRequest req = make_request({"CTRN:", "NPARC:x"}, 18);
    TransactionContext ctx;
    AuditCapture capture;
    PegaPrefixos(req, 18, ctx);
    ASSERT_EQ(capture.sources.size(), 2u);
    for (const auto& s : capture.sources) EXPECT_TRUE(s.file.ends_with("module/core/prefixes.cpp")) << s.file;
    EXPECT_GT(capture.sources[0].line, 0);
    // Different line numbers show the location is taken at each audit call, not once per function.
    EXPECT_NE(capture.sources[0].line, capture.sources[1].line);
}

TEST(ClientVersionTest, VersionKinds)
{
    struct Case {
        std::vector<std::string> fields;
        char kind;
        std::string version;
    };
    // "Cc0941" sorts after "c094", so the CPLCLI before it is never consulted. "CPLCLI:2" passes
    // because '2' sorts after '1'. "CC095" fails because 'C' sorts before 'c'. 'M' numbers are
    // padded to three digits. A missing minor, an empty or four-digit major, or non-digits leave
    // the defaults.
    const Case cases[] = {
        {{"VRSCLI:Cc095"}, 'C', "181"},
        {{"VRSCLI:Cc093"}, ' ', ""},
        {{"VRSCLI:Cc094", "CPLCLI:181"}, 'C', "181"},
        {{"VRSCLI:Cc094", "CPLCLI:2"}, 'C', "181"},
        {{"VRSCLI:Cc094", "CPLCLI:180"}, ' ', ""},
        {{"VRSCLI:Cc094"}, ' ', ""},
        {{"CPLCLI:181", "VRSCLI:Cc0941"}, 'C', "181"},
        {{"VRSCLI:CC095"}, ' ', ""},
        {{"VRSCLI:M2.14."}, 'M', "002014"},
        {{"vrscli:M10.0.7"}, 'M', "010000"},
        {{"VRSCLI:M2.14"}, 'M', "002014"},
        {{"VRSCLI:M2"}, ' ', ""},
        {{"VRSCLI:M.1."}, ' ', ""},
        {{"VRSCLI:M1234.1."}, ' ', ""},
        {{"VRSCLI:Ma.b."}, ' ', ""},
        {{"VRSCLI:X1.2."}, ' ', ""},
        {{"VRSCLI:"}, ' ', ""},
        {{}, ' ', ""},
    };
    for (const Case& c : cases) {
        // Each case is labelled by its first field, or "none" for an empty request.
        SCOPED_TRACE(c.fields.empty() ? "none" : c.fields[0]);
        PdvRequest req = make_request(c.fields, 56);
        ClientVersion cv;
        // Starting from kind 'M' shows that refused cases still reset the kind to ' '.
        cv.kind = 'M';
        cv.version.set("999999");  // a stale value must not survive
        read_client_version(req, cv);
        EXPECT_EQ(cv.kind, c.kind);
        EXPECT_EQ(cv.version.view(), c.version);
    }
}

TEST(TransactionContextTest, ClearWipesEveryByte)
{
    PdvRequest req = make_request({"SNH:0123456789ABCDEF", "CSEG:123", "DPIN:a;b;c;d;e", "KSNKC:1=K;",
                                   "BLCRP:10,0123456789ABCDEF", "DPCHIP:0100", "TRN:9", "VRSCLI:M1.2."},
                                  56);
    // Fills many fields through the real readers, including a DPCHIP value without a parser, so
    // clear has real data to wipe.
    TransactionContext ctx;
    PegaPrefixos(req, 56, ctx);
    read_client_version(req, ctx.client);
    ctx.card_data.set("4111111111111111=2512");
    ctx.send_sf013 = true;
    ctx.clear();

    // Reads the raw object bytes, so clear must zero padding and whole buffers, not just lengths.
    const auto* p = reinterpret_cast<const unsigned char*>(&ctx);
    for (std::size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_TRUE(ctx.pin_block.empty());
    // After clear the master key index is empty. The "000" default comes from PegaPrefixos, not
    // from the type.
    EXPECT_EQ(ctx.master_key_index.view(), "");
}

TEST(FixedTextTest, SetCutsAndWipesTheRest)
{
    // Capacity 5: a longer text is cut, and a shorter one zeroes the bytes it no longer uses.
    FixedText<5> t;
    t.set("abcdefgh");
    EXPECT_EQ(t.view(), "abcde");
    t.set("xy");
    EXPECT_EQ(t.view(), "xy");
    EXPECT_EQ(t.buf[2], '\0');
    EXPECT_EQ(t.buf[4], '\0');
    // The view stops at the embedded '\0', and the byte after it is zero, so "b" is not kept.
    t.set(std::string_view("a\0b", 3));
    EXPECT_EQ(t.view(), "a");
    EXPECT_EQ(t.buf[2], '\0');
}

}  // namespace
}  // namespace taq
