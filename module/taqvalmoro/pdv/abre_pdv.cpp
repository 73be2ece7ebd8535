#include "pdv/abre_pdv.h"
#include "pdv/opening_request.h"

#include "tables/company_config.h"
#include "tables/company_tables.h"
#include "tables/table_load.h"
#include "qx_bytes.h"

#include "qx_status.h"
#include "rot_arqs/trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace taq {

namespace {

constexpr const char* kFn = "abre_pdv";

// The library's traces of the configuration file go to the module's trace.
BtTraceSink cnf_trace()
{
    return [](int level, std::string_view function, std::string_view text) {
        qx_trace_plain(level, kBibltaqelContext, function, __FILE__, __LINE__, text);
    };
}

// The version field of a configuration file that the reader refused, when
// the file holds one.
std::optional<std::uint16_t> stored_version(std::string_view code8)
{
    std::ifstream in(empresa_cnf_path("config", code8), std::ios::binary);
    std::uint8_t b[2];
    if (!in.read(reinterpret_cast<char*>(b), 2)) return std::nullopt;
    return qx::get_le16(b);
}

// Most companies whose configuration problem is remembered; codes past
// that (a switch sending codes this module does not serve) are audited only.
constexpr std::size_t kMaxToldCompanies = 64;

// Why a file the company needs cannot be used as far as the file system
// says: "" when it is there to be read.
std::string file_problem(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == EACCES ? "sem permissao de acesso" : "arquivo nao existe";
    if (!S_ISREG(st.st_mode)) return "nao e um arquivo comum";
    if (::access(path.c_str(), R_OK) != 0) return "sem permissao de leitura";
    return "";
}

// Tells the operator that the company's requests are refused for want of its
// configuration: once per company and cause (the message names both), again
// when the cause changes or once the configuration read well in between.
// True when told now (the message is then audited as well).
bool tell_configuration_problem(Module& m, const std::string& code, const std::string& message)
{
    auto told = m.configuration_problems.find(code);
    if (told != m.configuration_problems.end() && told->second == message) return false;
    if (told == m.configuration_problems.end()) {
        if (m.configuration_problems.size() >= kMaxToldCompanies) return false;
        told = m.configuration_problems.emplace(code, std::string()).first;
    }
    told->second = message;
    TQ_TRACE_AUDIT(kModuleContext, kFn, message);
    return true;
}

// The message for a company without its establishment code in
// "config/valmoro.ini".
std::string establishment_problem(const std::string& code)
{
    const std::string path = qx::find_file_nocase("config/valmoro.ini");
    std::string cause = file_problem(path);
    if (cause.empty()) cause = "sem CodigoEstabelecimento da empresa (nao configurada ou arquivo danificado)";
    return qx_fmt("Empresa [%.8s] sem atendimento (\"Nao existe conf.\"): informar o codigo de estabelecimento "
                  "com a ferramenta de configuracao; %s: %s",
                  code.c_str(), cause.c_str(), path.c_str());
}

// The message for a company whose configuration file was refused.
std::string cnf_problem(const std::string& code, std::optional<std::uint16_t> version)
{
    const std::string path = empresa_cnf_path("config", code);
    std::string cause = file_problem(path);
    if (cause.empty())
        cause = version && *version <= 271 ? qx_fmt("versao %u nao suportada", unsigned{*version})
                                           : std::string("tamanho ou conteudo invalido");
    return qx_fmt("Empresa [%.8s] sem atendimento (\"Nao existe conf.\"): corrigir ou restaurar o arquivo de "
                  "configuracao da empresa; %s: %s",
                  code.c_str(), cause.c_str(), path.c_str());
}

}  // namespace

bool company_slot_in_use(const Module& m, const CompanySlot& slot)
{
    for (std::size_t i = 0; i < m.timeouts.size(); ++i)
        if (m.timeouts.at(i).company.substr(0, 8) == slot.code.substr(0, 8)) return true;
    return false;
}

bool GravaTabelaMemoria(Module& m, std::size_t index)
{
    CompanySlot& slot = m.companies.at(index);
    const std::string path = company_tables::tables_path("", slot.code);
    if (!replace_tables_from_file(path, slot.tables, kModuleContext)) return false;
    m.current_company = index;
    return true;
}

