// Byte-level pieces of the log: record scrambling, NSU forms, headers and
// operation dates.
#include "nbibllog/log_internal.h"
#include "rot_aux/dates.h"

#include <mbedtls/sha512.h>

#include <cstdio>
#include <cstring>

namespace taq::nbibllog {

using detail::get_le32;
using detail::put_le32;

namespace {

// Exchanges positions 1, 1 + step, ... with n - 1, n - 1 - step, ... below
// the middle; the middle byte never moves, so the step can be recomputed
// from it after the value pass has been undone.
void swap_pass(std::span<std::uint8_t> r)
{
    const std::size_t n = r.size();
    if (n < 3) return;
    // Regions shorter than three bytes have no pair on both sides of a middle byte, so they are
    // left as they are.
    const std::size_t mid = (n - 1) / 2;
    // The step is always 1, 2 or 3.
    const std::size_t step = r[mid] % 3 + 1;
    // i + j stays equal to n, so j stays above mid while i < mid and no two swapped pairs overlap;
    // running the pass twice restores the region. With n = 8 and step 1 it swaps 1 with 7, then 2
    // with 6.
    std::size_t i = 1, j = n - 1;
    while (i < mid) {
        if (j != mid) std::swap(r[i], r[j]);
        i += step;
        if (j < step) break;
        j -= step;
    }
}

}  // namespace

void scramble_region(std::span<std::uint8_t> r)
{
    // Only a region led by a decimal digit is scrambled. That digit keys the value pass and,
    // turned into 'a'-'j', marks the region as scrambled for unscramble_region.
    if (r.empty() || r[0] < '0' || r[0] > '9') return;
    // The swap pass runs before the value pass, so the middle byte it reads is still the plain
    // one.
    swap_pass(r);
    const std::uint8_t d = static_cast<std::uint8_t>(r[0] - '0');
    r[0] = static_cast<std::uint8_t>('a' + d);
    std::uint8_t prev = d;
    for (std::size_t k = 1; k < r.size(); ++k) {
        // Each output byte chains on the previous output byte. With d = 4 and r[1] = '1' (0x31): 0
        // + 0x31 + 1 = 0x32, xor 0x13 gives 0x21, and adding 0x68 gives 0x89, all modulo 256.
        std::uint8_t s = static_cast<std::uint8_t>((((prev ^ d) + r[k] + 1) ^ 0x13) + 0x68);
        r[k] = s;
        prev = s;
    }
}

void unscramble_region(std::span<std::uint8_t> r)
{
    // Any region led by 'a'-'j' is taken as scrambled; every other region, including an empty one,
    // is returned untouched.
    if (r.empty() || r[0] < 'a' || r[0] > 'j') return;
    const std::uint8_t d = static_cast<std::uint8_t>(r[0] - 'a');
    r[0] = static_cast<std::uint8_t>('0' + d);
    std::uint8_t prev = d;
    for (std::size_t k = 1; k < r.size(); ++k) {
        const std::uint8_t c = r[k];
        // Undoes the scramble's steps in reverse order. The chain uses the scrambled byte c,
        // because the scrambler chained on its own output.
        r[k] = static_cast<std::uint8_t>(((c - 0x68) ^ 0x13) - (prev ^ d) - 1);
        prev = c;
    }
    // Runs last, once the middle byte is plain again, so it recomputes the same step; being its
    // own inverse, it puts every byte back.
    swap_pass(r);
}

namespace {

// Six decimal digits of v (below 1000000), built by hand: every insert
// forms one.
std::string six_digits(unsigned v)
{
    std::string out(6, '0');
    // Fills from the right. Any digits above the sixth are dropped.
    for (int k = 5; k >= 0; --k, v /= 10) out[static_cast<std::size_t>(k)] = static_cast<char>('0' + v % 10);
    return out;
}

}  // namespace

QxStatus nsu_for_index(std::uint32_t flags, std::uint64_t index, std::uint32_t offset, int day, std::string& nsu)
{
    // In 1M mode the NSU wraps modulo 1000000 from the offset. In 500K mode it counts up from the
    // offset without wrapping. The daily form puts the day in the first two digits.
    if (flags & kFlag1M) {
        if (index > 999999) {
            // On exhaustion, nsu still receives a definite value, the reduced offset, together
            // with the error.
            nsu = six_digits(offset % 1000000u);
            return QX_ENOBUFS;
        }
        const auto v = static_cast<unsigned>((index + offset) % 1000000u);
        // A wrap onto zero is refused rather than handed out. Index 10 with offset 999990 gives
        // 1000000 % 1000000 = 0, while index 11 gives 000001.
        if (v == 0) {
            nsu = "000000";
            return QX_EAGAIN;
        }
        nsu = six_digits(v);
    } else if (flags & kFlag500K) {
        // An offset in the upper half would carry the NSU past six digits
        // before the index runs out: that is exhaustion too.
        if (index > 499999 || index + offset > 999999) {
            nsu = offset < 500000 ? "500000" : "000000";
            return QX_ENOBUFS;
        }
        nsu = six_digits(static_cast<unsigned>(index + offset));
    } else {
        if (index > 89999 || day < 1 || day > 31) {
            nsu = "000000";
            return QX_ENOBUFS;
        }
        // Two digits of day and ten-thousands, four of the rest.
        const auto i = static_cast<unsigned>(index);
        // Indices below 30000 use the prefixes day, day + 31 and day + 62, which reach at most 93
        // on day 31. From 30000 on, the prefix is 94 to 99, so the two ranges never meet. Index
        // 15001 on day 31 gives prefix 62 and NSU 625001.
        const unsigned prefix = i < 30000 ? static_cast<unsigned>(day) + 31 * (i / 10000) : i / 10000 + 91;
        nsu = six_digits(prefix * 10000 + i % 10000);
    }
    return QX_OK;
}

QxStatus index_for_nsu(std::uint32_t flags, std::string_view nsu, std::uint32_t offset, int day,
                       std::uint64_t& index)
{
    // Only the first six characters are read; anything after them is ignored.
    if (nsu.size() < 6) return QX_EINVAL;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        if (nsu[k] < '0' || nsu[k] > '9') return QX_EINVAL;
        v = v * 10 + static_cast<std::uint32_t>(nsu[k] - '0');
    }
    if (flags & kFlag1M) {
        const std::uint64_t off = offset % 1000000u;
        // Reverses the modular addition: with offset 999990, NSU 000001 gives 1 + 1000000 - 999990
        // = 11.
        index = v >= off ? v - off : v + 1000000u - off;
        return QX_OK;
    }
    if (flags & kFlag500K) {
        // An NSU at or below the offset is refused, so index 0 never maps back.
        if (offset >= v) return QX_EACCES;
        index = v - offset;
        return QX_OK;
    }
    // The prefix is matched against the three day-based blocks, then against the fixed 94-99
    // range. A prefix that fits none of them, such as 12 on day 7, is refused.
    const std::uint32_t p = v / 10000, n = v % 10000;
    const auto d = static_cast<std::uint32_t>(day);
    if (p == d) index = n;
    else if (p == d + 31) index = 10000 + n;
    else if (p == d + 62) index = 20000 + n;
    else if (p >= 94) index = (p - 91) * 10000ull + n;
    else return QX_EACCES;
    return QX_OK;
}

