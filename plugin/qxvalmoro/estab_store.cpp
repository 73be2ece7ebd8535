/*
 * Keeps per-company establishment codes in an INI file under the root. Single reads and writes go
 * through TTaqelIni, while several-company reads and locked whole-file rewrites go through
 * qx::ini. Free functions hold the screen rules: code_key comparison, control states, event and
 * failure texts. In bulk, run picks the companies with company_list and dispatches to export,
 * import or clear; run_dados_empresa unpacks a caller's record, calls run and stores the result.
 * Import reads the existing codes first, asks about duplicates through MessageBoxes and collects
 * accepted codes, which are written once through write_codes, even when the operator stops early.
 */
#include "estab_store.h"

#include "latin1.h"
#include "records.h"
#include "support.h"
#include "taqel_ini.h"

#include "qx_inifile.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace {
constexpr char kIniName[] = "Valmoro";
constexpr char kTitleAtencao[] = "ATENÇÃO";
}  // namespace

EstabStore::EstabStore(std::string root) : root_(std::move(root)) {}

bool EstabStore::multi_company() const { return TaqelMultiEmpresa(root_); }
bool EstabStore::duplicates_allowed() const { return PermiteDuplicidadeEstabelecimento(root_); }

std::vector<std::string> EstabStore::companies() const
{
    // A mono-company installation has only kMonoCompany, whatever files exist.
    if (!multi_company()) return {kMonoCompany};
    std::vector<std::string> list;
    (void)LerEmpresas(root_, list);   // an unreadable directory is an empty list
    return list;
}

bool EstabStore::company_exists(std::string_view code) const
{
    if (!multi_company()) return code == kMonoCompany;
    // In multi-company mode a company code must be 8 characters and exist under the root.
    return code.size() == 8 && ExisteEmpresa(root_, code);
}

std::string EstabStore::code(std::string_view company) const
{
    // A name that fails company_code_ok gives "" without opening the file.
    if (!company_code_ok(company)) return {};
    TTaqelIni ini(root_, "", kIniName);
    return trim(from_latin1(ini.LeVar(company, kKeyCodigo, "")));
}

std::map<std::string, std::string> EstabStore::codes(const std::vector<std::string>& companies) const
{
    const std::string path = ini_path();
    std::map<std::string, std::string> out;
    // A company that fails company_code_ok still gets an entry, "", so export's codes.at() finds
    // every listed company.
    for (const std::string& c : companies)
        out[c] = company_code_ok(c)
                     ? trim(from_latin1(qx::ini::get_string(path, c, kKeyCodigo, "", TTaqelIni::kMaxValue + 1)))
                     : std::string();
    return out;
}

std::string EstabStore::shown_code(std::string_view company) const
{
    // Cut to 15, then padded on the left: "Ab1" becomes "000000000000Ab1"; a longer code loses its
    // tail.
    const std::string c = code(company).substr(0, kCodeLength);
    return std::string(kCodeLength - c.size(), '0') + c;
}

std::string EstabStore::ini_path() const
{
    const TTaqelIni ini(root_, "", kIniName);
    return ini.file_path(kIniName, "");
}

bool EstabStore::write(std::string_view company, std::string_view code)
{
    if (!company_code_ok(company)) return false;
    TTaqelIni ini(root_, "", kIniName);
    return ini.GravaVar(company, kKeyCodigo, to_latin1(code));
}

QxStatus EstabStore::write_codes(const std::vector<std::pair<std::string, std::string>>& codes)
{
    // Every name is checked before anything is written, so one bad name returns QX_EINVAL and the
    // file is untouched.
    for (const auto& entry : codes)
        if (!company_code_ok(entry.first)) return QX_EINVAL;
    // Nothing to write means no file access at all.
    if (codes.empty()) return QX_OK;
    TTaqelIni ini(root_, "", kIniName);
    (void)ini.Inicializa("");   // a directory that cannot be made fails the write below
    // One read-modify-write of the whole file, under the INI layer's lock.
    return qx::ini::update(ini.file_path(kIniName, ""), [&](qx::ini::IniDocument& doc) {
        for (const auto& [company, code] : codes)
            if (const QxStatus st = doc.set(lower(company), lower(kKeyCodigo), to_latin1(code)); st != QX_OK)
                return st;
        return QX_OK;
    });
}

