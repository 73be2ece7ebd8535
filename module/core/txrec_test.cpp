/*
 * Tests the transaction-record helpers through the field table alone: the layout must cover the
 * record with no overlaps and only the listed gaps, and each writer must round-trip its value,
 * stay inside its own field and zero any rest of the field. Writers must also do nothing on a
 * record too short for the field. The tests also fix the eight-character host header built from
 * the NSU, and the masked card number taken from typed numbers and track 2 data.
 */
#include "core/txrec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace taq {
namespace {

// The name feeds SCOPED_TRACE and the overlap message, so a failure says which field it is about.
struct NamedField {
    const char* name;
    txrec::Field field;
};

// Every main-record field, built once; a field's index here is both its owner mark in the tiling
// test and its seed in the round-trip test.
const std::vector<NamedField>& main_fields()
{
    static const std::vector<NamedField> fields = {
        {"terminal", txrec::terminal},
        {"pdv_channel", txrec::pdv_channel},
        {"nsu", txrec::nsu},
        {"host_nsu", txrec::host_nsu},
        {"status", txrec::status},
        {"trn_code", txrec::trn_code},
        {"processing_code", txrec::processing_code},
        {"response_code", txrec::response_code},
        {"answer_counter", txrec::answer_counter},
        {"date", txrec::date},
        {"time", txrec::time},
        {"card_number", txrec::card_number},
        {"plan_code", txrec::plan_code},
        {"card_sequence", txrec::card_sequence},
        {"product_entry", txrec::product_entry},
        {"related_nsu", txrec::related_nsu},
        {"amount", txrec::amount},
        {"expiry", txrec::expiry},
        {"installments", txrec::installments},
        {"authorization", txrec::authorization},
        {"module_number", txrec::module_number},
        {"pdv_sequence", txrec::pdv_sequence},
        {"cancelled_host_nsu", txrec::cancelled_host_nsu},
        {"establishment", txrec::establishment},
        {"company", txrec::company},
        {"entry_mode", txrec::entry_mode},
        {"cancelled_datetime", txrec::cancelled_datetime},
        {"header_version", txrec::header_version},
        {"extra_index", txrec::extra_index},
    };
    return fields;
}

// The two complementary-record fields, checked in the round-trip test against a 42-byte record.
const std::vector<NamedField>& extra_fields()
{
    static const std::vector<NamedField> fields = {
        {"product_name", txrec::product_name},
        {"product_code", txrec::product_code},
    };
    return fields;
}

// The bytes of the main record that belong to no field: the separator after
// the terminal code, the gaps the module gives no meaning, and the last byte.
std::set<std::size_t> unlisted_main_bytes()
{
    // Each gap follows from the table: 8 lies between terminal (0..7) and pdv_channel (9); 102
    // after product_entry (92+10); 110 and 111 between related_nsu (103+7) and amount (112); 213
    // after extra_index (209+4).
    std::set<std::size_t> s = {8, 102, 110, 111, 213};
    // Between card_sequence, which ends at 82+4=86, and product_entry at 92.
    for (std::size_t i = 86; i <= 91; ++i) s.insert(i);
    // Between module_number (140) and pdv_sequence (146).
    for (std::size_t i = 141; i <= 145; ++i) s.insert(i);
    // Between cancelled_host_nsu, ending at 147+10=157, and establishment at 169.
    for (std::size_t i = 157; i <= 168; ++i) s.insert(i);
    return s;
}

TEST(TxRecordLayout, FieldsTileTheRecordExceptTheUnlistedBytes)
{
    // Maps each byte to the index of the field covering it; -1 means no field has claimed it yet.
    std::vector<int> owner(txrec::kSize, -1);
    for (std::size_t k = 0; k < main_fields().size(); ++k) {
        const auto& [name, f] = main_fields()[k];
        SCOPED_TRACE(name);
        // A field running past the record would index owner out of range, so the whole test stops
        // here.
        ASSERT_LE(f.offset + f.width, txrec::kSize);
        for (std::size_t i = f.offset; i < f.offset + f.width; ++i) {
            EXPECT_EQ(owner[i], -1) << "byte " << i << " already belongs to " << main_fields()[owner[i]].name;
            owner[i] = static_cast<int>(k);
        }
    }
    std::set<std::size_t> free;
    for (std::size_t i = 0; i < txrec::kSize; ++i)
        if (owner[i] == -1) free.insert(i);
    // Comparing the exact set catches a field that grew into a gap as well as one that shrank and
    // opened a new gap.
    EXPECT_EQ(free, unlisted_main_bytes());

    // The complementary record is exactly its two fields.
    EXPECT_EQ(txrec::product_name.offset, 0u);
    // The fields abut: product_name ends at 0+31=31 where product_code starts, and 31+11=42 is the
    // complementary record's size.
    EXPECT_EQ(txrec::product_name.offset + txrec::product_name.width, txrec::product_code.offset);
    EXPECT_EQ(txrec::product_code.offset + txrec::product_code.width, txrec::kExtraSize);
}

TEST(TxRecordLayout, OffsetsThatOtherProgramsRead)
{
    // The log and the switch's tools find these at fixed places.
    EXPECT_EQ(txrec::status.offset, 29u);
    EXPECT_EQ(txrec::card_number.offset, 57u);
    EXPECT_EQ(txrec::module_number.offset, 140u);
    EXPECT_EQ(txrec::establishment.offset, 169u);
    EXPECT_EQ(txrec::company.offset, 185u);
    EXPECT_EQ(txrec::extra_index.offset, 209u);
}

// A value that fills the field as far as its kind allows, different for
// every field so that a write landing in the wrong field shows.
std::vector<std::uint8_t> full_value(const txrec::Field& f, std::size_t seed)
{
    std::vector<std::uint8_t> v;
    // A terminated text leaves one byte for its 0 (nsu, width 7, gets 6 letters), while a chars
    // field is filled completely.
    const std::size_t n = f.kind == txrec::Kind::text ? f.width - 1 : f.width;
    // The seed shifts the letters, so field 3 starts at 'D' and field 4 at 'E'.
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>('A' + (seed + i) % 26));
    return v;
}

