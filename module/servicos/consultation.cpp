/*
 * Builds the items of a card consultation reply from a company's tables and the PDV request. It
 * covers product, transaction-parameter, AID and tag lookups, the Q023 key block, the Q031 script,
 * R21 blocks, the card record and the transaction-flag items. A transaction is switched on through
 * the transaction vector: the two characters at a vector position name a trn_params record, and
 * that record's hex flags carry the enabled bit. Request parsing reads prefixed fields (TRAT:,
 * TratGerPdv:, BLCRP:) and the Adm: header. BoundedReply appends entries to the reply buffer,
 * keeps the stored area length in step, and counts entries that do not fit.
 */
#include "servicos/consultation.h"

#include "qx_bytes.h"
#include "rot_arqs/trace.h"
#include "servicos/service_blocks.h"

#include <cstdio>
#include <cstring>

namespace taq::consulta {

namespace {

constexpr std::string_view kContext = "taqvalmoro";

// The part of v from pos, at most n characters; empty past the end.
std::string_view sub(std::string_view v, std::size_t pos, std::size_t n = std::string_view::npos)
{
    return pos >= v.size() ? std::string_view{} : v.substr(pos, n);
}

// "Adm:" in any letter case.
bool starts_with_adm(std::string_view v)
{
    // OR with 0x20 folds ASCII capitals to lower case, so "ADM:" and "adm:" both match. The colon
    // is compared exactly.
    return v.size() >= 4 && (v[0] | 0x20) == 'a' && (v[1] | 0x20) == 'd' && (v[2] | 0x20) == 'm' && v[3] == ':';
}

void append_count(std::string& out, std::size_t n)
{
    char b[8];
    // Only the last three digits are written: 1234 gives "234", and 7 gives "007".
    std::snprintf(b, sizeof b, "%03u", static_cast<unsigned>(n % 1000));
    out.append(b);
}

// Transaction vector positions used by the card consultation blocks.
namespace pos {
constexpr std::size_t kCpfInquiry = 0;     // "089"
constexpr std::size_t kInsurance = 2;
constexpr std::size_t kSale = 4;
constexpr std::size_t kSale3800 = 6;
constexpr std::size_t kSale3818 = 12;
constexpr std::size_t kSaleK = 14;
constexpr std::size_t kPrepaid = 16;
constexpr std::size_t kDebit240 = 18;
constexpr std::size_t kCancel = 20;
constexpr std::size_t kCardCheck = 24;
constexpr std::size_t kDebit = 26;
}  // namespace pos

// Setup record positions.
constexpr std::size_t kSetupCreditData = 187;  // 4 characters into the credit card record
constexpr std::size_t kSetupDataKeys = 191;    // '1': the card-data keys go into "Q023"

std::string q023(const CompanySlot& slot, std::string_view key_use, bool encrypted, bool data_key,
                 const char* function)
{
    // Characters missing from key_use count as '0', so a short string turns the later key choices
    // off.
    auto k = [&key_use](std::size_t i) { return i < key_use.size() ? key_use[i] : '0'; };
    std::string out = "Q023";

    // PIN slot: the first DUKPT entry marked for PIN use.
    std::optional<std::string_view> pin_slot;
    if (slot.tables) {
        const TableList& dukpt = slot.tables->dukpt;
        for (std::size_t i = 0; i < dukpt.count() && !pin_slot; ++i) {
            std::string_view e = dukpt.record(i);
            // Records shorter than five characters are skipped. The slot is the two characters
            // right after the marker at index 2.
            if (e.size() >= 5 && e[2] == '1') pin_slot = e.substr(3, 2);
        }
    }
    if (pin_slot) {
        out.append("1033");
        out.append(*pin_slot);
    } else {
        qx_trace_plain(20, kContext, function, __FILE__, __LINE__, "Utilizando Slot 22 Conhecido Senha");
        // The fallback keeps the same "1033" prefix as a found slot, with slot 22.
        out.append("103322");
    }

    if (data_key) {
        // The 32-character key is tried first when key_use[1] is '1'. The 16-character key is
        // tried only if that gives nothing usable and key_use[0] is '1'. Otherwise no data-key
        // entry is written.
        auto key = k(1) == '1' ? find_working_key(slot.working_keys, "00", '2', '1', "03") : std::nullopt;
        if (key && key->size() >= 32) {
            out.append("135110");
            out.append(key->substr(0, 32));
        } else if (auto single = k(0) == '1' ? find_working_key(slot.working_keys, "00", '1', '1', "03")
                                             : std::nullopt;
                   single && single->size() >= 16) {
            out.append("119003");
            out.append(single->substr(0, 16));
        }
    }

    const std::string_view setup = slot.tables ? std::string_view(slot.tables->setup) : std::string_view{};
    // Data keys are added only for encrypted requests whose setup has '1' at kSetupDataKeys. A
    // setup too short gives an empty substring and skips them.
    if (encrypted && sub(setup, kSetupDataKeys, 1) == "1") {
        if (auto key = find_working_key(slot.working_keys, "00", '2', '2', "22"); key && key->size() >= 32) {
            out.append("235122");
            out.append(key->substr(0, 32));
        }
        if (k(2) == '1') {
            if (auto key = find_working_key(slot.working_keys, "00", '2', '2', "03"); key && key->size() >= 32) {
                out.append("235110");
                out.append(key->substr(0, 32));
            }
        }
    }
    return out;
}

}  // namespace

// Flags are the two hex characters at positions 36-37 of the product record, or 0 when hex_flag
// gives no value.
unsigned product_flags(std::string_view product_record) { return hex_flag(sub(product_record, 36, 2)).value_or(0); }

std::optional<std::string_view> find_product(const CompanyTables& t, std::string_view code3)
{
    // Only three-character codes are looked up, and the first record whose first three characters
    // match wins.
    if (code3.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < t.products.count(); ++i) {
        std::string_view p = t.products.record(i);
        if (p.substr(0, 3) == code3) return p;
    }
    return std::nullopt;
}

std::optional<unsigned> transaction_flags(const CompanyTables& t, std::size_t position)
{
    // A transaction vector too short to hold two characters at the position gives no flags.
    std::string_view wanted = sub(t.transaction_vector, position, 2);
    if (wanted.size() != 2) return std::nullopt;
    for (std::size_t i = 0; i < t.trn_params.count(); ++i) {
        std::string_view rec = t.trn_params.record(i);
        // A parameter record matches on its characters 3-4, and its flags are characters 5-6 read
        // as hex. A vector code with no record gives nullopt.
        if (sub(rec, 3, 2) == wanted) return hex_flag(sub(rec, 5, 2)).value_or(0);
    }
    return std::nullopt;
}

bool transaction_enabled(const CompanyTables& t, std::size_t position)
{
    // A transaction with no parameter record counts as disabled.
    return (transaction_flags(t, position).value_or(0) & trnflag::kEnabled) != 0;
}

std::optional<std::string_view> find_working_key(const std::vector<std::string>& keys, std::string_view type,
                                                 char key_class, char selector, std::string_view usage)
{
    constexpr std::size_t kKeyOffset = 12;
    for (const std::string& e : keys) {
        // Entries shorter than six characters cannot hold type, class, selector and usage, so they
        // are skipped.
        if (e.size() < 6) continue;
        if (e.compare(0, 2, type) != 0 || e[2] != key_class || e[3] != selector || e.compare(4, 2, usage) != 0)
            continue;
        // Class '1' keys are 16 characters wide and any other class 32. The key always starts at
        // offset 12.
        const std::size_t width = key_class == '1' ? 16 : 32;
        std::string_view key = sub(e, kKeyOffset, width);
        // The first matching entry decides: if it is too short for its key, the search ends empty
        // instead of trying later entries.
        if (key.size() < width) return std::nullopt;
        return key;
    }
    return std::nullopt;
}

std::string MontaServicoQ023(const CompanySlot& slot, std::string_view key_use, bool encrypted)
{
    return q023(slot, key_use, encrypted, true, "MontaServicoQ023");
}

std::string MontaServicoQ023_Bandeiras(const CompanySlot& slot, std::string_view key_use, bool encrypted)
{
    // This is the same block with data_key false, so the data-key entry is never written.
    return q023(slot, key_use, encrypted, false, "MontaServicoQ023_Bandeiras");
}

std::string field_list(const CompanyTables& t)
{
    static constexpr std::pair<std::size_t, const char*> kFields[] = {
        {pos::kSaleK, "32;"},  {pos::kPrepaid, "45;"},        {pos::kCpfInquiry, "89;"},
        {pos::kInsurance, "114;"}, {pos::kCardCheck, "116;"}, {pos::kCancel, "17;30;115;"},
        {pos::kDebit240, "117;118;"},
    };
    // The list starts with '4' and comes back empty when no listed transaction is enabled. E.g.
    // with only kCancel enabled the result is "417;30;115;".
    std::string out = "4";
    for (const auto& [p, text] : kFields)
        if (transaction_enabled(t, p)) out.append(text);
    return out.size() > 1 ? out : std::string();
}

std::string script_q031(const CompanyTables& t, const CardTraits& card)
{
    constexpr std::string_view kEnd = "<#>";
    std::string body;

    // 1. The CPF inquiry's questions (transaction 089).
    if (auto flags = transaction_flags(t, pos::kCpfInquiry); flags && (*flags & trnflag::kEnabled)) {
        std::string block = "089";
        if (*flags & trnflag::kCpfRequired) block.append("LPERG:502,Digite o seu CPF,0,11,11,N;");
        // The MAPACAP item is left out for chip cards without fallback. pin_by_service_code picks
        // between its two values.
        if ((card.product_flags & prodflag::kSend017) && !card.chip_without_fallback)
            block.append(card.pin_by_service_code ? "MAPACAP:05;" : "MAPACAP:01;");
        // A block holding only "089" adds nothing.
        if (block.size() > 3) body.append(block).append(kEnd);
    }

    // 2. The insurance plans to choose from.
    if (transaction_enabled(t, pos::kInsurance)) {
        int plans = 0;
        std::string_view header = sub(t.insurance_header, 3, 2);
        // The plan count is the two decimal digits at positions 3-4 of the insurance header.
        // Anything else gives 0 plans and no block.
        if (header.size() == 2 && header[0] >= '0' && header[0] <= '9' && header[1] >= '0' && header[1] <= '9')
            plans = (header[0] - '0') * 10 + (header[1] - '0');
        // The count is capped by the records present: a header of "12" with 5 insurance records
        // lists 5 plans.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(plans), t.insurance.count());
        if (n > 0) {
            body.append("114LPERG:-2,Escolha o seguro a ser aderido:|");
            for (std::size_t i = 0; i < n; ++i) {
                std::string_view plan = t.insurance.record(i);
                if (i > 0) body.push_back('^');
                // Each plan is written as its three-character code, ':', and up to 19 characters
                // of text, with plans separated by '^'.
                body.append(sub(plan, 0, 3)).push_back(':');
                body.append(sub(plan, 3, 19));
            }
            body.append(",0,1,3,M,1;").append(kEnd);
        }
    }

    // 3. The PIN capture of the cancellations, when the card's product asks
    // for a PIN by its service code: the card's service code when the
    // product reads it (flag 0x01) and the card data has one, else the
    // product's own PIN flag (0x80).
    if (transaction_enabled(t, pos::kCancel) && card.pin_by_service_code)
        body.append("017CAPSENHA:1;<#>046CAPSENHA:1;<#>047CAPSENHA:1;<#>115CAPSENHA:1;<#>");

    if (body.empty()) return {};
    // Every block ends in "<#>", and cutting the last one leaves the separator only between
    // blocks.
    body.resize(body.size() - kEnd.size());
    return "Q031" + body;
}

std::string capture_flags(std::int64_t trn)
{
    std::string out = "5DPCHIP:1;CSEG:2;FLAGCHIP:1;";
    // A nonzero trn inserts the XCAPPREAUT, CAPTPPRE and CPRE items before TMSCRIPT.
    if (trn != 0) out.append("XCAPPREAUT:10;CAPTPPRE:1;CPRE:0010;");
    out.append("TMSCRIPT:1;");
    return out;
}

bool trat_contains(const PdvRequest& req, std::string_view value)
{
    if (value.empty()) return false;
    if (auto list = find_prefix(req, "TRAT:")) {
        std::string_view v = *list;
        std::size_t p = 0;
        // The TRAT: value is split on ';' and compared item by item: in "1;5;7" the value "5"
        // matches but "57" does not.
        while (p <= v.size()) {
            std::size_t semi = v.find(';', p);
            std::string_view item = v.substr(p, semi == std::string_view::npos ? std::string_view::npos : semi - p);
            if (item == value) return true;
            if (semi == std::string_view::npos) break;
            p = semi + 1;
        }
    }
    // A field made of "TRAT:" and the value: the prefix finder matches
    // "TRAT:<value>" at the start of a field, and an empty rest is the field.
    const std::string whole = "TRAT:" + std::string(value);
    std::size_t start = pdvrec::kArea;
    // A hit with a non-empty rest restarts the search one byte past that rest, so later fields are
    // still tried.
    while (auto rest = find_prefix(req, whole, start)) {
        if (rest->empty()) return true;
        // The rest's offset in req.data is recovered from its pointer.
        start = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(rest->data()) - req.data.data()) +
                rest->size() + 1;
    }
    return false;
}

