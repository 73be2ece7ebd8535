// Byte-level pieces of the transaction log: scrambling, NSU forms, headers.
#include "nbibllog/nbibllog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <random>
#include <tuple>

namespace taq::nbibllog {
namespace {

// Copies the characters of s into a byte vector with no terminator.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(LogScramble, RoundTripsDigitRegionsOfEveryLength)
{
    // A fixed seed makes every run use the same random regions.
    std::mt19937 rng(7);
    // Lengths 1 and 2 cover the case where the swap pass does nothing. Longer lengths reach steps
    // 1 to 3 as the middle byte varies.
    for (std::size_t n = 1; n <= 20; ++n) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<std::uint8_t> r(n);
            r[0] = static_cast<std::uint8_t>('0' + rng() % 10);
            // Bytes after the first take any value, including ones that wrap round modulo 256 in
            // the value pass.
            for (std::size_t k = 1; k < n; ++k) r[k] = static_cast<std::uint8_t>(rng());
            auto s = r;
            scramble_region(s);
            EXPECT_EQ(s[0], 'a' + (r[0] - '0'));
            unscramble_region(s);
            ASSERT_EQ(s, r) << "length " << n;
        }
    }
}

TEST(LogScramble, CardNumberIsHiddenAndRestored)
{
    // Sixteen digits followed by padding spaces; the leading digit makes the whole region, padding
    // included, get scrambled.
    auto r = bytes("4111111111111111    ");
    auto s = r;
    scramble_region(s);
    // No run of four plain '1' bytes may survive scrambling.
    EXPECT_EQ(std::string(s.begin(), s.end()).find("1111"), std::string::npos);
    unscramble_region(s);
    EXPECT_EQ(s, r);
}

TEST(LogScramble, RegionsNotStartingWithADigitStayAsTheyAre)
{
    // A leading space, a letter and an empty region all fail the leading-digit test.
    for (std::string_view text : {" 4111111111111111   ", "X111", ""}) {
        auto r = bytes(text);
        auto s = r;
        scramble_region(s);
        EXPECT_EQ(s, r);
    }
    auto plain = bytes("0123 not scrambled");
    plain[0] = 'z';   // unscrambling needs 'a'-'j'
    auto u = plain;
    unscramble_region(u);
    EXPECT_EQ(u, plain);
}

// Holds the inputs of one nsu_for_index call, the expected status, and the NSU text the call must
// leave behind, on errors as well.
struct NsuCase {
    std::uint32_t flags;
    std::uint64_t index;
    std::uint32_t offset;
    int day;
    QxStatus status;
    const char* nsu;
};

TEST(LogNsu, FormsByFileMode)
{
    // Day 7 cases step through the prefixes 07, 38, 69 and 94-99; index 89999 gives 8 + 91 = 99,
    // or 999999, and 90000 runs out. In 500K mode the exhaustion text follows the offset: 500000
    // below the half and 000000 otherwise, including 200000 + 900000 = 1100000. The 1M cases cover
    // the refused wrap onto zero, the NSU right after it, and an index past 999999, which returns
    // the offset as 004321.
    const NsuCase cases[] = {
        {0, 1, 0, 7, QX_OK, "070001"},
        {0, 9999, 0, 7, QX_OK, "079999"},
        {0, 10000, 0, 7, QX_OK, "380000"},
        {0, 20000, 0, 7, QX_OK, "690000"},
        {0, 30000, 0, 7, QX_OK, "940000"},
        {0, 89999, 0, 7, QX_OK, "999999"},
        {0, 90000, 0, 7, QX_ENOBUFS, "000000"},
        {0, 15001, 0, 31, QX_OK, "625001"},
        {kFlag500K, 1, 500000, 7, QX_OK, "500001"},
        {kFlag500K, 499999, 0, 7, QX_OK, "499999"},
        {kFlag500K, 500000, 500000, 7, QX_ENOBUFS, "000000"},
        {kFlag500K, 500000, 0, 7, QX_ENOBUFS, "500000"},
        // an upper-half offset carries the NSU past six digits first
        {kFlag500K, 200000, 900000, 7, QX_ENOBUFS, "000000"},
        {kFlag1M, 10, 999990, 7, QX_EAGAIN, "000000"},
        {kFlag1M, 11, 999990, 7, QX_OK, "000001"},
        {kFlag1M, 999999, 0, 7, QX_OK, "999999"},
        {kFlag1M, 1000000, 4321, 7, QX_ENOBUFS, "004321"},
    };
    // The NSU is compared on error results too.
    for (const auto& c : cases) {
        std::string nsu;
        EXPECT_EQ(nsu_for_index(c.flags, c.index, c.offset, c.day, nsu), c.status) << c.index << " " << c.flags;
        EXPECT_EQ(nsu, c.nsu) << c.index << " " << c.flags;
    }
}

