#include "host_wire.h"

#include "montamsg/field_table.h"
#include "qx_mask.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace taq::standin {

std::string compose_message(const std::string& type, const std::map<int, std::string>& fields)
{
    std::array<std::uint8_t, 16> bitmap{};
    bool secondary = false;
    for (const auto& [bit, v] : fields) {
        if (bit < 2 || bit > 128) continue;
        bitmap[(bit - 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((bit - 1) % 8));
        secondary |= bit > 64;
    }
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
        if (hostmsg::is_variable(row->form)) {
            char len[8];
            std::snprintf(len, sizeof len, row->form == hostmsg::kLL ? "%02zu" : "%03zu", v.size());
            out += len;
        }
        out += v;
    }
    return out;
}

std::optional<std::string> answer_for(const std::string& type, const ReceivedFields& in, const HostBehaviour& how,
                                      const std::string& now_mmdd, const std::string& now_hhmmss, unsigned host_nsu)
{
    if (how.silent) return std::nullopt;
    auto echo = [&in](std::map<int, std::string>& f, int bit) {
        if (in.has(bit)) f[bit] = std::string(in.text(bit));
    };
    char nsu[16];
    std::snprintf(nsu, sizeof nsu, "%09u", host_nsu % 1000000000u);
    std::map<int, std::string> f;
    for (int bit : {3, 7, 11, 41, 42}) echo(f, bit);
    f[12] = now_hhmmss;
    f[13] = now_mmdd;
    f[127] = nsu;
    const std::string amount = in.has(4) ? std::string(in.text(4)) : "000000000000";
    std::string reply_type;
    if (type == "0800") {
        reply_type = "0810";
        f[39] = how.opening_code;
    } else if (type == "0200" || type == "0400") {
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
        if (how.silent_reversals) return std::nullopt;
        echo(f, 4);
        f[39] = "00";
        return compose_message("0430", f);  // the advice answer carries no table announcement
    } else {
        return std::nullopt;  // confirmations (0202, 0402), 0610 and anything else need no answer
    }
    if (how.announce_tables) f[71] = kAnnouncedTableCode;
    return compose_message(reply_type, f);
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
    char nsu[16];
    std::snprintf(nsu, sizeof nsu, "%06u", host_nsu % 1000000u);
    char host[16];
    std::snprintf(host, sizeof host, "%09u", host_nsu % 1000000000u);
    std::string estab = q.establishment.substr(0, 15);
    estab.insert(0, 15 - estab.size(), '0');
    std::map<int, std::string> f;
    f[3] = "000000";
    f[7] = now_mmdd + now_hhmmss;
    f[11] = nsu;
    f[12] = now_hhmmss;
    f[13] = q.mmdd;  // the date of the transaction asked about
    f[32] = "52";
    f[41] = "00000000";
    f[42] = estab;
    f[90] = std::string(42, '0');
    f[125] = q.nsu;
    f[127] = host;
    return compose_message("0600", f);
}

std::string mask_pan(const std::string& pan)
{
    return qx::mask_pan(pan);
}

std::string describe_fields(const ReceivedFields& fields)
{
    std::string out;
    for (int bit = 2; bit <= 128; ++bit) {
        if (!fields.has(bit)) continue;
        std::string v(fields.text(bit));
        if (bit == 52) v = std::string(v.size(), '*');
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
