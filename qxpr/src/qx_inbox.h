// In-process message queues (test channels and local producers): the first
// waiting message taken into a caller's buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qx {

// Removes the first message of q and copies it into buf, cut to buf's size;
// returns the bytes copied, 0 when q is empty.
inline std::size_t pop_front_into(std::deque<std::vector<std::uint8_t>>& q, std::span<std::uint8_t> buf)
{
    if (q.empty()) return 0;
    std::vector<std::uint8_t> r = std::move(q.front());
    q.pop_front();
    const std::size_t n = std::min(r.size(), buf.size());
    std::copy_n(r.begin(), n, buf.begin());
    return n;
}

}  // namespace qx
