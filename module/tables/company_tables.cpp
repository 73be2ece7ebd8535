/*
 * Loads a company's tables from its ini file into CompanyTables and writes such files. The loader
 * walks kTables in order and keeps each record cut to its slot width. Every kept value is folded
 * into an accumulator as the SHA-256 of section, key and value, XORed in. The file's integrity
 * text, kIntegrityKey in the general section, must then equal the base64 of the SHA-256 of that
 * accumulator. CompanyTablesWriter keeps its own accumulator in step as values are put. When it
 * writes, it computes the integrity text by reading the new document back the way the loader will.
 */
#include "tables/company_tables.h"

#include "qx_file.h"
#include "qx_inifile.h"
#include "qx_text.h"
#include "rot_arqs/trace.h"

#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

namespace taq {

namespace ct = company_tables;

namespace {

// ---------------------------------------------------------------------------
// The file layout: one row per table, in the order the loader reads them.

struct TableSpec {
    const char* key;            // single record key, or the list's key prefix
    const char* count_key;      // list: its count key in "geral"; single: nullptr
    const char* count_from;     // list whose count it shares (its own count key is not read)
    std::size_t width;          // slot width: width - 1 characters are kept
    const char* error;          // audit text when the table cannot be loaded
    // Exactly one of list and text is set. read_table picks a single record or a counted list by
    // whether list is set.
    TableList CompanyTables::*list;
    std::string CompanyTables::*text;
};

// Fold order does not change the accumulator, because XOR commutes. The order here decides which
// table's error a failed load reports, and it places the ranges sort right after the ranges are
// read.
constexpr TableSpec kTables[] = {
    {"dadossetup", nullptr, nullptr, 320, "Erro: Falha ao carregar Tabela de Setup", nullptr, &CompanyTables::setup},
    {"produto_", "numeroproduto", nullptr, 41, "Erro: Falha ao carregar Tabela de Produtos", &CompanyTables::products,
     nullptr},
    {"range_", "numerorange", nullptr, 24, "Erro: Falha ao carregar Tabela de Bins", &CompanyTables::ranges, nullptr},
    {"aid_", "numeroaid", nullptr, 326, "Erro: Falha ao carregar Tabela de AID", &CompanyTables::aids, nullptr},
    {"cakey_", "numerocakey", nullptr, 571, "Erro: Falha ao carregar Tabela de CAKey", &CompanyTables::cakeys,
     nullptr},
    {"dadosseguro", nullptr, nullptr, 12, "Erro: Falha ao carregar Tabela de Seguro", nullptr,
     &CompanyTables::insurance_header},
    {"seguro_", "numeroseguro", nullptr, 23, "Erro: Falha ao carregar Lista de Seguros", &CompanyTables::insurance,
     nullptr},
    {"par_transacao_", "numeropartransacoes", nullptr, 60,
     "Erro: Falha ao carregar Tabela de Parametros de Transacao", &CompanyTables::trn_params, nullptr},
    {"transacao", nullptr, nullptr, 45, "Erro: Falha ao carregar Tabela de Transacoes", nullptr,
     &CompanyTables::transaction_vector},
    {"chave_dukpt_", "numerochavesdukpt", nullptr, 6, "Erro: Falha ao carregar Tabela de Chaves Dukpt",
     &CompanyTables::dukpt, nullptr},
    {"tags_emv_1fst_", "numerotagsemv1fst", nullptr, 107, "Erro: Falha ao carregar Tabela de Tags EMV 1fst",
     &CompanyTables::tags_1st, nullptr},
    {"tags_emv_2nd_", "numerotagsemv2nd", "numerotagsemv1fst", 107,
     "Erro: Falha ao carregar Tabela de Tags EMV 2nd", &CompanyTables::tags_2nd, nullptr},
    {"trn_produto_", "numerotrnproduto", nullptr, 105, "Erro: Falha ao carregar Tabela de Transacoes Produto",
     &CompanyTables::product_trns, nullptr},
};

// Texts of "geral" that enter the integrity value.
struct GeneralText {
    const char* key;
    std::string CompanyTables::*text;
};
// General texts keep at most 99 characters, since cut() keeps width - 1.
constexpr std::size_t kGeneralTextWidth = 100;
constexpr GeneralText kGeneralTexts[] = {
    {"DataUltimaInicializacao", &CompanyTables::last_init_date},
    {"HorarioUltimaInicializacao", &CompanyTables::last_init_time},
    {"versaosetup", &CompanyTables::setup_version},
    {"versaotabela", &CompanyTables::table_version},
    {"versaoseguro", &CompanyTables::insurance_version},
};

// Section and key names are lowercased and folded up to 64 characters only, so longer names that
// differ past that point fold the same.
constexpr std::size_t kNameFoldMax = 64;


// Width 0 keeps nothing. Otherwise at most width - 1 characters are kept: a range record of width
// 24 keeps 23.
std::string_view cut(std::string_view v, std::size_t width)
{
    return v.substr(0, width == 0 ? 0 : std::min(v.size(), width - 1));
}

// The index is padded to three digits: ("produto_", 7) gives "produto_007", while 1234 gives
// "produto_1234".
std::string record_key(const char* prefix, int index)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%03d", prefix, index);
    return buf;
}

// A bound of a BIN range as a decimal number: leading blanks skipped, digits
// up to the first non-digit.
long long bound_value(std::string_view field)
{
    // A field with no leading digits reads as 0: "  0042x" gives 42, "abc" gives 0.
    std::size_t i = 0;
    while (i < field.size() && qx::is_blank(field[i])) ++i;
    long long n = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) n = n * 10 + (field[i] - '0');
    return n;
}