// Writes a value through the writer of the field's kind and checks it reads
// back.
void write_and_check(std::span<std::uint8_t> rec, const txrec::Field& f, std::size_t seed)
{
    switch (f.kind) {
    case txrec::Kind::text:
    case txrec::Kind::chars: {
        const auto v = full_value(f, seed);
        const std::string s(v.begin(), v.end());
        txrec::set_text(rec, f, s);
        EXPECT_EQ(txrec::text(rec, f), s);
        break;
    }
    case txrec::Kind::byte: {
        // Offsetting by the seed makes each one-byte field's value different.
        const auto b = static_cast<std::uint8_t>(0x80 + seed);
        txrec::set_byte(rec, f, b);
        EXPECT_EQ(txrec::byte(rec, f), b);
        break;
    }
    case txrec::Kind::u16: {
        const auto v = static_cast<std::uint16_t>(0xA1B2 + seed);
        txrec::set_u16(rec, f, v);
        EXPECT_EQ(txrec::get_u16(rec, f), v);
        // The low byte at the first offset proves the little-endian order.
        EXPECT_EQ(rec[f.offset], static_cast<std::uint8_t>(v));  // little-endian
        break;
    }
    case txrec::Kind::u32: {
        const auto v = static_cast<std::uint32_t>(0xC1D2E3F4u + seed);
        txrec::set_u32(rec, f, v);
        EXPECT_EQ(txrec::get_u32(rec, f), v);
        EXPECT_EQ(rec[f.offset], static_cast<std::uint8_t>(v));
        // The top byte must sit at offset+3, the last byte of the four.
        EXPECT_EQ(rec[f.offset + 3], static_cast<std::uint8_t>(v >> 24));
        break;
    }
    case txrec::Kind::binary: {
        // Binary fields are filled across their whole width, so every byte of the field is checked
        // on read-back.
        std::vector<std::uint8_t> v(f.width);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(0xF0 + i);
        txrec::set_bytes(rec, f, v);
        const auto got = txrec::bytes(rec, f);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), v.begin(), v.end()));
        break;
    }
    }
}

TEST(TxRecordFields, EveryFieldRoundTripsWithoutTouchingItsNeighbours)
{
    struct Record {
        std::size_t size;
        const std::vector<NamedField>* fields;
    };
    // Runs both record kinds, with the field's index as its seed.
    for (const Record& r : {Record{txrec::kSize, &main_fields()}, Record{txrec::kExtraSize, &extra_fields()}}) {
        for (std::size_t k = 0; k < r.fields->size(); ++k) {
            const auto& [name, f] = (*r.fields)[k];
            SCOPED_TRACE(name);
            // Sentinels around the record prove nothing is written past it.
            std::vector<std::uint8_t> buf(r.size + 8, 0x5A);
            std::span<std::uint8_t> rec(buf.data() + 4, r.size);
            write_and_check(rec, f, k);
            for (std::size_t i = 0; i < buf.size(); ++i) {
                // Only the field's own bytes may change; everything else, sentinels included, must
                // keep 0x5A.
                const bool inside = i >= 4 + f.offset && i < 4 + f.offset + f.width;
                if (!inside) EXPECT_EQ(buf[i], 0x5A) << "byte " << i << " outside the field changed";
            }
        }
    }
}

