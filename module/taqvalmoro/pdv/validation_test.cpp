/*
 * Tests of the request validators, the card range walk, the parameter rules and ValidaTransacao,
 * all run against hand-built requests, company tables and a manual clock. The validate helper
 * mirrors the request path: it clears a context, reads the prefix fields, then runs
 * validate_request with a lookup stub that counts its calls and answers a chosen result. The
 * ValidaTransacao fixture builds one product, one range and one parameter record per case, then
 * lets each case adjust the context or the tables before the check. Case tables keep -1 or empty
 * expectations for what a case does not check.
 */
#include "pdv/validation.h"

#include "qx_clock.h"
#include "core/prefixes.h"
#include "testutil/request_test_util.h"

#include <gtest/gtest.h>

// Case tables name only the expectations a case checks; the rest keep
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <functional>
#include <string>
#include <vector>

namespace taq {
namespace {

using testing::make_request;

// A read track 2: the leading ';' is dropped when it becomes the context's card data, and the '='
// separates the card number from the rest.
const std::string kTrack = ";4111111111111111=29121010000000000000";
const std::string kTyped = "4111111111111111";
// Sixteen characters; a four-character PIN field is refused as "Senha Invalida".
const std::string kPin = "0123456789ABCDEF";

// A request's validation as ObtemParametro runs it: prefix fields first,
// then the subtype's validator.
struct Outcome {
    int ok = 0;
    std::uint8_t reported = 0;
    std::string message;
    TransactionContext ctx;
    // Counts the lookup stub's calls, so a case can show whether a cancellation reached the lookup
    // (a short document date is refused before it, with zero calls).
    int lookups = 0;
};

// lookup_result 0 makes the stub refuse with its own text, which the validator must pass through
// unchanged.
Outcome validate(const qx::Clock& clock, std::uint8_t subtype, const std::vector<std::string>& fields,
                 int lookup_result = 1)
{
    Outcome o;
    PdvRequest req = make_request(fields, 1, subtype);
    o.ctx.clear();
    // Prefix fields go into the context before the validator runs, so TCARTAO, DATAVENC, LPERG,
    // CTRN, NPARC or ENTRYMD can change its choice; a typed K sale, for instance, takes its expiry
    // only from DATAVENC.
    PegaPrefixos(req, subtype, o.ctx);
    // The stub holds a reference to the outcome and lives on this stack frame; env points at it,
    // which holds only because validate_request returns before the frame ends.
    struct CountingLookup : ReferredTransactionLookup {
        Outcome& o;
        int result;
        CountingLookup(Outcome& out, int r) : o(out), result(r) {}
        int find(TransactionContext&, std::string& text) override
        {
            ++o.lookups;
            if (!result) text = "N.o Doc. Inexiste";
            return result;
        }
    } lookup{o, lookup_result};
    ValidatorEnv env{clock, &lookup};
    o.ok = validate_request(req, o.ctx, env, o.reported, o.message);
    return o;
}

class ValidatorTest : public ::testing::Test {
public:
    qx::ManualClock clock;
    // Every validation in this fixture sees the same local day, so a cancellation without an
    // announced document date gets that day as DDMM in its expectation.
    void SetUp() override { clock.set_local(2026, 6, 15, 10, 0, 0); }
};

// Every subtype's fields in their order, and the texts of each refusal. A
// case lists the expected text (empty: valid) and, for valid requests, what
// the validator chose.
TEST_F(ValidatorTest, SubtypeFieldsAndRefusals)
{
    // A case leaves an expectation at -1 or empty when it does not check it; reported and trn_code
    // are ints so that character codes and numbers such as 201 both fit.
    struct Case {
        const char* name;
        std::uint8_t subtype;
        std::vector<std::string> fields;
        std::string text;          // "" valid
        int reported = -1;         // -1: not checked
        int trn_code = -1;
        std::string processing;    // "" not checked
        std::string installments;
        std::string card_type;
        std::string document_date;
        int lookups = -1;
    };
    // A 0x04 after the document number announces that the next field is the document date; with
    // "123" followed by "0101" and no 0x04 the date field is ignored and the clock's day is used.
    const std::string s34 = "\x04";
    // Read sales take transaction code '0' and typed ones '2'; with more than one installment,
    // kind 3 and kind 4 change the processing code and the reported code (read kind 3: '8' with
    // "003818", typed kind 4: '9' with "003800"), while an empty or "0" installment field leaves
    // "003000" and installments "00". The refusal cases show fields checked in order: a bad mode
    // is reported before the later empty amount.
    const Case cases[] = {
        // 56: mode, kind, card, amount, installments, -, expiry, -, -, PIN.
        {"sale read 1x", 56, {"1", "3", kTrack, "1000", "1", "", "", "", "", kPin}, "", '0', '0', "003000", "01", "01"},
        {"sale read 3x kind 3", 56, {"1", "3", kTrack, "1000", "3"}, "", '8', '0', "003818", "03"},
        {"sale typed 3x kind 4", 56, {"2", "4", kTyped, "1000", "3", "", "1229"}, "", '9', '2', "003800", "03"},
        {"sale typed no installments", 56, {"2", "3", kTyped, "1000", "", "", "1229"}, "", '2', '2', "003000", "00"},
        {"sale installments 0", 56, {"1", "4", kTrack, "1000", "0"}, "", '0', '0', "003000", "00"},
        {"sale kind 5", 56, {"1", "5", kTrack, "1000", "1"}, "Parcelamento Inval."},
        {"sale 100 installments", 56, {"1", "3", kTrack, "1000", "100"}, "Num.parc.inval."},
        {"sale 123 installments", 56, {"1", "3", kTrack, "1000", "123"}, "Num.parc.inval."},
        {"sale negative installments", 56, {"1", "3", kTrack, "1000", "-1"}, "Num.parc.inval."},
        {"sale bad mode first", 56, {"3", "5", kTrack, ""}, "Modo Entrada inval."},
        {"sale kind before card", 56, {"1", "9", "x"}, "Parcelamento Inval."},
        {"sale card before amount", 56, {"1", "3", kTyped, ""}, "Trilha2 invalida"},
        {"sale empty amount", 56, {"1", "3", kTrack, ""}, "Valor invalido"},
        {"sale 13-digit amount", 56, {"1", "3", kTrack, "1234567890123"}, "Valor invalido"},
        {"sale amount not digits", 56, {"1", "3", kTrack, "10,00"}, "Valor invalido"},
        {"sale typed 3-char expiry", 56, {"2", "3", kTyped, "1000", "1", "", "122"}, "Data Venc. Invalida"},
        {"sale typed month 13", 56, {"2", "3", kTyped, "1000", "1", "", "1329"}, "Data Venc. Invalida"},
        {"sale read ignores expiry", 56, {"1", "3", kTrack, "1000", "1", "", "122"}, "", '0'},
        {"sale short PIN", 56, {"1", "3", kTrack, "1000", "1", "", "", "", "", "0123"}, "Senha Invalida"},
        {"sale prefix fields between", 56, {"TRN:5", "1", "CSEG:123", "3", kTrack, "1000", "1"}, "", '0'},
        // 32: amount, card (must be read), PIN.
        {"debit", 32, {"1000", kTrack, kPin}, "", ' ', ' ', "", "", "02"},
        {"debit typed card", 32, {"1000", kTyped}, "Modo Entrada inval."},
        {"debit amount first", 32, {"", kTyped}, "Valor invalido"},
        // 64: -, amount, mode, card, expiry.
        {"prepaid", 64, {"x", "500", "2", kTyped, "0130"}, "", '@', '@', "", "01", "01"},
        {"prepaid bad mode", 64, {"x", "500", "", kTyped}, "Modo Entrada inval."},
        // 73: card type from TCARTAO, card, amount, PIN, expiry from DATAVENC.
        {"sale K typed", 73, {kTyped, "500", "", "DATAVENC:1229"}, "", 'K', 'K', "", "", "01"},
        {"sale K typed without expiry", 73, {kTyped, "500"}, "Data Venc. Invalida"},
        {"sale K card type", 73, {kTrack, "500", "TCARTAO:8"}, "TipoCartao Invalido"},
        // 108: card, PIN; empty CPF answer becomes "Vazio".
        {"CPF inquiry", 108, {kTrack, kPin}, "", 'l', 'l', "", "", "01"},
        {"CPF inquiry typed by ENTRYMD", 108, {kTrack, "", "ENTRYMD:2"}, "Cartao invalido"},
        // 76: -, mode, card, expiry.
        {"card check", 76, {"", "1", kTrack}, "", 'L', 'L'},
        {"card check typed no expiry", 76, {"", "2", kTyped}, "Data Venc. Invalida"},
        // 103: mode, card, expiry, PIN; insurance answer required.
        {"insurance", 103, {"1", kTrack, "", "", "LPERG:-2,07,1"}, "", 'g', 'g'},
        {"insurance without answer", 103, {"1", kTrack}, "Cod Seguro invalido"},
        {"insurance card type", 103, {"1", kTrack, "TCARTAO:3", "LPERG:-2,07,1"}, "TipoCartao Invalido"},
        // 21: card kind, card.
        {"consultation credit", 21, {"0", kTrack}, "", 21, 21, "", "", "01"},
        {"consultation debit", 21, {"1", kTyped}, "", 21, 21, "", "", "02"},
        {"consultation kind 2", 21, {"2", kTrack}, "TipoCartao Invalido"},
        // 35: card (read), amount, document, date after 0x04.
        {"cancel debit dated", 35, {kTrack, "1000", "123" + s34, "1406"}, "", '#', '#', "", "", "02", "1406", 1},
        {"cancel debit empty date", 35, {kTrack, "1000", "123" + s34, ""}, "", '#', -1, "", "", "", "1506", 1},
        {"cancel debit date not announced", 35, {kTrack, "1000", "123", "0101"}, "", '#', -1, "", "", "", "1506", 1},
        {"cancel debit short date", 35, {kTrack, "1000", "123" + s34, "14"}, "Data Doc. Invalida", -1, -1, "", "",
         "", "", 0},
        {"cancel debit 10-digit doc", 35, {kTrack, "1000", "1234567890"}, "N.o Doc. Invalido"},
        {"cancel debit empty doc", 35, {kTrack, "1000", ""}, "N.o Doc. Invalido"},
        {"cancel debit typed", 35, {kTyped, "1000", "1"}, "Modo Entrada inval."},
        // 54 read, 55 typed: card, amount, document, date.
        {"cancel sale read", 54, {kTrack, "1000", "77"}, "", '6', '6', "", "", "01", "1506", 1},
        {"cancel sale read typed card", 54, {kTyped, "1000", "77"}, "Trilha2 invalida"},
        {"cancel sale typed", 55, {kTyped, "1000", "77"}, "", '7', '7'},
        // 65: -, amount, mode, card, document, long date.
        {"cancel prepaid", 65, {"", "500", "1", kTrack, "9", "14062026"}, "", 'A', 'A', "", "", "", "1406", 1},
        {"cancel prepaid 4-char date", 65, {"", "500", "1", kTrack, "9", "1406"}, "Data Doc. Invalida"},
        // 74: card, amount, document, long date.
        {"cancel K", 74, {kTrack, "500", "9", ""}, "", 'J', 'J', "", "", "", "1506", 1},
        // 240: function, subfunction, then the fields.
        {"240 debit", 240, {"2", "44", "1", kTrack, "", "1000", kPin}, "", 201, 201, "", "00", "02"},
        {"240 cancel", 240, {"2", "45", "1", kTrack, "", "1000", "55" + s34, "1406"}, "", 208, 208, "", "", "02",
         "1406", 1},
        {"240 forced load", 240, {"31"}, "", 12, 12},
        {"240 subfunction 46", 240, {"2", "46"}, "Funcao Invalida"},
        {"240 function 3", 240, {"3"}, "Funcao Invalida"},
        {"240 function not a number", 240, {"x"}, "SubFuncao Invalida"},
        {"240 subfunction not a number", 240, {"2", "4x"}, "SubFuncao Invalida"},
        // 18: function, card, expiry, amount, PIN [, date field, -, document].
        {"preauth read", 18, {"0", kTrack, "", "1000"}, "", 18, 16, "003800", "01", ""},
        {"preauth typed kind 2", 18, {"0", kTyped, "1229", "1000", "", "NPARC:4", "CTRN:2"}, "", 18, 17, "003818",
         "04"},
        {"preauth kind 1", 18, {"0", kTrack, "", "1000", "CTRN:1"}, "", 18, 16, "003000"},
        {"preauth function 5", 18, {"5"}, "SubFuncao Invalida"},
        {"completion", 18, {"3", kTrack, "", "1000", "", "", "", "123456789"}, "", 25, 25, "", "", "", "1506", 1},
        {"completion 8-digit doc", 18, {"3", kTrack, "", "1000", "", "", "", "12345678"}, "Cod Autorizacao invalido"},
        {"preauth cancel", 18, {"4", kTrack, "", "1000", "", "14062026", "", "123456789"}, "", 27, 27, "", "", "",
         "1406", 1},
        {"preauth cancel short date", 18, {"4", kTrack, "", "1000", "", "14", "", "123456789"}, "Data Doc. Invalida"},
        {"unknown subtype", 99, {"1"}, "Transacao Invalida"},
    };
    // Each case gets a fresh outcome and context from validate, so no case sees another's fields.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = validate(clock, c.subtype, c.fields);
        // A case is expected valid exactly when its text is empty.
        EXPECT_EQ(o.ok, c.text.empty() ? 1 : 0);
        EXPECT_EQ(o.message, c.text);
        // Reported is compared as an int, so a character expectation such as '0' matches the code
        // it promotes to.
        if (c.reported >= 0) EXPECT_EQ(o.reported, c.reported);
        if (c.trn_code >= 0) EXPECT_EQ(o.ctx.trn_code, c.trn_code);
        if (!c.processing.empty()) EXPECT_EQ(o.ctx.processing_code.view(), c.processing);
        if (!c.installments.empty()) EXPECT_EQ(o.ctx.installments.view(), c.installments);
        if (!c.card_type.empty()) EXPECT_EQ(o.ctx.card_type.view(), c.card_type);
        if (!c.document_date.empty()) EXPECT_EQ(o.ctx.document_date.view(), c.document_date);
        if (c.lookups >= 0) EXPECT_EQ(o.lookups, c.lookups);
    }
}

TEST_F(ValidatorTest, CardFieldSplitsTrackAndTrack1AndKeepsTheExpiryOnlyWhenTyped)
{
    // One card field carries track 2, a 0x04 and track 1; the expiry field "1229" is given but a
    // read card must not take it.
    Outcome o = validate(clock, 56, {"1", "3", kTrack + "\x04" + "B4111^NAME^2912", "1000", "1", "", "1229"});
    ASSERT_EQ(o.ok, 1) << o.message;
    // The expected card data is the track without its leading ';'.
    EXPECT_EQ(o.ctx.card_data.view(), kTrack.substr(1));
    EXPECT_EQ(o.ctx.track1.view(), "B4111^NAME^2912");
    EXPECT_EQ(o.ctx.entry_mode, '1');
    EXPECT_TRUE(o.ctx.expiry.empty()) << "a card read takes no typed expiry";

    // Typed sale: the expiry is the seventh field and the PIN the tenth, with empty fields in
    // between keeping the positions.
    o = validate(clock, 56, {"2", "3", kTyped, "1000", "1", "", "1229", "", "", kPin});
    ASSERT_EQ(o.ok, 1) << o.message;
    EXPECT_EQ(o.ctx.expiry.view(), "1229");
    EXPECT_EQ(o.ctx.pin_block.view(), kPin);
    EXPECT_EQ(o.ctx.amount.view(), "1000");
}

TEST_F(ValidatorTest, CpfInquiryAnswerAndLookupRefusal)
{
    // With no LPERG answer the CPF answer becomes the literal "Vazio", which ValidaTransacao later
    // refuses as "CPF Ausente".
    Outcome o = validate(clock, 108, {kTrack});
    ASSERT_EQ(o.ok, 1);
    EXPECT_EQ(o.ctx.cpf_answer.view(), "Vazio");
    // The LPERG prefix's part after the comma becomes the CPF answer.
    o = validate(clock, 108, {kTrack, "", "LPERG:502,12345678901"});
    ASSERT_EQ(o.ok, 1);
    EXPECT_EQ(o.ctx.cpf_answer.view(), "12345678901");

    // A cancellation whose original is not found is refused with the
    // lookup's text.
    o = validate(clock, 54, {kTrack, "1000", "77"}, 0);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.message, "N.o Doc. Inexiste");
}

