/*
 * Reads the "NAME:value" prefix fields of a PDV request into a TransactionContext. PegaPrefixos
 * looks up each prefix with find_prefix and passes the value to a small reader, some of them only
 * for certain subtypes. The readers cut values to field widths and fall back to defaults. On bad
 * input they write an audit line rather than failing. A refused "KSNKC:" item stops the pass
 * before "TMSCRIPT:" and "BLCRP:". read_client_version is separate and fills a ClientVersion from
 * "VRSCLI:" and "CPLCLI:".
 */
#include "core/prefixes.h"

#include "core/codes.h"
#include "rot_arqs/trace.h"

#include <optional>

namespace taq {

namespace {

constexpr std::string_view kContext = "taqvalmoro";
constexpr std::string_view kFunction = "PegaPrefixos";

// Widths of the five ';'-separated "DPIN:" subfields, index for index with ctx.dukpt. A longer
// subfield is cut, so "123456" in the second becomes "1234".
constexpr std::size_t kDukptWidths[5] = {20, 4, 20, 20, 20};
constexpr std::size_t kKeySerialMax = 20;
constexpr std::size_t kScriptListMax = 30;
constexpr std::size_t kScriptItemMax = 4;
constexpr std::size_t kCryptoListMax = 30;
constexpr std::size_t kCryptoInfoLen = 16;
constexpr std::size_t kPinBlockLen = 16;
constexpr std::size_t kCpfMax = 11;
constexpr std::size_t kInsuranceMax = 3;
constexpr long kCpfQuestion = 502;
constexpr long kInsuranceQuestion = -2;
constexpr long kInsuranceOption = 1;
constexpr std::string_view kCpfInvalid = "Invalido";

// The text before the first sep (all of v without one).
std::string_view up_to(std::string_view v, char sep)
{
    // Without sep, find gives npos and substr(0, npos) keeps the whole view.
    return v.substr(0, v.find(sep));
}

// Next sep-separated piece of v from pos; pos moves past the separator.
std::string_view next_piece(std::string_view v, std::size_t& pos, char sep)
{
    // Walking "a;;b" from 0 yields "a" (pos 2), then "" (pos 3), then "b" (pos 4 = size). A
    // trailing separator leaves pos at size, so loops on pos < size see no empty last piece.
    std::size_t at = v.find(sep, pos);
    std::string_view piece = v.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
    pos = at == std::string_view::npos ? v.size() : at + 1;
    return piece;
}

// True for an empty view, so callers test emptiness themselves.
bool all_digits(std::string_view v)
{
    for (char c : v) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A whole decimal integer with an optional sign and 1-9 digits.
std::optional<long> parse_small_int(std::string_view v)
{
    bool negative = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    // At most nine digits keeps n at or below 999,999,999, which fits even a 32-bit long. A lone
    // sign leaves v empty and is refused.
    if (v.empty() || v.size() > 9 || !all_digits(v)) return std::nullopt;
    long n = 0;
    for (char c : v) n = n * 10 + (c - '0');
    return negative ? -n : n;
}

// Leading decimal number as the PDV writes it: an optional sign, then digits
// up to the first other character; 0 when there are none. Saturates far
// below the type's limit.
std::int64_t parse_leading_number(std::string_view v)
{
    constexpr std::int64_t kCap = 999'999'999'999'999'999;
    bool negative = false;
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    std::int64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        // n never exceeds kCap. If n <= kCap/10 then n*10+9 <= kCap, and beyond that n pins to
        // kCap, so nothing overflows. "12ab" gives 12, and "ab" or "-" gives 0.
        n = n > kCap / 10 ? kCap : n * 10 + (v[i] - '0');
    }
    return negative ? -n : n;
}

void read_dukpt(std::string_view v, TransactionContext& ctx)
{
    std::size_t pos = 0;
    // Reads at most five pieces and stops at the end of v, so later subfields keep the caller's
    // reset. An empty piece, as in "a;;b", is stored empty.
    for (std::size_t i = 0; i < 5 && pos < v.size(); ++i) {
        std::string_view piece = next_piece(v, pos, ';');
        ctx.dukpt[i].set(piece.substr(0, kDukptWidths[i]));
    }
}

// "LPERG:502,<answer>[;...]": the CPF asked by the inquiry (subtype 108).
void read_cpf_answer(std::string_view v, TransactionContext& ctx)
{
    // Only the first ';'-item counts. An empty answer passes the length check and is stored empty.
    // Any failure stores kCpfInvalid.
    v = up_to(v, ';');
    std::size_t comma = v.find(',');
    bool ok = comma != std::string_view::npos;
    std::string_view answer;
    if (ok) {
        auto question = parse_small_int(v.substr(0, comma));
        answer = v.substr(comma + 1);
        ok = question && *question == kCpfQuestion && answer.size() <= kCpfMax;
    }
    if (ok) {
        ctx.cpf_answer.set(answer);
    } else {
        ctx.cpf_answer.set(kCpfInvalid);
        TQ_TRACE_AUDIT(kContext, kFunction, "Erro ao ler prefixo LPERG");
    }
}

// "LPERG:-2,<answer>,1[;...]": the insurance offer chosen.
void read_insurance_answer(std::string_view v, TransactionContext& ctx)
{
    v = up_to(v, ';');
    std::size_t first = v.find(',');
    // Needs two or more commas, and the answer is everything between the first and last one.
    // "-2,005,1" gives "005", while "-2,005" (first == last) is refused and clears the field.
    std::size_t last = v.rfind(',');
    bool ok = first != std::string_view::npos && last != first;
    std::string_view answer;
    if (ok) {
        auto question = parse_small_int(v.substr(0, first));
        auto option = parse_small_int(v.substr(last + 1));
        answer = v.substr(first + 1, last - first - 1);
        ok = question && *question == kInsuranceQuestion && option && *option == kInsuranceOption &&
             answer.size() <= kInsuranceMax;
    }
    if (ok) {
        ctx.insurance_answer.set(answer);
    } else {
        ctx.insurance_answer.reset();
        TQ_TRACE_AUDIT(kContext, kFunction, "Erro ao ler prefixo LPERG");
    }
}

void read_installments(std::string_view v, TransactionContext& ctx)
{
    if (v.empty() || v.size() > 2) {
        TQ_TRACE_AUDIT(kContext, kFunction, "Prefixo NPARC com conteudo de tamanho incorreto");
    } else if (!all_digits(v)) {
        TQ_TRACE_AUDIT(kContext, kFunction, "Prefixo NPARC com conteudo de valor invalido");
    } else if (v.size() == 1) {
        // A single digit is left-padded, so "7" becomes "07". On any refusal the field keeps the
        // "01" that PegaPrefixos set first.
        char two[2] = {'0', v[0]};
        ctx.installments.set(std::string_view(two, 2));
    } else {
        ctx.installments.set(v);
    }
}

void read_credit_kind(std::string_view v, TransactionContext& ctx)
{
    if (v.size() != 1) {
        TQ_TRACE_AUDIT(kContext, kFunction, "Prefixo CTRN com conteudo de tamanho incorreto");
    } else if (v[0] < '1' || v[0] > '3') {
        TQ_TRACE_AUDIT(kContext, kFunction, "Prefixo CTRN com conteudo de valor invalido");
    } else {
        ctx.credit_kind = v[0];
    }
}

// "KSNKC:k=v;k=v;...": returns false when an item's key does not begin with
// '1', which ends the reading of the prefix fields.
bool read_key_serial(std::string_view v, TransactionContext& ctx)
{
    std::size_t pos = 0;
    while (pos < v.size()) {
        std::string_view item = next_piece(v, pos, ';');
        std::size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        // An empty key, for example from ";;", also ends the reading. Every '1' item overwrites
        // key_serial, so "1=AAA;3=x;1=BBB" keeps "AAA". An item without '=' stores an empty value.
        if (key.empty() || key[0] != '1') return false;
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        ctx.key_serial.set(value.substr(0, kKeySerialMax));
    }
    return true;
}

void read_scripts(std::string_view v, TransactionContext& ctx)
{
    // The list is cut to thirty characters before splitting, and each item to four. Empty items
    // are skipped. A later item with the same leading digit replaces an earlier one.
    v = up_to(v, ';').substr(0, kScriptListMax);
    std::size_t pos = 0;
    while (pos < v.size()) {
        std::string_view item = next_piece(v, pos, ',').substr(0, kScriptItemMax);
        if (item.empty()) continue;
        if (item[0] == '1') ctx.script1.set(item);
        if (item[0] == '2') ctx.script2.set(item);
    }
}

void read_crypto_info(std::string_view v, TransactionContext& ctx)
{
    // Only the text before '#', up to thirty characters, counts. For
    // "00,abcdefghij,10,0123456789ABCDEF" the cut leaves a 13-character info, which is audited.
    v = up_to(v, '#').substr(0, kCryptoListMax);
    std::size_t pos = 0;
    while (pos < v.size()) {
        std::string_view item = next_piece(v, pos, ',');
        if (item.empty() || item[0] != '1') continue;
        // The item after a type-1 item is its encryption information.
        std::string_view info = pos < v.size() ? next_piece(v, pos, ',') : std::string_view{};
        if (info.size() == kCryptoInfoLen) {
            ctx.crypto_info.set(info);
        } else {
            TQ_TRACE_AUDIT(kContext, kFunction, "Erro: Tam Info Cripto diferente 16");
        }
    }
}

}  // namespace

void read_dukpt_prefix(const PdvRequest& req, TransactionContext& ctx)
{
    // Clearing first means a request without "DPIN:" leaves all five subfields empty.
    for (auto& d : ctx.dukpt) d.reset();
    if (auto v = find_prefix(req, prefix::kDpin)) read_dukpt(*v, ctx);
}

void PegaPrefixos(const PdvRequest& req, std::uint8_t subtype, TransactionContext& ctx,
                  const ChipDataParser& parse_chip_data)
{
    read_dukpt_prefix(req, ctx);

    // "EMV:" is tested first. When both are present, the "DPCHIP:" value is neither kept nor
    // parsed.
    if (find_prefix(req, prefix::kEmv)) {
        ctx.chip = 1;
    } else if (auto v = find_prefix(req, prefix::kDpchip)) {
        ctx.chip = 1;
        ctx.chip_data = 1;
        // The value and both flags are stored before the optional parser runs, so they hold even
        // without a parser.
        ctx.chip_prefix.set(*v);
        if (parse_chip_data) parse_chip_data(*v, ctx);
    }

    if (auto v = find_prefix(req, prefix::kTrn)) ctx.pdv_trn_number = parse_leading_number(*v);
    if (auto v = find_prefix(req, prefix::kCseg)) ctx.security_code.set(v->substr(0, 5));

    if (auto v = find_prefix(req, prefix::kSnh)) {
        // Any length other than sixteen clears the field and audits without the value.
        if (v->size() == kPinBlockLen) {
            ctx.pin_block.set(*v);
        } else {
            ctx.pin_block.reset();
            TQ_TRACE_AUDIT(kContext, kFunction, "Prefixo SNH com conteudo de tamanho incorreto");
        }
    }

    auto mkqx = find_prefix(req, prefix::kMkqx);
    // An absent value, or one shorter than three characters, gives "000". Longer values keep their
    // first three.
    ctx.master_key_index.set(mkqx && mkqx->size() >= 3 ? mkqx->substr(0, 3) : std::string_view("000"));

    if (auto v = find_prefix(req, prefix::kTcrip)) {
        if (v->size() >= 1) ctx.pin_protection = (*v)[0];
        if (v->size() >= 2) ctx.data_protection = (*v)[1];
    }

    if (subtype == pdvsubtype::kSaleK || subtype == pdvsubtype::kCpfInquiry) {
        if (auto v = find_prefix(req, prefix::kDatavenc)) ctx.expiry.set(v->substr(0, 4));
    }

    if (subtype == pdvsubtype::kSaleK || subtype == pdvsubtype::kCancelK || subtype == pdvsubtype::kInsurance) {
        auto v = find_prefix(req, prefix::kTcartao);
        // Absent or starting with '7' gives "01". Anything else, including an empty value, gives
        // "FF".
        ctx.card_type.set(!v || (!v->empty() && (*v)[0] == '7') ? "01" : "FF");
    }

    if (subtype == pdvsubtype::kCpfInquiry) {
        if (auto v = find_prefix(req, prefix::kLperg)) read_cpf_answer(*v, ctx);
    }

    if (subtype == pdvsubtype::kOther29 || subtype == pdvsubtype::kCpfInquiry) {
        if (auto v = find_prefix(req, prefix::kEntrymd)) {
            // Only exactly "1" or "2" is taken. "3", "12" or empty store kEntryModeInvalid without
            // an audit.
            ctx.entry_mode = (*v == "1" || *v == "2") ? (*v)[0] : kEntryModeInvalid;
        }
    }

    if (subtype == pdvsubtype::kInsurance) {
        if (auto v = find_prefix(req, prefix::kLperg)) read_insurance_answer(*v, ctx);
    } else if (subtype == pdvsubtype::kPreAuthorization) {
        // The default is set before reading, so a refused NPARC leaves "01". NPARC is read before
        // CTRN, which fixes the order of their audit lines.
        ctx.installments.set("01");
        if (auto v = find_prefix(req, prefix::kNparc)) read_installments(*v, ctx);
        if (auto v = find_prefix(req, prefix::kCtrn)) read_credit_kind(*v, ctx);
    }

    if (auto v = find_prefix(req, prefix::kKsnkc)) {
        // Fields already read stay set; only "TMSCRIPT:" and "BLCRP:" are skipped.
        if (!read_key_serial(*v, ctx)) return;
    }
    if (auto v = find_prefix(req, prefix::kTmscript)) read_scripts(*v, ctx);
    if (auto v = find_prefix(req, prefix::kBlcrp)) read_crypto_info(*v, ctx);
}

void read_client_version(const PdvRequest& req, ClientVersion& out)
{
    // Defaults come first, so no stale kind or version survives an early return.
    out.kind = ' ';
    out.version.reset();
    auto v = find_prefix(req, prefix::kVrscli);
    if (!v || v->empty()) return;
    std::string_view rest = v->substr(1);
    if ((*v)[0] == 'C') {
        // Plain text comparison: "c095" and "c0941" are greater than "c094", but "C095" is smaller
        // because 'C' sorts before 'c'. CPLCLI is compared the same way, so "2" counts as at least
        // "181".
        bool newer = rest > std::string_view("c094");
        if (!newer && rest == "c094") {
            auto complement = find_prefix(req, prefix::kCplcli);
            newer = complement && *complement >= std::string_view("181");
        }
        if (newer) {
            out.kind = 'C';
            out.version.set("181");
        }
    } else if ((*v)[0] == 'M') {
        std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) return;
        std::string_view major = rest.substr(0, dot);
        std::string_view after = rest.substr(dot + 1);
        // Only the first two numbers count: "10.0.7" gives major "10" and minor "0". "2.14"
        // without a trailing dot is accepted too.
        std::string_view minor = up_to(after, '.');
        if (major.empty() || major.size() > 3 || !all_digits(major)) return;
        if (minor.empty() || minor.size() > 3 || !all_digits(minor)) return;
        char text[6];
        for (std::size_t i = 0; i < 3; ++i) {
            // Right-aligns each number in three characters. For major "2" (size 1), positions 0
            // and 1 take '0' and position 2 takes major[0], so "2.14" becomes "002014".
            text[i] = i < 3 - major.size() ? '0' : major[i - (3 - major.size())];
            text[3 + i] = i < 3 - minor.size() ? '0' : minor[i - (3 - minor.size())];
        }
        out.kind = 'M';
        out.version.set(std::string_view(text, 6));
    }
}

}  // namespace taq