TEST(TxRecordFields, AShorterValueLeavesNothingOfTheOlderOne)
{
    for (const auto& [name, f] : main_fields()) {
        SCOPED_TRACE(name);
        std::vector<std::uint8_t> rec(txrec::kSize, 0);
        // Fills the field with '9' as an older value that the shorter write must erase.
        std::fill_n(rec.begin() + static_cast<std::ptrdiff_t>(f.offset), f.width, std::uint8_t{0x39});
        std::vector<std::uint8_t> expected(f.width, 0);
        switch (f.kind) {
        case txrec::Kind::text:
        case txrec::Kind::chars:
            // A one-character value, so every byte of the field after the first must read back as
            // 0.
            txrec::set_text(rec, f, "1");
            expected[0] = '1';
            break;
        case txrec::Kind::byte: txrec::set_byte(rec, f, 7); expected[0] = 7; break;
        case txrec::Kind::u16: txrec::set_u16(rec, f, 1); expected[0] = 1; break;
        case txrec::Kind::u32: txrec::set_u32(rec, f, 1); expected[0] = 1; break;
        case txrec::Kind::binary: {
            const std::uint8_t one[] = {1};
            txrec::set_bytes(rec, f, one);
            expected[0] = 1;
            break;
        }
        }
        // Checks the whole width of the field, not just the first byte.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rec.begin() + static_cast<std::ptrdiff_t>(f.offset)));
        txrec::clear(rec, f);
        // Only this field was ever nonzero, so after clear the whole record must be 0.
        EXPECT_TRUE(std::all_of(rec.begin(), rec.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(TxRecordFields, TextsAreCutToWhatTheFieldHolds)
{
    std::vector<std::uint8_t> rec(txrec::kSize, 0);
    // A terminated field keeps width - 1 characters and its 0.
    txrec::set_text(rec, txrec::nsu, "1234567890");
    EXPECT_EQ(txrec::text(rec, txrec::nsu), "123456");
    EXPECT_EQ(rec[txrec::nsu.offset + 6], 0);
    txrec::set_text(rec, txrec::company, "EMPRESA1XYZ");
    EXPECT_EQ(txrec::text(rec, txrec::company), "EMPRESA1");
    // Fixed-width fields use their whole width: a response code has two
    // characters, a terminal code eight, a cancelled date and time ten.
    txrec::set_text(rec, txrec::response_code, "00");
    EXPECT_EQ(txrec::text(rec, txrec::response_code), "00");
    // terminal is a chars field of width 8, so the ninth character is dropped and byte 8 stays 0.
    txrec::set_text(rec, txrec::terminal, "TERM0042X");
    EXPECT_EQ(txrec::text(rec, txrec::terminal), "TERM0042");
    EXPECT_EQ(rec[8], 0);
    txrec::set_text(rec, txrec::cancelled_datetime, "1231235959");
    EXPECT_EQ(txrec::text(rec, txrec::cancelled_datetime), "1231235959");
    // entry_mode has not been written yet, so it reads as an empty text.
    EXPECT_EQ(txrec::text(rec, txrec::entry_mode), "");
    txrec::set_text(rec, txrec::entry_mode, "051");
    EXPECT_EQ(txrec::text(rec, txrec::entry_mode), "051");
    // entry_mode fills 194..196 without a terminator, right against cancelled_datetime at 197,
    // whose first byte must survive.
    EXPECT_EQ(rec[txrec::cancelled_datetime.offset], '1');  // the neighbour kept its value
}

TEST(TxRecordFields, ARecordTooShortReadsEmptyAndIsNeverWritten)
{
    for (const auto& [name, f] : main_fields()) {
        SCOPED_TRACE(name);
        // One byte short of the field's end, and an empty record.
        for (const std::size_t size : {f.offset + f.width - 1, std::size_t{0}}) {
            std::vector<std::uint8_t> buf(size + 1, 0x31);
            std::span<std::uint8_t> rec(buf.data(), size);
            EXPECT_EQ(txrec::text(rec, f), "");
            EXPECT_EQ(txrec::get_u16(rec, f), 0u);
            EXPECT_EQ(txrec::get_u32(rec, f), 0u);
            EXPECT_TRUE(txrec::bytes(rec, f).empty());
            // Every writer is tried on every field whatever its kind; each must refuse on the size
            // check alone.
            txrec::set_text(rec, f, "99999999999999999999");
            txrec::set_u16(rec, f, 0xFFFF);
            txrec::set_u32(rec, f, 0xFFFFFFFF);
            txrec::set_bytes(rec, f, std::vector<std::uint8_t>(f.width, 0xEE));
            txrec::set_byte(rec, f, 0xEE);
            txrec::clear(rec, f);
            // The byte past the span is included, so a write one byte beyond the record also fails
            // here.
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0x31; }));
        }
    }
    // The card number writer, too.
    std::vector<std::uint8_t> buf(txrec::card_number.offset + 5, 0x31);
    txrec::set_card_number(buf, "4111111111111111");
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0x31; }));
}

