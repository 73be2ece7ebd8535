/*
 * Unit tests for the entry writers and reader, for entry removal, and for the "Q004", "R11" and
 * "Q018" blocks, covering both their data layout and how the add_ functions place them in a reply.
 * reply_with builds a reply with a ready header and a raw area, and area_of and area_length_field
 * read back the area bytes and the header's length field, so each test can compare exact bytes.
 */
#include "servicos/service_blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace taq {
namespace {

// Reads n raw bytes starting at from as a string, so that byte layouts can be compared with string
// literals.
std::string text_of(std::span<const std::uint8_t> b, std::size_t from, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(b.data()) + from, n);
}

// A reply whose header is built and whose area holds the given raw items.
PdvReply reply_with(const std::string& area)
{
    // Only the first two header bytes and the area length are set; a length of 30 + area size is
    // enough to make the reply count as built.
    PdvReply r;
    r.data[0] = 0x00;
    r.data[1] = 0x03;
    std::memcpy(&r.data[pdvrec::kArea], area.data(), area.size());
    r.length = pdvrec::kArea + area.size();
    r.data[pdvrec::kAreaLength] = static_cast<std::uint8_t>(area.size() & 0xFF);
    r.data[pdvrec::kAreaLength + 1] = static_cast<std::uint8_t>(area.size() >> 8);
    return r;
}

std::string area_of(const PdvReply& r)
{
    return text_of(r.data, pdvrec::kArea, r.length - pdvrec::kArea);
}

std::uint16_t area_length_field(const PdvReply& r)
{
    // Decodes the header's little-endian area length, so tests can check that it matches
    // reply.length - 30.
    return static_cast<std::uint16_t>(r.data[pdvrec::kAreaLength] | (r.data[pdvrec::kAreaLength + 1] << 8));
}

TEST(EntryTest, ShortAndLongForms)
{
    struct Case {
        std::size_t size;
        std::string head;  // bytes before the data
    };
    // The sizes straddle the switch between forms at 255/256 and reach the 16-bit maximum; 256 is
    // 0x0100 and is written as 00 01, and 1000 is 0x03E8 and is written as E8 03.
    const Case cases[] = {
        {1, std::string("\x01", 1)},
        {16, std::string("\x10", 1)},
        {255, std::string("\xFF", 1)},
        {256, std::string("\x01X\x00\x01", 4)},
        {1000, std::string("\x01X\xE8\x03", 4)},
        {65535, std::string("\x01X\xFF\xFF", 4)},
    };
    std::vector<std::uint8_t> buf(70000, 0);
    for (const Case& c : cases) {
        std::string data(c.size, 'q');
        data[0] = 'Z';
        // Writing at position 3 checks that offsets, and not only lengths, come out right.
        std::size_t n = write_entry(buf, 3, data);
        ASSERT_EQ(n, c.head.size() + c.size) << c.size;
        EXPECT_EQ(text_of(buf, 3, c.head.size()), c.head) << c.size;
        EXPECT_EQ(text_of(buf, 3 + c.head.size(), c.size), data) << c.size;

        // The span ends exactly at the entry, so the reader must accept an entry that fills the
        // area to its last byte.
        auto e = entry_at(std::span<const std::uint8_t>(buf).first(3 + n), 3);
        ASSERT_TRUE(e.has_value()) << c.size;
        EXPECT_EQ(e->data, 3 + c.head.size());
        EXPECT_EQ(e->size, c.size);
        EXPECT_EQ(e->end, 3 + n);
    }
}

TEST(EntryTest, WritersRefuseWhatDoesNotFit)
{
    std::array<std::uint8_t, 20> buf{};
    EXPECT_EQ(write_short_entry(buf, 0, ""), 0u);
    EXPECT_EQ(write_short_entry(buf, 0, std::string(256, 'a')), 0u);
    EXPECT_EQ(write_long_entry(buf, 0, std::string(70000, 'a')), 0u);
    // 20 data bytes plus the length byte need 21 bytes, one more than the buffer holds.
    EXPECT_EQ(write_entry(buf, 0, std::string(20, 'a')), 0u);  // needs 21 bytes
    // At position 5 there are 15 bytes left, while the entry needs 16.
    EXPECT_EQ(write_entry(buf, 5, std::string(15, 'a')), 0u);
    EXPECT_EQ(write_entry(buf, 25, "a"), 0u);                  // position past the end
    // A long entry of 13 bytes needs 4 + 13 = 17 bytes, and position 4 leaves only 16.
    EXPECT_EQ(write_long_entry(buf, 4, std::string(13, 'a')), 0u);
    // Each refused write must leave the buffer untouched.
    for (std::uint8_t b : buf) ASSERT_EQ(b, 0);
    // 19 data bytes plus the length byte fill the 20-byte buffer exactly.
    EXPECT_EQ(write_entry(buf, 0, std::string(19, 'a')), 20u);
    // An empty long entry takes only its 4-byte header, which fits exactly at position 16.
    EXPECT_EQ(write_long_entry(buf, 16, ""), 4u);
}

