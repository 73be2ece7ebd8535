/*
 * Derives a company's EMV parameter pair from its stored table file and publishes it.
 * build_emv_content parses the source INI and counts BIN ranges per product. write_aids and
 * write_cakeys then turn each stored AID and CA key value into a fixed-width record in a fresh
 * IniDocument, XOR-folding the MD5 of each record into a 32-byte hash. publish_emv_content
 * compares that content with the pair in place and, only when they differ, stages both files and
 * renames the table file before the version file. GeraParametrosEmv runs the two halves in that
 * order and stops at the first failure.
 */
#include "tables/emv_files.h"

#include "core/module.h"
#include "core/ports.h"
#include "qx_file.h"
#include "qx_inifile.h"
#include "rot_arqs/trace.h"
#include "tables/company_tables.h"

#include <mbedtls/md5.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace taq::emv {

namespace {

constexpr const char* kFn = "GeraParametrosEmv";
constexpr const char* kTags1st = "5F2A82959A9C9F029F039F109F1A9F269F279F339F369F379F349F35";

// Joins base, a '/' when base lacks a trailing one, and at most the first 8 characters of company,
// so an empty base gives a relative path such as "config/empresas/ABCDEFGH".
std::string dir_of(std::string_view base, std::string_view company)
{
    std::string p(base);
    if (!p.empty() && p.back() != '/') p.push_back('/');
    p.append("config/empresas/").append(company.substr(0, 8));
    return p;
}

// A stored field: width characters from off, blanks (and characters past the
// end of the value) as '0'.
std::string field(std::string_view stored, std::size_t off, std::size_t width)
{
    // Starting from all '0' makes blanks and positions past the value read as zeros, e.g.
    // field("12 4", 0, 6) gives "120400".
    std::string out(width, '0');
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = off + i;
        if (at < stored.size() && stored[at] != ' ') out[i] = stored[at];
    }
    return out;
}

// A decimal number from stored characters; non-digits end it.
int number(std::string_view stored, std::size_t off, std::size_t width)
{
    // Blanks are skipped rather than ending the number, so " 1 2" over width 4 reads as 12; an
    // empty or blank run gives 0.
    int n = 0;
    for (std::size_t i = off; i < off + width && i < stored.size(); ++i) {
        if (stored[i] == ' ') continue;
        if (stored[i] < '0' || stored[i] > '9') break;
        n = n * 10 + (stored[i] - '0');
    }
    return n;
}

// 2 x bytes hexadecimal characters from off, right-padded with '0' to width.
std::string hex_run(std::string_view stored, std::size_t off, int bytes, std::size_t width)
{
    // The copy is capped at width, e.g. bytes 5 and width 32 copy 10 characters and then append 22
    // '0's, so the result is always width characters long.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes) * 2, width);
    std::string out = field(stored, off, n);
    out.resize(width, '0');
    return out;
}

std::string two_digits(int n)
{
    char b[8];
    // Only the last two decimal digits are kept, so 100 prints as "00".
    std::snprintf(b, sizeof b, "%02d", n % 100);
    return b;
}

using Hash = std::array<unsigned char, 32>;

// The 16-byte digest is XORed into h at offset at (0 or 16 here), so the folded result does not
// depend on the order records arrive in; a failed digest leaves h unchanged.
void fold_md5(Hash& h, std::size_t at, std::string_view record)
{
    unsigned char d[16];
    if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(record.data()), record.size(), d) != 0) return;
    for (std::size_t i = 0; i < 16; ++i) h[at + i] ^= d[i];
}

std::string hash_text(const Hash& h)
{
    // Upper-case hexadecimal, two characters per byte, so the 32-byte hash gives 64 characters.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : h) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Zero-padded to at least two digits ("01", "99", "100"); these are the numbered keys of the
// output sections.
std::string key_of(int n)
{
    char b[16];
    std::snprintf(b, sizeof b, "%02d", n);
    return b;
}

std::string missing_key_text(const std::string& key)
{
    return "Carga de tabela com falha: inexiste chave \"" + key + "\"";
}

}  // namespace