TEST(TxRecordFields, NumbersNeedRoomForAllTheirBytes)
{
    // A number written into a field narrower than the number is refused
    // rather than spilling into the next field.
    std::vector<std::uint8_t> rec(txrec::kSize, 0);
    // status is one byte wide and header_version two, so neither can take the wider number.
    txrec::set_u16(rec, txrec::status, 0x1234);
    txrec::set_u32(rec, txrec::header_version, 0x12345678);
    EXPECT_TRUE(std::all_of(rec.begin(), rec.end(), [](std::uint8_t b) { return b == 0; }));
    // A four-byte read from a one-byte field gives 0 rather than reading into trn_code.
    EXPECT_EQ(txrec::get_u32(rec, txrec::status), 0u);
}

TEST(TxRecordHostHeader, DoubleZeroThenTheNsuAlwaysEightCharacters)
{
    struct Case {
        const char* name;
        // Written raw, so texts without a terminator and bytes after it can be set up.
        std::string nsu_bytes;   // written raw at the NSU field's offset
        std::size_t record_size;
        std::string header;
    };
    // Traced: "4321" gives "00" + "4321" + two blanks; "12\0" stops at the 0; "1234567" fills the
    // field and only six characters are used; a record of nsu.offset+6 = 18 bytes is too short for
    // the field ending at 19, so only blanks follow "00".
    const Case cases[] = {
        {"six digits", std::string("123456\0", 7), txrec::kSize, "00123456"},
        {"leading zeros kept", std::string("000001\0", 7), txrec::kSize, "00000001"},
        {"short NSU completed with blanks, not digits", std::string("4321\0", 5), txrec::kSize, "004321  "},
        {"no NSU", "", txrec::kSize, "00      "},
        {"bytes after the terminator ignored", std::string("12\0" "4567", 7), txrec::kSize, "0012    "},
        {"field without terminator cut to six", "1234567", txrec::kSize, "00123456"},
        {"record too short for the field", "123456", txrec::nsu.offset + 6, "00      "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer must hold the raw bytes even when the span handed to host_header is shorter
        // than them.
        std::vector<std::uint8_t> buf(std::max(c.record_size, txrec::nsu.offset + c.nsu_bytes.size()), 0);
        std::copy(c.nsu_bytes.begin(), c.nsu_bytes.end(), buf.begin() + txrec::nsu.offset);
        const std::string header = txrec::host_header(std::span<const std::uint8_t>(buf.data(), c.record_size));
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(header.size(), txrec::kHostHeaderSize);
    }
}

TEST(TxRecordCardNumber, MaskingKeepsFirstSixAndLastFour)
{
    struct Case {
        const char* name;
        std::string card_data;
        std::string masked;
    };
    // Traced on the first case: "411111" is kept, the next six digits become '*', and "1111"
    // remains; track 2 stops at '=', a leading ';' is skipped, 0x04 ends the number, and 20 digits
    // are cut to 19 before masking.
    const Case cases[] = {
        {"16 digits typed", "4111111111111111", "411111******1111"},
        {"19 digits typed", "6271234567890123456", "627123*********3456"},
        {"13 digits typed", "4222222222222", "422222***2222"},
        {"11 digits", "12345678901", "123456*8901"},
        {"track 2", "5555555555554444=30121010000012300000", "555555******4444"},
        {"track 2 with start sentinel", ";4111111111111111=30121010000?", "411111******1111"},
        {"card data ending in 0x04", std::string("4111111111111111\x04" "second", 23), "411111******1111"},
        {"20 digits keep the first 19", "12345678901234567890", "123456*********6789"},
        {"10 digits have no middle: all hidden", "1234567890", "**********"},
        {"too short", "12345", "*****"},
        {"only a separator", "=3012", ""},
        {"only a sentinel", ";", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(txrec::masked_card_number(c.card_data), c.masked);
    }
}

TEST(TxRecordCardNumber, TheRecordHoldsTheMaskedNumber)
{
    std::vector<std::uint8_t> rec(txrec::kSize, 0);
    // Nineteen nines as an older, longer value that the later numbers must overwrite.
    txrec::set_text(rec, txrec::card_number, "9999999999999999999");
    txrec::set_card_number(rec, ";6271234567890123456=30121010000012300000?");
    EXPECT_EQ(txrec::text(rec, txrec::card_number), "627123*********3456");
    txrec::set_card_number(rec, "4111111111111111");
    EXPECT_EQ(txrec::text(rec, txrec::card_number), "411111******1111");
    // Nothing of the longer number that was there before remains.
    for (std::size_t i = 16; i < txrec::card_number.width; ++i) EXPECT_EQ(rec[txrec::card_number.offset + i], 0);
}

}  // namespace
}  // namespace taq
