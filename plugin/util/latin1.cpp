/*
 * Converts text between the UTF-8 used inside the plug-in and Latin-1 at its edges. to_latin1
 * steps through the input with utf8_length and turns any invalid byte, or any character above
 * U+00FF, into '?'. from_latin1 cannot fail, because every byte is one character.
 */
#include "latin1.h"

std::size_t utf8_length(std::string_view s, std::size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    return n;
}

std::string to_latin1(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = utf8_length(utf8, i);
        if (n == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        // A character fits in one byte only when its sequence has two bytes and a lead of 0xC3 or
        // less; C3 A7 gives (0x03 << 6) | 0x27 = 0xE7.
        if (n == 1) out.push_back(static_cast<char>(b));
        else if (n == 2 && b <= 0xC3)
            out.push_back(static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
        else out.push_back('?');
        i += n;
    }
    return out;
}

std::string from_latin1(std::string_view latin1)
{
    std::string out;
    out.reserve(latin1.size() * 2);
    for (const char ch : latin1) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            // For 0xE7, the top two bits go into the lead byte (0xC3) and the low six into the
            // continuation byte (0xA7).
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}