// ---- Ranges, products and ValidaTransacao --------------------------------

std::string product(const char* code, const char* type, const char* flags, const char* name = "PRODUTO")
{
    // Product record as the tables hold it: three-character code, name padded to 30, card type, a
    // blank, then the flags.
    std::string p = code;
    std::string n = name;
    n.resize(30, ' ');
    return p + n + type + " " + flags;
}

std::string range(const char* code, std::string start, std::string end)
{
    // Bounds are blank-padded to ten, so a six-digit bound such as "550000" is cut at its first
    // blank and compared on six characters.
    start.resize(10, ' ');
    end.resize(10, ' ');
    return std::string(code) + start + end;
}

void set_list(TableList& list, const std::vector<std::string>& records)
{
    // Records keep the given order; the range walk depends on it, taking the first enclosing
    // range.
    list.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) list.set(i, records[i]);
}

TEST(RangeWalk, NarrowestRangeWinsAndShortBoundsCompareTheirLength)
{
    CompanyTables t;
    // Product codes 001 to 004 sit at list positions 0 to 3, so each expected product_index is the
    // position plus one.
    set_list(t.products, {product("001", "01", "00", "CREDITO LARGO"), product("002", "09", "00", "CREDITO"),
                          product("003", "02", "00", "DEBITO"), product("004", "01", "00", "CURTO")});
    // Sorted narrowest first as the loader leaves them.
    set_list(t.ranges, {range("002", "4111110000", "4111119999"), range("004", "550000", "559999"),
                        range("003", "4000000000", "4999999999"), range("001", "4000000000", "4999999999")});

    struct Case {
        const char* card;
        const char* type;
        RangeWalk walk;
        int product;  // -1 none
    };
    // For "4222222222222222" with type "01": the 4111 range does not enclose it, the 55 range does
    // not either, the 4xxx debit range does but its product has type "02", so the wide 001 range
    // wins at product 0. With "FF" the validation walk accepts the debit product, the record walk
    // finds none.
    const Case cases[] = {
        {"4111111111111111", "01", RangeWalk::validation, 1},   // narrow range inside the wide one
        {"4222222222222222", "01", RangeWalk::validation, 0},   // debit range skipped by card type
        {"4222222222222222", "02", RangeWalk::validation, 2},
        {"4222222222222222", "FF", RangeWalk::validation, 2},   // any product for another card type
        {"4222222222222222", "FF", RangeWalk::record, -1},      // none in the record
        {"5599991234567890", "01", RangeWalk::validation, 3},   // six-digit bound compares six characters
        {"5600001234567890", "01", RangeWalk::validation, -1},
        {"4111111111111111", "01", RangeWalk::record, 1},
        {"3111111111111111", "01", RangeWalk::validation, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card + std::string(" ") + c.type);
        // The validation walk compares "559999" with the card's first six characters "559999", so
        // the 55 range encloses it; "560000" falls past the end bound.
        std::optional<ProductMatch> m = find_card_product(t, c.card, c.type, c.walk);
        if (c.product < 0) {
            EXPECT_FALSE(m);
        } else {
            ASSERT_TRUE(m);
            EXPECT_EQ(m->product, static_cast<std::size_t>(c.product));
            EXPECT_EQ(m->product_index, c.product + 1);
        }
    }

    // A matching range whose product code is not a number stops the walk.
    set_list(t.ranges, {range("0X2", "4111110000", "4111119999"), range("001", "4000000000", "4999999999")});
    bool bad = false;
    EXPECT_FALSE(find_card_product(t, "4111111111111111", "01", RangeWalk::validation, &bad));
    EXPECT_TRUE(bad);
    // A range without an end bound encloses nothing.
    set_list(t.ranges, {range("002", "", "")});
    EXPECT_FALSE(find_card_product(t, "4111111111111111", "01", RangeWalk::validation, &bad));
    EXPECT_FALSE(bad);
}

