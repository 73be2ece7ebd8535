#include "host_wire.h"

#include "montamsg/field_table.h"

#include <array>
#include <cstdio>

namespace taq::standin {

std::string compose_message(const std::string& type, const std::map<int, std::string>& fields)
{
    // Bit n sets mask 0x80 >> ((n-1)%8) in byte (n-1)/8, so bit 11 gives byte 1, mask 0x20. Any
    // bit above 64 sets bit 1, and 32 hex digits are written instead of 16.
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
            // LL fields get a two-digit length and other variable forms three digits, so a
            // six-byte value in an LL field is preceded by "06".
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
    // Keeps the last nine digits, zero-padded, so 1234567890 gives "234567890".
    std::snprintf(nsu, sizeof nsu, "%09u", host_nsu % 1000000000u);
    std::map<int, std::string> f;
    for (int bit : {3, 7, 11, 41, 42}) echo(f, bit);
    f[12] = now_hhmmss;
    f[13] = now_mmdd;
    f[127] = nsu;
    std::string reply_type;
    if (type == "0800") {
        reply_type = "0810";
        f[39] = "00";
    } else if (type == "0200" || type == "0100" || type == "0400" || type == "0500") {
        // The reply keeps the first two digits and ends in 10, so "0200" gives "0210"; reversals
        // (0400, 0500) carry no authorisation code in bit 38.
        reply_type = type.substr(0, 2) + "10";
        echo(f, 4);
        f[39] = how.sale_code;
        if (how.sale_code == "00") {
            if (type != "0400" && type != "0500") f[38] = "A1B2C3";
            if (how.receipt) {
                std::string amount = in.has(4) ? std::string(in.text(4)) : "000000000000";
                f[62] = "FCOMPROVANTE VALMORO@VALOR: " + amount + "@AUT: A1B2C3";
            }
        }
    } else if (type == "0420") {
        reply_type = "0430";
        f[39] = "00";
    } else {
        return std::nullopt;  // confirmations (0202, 0402) and anything else need no answer
    }
    return compose_message(reply_type, f);
}

}  // namespace taq::standin
