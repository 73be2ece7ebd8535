// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected): with the
// processor's crc32 instruction where it has one, else from tables; both give
// the same value for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qx {

// Continues crc (0 to start; the result of an earlier call to go on) over
// bytes. crc32c({}, "123456789") is 0xE3069283.
std::uint32_t crc32c(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The same value computed without the processor's instruction (what
// crc32c gives on a processor without it).
std::uint32_t crc32c_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// True when crc32c uses the processor's instruction.
bool crc32c_in_hardware();

}  // namespace qx