TEST(LogNsu, BackToIndexAndRefusals)
{
    // The expected index is compared only when the status is QX_OK.
    struct Case {
        std::uint32_t flags;
        const char* nsu;
        std::uint32_t offset;
        int day;
        QxStatus status;
        std::uint64_t index;
    } cases[] = {
        {0, "380005", 0, 7, QX_OK, 10005},
        {0, "380005", 0, 8, QX_EACCES, 0},
        {0, "070001", 0, 7, QX_OK, 1},
        {0, "690000", 0, 7, QX_OK, 20000},
        {0, "999999", 0, 7, QX_OK, 89999},
        {0, "120001", 0, 7, QX_EACCES, 0},
        {kFlag500K, "500001", 500000, 7, QX_OK, 1},
        {kFlag500K, "500000", 500000, 7, QX_EACCES, 0},
        {kFlag1M, "000001", 999990, 7, QX_OK, 11},
        {kFlag1M, "999995", 999990, 7, QX_OK, 5},
        {0, "12a456", 0, 7, QX_EINVAL, 0},
        {0, "123", 0, 7, QX_EINVAL, 0},
    };
    for (const auto& c : cases) {
        std::uint64_t index = 0;
        EXPECT_EQ(index_for_nsu(c.flags, c.nsu, c.offset, c.day, index), c.status) << c.nsu;
        if (c.status == QX_OK) EXPECT_EQ(index, c.index) << c.nsu;
    }
    // Every NSU of a day maps back to its index.
    for (std::uint64_t i : {1ull, 9999ull, 10000ull, 29999ull, 30000ull, 55555ull, 89999ull}) {
        std::string nsu;
        std::uint64_t back = 0;
        // On day 31 the third day-based prefix is 93, just below the fixed 94, and the chosen
        // indices sit on each block edge.
        ASSERT_EQ(nsu_for_index(0, i, 0, 31, nsu), QX_OK);
        ASSERT_EQ(index_for_nsu(0, nsu, 0, 31, back), QX_OK) << nsu;
        EXPECT_EQ(back, i);
    }
}

// Builds a date-only tm with every other field zero; build_header reads only day, month and year.
std::tm day(int y, int m, int d)
{
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    return t;
}

TEST(LogHeader, LayoutAndRoundTrip)
{
    // kFlag500K makes the header carry the offset marks; 15000 and 214 are values to find again in
    // the bytes.
    const auto h = build_header(kFlag500K | kFlagCompany, 500000, 15000, 214, day(2026, 3, 7));
    ASSERT_EQ(h.size(), 120u);
    // The date occupies bytes 0-7, the type 9-12, and the marks and offset 14-26. Little-endian
    // words follow, with their low bytes at 27, 31, 35 and 39.
    EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "07/03/26");
    // Byte 8 stays zero because the NUL that snprintf wrote is not copied.
    EXPECT_EQ(h[8], 0);
    EXPECT_EQ(std::string(h.begin() + 9, h.begin() + 13), "0200");
    EXPECT_EQ(std::string(h.begin() + 14, h.begin() + 17), "###");
    EXPECT_EQ(std::string(h.begin() + 17, h.begin() + 23), "500000");
    EXPECT_EQ(h[23], 0);
    EXPECT_EQ(std::string(h.begin() + 24, h.begin() + 27), "###");
    EXPECT_EQ(h[27], 1);
    // This is the low byte of the combined flag word.
    EXPECT_EQ(h[31], 0x11);
    // 15000 needs two bytes, read little-endian.
    EXPECT_EQ(h[35] | (h[36] << 8), 15000);
    EXPECT_EQ(h[39], 214);
    // The unused bytes from 43 to 99 stay zero.
    for (std::size_t k = 43; k < 100; ++k) EXPECT_EQ(h[k], 0) << k;

    const HeaderInfo info = parse_header(h);
    EXPECT_EQ(info.state, HeaderState::valid);
    EXPECT_EQ(info.flags, kFlag500K | kFlagCompany);
    EXPECT_EQ(info.nsu_offset, 500000u);
    EXPECT_EQ(info.index_base, 15000u);
    EXPECT_EQ(info.record_size, 214u);

    // A daily file carries no offset marks.
    const auto d = build_header(0, 0, 0, 214, day(2026, 3, 7));
    // Without kFlag500K or kFlag1M, the mark and offset bytes stay zero.
    EXPECT_EQ(d[14], 0);
    EXPECT_EQ(d[17], 0);
}

