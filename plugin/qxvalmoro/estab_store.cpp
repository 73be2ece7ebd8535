#include "estab_store.h"

#include "records.h"
#include "support.h"
#include "taqel_ini.h"

#include <algorithm>
#include <map>

namespace {
constexpr char kIniName[] = "Valmoro";
constexpr char kTitleAtencao[] = "ATENÇÃO";
}  // namespace

EstabStore::EstabStore(std::string root) : root_(std::move(root)) {}

bool EstabStore::multi_company() const { return TaqelMultiEmpresa(root_); }
bool EstabStore::duplicates_allowed() const { return PermiteDuplicidadeEstabelecimento(root_); }

std::vector<std::string> EstabStore::companies() const
{
    if (!multi_company()) return {kMonoCompany};
    std::vector<std::string> list;
    (void)LerEmpresas(root_, list);   // an unreadable directory is an empty list
    return list;
}

bool EstabStore::company_exists(std::string_view code) const
{
    if (!multi_company()) return code == kMonoCompany;
    return code.size() == 8 && ExisteEmpresa(root_, code);
}

std::string EstabStore::code(std::string_view company) const
{
    if (!company_code_ok(company)) return {};
    TTaqelIni ini(root_, "", kIniName);
    return trim(ini.LeVar(company, kKeyCodigo, ""));
}

std::string EstabStore::shown_code(std::string_view company) const
{
    const std::string c = code(company).substr(0, kCodeLength);
    return std::string(kCodeLength - c.size(), '0') + c;
}

bool EstabStore::write(std::string_view company, std::string_view code)
{
    if (!company_code_ok(company)) return false;
    TTaqelIni ini(root_, "", kIniName);
    return ini.GravaVar(company, kKeyCodigo, code);
}

bool EstabStore::remove(std::string_view company)
{
    if (!company_code_ok(company)) return false;
    TTaqelIni ini(root_, "", kIniName);
    return ini.RemoveVar(company, kKeyCodigo);
}

bool EstabStore::duplicate(std::string_view code, std::string_view current, const std::vector<std::string>& others) const
{
    const std::string mine = lower(trim(code));
    if (mine.empty() || mine == kNoCode) return false;
    for (const std::string& other : others) {
        if (lower(other) == lower(current) || !company_code_ok(other)) continue;
        const std::string theirs = lower(this->code(other));
        if (theirs == mine && theirs != kNoCode) return true;
    }
    return false;
}

ControlStates control_states(const ScreenFlags& f)
{
    const bool screen = f.screen_enabled && f.mode_digit != 2;
    ControlStates s{};
    s.selector = !f.modified && f.mode_digit != 8;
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
    if (operation == "INCLUSAO") return t + "\r\nEstab: " + std::string(code);
    return t + " - Opção Exclusão";
}

namespace bulk {

std::vector<std::string> company_list(const EstabStore& store, std::string_view requested)
{
    if (!store.multi_company()) return {kMonoCompany};
    const std::string one = trim(requested);
    if (one.size() == 8) return {upper(one)};
    return store.companies();
}

namespace {

std::int16_t export_codes(EstabStore& store, const std::vector<std::string>& list, bool all, std::span<char> buffer)
{
    if (buffer.empty() || buffer.data() == nullptr) return kFull;
    std::size_t used = 0;
    buffer[0] = '\0';
    std::int16_t count = 0;
    for (const std::string& company : list) {
        const std::string code = store.code(company);
        if (!all && code.empty() && list.size() != 1) continue;
        const std::string record = company + ";" + code + (all ? "" : ";");
        // The record, its NUL and the final NUL must fit.
        if (used + record.size() + 2 > buffer.size()) return kFull;
        std::copy(record.begin(), record.end(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
        used += record.size();
        buffer[used++] = '\0';
        buffer[used] = '\0';
        if (count < INT16_MAX) ++count;
    }
    return count;
}

std::string question(std::string_view company, std::string_view verb, std::string_view other)
{
    return "Código do Estabelecimento da empresa [" + std::string(company) + "] " + std::string(verb) + " [" +
           std::string(other) + "], portanto será desconsiderado. Deseja continuar?";
}

std::int16_t import_codes(EstabStore& store, const std::vector<std::string>& list, bool limited, std::span<char> buffer,
                          MessageBoxes& boxes)
{
    if (buffer.data() == nullptr) return 0;
    const int count = count_records(buffer);
    if (count == 0) return 0;
    TTaqelIni probe(store.root(), "", kIniName);
    const bool existed = probe.Existe();
    std::map<std::string, std::string> current;   // lower-cased codes by company
    if (existed)
        for (const std::string& c : list) current[c] = lower(store.code(c));
    const auto current_of = [&](const std::string& c) {
        const auto it = current.find(c);
        return it == current.end() ? std::string() : it->second;
    };
    const auto stop = [&] {
        boxes.show(kTitleAtencao, "A importação não foi efetuada completamente.", BoxIcon::warning);
        return kStopped;
    };
    std::vector<std::pair<std::string, std::string>> records;   // company, lower-cased code
    std::int16_t written = 0;
    for (int i = 1; i <= count; ++i) {
        const std::string c = upper(PegaCampoDadosConfig(buffer, count, i, 1));
        const std::string k = PegaCampoDadosConfig(buffer, count, i, 2);
        const std::string lk = lower(k);
        records.emplace_back(c, lk);
        const bool compared = !lk.empty() && lk != kNoCode && lk != current_of(c);
        bool skip = false;
        // a. the same code on an earlier record of the buffer
        for (std::size_t j = 0; compared && j + 1 < records.size(); ++j) {
            if (records[j].second != lk) continue;
            if (!boxes.ask(kTitleAtencao, question(c, "é igual ao da empresa", records[j].first), BoxIcon::warning, false))
                return stop();
            skip = true;
            break;
        }
        // b. the code another listed company has now
        if (!skip && existed && compared) {
            for (const std::string& other : list) {
                if (other == c || current_of(other) != lk) continue;
                if (!boxes.ask(kTitleAtencao, question(c, "já está sendo usado pela empresa", other), BoxIcon::warning,
                               false))
                    return stop();
                skip = true;
                break;
            }
        }
        if (skip || c.size() != 8 || k.empty()) continue;
        if (limited && c != list.front()) continue;   // the request named one company
        if (k.size() > kCodeLength) {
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
        if (store.write(c, k) && written < INT16_MAX) ++written;
    }
    boxes.show(kTitleAtencao, "A importação foi finalizada.", BoxIcon::information);
    return written;
}

}  // namespace

std::int16_t run(EstabStore& store, int operation, std::string_view company, std::span<char> buffer,
                 MessageBoxes& boxes)
{
    const std::vector<std::string> list = company_list(store, company);
    const bool limited = store.multi_company() && trim(company).size() == 8;
    switch (operation) {
    case kExport:
        return export_codes(store, list, false, buffer);
    case kExportAll:
        return export_codes(store, list, true, buffer);
    case kClear: {
        std::int16_t n = 0;
        for (const std::string& c : list) {
            (void)store.write(c, "");   // a failed write reads back as no code anyway
            if (n < INT16_MAX) ++n;
        }
        return n;
    }
    case kImport:
        return import_codes(store, list, limited, buffer, boxes);
    default:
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
    const std::span<char> buffer = data ? std::span<char>(data, capacity) : std::span<char>();
    const std::int16_t result = bulk::run(store, operation, company, buffer, boxes);
    rec::put16(record, rec::kData.result, static_cast<std::uint16_t>(result));
}
