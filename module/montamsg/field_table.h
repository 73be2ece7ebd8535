// The field format table of the host messages: one row per bit (1-128)
// saying how the bit's data is framed (fixed or with an LL/LLL length
// prefix) and which characters it may hold. The builder and the splitter
// both read it; nothing else knows a field's format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace taq::hostmsg {

// Length forms. The date/time kinds are framed exactly like kFixed.
enum LengthForm : std::uint8_t {
    kFixed = 1,
    kLL = 2,
    kLLL = 3,
    kMMDD = 4,
    kHHMMSS = 5,
    kMMDDhhmmss = 6,
    kYYMM = 7,
};

// Data types. For kBinary the maximum is in bits and the wire carries two
// hexadecimal characters per byte.
enum DataType : std::uint8_t {
    kBinary = 1,
    kNumeric = 2,
    kAlpha = 3,
    kAlnumSign = 4,
    kAnyChar = 5,
    kTrack = 6,
};

struct FieldRow {
    std::uint8_t bit = 0;    // 0: no row
    std::uint8_t form = 0;
    std::uint8_t type = 0;
    std::uint16_t max = 0;
};

constexpr bool is_variable(std::uint8_t form) { return form == kLL || form == kLLL; }
constexpr std::size_t prefix_digits(std::uint8_t form) { return form == kLL ? 2 : form == kLLL ? 3 : 0; }

// Characters a fixed field occupies on the wire (binary: max/8*2).
constexpr std::size_t fixed_wire_length(const FieldRow& r)
{
    return r.type == kBinary ? r.max / 8 * 2 : r.max;
}

namespace detail {
struct Span {
    int first, last;
    std::uint8_t form, type;
    std::uint16_t max;
};

// Rows by bit ranges, in bit order.
inline constexpr Span kSpans[] = {
    {1, 1, kFixed, kBinary, 64},       {2, 2, kLL, kNumeric, 16},
    {3, 3, kFixed, kNumeric, 6},       {4, 6, kFixed, kNumeric, 12},
    {7, 7, kMMDDhhmmss, kNumeric, 10}, {8, 10, kFixed, kNumeric, 8},
    {11, 11, kFixed, kNumeric, 6},     {12, 12, kHHMMSS, kNumeric, 6},
    {13, 13, kMMDD, kNumeric, 4},      {14, 14, kYYMM, kNumeric, 4},
    {15, 17, kMMDD, kNumeric, 4},      {18, 18, kFixed, kNumeric, 4},
    {19, 24, kFixed, kNumeric, 3},     {25, 26, kFixed, kNumeric, 2},
    {27, 27, kFixed, kNumeric, 1},     {28, 31, kFixed, kAlnumSign, 9},
    {32, 33, kLL, kNumeric, 11},       {34, 34, kLL, kAnyChar, 28},
    {35, 35, kLL, kTrack, 37},         {36, 36, kLLL, kTrack, 104},
    {37, 37, kFixed, kNumeric, 12},    {38, 38, kFixed, kAlnumSign, 6},
    {39, 39, kFixed, kNumeric, 2},     {40, 40, kFixed, kAlnumSign, 3},
    {41, 41, kFixed, kAnyChar, 8},     {42, 42, kFixed, kNumeric, 15},
    {43, 43, kFixed, kAnyChar, 40},    {44, 44, kLL, kAnyChar, 25},
    {45, 45, kLL, kAnyChar, 76},       {46, 48, kLLL, kAnyChar, 999},
    {49, 50, kFixed, kAlnumSign, 3},   {51, 51, kFixed, kNumeric, 3},
    {52, 52, kFixed, kBinary, 64},     {53, 53, kLL, kAlnumSign, 80},
    {54, 54, kLL, kAnyChar, 120},      {55, 57, kLLL, kAnyChar, 999},
    {58, 58, kLL, kNumeric, 999},      {59, 60, kLLL, kAnyChar, 999},
    {61, 61, kLLL, kAlnumSign, 999},   {62, 63, kLLL, kAnyChar, 999},
    {64, 64, kFixed, kAlnumSign, 16},  {65, 65, kFixed, kBinary, 1},
    {66, 66, kFixed, kNumeric, 1},     {67, 67, kFixed, kNumeric, 2},
    {68, 70, kFixed, kNumeric, 3},     {71, 71, kFixed, kNumeric, 8},
    {72, 72, kFixed, kNumeric, 4},     {73, 73, kFixed, kNumeric, 6},
    {74, 81, kFixed, kNumeric, 10},    {82, 85, kFixed, kNumeric, 12},
    {86, 89, kFixed, kNumeric, 16},    {90, 90, kFixed, kNumeric, 42},
    {91, 91, kFixed, kAlnumSign, 1},   {92, 92, kFixed, kAlnumSign, 2},
    {93, 93, kFixed, kAlnumSign, 5},   {94, 94, kFixed, kAlnumSign, 7},
    {95, 95, kFixed, kAlnumSign, 42},  {96, 96, kFixed, kBinary, 64},
    {97, 97, kFixed, kAlnumSign, 17},  {98, 98, kFixed, kAnyChar, 25},
    {99, 99, kLL, kNumeric, 11},       {100, 100, kLL, kNumeric, 5},
    {101, 101, kLL, kAnyChar, 17},     {102, 103, kLL, kAnyChar, 28},
    {104, 104, kLLL, kAnyChar, 100},   {105, 123, kLLL, kAnyChar, 999},
    {124, 124, kLLL, kAnyChar, 16},    {125, 125, kLLL, kAnyChar, 6},
    {126, 126, kLLL, kAnyChar, 999},   {127, 127, kLLL, kNumeric, 9},
    {128, 128, kFixed, kBinary, 64},
};

constexpr std::array<FieldRow, 129> make_table()
{
    std::array<FieldRow, 129> t{};
    for (const Span& s : kSpans)
        for (int b = s.first; b <= s.last; ++b)
            t[b] = FieldRow{static_cast<std::uint8_t>(b), s.form, s.type, s.max};
    return t;
}
}  // namespace detail

// Indexed by bit number; row 0 is unused.
inline constexpr std::array<FieldRow, 129> kFieldTable = detail::make_table();

// The row of a bit, or null when the bit has none.
constexpr const FieldRow* field_row(int bit)
{
    if (bit < 1 || bit > 128 || kFieldTable[bit].bit == 0) return nullptr;
    return &kFieldTable[bit];
}

}  // namespace taq::hostmsg