TEST(LogHeader, DamagedOldAndEmptyHeaders)
{
    const auto good = build_header(0, 0, 0, 214, day(2026, 3, 7));

    auto flipped = good;
    flipped[50] ^= 1;   // a byte covered by the check value
    EXPECT_EQ(parse_header(flipped).state, HeaderState::damaged);

    auto bad_date = good;
    bad_date[0] = 'x';
    // An 'x' breaks the DD/MM/YY shape, which counts as damage, not as an empty header.
    EXPECT_EQ(parse_header(bad_date).state, HeaderState::damaged);

    // A record size of 0 would make every slot computation divide by zero.
    auto zero_size = build_header(0, 0, 0, 0, day(2026, 3, 7));
    EXPECT_EQ(parse_header(zero_size).state, HeaderState::damaged);

    auto wrong_type = good;
    std::memcpy(wrong_type.data() + 9, "0300", 4);
    // An unknown type and a buffer one byte short of 120 both read as empty rather than damaged.
    EXPECT_EQ(parse_header(wrong_type).state, HeaderState::empty);
    EXPECT_EQ(parse_header(std::span(good).first(119)).state, HeaderState::empty);

    // Version 0: a 500K file when both marks and an offset of 0 or 500000 are present.
    std::vector<std::uint8_t> old(120, 0);
    std::memcpy(old.data(), "07/03/26", 8);
    std::memcpy(old.data() + 9, "0100", 4);
    std::memcpy(old.data() + 14, "###500000", 9);
    std::memcpy(old.data() + 24, "###", 3);
    // The version bytes are left zero, so this reads as version 0 and no digest is checked.
    HeaderInfo info = parse_header(old);
    EXPECT_EQ(info.state, HeaderState::old_format);
    EXPECT_EQ(info.flags, kFlag500K);
    EXPECT_EQ(info.nsu_offset, 500000u);
    // An offset other than 0 or 500000 keeps the header old-format but drops the 500K mode.
    std::memcpy(old.data() + 17, "123456", 6);
    info = parse_header(old);
    EXPECT_EQ(info.state, HeaderState::old_format);
    EXPECT_EQ(info.flags, 0u);
}

TEST(LogHeader, ArbitraryBytesNeverCrash)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        // Lengths 0 to 129 fall on both sides of the 120-byte header size.
        std::vector<std::uint8_t> b(rng() % 130);
        for (auto& c : b) c = static_cast<std::uint8_t>(rng());
        // Half of the buffers long enough get a valid type, so parsing reaches the date, version
        // and digest checks.
        if (b.size() >= 13 && i % 2) std::memcpy(b.data() + 9, "0200", 4);
        (void)parse_header(b);
    }
}

TEST(LogEstablishment, KeysAreNormalised)
{
    // As these cases show, spaces are removed and the digits are left-padded with zeros to
    // fifteen. All-space input or sixteen digits give an empty key.
    EXPECT_EQ(normalise_establishment("1234           "), "000000000001234");
    EXPECT_EQ(normalise_establishment("000000000001234"), "000000000001234");
    EXPECT_EQ(normalise_establishment("  12 34"), "000000000001234");
    EXPECT_EQ(normalise_establishment("               "), "");
    EXPECT_EQ(normalise_establishment("1234567890123456"), "");
}

}  // namespace
}  // namespace taq::nbibllog

