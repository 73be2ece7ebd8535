/*
 * Reads a company's settings from ini files. It gets the establishment code, zero-padded to 15
 * characters, together with the table-load block, and the two EMV switches, each looked up in the
 * company's own file before the global one.
 */
#include "tables/company_config.h"

#include "qx_file.h"
#include "qx_inifile.h"

#include <string>

namespace taq {

std::optional<EstablishmentRecord> read_establishment_record(std::string_view code8)
{
    // Only the first 8 characters of the code name the section.
    const std::string section(code8.substr(0, 8));
    // The configuration plug-in writes "Valmoro.ini"; either spelling is the same file.
    std::string value = qx::ini::get_string(qx::find_file_nocase("config/valmoro.ini"), section,
                                            "codigoestabelecimento", "", 16);
    if (value.size() > 15) value.resize(15);
    if (value.empty()) return std::nullopt;
    EstablishmentRecord r;
    // The code is padded with zeros on the left to 15 characters: "1234" becomes eleven zeros
    // followed by 1234.
    r.code15.assign(15 - value.size(), '0');
    r.code15 += value;
    int block = qx::ini::get_int(qx::find_file_nocase("config/taqelcfg.ini"), "Valmoro", "BloqueioDaCargaTabela", 0);
    // Any value above 2 is taken as 2.
    r.load_block = block > 2 ? 2 : block;
    return r;
}

void read_emv_switches(std::string_view code8, bool& disable_aid_discard, bool& disable_fallback)
{
    const std::string code(code8.substr(0, 8));
    const std::string company_file = qx::framework_path("/taqel/./config/empresas/" + code + "/confemv.ini");
    const std::string global_file = qx::framework_path("/taqel/./config/confemv.ini");
    // -1 marks an absent key, so the lookup falls back in order: the company's file, then the
    // code's own section of the global file, then the global Geral section, and 0 at the end.
    int discard = qx::ini::get_int(company_file, "Geral", "DesabilitaDescarteAids", -1);
    if (discard < 0) discard = qx::ini::get_int(global_file, code, "DesabilitaDescarteAids", -1);
    if (discard < 0) discard = qx::ini::get_int(global_file, "Geral", "DesabilitaDescarteAids", 0);
    // The fallback switch has no per-code section in the global file.
    int fallback = qx::ini::get_int(company_file, "Geral", "DesabilitaFallback", -1);
    if (fallback < 0) fallback = qx::ini::get_int(global_file, "Geral", "DesabilitaFallback", 0);
    // Any positive value turns a switch on.
    disable_aid_discard = discard > 0;
    disable_fallback = fallback > 0;
}

}  // namespace taq