std::string tab_path(std::string_view base, std::string_view company)
{
    return dir_of(base, company) + "/TAB_0052.emv";
}

std::string general_path(std::string_view base, std::string_view company)
{
    return dir_of(base, company) + "/geral.emv";
}

// Concatenates fixed-width pieces: a constant head, copied fields, the AID byte count (capped at
// 16) and its hex padded to 32, the label, then the kMiddle and kTail slices. The total is 284
// characters (kAidRecordLength) whatever the input, and write_aids relies on the resulting
// offsets: the AID hex at 10 to 41 and stored characters 60 to 163 at the same record offsets.
std::string aid_record(std::string_view s)
{
    std::string r;
    r.reserve(kAidRecordLength);
    r += "284";
    r += "1";
    r += field(s, 0, 2);
    r += field(s, 3, 2);
    const int aid_bytes = std::min(number(s, 8, 2), 16);
    r += two_digits(aid_bytes);
    r += hex_run(s, 10, aid_bytes, 32);
    r += field(s, 42, 2);
    // The label bypasses field, so its blanks stay blanks; a value of 44 characters or fewer gives
    // 16 blanks.
    std::string label(s.size() > 44 ? s.substr(44, 16) : std::string_view());
    label.resize(16, ' ');
    r += label;   // the application label keeps its blanks
    struct Copy {
        std::size_t off, width;
    };
    // Slices from 60 up to 164 are contiguous, which keeps record offsets equal to stored offsets
    // there; offsets 266 and 265 are taken in that swapped order.
    static constexpr Copy kMiddle[] = {{60, 2},  {62, 4},  {66, 4},   {70, 4},   {74, 3},   {77, 3},
                                       {80, 1},  {81, 15}, {96, 4},   {100, 8},  {108, 6},  {114, 10},
                                       {124, 2}, {126, 10}, {136, 10}, {146, 10}, {156, 8}, {164, 1},
                                       {266, 1}, {265, 1}, {267, 8}, {275, 8},  {283, 8},  {291, 4}};
    for (const Copy& c : kMiddle) r += field(s, c.off, c.width);
    r += "1";
    static constexpr Copy kTail[] = {{165, 40}, {205, 40}, {245, 2}, {247, 2}, {249, 2}, {251, 2}};
    for (const Copy& c : kTail) r += field(s, c.off, c.width);
    return r;
}

// Mirrors aid_record for a CA key: the modulus byte count at stored offset 22 is capped at 248,
// printed as three digits, and its hex padded to 496. For example, a count of 128 gives "128", 256
// hex characters and 240 '0's, so the record is always 611 characters (kCaKeyRecordLength). Stored
// offset 0 is not copied.
std::string cakey_record(std::string_view s)
{
    std::string r;
    r.reserve(kCaKeyRecordLength);
    r += "611";
    r += "2";
    r += "04";
    r += field(s, 1, 2);
    r += field(s, 3, 10);
    r += field(s, 13, 2);
    r += "00" + field(s, 15, 1);
    r += field(s, 16, 6);
    const int modulus_bytes = std::min(number(s, 22, 3), 248);
    char len[8];
    std::snprintf(len, sizeof len, "%03d", modulus_bytes);
    r += len;
    r += hex_run(s, 25, modulus_bytes, 496);
    // number reads a single character here, so this always writes exactly one digit.
    r += std::to_string(number(s, 521, 1) % 10);
    r += field(s, 522, 48);
    r += std::string(34, '0');
    return r;
}

// A linear search over list. Once it holds kMaxAidList entries, new AIDs are no longer remembered,
// so later repeats of those are not detected.
bool VerificaSeAidDuplicado(std::string_view aid, std::vector<std::string>& list)
{
    if (aid.empty()) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Aviso: parametros invalidos. Nao houve tratamento de AID duplicado.");
        return false;
    }
    const std::string key(aid.substr(0, 32));
    if (std::find(list.begin(), list.end(), key) != list.end()) return true;
    if (list.size() < kMaxAidList) list.push_back(key);
    return false;
}