namespace {

void digest20(std::span<const std::uint8_t> first100, std::uint8_t out[header::kDigestSize])
{
    // SHA-512 yields 64 bytes; only the first kDigestSize are kept as the check value.
    unsigned char full[64];
    mbedtls_sha512_ret(first100.data(), first100.size(), full, 0);
    std::memcpy(out, full, header::kDigestSize);
}

bool is_6digits(std::span<const std::uint8_t> b, std::size_t off, std::uint32_t& v)
{
    // Reads b[off] to b[off + 5] unchecked, so callers must pass a span at least header::kSize
    // long.
    v = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        if (b[off + k] < '0' || b[off + k] > '9') return false;
        v = v * 10 + (b[off + k] - '0');
    }
    return true;
}

bool date_parses(std::span<const std::uint8_t> b)
{
    // "DD/MM/YY"
    auto dig = [&](std::size_t k) { return b[k] >= '0' && b[k] <= '9'; };
    // Only the DD/MM/YY shape and the ranges day 1-31 and month 1-12 are checked, so 31/02 still
    // passes.
    if (!dig(0) || !dig(1) || b[2] != '/' || !dig(3) || !dig(4) || b[5] != '/' || !dig(6) || !dig(7)) return false;
    const int day = (b[0] - '0') * 10 + (b[1] - '0');
    const int month = (b[3] - '0') * 10 + (b[4] - '0');
    return day >= 1 && day <= 31 && month >= 1 && month <= 12;
}

}  // namespace

