/*
 * Plays the host side of an ISO 8583-style exchange. answer_for picks the reply to a received
 * message type from a HostBehaviour and fills its fields. compose_message then writes the message
 * type, a hex bitmap and the field bodies. A TablePager, when present, serves setup (bit 70 = 701)
 * and insurance (770) table pages to 0800 requests, paging through bit 81 and remembering how far
 * it got and how many misnumbered pages it sent. The remaining functions build a 0600 query from
 * operator text and list received fields for display with sensitive data hidden.
 */
#include "host_wire.h"

#include "montamsg/field_table.h"
#include "qx_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace taq::standin {

// Fields go out in ascending bit order because the map is ordered. Bit n sets mask 0x80 >> ((n-1)
// % 8) in byte (n-1)/8: bit 3 gives 0x20 in byte 0, and bit 70 gives 0x04 in byte 8. Bits outside
// 2..128 stay out of the bitmap.
std::string compose_message(const std::string& type, const std::map<int, std::string>& fields)
{
    std::array<std::uint8_t, 16> bitmap{};
    bool secondary = false;
    for (const auto& [bit, v] : fields) {
        if (bit < 2 || bit > 128) continue;
        bitmap[(bit - 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((bit - 1) % 8));
        secondary |= bit > 64;
    }
    // Bit 1 flags the secondary bitmap. With it, the bitmap is written as 32 hex digits; without
    // it, only the first 16 are written.
    if (secondary) bitmap[0] |= 0x80;
    std::string out = type;
    char hex[4];
    for (int i = 0; i < (secondary ? 16 : 8); ++i) {
        std::snprintf(hex, sizeof hex, "%02X", bitmap[i]);
        out += hex;
    }
    for (const auto& [bit, v] : fields) {
        const hostmsg::FieldRow* row = hostmsg::field_row(bit);
        if (row == nullptr || bit < 2) continue;
        // Variable fields are prefixed with their length, two digits for kLL and three otherwise,
        // so a 5-character kLL value goes out as "05" followed by the value.
        if (hostmsg::is_variable(row->form)) {
            char len[8];
            std::snprintf(len, sizeof len, row->form == hostmsg::kLL ? "%02zu" : "%03zu", v.size());
            out += len;
        }
        out += v;
    }
    return out;
}

namespace {

// True when bit 122 of the request reports no setup version (subfield 009
// of zeros: a company without tables, or a forced load).
bool reports_no_tables(const ReceivedFields& in)
{
    const std::string_view v = in.text(122);
    std::size_t pos = 0;
    // Walks subfields laid out as a 3-character tag, a 2-digit length and that many characters; a
    // length past the end is cut short. For example, "009040000" is tag 009 with data "0000",
    // which gives true. With no 009 subfield the result is false.
    while (pos + 5 <= v.size()) {
        const std::string_view tag = v.substr(pos, 3);
        const int len = std::atoi(std::string(v.substr(pos + 3, 2)).c_str());
        const std::string_view data = v.substr(pos + 5, std::min<std::size_t>(static_cast<std::size_t>(len), v.size() - pos - 5));
        if (tag == "009") return data.find_first_not_of('0') == std::string_view::npos;
        pos += 5 + data.size();
    }
    return false;
}

}  // namespace

std::optional<std::string> answer_for(const std::string& type, const ReceivedFields& in, const HostBehaviour& how,
                                      const std::string& now_mmdd, const std::string& now_hhmmss, unsigned host_nsu)
{
    // A silent host answers no message type at all.
    if (how.silent) return std::nullopt;
    auto echo = [&in](std::map<int, std::string>& f, int bit) {
        if (in.has(bit)) f[bit] = std::string(in.text(bit));
    };
    char nsu[16];
    // Bit 127 carries the host NSU as nine digits, wrapped below one billion.
    std::snprintf(nsu, sizeof nsu, "%09u", host_nsu % 1000000000u);
    std::map<int, std::string> f;
    // Each of these bits is copied back only when the request has it.
    for (int bit : {3, 7, 11, 41, 42}) echo(f, bit);
    f[12] = now_hhmmss;
    f[13] = now_mmdd;
    f[127] = nsu;
    // Without bit 4 in the request, the receipts show twelve zeros as the amount.
    const std::string amount = in.has(4) ? std::string(in.text(4)) : "000000000000";
    std::string reply_type;
    // The pager is tried first. When it gives no page (bit 70 neither 701 nor 770), the 0800 is
    // answered as an ordinary opening below. Table pages never carry the bit 71 announcement.
    if (type == "0800" && how.tables != nullptr) {
        if (how.tables->leaves_unanswered(in)) return std::nullopt;
        if (std::optional<std::map<int, std::string>> page = how.tables->page_for(in)) {
            f[39] = "00";
            for (const auto& [bit, value] : *page) f[bit] = value;   // a denied page carries its own code
            return compose_message("0810", f);
        }
    }
    if (type == "0800") {
        reply_type = "0810";
        f[39] = how.opening_code;
        // Working keys go out in bit 62 only with an approved opening.
        if (how.opening_code == "00" && !how.working_keys.empty()) f[62] = how.working_keys;
    } else if (type == "0200" || type == "0400") {
        // 0200 becomes 0210 and 0400 becomes 0410; only an approved 0200 gets authorization code
        // bit 38.
        reply_type = type.substr(0, 2) + "10";
        echo(f, 4);
        f[39] = how.sale_code;
        if (how.sale_code == "00") {
            if (type == "0200") f[38] = "A1B2C3";
            if (how.receipt) f[62] = "FCOMPROVANTE VALMORO@VALOR: " + amount + "@AUT: A1B2C3";
        }
    } else if (type == "0100") {
        // The pre-authorization answer has neither amount nor authorization
        // code bits: both travel in its receipt.
        reply_type = "0110";
        f[39] = how.sale_code;
        if (how.sale_code == "00" && how.receipt)
            f[62] = "FPRE-AUTORIZACAO VALMORO@VALOR: " + amount + "@AUT: A1B2C3";
    } else if (type == "0500") {
        reply_type = "0510";
        f[39] = how.sale_code;
        if (how.sale_code == "00" && how.receipt) f[62] = "FADESAO VALMORO@AUT: A1B2C3";
    } else if (type == "0420") {
        // Reversal advices can be left unanswered on their own while other types still get
        // replies.
        if (how.silent_reversals) return std::nullopt;
        echo(f, 4);
        f[39] = "00";
        return compose_message("0430", f);  // the advice answer carries no table announcement
    } else {
        return std::nullopt;  // confirmations (0202, 0402), 0610 and anything else need no answer
    }
    // Once the set was served, only a module that reports no setup version
    // (bit 122 subfield 009 of zeros: a forced load) is told of it again.
    if (how.announce_tables &&
        (how.tables == nullptr || !how.tables->served_completely() || reports_no_tables(in)))
        f[71] = kAnnouncedTableCode;
    return compose_message(reply_type, f);
}

// The page lists are built from the stored set_, not from the moved-from parameter.
TablePager::TablePager(tableset::TableSet set)
    : set_(std::move(set)), setup_(tableset::setup_pages(set_)), insurance_(tableset::insurance_pages(set_))
{
}

int TablePager::requested_page(const ReceivedFields& in, std::size_t pages)
{
    // The three digits at positions 7 to 9 of bit 81 name the page last received, so the request
    // is for the next one: "0000000003" asks for page 4. Without a usable bit 81, page 1 is asked
    // for. The result is clamped to 1..pages, so with 3 pages that request gets page 3.
    int n = 1;
    if (in.has(81) && in.text(81).size() >= 10) n = std::atoi(std::string(in.text(81).substr(7, 3)).c_str()) + 1;
    return std::max(1, std::min<int>(n, static_cast<int>(pages)));
}

bool TablePager::leaves_unanswered(const ReceivedFields& in) const
{
    // Only setup requests can be left unanswered, and only when the set names a silent page; 0
    // means none.
    return set_.silent_page != 0 && in.text(70) == "701" && requested_page(in, setup_.size()) == set_.silent_page;
}

std::optional<std::map<int, std::string>> TablePager::page_for(const ReceivedFields& in)
{
    const std::string_view code = in.text(70);
    const bool setup = code == "701";
    if (!setup && code != "770") return std::nullopt;
    const std::vector<std::string>& pages = setup ? setup_ : insurance_;
    const int n = requested_page(in, pages.size());
    std::map<int, std::string> f;
    // A denied setup page carries only its response code, with no data and no next-page indicator.
    if (setup && n == set_.denied_page) {
        f[39] = set_.denied_code;
        return f;
    }
    const std::string& data = pages[static_cast<std::size_t>(n - 1)];
    // Page data longer than 999 characters continues in bit 63, which takes at most another 999;
    // anything beyond that is not sent.
    f[62] = data.substr(0, 999);
    if (data.size() > 999) f[63] = data.substr(999, 999);
    // Every page but the last carries its own number in bit 81, and the module echoes that number
    // to ask for the next page; the last page has no bit 81.
    if (static_cast<std::size_t>(n) < pages.size()) {
        int number = n;
        // While the set's count of bad numbers lasts, this page is labelled as the next one. For
        // example, page 2 is sent as "0000000003", so the following request is for page 4.
        if (setup && n == set_.bad_page_number && bad_numbers_sent_ < set_.bad_page_times) {
            ++bad_numbers_sent_;   // a page numbered out of sequence, as often as the set says
            number = n + 1;
        }
        char indicator[16];
        std::snprintf(indicator, sizeof indicator, "0000000%03d", number % 1000);
        f[81] = indicator;
    } else if (!setup) {
        complete_ = true;
    }
    return f;
}

namespace {

bool all_digits(const std::string& s)
{
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return !s.empty();
}

}  // namespace

std::optional<Query0600> parse_query_0600(const std::string& text, const std::string& default_mmdd)
{
    // Accepts "NSU,MMDD" or a bare NSU that takes default_mmdd, so "42,0315" gives NSU "000042"
    // and date "0315". The NSU must be 1 to 6 digits and is left-padded with zeros. The day is
    // checked only against 1..31, whatever the month.
    Query0600 q;
    const std::size_t comma = text.find(',');
    q.nsu = text.substr(0, comma);
    q.mmdd = comma == std::string::npos ? default_mmdd : text.substr(comma + 1);
    if (!all_digits(q.nsu) || q.nsu.size() > 6) return std::nullopt;
    if (q.mmdd.size() != 4 || !all_digits(q.mmdd)) return std::nullopt;
    const int month = std::stoi(q.mmdd.substr(0, 2)), day = std::stoi(q.mmdd.substr(2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    q.nsu.insert(0, 6 - q.nsu.size(), '0');
    return q;
}

std::string query_message(const Query0600& q, const std::string& now_mmdd, const std::string& now_hhmmss,
                          unsigned host_nsu)
{
    // Bit 11 takes the host counter wrapped to six digits, and bit 127 takes the same counter
    // wrapped to nine.
    char nsu[16];
    std::snprintf(nsu, sizeof nsu, "%06u", host_nsu % 1000000u);
    char host[16];
    std::snprintf(host, sizeof host, "%09u", host_nsu % 1000000000u);
    // The establishment is cut to 15 characters and left-padded with zeros to exactly 15.
    std::string estab = q.establishment.substr(0, 15);
    estab.insert(0, 15 - estab.size(), '0');
    std::map<int, std::string> f;
    f[3] = "000000";
    // Bit 7 is the current date and time, MMDD then HHMMSS.
    f[7] = now_mmdd + now_hhmmss;
    f[11] = nsu;
    f[12] = now_hhmmss;
    f[13] = q.mmdd;  // the date of the transaction asked about
    f[32] = "52";
    f[41] = "00000000";
    f[42] = estab;
    f[90] = std::string(42, '0');
    // Bit 125 carries the six-digit, zero-padded NSU of the transaction asked about.
    f[125] = q.nsu;
    f[127] = host;
    return compose_message("0600", f);
}

std::string mask_pan(const std::string& pan)
{
    return qx::mask_pan(pan);
}

std::string describe_fields(const ReceivedFields& fields, bool working_keys)
{
    std::string out;
    // Bits are listed in ascending order from 2 to 128, one line each in the form "  bit 003 =
    // value".
    for (int bit = 2; bit <= 128; ++bit) {
        if (!fields.has(bit)) continue;
        std::string v(fields.text(bit));
        // Bit 52 is shown only as one '*' per character. Bit 62 is reduced to its length only when
        // the caller says it holds working keys.
        if (bit == 52) v = std::string(v.size(), '*');
        else if (bit == 62 && working_keys) v = "(" + std::to_string(v.size()) + " characters of working keys)";
        else if (bit == 55) v = "(" + std::to_string(v.size()) + " characters of chip data)";
        else if (bit == 2 || bit == 35 || bit == 36 || bit == 45 || bit == 48) {
            // Card data: every card number, bare or in a track.
            v = qx::mask_card_numbers(v);
        }
        char head[24];
        std::snprintf(head, sizeof head, "  bit %03d = ", bit);
        out += head + v + "\n";
    }
    return out;
}

}  // namespace taq::standin
