// Card data: the check by entry mode, the card number, the entry mode
// default and the service-code tests.
#include "emv_util/emv_util.h"

namespace taq {

namespace {

// Separates the card part of the data from a second part; nothing after it belongs to the track.
constexpr char kEndOfData = 0x04;
constexpr char kTrackStart = ';';
constexpr char kFieldSeparator = '=';
constexpr std::string_view kCmtTag = "CMT:";

// kTrackMin and kTrackMax bound a whole track in entry mode '1', kTypedMin and kTypedMax bound a
// typed number in mode '2', and kCardNumberMax bounds the digits before '='.
constexpr std::size_t kTrackMin = 9;
constexpr std::size_t kTrackMax = 40;
constexpr std::size_t kTypedMin = 9;
constexpr std::size_t kTypedMax = 19;
constexpr std::size_t kCardNumberMax = 19;

// Service-code digits, counted from the character after '=' (which starts
// the four expiry digits).
constexpr std::size_t kServiceCode1 = 5;
// The third service-code digit, two places after kServiceCode1. With "=2512201", offset 5 is '2'
// and offset 7 is '1'.
constexpr std::size_t kServiceCode3 = 7;

// An empty view counts as all digits, so callers check lengths first.
bool all_digits(std::string_view v)
{
    for (char c : v) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The card data without its leading ';' and "CMT:".
std::string_view strip_lead(std::string_view v)
{
    // The ';' is removed before "CMT:", so only a lead in that order is stripped.
    if (!v.empty() && v[0] == kTrackStart) v.remove_prefix(1);
    if (v.substr(0, kCmtTag.size()) == kCmtTag) v.remove_prefix(kCmtTag.size());
    return v;
}

// The text before the first 0x04 (all of v without one).
std::string_view before_end(std::string_view v)
{
    return v.substr(0, v.find(kEndOfData));
}

// The service-code character at offset after the '=' of the track, or 0
// when the track is too short or has no '='.
char service_char(std::string_view card_data, std::size_t offset)
{
    std::string_view track = before_end(card_data);
    std::size_t eq = track.find(kFieldSeparator);
    // track.size() - eq must exceed offset for track[eq + offset] to exist; "=25122" is exactly
    // long enough for offset 5.
    if (eq == std::string_view::npos || track.size() - eq <= offset) return 0;
    return track[eq + offset];
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool check_card_data(std::string_view card_data, char entry_mode, std::string_view& message,
                     CardDataParts* parts)
{
    std::string_view v = strip_lead(card_data);
    CardDataParts split;
    message = {};
    // Card data that starts with 0x04 after the lead has no track, and parts gets the empty split.
    if (!v.empty() && v[0] == kEndOfData) {
        if (parts) *parts = split;
        message = replytext::kTrack2Missing;
        return false;
    }
    split.card = before_end(v);
    // The second part starts after the first 0x04 (the +1 skips it) and ends at the next one.
    if (split.card.size() < v.size()) split.second = before_end(v.substr(split.card.size() + 1));
    if (parts) *parts = split;

    std::string_view card = split.card;
    // An empty card is reported before the entry mode is looked at.
    if (card.empty()) {
        message = replytext::kCardMissing;
        return false;
    }
    switch (entry_mode) {
    case '1': {
        std::size_t eq = card.find(kFieldSeparator);
        // The card number before '=' must be 1 to 19 digits, and the whole track 9 to 40
        // characters.
        bool ok = card.size() >= kTrackMin && card.size() <= kTrackMax && eq != std::string_view::npos &&
                  eq >= 1 && eq <= kCardNumberMax && all_digits(card.substr(0, eq));
        if (!ok) message = replytext::kTrack2Invalid;
        return ok;
    }
    case '2': {
        bool ok = card.size() >= kTypedMin && card.size() <= kTypedMax && all_digits(card);
        if (!ok) message = replytext::kCardInvalid;
        return ok;
    }
    default:
        message = replytext::kEntryMode;
        return false;
    }
}

// Counts up to 19 characters before '=', 0x04 or NUL, without checking that they are digits, and
// sets out to them.
std::size_t card_number(std::string_view card_data, FixedText<19>& out)
{
    std::string_view v = strip_lead(card_data);
    std::size_t n = 0;
    while (n < v.size() && n < kCardNumberMax && v[n] != kFieldSeparator && v[n] != kEndOfData && v[n] != '\0') {
        ++n;
    }
    out.set(v.substr(0, n));
    return n;
}

void default_entry_mode(char& entry_mode, std::string_view card_data)
{
    if (entry_mode != 0) return;
    // Looks for '=' in the whole card data, lead and second part included.
    entry_mode = card_data.find(kFieldSeparator) != std::string_view::npos ? '1' : '2';
}

bool chip_service_code(std::string_view track2)
{
    char c = service_char(track2, kServiceCode1);
    return c == '2' || c == '6';
}

bool pin_by_service_code(std::string_view product_switch, std::string_view card_data)
{
    // Only a two-character switch of hex digits is read. Otherwise hi or lo is -1 and the PIN is
    // asked for.
    int hi = product_switch.size() == 2 ? hex_value(product_switch[0]) : -1;
    int lo = product_switch.size() == 2 ? hex_value(product_switch[1]) : -1;
    if (hi < 0 || lo < 0) return true;
    const unsigned byte = static_cast<unsigned>(hi * 16 + lo);

    // Bit 0 selects the third service-code digit, and when it is set and the digit exists, that
    // digit alone decides. Otherwise bit 7 decides: "81" with digit '1' gives false, and "81" with
    // no service code gives true.
    char digit = (byte & 0x01) ? service_char(card_data, kServiceCode3) : 0;
    if (digit != 0) {
        return digit == '0' || digit == '3' || digit == '5' || digit == '6' || digit == '7';
    }
    return (byte & 0x80) != 0;
}

}  // namespace taq
