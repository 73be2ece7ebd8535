// "DPCHIP:" decoder: the chip's data and decisions as the PDV reports them.
#include "emv_util/emv_util.h"

#include "rot_arqs/trace.h"

namespace taq {

namespace {

constexpr std::string_view kContext = "taqvalmoro";
constexpr std::string_view kFunction = "ProcessaDPCHIP";

// Type (2 digits) and length (3 digits) in front of each entry's data.
constexpr std::size_t kEntryHeader = 5;
constexpr char kEntrySeparator = ';';

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Value of n decimal digits at the start of v; -1 when v is shorter or holds
// another character there.
int digits_value(std::string_view v, std::size_t n)
{
    if (v.size() < n) return -1;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_digit(v[i])) return -1;
        value = value * 10 + (v[i] - '0');
    }
    return value;
}

// Chip TLV as the host takes it in bit 55: pairs of hexadecimal digits.
bool valid_chip_tlv(std::string_view data)
{
    if (data.empty() || data.size() % 2 != 0) return false;
    for (char c : data) {
        if (!is_hex(c)) return false;
    }
    return true;
}

// Decision digit '0', '1' or '2' kept as the character; 0 for anything else.
char decision_of(std::string_view data, std::size_t at)
{
    if (at >= data.size()) return 0;
    char c = data[at];
    return (c == '0' || c == '1' || c == '2') ? c : 0;
}

// A switch digit: on when it is a digit above 0.
std::uint8_t switch_of(std::string_view data, std::size_t at)
{
    return (at < data.size() && data[at] > '0' && data[at] <= '9') ? 1 : 0;
}

// The single-digit number at `at`, when it is a digit.
void number_of(std::string_view data, std::size_t at, bool& has, std::uint8_t& number)
{
    has = at < data.size() && is_digit(data[at]);
    number = has ? static_cast<std::uint8_t>(data[at] - '0') : 0;
}

class Decoder {
public:
    Decoder(TransactionContext& ctx, ChipResult& out) : ctx_(ctx), out_(out) {}

    void entry(int type, std::string_view data)
    {
        switch (type) {
        case 1: chip_data(1, data, out_.entry1); break;
        case 2: chip_data(2, data, out_.entry2); break;
        case 3: status(data); break;
        case 4: decision4(data); break;
        case 5: decision5(data); break;
        case 6:
        case 7:
        case 8:
        case 9:
        case 50: break;  // accepted, not used by the module
        default: TQ_TRACE_AUDIT(kContext, kFunction, qx_fmt("Entrada DPCHIP (%d) desconhecida", type)); break;
        }
    }

private:
    // Entries 1 and 2: the chip TLV for bit 55; the last one received wins.
    void chip_data(int type, std::string_view data, FixedText<kChipEntryMax>& copy)
    {
        if (!valid_chip_tlv(data)) {
            TQ_TRACE_AUDIT(kContext, kFunction, qx_fmt("Erro Entrada DPCHIP (%d)", type));
            return;
        }
        if (!out_.bit55.empty()) TQ_TRACE_AUDIT(kContext, kFunction, qx_fmt("Entrada DPCHIP (%d) duplicada", type));
        out_.bit55.set(data);
        copy.set(data);
    }

    // Entry 3: status (2), marker (1), mapped code (2 digits), indicator (1
    // digit), three two-digit numbers, two closing characters.
    void status(std::string_view data)
    {
        ChipStatus& s = out_.status;
        if (s.present) {
            TQ_TRACE_AUDIT(kContext, kFunction, "Entrada DPCHIP (3) duplicada");
            return;
        }
        s.present = true;
        std::string_view code = data.substr(0, 2);
        s.status.set(code);
        s.marker = data.size() > 2 ? data[2] : 0;
        if (code == "00" || code == "99") {
            if (s.marker == '1' || s.marker == '2') ctx_.fallback = 1;
        } else if (code != "03") {
            ctx_.chip_denied = 1;
        }
        if (code.size() < 2) TQ_TRACE_AUDIT(kContext, kFunction, "Erro Entrada DPCHIP (3)");

        std::string_view rest = data.size() > 3 ? data.substr(3) : std::string_view{};
        switch (digits_value(rest, 2)) {
        case 0: s.mapped = 2; break;
        case 3: s.mapped = 6; break;
        case 5: s.mapped = 18; break;
        case 6: s.mapped = 22; break;
        case 99: s.mapped = 1; break;
        default: break;
        }
        s.indicator = decision_of(rest, 2);
        for (std::size_t i = 0; i < s.numbers.size(); ++i) {
            std::size_t at = 3 + 2 * i;
            int n = at < rest.size() ? digits_value(rest.substr(at), 2) : -1;
            s.has_number[i] = n >= 0;
            s.numbers[i] = static_cast<std::uint8_t>(n >= 0 ? n : 0);
        }
        for (std::size_t i = 0; i < s.tail.size(); ++i) {
            std::size_t at = 9 + i;
            s.tail[i] = at < rest.size() ? rest[at] : 0;
        }
    }

