/*
 * Holds the built-in numbered messages and overlays them with a translation file. translation_file
 * finds that file through TabTraducao.ini. CarregaMsg then reads a new text for each keyed entry
 * and passes it through file_text, which accepts UTF-8 or Latin-1 and bounds the length. Callers
 * read the result through LeMensagens, in UTF-8, or latin1, in Latin-1.
 */
#include "msg_table.h"

#include "latin1.h"
#include "qx_file.h"
#include "qx_inifile.h"

#include <filesystem>

namespace {

struct Builtin {
    int number;
    const char* key;
    const char* text;
};

// Each entry lands at index number - 1 of entries_. The numbers must stay within 1..kEntries, or
// the constructor writes outside the array.
constexpr Builtin kBuiltin[] = {
    {msg::kAtencao, "MsgAtencao", "ATENÇÃO"},
    {msg::kSeguranca, "MsgSeguranca", "SEGURANÇA"},
    {msg::kMensagem, "MsgMensagem", "Msg: "},
    {msg::kUserNaoAutorizado, "MsgUserNaoAutorizado", "Usuário não autorizado para essa opção."},
    {msg::kErroNomeMaq, "MsgErroNomeMaq", "Erro ao tentar capturar o Nome da Máquina."},
    {msg::kErroCapturaIP, "MsgErroCapturaIP", "Erro ao tentar capturar o IP."},
    {msg::kErroCapturaNomeUser, "MsgErroCapturaNomeUser", "Erro ao tentar capturar o Nome do Usuário."},
    {msg::kDesejaSairSemSalvar, "MsgDesejaSairSemSalvar", "Deseja sair sem salvar as alterações ?"},
    {msg::kCodEmpNaoCadastrado, "MsgCodEmpNaoCadastrado", "Código de empresa não está cadastrado."},
    {msg::kCodEmpNumDigitoErrado, "MsgCodEmpNumDigitoErrado", "Código da Empresa não contém 8 dígitos."},
    {msg::kSim, "MsgSim", "Sim"},
    {msg::kNao, "MsgNao", "Não"},
    {msg::kEmpTODAS, "MsgEmpTODAS", "Todas"},
    {msg::kLOGUsuario, "MsgLOGUsuario", "Usuário.....:"},
    {msg::kLOGFonte, "MsgLOGFonte", "Fonte.......:"},
    {msg::kLOGExecutavel, "MsgLOGExecutavel", "Executável..:"},
    {msg::kERROFaltaArqSegur, "MsgERROFaltaArqSegur", "ERRO: Está faltando um arquivo de segurança. [CÓDIGO ERRO:%d]"},
    {msg::kERROFalhaAbrirArq, "MsgERROFalhaAbrirArq", "ERRO: Falha ao tentar abrir o arquivo. [%s] [CÓDIGO ERRO:%d]"},
    {msg::kRuxalNaoFoiMontado, "MsgRuxalNaoFoiMontado", "Ruxal não foi montado."},
    {msg::kSelecEmpConfigurar, "MsgSelecEmpConfigurar", "Selecione a empresa para configurar."},
    {msg::kHintCodigoEmpresa, "MsgHintCodigoEmpresa", "Digite ou Selecione a empresa."},
    {msg::kImpossivelGerarArqTemp, "MsgImpossivelGerarArqTemp", "Não foi possível gerar o arquivo temporário no diretório [%s]"},
};

// Out-of-range lookups return a reference to this, so it must outlive every caller.
const std::string kEmpty;

}  // namespace

std::string file_text(std::string_view raw, std::size_t max_bytes)
{
    bool utf8 = true;
    // The whole input must be valid UTF-8 to be kept as it is; a single bad sequence makes the
    // entire text be read as Latin-1.
    for (std::size_t i = 0; i < raw.size() && utf8;) {
        const std::size_t n = utf8_length(raw, i);
        utf8 = n != 0;
        i += n;
    }
    std::string text = utf8 ? std::string(raw) : from_latin1(raw);
    if (text.size() <= max_bytes) return text;
    // A cut never splits a character: back off its continuation bytes.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) >> 6) == 2) --cut;
    text.resize(cut);
    return text;
}

std::string translation_file(const std::string& root)
{
    const std::string tab = qx::find_file_nocase(root + "/config/TabTraducao.ini");
    std::string name = qx::ini::get_string(tab, "CfTaqel", "NomeArqTraducao", "", 1024);
    if (name.empty()) return {};
    // Backslash separators in the configured name are turned into POSIX ones before the path is
    // built.
    for (char& c : name)
        if (c == '\\') c = '/';
    // A relative name is taken below <root>/config; an absolute one is used as it stands.
    if (name[0] != '/') name = root + "/config/" + name;
    name = qx::find_file_nocase(name);
    std::error_code ec;
    return std::filesystem::is_regular_file(name, ec) ? name : std::string();
}

MessageTable::MessageTable()
{
    // Entries that no built-in names keep an empty key and text, so CarregaMsg skips them.
    for (const Builtin& b : kBuiltin) entries_[static_cast<std::size_t>(b.number - 1)] = {b.key, b.text};
}

const std::string& MessageTable::LeMensagens(int number) const
{
    if (number < 1 || number > kEntries) return kEmpty;
    return entries_[static_cast<std::size_t>(number - 1)].text;
}

// Converting to Latin-1 never makes a text longer, so substr only bounds the output.
std::string MessageTable::latin1(int number) const { return to_latin1(LeMensagens(number)).substr(0, kMaxText); }

const std::string& MessageTable::key(int number) const
{
    if (number < 1 || number > kEntries) return kEmpty;
    return entries_[static_cast<std::size_t>(number - 1)].key;
}

int MessageTable::CarregaMsg(const std::string& root)
{
    const std::string file = translation_file(root);
    if (file.empty()) return 0;
    int translated = 0;
    for (Entry& e : entries_) {
        // Only keyed entries are looked up; keys in the file that the table lacks are ignored.
        if (e.key.empty()) continue;
        const std::string value = qx::ini::get_string(file, "TabTraducao", e.key, "", 4 * kMaxText);
        // An empty or absent value leaves the built-in text, so a translation can never blank an
        // entry.
        if (value.empty()) continue;
        e.text = file_text(value, kMaxText);
        ++translated;
    }
    return translated;
}
