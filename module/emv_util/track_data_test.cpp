/*
 * Table-driven checks of the card-data helpers: check_card_data by entry mode and its split into
 * card and second part, card_number, default_entry_mode, and the service-code tests
 * chip_service_code and pin_by_service_code. The inputs are built from one sample track and a
 * one-byte separator string. Rows add a lead, a second part or an empty track around that same
 * track, and each row carries SCOPED_TRACE with its input.
 */
#include "emv_util/emv_util.h"

#include <gtest/gtest.h>

#include <string>

namespace taq {
namespace {

// The '=' follows 16 digits, then come four expiry digits, 2512, before the service code.
const std::string kTrack = "4111111111111111=25122011234567890";  // service code 201
// The separator between the track and the second part.
const std::string kEot = "\x04";

TEST(CardDataCheck, ByEntryMode)
{
    struct Row {
        std::string data;
        char mode;
        bool ok;
        std::string_view message;
    };
    // Boundary rows: 9 and 40 characters pass in mode '1', while 8 and 41 fail; mode '2' takes 9
    // to 19 digits. Rows with no card expect kCardMissing even with a bad mode, and 0 and
    // kEntryModeInvalid are refused as modes.
    const Row rows[] = {
        {";" + kTrack, '1', true, ""},
        {kTrack, '1', true, ""},
        {";CMT:" + kTrack, '1', true, ""},
        {"CMT:" + kTrack, '1', true, ""},
        {kTrack + kEot + "B4111^NAME^2512" + kEot, '1', true, ""},
        {"1234567=8", '1', true, ""},                                 // 9 characters
        {"123456=8", '1', false, replytext::kTrack2Invalid},                  // 8 characters
        {"1234567890123456789=" + std::string(20, '1'), '1', true, ""},   // 40 characters
        {"1234567890123456789=" + std::string(21, '1'), '1', false, replytext::kTrack2Invalid},
        {"4111111111111111", '1', false, replytext::kTrack2Invalid},          // no '='
        {"=2512201123456", '1', false, replytext::kTrack2Invalid},            // no card number
        {"41111A1111111111=2512", '1', false, replytext::kTrack2Invalid},     // card number not digits
        {"12345678901234567890=2512", '1', false, replytext::kTrack2Invalid}, // card number of 20 digits
        {"4111111111111111", '2', true, ""},
        {"123456789", '2', true, ""},
        {"12345678", '2', false, replytext::kCardInvalid},
        {"1234567890123456789", '2', true, ""},
        {"12345678901234567890", '2', false, replytext::kCardInvalid},        // typed card number of 20 digits
        {"4111-1111-1111", '2', false, replytext::kCardInvalid},
        {kTrack, '2', false, replytext::kCardInvalid},
        {kEot + kTrack, '1', false, replytext::kTrack2Missing},
        {";" + kEot, '2', false, replytext::kTrack2Missing},
        {";CMT:" + kEot, '1', false, replytext::kTrack2Missing},
        {"", '1', false, replytext::kCardMissing},
        {";", '2', false, replytext::kCardMissing},
        {";CMT:", '1', false, replytext::kCardMissing},
        {"", 'X', false, replytext::kCardMissing},                            // missing card before a bad mode
        {kTrack, '3', false, replytext::kEntryMode},
        {kTrack, 0, false, replytext::kEntryMode},
        {kTrack, kEntryModeInvalid, false, replytext::kEntryMode},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("card data '" + r.data + "' mode " + std::to_string(r.mode));
        // Starts as "stale" to show that a passing call clears the message.
        std::string_view message = "stale";
        EXPECT_EQ(check_card_data(r.data, r.mode, message), r.ok);
        EXPECT_EQ(message, r.message);
    }
}

// parts receives the card before the first separator and the text up to the next one. Anything
// after that second separator, such as "rest", is dropped.
TEST(CardDataCheck, SplitsCardDataAndSecondPart)
{
    struct Row {
        std::string data;
        std::string_view card, second;
    };
    const Row rows[] = {
        {";" + kTrack, kTrack, ""},
        {";CMT:" + kTrack + kEot + "B4111^A^25" + kEot + "rest", kTrack, "B4111^A^25"},
        {kTrack + kEot + "B4111^A^25", kTrack, "B4111^A^25"},
        {kTrack + kEot, kTrack, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.data);
        std::string_view message;
        CardDataParts parts;
        EXPECT_TRUE(check_card_data(r.data, '1', message, &parts));
        EXPECT_EQ(parts.card, r.card);
        EXPECT_EQ(parts.second, r.second);
    }
}

// card_number stops at '=', at the separator or after 19 characters, and returns the count.
TEST(CardNumber, FromCardData)
{
    struct Row {
        std::string data;
        std::string_view number;
    };
    const Row rows[] = {
        {";" + kTrack, "4111111111111111"},
        {kTrack, "4111111111111111"},
        {";CMT:" + kTrack, "4111111111111111"},
        {"5555444433332222" + kEot + "x=1", "5555444433332222"},
        {"1234567890123456789012345", "1234567890123456789"},  // at most 19
        {"12345678901234567890123=2512", "1234567890123456789"},
        {"", ""},
        {";", ""},
        {"=2512", ""},
        {kEot + "4111", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.data);
        FixedText<19> out;
        // Nines fill out first, so the loop below proves that set clears every byte after the
        // number.
        out.set("9999999999999999999");
        EXPECT_EQ(card_number(r.data, out), r.number.size());
        EXPECT_EQ(out.view(), r.number);
        for (std::size_t i = r.number.size(); i < out.buf.size(); ++i) ASSERT_EQ(out.buf[i], '\0');
    }
}

// Only a zero mode is replaced: with '1' when the data has '=', and with '2' otherwise. Any other
// value, kEntryModeInvalid included, stays.
TEST(DefaultEntryMode, FromCardData)
{
    struct Row {
        char given;
        std::string data;
        char expected;
    };
    const Row rows[] = {
        {0, kTrack, '1'},
        {0, "4111111111111111", '2'},
        {0, "", '2'},
        {'2', kTrack, '2'},
        {'1', "4111111111111111", '1'},
        {kEntryModeInvalid, kTrack, kEntryModeInvalid},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.data);
        char mode = r.given;
        default_entry_mode(mode, r.data);
        EXPECT_EQ(mode, r.expected);
    }
}

TEST(ServiceCode, ChipCard)
{
    struct Row {
        std::string track;
        bool chip;
    };
    // A first service digit of '2' or '6' marks a chip card. A track that ends before that digit,
    // or a digit that lies after the separator, gives false.
    const Row rows[] = {
        {"4111111111111111=2512201", true},
        {";4111111111111111=2512601", true},
        {"4111111111111111=2512101", false},
        {"4111111111111111=2512501", false},
        {"4111111111111111=25122", true},     // exactly long enough
        {"4111111111111111=2512", false},     // no service code
        {"4111111111111111", false},
        {"", false},
        {"4111=2512" + kEot + "2", false},    // the digit after 0x04 is not the track's
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.track);
        EXPECT_EQ(chip_service_code(r.track), r.chip);
    }
}