std::vector<std::uint8_t> build_header(std::uint32_t flags, std::uint32_t nsu_offset, std::uint32_t index_base,
                                       std::uint32_t record_size, const std::tm& created)
{
    std::vector<std::uint8_t> h(header::kSize, 0);
    char date[16];
    // Each field is reduced modulo 100, so the text is exactly eight characters; tm_year 126
    // becomes 26. The NUL that snprintf writes lands in date[8] and is not copied.
    std::snprintf(date, sizeof date, "%02d/%02d/%02d", created.tm_mday % 100, (created.tm_mon + 1) % 100,
                  created.tm_year % 100);
    std::memcpy(h.data() + header::kDate, date, 8);
    std::memcpy(h.data() + header::kType, "0200", 4);
    // Only the 500K and 1M modes write the marks and the offset; a daily header keeps zeros there.
    if (flags & (kFlag500K | kFlag1M)) {
        char off[16];
        std::snprintf(off, sizeof off, "%06u", nsu_offset % 1000000u);
        std::memcpy(h.data() + header::kMark1, "###", 3);
        std::memcpy(h.data() + header::kOffset, off, 6);
        std::memcpy(h.data() + header::kMark2, "###", 3);
    }
    put_le32(h, header::kVersion, 1);
    put_le32(h, header::kFlags, flags);
    put_le32(h, header::kIndexBase, index_base);
    put_le32(h, header::kRecordSize, record_size);
    // The digest is taken after every other field is written, so it reflects their final bytes.
    digest20(std::span(h).first(header::kDigested), h.data() + header::kDigest);
    return h;
}

HeaderInfo parse_header(std::span<const std::uint8_t> b)
{
    HeaderInfo info;
    // Short input or an unknown type returns info untouched from its default state, which callers
    // see as an empty header rather than a damaged one.
    if (b.size() < header::kSize) return info;
    b = b.first(header::kSize);
    if (std::memcmp(b.data() + header::kType, "0200", 4) != 0 && std::memcmp(b.data() + header::kType, "0100", 4) != 0)
        return info;
    if (!date_parses(b)) {
        info.state = HeaderState::damaged;
        return info;
    }
    const std::uint32_t version = get_le32(b, header::kVersion);
    // A version 0 header has no check value and is not verified. The only thing recovered from it
    // is the 500K mode, and only with both marks and an offset of exactly 0 or 500000.
    if (version == 0) {
        info.state = HeaderState::old_format;
        std::uint32_t off = 0;
        if (std::memcmp(b.data() + header::kMark1, "###", 3) == 0 &&
            std::memcmp(b.data() + header::kMark2, "###", 3) == 0 && is_6digits(b, header::kOffset, off) &&
            (off == 0 || off == 500000)) {
            info.flags = kFlag500K;
            info.nsu_offset = off;
        }
        return info;
    }
    std::uint8_t d[header::kDigestSize];
    digest20(b.first(header::kDigested), d);
    // A nonzero version other than 1 counts as damage, as does any digest mismatch.
    if (version != 1 || std::memcmp(d, b.data() + header::kDigest, header::kDigestSize) != 0) {
        info.state = HeaderState::damaged;
        return info;
    }
    info.flags = get_le32(b, header::kFlags);
    info.index_base = get_le32(b, header::kIndexBase);
    info.record_size = get_le32(b, header::kRecordSize);
    if (info.flags & (kFlag500K | kFlag1M)) {
        if (!is_6digits(b, header::kOffset, info.nsu_offset)) {
            info.state = HeaderState::damaged;
            return info;
        }
    }
    // The record size must be nonzero and no larger than kMaxRecordSize before the header is
    // reported valid.
    if (info.record_size == 0 || info.record_size > kMaxRecordSize) {
        info.state = HeaderState::damaged;
        return info;
    }
    info.state = HeaderState::valid;
    return info;
}

