/*
 * Scrambles and unscrambles a host message in place without a key, and builds the base-36 queue
 * names of a network. scramble chains each byte into the previous output and then runs swap_pass;
 * unscramble runs the same swap_pass first, since it undoes itself, and then unwinds the chain.
 */
#include "libcomdrivers/driver_frame.h"

#include <utility>

namespace taq::drvframe {

namespace {
constexpr std::uint8_t kXor = 0x35;
constexpr std::uint8_t kAdd = 0x29;
}  // namespace

// Swaps the pairs (i, last + 1 - i) for i = 1, 1 + step, and so on below mid. Index 0 and mid
// never move, so a second run finds the same step and swaps the same pairs back. With n = 5 only
// indexes 1 and 4 swap, since any step takes i to 2 or beyond.
void swap_pass(std::uint8_t* p, std::size_t n)
{
    if (n < 2) return;
    const std::size_t last = n - 1;
    const std::size_t mid = last / 2;
    // The byte at mid never moves, so scrambling and unscrambling agree on
    // the step.
    const std::size_t step = static_cast<std::size_t>(p[mid] % 5) + 1;
    std::size_t i = 1;
    std::size_t j = last;
    while (i < mid) {
        if (j != mid) std::swap(p[i], p[j]);
        i += step;
        j -= step;  // i + j == last + 1, so j stays above mid while i < mid
    }
}

void scramble(std::uint8_t* p, std::size_t n)
{
    std::uint8_t r = 0;
    for (std::size_t k = 0; k < n; ++k) {
        r = static_cast<std::uint8_t>(static_cast<std::uint8_t>((p[k] ^ kXor) + kAdd) ^ r);
        p[k] = r;
    }
    swap_pass(p, n);
}

void unscramble(std::uint8_t* p, std::size_t n)
{
    swap_pass(p, n);
    std::uint8_t prev = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t c = p[k];
        // prev is the scrambled byte, not the recovered one, matching the chain value r in
        // scramble.
        p[k] = static_cast<std::uint8_t>(static_cast<std::uint8_t>((c ^ prev) - kAdd) ^ kXor);
        prev = c;
    }
}

std::string network_suffix(std::uint16_t network)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char tmp[8];
    std::size_t k = 0;
    unsigned v = network;
    // The do loop yields "0" for network 0. Digits come out lowest first and are reversed below.
    do {
        tmp[k++] = kDigits[v % 36];
        v /= 36;
    } while (v != 0);
    std::string out;
    while (k > 0) out.push_back(tmp[--k]);
    return out;
}

std::string tx_queue_name(std::uint16_t network) { return "Taqel/Drivers/TX-" + network_suffix(network); }
std::string rx_queue_name(std::uint16_t network) { return "Taqel/Drivers/RX-" + network_suffix(network); }

}  // namespace taq::drvframe
