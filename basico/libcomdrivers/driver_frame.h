// The frame exchanged with a host driver on its transmit and receive queues,
// and the keyless scrambling of the host message inside it.
//
//   offset 0  1 byte   flags: sent frames carry the caller's type value, with
//                      bit 7 set while scrambling is on; in received frames
//                      bit 7 means the message is scrambled and 0x7F turns
//                      scrambling on (that frame itself is not scrambled)
//   offset 1  8 bytes  header supplied by the caller
//   offset 9  n bytes  host message
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace taq::drvframe {

constexpr std::size_t kFlagsOffset = 0;
constexpr std::size_t kHeaderOffset = 1;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMessageOffset = 9;
// Bytes in front of the host message.
constexpr std::size_t kFrameHeaderSize = kMessageOffset;

constexpr std::uint8_t kScrambledBit = 0x80;
// Flags value of a received frame that turns scrambling on.
constexpr std::uint8_t kScrambleOnFlags = 0x7F;

// The swap pass of the scrambling; it is its own inverse.
void swap_pass(std::uint8_t* p, std::size_t n);
// Scrambles n message bytes in place: chains every byte into the previous
// result, then runs the swap pass.
void scramble(std::uint8_t* p, std::size_t n);
// Reverses scramble.
void unscramble(std::uint8_t* p, std::size_t n);

// Scrambling mode that a received flags byte selects: on for bit 7 or 0x7F.
constexpr bool flags_turn_scrambling_on(std::uint8_t flags)
{
    return (flags & kScrambledBit) != 0 || flags == kScrambleOnFlags;
}

// Network number in base 36 as used in queue names: lower-case digits, no
// leading zeros ("1g" for 52, "0" for 0).
std::string network_suffix(std::uint16_t network);
// "Taqel/Drivers/TX-<suffix>" and "Taqel/Drivers/RX-<suffix>".
std::string tx_queue_name(std::uint16_t network);
std::string rx_queue_name(std::uint16_t network);

}  // namespace taq::drvframe