TEST(ParameterRules, PositionsAndRulesByTransactionCode)
{
    struct Case {
        std::uint8_t code;
        const char* processing;
        int position;
        bool pin, cvv;
    };
    // Several codes share a position (20 for the cancellations, 40 for the pre-authorization
    // family), differing only in their PIN and CVV rules; a sale's position depends on its
    // processing code.
    const Case cases[] = {
        {'l', "", 0, true, false},     {'g', "", 2, true, false},      {'0', "003000", 4, true, true},
        {'2', "003800", 6, true, true}, {'0', "003818", 12, true, true}, {'K', "", 14, true, true},
        {'@', "", 16, false, false},   {201, "", 18, true, true},      {27, "", 20, false, false},
        {'#', "", 20, false, false},   {'A', "", 20, false, false},    {'6', "", 20, true, false},
        {'7', "", 20, true, false},    {'J', "", 20, true, false},     {111, "", 20, true, false},
        {208, "", 20, true, false},    {29, "", 22, true, false},      {'L', "", 24, false, false},
        {' ', "", 26, true, true},     {16, "", 40, true, false},      {17, "", 40, true, false},
        {25, "", 40, true, false},     {21, "", -1, false, false},
    };
    for (const Case& c : cases) {
        // Traced as an int because codes such as 201 or 21 are not printable characters.
        SCOPED_TRACE(static_cast<int>(c.code));
        std::optional<ParameterRule> r = parameter_rule(c.code, c.processing);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->position, c.position);
        EXPECT_EQ(r->pin, c.pin);
        EXPECT_EQ(r->cvv, c.cvv);
    }
    // A sale with a processing code outside the known three has no rule, nor has '8', which is a
    // reported code and not a transaction code.
    EXPECT_FALSE(parameter_rule('0', "002000"));
    EXPECT_FALSE(parameter_rule('8', "003818"));
    EXPECT_FALSE(parameter_rule(99, ""));
}

