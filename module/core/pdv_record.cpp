/*
 * Reads PDV requests and builds PDV replies in the buffers laid out in pdv_record.h. find_prefix
 * walks the NUL-terminated fields of a request's data area, and area_end bounds that walk. A reply
 * starts from the request header (reply_header_from_request), which wipes the whole buffer first.
 * put_text_and_code then writes the 'D' and 'H' items, or empty_reply leaves the area empty.
 * send_reply sends the bytes in use, and send_and_clear zeroes them.
 */
#include "core/pdv_record.h"

#include "qx_bytes.h"
#include "qx_file.h"
#include "core/txrec.h"

#include <algorithm>
#include <cstring>

namespace taq {

using qx::get_le16;
using qx::put_le16;

namespace {

// Longest display text a 'D' item can carry: its length byte counts the tag.
constexpr std::size_t kDisplayMax = 254;

char lower(char c)
{
    // Folds ASCII letters only; every other byte, accented bytes included, compares as it is.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}


}  // namespace

void PdvRequest::clear()
{
    qx::secure_zero(data.data(), data.size());
    length = 0;
    taken = std::tm{};
}

std::uint16_t PdvRequest::header_version() const
{
    return get_le16(data.data() + pdvrec::kHeaderVersion);
}

std::uint16_t PdvRequest::area_length() const
{
    return get_le16(data.data() + pdvrec::kAreaLength);
}

std::size_t PdvRequest::area_end() const
{
    // Example: area length 2 and 32 bytes received give 32; area length 1000 and 37 bytes received
    // give 37; the buffer size of 1500 caps both.
    std::size_t end = pdvrec::kArea + area_length();
    std::size_t received = std::min<std::size_t>(length, data.size());
    return std::min(end, received);
}

void PdvReply::clear()
{
    qx::secure_zero(data.data(), data.size());
    length = 0;
}

std::optional<std::string_view> find_prefix(const PdvRequest& req, std::string_view prefix, std::size_t start)
{
    const char* area = reinterpret_cast<const char*>(req.data.data());
    std::size_t end = req.area_end();
    // A start inside the header is moved to offset 30, so header bytes are never read as fields.
    std::size_t pos = std::max(start, pdvrec::kArea);
    while (pos < end) {
        const void* nul = std::memchr(area + pos, '\0', end - pos);
        // A field with no NUL runs to the end of the area.
        std::size_t field_end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - area) : end;
        if (field_end - pos >= prefix.size()) {
            bool same = true;
            for (std::size_t i = 0; i < prefix.size() && same; ++i) same = lower(area[pos + i]) == lower(prefix[i]);
            if (same) return std::string_view(area + pos + prefix.size(), field_end - pos - prefix.size());
        }
        // This skips the NUL; when no NUL was found, pos becomes end + 1 and the loop stops.
        pos = field_end + 1;
    }
    return std::nullopt;
}

std::size_t put_text_and_code(PdvReply& reply, std::string_view text, std::string_view code)
{
    // The length byte holds text size + 1, so 254 characters give 255, the largest value a byte
    // can hold.
    if (text.size() > kDisplayMax) text = text.substr(0, kDisplayMax);
    if (code.size() > 2) code = code.substr(0, 2);
    std::uint8_t* p = reply.data.data() + pdvrec::kArea;
    *p++ = static_cast<std::uint8_t>(text.size() + 1);
    *p++ = pdvrec::kTagDisplay;
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    *p++ = static_cast<std::uint8_t>(pdvrec::kResponseBlockLen + 1);
    *p++ = pdvrec::kTagResponse;
    std::memset(p, 0, pdvrec::kResponseBlockLen);
    std::memcpy(p, code.data(), code.size());
    // Example: a 15-character text gives 15 + 2 + 85 + 2 = 104.
    return text.size() + 2 + pdvrec::kResponseBlockLen + 2;
}

void reply_header_from_request(const PdvRequest& req, PdvReply& reply, std::uint8_t result)
{
    reply.clear();
    // Copies bytes 0-27. The area length bytes stay zero from clear(), and the caller must write
    // them.
    std::memcpy(reply.data.data(), req.data.data(), pdvrec::kAreaLength);
    reply.data[pdvrec::kType] = result;
}

std::size_t empty_reply(const PdvRequest& req, PdvReply& reply, std::uint8_t result)
{
    reply_header_from_request(req, reply, result);
    put_le16(reply.data.data() + pdvrec::kAreaLength, 0);
    reply.length = pdvrec::kArea;
    return reply.length;
}

void send_reply(PdvChannel& channel, PdvReply& reply)
{
    // The length is capped at the buffer size, so a length that is too large never reads past
    // data.
    std::size_t n = std::min(reply.length, reply.data.size());
    if (n > 0) send_and_clear(channel, std::span<std::uint8_t>(reply.data.data(), n));
    reply.length = 0;
}

}  // namespace taq