// The date is day, month, year. A previous version of today continues its sequence, e.g.
// DDMMYYYY07 gives DDMMYYYY08, and 99 wraps to 00. Any other previous, empty included, gives
// today's date followed by "01".
std::string next_version(std::string_view previous, const std::tm& today)
{
    char date[16];
    std::snprintf(date, sizeof date, "%02d%02d%04d", today.tm_mday, today.tm_mon + 1, today.tm_year + 1900);
    const std::string day(date);
    if (previous.size() == 10 && previous.substr(0, 8) == day) {
        const int seq = number(previous, 8, 2);
        return day + two_digits((seq + 1) % 100);
    }
    return day + "01";
}

namespace {

// The records of a company's table file, by their numbered keys.
class StoredTables {
public:
    // Holds only a reference: the parsed document must outlive this object, as src does in
    // build_emv_content.
    explicit StoredTables(const qx::ini::IniDocument& src) : src_(src) {}
    int count(const char* key) const
    {
        // 0 is passed as parse_int's fallback, and callers treat a count of 0 or less as no
        // records.
        return qx::ini::parse_int(src_.find(company_tables::kGeneralSection, key), 0);
    }
    // The record "<prefix>NNN".
    auto record(const char* prefix, int i) const { return src_.find(company_tables::kRecordSection, key(prefix, i)); }
    // e.g. key("aid_", 7) gives "aid_007", the same form the loader writes.
    static std::string key(const char* prefix, int i)
    {
        char k[48];
        std::snprintf(k, sizeof k, "%s%03d", prefix, i);
        return std::string(k);
    }

private:
    const qx::ini::IniDocument& src_;
};

// The number of BIN ranges of each product code (an AID whose product has
// none is left out); kOk or kNoMemory.
int ranges_per_product(const StoredTables& st, std::vector<int>& ranges_of)
{
    namespace ct = company_tables;
    // Two passes: the largest product code among the produto_ records sizes ranges_of, so a code
    // indexes its own slot; then each range_ record adds one to its product's slot. With no
    // product records the vector is empty, and every AID is later skipped.
    try {
        int largest = -1;
        for (int i = 1, n = st.count("numeroproduto"); i <= n && i <= ct::kMaxRecords; ++i)
            if (auto v = st.record("produto_", i)) largest = std::max(largest, number(*v, 0, 3));
        ranges_of.assign(static_cast<std::size_t>(largest + 1), 0);
    } catch (const std::bad_alloc&) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Falha ao alocar memoria para tratamento do arquivo EMV.");
        return kNoMemory;
    }
    // A missing range record within the count is skipped, and a range whose product exceeds every
    // stored product is ignored; neither is an error, unlike missing AID or CA key records.
    for (int i = 1, n = st.count("numerorange"); i <= n && i <= ct::kMaxRecords; ++i) {
        const auto v = st.record("range_", i);
        if (!v) continue;
        const std::size_t product = static_cast<std::size_t>(number(*v, 0, 3));
        if (product < ranges_of.size()) ++ranges_of[product];
    }
    return kOk;
}