QxStatus EstabStore::remove_codes(const std::vector<std::string>& companies)
{
    const TTaqelIni ini(root_, "", kIniName);
    // Unlike write_codes, no directory is prepared first.
    return qx::ini::update(ini.file_path(kIniName, ""), [&](qx::ini::IniDocument& doc) {
        for (const std::string& company : companies)
            if (company_code_ok(company)) (void)doc.remove_key(company, kKeyCodigo);   // none to remove is fine
        return QX_OK;
    });
}

bool EstabStore::duplicate(std::string_view code, std::string_view current, const std::vector<std::string>& others) const
{
    const std::string mine = code_key(code);
    // An empty key (no code, or fifteen zeros) is never a duplicate.
    if (mine.empty()) return false;
    std::vector<std::string> compared;
    for (const std::string& other : others)
        if (lower(other) != lower(current) && company_code_ok(other)) compared.push_back(other);
    // All compared companies are read in one look at the file.
    for (const auto& [company, theirs] : codes(compared))
        if (code_key(theirs) == mine) return true;
    return false;
}

std::string code_key(std::string_view code)
{
    // Example: " 4321 " trims to "4321", has 4 characters, gets 11 zeros to "000000000004321";
    // "AB1" becomes "000000000000ab1". After substr the size is at most 15, so the pad count never
    // underflows.
    std::string k = lower(trim(code)).substr(0, kCodeLength);
    k.insert(0, kCodeLength - k.size(), '0');
    // Fifteen zeros, or an empty input (padded to fifteen zeros), mean no code.
    return k == kNoCode ? std::string() : k;
}

std::string write_failure_text(const std::string& path, QxStatus status)
{
    std::string why;
    // Common statuses get a Portuguese reason; any other falls back to qx_status_name.
    switch (status) {
    case QX_EACCES:
    case QX_EPERM: why = "sem permissão de gravação"; break;
    case QX_EROFS: why = "o sistema de arquivos é somente para leitura"; break;
    case QX_EISDIR: why = "o nome é de um diretório"; break;
    case QX_ENOSPC: why = "não há espaço em disco"; break;
    case QX_ENOENT:
    case QX_ENOTDIR: why = "o diretório não existe"; break;
    default: why = std::string(qx_status_name(status)); break;
    }
    return "Não foi possível gravar o arquivo " + path + " (" + why + "). Nenhuma alteração foi gravada.";
}

ControlStates control_states(const ScreenFlags& f)
{
    // The screen is usable only with a company selected and outside mode digit 2.
    const bool screen = f.screen_enabled && f.mode_digit != 2;
    ControlStates s{};
    // The selector is locked while there are unsaved changes, and always under mode digit 8.
    s.selector = !f.modified && f.mode_digit != 8;
    // The code needs access; Salvar and Cancelar need changes; Excluir needs none; Retornar is
    // always on.
    s.code = screen && f.access;
    s.salvar = screen && f.modified;
    s.cancelar = screen && f.modified;
    s.excluir = screen && !f.modified;
    s.retornar = true;
    return s;
}

std::string event_text(std::string_view operation, std::string_view company, std::string_view code)
{
    std::string t = "Valmoro/Estabelecimento/" + std::string(company);
    // A save names the code on a second, CRLF-separated line; any other operation gives the
    // deletion text.
    if (operation == "INCLUSAO") return t + "\r\nEstab: " + std::string(code);
    return t + " - Opção Exclusão";
}

