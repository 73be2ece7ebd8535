#include "qx_crc32c.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The published check values of CRC-32C, from both the instruction (where
// the processor has it) and the tables.
TEST(Crc32c, GivesThePublishedValues)
{
    std::array<std::uint8_t, 32> zeros{}, ones{}, up{}, down{};
    ones.fill(0xFF);
    for (std::size_t i = 0; i < 32; ++i) {
        up[i] = static_cast<std::uint8_t>(i);
        down[i] = static_cast<std::uint8_t>(31 - i);
    }
    const struct {
        std::span<const std::uint8_t> in;
        std::uint32_t crc;
    } cases[] = {
        {bytes_of("123456789"), 0xE3069283u}, {zeros, 0x8A9136AAu}, {ones, 0x62A8AB43u},
        {up, 0x46DD794Eu},                    {down, 0x113FDB5Cu},  {{}, 0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx::crc32c(0, c.in), c.crc) << c.in.size() << " bytes";
        EXPECT_EQ(qx::crc32c_portable(0, c.in), c.crc) << c.in.size() << " bytes";
    }
}

// Any length, any alignment, in one call or continued in two: the same
// value from the instruction and from the tables.
TEST(Crc32c, InstructionAndTablesAgreeAndContinue)
{
    std::mt19937 rng(7);
    std::vector<std::uint8_t> buf(300 + 8);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t n = 0; n + start <= buf.size(); n += 13) {
            const std::span<const std::uint8_t> in(buf.data() + start, n);
            const std::uint32_t whole = qx::crc32c_portable(0, in);
            ASSERT_EQ(qx::crc32c(0, in), whole) << "start " << start << ", " << n << " bytes";
            const std::size_t cut = n / 3;
            ASSERT_EQ(qx::crc32c(qx::crc32c(0, in.first(cut)), in.subspan(cut)), whole);
            ASSERT_EQ(qx::crc32c_portable(qx::crc32c_portable(0, in.first(cut)), in.subspan(cut)), whole);
        }
}

}  // namespace