TEST(EntryTest, TruncatedEntriesAreNotRead)
{
    const std::string cases[] = {
        std::string("\x05" "ab", 3),        // short entry cut
        std::string("\x01X\x10", 3),        // long header cut
        std::string("\x01X\x10\x00" "abc", 7),  // long data cut
        std::string("\x00", 1),             // zero length
    };
    for (const std::string& c : cases) {
        std::vector<std::uint8_t> b(c.begin(), c.end());
        EXPECT_FALSE(entry_at(b, 0).has_value()) << c.size();
    }
    // Byte 1 followed by 'X' is taken as a long header, which needs 4 bytes, so the two bytes here
    // give none and are not read as a one-byte short entry.
    std::vector<std::uint8_t> one = {1, 'X'};  // a one-byte item tagged 'X' with no length after it
    EXPECT_FALSE(entry_at(one, 0).has_value());
    // A position equal to the area size is the end of the area.
    EXPECT_FALSE(entry_at(one, 2).has_value());
}

TEST(Q004Test, DataLayout)
{
    EXPECT_EQ(q004_data(kQ004OriginModule, "S0"), "Q0041000000000S0");
    EXPECT_EQ(q004_data(kQ004OriginHost, "51"), "Q004200000000051");
    EXPECT_EQ(q004_data(kQ004OriginHost, ""), "Q004200000000000");
    // A 13-character code keeps only its first 11 characters.
    EXPECT_EQ(q004_data(kQ004OriginHost, "ABCDEFGHIJKLM"), "Q0042ABCDEFGHIJK");
}

TEST(Q004Test, SecondBlockReplacesTheFirst)
{
    // 'D' item, an earlier "Q004", then a 'Z' item after it.
    std::string first = "\x10" + q004_data(kQ004OriginHost, "05");
    // 0x0D is 13: "Z", the ten digits and "52".
    std::string z = std::string("\x0DZ") + "0102123456" + "52";
    PdvReply r = reply_with(std::string("\x03" "Dok", 4) + first + z);

    ASSERT_TRUE(add_q004(r, kQ004OriginModule, "S4"));
    // The old block is gone, the 'Z' item has moved down, and the new block comes last.
    std::string expected = std::string("\x03" "Dok", 4) + z + "\x10" + "Q0041000000000S4";
    EXPECT_EQ(area_of(r), expected);
    EXPECT_EQ(area_length_field(r), expected.size());
    // The bytes freed by the removal are zero.
    for (std::size_t i = r.length; i < r.length + 20; ++i) ASSERT_EQ(r.data[i], 0);

    // A second call replaces the module block with a host block, so only one "Q004" remains.
    ASSERT_TRUE(add_q004(r, kQ004OriginHost, "51"));
    expected = std::string("\x03" "Dok", 4) + z + "\x10" + "Q004200000000051";
    EXPECT_EQ(area_of(r), expected);
}

TEST(Q004Test, RemovalWalksLongEntriesAndStopsAtGarbage)
{
    // The long entry's data starts "R11" and not "Q004", so the walk steps over it and keeps it.
    std::string long_entry = std::string("\x01X\x05\x00", 4) + "R11xx";
    std::string q = "\x10" + q004_data(kQ004OriginHost, "05");
    PdvReply r = reply_with(long_entry + q);
    ASSERT_TRUE(add_q004(r, kQ004OriginModule, "FF"));
    EXPECT_EQ(area_of(r), long_entry + "\x10" + "Q0041000000000FF");

    // An entry running past the area stops the walk: what follows it is left
    // as it is and the new block goes after it.
    std::string garbage = std::string("\x7F", 1) + "abc";
    std::vector<std::uint8_t> buf(64, 0);
    std::string raw = q + garbage;
    std::memcpy(buf.data(), raw.data(), raw.size());
    std::size_t end = remove_entries(buf, 0, raw.size(), "Q004");
    EXPECT_EQ(end, garbage.size());
    EXPECT_EQ(text_of(buf, 0, end), garbage);
}