class ValidaTransacaoTest : public ::testing::Test {
public:
    qx::ManualClock clock;
    CompanySlot slot = make_company_slot("EMPRESA1", kCompanyOpen);
    TransactionContext ctx;

    void SetUp() override
    {
        clock.set_local(2026, 6, 15, 10, 0, 0);
        // Fresh tables on each SetUp, so a case that edits them or the transaction vector leaves
        // nothing for the next case.
        slot.tables = std::make_unique<CompanyTables>();
        tables("00", "80");
        ctx.clear();
        // The default context is a valid read credit sale: code '0' with "003000" gives vector
        // position 4, and card type "01" matches the single product.
        ctx.trn_code = '0';
        ctx.processing_code.set("003000");
        ctx.card_type.set("01");
        ctx.entry_mode = '1';
        ctx.card_data.set("4111111111111111=29121010000000000000");
        ctx.track1.set("B4111^NAME");
    }
    // One product and a sale parameter record at vector position 4.
    void tables(const char* product_flags, const char* param_flags)
    {
        set_list(slot.tables->products, {product("001", "01", product_flags)});
        set_list(slot.tables->ranges, {range("001", "4000000000", "4999999999")});
        set_list(slot.tables->trn_params, {std::string("001P1") + "FF", std::string("002P2") + param_flags});
        // Every other position holds 'x' codes that match no parameter record, so a transaction
        // whose rule points elsewhere is refused as disabled.
        slot.tables->transaction_vector = std::string(4, 'x') + "P2" + std::string(38, 'x');
    }
    // An empty pair means valid; otherwise the refusal text and its response code.
    std::pair<std::string, std::string> run()
    {
        std::string message, code;
        if (ValidaTransacao(ctx, slot, clock, message, code) == 1) return {"", ""};
        return {message, code};
    }
};