// Ranges: product code 1-3, start bound 4-13, end bound 14-23 (1-based).
void sort_ranges(TableList& ranges)
{
    // Each range is ranked by end minus start, read from 0-based offsets 13 and 3. A record too
    // short for a field reads that bound as 0. The stable sort puts narrower ranges first and
    // keeps file order among equal widths.
    const std::size_t n = ranges.count();
    std::vector<long long> width(n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view r = ranges.record(i);
        auto field = [&](std::size_t off) { return off < r.size() ? r.substr(off, 10) : std::string_view(); };
        width[i] = bound_value(field(13)) - bound_value(field(3));
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return width[a] < width[b]; });
    ranges.reorder(order);
}

// What a value must look like in the file for the reader to get it back
// exactly: the reader drops the blanks that start a value and the double
// quotes that enclose one, so such values are written enclosed in quotes.
std::string file_literal(std::string_view value)
{
    // Trailing blanks are trimmed only to test for enclosing quotes. The value is written as it is
    // unless it starts with a blank or is quote-enclosed. Then it gets an extra pair of quotes: "
    // abc" becomes "\" abc\"", and "\"x\"" becomes "\"\"x\"\"", which the reader turns back into
    // "\"x\"".
    std::string_view t = value;
    while (!t.empty() && qx::is_blank(t.back())) t.remove_suffix(1);
    const bool quoted = t.size() >= 2 && t.front() == '"' && t.back() == '"';
    if (value.empty() || (!qx::is_blank(value.front()) && !quoted)) return std::string(value);
    std::string out;
    out.reserve(value.size() + 2);
    out.append("\"").append(value).append("\"");
    return out;
}

