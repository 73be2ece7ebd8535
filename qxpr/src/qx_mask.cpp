#include "qx_mask.h"

#include <cstring>

namespace qx {

namespace {

// Fewer digits than this before a track anchor are no card number.
constexpr std::size_t kTrackMinDigits = 10;
// Masked before the last four digits when a number's start is unknown.
constexpr std::size_t kGluedWindow = kPanMaxLength - kPanShownFirst - kPanShownLast;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits that end right before position end.
std::size_t digits_before(const char* d, std::size_t end)
{
    std::size_t k = 0;
    while (k < end && is_digit(d[end - 1 - k])) ++k;
    return k;
}

// The number whose digits are d[end - count, end): masked as a PAN when it
// stands alone, else the window before its last four digits.
void mask_number_ending_at(char* d, std::size_t end, std::size_t count)
{
    if (count <= kPanMaxLength) {
        mask_pan(d + end - count, count);
        return;
    }
    std::memset(d + end - kPanShownLast - kGluedWindow, '*', kGluedWindow);
}

}  // namespace

void mask_pan(char* pan, std::size_t n)
{
    if (pan == nullptr) return;
    if (n <= kPanShownFirst + kPanShownLast) {
        std::memset(pan, '*', n);
        return;
    }
    std::memset(pan + kPanShownFirst, '*', n - kPanShownFirst - kPanShownLast);
}

std::string mask_pan(std::string_view pan)
{
    std::string out(pan);
    mask_pan(out.data(), out.size());
    return out;
}

bool mask_track_number(char* d, std::size_t n, std::size_t at)
{
    if (d == nullptr || at >= n) return false;
    if (d[at] == '=') {
        const std::size_t count = digits_before(d, at);
        if (count < kTrackMinDigits) return false;
        mask_number_ending_at(d, at, count);
        return true;
    }
    if (d[at] != '^') return false;
    // Track 1: blanks may pad the number up to the '^'.
    std::size_t end = at;
    while (end > 0 && d[end - 1] == ' ') --end;
    const std::size_t count = digits_before(d, end);
    if (count == 0) return false;
    const std::size_t start = end - count;
    const bool after_format_code = start > 0 && d[start - 1] == 'B';
    if (!after_format_code && at - start < kPanShownFirst) return false;
    mask_number_ending_at(d, end, count);
    return true;
}

void mask_track_numbers(char* d, std::size_t n)
{
    if (d == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (d[i] == '=' || d[i] == '^') mask_track_number(d, n, i);
    }
}

void mask_card_numbers(char* d, std::size_t n)
{
    if (d == nullptr) return;
    mask_track_numbers(d, n);
    std::size_t i = 0;
    while (i < n) {
        if (!is_digit(d[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && is_digit(d[j])) ++j;
        // Digits next to a '*' are what a track mask left of a number.
        const bool beside_mask = (i > 0 && d[i - 1] == '*') || (j < n && d[j] == '*');
        if (j - i >= kPanMinLength && j - i <= kPanMaxLength && !beside_mask) mask_pan(d + i, j - i);
        i = j;
    }
}

std::string mask_card_numbers(std::string_view text)
{
    std::string out(text);
    mask_card_numbers(out.data(), out.size());
    return out;
}

}  // namespace qx