std::optional<int> card_encryption_method(const PdvRequest& req)
{
    auto flags = find_prefix(req, "TratGerPdv:");
    // No TratGerPdv: field means method 0, not a failure.
    if (!flags) return 0;
    std::string_view v = *flags;
    // One to eight hex characters are read, one digit at a time through hex_flag with a '0' in
    // front. E.g. "1A" gives 1*16 + 10 = 26.
    if (v.empty() || v.size() > 8) return std::nullopt;
    unsigned long bits = 0;
    for (char c : v) {
        auto d = hex_flag(std::string{'0', c});
        if (!d) return std::nullopt;
        bits = bits * 16 + *d;
    }
    // Card-data encryption needs bit 0 set and "5" in the TRAT: list. Any other valid value gives
    // 0.
    if ((bits & 1u) && trat_contains(req, "5")) return kMethodCardData;
    return 0;
}

std::optional<std::string> q094_data(int method, std::string_view key_id, std::string_view card_number,
                                     std::size_t& data_offset)
{
    constexpr std::size_t kBlock = 16;
    // key_id must be empty or exactly 16 characters, and the card number must be longer than six
    // characters.
    if (!key_id.empty() && key_id.size() != kBlock) return std::nullopt;
    if (card_number.size() <= 6) return std::nullopt;
    // Any method other than the two card-data ones is written as 'F'.
    const char m = method == kMethodCardData ? '0' : method == kMethodCardData2 ? '1' : 'F';
    std::string out = "Q094";
    out.push_back(m);
    out.push_back(',');
    out.append(key_id);
    out.push_back(',');
    // data_offset tells the caller where the 16 data characters start in the returned text.
    data_offset = out.size();
    // Up to 16 characters after the first six are taken and right-padded with 'F'. A 16-digit
    // number gives its last 10 digits and six 'F's.
    std::string_view rest = card_number.substr(6, kBlock);
    out.append(rest);
    out.append(kBlock - rest.size(), 'F');
    return out;
}