// The first aids AIDs of the products that have ranges, the ones of
// disabled products and the repeated ones listed apart, into out and the
// hash.
int write_aids(const EmvRequest& req, const StoredTables& st, int aids, const std::vector<int>& ranges_of,
               qx::ini::IniDocument& out, Hash& hash)
{
    // listed holds the AID hex of the records already written, for the duplicate check.
    std::vector<std::string> listed;
    int written = 0, discarded = 0, duplicated = 0;
    for (int i = 1; i <= aids && i <= company_tables::kMaxRecords; ++i) {
        const auto value = st.record("aid_", i);
        // A missing or empty AID within the count aborts the whole build with kAidMissing, before
        // the hash is stored.
        if (!value || value->empty()) {
            TQ_TRACE_AUDIT(kModuleContext, kFn, missing_key_text(StoredTables::key("aid_", i)));
            return kAidMissing;
        }
        // The product code is stored characters 5 to 7, with blanks read as '0'.
        const std::string product = field(*value, 5, 3);
        const std::size_t p = static_cast<std::size_t>(number(product, 0, 3));
        // AIDs of products without any BIN range are dropped silently, not listed as discarded.
        if (p >= ranges_of.size() || ranges_of[p] == 0) continue;
        const std::string record = aid_record(*value);
        const std::string aid_hex = record.substr(10, 32);
        // An own product is always kept. Any other is discarded only when discarding is not
        // disabled, a product_enabled callback is set and it refuses the product. Discards are
        // checked before duplicates, so a discarded AID never enters listed.
        const bool always = is_own_product(product);
        if (!always && !req.disable_aid_discard && req.product_enabled &&
            !req.product_enabled(req.company, product)) {
            (void)out.set("Aids_Descartados_Valmoro", key_of(++discarded), aid_hex);  // a value the writer always takes
            continue;
        }
        if (VerificaSeAidDuplicado(aid_hex, listed)) {
            (void)out.set("Aids_Duplicados_Valmoro", key_of(++duplicated), aid_hex);  // a value the writer always takes
            continue;
        }
        // Keys count only written AIDs, so they stay contiguous ("01", "02", ...) even when
        // records are skipped.
        const std::string k = key_of(++written);
        // Three 10-character fields at stored offsets 295, 305 and 315, outside what aid_record
        // copies.
        std::string ext = field(*value, 295, 10) + field(*value, 305, 10) + field(*value, 315, 10);
        if (out.set("aid", k, record) != QX_OK || out.set("aidextctls", k, ext) != QX_OK ||
            out.set("aid_tags", k, aid_hex + ";01;;;;") != QX_OK)
            return kNoMemory;
        // Every written AID record feeds the first half of the hash.
        fold_md5(hash, 0, record);
        // An AID whose record holds "03" at 60 also folds a copy into the second half, with record
        // positions 6-7, 62-125 and 156-163 zeroed, so those positions of such AIDs change only
        // the first half.
        if (record.substr(60, 2) == "03") {
            std::string copy = record;
            copy.replace(6, 2, 2, '0');
            copy.replace(62, 64, 64, '0');
            copy.replace(156, 8, 8, '0');
            fold_md5(hash, 16, copy);
        }
    }
    (void)out.set("geral", "numeroaid", std::to_string(written));   // digits: always accepted
    return kOk;
}

// The certification authority keys, into out and the hash.
int write_cakeys(const StoredTables& st, qx::ini::IniDocument& out, Hash& hash)
{
    // No CA key at all is an error, unlike an empty range list.
    const int cakeys = st.count("numerocakey");
    if (cakeys <= 0) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Carga de tabela com falha: inexistem CAKEY's salvos");
        return kNoCaKeys;
    }
    (void)out.set("tags_1rst", "01", kTags1st);   // a constant the writer always takes
    // Keys follow the stored index i directly, since no CA key is skipped.
    for (int i = 1; i <= cakeys && i <= company_tables::kMaxRecords; ++i) {
        const auto value = st.record("cakey_", i);
        if (!value) {
            TQ_TRACE_AUDIT(kModuleContext, kFn, missing_key_text(StoredTables::key("cakey_", i)));
            return kCaKeyMissing;
        }
        const std::string record = cakey_record(*value);
        if (out.set("cakey", key_of(i), record) != QX_OK) return kNoMemory;
        fold_md5(hash, 0, record);
    }
    (void)out.set("geral", "numerocakey", std::to_string(cakeys));   // digits: always accepted
    return kOk;
}

}  // namespace

