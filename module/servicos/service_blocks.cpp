/*
 * Writes and reads the length-prefixed entries of a reply's tagged area and builds the "Q004",
 * "R11" and "Q018" service blocks that go into it. The block builders produce the entry data as
 * strings, and the add_ functions place that data in a reply with the entry writers. The add_
 * functions only act on a reply whose length already covers the 30-byte header, and they keep the
 * header's area length equal to reply.length - 30. "Q004" is first removed with remove_entries so
 * that a reply carries one such block at most, while "R11" and "Q018" are simply appended in the
 * long form.
 */
#include "servicos/service_blocks.h"

#include "qx_bytes.h"

#include <cstring>

namespace taq {

using qx::get_le16;
using qx::put_le16;

namespace {

// A long entry opens with length byte 1 followed by 'X', a pair that the reader takes as the
// long-form mark.
constexpr std::uint8_t kLongMarkLength = 1;
constexpr std::uint8_t kLongMarkTag = 'X';
constexpr std::size_t kLongHeader = 4;  // 1, 'X', 16-bit length
constexpr std::size_t kCountMax = 999;  // largest "%03d" count

// Writes n as exactly three ASCII digits, with no check on size, so callers must keep n at 999 or
// less; for example, 20 becomes "020".
void append_count(std::string& out, std::size_t n)
{
    out.push_back(static_cast<char>('0' + n / 100));
    out.push_back(static_cast<char>('0' + n / 10 % 10));
    out.push_back(static_cast<char>('0' + n % 10));
}

// Keeps the header's area length in step with reply.length.
void set_area_length(PdvReply& reply)
{
    put_le16(reply.data, pdvrec::kAreaLength, static_cast<std::uint16_t>(reply.length - pdvrec::kArea));
}

// A reply counts as built once its length covers the header and does not run past its buffer.
bool reply_built(const PdvReply& reply)
{
    return reply.length >= pdvrec::kArea && reply.length <= reply.data.size();
}

}  // namespace

std::size_t write_short_entry(std::span<std::uint8_t> out, std::size_t pos, std::string_view data)
{
    // An empty short entry would write a length byte of 0, which entry_at reads as the end of the
    // area, so empty data is refused.
    if (data.empty() || data.size() > kShortEntryMax) return 0;
    std::size_t need = 1 + data.size();
    // The check is written as a subtraction so that pos + need cannot overflow, and a pos past the
    // end also fails instead of wrapping.
    if (pos > out.size() || out.size() - pos < need) return 0;
    out[pos] = static_cast<std::uint8_t>(data.size());
    std::memcpy(out.data() + pos + 1, data.data(), data.size());
    return need;
}

std::size_t write_long_entry(std::span<std::uint8_t> out, std::size_t pos, std::string_view data)
{
    if (data.size() > kLongEntryMax) return 0;
    std::size_t need = kLongHeader + data.size();
    if (pos > out.size() || out.size() - pos < need) return 0;
    out[pos] = kLongMarkLength;
    out[pos + 1] = kLongMarkTag;
    put_le16(out, pos + 2, static_cast<std::uint16_t>(data.size()));
    // Empty data gives a 4-byte entry with length 0, and the copy is skipped.
    if (!data.empty()) std::memcpy(out.data() + pos + kLongHeader, data.data(), data.size());
    return need;
}

std::size_t write_entry(std::span<std::uint8_t> out, std::size_t pos, std::string_view data)
{
    return data.size() <= kShortEntryMax ? write_short_entry(out, pos, data) : write_long_entry(out, pos, data);
}

std::optional<EntrySpan> entry_at(std::span<const std::uint8_t> area, std::size_t pos)
{
    if (pos >= area.size()) return std::nullopt;
    std::size_t left = area.size() - pos;
    std::uint8_t len = area[pos];
    if (len == 0) return std::nullopt;
    // The long form is taken only when byte 1 is followed by 'X'. A one-byte short entry whose
    // data is 'X' therefore reads as a long header, and it fails when fewer than 4 bytes are left.
    // For bytes 01 'X' 05 00 "R11xx", the result has data at pos+4, size 5 and end at pos+9.
    if (len == kLongMarkLength && left >= 2 && area[pos + 1] == kLongMarkTag) {
        if (left < kLongHeader) return std::nullopt;
        std::size_t size = get_le16(area, pos + 2);
        if (left - kLongHeader < size) return std::nullopt;
        return EntrySpan{pos, pos + kLongHeader, size, pos + kLongHeader + size};
    }
    // A short entry needs its len data bytes after the length byte; for example, 05 followed by
    // only "ab" gives none.
    if (left - 1 < len) return std::nullopt;
    return EntrySpan{pos, pos + 1, len, pos + 1 + len};
}

std::size_t remove_entries(std::span<std::uint8_t> buf, std::size_t begin, std::size_t end, std::string_view name)
{
    if (end > buf.size()) end = buf.size();
    if (begin >= end) return end;
    std::size_t pos = begin;
    while (pos < end) {
        // Each entry is read within the current end, which shrinks as matches are removed, so the
        // walk never reads the zeroed tail or bytes past end.
        auto e = entry_at(buf.first(end), pos);
        if (!e) break;
        // A match needs the entry's data to begin with name, so "Q004" matches any entry whose
        // data starts with those four bytes, whatever follows them.
        bool match = e->size >= name.size() &&
                     std::memcmp(buf.data() + e->data, name.data(), name.size()) == 0;
        if (!match) {
            pos = e->end;
            continue;
        }
        // After the removal pos does not move, because the next entry has been shifted to this
        // same position.
        std::size_t gone = e->end - e->begin;
        std::memmove(buf.data() + e->begin, buf.data() + e->end, end - e->end);
        std::memset(buf.data() + end - gone, 0, gone);
        end -= gone;
    }
    return end;
}

std::string q004_data(char origin, std::string_view code)
{
    // The code is right-aligned in 11 characters. For example, origin '1' with "S0" gives "Q004"
    // "1" "000000000S0", 16 bytes in all, which becomes a 17-byte short entry.
    constexpr std::size_t kWidth = 11;
    if (code.size() > kWidth) code = code.substr(0, kWidth);
    std::string out = "Q004";
    out.push_back(origin);
    out.append(kWidth - code.size(), '0');
    out.append(code);
    return out;
}

std::optional<std::string> r11_data(std::string_view code, std::string_view chip_data,
                                    std::optional<std::string_view> second_gen_tags)
{
    // Each length must fit the three-digit count that append_count writes.
    if (chip_data.size() > kCountMax) return std::nullopt;
    if (second_gen_tags && second_gen_tags->size() > kCountMax) return std::nullopt;
    std::string out = "R1100";
    // An empty code becomes "00", one character gets a leading '0' ("5" becomes "05"), and a
    // longer code keeps its first two characters ("512" becomes "51").
    if (code.empty()) {
        out.append("00");
    } else if (code.size() == 1) {
        out.push_back('0');
        out.append(code);
    } else {
        out.append(code.substr(0, 2));
    }
    append_count(out, chip_data.size());
    out.append(chip_data);
    out.append("000");
    if (second_gen_tags) {
        append_count(out, second_gen_tags->size());
        out.append(*second_gen_tags);
    } else {
        out.append("000");
    }
    return out;
}

bool add_q004(PdvReply& reply, char origin, std::string_view code)
{
    if (!reply_built(reply)) return false;
    std::string data = q004_data(origin, code);
    // Removal happens before the write, so the new block always lands at the end of the area,
    // after any entries that followed the old one.
    std::size_t end = remove_entries(reply.data, pdvrec::kArea, reply.length, "Q004");
    // A removed block had the same size as the new one, so the write can
    // fail only when nothing was removed: the reply is then unchanged.
    std::size_t n = write_short_entry(reply.data, end, data);
    if (n == 0) return false;
    reply.length = end + n;
    set_area_length(reply);
    return true;
}

namespace {

// Appends a service block as a long entry to a built reply; false, with the
// reply unchanged, when there is no block or it does not fit.
bool append_long_block(PdvReply& reply, const std::optional<std::string>& data)
{
    if (!data) return false;
    std::size_t n = write_long_entry(reply.data, reply.length, *data);
    if (n == 0) return false;
    reply.length += n;
    set_area_length(reply);
    return true;
}

}  // namespace

bool add_r11(PdvReply& reply, std::string_view code, std::string_view chip_data,
             std::optional<std::string_view> second_gen_tags)
{
    if (!reply_built(reply)) return false;
    return append_long_block(reply, r11_data(code, chip_data, second_gen_tags));
}

namespace {

void append_q018_sub(std::string& out, std::string_view tag, std::string_view data)
{
    const std::size_t n = tag.size() + data.size();
    // The sub-entry length counts the tag and the data together, as a 16-bit little-endian value;
    // "nc" with "1" gives 3, 0.
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.append(tag);
    out.append(data);
}

}  // namespace

std::optional<std::string> q018_data(int customer_copies, std::string_view customer_text)
{
    // The limit allows for the two tag bytes in the 16-bit length of the "cc" sub-entry, and a
    // copy count must be one digit.
    if (customer_copies < 0 || customer_copies > 9 || customer_text.size() + 2 > 0xFFFF) return std::nullopt;
    std::string text(customer_text);
    // Each '@' in the customer text is turned into a line feed.
    for (char& c : text)
        if (c == '@') c = '\n';
    std::string out = "Q018";
    append_q018_sub(out, "nc", std::string(1, static_cast<char>('0' + customer_copies)));
    append_q018_sub(out, "cc", text);
    return out;
}

bool add_q018(PdvReply& reply, int customer_copies, std::string_view customer_text)
{
    if (!reply_built(reply)) return false;
    return append_long_block(reply, q018_data(customer_copies, customer_text));
}

}  // namespace taq
