/*
 * Unit tests for the retry file format and for the scheduler's counter and parameter clamping. A
 * fixture holds one PayloadCipher built from a fixed 32-byte key and makes records with the same
 * key fields. It encodes and decodes them through encode_retry_file and decode_retry_file for
 * module 52. The tests pin the exact byte layout and show which check refuses what. Damage caught
 * by the trailing MD5 gives QX_EINTEGRITY. Changes that still pass the MD5 are refused with
 * QX_EINVAL. Key validation, event keys, file names, counter ranges and reading parameters from a
 * module's INI section are checked too.
 */
#include "retry/retry_file.h"
#include "retry/retry_scheduler.h"

#include "qx_inifile.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace taq::retry {
namespace {

// Builds a 32-byte key whose bytes step by 7 from the seed, wrapping at 256. Different seeds give
// different keys, which the wrong-key case needs.
std::vector<std::uint8_t> key_bytes(std::uint8_t seed)
{
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

// Each test gets a freshly initialised cipher. The ASSERT in SetUp stops the test if the key is
// refused.
struct CipherFixture : ::testing::Test {
    PayloadCipher cipher;
    void SetUp() override { ASSERT_EQ(cipher.init(key_bytes(1)), QX_OK); }

    // The counters are fixed at short delay 45, pause 60, 3 attempts per cycle and 0x0102
    // remaining. Their little-endian bytes are easy to spot in the layout test.
    RetryRecord record(std::string_view payload = "")
    {
        RetryRecord r;
        EXPECT_EQ(set_key(r, "EMP00001", "123456", "0131"), QX_OK);
        r.short_delay = 45;
        r.pause = 60;
        r.attempts_per_cycle = 3;
        r.remaining = 0x0102;
        r.payload.assign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        return r;
    }
    // Module 52 is the default on both sides, so a decode with another number is expected to fail.
    std::string encode(const RetryRecord& r, int module = 52)
    {
        std::string out;
        EXPECT_EQ(encode_retry_file(r, module, cipher, out), QX_OK);
        return out;
    }
    QxStatus decode(const std::string& bytes, RetryRecord& out, int module = 52)
    {
        return decode_retry_file(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                 module, cipher, out);
    }
};

// Recomputes the trailing 16-byte MD5 over all bytes before it, so a test can change content and
// still pass the digest check, reaching the checks behind it. The string must hold at least 16
// bytes.
void fix_digest(std::string& b)
{
    auto* p = reinterpret_cast<unsigned char*>(b.data());
    mbedtls_md5_ret(p, b.size() - 16, p + b.size() - 16);
}

// Views the decoded payload as text so it can be compared with the original string.
std::string payload_text(const RetryRecord& r)
{
    return std::string(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
}

TEST_F(CipherFixture, LayoutIsByteExactAndReadsBack)
{
    const std::string secret = "0420 reversal bytes";
    RetryRecord r = record(secret);
    r.company = "AB";  // shorter than its field: NUL-padded
    std::string b = encode(r);

    // The size is 93 fixed bytes plus one per payload byte: 77 header bytes come before the
    // payload and the 16-byte MD5 comes after it.
    ASSERT_EQ(b.size(), secret.size() + 93);
    EXPECT_EQ(b.substr(0, 9), std::string("AB\0\0\0\0\0\0\0", 9));
    EXPECT_EQ(b.substr(9, 7), std::string("123456\0", 7));
    EXPECT_EQ(b.substr(16, 5), std::string("0131\0", 5));
    // Four 16-bit counters are stored low byte first from offset 21: 45 = 0x2d, 60 = 0x3c, then 3,
    // and 258 is stored as 02 01.
    EXPECT_EQ(b.substr(21, 8), std::string("\x2d\x00\x3c\x00\x03\x00\x02\x01", 8));
    EXPECT_EQ(b.substr(29, 4), std::string(4, '\0'));
    // From offset 33 comes the payload length 19 (0x13, the secret's size) low byte first, then
    // the flag byte 1 at offset 37.
    EXPECT_EQ(b.substr(33, 5), std::string("\x13\x00\x00\x00\x01", 5));
    // With no sale mark, the mark flag at 66 and the 10 mark bytes after it are all zero.
    EXPECT_EQ(b.substr(66, 11), std::string(11, '\0'));
    // The payload is stored enciphered, never in clear.
    EXPECT_EQ(b.find(secret), std::string::npos);
    // The digest covers everything before it: the 77 header bytes plus the enciphered payload.
    unsigned char md5[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(b.data()), 77 + secret.size(), md5);
    EXPECT_EQ(b.substr(77 + secret.size()), std::string(reinterpret_cast<char*>(md5), 16));

    RetryRecord back;
    ASSERT_EQ(decode(b, back), QX_OK);
    EXPECT_EQ(back.company, "AB");
    EXPECT_EQ(back.nsu, "123456");
    EXPECT_EQ(back.date, "0131");
    EXPECT_EQ(back.short_delay, 45);
    EXPECT_EQ(back.pause, 60);
    EXPECT_EQ(back.attempts_per_cycle, 3);
    EXPECT_EQ(back.remaining, 258);
    EXPECT_EQ(payload_text(back), secret);
}

// The nonce occupies bytes 38 to 49. Two encodes of the same record must differ there, and both
// must still decode.
TEST_F(CipherFixture, EmptyPayloadRoundTripsAndEachWriteTakesAFreshNonce)
{
    RetryRecord r = record();
    std::string a = encode(r), b = encode(r);
    ASSERT_EQ(a.size(), 93u);
    EXPECT_NE(a.substr(38, 12), b.substr(38, 12));
    RetryRecord back;
    ASSERT_EQ(decode(a, back), QX_OK);
    ASSERT_EQ(decode(b, back), QX_OK);
    EXPECT_TRUE(back.payload.empty());
}

TEST_F(CipherFixture, DamagedOrAlteredFilesAreRefused)
{
    const std::string good = encode(record("payload"));
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        QxStatus expected;
    };
    // Size, length field, flag bytes and raw bit flips give QX_EINTEGRITY. Once the digest is
    // fixed, content or tag changes and unusable key fields give QX_EINVAL.
    const Case cases[] = {
        {"short file", [](std::string& b) { b.resize(92); }, QX_EINTEGRITY},
        {"empty file", [](std::string& b) { b.clear(); }, QX_EINTEGRITY},
        {"truncated payload", [](std::string& b) { b.erase(80, 1); }, QX_EINTEGRITY},
        {"byte appended", [](std::string& b) { b += 'x'; }, QX_EINTEGRITY},
        {"payload byte flipped", [](std::string& b) { b[78] ^= 1; }, QX_EINTEGRITY},
        {"counter flipped", [](std::string& b) { b[27] ^= 1; }, QX_EINTEGRITY},
        {"digest flipped", [](std::string& b) { b.back() ^= 1; }, QX_EINTEGRITY},
        {"format flag 0, digest fixed", [](std::string& b) { b[37] = 0; fix_digest(b); }, QX_EINTEGRITY},
        {"length field disagrees", [](std::string& b) { b[33] = 6; fix_digest(b); }, QX_EINTEGRITY},
        // The digest is no protection against a deliberate change: the tag is.
        {"payload altered, digest fixed", [](std::string& b) { b[78] ^= 1; fix_digest(b); }, QX_EINVAL},
        {"NSU altered, digest fixed", [](std::string& b) { b[9] = '9'; fix_digest(b); }, QX_EINVAL},
        {"tag altered, digest fixed", [](std::string& b) { b[50] ^= 1; fix_digest(b); }, QX_EINVAL},
        {"company unusable, digest fixed", [](std::string& b) { b[1] = '/'; fix_digest(b); }, QX_EINVAL},
        {"NSU not digits, digest fixed", [](std::string& b) { b[10] = 'x'; fix_digest(b); }, QX_EINVAL},
    };
    // Each case damages its own copy of the same good file.
    for (const Case& c : cases) {
        std::string b = good;
        c.damage(b);
        RetryRecord out;
        EXPECT_EQ(decode(b, out), c.expected) << c.what;
    }
    RetryRecord out;
    // The same bytes are decoded as module 53. The module number takes part in decoding, so the
    // file is refused.
    EXPECT_EQ(decode(good, out, 53), QX_EINVAL) << "another module's file";
    // A cipher with another seed's key cannot authenticate the file.
    PayloadCipher other;
    ASSERT_EQ(other.init(key_bytes(2)), QX_OK);
    EXPECT_EQ(decode_retry_file(std::span(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()), 52,
                                other, out),
              QX_EINVAL)
        << "another installation's key";
}

TEST_F(CipherFixture, SaleMarkIsStoredAuthenticatedAndOptional)
{
    // The two identifiers differ in a single character, yet their marks must differ.
    const std::string id_a = "T0000001 001 0131 101500 000000001500", id_b = "T0000002 001 0131 101500 000000001500";
    const SaleMark a = sale_mark_of(std::span(reinterpret_cast<const std::uint8_t*>(id_a.data()), id_a.size()));
    const SaleMark b = sale_mark_of(std::span(reinterpret_cast<const std::uint8_t*>(id_b.data()), id_b.size()));
    EXPECT_NE(a, b);

    RetryRecord r = record("p");
    r.sale = a;
    std::string bytes = encode(r);
    // With a mark present, the flag byte at 66 is 1 and the mark's 10 bytes follow from 67.
    EXPECT_EQ(bytes[66], 1);
    EXPECT_EQ(bytes.substr(67, 10), std::string(reinterpret_cast<const char*>(a.data()), 10));
    RetryRecord back;
    ASSERT_EQ(decode(bytes, back), QX_OK);
    ASSERT_TRUE(back.sale.has_value());
    EXPECT_EQ(*back.sale, a);

    // The mark cannot be swapped for another sale's, even with the digest fixed.
    std::string moved = bytes;
    // Another sale's mark is copied into bytes 67 to 76. Authentication covers the mark, so a
    // valid digest does not make the swap acceptable.
    std::copy(b.begin(), b.end(), moved.begin() + 67);
    fix_digest(moved);
    EXPECT_EQ(decode(moved, back), QX_EINVAL);
    // Damage in the mark's bytes is caught like any other.
    std::string flipped = bytes;
    flipped[70] ^= 0x10;
    // The digest is left stale here, so the MD5 check catches the flipped bit.
    EXPECT_EQ(decode(flipped, back), QX_EINTEGRITY);
    std::string bad_flag = encode(record());
    // A flag value of 7 is refused as damage even with a valid digest.
    bad_flag[66] = 7;
    fix_digest(bad_flag);
    EXPECT_EQ(decode(bad_flag, back), QX_EINTEGRITY);

    // A file written without a mark (as every earlier file) reads back without one.
    ASSERT_EQ(decode(encode(record("p")), back), QX_OK);
    EXPECT_FALSE(back.sale.has_value());
}

// Out-of-range counters come back clamped on decode. Short delay 5 becomes 30, pause 65000 becomes
// 14400 and attempts 40 become 10. Remaining 60000 becomes 180, that is 10 attempts × 18 cycles,
// the same bound clamp_request applies below.
TEST_F(CipherFixture, CountersReadBackAreHeldToTheirRanges)
{
    RetryRecord r = record();
    r.short_delay = 5;
    r.pause = 65000;
    r.attempts_per_cycle = 40;
    r.remaining = 60000;
    RetryRecord back;
    ASSERT_EQ(decode(encode(r), back), QX_OK);
    EXPECT_EQ(back.short_delay, 30);
    EXPECT_EQ(back.pause, 14400);
    EXPECT_EQ(back.attempts_per_cycle, 10);
    EXPECT_EQ(back.remaining, 180);

    r = record();
    r.remaining = 0;
    ASSERT_EQ(decode(encode(r), back), QX_OK);
    // A remaining count of zero is kept as zero, not raised to a minimum.
    EXPECT_EQ(back.remaining, 0);
}

TEST(RetryFile, OversizedPayloadIsRefused)
{
    PayloadCipher cipher;
    ASSERT_EQ(cipher.init(key_bytes(1)), QX_OK);
    RetryRecord r;
    ASSERT_EQ(set_key(r, "EMP00001", "1", "1"), QX_OK);
    // One byte over kMaxPayload makes encoding give QX_EMSGSIZE.
    std::vector<std::uint8_t> big(kMaxPayload + 1);
    r.payload.assign(big);
    std::string out;
    EXPECT_EQ(encode_retry_file(r, 52, cipher, out), QX_EMSGSIZE);
    // A cipher never initialised cannot encode, even with an empty payload.
    PayloadCipher unready;
    r.payload.assign({});
    EXPECT_EQ(encode_retry_file(r, 52, unready, out), QX_EINVAL);
    // The cipher key must be 32 bytes; 31 is refused.
    EXPECT_EQ(cipher.init(std::vector<std::uint8_t>(31)), QX_EINVAL);
}

TEST(RetryFile, KeysAndNames)
{
    struct Case {
        std::string_view company, nsu, date;
        const char* key;
        const char* name;
    };
    // Event keys are "R-" plus company, NSU and date, each padded with '?' or cut to 8, 6 and 4
    // characters. File names join the same cut fields unpadded with '_' and end in ".mr". An
    // embedded NUL ends a field, and trailing spaces are kept.
    const Case cases[] = {
        {"EMP00001", "123456", "0131", "R-EMP000011234560131", "EMP00001_123456_0131.mr"},
        {"AB", "12", "1", "R-AB??????12????1???", "AB_12_1.mr"},
        {"EMP000019999", "1234567", "01310", "R-EMP000011234560131", "EMP00001_123456_0131.mr"},
        {std::string_view("EM\0X", 4), std::string_view("12\0", 3), "0131", "R-EM??????12????0131",
         "EM_12_0131.mr"},
        {"LOJA 1  ", "000001", "1231", "R-LOJA 1  0000011231", "LOJA 1  _000001_1231.mr"},
    };
    for (const Case& c : cases) {
        RetryRecord r;
        ASSERT_EQ(set_key(r, c.company, c.nsu, c.date), QX_OK) << c.name;
        EXPECT_EQ(event_key(r), c.key);
        EXPECT_EQ(file_name(r), c.name);
    }
}

TEST(RetryFile, UnusableKeysAreRefused)
{
    struct Case {
        std::string_view company, nsu, date;
    };
    // Refused inputs: an empty field; a company with a path separator, wildcard or tab, or one
    // starting with NUL; an NSU with a non-digit; a date with '/'.
    const Case cases[] = {
        {"", "123456", "0131"},       {"EMP/0001", "123456", "0131"}, {"..\\x", "123456", "0131"},
        {"EMP*", "123456", "0131"},   {"EMP?", "123456", "0131"},     {"EMP\t1", "123456", "0131"},
        {"EMP00001", "", "0131"},     {"EMP00001", "12a456", "0131"}, {"EMP00001", "123456", ""},
        {"EMP00001", "123456", "01/1"}, {std::string_view("\0EMP", 4), "123456", "0131"},
    };
    for (const Case& c : cases) {
        RetryRecord r;
        EXPECT_EQ(set_key(r, c.company, c.nsu, c.date), QX_EINVAL) << c.company << "|" << c.nsu << "|" << c.date;
    }
}

TEST(RetryCounters, RequestClamping)
{
    struct Case {
        long long first_delay, attempts, pause, cycles;
        int short_delay, pause_out, attempts_out, remaining;
    };
    // The expected values show the ranges: short delay 30 to 60, pause 60 to 14400 and attempts 1
    // to 10. Remaining is attempts × cycles, with cycles capped at 259200 / pause. For example, 9
    // × min(100, 72) = 648, and 10 × 4320 = 43200 at a 60 s pause.
    const Case cases[] = {
        {30, 3, 3600, 1, 30, 3600, 3, 3},
        {0, 0, 0, 0, 30, 60, 1, 1},
        {-5, -1, -60, -1, 30, 60, 1, 1},
        {61, 1, 59, 2, 60, 60, 1, 2},
        {45, 2, 14401, 1, 45, 14400, 2, 2},
        {30, 9, 3600, 100, 30, 3600, 9, 9 * 72},
        {30, 15, 86400, 100, 30, 14400, 10, 10 * 18},
        {30, 10, 60, 1000000, 30, 60, 10, 43200},
    };
    for (const Case& c : cases) {
        RetryCounters r = clamp_request(c.first_delay, c.attempts, c.pause, c.cycles);
        EXPECT_EQ(r.short_delay, c.short_delay) << c.first_delay;
        EXPECT_EQ(r.pause, c.pause_out) << c.pause;
        EXPECT_EQ(r.attempts_per_cycle, c.attempts_out) << c.attempts;
        EXPECT_EQ(r.remaining, c.remaining) << c.cycles;
    }
}

TEST(RetryCounters, ParameterClamping)
{
    struct Case {
        long long attempts, minutes, cycles;
        int attempts_out, pause_out, cycles_out;
    };
    // The pause is given in minutes. 2000 minutes and INT_MAX both end at 86400 s, which leaves
    // room for at most 3 cycles. At a 60 s pause up to 4320 cycles are allowed.
    const Case cases[] = {
        {3, 60, 1, 3, 3600, 1},
        {0, 60, 1, 1, 3600, 1},
        {1, 60, 1, 1, 3600, 1},
        {2, 60, 1, 2, 3600, 1},
        {9, 60, 1, 9, 3600, 1},
        {10, 60, 1, 10, 3600, 1},
        {15, 60, 1, 10, 3600, 1},
        {-4, 60, 1, 1, 3600, 1},
        {3, 0, 1, 3, 60, 1},
        {3, -10, 1, 3, 60, 1},
        {3, 2000, 1, 3, 86400, 1},
        {3, 2000, 100, 3, 86400, 3},
        {3, INT_MAX, 5, 3, 86400, 3},
        {3, 60, 100, 3, 3600, 72},
        {3, 1, 0, 3, 60, 1},
        {3, 1, 100000, 3, 60, 4320},
    };
    for (const Case& c : cases) {
        RetryParameters p = clamp_parameters(c.attempts, c.minutes, c.cycles);
        EXPECT_EQ(p.attempts_per_cycle, c.attempts_out) << c.attempts;
        EXPECT_EQ(p.pause_seconds, c.pause_out) << c.minutes;
        EXPECT_EQ(p.cycles, c.cycles_out) << c.cycles;
    }
}

TEST(RetryCounters, ParametersComeFromTheModuleSection)
{
    testsupport::TempDir dir;
    // Only the module's own section counts: the value under [51] is ignored. Under [52] the key
    // appears in other letter case with spaces round '='. Its 15 is clamped to 10, and 2 minutes
    // become 120 s.
    std::string ini = dir.write("taqelrty.ini", "[51]\r\nNumTentativas=7\r\n"
                                                "[52]\r\nnumtentativas = 15\r\nNumMin=2\r\n");
    qx::ini::clear_cache();
    RetryParameters p = read_parameters(ini, 52);
    EXPECT_EQ(p.attempts_per_cycle, 10);
    EXPECT_EQ(p.pause_seconds, 120);
    EXPECT_EQ(p.cycles, 1);
    // An absent file gives the defaults of 3 attempts, 60 minutes and 1 cycle.
    p = read_parameters(dir.file("missing.ini"), 52);
    EXPECT_EQ(p.attempts_per_cycle, 3);
    EXPECT_EQ(p.pause_seconds, 3600);
    EXPECT_EQ(p.cycles, 1);
}

}  // namespace
}  // namespace taq::retry