TEST(ServiceCode, PinRequired)
{
    // Builds a track whose service code is "20" followed by third, the digit pin_by_service_code
    // reads.
    auto track = [](char third) { return "4111111111111111=251220" + std::string(1, third) + "123"; };
    struct Row {
        std::string product_switch;
        std::string data;
        bool pin;
    };
    // Bit 7 is ignored whenever bit 0 and the third digit are both present, so "81" with '1' gives
    // false. Lowercase hex is read too.
    const Row rows[] = {
        // Bit 0 set and a service code: the third digit decides; bit 7 is not looked at.
        {"01", track('0'), true},
        {"01", track('3'), true},
        {"01", track('5'), true},
        {"01", track('6'), true},
        {"01", track('7'), true},
        {"01", track('1'), false},
        {"01", track('2'), false},
        {"01", track('4'), false},
        {"81", track('1'), false},
        {"FF", track('4'), false},
        {"ff", track('7'), true},
        // Bit 0 clear, or no service code: bit 7 decides.
        {"80", track('1'), true},
        {"00", track('0'), false},
        {"81", "4111111111111111", true},
        {"01", "4111111111111111", false},
        {"81", "4111111111111111=251220", true},   // track too short for the digit
        {"01", "4111111111111111=251220", false},
        {"81", "4111=2512" + kEot + "201", true},  // digits after 0x04 are not the track's
        // A switch byte that cannot be read asks for the PIN.
        {"ZZ", track('1'), true},
        {"1", track('1'), true},
        {"", track('1'), true},
        {"010", track('1'), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("switch '" + r.product_switch + "' data " + r.data);
        EXPECT_EQ(pin_by_service_code(r.product_switch, r.data), r.pin);
    }
}

}  // namespace
}  // namespace taq