namespace taq::nbibllog {
namespace {

// Sets TZ for a test and puts the old value back afterwards.
class ScopedZone {
public:
    ScopedZone()
    {
        // Records whether TZ was set at all, because an unset TZ has to be restored by unsetting
        // it rather than by setting it empty.
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) saved_ = old;
    }
    ~ScopedZone()
    {
        // Restores the saved TZ or removes it, then tzset makes the C library read the zone again.
        if (had_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // Copying is deleted so the saved value is restored only once.
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;
    // tzset after setenv makes mktime and localtime_r use the new zone at once.
    void set(const char* zone)
    {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

// The hour cache must give what mktime gives, across the daylight-saving
// changes of the zones the switch runs in and for days a month lacks.
TEST(LocalHourCacheTest, AgreesWithMktimeAroundOffsetChanges)
{
    struct Case {
        const char* zone;
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {"America/Sao_Paulo", 2018, 11, 4, 0, 30, 5},    // the hour that did not exist
        {"America/Sao_Paulo", 2018, 11, 4, 1, 0, 0},
        {"America/Sao_Paulo", 2019, 2, 16, 23, 59, 59},  // the hour lived twice
        {"America/Sao_Paulo", 2019, 2, 17, 0, 0, 1},
        {"America/Sao_Paulo", 2024, 6, 31, 10, 0, 0},    // 31 June: 1 July
        {"America/New_York", 2024, 3, 10, 2, 15, 0},
        {"America/New_York", 2024, 3, 10, 3, 15, 0},
        {"America/New_York", 2024, 11, 3, 1, 45, 30},
        {"Australia/Lord_Howe", 2024, 10, 6, 2, 45, 0},   // half an hour ahead at 02:00
        {"Australia/Lord_Howe", 2024, 10, 6, 2, 15, 0},
        {"Australia/Lord_Howe", 2024, 4, 7, 1, 45, 0},    // half an hour back at 02:00
        {"Australia/Lord_Howe", 2024, 4, 7, 1, 15, 0},
        {"UTC", 2024, 2, 29, 12, 0, 0},
    };
    // One guard for the whole loop puts the original TZ back after the last zone.
    ScopedZone zone;
    for (const Case& c : cases) {
        zone.set(c.zone);
        // A fresh cache for each zone keeps entries from an earlier zone out of the comparison.
        LocalHourCache cache;
        for (int pass = 0; pass < 2; ++pass) {   // computed, then remembered
            std::tm t{};
            t.tm_year = c.year - 1900;
            t.tm_mon = c.month - 1;
            t.tm_mday = c.day;
            t.tm_hour = c.hour;
            t.tm_min = c.minute;
            t.tm_sec = c.second;
            // The value -1 leaves the daylight-saving choice to mktime and to the cache alike.
            t.tm_isdst = -1;
            std::tm expected = t;
            // mktime normalises expected in place. The checks below require to_epoch to normalise
            // t the same way, including 31 June to 1 July.
            const std::time_t want = std::mktime(&expected);
            std::time_t got = 0;
            ASSERT_TRUE(cache.to_epoch(t, got));
            EXPECT_EQ(got, want) << c.zone << " " << c.year << "-" << c.month << "-" << c.day << " " << c.hour;
            EXPECT_EQ(t.tm_mday, expected.tm_mday);
            EXPECT_EQ(t.tm_mon, expected.tm_mon);
            EXPECT_EQ(t.tm_hour, expected.tm_hour);
            EXPECT_EQ(t.tm_min, expected.tm_min);
        }
    }
}


// The quarter-hour cache of local times must give what localtime_r gives,
// second by second across offset changes, in zones whose offsets are whole
// hours, half and three-quarter hours, and in a year when a zone's offset
// had seconds in it (the cache then asks every time).
TEST(LocalHourCacheTest, LocalTimesAgreeWithLocaltimeAroundOffsetChanges)
{
    struct Case {
        const char* zone;
        std::time_t around;   // an offset change (or any instant) to walk across
    };
    const Case cases[] = {
        {"America/Sao_Paulo", 1541300400},   // 2018-11-04 03:00 UTC: clocks skip 00:00-01:00
        {"America/Sao_Paulo", 1550368800},   // 2019-02-17 02:00 UTC: 23:00-00:00 lived twice
        {"America/New_York", 1710054000},    // 2024-03-10 07:00 UTC
        {"America/New_York", 1730613600},    // 2024-11-03 06:00 UTC
        {"Asia/Kolkata", 1718000000},        // +05:30
        {"Asia/Kathmandu", 1718000000},      // +05:45
        {"Australia/Lord_Howe", 1712415600}, // 2024-04-07: a half-hour change
        {"America/Sao_Paulo", -2000000000},  // 1906: local mean time, -03:06:28
        {"UTC", 1718000000},
    };
    ScopedZone zone;
    for (const Case& c : cases) {
        zone.set(c.zone);
        LocalHourCache cache;
        // Walks from 3700 seconds before to 3700 seconds after in steps of 7, so samples land at
        // varying seconds of each quarter hour on both sides of the change.
        for (std::time_t t = c.around - 3700; t <= c.around + 3700; t += 7) {
            std::tm want{};
            // localtime_r is the reference, and the cache must match it in every field, including
            // isdst, weekday and day of year.
            ASSERT_NE(nullptr, localtime_r(&t, &want));
            const std::tm got = cache.to_local(t);
            // ASSERT stops each case at its first mismatch and reports the zone and the instant.
            ASSERT_EQ(std::make_tuple(want.tm_year, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min, want.tm_sec,
                                      want.tm_isdst, want.tm_wday, want.tm_yday),
                      std::make_tuple(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec,
                                      got.tm_isdst, got.tm_wday, got.tm_yday))
                << c.zone << " at " << t;
        }
    }
}

}  // namespace
}  // namespace taq::nbibllog