int build_emv_content(const EmvRequest& req, EmvContent& content)
{
    // req.source, when set, replaces the company's tables path and is taken below base unless base
    // is empty.
    std::string source = company_tables::tables_path(req.base, req.company);
    if (!req.source.empty()) source = req.base.empty() ? req.source : req.base + "/" + req.source;
    std::string bytes;
    if (!qx::path_exists(source) || !qx::read_file(source, bytes)) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Carga de tabela ausente");
        return kNoSource;
    }
    const qx::ini::IniDocument src = qx::ini::IniDocument::parse(bytes);
    // The raw bytes are zeroed once parsed; src keeps the parsed form for the rest of the build.
    qx::secure_zero(bytes.data(), bytes.size());
    const StoredTables stored(src);

    // No AID at all is told before the ranges are counted.
    const int aids = stored.count("numeroaid");
    if (aids <= 0) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Carga de tabela com falha: inexistem AID's salvos");
        return kNoAids;
    }
    std::vector<int> ranges_of;
    if (const int rc = ranges_per_product(stored, ranges_of); rc != kOk) return rc;
    // Reset first, so a reused EmvContent carries nothing over; an error return may leave a
    // partial table while content.hash keeps its earlier value.
    content.table = qx::ini::IniDocument();
    Hash hash{};
    if (const int rc = write_aids(req, stored, aids, ranges_of, content.table, hash); rc != kOk) return rc;
    if (const int rc = write_cakeys(stored, content.table, hash); rc != kOk) return rc;
    content.hash = hash_text(hash);
    return kOk;
}

// Works on a copy, so content itself never holds a hash or version; publish_emv_content compares
// these bytes with the table file in place.
std::string emv_table_bytes(const EmvContent& content, std::string_view version)
{
    qx::ini::IniDocument doc = content.table;
    (void)doc.set("0052", "Hash", content.hash);   // hexadecimal: always accepted
    (void)doc.set("Geral", "VersaoTabela", version);   // digits: always accepted
    return doc.bytes();
}