std::optional<std::size_t> abre_pdv(Module& m, const PdvRequest& request, Outcome& out)
{
    const std::string code(reinterpret_cast<const char*>(request.data.data() + pdvrec::kCompany), pdvrec::kCompanyLen);
    // A code that could not name a file of its own is refused before any
    // file is touched.
    if (validaNomeEmpresa(code, cnf_trace()) != kBtCnfOk) {
        TQ_AUDIT_TEXT(kModuleContext, kFn, "Nao existe arquivo de configuracao da empresa.");
        return std::nullopt;
    }

    std::optional<std::size_t> found = m.companies.find(code);
    const bool created = !found;
    const std::size_t steps_before = out.steps.size();
    std::size_t index = 0;
    if (found) {
        index = *found;
    } else {
        if (!m.companies.make_room([&m](const CompanySlot& s) { return company_slot_in_use(m, s); })) {
            TQ_TRACE(kModuleContext, kFn, "Limite de empresas excedido");
            return std::nullopt;
        }
        CompanySlot slot = make_company_slot(code);
        slot.config = std::make_unique<BT_InfoEmpresa>();
        slot.establishment = read_establishment_record(code);
        if (!slot.establishment) {
            (void)tell_configuration_problem(m, code, establishment_problem(code));   // audited below in any case
            TQ_AUDIT_TEXT(kModuleContext, kFn, "Nao existe arquivo de configuracao da empresa.");
            return std::nullopt;
        }
        read_emv_switches(code, slot.disable_aid_discard, slot.disable_fallback);
        std::optional<std::size_t> added = m.companies.add(std::move(slot));
        if (!added) {
            TQ_TRACE(kModuleContext, kFn, "Limite de empresas excedido");
            return std::nullopt;
        }
        index = *added;
        // A load closed by an earlier run of the module may have stopped
        // between its write and its rename (reported where it is found).
        (void)recover_interrupted_load(m.companies.at(index).code);
        if (GravaTabelaMemoria(m, index)) {
            out.add(SendBinList{index});
            m.ports.emv->write_emv_files(m, index);
        }
    }

    CompanySlot& slot = m.companies.at(index);
    slot.header_version = request.header_version();
    if (!slot.config) slot.config = std::make_unique<BT_InfoEmpresa>();
    // The reader's refusal of a field out of its range names the company,
    // the field and the file: the operator gets it as well.
    std::string refusal;
    const BtTraceSink trace = cnf_trace();
    const int rc = BT_EmpresaCnfLer("config", code, slot.config.get(),
                                    [&trace, &refusal](int level, std::string_view function, std::string_view text) {
                                        if (text.find("fora da faixa") != std::string_view::npos) refusal = text;
                                        trace(level, function, text);
                                    });
    if (rc != kBtCnfOk) {
        const std::optional<std::uint16_t> version = stored_version(code);
        const char* text = version && *version <= 271 ? "Versao do arquivo de configuracao nao suportada."
                                                      : "Falha ao ler arquivo de configuracao.";
        // The reader's refusal of a field says all the operator needs (told
        // and audited once; audited again only when not told).
        if (refusal.empty()) (void)tell_configuration_problem(m, code, cnf_problem(code, version));
        TQ_AUDIT_TEXT(kModuleContext, kFn, text);
        if (!refusal.empty() && !tell_configuration_problem(m, code, refusal)) TQ_AUDIT_TEXT(kModuleContext, kFn, refusal);
        // A slot created by this call is taken back whole. A slot that was
        // already there stays: its tables and establishment record are still
        // used by the transactions in flight (the reader has cleared its
        // configuration record).
        if (created) {
            const CompanySlot* mine = &m.companies.at(index);
            m.companies.drop_if([mine](const CompanySlot& s) { return &s == mine; });
            if (m.current_company == index) m.current_company.reset();
            // Its BIN list names a slot that is gone: it does not leave.
            out.steps.erase(out.steps.begin() + static_cast<std::ptrdiff_t>(steps_before), out.steps.end());
        }
        return std::nullopt;
    }

    m.configuration_problems.erase(code);
    if (!solicita_abertura(m, index, request, out)) m.companies.at(index).state = kCompanyOpeningNeeded;
    return index;
}

}  // namespace taq
