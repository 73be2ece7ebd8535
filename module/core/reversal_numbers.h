// The NSUs of the 0420 reversals: 980000-999999, and never one a day gives
// twice, also across restarts.
//
// The counter starts at 980000 + 60 * hour + minute of the start; that is a
// floor only: what a day already gave is kept in a small mark file, and a
// restart continues above the last NSU given that day. Once the counter
// passes 999999 it goes on from 980000 up to the first NSU the day gave
// (the numbers below it are free that day); when it reaches that one, the
// day has no number left and reversals wait for the next day (their retries
// keep them).
//
// Mark file layout (32 bytes, little-endian):
//   0   8  "TQREV001"
//   8   4  day, YYYYMMDD as a number
//  12   4  first NSU given that day
//  16   4  next NSU to give
//  20   4  1 once the day's numbers went past 999999 to 980000, else 0
//  24   8  FNV-1a 64 of bytes 0-23
// It is written in place before the reversal that used the number leaves:
// with the group sync the advice waits for it; without one it is flushed at
// once.
#pragma once

#include "qx_status.h"
#include "qx_sync_group.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace taq {

// Where the module keeps the mark, relative to the base directory.
constexpr const char* kReversalMarkPath = "tmp/052/estorno.nsu";
constexpr std::uint32_t kFirstReversalNsu = 980000;
constexpr std::uint32_t kLastReversalNsu = 999999;

class ReversalNumbers {
public:
    ReversalNumbers() = default;
    ~ReversalNumbers();
    ReversalNumbers(const ReversalNumbers&) = delete;
    ReversalNumbers& operator=(const ReversalNumbers&) = delete;

    // The counter's start at local time now: the floor 980000 + 60 * hour +
    // minute, or above the last number given today according to the mark at
    // path (none: nothing is kept). A damaged mark is told to the operator
    // and the floor is used.
    std::uint32_t start(const std::tm& now, const std::string& path);
    // The number for a reversal at local time now, the counter moving on;
    // none when the day has no number left (told once a day). The mark is
    // written (and noted to sync, or flushed) before the number is returned;
    // a mark that cannot be written is told once until it can, and the
    // number is given anyway: the advice is worth more than the mark.
    std::optional<std::uint32_t> next(std::uint32_t& counter, const std::tm& now, qx::SyncGroup* sync);
    // Whether the last call of next() found the day's numbers used up.
    bool exhausted() const { return exhausted_; }

private:
    void write(std::uint32_t next, qx::SyncGroup* sync);

    std::string path_;
    int fd_ = -1;
    std::uint32_t day_ = 0;     // the day of first_ (0: nothing given yet)
    std::uint32_t first_ = 0;
    bool wrapped_ = false;
    bool exhausted_ = false;
    std::uint32_t exhausted_told_ = 0;  // the day it was told
    std::string write_error_;           // the failure told, until a write succeeds
};

}  // namespace taq