namespace detail {

std::string code8(std::string_view code)
{
    // Keeps at most eight characters; a shorter code is returned whole.
    std::string s(code.substr(0, 8));
    return s;
}

QxStatus op_time(const qx::Clock& clock, std::string_view mmdd, OpTime& out, LocalHourCache* hours)
{
    const auto tp = clock.now();   // one reading for both forms
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
    std::tm tm = hours ? hours->to_local(static_cast<std::time_t>(now)) : qx::local_time(tp);
    if (!mmdd.empty()) {
        // A supplied date must start with four digits, month first and then day; any extra
        // characters are ignored.
        if (mmdd.size() < 4) return QX_EINVAL;
        for (std::size_t k = 0; k < 4; ++k)
            if (mmdd[k] < '0' || mmdd[k] > '9') return QX_EINVAL;
        const int month = (mmdd[0] - '0') * 10 + (mmdd[1] - '0');
        const int day = (mmdd[2] - '0') * 10 + (mmdd[3] - '0');
        if (month < 1 || month > 12 || day < 1 || day > 31) return QX_EINVAL;
        // The year comes from mmdd_year; the time of day comes from the current reading.
        const int year = mmdd_year(month, clock);
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = tm.tm_hour;
        t.tm_min = tm.tm_min;
        t.tm_sec = tm.tm_sec;
        // The value -1 leaves the daylight-saving choice to mktime or to the cache.
        t.tm_isdst = -1;
        std::tm check = t;
        std::time_t e = static_cast<std::time_t>(-1);
        if (hours) {
            if (!hours->to_epoch(check, e)) return QX_EINVAL;
        } else {
            e = std::mktime(&check);
        }
        // mktime normalises out-of-range dates, so a day the month lacks comes back as another
        // date. For example, 31 June becomes 1 July and is refused by the day and month check.
        if (e == static_cast<std::time_t>(-1) || check.tm_mday != day || check.tm_mon != month - 1) return QX_EINVAL;
        out.tm = check;
        out.epoch = e;
        out.now = now;
    } else {
        out.tm = tm;
        out.epoch = now;
        out.now = now;
    }
    // "%04d%02d%02d", built by hand: every operation makes one.
    const int year = out.tm.tm_year + 1900;
    // Keeping the year to four digits gives each call to two() a value below 100.
    if (year < 0 || year > 9999) return QX_EINVAL;
    char b[8];
    auto two = [&b](int at, int v) {
        b[at] = static_cast<char>('0' + v / 10);
        b[at + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, year / 100);
    two(2, year % 100);
    two(4, out.tm.tm_mon + 1);
    two(6, out.tm.tm_mday);
    out.yyyymmdd.assign(b, 8);
    // mmdd is the month-and-day tail of yyyymmdd: 2026-03-07 gives 20260307 and 0307.
    out.mmdd.assign(b + 4, 4);
    return QX_OK;
}

}  // namespace detail
}  // namespace taq::nbibllog
