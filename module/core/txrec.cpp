#include "core/txrec.h"

#include <algorithm>
#include <cstring>

#include "qx_file.h"
#include "qx_mask.h"

namespace taq::txrec {

namespace {

// The bytes of the field inside the record, or an empty span when the record
// is too short for it.
std::span<std::uint8_t> field_bytes(std::span<std::uint8_t> rec, Field f)
{
    if (!fits(rec.size(), f)) return {};
    return rec.subspan(f.offset, f.width);
}

// Copies `n` bytes to the start of the field and zeroes the rest of it.
void fill(std::span<std::uint8_t> dst, const void* src, std::size_t n)
{
    n = std::min(n, dst.size());
    if (n > 0) std::memcpy(dst.data(), src, n);
    std::fill(dst.begin() + static_cast<std::ptrdiff_t>(n), dst.end(), std::uint8_t{0});
}

}  // namespace

void set_text(std::span<std::uint8_t> rec, Field f, std::string_view v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.empty()) return;
    const std::size_t room = f.kind == Kind::chars ? dst.size() : dst.size() - 1;
    fill(dst, v.data(), std::min(v.size(), room));
}

void set_byte(std::span<std::uint8_t> rec, Field f, std::uint8_t v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.empty()) return;
    fill(dst, &v, 1);
}

void set_u16(std::span<std::uint8_t> rec, Field f, std::uint16_t v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.size() < 2) return;
    const std::uint8_t le[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    fill(dst, le, sizeof le);
}

void set_u32(std::span<std::uint8_t> rec, Field f, std::uint32_t v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.size() < 4) return;
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    fill(dst, le, sizeof le);
}

void set_bytes(std::span<std::uint8_t> rec, Field f, std::span<const std::uint8_t> v)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    if (dst.empty()) return;
    fill(dst, v.data(), v.size());
}

void clear(std::span<std::uint8_t> rec, Field f)
{
    std::span<std::uint8_t> dst = field_bytes(rec, f);
    std::fill(dst.begin(), dst.end(), std::uint8_t{0});
}

std::uint16_t get_u16(std::span<const std::uint8_t> rec, Field f)
{
    if (!fits(rec.size(), f) || f.width < 2) return 0;
    const std::uint8_t* p = rec.data() + f.offset;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> rec, Field f)
{
    if (!fits(rec.size(), f) || f.width < 4) return 0;
    const std::uint8_t* p = rec.data() + f.offset;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string card_number_from_card_data(std::string_view card_data)
{
    if (!card_data.empty() && card_data.front() == ';') card_data.remove_prefix(1);
    std::string out;
    for (const char c : card_data) {
        if (c == '=' || c == '\x04' || c == '\0' || out.size() == kMaxCardNumber) break;
        out.push_back(c);
    }
    return out;
}

std::string masked_card_number(std::string_view card_data)
{
    std::string number = card_number_from_card_data(card_data);
    qx::mask_pan(number.data(), number.size());
    return number;
}

void set_card_number(std::span<std::uint8_t> rec, std::string_view card_data)
{
    std::string masked = masked_card_number(card_data);
    set_text(rec, card_number, masked);
    // The masked text still holds the first six and last four digits.
    qx::secure_zero(masked.data(), masked.size());
}

}  // namespace taq::txrec