    // Entry 4: decision, switch, switch, number, switch.
    void decision4(std::string_view data)
    {
        ChipDecision& d = out_.decision1;
        if (d.present) {
            TQ_TRACE_AUDIT(kContext, kFunction, "Entrada DPCHIP (4) duplicada");
            return;
        }
        d.present = true;
        if (!data.empty() && data[0] == '1') ctx_.pin_verified = 1;
        d.decision = decision_of(data, 0);
        d.switches = {switch_of(data, 1), switch_of(data, 2), switch_of(data, 4), 0};
        number_of(data, 3, d.has_number, d.number);
        ctx_.offline_decision1 = d.decision;
        if (d.decision == 0) TQ_TRACE_AUDIT(kContext, kFunction, "Erro Entrada DPCHIP (4)");
    }

    // Entry 5: switch, decision, switch, switch, number, switch.
    void decision5(std::string_view data)
    {
        ChipDecision& d = out_.decision2;
        if (d.present) {
            TQ_TRACE_AUDIT(kContext, kFunction, "Entrada DPCHIP (5) duplicada");
            return;
        }
        d.present = true;
        d.decision = decision_of(data, 1);
        d.switches = {switch_of(data, 0), switch_of(data, 2), switch_of(data, 3), switch_of(data, 5)};
        number_of(data, 4, d.has_number, d.number);
        ctx_.offline_decision2 = d.decision;
        if (d.decision == 0) TQ_TRACE_AUDIT(kContext, kFunction, "Erro Entrada DPCHIP (5)");
    }

    TransactionContext& ctx_;
    ChipResult& out_;
};

}  // namespace

void ProcessaDPCHIP(std::string_view value, TransactionContext& ctx, ChipResult& out)
{
    out.clear();
    ctx.fallback = 0;
    ctx.pin_verified = 0;
    ctx.chip_denied = 0;
    ctx.offline_decision1 = 0;
    ctx.offline_decision2 = 0;

    Decoder decoder(ctx, out);
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::string_view rest = value.substr(pos);
        int type = digits_value(rest, 2);
        int length = rest.size() > 2 ? digits_value(rest.substr(2), 3) : -1;
        if (type < 0 || length < 0 || kEntryHeader + static_cast<std::size_t>(length) > rest.size()) {
            // Without a trustworthy length the next entry cannot be found.
            TQ_TRACE_AUDIT(kContext, kFunction, qx_fmt("Erro formato DPCHIP (posicao %zu)", pos));
            return;
        }
        std::size_t end = kEntryHeader + static_cast<std::size_t>(length);
        if (end < rest.size() && rest[end] != kEntrySeparator) {
            // The length does not lead to a separator: the entry is not used.
            TQ_TRACE_AUDIT(kContext, kFunction, qx_fmt("Erro formato DPCHIP (posicao %zu)", pos + end));
            return;
        }
        decoder.entry(type, rest.substr(kEntryHeader, static_cast<std::size_t>(length)));
        pos += end + 1;
    }
}

ChipDataParser chip_data_parser(ChipResult& out)
{
    return [&out](std::string_view value, TransactionContext& ctx) { ProcessaDPCHIP(value, ctx, out); };
}

bool detect_chip_prefix(const PdvRequest& req, TransactionContext& ctx, ChipResult& out)
{
    if (find_prefix(req, prefix::kEmv)) {
        ctx.chip = 1;
        return true;
    }
    if (auto v = find_prefix(req, prefix::kDpchip)) {
        ctx.chip = 1;
        ctx.chip_data = 1;
        ctx.chip_prefix.set(*v);
        ProcessaDPCHIP(*v, ctx, out);
        return true;
    }
    return false;
}

}  // namespace taq