TEST(Q004Test, NeedsABuiltReplyAndRoom)
{
    PdvReply unbuilt;
    EXPECT_FALSE(add_q004(unbuilt, kQ004OriginModule, "S0"));
    // A default reply has length 0, below the header, and the failed call leaves it so.
    EXPECT_EQ(unbuilt.length, 0u);

    PdvReply full = reply_with("");
    // The length is set near kReplyMax so that the 17-byte entry is expected not to fit, and the
    // call must then leave the length unchanged.
    full.length = kReplyMax - 10;
    EXPECT_FALSE(add_q004(full, kQ004OriginModule, "S0"));
    EXPECT_EQ(full.length, kReplyMax - 10);
}

TEST(R11Test, DataLayout)
{
    struct Case {
        const char* code;
        std::string chip;
        std::optional<std::string> tags;
        std::string expected;
    };
    const Case cases[] = {
        {"00", "", std::nullopt, "R11" "0" "0" "00" "000" "" "000" "000"},
        {"", "", std::nullopt, "R1100" "00" "000" "000000"},
        {"05", "910A0102030405060708", std::string("9F279F26"),
         "R1100" "05" "020" "910A0102030405060708" "000" "008" "9F279F26"},
        {"5", "AB", std::string(""), "R1100" "05" "002" "AB" "000" "000"},
        {"512", "", std::nullopt, "R1100" "51" "000" "000000"},
        {"00", std::string(999, 'A'), std::nullopt, "R1100" "00" "999" + std::string(999, 'A') + "000000"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> tags;
        if (c.tags) tags = *c.tags;
        auto got = r11_data(c.code, c.chip, tags);
        ASSERT_TRUE(got.has_value()) << c.code;
        EXPECT_EQ(*got, c.expected) << c.code;
    }
    EXPECT_FALSE(r11_data("00", std::string(1000, 'A'), std::nullopt).has_value());
    EXPECT_FALSE(r11_data("00", "", std::string_view(std::string(1000, 'T'))).has_value());
}

TEST(R11Test, AppendedInTheLongForm)
{
    PdvReply r = reply_with(std::string("\x03" "Dok", 4));
    ASSERT_TRUE(add_r11(r, "00", "AB", std::nullopt));
    // The data has 18 bytes, so the long header is 01 'X' 12 00.
    std::string data = "R1100" "00" "002" "AB" "000000";
    std::string expected = std::string("\x03" "Dok", 4) + std::string("\x01X", 2) +
                           static_cast<char>(data.size()) + std::string(1, '\0') + data;
    EXPECT_EQ(area_of(r), expected);
    EXPECT_EQ(area_length_field(r), expected.size());

    PdvReply unbuilt;
    EXPECT_FALSE(add_r11(unbuilt, "00", "", std::nullopt));
    PdvReply full = reply_with("");
    full.length = kReplyMax - 10;
    EXPECT_FALSE(add_r11(full, "00", "", std::nullopt));
    EXPECT_EQ(full.length, kReplyMax - 10);
    // r11_data refuses 1000 chip bytes, so add_r11 fails before anything is written.
    EXPECT_FALSE(add_r11(r, "00", std::string(1000, 'A'), std::nullopt));
}

TEST(Q018Test, PrintBlockWithCustomerCopy)
{
    const std::string text = "LINHA 1@LINHA 2";
    auto data = q018_data(1, text);
    ASSERT_TRUE(data);
    // The "cc" sub-entry length is 2 + 15 = 17 (0x11), after both '@' characters have become line
    // feeds; "nc" is 2 + 1 = 3.
    const std::string expected = std::string("Q018") + std::string("\x03\x00nc1", 5) +
                                 std::string("\x11\x00" "cc", 4) + "LINHA 1\nLINHA 2";
    EXPECT_EQ(expected, *data);

    // Always the long form, even for a short text.
    PdvReply r = reply_with("");
    ASSERT_TRUE(add_q018(r, 1, "x"));
    const std::string d = "Q018" + std::string("\x03\x00nc1", 5) + std::string("\x03\x00" "ccx", 5);
    EXPECT_EQ(area_of(r), std::string("\x01X", 2) + static_cast<char>(d.size()) + std::string(1, '\0') + d);
    EXPECT_FALSE(q018_data(10, "x"));
    // 0x10000 bytes plus the 2 tag bytes exceed the 16-bit length.
    EXPECT_FALSE(add_q018(r, 1, std::string(0x10000, 'A')));
}

}  // namespace
}  // namespace taq