int publish_emv_content(const EmvRequest& req, const EmvContent& content)
{
    // Publication runs in order: create the directory, drop stale staged files, read the pair in
    // place, return early when it already matches, otherwise choose a new version, stage both
    // files and rename them.
    const std::string dir = dir_of(req.base, req.company);
    const std::string tab = tab_path(req.base, req.company);
    const std::string general = general_path(req.base, req.company);
    const std::string staged_tab = dir + "/valmoro.tmp", staged_general = dir + "/geral.tmp";
    if (const QxStatus st = qx::make_dirs(dir); st != QX_OK) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       qx_fmt("Falha ao criar o diretorio %s dos arquivos EMV (%s)", dir.c_str(),
                              std::string(qx_status_name(st)).c_str()));
        // A directory that cannot be created is also reported as kRenameFailed, the only failure
        // code of publication.
        return kRenameFailed;
    }
    // Staged files left by an interrupted publication are stale.
    ::unlink(staged_tab.c_str());
    ::unlink(staged_general.c_str());

    // The pair in place.
    std::string old_tab, old_general;
    // had_tab tells a missing table file apart, so that a failed second rename deletes the new
    // table instead of restoring one.
    const bool had_tab = qx::read_file(tab, old_tab);
    if (!qx::read_file(general, old_general)) old_general.clear();   // missing or unreadable: written anew
    const qx::ini::IniDocument tab_doc = qx::ini::IniDocument::parse(had_tab ? old_tab : std::string());
    // A version file holding NUL bytes (zeroed, cut inside a write) is junk:
    // it is written anew rather than carried on.
    const bool general_junk = old_general.find('\0') != std::string::npos;
    qx::ini::IniDocument general_doc = general_junk ? qx::ini::IniDocument() : qx::ini::IniDocument::parse(old_general);
    auto text = [](const qx::ini::IniDocument& d, const char* section, const char* key) {
        return std::string(d.find(section, key).value_or(""));
    };
    const std::string tab_version = text(tab_doc, "Geral", "VersaoTabela");
    const std::string tab_hash = text(tab_doc, "0052", "Hash");
    const std::string general_version = text(general_doc, "Geral", "VersaoTabela");
    const std::string general_hash = text(general_doc, "0052", "Hash");
    // The early return needs every condition: a table file, a 10-character version, its bytes
    // equal to content rendered under that same version, and a version file carrying the same hash
    // and version. Anything else, even a single differing byte, falls through to a rebuild.
    if (had_tab && tab_version.size() == 10 && emv_table_bytes(content, tab_version) == old_tab &&
        general_hash == content.hash && general_version == tab_version)
        return kOk;   // the pair in place is what the tables give
    // The pair claims these tables but is not what they give: it was damaged.
    const bool repair = tab_hash == content.hash || general_hash == content.hash;

    // A new version, different from both that are in place.
    std::string version = next_version(general_version.size() == 10 ? general_version : tab_version, req.today);
    // Stepping once more when the result equals the table file's version guarantees the new pair
    // never reuses the version of the table in place, e.g. after a lost or older version file.
    if (version == tab_version) version = next_version(version, req.today);
    const std::string new_tab = emv_table_bytes(content, version);
    // The version file is updated from its parsed document, so its other keys are kept; a junk
    // file starts from an empty document.
    QxStatus st = general_doc.set("0052", "Hash", content.hash);
    if (st == QX_OK) st = general_doc.set("Geral", "VersaoTabela", version);
    // Every failure from here on removes both staged files and returns kRenameFailed.
    auto give_up = [&](const std::string& why) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, why);
        ::unlink(staged_tab.c_str());
        ::unlink(staged_general.c_str());
        return kRenameFailed;
    };
    if (st != QX_OK) return give_up("Falha ao gravar o arquivo geral.emv (" + std::string(qx_status_name(st)) + ")");
    if (const QxStatus w = qx::write_file_atomic(staged_tab, new_tab); w != QX_OK)
        return give_up("Falha ao gravar o arquivo EMV temporario (" + std::string(qx_status_name(w)) + ")");
    if (const QxStatus w = qx::write_file_atomic(staged_general, general_doc.bytes()); w != QX_OK)
        return give_up("Falha ao gravar o arquivo geral.emv (" + std::string(qx_status_name(w)) + ")");

    // The table file, then the version file; the old table file comes back
    // when the second step fails.
    if (::rename(staged_tab.c_str(), tab.c_str()) != 0)
        return give_up("Falha ao tentar renomear arquivo .tmp para o arquivo .emv .");
    (void)::chmod(general.c_str(), 0644);   // the version file may have been left read-only; a missing one is created
    if (::rename(staged_general.c_str(), general.c_str()) != 0) {
        // With an old table, the old bytes are written back; without one, the new table is
        // deleted. If that also fails, the log says the two files disagree.
        const bool restored = had_tab ? qx::write_file_atomic(tab, old_tab) == QX_OK : ::unlink(tab.c_str()) == 0;
        TQ_TRACE_AUDIT(
            kModuleContext, kFn,
            qx_fmt("Falha ao gravar o arquivo geral.emv da empresa [%.8s]; %s", req.company.c_str(),
                   restored ? "os arquivos EMV anteriores foram mantidos"
                            : "TAB_0052.emv e geral.emv nao conferem e serao refeitos na proxima abertura da empresa"));
        return give_up("Falha ao tentar renomear arquivo .tmp para o arquivo .emv .");
    }
    qx::sync_directory(dir);
    if (repair)
        TQ_TRACE_AUDIT(
            kModuleContext, kFn,
            qx_fmt("Arquivos EMV da empresa [%.8s] nao conferiam com as tabelas da empresa: refeitos com a versao %s",
                   req.company.c_str(), version.c_str()));
    return kOk;
}

// Publication runs only after a successful build, so every build error leaves the files untouched.
int GeraParametrosEmv(const EmvRequest& req)
{
    EmvContent content;
    if (const int rc = build_emv_content(req, content); rc != kOk) return rc;
    return publish_emv_content(req, content);
}

}  // namespace taq::emv