bool has_line_break_or_nul(std::string_view s)
{
    // The length 3 is given so that the NUL is one of the bytes searched for, not the end of the
    // set.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Owns one mbedtls SHA-256 context from init to free. The 0 passed to starts selects SHA-256, not
// SHA-224.
class Sha256 {
public:
    Sha256()
    {
        mbedtls_sha256_init(&ctx_);
        mbedtls_sha256_starts_ret(&ctx_, 0);
    }
    ~Sha256() { mbedtls_sha256_free(&ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view s)
    {
        mbedtls_sha256_update_ret(&ctx_, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    }
    void add(const std::uint8_t* p, std::size_t n) { mbedtls_sha256_update_ret(&ctx_, p, n); }
    IntegrityAccumulator finish()
    {
        IntegrityAccumulator out{};
        mbedtls_sha256_finish_ret(&ctx_, out.data());
        return out;
    }

private:
    mbedtls_sha256_context ctx_;
};

// The digest of the accumulator's own bytes. integrity_text and integrity_matches both compare
// against this, never against the raw accumulator.
IntegrityAccumulator digest_of(const IntegrityAccumulator& acc)
{
    Sha256 h;
    h.add(acc.data(), acc.size());
    return h.finish();
}

// The reader's view of one file.
class TablesReader {
public:
    // Holds a reference, so doc must outlive the reader. acc is public so that read_table and the
    // loader fold into it and read the result.
    explicit TablesReader(const qx::ini::IniDocument& doc) : doc_(doc) {}

    std::string_view value(const char* section, std::string_view key) const
    {
        // An absent key reads as an empty value. That empty value is still folded, so a missing
        // record counts in the integrity as an empty one.
        return doc_.find(section, key).value_or(std::string_view());
    }

    // Reads a record or text, folds what is kept and returns it.
    std::string read_text(const char* section, std::string_view key, std::size_t width)
    {
        std::string kept(cut(value(section, key), width));
        ct::fold(acc, section, key, kept);
        return kept;
    }

    // Counts always come from the general section, even for tables whose records are in the record
    // section.
    int read_count(const char* key) const { return qx::ini::parse_int(doc_.find(ct::kGeneralSection, key), 1); }

    IntegrityAccumulator acc = ct::fresh_accumulator();

private:
    const qx::ini::IniDocument& doc_;
};

// Reads one table into t; false when it cannot be held.
bool read_table(TablesReader& r, const TableSpec& spec, CompanyTables& t)
{
    if (!spec.list) {
        // A single record is cut to its width, folded and stored in its text member.
        t.*spec.text = r.read_text(ct::kRecordSection, spec.key, spec.width);
        return true;
    }
    // tags_2nd reads tags_1st's count but folds it under its own count key. A negative count is
    // folded as it stands and then read as 0 records. A count above kMaxRecords, or a list that
    // cannot be allocated, makes the load fail with this table's error.
    const int count = r.read_count(spec.count_from ? spec.count_from : spec.count_key);
    ct::fold(r.acc, ct::kGeneralSection, spec.count_key, std::to_string(count));
    if (count > ct::kMaxRecords) return false;
    const int n = std::max(count, 0);
    TableList& list = t.*spec.list;
    try {
        list.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int i = 1; i <= n; ++i)
        list.set(static_cast<std::size_t>(i - 1), r.read_text(ct::kRecordSection, record_key(spec.key, i), spec.width));
    return true;
}

// The layout row of a key the writer is given.
struct KeyInfo {
    const char* section = nullptr;
    std::string canonical;   // the key as the reader looks it up
    std::size_t width = 0;   // 0: a count key
};

std::optional<KeyInfo> classify(std::string_view key)
{
    // Keys match without regard to case. canonical gives the spelling the reader looks up.
    const std::string k = qx::ascii_lower(key);
    for (const GeneralText& g : kGeneralTexts)
        if (k == qx::ascii_lower(g.key)) return KeyInfo{ct::kGeneralSection, g.key, kGeneralTextWidth};
    for (const TableSpec& s : kTables) {
        if (!s.list) {
            if (k == s.key) return KeyInfo{ct::kRecordSection, s.key, s.width};
            continue;
        }
        if (k == s.count_key) return KeyInfo{ct::kGeneralSection, s.count_key, 0};
        const std::string_view prefix = s.key;
        if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string_view digits = std::string_view(k).substr(prefix.size());
        // A key that has a list's prefix but no plain index (such as "range_x", or more than 5
        // digits) is refused outright, not tried against later tables. The 5-digit limit keeps
        // stoi in range.
        if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const int index = std::stoi(std::string(digits));
        // Only the spelling the reader asks for ("produto_001", never "produto_1").
        if (index < 1 || index > ct::kMaxRecords || record_key(s.key, index) != k) return std::nullopt;
        return KeyInfo{ct::kRecordSection, k, s.width};
    }
    return std::nullopt;
}

// The accumulator a load of the file holding doc folds (reading it back from
// its bytes, as the loader does).
IntegrityAccumulator reader_accumulator(const qx::ini::IniDocument& doc)
{
    // The document is parsed again from its serialized bytes, so quoting by file_literal is undone
    // exactly as the loader will undo it. The read results are discarded and only the accumulator
    // is kept.
    const qx::ini::IniDocument reread = qx::ini::IniDocument::parse(doc.bytes());
    TablesReader r(reread);
    CompanyTables scratch;
    for (const TableSpec& spec : kTables) read_table(r, spec, scratch);
    for (const GeneralText& g : kGeneralTexts) r.read_text(ct::kGeneralSection, g.key, kGeneralTextWidth);
    return r.acc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Integrity

namespace company_tables {

IntegrityAccumulator fresh_accumulator()
{
    IntegrityAccumulator a;
    // Every accumulator starts as all 0xFF bytes, so an empty file still has a fixed integrity
    // text.
    a.fill(0xFF);
    return a;
}

// Folding the same section, key and value twice cancels them out, because XOR is its own inverse.
// store() relies on this to swap a value. Names are lowercased and values are not, so a change in
// a value's case changes the integrity.
void fold(IntegrityAccumulator& acc, std::string_view section, std::string_view key, std::string_view value)
{
    Sha256 h;
    h.add(qx::ascii_lower(section.substr(0, kNameFoldMax)));
    h.add(qx::ascii_lower(key.substr(0, kNameFoldMax)));
    h.add(value);
    const IntegrityAccumulator d = h.finish();
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] ^= d[i];
}

std::string integrity_text(const IntegrityAccumulator& acc)
{
    const IntegrityAccumulator d = digest_of(acc);
    unsigned char out[64];
    std::size_t n = 0;
    // If encoding fails the text is empty. A file written with it loads as kNoIntegrity.
    if (mbedtls_base64_encode(out, sizeof out, &n, d.data(), d.size()) != 0) return {};
    return std::string(reinterpret_cast<const char*>(out), n);
}

// Trailing blanks are ignored and texts longer than 1024 characters are refused. Only the first
// d.size() decoded bytes are compared with the digest.
bool integrity_matches(const IntegrityAccumulator& acc, std::string_view text)
{
    while (!text.empty() && qx::is_blank(text.back())) text.remove_suffix(1);
    if (text.empty() || text.size() > 1024) return false;
    unsigned char decoded[1024];
    std::size_t n = 0;
    if (mbedtls_base64_decode(decoded, sizeof decoded, &n, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size()) != 0)
        return false;
    const IntegrityAccumulator d = digest_of(acc);
    return n >= d.size() && std::memcmp(decoded, d.data(), d.size()) == 0;
}

std::string tables_path(std::string_view base, std::string_view code8)
{
    // An empty base gives a relative path. Otherwise one slash is added when needed: ("/opt/x",
    // "EMPRESA1ABC") gives "/opt/x/config/valmoro/EMPRESA1/valmoro.ini".
    std::string p(base);
    if (!p.empty() && p.back() != '/') p.push_back('/');
    p.append("config/valmoro/").append(code8.substr(0, 8)).append("/valmoro.ini");
    return p;
}

}  // namespace company_tables

// ---------------------------------------------------------------------------
// Loading

TablesLoadResult load_company_tables(const std::string& path, CompanyTables& out)
{
    TablesLoadResult res;
    std::string bytes;
    // An unreadable file and one larger than qx::ini::kMaxFileSize both report kNoFile. The raw
    // bytes are wiped on every path once they are no longer needed.
    if (!qx::read_file(path, bytes) || bytes.size() > qx::ini::kMaxFileSize) {
        qx::secure_zero(bytes.data(), bytes.size());
        res.error = ct::kNoFile;
        return res;
    }
    const qx::ini::IniDocument doc = qx::ini::IniDocument::parse(bytes);
    qx::secure_zero(bytes.data(), bytes.size());

    // Tables go into a fresh object, and out is assigned only after the integrity matches. On any
    // failure out keeps what it held.
    std::unique_ptr<CompanyTables> t(new (std::nothrow) CompanyTables());
    if (!t) {
        res.error = "Erro: Falha ao alocar Tabela";
        return res;
    }
    TablesReader r(doc);
    for (const TableSpec& spec : kTables) {
        if (!read_table(r, spec, *t)) {
            res.error = spec.error;
            return res;
        }
        // Sorting happens after the records were folded, so the new order does not change the
        // accumulator.
        if (spec.list == &CompanyTables::ranges) sort_ranges(t->ranges);
    }
    for (const GeneralText& g : kGeneralTexts)
        (*t).*g.text = r.read_text(ct::kGeneralSection, g.key, kGeneralTextWidth);

    const std::string_view ht = r.value(ct::kGeneralSection, ct::kIntegrityKey);
    // An integrity value that is absent or only blanks and tabs is reported as kNoIntegrity, apart
    // from a value that does not match.
    if (ht.find_first_not_of(" \t") == std::string_view::npos) {
        res.error = ct::kNoIntegrity;
        return res;
    }
    if (!ct::integrity_matches(r.acc, ht)) {
        res.error = ct::kBadIntegrity;
        return res;
    }
    // The checked accumulator is kept with the tables.
    t->integrity = r.acc;
    out = std::move(*t);
    res.ok = true;
    return res;
}

// current is replaced only by a load that passed every check. On failure it stays as it was and
// the error is audited under the caller's context.
bool replace_tables_from_file(const std::string& path, std::unique_ptr<CompanyTables>& current,
                              std::string_view context)
{
    // The audit names the load as the operators know it.
    static constexpr const char* kAuditFn = "GravaTabelaMemoria";
    std::unique_ptr<CompanyTables> loaded(new (std::nothrow) CompanyTables());
    TablesLoadResult res;
    if (!loaded) res.error = "Erro: Falha ao alocar Empresa";
    else res = load_company_tables(path, *loaded);
    if (!res.ok) {
        TQ_TRACE_AUDIT(context, kAuditFn, res.error);
        return false;
    }
    current = std::move(loaded);
    return true;
}

// ---------------------------------------------------------------------------
// Writing

CompanyTablesWriter::CompanyTablesWriter() : acc_(ct::fresh_accumulator()) {}

void CompanyTablesWriter::clear()
{
    // Back to the empty state: a fresh accumulator and no entries.
    acc_ = ct::fresh_accumulator();
    entries_.clear();
    index_.clear();
}

QxStatus CompanyTablesWriter::store(const char* section, std::string key, std::string value)
{
    // The index is keyed by the lowercased name, so the same key put again in another case
    // replaces the first entry.
    const std::string folded = qx::ascii_lower(key);
    auto it = index_.find(folded);
    if (it != index_.end()) {
        // XOR is its own inverse: the old value leaves the accumulator.
        Entry& e = entries_[it->second];
        // The entry keeps the section and the spelling of its first put. Putting "produto_001" as
        // "A" and then as "B" leaves the accumulator as if only "B" had been put.
        ct::fold(acc_, e.section, e.key, e.value);
        e.value = std::move(value);
        ct::fold(acc_, e.section, e.key, e.value);
        return QX_OK;
    }
    ct::fold(acc_, section, key, value);
    index_.emplace(folded, entries_.size());
    entries_.push_back(Entry{section, std::move(key), std::move(value)});
    return QX_OK;
}

QxStatus CompanyTablesWriter::put(std::string_view section, std::string_view key, std::string_view value)
{
    const std::optional<KeyInfo> info = classify(key);
    // Only value keys are accepted here: count keys (width 0) go through put_count. The section
    // must be the one the layout gives the key, in any case.
    if (!info || info->width == 0 || qx::ascii_lower(section) != info->section) return QX_EINVAL;
    // Each value must fit on one line of the file, so line breaks and NUL are refused.
    if (has_line_break_or_nul(value)) return QX_EINVAL;
    // A value must fit its slot as the reader cuts it. A product record of width 41 takes at most
    // 40 characters.
    if (value.size() > info->width - 1) return QX_E2BIG;
    return store(info->section, info->canonical, std::string(value));
}

QxStatus CompanyTablesWriter::put_count(std::string_view key, int count)
{
    const std::optional<KeyInfo> info = classify(key);
    // numerotagsemv2nd is not set on its own. It is written with the same text whenever
    // numerotagsemv1fst is, so it folds the count the reader takes from 1fst.
    if (!info || info->width != 0 || info->canonical == "numerotagsemv2nd") return QX_EINVAL;
    if (count > ct::kMaxRecords) return QX_E2BIG;
    const std::string text = std::to_string(count);
    QxStatus st = store(info->section, info->canonical, text);
    if (st == QX_OK && info->canonical == "numerotagsemv1fst") st = store(info->section, "numerotagsemv2nd", text);
    return st;
}

QxStatus CompanyTablesWriter::put_load_time(const std::tm& local)
{
    char date[32], time[32];
    // Eight digits for year, month and day, and six for the time: 9:05:03 gives "090503".
    std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::snprintf(time, sizeof time, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
    QxStatus st = put(ct::kGeneralSection, "DataUltimaInicializacao", date);
    return st == QX_OK ? put(ct::kGeneralSection, "HorarioUltimaInicializacao", time) : st;
}

QxStatus CompanyTablesWriter::write(const std::string& path, bool with_integrity) const
{
    const std::size_t slash = path.find_last_of('/');
    // A path with a folder gets that folder made first. A slash at position 0 names the root,
    // which is not made.
    if (slash != std::string::npos && slash > 0) {
        if (QxStatus st = qx::make_dirs(path.substr(0, slash)); st != QX_OK) return st;
    }
    return qx::ini::update(path, [&](qx::ini::IniDocument& doc) -> QxStatus {
        // The document is rebuilt from nothing, so keys of the old file that were not put are
        // dropped.
        doc = qx::ini::IniDocument();
        // "geral" first, then the records, each in the order they were put.
        for (const char* section : {ct::kGeneralSection, ct::kRecordSection}) {
            for (const Entry& e : entries_) {
                if (std::string_view(e.section) != section) continue;
                if (QxStatus st = doc.set(e.section, e.key, file_literal(e.value)); st != QX_OK) return st;
            }
        }
        // Without integrity the file has no kIntegrityKey, and load_company_tables refuses it with
        // kNoIntegrity.
        if (!with_integrity) return QX_OK;
        // "ht" covers what a reader of this very file will fold, defaults of
        // absent counts and records included, so the file always loads.
        return doc.set(ct::kGeneralSection, ct::kIntegrityKey, ct::integrity_text(reader_accumulator(doc)));
    });
}

}  // namespace taq
