// FNV-1a, 64 bits: the check value of the small mark files (NSU marks,
// reversal numbers), which only has to tell a whole file from a torn or
// overwritten one.
#pragma once

#include <cstdint>
#include <span>

namespace qx {

inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace qx