std::string_view aid_of_product(const CompanyTables& t, std::string_view product_code)
{
    for (std::size_t i = 0; i < t.aids.count(); ++i) {
        std::string_view a = t.aids.record(i);
        // The product code sits at positions 5-7 of an AID record. No match gives an empty view.
        if (sub(a, 5, 3) == product_code) return a;
    }
    return {};
}

std::string_view first_generation_tags(const CompanyTables& t)
{
    if (t.tags_1st.count() == 0) return {};
    std::string_view r = t.tags_1st.record(0);
    // Characters 3-5 hold the tag length in decimal, and the tags follow from character 6, cut at
    // the record's end.
    std::string_view len = sub(r, 3, 3);
    if (len.size() != 3) return {};
    std::size_t n = 0;
    for (char c : len) {
        if (c < '0' || c > '9') return {};
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return sub(r, 6, n);
}

std::vector<std::string> r21_blocks(const CompanyTables& t, const CardTraits& card, std::string_view aid,
                                    std::string_view tags)
{
    // All 59 parameter characters are '0' unless set below. Characters 47-58 take up to 12
    // characters from position 253 of the AID record.
    std::string params(59, '0');
    params[1] = '1';
    if (card.pin_by_service_code) params[2] = '1';
    params[4] = '2';
    params[5] = '2';
    params[38] = '1';
    std::string_view from_aid = sub(aid, 253, 12);
    params.replace(47, from_aid.size(), from_aid);
    // Tags longer than 999 characters are dropped, because their count is written with three
    // digits.
    if (tags.size() > 999) tags = {};

    auto block = [&](std::string_view code) {
        std::string b = "R21";
        b.append(code);
        b.append(params);
        b.append("000");
        append_count(b, tags.size());
        b.append(tags);
        b.append("000");
        return b;
    };
    // The "000" block always comes first. The others are added, one per enabled transaction, only
    // when the card's PIN comes by service code.
    std::vector<std::string> out{block("000")};
    if (card.pin_by_service_code) {
        static constexpr std::pair<const char*, std::size_t> kPinBlocks[] = {
            {"089", pos::kCpfInquiry}, {"032", pos::kSaleK}, {"114", pos::kDebit240}, {"115", pos::kInsurance}};
        for (const auto& [code, p] : kPinBlocks)
            if (transaction_enabled(t, p)) out.push_back(block(code));
    }
    return out;
}

std::string card_record(const CardRecordInput& in)
{
    // The record is 43 characters behind a leading '1'. It starts with "0052", then the product
    // data right-aligned in characters 4-8 (e.g. "12" gives "00012"), then the card's last four
    // digits at 10-13.
    std::string r(43, '0');
    char module[8];
    std::snprintf(module, sizeof module, "%04d", 52);
    r.replace(0, 4, module);
    std::string_view product = sub(in.product_data, 0, 5);
    r.replace(4 + 5 - product.size(), product.size(), product);
    if (in.card_number.size() >= 4) r.replace(10, 4, in.card_number.substr(in.card_number.size() - 4));
    if (in.card.pin_by_service_code) r[14] = '1';
    if (in.credit) {
        std::string_view s = sub(in.setup, kSetupCreditData, 4);
        // For credit, four setup characters from kSetupCreditData go into characters 16-19. A
        // short setup copies fewer.
        r.replace(16, s.size(), s);
    }
    if ((in.card.product_flags & prodflag::kCvvRequired) && !in.card.chip_without_fallback) r[40] = '1';
    if (in.card.chip_service_code) r[42] = '1';
    return "1" + r;
}

std::string transaction_flags_item(const CompanyTables& t, bool credit)
{
    if (credit) {
        std::string f(11, '0');
        if (transaction_enabled(t, pos::kSale)) f[0] = '1';
        if (transaction_enabled(t, pos::kSale3800)) f[1] = '1';
        if (transaction_enabled(t, pos::kSale3818)) f[2] = '1';
        if (transaction_enabled(t, pos::kCancel)) f[5] = '1';
        // Characters 6, 8 and 9 of the credit flags are set whatever the tables say.
        f[6] = f[8] = f[9] = '1';
        return "2" + f;
    }
    std::string f(10, '0');
    if (transaction_enabled(t, pos::kDebit)) f[0] = '1';
    if (transaction_enabled(t, pos::kCancel)) f[8] = '1';
    return "2" + f;
}

int read_blcrp(const PdvRequest& req, int n, EncryptedCardBlock& out)
{
    out.clear();
    auto value = find_prefix(req, "BLCRP:");
    // Returns -1 when there is no BLCRP: field and kBlcrpBadMessage when the field is malformed.
    if (!value) return -1;
    std::string_view v = *value;
    // Block n is reached by skipping n '#' separators. Too few separators makes the message bad.
    for (int i = 0; i < n; ++i) {
        std::size_t hash = v.find('#');
        if (hash == std::string_view::npos) return kBlcrpBadMessage;
        v.remove_prefix(hash + 1);
    }
    v = v.substr(0, v.find('#'));
    auto field = [&v]() {
        std::size_t comma = v.find(',');
        std::string_view f = v.substr(0, comma);
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
        return f;
    };
    std::string_view kind = field();
    if (kind.size() != 2) return kBlcrpBadMessage;
    // The first kind character picks a single-bit method ('0' gives 1, '1' gives 2, '3' gives 4,
    // up to '7' giving 64). '2' and any other character are refused.
    switch (kind[0]) {
    case '0': out.method = 1; break;
    case '1': out.method = 2; break;
    case '3': out.method = 4; break;
    case '4': out.method = 8; break;
    case '5': out.method = 16; break;
    case '6': out.method = 32; break;
    case '7': out.method = 64; break;
    default: out.clear(); return kBlcrpBadMessage;
    }
    switch (kind[1]) {
    case '0': out.mode = kMethodCardData; break;
    case '1': out.mode = kMethodCardData2; break;
    default: out.clear(); return kBlcrpBadMessage;
    }
    // The block is cut to 41 characters. A KSN is kept only when it is exactly 20 characters long.
    out.block.set(field().substr(0, 41));
    std::string_view ksn = field();
    if (ksn.size() == 20) out.ksn.set(ksn);
    return 0;
}

bool read_adm_header(std::span<const std::uint8_t> record, AdmHeader& out)
{
    out = AdmHeader{};
    std::size_t n = 0;
    while (n < record.size() && record[n] != 0) ++n;
    std::string_view text(reinterpret_cast<const char*>(record.data()), n);
    if (text.size() <= 10 || !starts_with_adm(text)) return false;
    // The layout is "Adm:", eight characters, ';', six characters, ';', then up to three
    // ';'-separated values, each cut to 20 characters.
    if (text.size() < 20 || text[12] != ';' || text[19] != ';') return false;
    out.first8 = std::string(text.substr(4, 8));
    out.second6 = std::string(text.substr(13, 6));
    std::string_view rest = text.substr(20);
    std::string* values[] = {&out.sf013, &out.sf002, &out.sf021};
    for (std::string* v : values) {
        if (rest.empty()) break;
        std::size_t semi = rest.find(';');
        *v = std::string(rest.substr(0, std::min<std::size_t>(semi, 20)));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    }
    return true;
}

// Data longer than kShortEntryMax switches to the long form on its own.
std::optional<std::size_t> BoundedReply::add(std::string_view data) { return put(data, data.size() > kShortEntryMax); }
std::optional<std::size_t> BoundedReply::add_long(std::string_view data) { return put(data, true); }

std::optional<std::size_t> BoundedReply::put(std::string_view data, bool long_form)
{
    // Nothing is written when data is empty or the reply length lies outside the area and the
    // buffer.
    if (data.empty() || reply_.length < pdvrec::kArea || reply_.length > reply_.data.size()) return std::nullopt;
    const std::size_t at = reply_.length;
    const std::size_t n = long_form ? write_long_entry(reply_.data, at, data) : write_short_entry(reply_.data, at, data);
    if (n == 0) {
        ++omitted_;
        qx_trace_plain(20, kContext, "TrataConsultaBins", __FILE__, __LINE__,
                       qx_fmt("Entrada '%.4s' omitida: nao cabe na resposta (%u bytes)",
                              std::string(data.substr(0, 4)).c_str(), static_cast<unsigned>(data.size())));
        return std::nullopt;
    }
    reply_.length = at + n;
    // The stored length, little-endian at kAreaLength, counts only the bytes after kArea.
    qx::put_le16(reply_.data, pdvrec::kAreaLength, static_cast<std::uint16_t>(reply_.length - pdvrec::kArea));
    // Returns the entry's end less the data's length, which is the data's offset when the data
    // ends the entry.
    return at + n - data.size();
}

}  // namespace taq::consulta
