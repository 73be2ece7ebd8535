/*
 * Keeps each table as one flat string of count × width bytes, each record zero-padded inside its
 * own slot so that its text ends at the first zero byte. set() cuts the text to leave room for
 * that byte, record() reads up to it, and reorder() copies the slots into a new buffer by index.
 * hex_flag() reads a flag byte written as two hexadecimal characters.
 */
#include "core/table_records.h"

#include <algorithm>
#include <cstring>

namespace taq {

namespace {

// The text cut so that it fits a field of width bytes with its terminator.
std::string_view cut(std::string_view v, std::size_t width)
{
    // A width of 41 keeps at most 40 characters, so a zero byte always follows; a width of 0 keeps
    // none.
    return v.substr(0, std::min(v.size(), width == 0 ? 0 : width - 1));
}

}  // namespace

std::string_view TableList::record(std::size_t i) const
{
    if (i >= count_) return {};
    std::string_view r(data_.data() + i * width_, width_);
    // A slot with no zero byte is returned at its full width.
    return r.substr(0, std::min(r.find('\0'), r.size()));
}

void TableList::resize(std::size_t count)
{
    // Every byte is zeroed, so each record starts empty.
    data_.assign(count * width_, '\0');
    count_ = count;
}

void TableList::set(std::size_t i, std::string_view text)
{
    if (i >= count_ || width_ == 0) return;
    char* p = data_.data() + i * width_;
    std::memset(p, 0, width_);
    text = cut(text, width_);
    std::memcpy(p, text.data(), text.size());
}

void TableList::reorder(const std::vector<std::size_t>& order)
{
    if (order.size() != count_) return;
    std::string sorted(data_.size(), '\0');
    // order[i] names the old slot whose bytes go to slot i.
    for (std::size_t i = 0; i < count_; ++i) std::memcpy(&sorted[i * width_], &data_[order[i] * width_], width_);
    data_.swap(sorted);
}

std::optional<unsigned> hex_flag(std::string_view text)
{
    if (text.size() != 2) return std::nullopt;
    unsigned v = 0;
    for (char ch : text) {
        unsigned d = 0;
        if (ch >= '0' && ch <= '9') {
            d = static_cast<unsigned>(ch - '0');
        } else if (ch >= 'A' && ch <= 'F') {
            d = static_cast<unsigned>(ch - 'A' + 10);
        } else if (ch >= 'a' && ch <= 'f') {
            d = static_cast<unsigned>(ch - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // For "8A": 8 * 16 + 10 = 138, that is 0x8A.
        v = v * 16 + d;
    }
    return v;
}

}  // namespace taq
