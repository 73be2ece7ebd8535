// How long the host took to answer the module's requests: a histogram over
// fixed bounds, kept per company from the moment a request is registered
// to wait for its answer (as it is sent) until the answer is matched to it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace taq {

// The histogram's upper bounds, in milliseconds; an answer later than the
// last one is counted only in the total.
inline constexpr std::array<std::uint32_t, 10> kAnswerBoundsMs = {100,  250,  500,   1000,  2000,
                                                                  3000, 5000, 10000, 20000, 30000};

struct AnswerTimes {
    std::array<std::uint64_t, kAnswerBoundsMs.size()> within{};  // answers within each bound (cumulative)
    std::uint64_t count = 0;                                      // every answer
    std::uint64_t sum_ms = 0;                                     // their times added up

    void add(std::chrono::milliseconds took)
    {
        const std::uint64_t ms = took.count() < 0 ? 0 : static_cast<std::uint64_t>(took.count());
        for (std::size_t i = 0; i < kAnswerBoundsMs.size(); ++i)
            if (ms <= kAnswerBoundsMs[i]) ++within[i];
        ++count;
        sum_ms += ms;
    }
};

}  // namespace taq
