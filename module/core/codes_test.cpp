/*
 * Checks the transaction code table against rules written here as plain numbers instead of the
 * table's names. Each test walks every byte value, so a code the table gains or loses without a
 * matching change here fails a test. The first test checks each predicate, the second checks every
 * (code, original) pair for cancels, and the third checks the message type, template and subtype
 * of each row.
 */
#include "core/codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace taq {
namespace {

// The rules are written here as plain numbers, independently of the names
// the table uses, and checked over every byte value: a code missing from a
// rule and a code wrongly added to one are both caught.
TEST(TransactionCodes, EachRuleHoldsForExactlyItsCodes)
{
    struct Case {
        const char* rule;
        bool (*holds)(std::uint8_t);
        std::set<int> codes;
    };
    // The numbers are the ASCII values of the character codes, for example 48 is kSaleRead ('0')
    // and 75 is kSaleK ('K'), so these sets must change together with codes.h.
    const Case cases[] = {
        {"reversed with an 0420", reversible, {32, 35, 48, 50, 54, 55, 56, 57, 64, 65, 74, 75, 201, 208}},
        {"feeds the last transaction", feeds_last_transaction,
         {32, 35, 48, 50, 54, 55, 56, 57, 64, 65, 74, 75, 111, 201, 208}},
        {"cancellation, confirmed by an 0402", is_cancellation, {27, 35, 54, 55, 65, 74, 111, 208}},
        {"chip response in the reply", sends_chip_response, {32, 48, 50, 56, 57, 75}},
        {"final when approved", [](std::uint8_t c) { return has_kind(c, TrnKind::kEnrollment); }, {103, 108}},
        {"pre-authorization bit 61",
         [](std::uint8_t c) { return has_kind(c, TrnKind::kPreAuthorization) || has_kind(c, TrnKind::kCompletion); },
         {16, 17, 18, 25}},
        {"refused as the original of a cancellation",
         [](std::uint8_t c) {
             const TrnCodeRow* r = trn_code_row(c);
             return r != nullptr && r->never_cancelled;
         },
         {1, 2, 29, 35, 54, 55, 65, 74, 76, 108, 111, 208}},
        {"named an 0400 by its reversal",
         [](std::uint8_t c) {
             const TrnCodeRow* r = trn_code_row(c);
             return r != nullptr && r->reversal_names_0400;
         },
         {54, 55, 65, 74, 111}},
    };
    // Each code is checked both ways: code 201 appears in "reversed" and must hold there, but it
    // is absent from "chip response", so sends_chip_response(201) must be false.
    for (const Case& c : cases)
        for (int code = 0; code < 256; ++code)
            EXPECT_EQ(c.codes.count(code) == 1, c.holds(static_cast<std::uint8_t>(code)))
                << c.rule << ", code " << code;
}

TEST(TransactionCodes, WhatEachCodeCancelsOrCompletes)
{
    // Codes 54 and 55 each cancel all four sale codes (48, 50, 56, 57). Codes 25 and 27 take only
    // 16 and 17, never the reported key 18.
    const std::set<std::pair<int, int>> pairs = {
        {35, 32}, {54, 48}, {54, 50}, {54, 56}, {54, 57}, {55, 48}, {55, 50}, {55, 56}, {55, 57},
        {65, 64}, {74, 75}, {111, 103}, {208, 201}, {25, 16}, {25, 17}, {27, 16}, {27, 17},
    };
    // All 65536 pairs are checked. Original 0 must always be false because cancels rejects it
    // before the loop, so the zero padding in a row's cancels array never counts as a match.
    for (int code = 0; code < 256; ++code)
        for (int original = 0; original < 256; ++original)
            EXPECT_EQ(pairs.count({code, original}) == 1,
                      cancels(static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(original)))
                << code << " cancels " << original;
}

// The message type each code sends, the template it is built from and the
// request subtype whose validator chooses it; codes not listed send nothing
// and have no row.
TEST(TransactionCodes, MessageTypeTemplateAndSubtype)
{
    struct Case {
        int code;
        const char* type;
        int tmpl;
        int subtype;
    };
    // Codes 16 and 17 share template 18. Codes 111 and 29 have subtype 0 because no validator
    // chooses them. Codes 2, 8 and 21 have rows but send no message.
    const Case cases[] = {
        {1, "0800", 0, 0},      {12, "0800", 0, 240},   {2, "", 0, 0},          {8, "", 0, 0},
        {21, "", 0, 21},        {48, "0200", 48, 56},   {50, "0200", 50, 56},   {56, "0200", 56, 56},
        {57, "0200", 57, 56},   {75, "0200", 75, 73},   {64, "0200", 64, 64},   {201, "0200", 201, 240},
        {32, "0200", 32, 32},   {103, "0500", 103, 103}, {108, "0500", 108, 108}, {54, "0400", 54, 54},
        {55, "0400", 55, 55},   {35, "0400", 35, 35},   {65, "0400", 65, 65},   {74, "0400", 74, 74},
        {111, "0400", 111, 0},  {208, "0400", 208, 240}, {27, "0400", 27, 18},  {29, "0100", 29, 0},
        {76, "0100", 76, 76},   {16, "0100", 18, 18},   {17, "0100", 18, 18},   {18, "0100", 18, 18},
        {25, "0200", 25, 18},
    };
    std::set<int> listed;
    for (const Case& c : cases) {
        listed.insert(c.code);
        const TrnCodeRow* row = trn_code_row(static_cast<std::uint8_t>(c.code));
        ASSERT_NE(nullptr, row) << c.code;
        EXPECT_EQ(c.code, row->code);
        EXPECT_EQ(std::string(c.type), std::string(code_message_type(row->code))) << c.code;
        EXPECT_EQ(c.tmpl, row->tmpl) << c.code;
        EXPECT_EQ(c.subtype, row->subtype) << c.code;
    }
    // An unlisted code must have no row at all, which catches a row added to the table without a
    // case here.
    for (int code = 0; code < 256; ++code) {
        if (listed.count(code)) continue;
        EXPECT_EQ(nullptr, trn_code_row(static_cast<std::uint8_t>(code))) << code;
        EXPECT_TRUE(code_message_type(static_cast<std::uint8_t>(code)).empty()) << code;
    }
}

}  // namespace
}  // namespace taq
