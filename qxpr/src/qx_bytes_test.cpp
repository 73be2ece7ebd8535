#include "qx_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// Every width writes its lowest byte first, exactly its own bytes, and
// reads back what it wrote.
TEST(LittleEndian, WritesLowestByteFirstAndReadsBack)
{
    std::array<std::uint8_t, 12> b{};
    b.fill(0xEE);
    qx::put_le16(b.data(), 1, 0x0102);
    EXPECT_EQ(0xEE, b[0]);
    EXPECT_EQ(0x02, b[1]);
    EXPECT_EQ(0x01, b[2]);
    EXPECT_EQ(0xEE, b[3]);
    EXPECT_EQ(0x0102, qx::get_le16(b.data() + 1));

    b.fill(0xEE);
    qx::put_le32(std::span<std::uint8_t>(b), 2, 0x01020304u);
    EXPECT_EQ(0xEE, b[1]);
    EXPECT_EQ(0x04, b[2]);
    EXPECT_EQ(0x01, b[5]);
    EXPECT_EQ(0xEE, b[6]);
    EXPECT_EQ(0x01020304u, qx::get_le32(std::span<const std::uint8_t>(b), 2));

    b.fill(0xEE);
    qx::put_le64(b.data(), 2, 0x0102030405060708ull);
    EXPECT_EQ((std::array<std::uint8_t, 12>{0xEE, 0xEE, 8, 7, 6, 5, 4, 3, 2, 1, 0xEE, 0xEE}), b);
    EXPECT_EQ(0x0102030405060708ull, qx::get_le64(std::span<const std::uint8_t>(b), 2));
    // The high bytes of every width come back whole (no sign spread).
    qx::put_le64(std::span<std::uint8_t>(b), 0, 0xFFFFFFFF80000001ull);
    EXPECT_EQ(0xFFFFFFFF80000001ull, qx::get_le64(b.data()));
    qx::put_le32(b.data(), 0xFF000080u);
    EXPECT_EQ(0xFF000080u, qx::get_le32(b.data()));
}

}  // namespace
