/*
 * Parses the setup load buffer and the insurance page into numbered keys of a LoadTables writer,
 * and checks the working-keys field. ProcessaTabelaSetup walks the buffer record by record: a
 * one-character code selects a fixed-length kind from kFixedKinds, a tags record ('7') or a
 * counted transaction-product record ('9'). cargaTabelaSeguro adds insurance plans the same way.
 * write_closing_keys then writes every counter and the load time, and missing_kinds names kinds
 * left at zero. Counters rise only after a successful put, so each count equals the highest index
 * written.
 */
#include "tables/load_records.h"

#include <cstdio>

namespace taq {

namespace {

namespace ct = company_tables;

constexpr const char* kWriteError = "Erro: Problema ao gravar na log";
constexpr const char* kShortData = "Erro nos dados recebidos na carga";

// e.g. numbered("aid_", 7) gives "aid_007", the form StoredTables reads back.
std::string numbered(const char* prefix, int n)
{
    char key[48];
    std::snprintf(key, sizeof key, "%s%03d", prefix, n);
    return key;
}

// The value of a run of decimal digits, or -1 when any is not a digit.
int digits_value(std::string_view s)
{
    // Empty is invalid, so a blank length field fails instead of reading as 0.
    if (s.empty()) return -1;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

struct FixedKind {
    char code;
    std::size_t length;
    const char* key;   // list prefix, or the single key
    int LoadCounters::*counter;   // nullptr: a single value
};

// Lengths are data lengths after the code character, e.g. an AID value is 325 and a CA key 570
// characters.
constexpr FixedKind kFixedKinds[] = {
    {'0', 40, "produto_", &LoadCounters::products},
    {'1', 325, "aid_", &LoadCounters::aids},
    {'2', 570, "cakey_", &LoadCounters::cakeys},
    {'4', 23, "range_", &LoadCounters::ranges},
    {'5', 59, "par_transacao_", &LoadCounters::trn_params},
    {'6', 44, "transacao", nullptr},
    {'8', 5, "chave_dukpt_", &LoadCounters::dukpt},
    {'S', 319, "dadossetup", nullptr},
};

constexpr std::size_t kTagsMaxList = 99;
constexpr std::size_t kTagsMaxTotal = 212;
constexpr std::size_t kTrnProductMax = 103;
constexpr std::size_t kSetupVersionOffset = 154;
constexpr std::size_t kSetupVersionLength = 10;

bool put(LoadTables& t, const char* section, const std::string& key, std::string_view value)
{
    return t.writer.put(section, key, value) == QX_OK;
}

// A '7' record starting at data (the text after the code); consumed is set to
// its data length.
std::string tags_record(std::string_view data, LoadTables& out, std::size_t& consumed)
{
    // Layout after the code: a 3-character id, then two lists, each a 3-digit length followed by
    // that many characters. With lengths 10 and 20 the record spans 9 + 10 + 20 = 39 characters.
    // Each stored list repeats the id and its own length in front of its data.
    if (data.size() < 6) return kShortData;
    const std::string_view id = data.substr(0, 3);
    const std::string_view l1_text = data.substr(3, 3);
    const int l1 = digits_value(l1_text);
    if (l1 < 0 || static_cast<std::size_t>(l1) > kTagsMaxList) return "Erro: Problema ao continuar a carga de tabelas T71";
    const std::size_t l2_at = 6 + static_cast<std::size_t>(l1);
    if (data.size() < l2_at + 3) return kShortData;
    const std::string_view l2_text = data.substr(l2_at, 3);
    const int l2 = digits_value(l2_text);
    if (l2 < 0 || static_cast<std::size_t>(l2) > kTagsMaxList) return "Erro: Problema ao continuar a carga de tabelas T72";
    const std::size_t total = 9 + static_cast<std::size_t>(l1) + static_cast<std::size_t>(l2);
    if (total > kTagsMaxTotal) return "Erro: Problema ao continuar a carga de tabelas T7";
    if (data.size() < total) return kShortData;
    // Both lists of one record share index n, and the counter moves only after both puts succeed.
    const int n = out.counts.tags + 1;
    const std::string first = std::string(id) + std::string(l1_text) + std::string(data.substr(6, l1));
    const std::string second = std::string(id) + std::string(l2_text) + std::string(data.substr(l2_at + 3, l2));
    if (!put(out, ct::kRecordSection, numbered("tags_emv_1fst_", n), first)) return "Erro: Problema ao gravar na log T71";
    if (!put(out, ct::kRecordSection, numbered("tags_emv_2nd_", n), second)) return "Erro: Problema ao gravar na log T72";
    out.counts.tags = n;
    consumed = total;
    return {};
}

// A '9' record: its count N at data offsets 3-4.
std::string trn_product_record(std::string_view data, LoadTables& out, std::size_t& consumed)
{
    if (data.size() < 5) return kShortData;
    const int n = digits_value(data.substr(3, 2));
    if (n < 0) return "Erro: Problema ao continuar a carga de tabelas T9";
    // Five characters plus two per entry: N = 49 gives 103, the largest allowed, so any N above 49
    // is rejected.
    const std::size_t length = 5 + 2 * static_cast<std::size_t>(n);
    if (length > kTrnProductMax) return "Erro: Problema ao continuar a carga de tabelas T9";
    if (data.size() < length) return kShortData;
    const int index = out.counts.trn_products + 1;
    if (!put(out, ct::kRecordSection, numbered("trn_produto_", index), data.substr(0, length))) return kWriteError;
    out.counts.trn_products = index;
    consumed = length;
    return {};
}

std::string fixed_record(const FixedKind& k, std::string_view data, LoadTables& out)
{
    if (data.size() < k.length) return kShortData;
    const std::string_view value = data.substr(0, k.length);
    // Single-value kinds ('6', 'S') are stored under the key itself with no counter; the setup
    // record also sends its 10 characters at offset 154 to both versaosetup and versaotabela.
    if (k.counter == nullptr) {
        if (!put(out, ct::kRecordSection, k.key, value)) return kWriteError;
        if (k.code == 'S') {
            const std::string_view version = value.substr(kSetupVersionOffset, kSetupVersionLength);
            if (!put(out, ct::kGeneralSection, "versaosetup", version) ||
                !put(out, ct::kGeneralSection, "versaotabela", version))
                return kWriteError;
        }
        return {};
    }
    const int index = out.counts.*k.counter + 1;
    if (!put(out, ct::kRecordSection, numbered(k.key, index), value)) return kWriteError;
    out.counts.*k.counter = index;
    return {};
}

}  // namespace

std::string ProcessaTabelaSetup(std::string_view buffer, LoadTables& out)
{
    std::size_t pos = 0;
    // Each step consumes the code character plus the record's data length. The first error stops
    // the walk, leaving earlier records already put; an empty buffer gives no error.
    while (pos < buffer.size()) {
        const char code = buffer[pos];
        const std::string_view data = buffer.substr(pos + 1);
        std::size_t consumed = 0;
        std::string error;
        const FixedKind* fixed = nullptr;
        // Codes in kFixedKinds are distinct, and neither '7' nor '9' is among them, so at most one
        // kind matches.
        for (const FixedKind& k : kFixedKinds)
            if (k.code == code) fixed = &k;
        if (fixed != nullptr) {
            error = fixed_record(*fixed, data, out);
            consumed = fixed->length;
        } else if (code == '7') {
            error = tags_record(data, out, consumed);
        } else if (code == '9') {
            error = trn_product_record(data, out, consumed);
        } else {
            error = "Erro: Registro de tabela invalido";
        }
        if (!error.empty()) return error;
        pos += 1 + consumed;
    }
    return {};
}

// Page layout: a 3-character version, a 2-digit plan count N, then N plans of 22 characters, so N
// = 3 needs at least 71 characters. Trailing extra characters are ignored.
std::string cargaTabelaSeguro(std::string_view page, LoadTables& out)
{
    constexpr std::size_t kPlan = 22;
    constexpr const char* kBadCount = "Erro: Numero de seguros invalido";
    if (page.size() < 5) return kBadCount;
    const int n = digits_value(page.substr(3, 2));
    if (n < 0 || page.size() < 5 + kPlan * static_cast<std::size_t>(n)) return kBadCount;
    if (!put(out, ct::kRecordSection, "dadosseguro", page.substr(0, 5)) ||
        !put(out, ct::kGeneralSection, "versaoseguro", page.substr(0, 3)))
        return kWriteError;
    for (int i = 0; i < n; ++i) {
        const int index = out.counts.insurance + 1;
        if (!put(out, ct::kRecordSection, numbered("seguro_", index), page.substr(5 + kPlan * static_cast<std::size_t>(i), kPlan)))
            return kWriteError;
        out.counts.insurance = index;
    }
    return {};
}

QxStatus write_closing_keys(LoadTables& t, const std::tm& local)
{
    const LoadCounters& c = t.counts;
    const std::pair<const char*, int> counts[] = {
        {"numeroproduto", c.products},      {"numeroaid", c.aids},
        {"numerocakey", c.cakeys},          {"numerorange", c.ranges},
        {"numeropartransacoes", c.trn_params}, {"numeroseguro", c.insurance},
        {"numerochavesdukpt", c.dukpt},     {"numerotagsemv1fst", c.tags},
        {"numerotrnproduto", c.trn_products},
    };
    // The first failing count is returned, so the load time is written only after every count
    // succeeds.
    for (const auto& [key, n] : counts)
        if (QxStatus st = t.writer.put_count(key, n); st != QX_OK) return st;
    return t.writer.put_load_time(local);
}

// e.g. no CA keys and no insurance plans give " 2:CAKEY Seguro"; an empty result means every
// listed kind was loaded.
std::string missing_kinds(const LoadCounters& c)
{
    const std::pair<int, const char*> kinds[] = {
        {c.products, " 0:Prod"}, {c.aids, " 1:AID"},  {c.cakeys, " 2:CAKEY"},
        {c.ranges, " 4:Bins"},   {c.trn_params, " 5:Trn"}, {c.tags, " 7:TAGS"},
        {c.dukpt, " 8:DUKPT"},   {c.trn_products, " 9:TrnProdutos"}, {c.insurance, " Seguro"},
    };
    std::string out;
    for (const auto& [n, marker] : kinds)
        if (n == 0) out += marker;
    return out;
}

WorkingKeysResult parse_working_keys(std::string_view field)
{
    constexpr int kMaxExamined = 9;
    WorkingKeysResult r;
    std::size_t pos = 0;
    // Walks at most 9 entries, each a 3-character prefix, a 2-digit length and that many
    // characters; a non-numeric length ends the walk.
    for (int examined = 0; examined < kMaxExamined && pos + 5 <= field.size(); ++examined) {
        const int length = digits_value(field.substr(pos + 3, 2));
        if (length < 0) {
            ++r.not_handled;
            break;   // the rest of the field cannot be walked
        }
        // A length running past the end is clipped to what remains, so that entry counts as not
        // handled and the walk stops at the field's end.
        const std::string_view data = field.substr(pos + 5, std::min<std::size_t>(length, field.size() - pos - 5));
        pos += 5 + data.size();
        if ((length != 28 && length != 44) || data.size() != static_cast<std::size_t>(length) ||
            data.substr(0, 2) != "00") {
            ++r.not_handled;
            continue;
        }
        const char key_class = data[2], selector = data[3];
        const std::string_view usage = data.substr(4, 2);
        // The class must match the length ('1' for 28, '2' for 44), the selector must be '1' or
        // '2', and the usage "03" or "22"; entries failing this count as invalid rather than not
        // handled.
        const bool class_fits = (key_class == '1' && length == 28) || (key_class == '2' && length == 44);
        if (!class_fits || (selector != '1' && selector != '2') || (usage != "03" && usage != "22")) {
            ++r.invalid;
            continue;
        }
        if (r.kept.size() >= kMaxWorkingKeys) {
            ++r.dropped;
            continue;
        }
        // Kept entries are padded with '0' or cut to kWorkingKeyLength, and those beyond
        // kMaxWorkingKeys are only counted as dropped.
        std::string entry(data);
        entry.resize(kWorkingKeyLength, '0');
        r.kept.push_back(std::move(entry));
    }
    return r;
}

}  // namespace taq
