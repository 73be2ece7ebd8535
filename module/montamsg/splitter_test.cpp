#include "montamsg/field_table.h"
#include "montamsg/montamsg.h"

#include <gtest/gtest.h>

#include <string>

namespace taq {
namespace {

// The index points into the message, so the message is kept here until the
// next split.
bool split(const std::string& msg, ReceivedFields& rx)
{
    static std::string kept;
    kept = msg;
    return split_message({reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()}, rx);
}

TEST(Splitter, PrimaryAndSecondaryBitmaps)
{
    ReceivedFields rx;
    // Bit 1 clear: 16-character bitmap, bits 3 and 39.
    ASSERT_TRUE(split("0810" "2000000002000000" "00800000", rx));
    EXPECT_EQ(rx.text(3), "008000");
    EXPECT_EQ(rx.text(39), "00");
    EXPECT_FALSE(rx.has(1));

    // Bit 1 set: 32 characters; bits 3 and 127 (LLL).
    ASSERT_TRUE(split("0210" "A000000000000000" "0000000000000002" "003000" "005" "12345", rx));
    EXPECT_EQ(rx.text(3), "003000");
    EXPECT_EQ(rx.text(127), "12345");

    // With bit 1 clear the next 16 characters are data, not a bitmap.
    ASSERT_TRUE(split("0210" "2000000000000000" "0000000000000002" "003000", rx));
    EXPECT_EQ(rx.text(3), "000000");
    EXPECT_FALSE(rx.has(127));
}

TEST(Splitter, MalformedMessagesAreRefused)
{
    const char* cases[] = {
        "0210" "4000000000000000" "17" "4111111111111111",      // LL 17 above bit 2's maximum of 16
        "0210" "4000000000000000" "1A" "4111111111",            // prefix not decimal
        "0210" "4000000000000000" "16" "411111",                // data ends early
        "0210" "2000000000000000" "00300",                      // fixed field cut short
        "0210" "80000000000000000000000000000",                 // secondary bitmap cut short
        "0210" "G000000000000000",                              // bitmap not hexadecimal
        "021",                                                  // shorter than a header
        "0210" "8000000000000000" "0000000000000002" "010" "1234567890",   // bit 127 LLL 10 > 9
    };
    for (const char* msg : cases) {
        ReceivedFields rx;
        rx.data[5] = reinterpret_cast<const std::uint8_t*>(msg);
        EXPECT_FALSE(split(msg, rx)) << msg;
        EXPECT_FALSE(rx.has(5)) << "index cleared";
    }
}

TEST(Splitter, IrregularRows)
{
    ReceivedFields rx;
    // Bit 58: LL with a row maximum of 999; the prefix can say at most 99.
    std::string value(99, '1');
    ASSERT_TRUE(split("0210" "0000000000000040" "99" + value, rx));
    EXPECT_EQ(rx.length[58], 99);
    // Bit 52 binary: 64 bits are 16 hexadecimal characters.
    ASSERT_TRUE(split("0210" "0000000000001000" "0123456789ABCDEF", rx));
    EXPECT_EQ(rx.text(52), "0123456789ABCDEF");
}

TEST(FieldTable, IrregularRowsAreAsSpecified)
{
    using namespace hostmsg;
    struct Case {
        int bit;
        std::uint8_t form, type;
        std::uint16_t max;
    };
    const Case cases[] = {
        {1, kFixed, kBinary, 64},     {2, kLL, kNumeric, 16},     {7, kMMDDhhmmss, kNumeric, 10},
        {14, kYYMM, kNumeric, 4},     {35, kLL, kTrack, 37},      {41, kFixed, kAnyChar, 8},
        {43, kFixed, kAnyChar, 40},   {48, kLLL, kAnyChar, 999},  {53, kLL, kAlnumSign, 80},
        {58, kLL, kNumeric, 999},     {90, kFixed, kNumeric, 42}, {124, kLLL, kAnyChar, 16},
        {127, kLLL, kNumeric, 9},     {128, kFixed, kBinary, 64},
    };
    for (const Case& c : cases) {
        const FieldRow* r = field_row(c.bit);
        ASSERT_NE(r, nullptr) << c.bit;
        EXPECT_EQ(r->form, c.form) << c.bit;
        EXPECT_EQ(r->type, c.type) << c.bit;
        EXPECT_EQ(r->max, c.max) << c.bit;
    }
    for (int bit = 1; bit <= 128; ++bit) EXPECT_EQ(field_row(bit)->bit, bit);
    EXPECT_EQ(field_row(0), nullptr);
    EXPECT_EQ(field_row(129), nullptr);
}

}  // namespace
}  // namespace taq