TEST_F(ValidaTransacaoTest, RefusalsInTheirOrder)
{
    using Prep = std::function<void(ValidaTransacaoTest&)>;
    struct Case {
        const char* name;
        const char* product_flags;
        const char* param_flags;
        Prep prepare;
        const char* text;
        const char* code;
    };
    // The flags read by position: parameter "80" enables the sale, "7F" or a non-hexadecimal "G0"
    // disables it, "88" also admits typed cards; product flags such as "80", "40", "04" and "10"
    // bring in the PIN, CVV, expiry and fallback checks the case names show.
    const Case cases[] = {
        {"valid", "00", "80", {}, "", ""},
        {"card not configured", "00", "80", [](auto& t) { t.ctx.card_data.set("3111111111111111=2912"); },
         "Cartao nao config.", "S4"},
        {"debit card for credit products", "00", "80", [](auto& t) { t.ctx.card_type.set("02"); },
         "Cartao nao config.", "S4"},
        {"unknown processing code", "00", "80", [](auto& t) { t.ctx.processing_code.set("002000"); },
         "Transacao Invalida", "S1"},
        {"disabled", "00", "7F", {}, "TransacaoDesabilit.", "S1"},
        {"flag not hexadecimal", "00", "G0", {}, "TransacaoDesabilit.", "S1"},
        {"no parameter record", "00", "80", [](auto& t) { t.slot.tables->transaction_vector = "xxxxP9"; },
         "TransacaoDesabilit.", "S1"},
        {"typed refused", "00", "80", [](auto& t) { t.ctx.entry_mode = '2'; }, "Digitado recusado", "S1"},
        {"typed allowed", "00", "88", [](auto& t) { t.ctx.entry_mode = '2'; }, "", ""},
        {"PIN for typed cards", "80", "88",
         [](auto& t) {
             t.ctx.entry_mode = '2';
             // Typed card data has no '=' and so no service code; product flag "80" alone then
             // requires the PIN.
             t.ctx.card_data.set("4111111111111111");
         },
         "Senha Ausente", "S4"},
        {"PIN given", "80", "80", [](auto& t) { t.ctx.pin_block.set("0123456789ABCDEF"); }, "", ""},
        {"PIN verified by the chip", "80", "80", [](auto& t) { t.ctx.pin_verified = 1; }, "", ""},
        {"PIN by service code 0", "01", "80",
         [](auto& t) { t.ctx.card_data.set("4111111111111111=2912100"); }, "Senha Ausente", "S4"},
        {"no PIN by service code 1", "81", "80",
         [](auto& t) { t.ctx.card_data.set("4111111111111111=2912101"); }, "", ""},
        {"no PIN rule for prepaid", "80", "80",
         [](auto& t) {
             t.ctx.trn_code = '@';
             // Putting "P2" at position 16, the prepaid rule's position, keeps the same parameter
             // record, and that rule's pin false lets the PIN flag pass.
             t.slot.tables->transaction_vector = std::string(16, 'x') + "P2";
         },
         "", ""},
        {"CVV missing", "40", "80", {}, "CVV Ausente", "S4"},
        {"CVV given", "40", "80", [](auto& t) { t.ctx.security_code.set("123"); }, "", ""},
        {"CVV not asked of a chip card", "40", "80", [](auto& t) { t.ctx.chip = 1; }, "", ""},
        {"CVV asked after a fallback", "50", "80",
         [](auto& t) {
             t.ctx.chip = 1;
             // Product flags "50" allow the fallback, so the check reaches the CVV, which a
             // fallback asks for even from a chip card.
             t.ctx.fallback = 1;
         },
         "CVV Ausente", "S4"},
        {"fallback of a read card", "00", "80", [](auto& t) { t.ctx.fallback = 1; }, "Fallback recusado M", "S1"},
        {"fallback of a read card allowed", "10", "80", [](auto& t) { t.ctx.fallback = 1; }, "", ""},
        {"fallback typed", "10", "88",
         [](auto& t) {
             t.ctx.fallback = 1;
             // A typed fallback is refused with "D" even though flag "10" admits the read
             // fallback.
             t.ctx.entry_mode = '2';
         },
         "Fallback recusado D", "S1"},
        {"expired last month", "04", "80", [](auto& t) { t.ctx.expiry.set("0526"); }, "Data Venc. Invalida", "S4"},
        {"expired last year", "04", "80", [](auto& t) { t.ctx.expiry.set("1225"); }, "Data Venc. Invalida", "S4"},
        {"expires this month", "04", "80", [](auto& t) { t.ctx.expiry.set("0626"); }, "", ""},
        {"expiry not checked", "00", "80", [](auto& t) { t.ctx.expiry.set("0120"); }, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp reruns first so the clock, tables and context start from the valid sale, then the
        // case's flags and preparation override them.
        SetUp();
        tables(c.product_flags, c.param_flags);
        if (c.prepare) c.prepare(*this);
        auto [text, code] = run();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(code, c.code);
    }
}

TEST_F(ValidaTransacaoTest, SwitchesTrack1AndCpf)
{
    // Flags "22" and "87" turn on four subfield switches and let the product keep track 1; "00"
    // and "80" leave them off and clear track 1.
    tables("22", "87");
    ASSERT_EQ(run().first, "");
    EXPECT_EQ(ctx.product_index, 1);
    EXPECT_TRUE(ctx.send_sf002);
    EXPECT_TRUE(ctx.send_sf021);
    EXPECT_TRUE(ctx.send_sf013);
    EXPECT_TRUE(ctx.send_sf017);
    EXPECT_FALSE(ctx.send_sf004);
    EXPECT_EQ(ctx.track1.view(), "B4111^NAME") << "product keeps track 1";

    SetUp();
    tables("00", "80");
    ASSERT_EQ(run().first, "");
    EXPECT_FALSE(ctx.send_sf002 || ctx.send_sf021 || ctx.send_sf013 || ctx.send_sf017);
    EXPECT_TRUE(ctx.track1.empty());

    // CPF inquiry 108 with the CPF required.
    struct Cpf {
        const char* answer;
        const char* text;
        bool sf004;
    };
    for (const Cpf& c : {Cpf{"Vazio", "CPF Ausente", false}, Cpf{"Invalido", "CPF Invalido", false},
                         Cpf{"12345678901", "", true}}) {
        SCOPED_TRACE(c.answer);
        SetUp();
        // Parameter flags "90" require the CPF; the vector is just "P2" because the CPF inquiry's
        // rule points at position 0.
        tables("00", "90");
        slot.tables->transaction_vector = "P2";
        ctx.trn_code = 'l';
        ctx.pin_block.set("0123456789ABCDEF");
        ctx.cpf_answer.set(c.answer);
        EXPECT_EQ(run().first, c.text);
        // Only a CPF answer that passes sets the sf004 switch; "Vazio" and "Invalido" are refused
        // with their own texts.
        EXPECT_EQ(ctx.send_sf004, c.sf004);
    }

    // The card consultation stops after the product.
    SetUp();
    // Parameter flags "00" would refuse a sale as disabled; the consultation still passes because
    // its rule has position -1 and the check stops after finding the product.
    tables("00", "00");
    ctx.trn_code = 21;
    EXPECT_EQ(run().first, "");
    EXPECT_EQ(ctx.product_index, 1);
}

TEST_F(ValidaTransacaoTest, CompanyWithoutTables)
{
    // A company with no tables is refused as an unconfigured card with "S4".
    slot.tables.reset();
    EXPECT_EQ(run(), std::make_pair(std::string("Cartao nao config."), std::string("S4")));
}

}  // namespace
}  // namespace taq