namespace bulk {

std::vector<std::string> company_list(const EstabStore& store, std::string_view requested)
{
    // An 8-character request is uppercased; any other length, including "" or "*", covers every
    // company.
    if (!store.multi_company()) return {kMonoCompany};
    const std::string one = trim(requested);
    if (one.size() == 8) return {upper(one)};
    return store.companies();
}

namespace {

// Clamped so a count over 32767 cannot wrap into a negative result code.
std::int16_t count16(std::size_t n) { return static_cast<std::int16_t>(std::min<std::size_t>(n, INT16_MAX)); }

std::int16_t export_codes(EstabStore& store, const std::vector<std::string>& list, bool all, std::span<char> buffer)
{
    // An empty or null buffer is full at once, before the file is read.
    if (buffer.empty() || buffer.data() == nullptr) return kFull;
    const std::map<std::string, std::string> codes = store.codes(list);
    std::size_t used = 0;
    // The buffer starts as an empty list, so an export with no records still ends in NUL.
    buffer[0] = '\0';
    std::int16_t count = 0;
    for (const std::string& company : list) {
        const std::string& code = codes.at(company);
        // A plain export skips companies without a code unless only one was listed, which gives
        // "EMPRESA2;;".
        if (!all && code.empty() && list.size() != 1) continue;
        // Export-all records are "company;code"; plain ones end with an extra ';'.
        const std::string record = to_latin1(company + ";" + code + (all ? "" : ";"));
        // The record, its NUL and the final NUL must fit.
        if (used + record.size() + 2 > buffer.size()) return kFull;
        std::copy(record.begin(), record.end(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
        used += record.size();
        // Each record leaves two NULs, its terminator and a provisional list end that the next
        // record overwrites. With 25-byte records, three need 3×26+1 = 79 bytes: at 78 the third
        // check is 52+25+2 = 79 > 78, giving kFull with two written.
        buffer[used++] = '\0';
        buffer[used] = '\0';
        // The count saturates at INT16_MAX.
        if (count < INT16_MAX) ++count;
    }
    return count;
}

std::string question(std::string_view company, std::string_view verb, std::string_view other)
{
    return "Código do Estabelecimento da empresa [" + std::string(company) + "] " + std::string(verb) + " [" +
           std::string(other) + "], portanto será desconsiderado. Deseja continuar?";
}

// Writes the codes in one rewrite of the file; false (and the operator is
// told which file and why) when that failed and nothing was written.
bool write_all(EstabStore& store, const std::vector<std::pair<std::string, std::string>>& codes, MessageBoxes& boxes)
{
    const QxStatus st = store.write_codes(codes);
    if (st == QX_OK) return true;
    boxes.show(kTitleAtencao, write_failure_text(store.ini_path(), st), BoxIcon::error);
    return false;
}

std::int16_t import_codes(EstabStore& store, const std::vector<std::string>& list, bool limited, std::span<char> buffer,
                          MessageBoxes& boxes)
{
    // A null buffer imports nothing and shows no box.
    if (buffer.data() == nullptr) return 0;
    const std::vector<std::string_view> records = data_records(buffer);
    // With no records, no box is shown and the file is not written.
    if (records.empty()) return 0;
    TTaqelIni probe(store.root(), "", kIniName);
    // When the file does not exist, no current codes are read and the check against other
    // companies is skipped.
    const bool existed = probe.Existe();
    // The codes the companies have now, compared as code_key makes them. An
    // import limited to one company is still checked against all of them:
    // one code on two companies would match host answers to the wrong one.
    std::vector<std::string> everyone = list;
    if (limited)
        for (const std::string& c : store.companies())
            if (c != list.front()) everyone.push_back(c);
    std::unordered_map<std::string, std::string> current;                 // company -> key
    std::unordered_map<std::string, std::vector<std::string>> holders;     // key -> companies with it
    if (existed) {
        for (const auto& [company, code] : store.codes(everyone)) {
            const std::string key = code_key(code);
            current[company] = key;
            // Companies without a code are not listed as holders.
            if (!key.empty()) holders[key].push_back(company);
        }
    }
    // A company never read has current key "", so any non-empty key is compared.
    const auto current_of = [&](const std::string& c) {
        const auto it = current.find(c);
        return it == current.end() ? std::string() : it->second;
    };
    std::unordered_map<std::string, std::string> first_record;   // key -> company of the first record with it
    std::vector<std::pair<std::string, std::string>> writes;     // company, code
    // "No" ends the import; what was accepted before it is written.
    const auto stop = [&] {
        // What was accepted is written before the warning; a failed write returns kNotWritten
        // instead of kStopped.
        if (!write_all(store, writes, boxes)) return kNotWritten;
        boxes.show(kTitleAtencao, "A importação não foi efetuada completamente.", BoxIcon::warning);
        return kStopped;
    };
    for (const std::string_view record : records) {
        // The buffer is Latin-1; the texts told the operator are not.
        const std::string c = upper(from_latin1(record_field(record, 1)));
        const std::string k = from_latin1(record_field(record, 2));
        const std::string key = code_key(k);
        // A record whose key equals the company's own current key asks nothing: "EMPRESA2;00002;"
        // against its stored "2".
        const bool compared = !key.empty() && key != current_of(c);
        bool skip = false;
        // a. the same code on an earlier record of the buffer
        if (compared) {
            if (const auto it = first_record.find(key); it != first_record.end()) {
                if (!boxes.ask(kTitleAtencao, question(c, "é igual ao da empresa", it->second), BoxIcon::warning, false))
                    return stop();
                skip = true;
            }
        }
        // Only the first company with each key is kept, even for records later skipped or refused.
        if (!key.empty()) first_record.emplace(key, c);
        // b. the code another company has now
        if (!skip && existed && compared) {
            const auto it = holders.find(key);
            // Only the first other holder is asked about; a yes skips the record.
            for (const std::string& other : it == holders.end() ? std::vector<std::string>{} : it->second) {
                if (other == c) continue;
                if (!boxes.ask(kTitleAtencao, question(c, "já está sendo usado pela empresa", other), BoxIcon::warning,
                               false))
                    return stop();
                skip = true;
                break;
            }
        }
        // Skipped records, names that are not 8 Latin-1 bytes, and empty codes are passed over
        // without a message: "EMPRESA4;;", "SHORT;9;".
        if (skip || to_latin1(c).size() != 8 || k.empty()) continue;
        // This comes after the duplicate checks, so records of other companies can still raise
        // questions and claim codes.
        if (limited && c != list.front()) continue;   // the request named one company
        // Length is counted in Latin-1 bytes; 16 digits draws the warning.
        if (to_latin1(k).size() > kCodeLength) {
            boxes.show(kTitleAtencao,
                       "O Código do Estabelecimento da empresa [" + c +
                           "] possui mais de 15 dígitos, portanto será desconsiderado.",
                       BoxIcon::warning);
            continue;
        }
        if (!company_code_ok(c) || !letters_digits(k)) {
            boxes.show(kTitleAtencao,
                       "O Código do Estabelecimento da empresa [" + c +
                           "] contém caracteres que não são letras ou dígitos, portanto será desconsiderado.",
                       BoxIcon::warning);
            continue;
        }
        // A company listed twice ends with its last accepted code.
        writes.emplace_back(c, k);
    }
    if (!write_all(store, writes, boxes)) return kNotWritten;
    boxes.show(kTitleAtencao, "A importação foi finalizada.", BoxIcon::information);
    // The result is the number of accepted codes, not of records read.
    return count16(writes.size());
}

std::int16_t clear_codes(EstabStore& store, const std::vector<std::string>& list, MessageBoxes& boxes)
{
    std::vector<std::pair<std::string, std::string>> writes;
    for (const std::string& c : list)
        if (company_code_ok(c)) writes.emplace_back(c, "");
    if (!write_all(store, writes, boxes)) return kNotWritten;
    return count16(writes.size());
}

}  // namespace

std::int16_t run(EstabStore& store, int operation, std::string_view company, std::span<char> buffer,
                 MessageBoxes& boxes)
{
    const std::vector<std::string> list = company_list(store, company);
    // Limited only when multi-company and the request has 8 characters; list then holds that one
    // company.
    const bool limited = store.multi_company() && trim(company).size() == 8;
    switch (operation) {
    case kExport:
        return export_codes(store, list, false, buffer);
    case kExportAll:
        return export_codes(store, list, true, buffer);
    case kClear:
        return clear_codes(store, list, boxes);
    case kImport:
        return import_codes(store, list, limited, buffer, boxes);
    default:
        // An unknown operation leaves the buffer and the file alone.
        return kUntouched;
    }
}

}  // namespace bulk

void run_dados_empresa(EstabStore& store, unsigned char* record, MessageBoxes& boxes)
{
    if (!record) return;
    rec::put16(record, rec::kData.result, static_cast<std::uint16_t>(bulk::kUntouched));
    const int operation = rec::get16(record, rec::kData.operation);
    const std::string company = rec::get_text(record, rec::kData.company);
    const std::uint32_t capacity = rec::get32(record, rec::kData.capacity);
    char* data = static_cast<char*>(rec::get_address(record, rec::kData.buffer));
    // A null address gives an empty span; its length is the record's capacity, which bounds every
    // buffer access in bulk.
    const std::span<char> buffer = data ? std::span<char>(data, capacity) : std::span<char>();
    const std::int16_t result = bulk::run(store, operation, company, buffer, boxes);
    rec::put16(record, rec::kData.result, static_cast<std::uint16_t>(result));
}
