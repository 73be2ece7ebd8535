#include "libcomdrivers/driver_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace taq::drvframe {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DriverFrameScrambling, RoundTripKeepsEveryLength)
{
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 10u, 100u, 300u}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 37 + 11);
        Bytes b = plain;
        scramble(b.data(), b.size());
        if (n >= 2) EXPECT_NE(plain, b) << n;
        unscramble(b.data(), b.size());
        EXPECT_EQ(plain, b) << n;
    }
}

TEST(DriverFrameScrambling, KnownVectors)
{
    // Worked by hand: each byte b gives r = ((b ^ 0x35) + 0x29) ^ r.
    // "ABCDE" chains to 9D 3D A2 38 A1; the byte at mid (index 2) is 0xA2,
    // 0xA2 % 5 + 1 = 3, so the swap pass exchanges indexes 1 and 4 only.
    struct Case {
        std::string plain;
        Bytes scrambled;
    };
    const Case cases[] = {
        {"A", {0x9D}},
        {"AB", {0x9D, 0x3D}},           // chained only, no swap
        {"ABCD", {0x9D, 0x3D, 0xA2, 0x38}},  // mid is 1: no swap either
        {"ABCDE", {0x9D, 0xA1, 0xA2, 0x38, 0x3D}},
    };
    for (const Case& c : cases) {
        Bytes b(c.plain.begin(), c.plain.end());
        scramble(b.data(), b.size());
        EXPECT_EQ(c.scrambled, b) << c.plain;
        unscramble(b.data(), b.size());
        EXPECT_EQ(Bytes(c.plain.begin(), c.plain.end()), b) << c.plain;
    }
}

TEST(DriverFrameScrambling, SwapPassStepsFromTheMiddleByte)
{
    // 10 bytes: last 9, mid 4, byte at mid 4 -> step 4 % 5 + 1 = 5:
    // one swap of 1 and 9, then i = 6 ends the pass.
    Bytes b(10);
    std::iota(b.begin(), b.end(), 0);
    swap_pass(b.data(), b.size());
    EXPECT_EQ((Bytes{0, 9, 2, 3, 4, 5, 6, 7, 8, 1}), b);
    swap_pass(b.data(), b.size());
    Bytes ident(10);
    std::iota(ident.begin(), ident.end(), 0);
    EXPECT_EQ(ident, b);

    // 11 bytes with 0 at mid: step 1 swaps 1<->10, 2<->9, 3<->8, 4<->7.
    Bytes c{0, 1, 2, 3, 4, 0, 6, 7, 8, 9, 10};
    swap_pass(c.data(), c.size());
    EXPECT_EQ((Bytes{0, 10, 9, 8, 7, 0, 6, 4, 3, 2, 1}), c);
}

TEST(DriverFrame, ScramblingModeFromFlags)
{
    EXPECT_TRUE(flags_turn_scrambling_on(0x7F));
    EXPECT_TRUE(flags_turn_scrambling_on(0x80));
    EXPECT_TRUE(flags_turn_scrambling_on(0x81));
    EXPECT_FALSE(flags_turn_scrambling_on(0x00));
    EXPECT_FALSE(flags_turn_scrambling_on(0x01));
    EXPECT_FALSE(flags_turn_scrambling_on(0x7E));
}

TEST(DriverFrame, QueueNamesUseBase36)
{
    struct Case {
        std::uint16_t network;
        const char* suffix;
    };
    const Case cases[] = {{0, "0"}, {9, "9"}, {35, "z"}, {36, "10"}, {52, "1g"}, {65535, "1ekf"}};
    for (const Case& c : cases) EXPECT_EQ(c.suffix, network_suffix(c.network)) << c.network;
    EXPECT_EQ("Taqel/Drivers/TX-1g", tx_queue_name(52));
    EXPECT_EQ("Taqel/Drivers/RX-1g", rx_queue_name(52));
}

}  // namespace
}  // namespace taq::drvframe
