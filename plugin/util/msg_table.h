// The plug-in's numbered message table: 730 entries from 1, each a key and a
// text of at most 255 bytes. The table is built in with Portuguese texts
// (UTF-8 inside the plug-in, Latin-1 when handed out); only the entries the
// plug-in uses carry a key and a text, the others stay empty so that a
// translation file of the administration tool's shared messages fits over
// the same numbers.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace msg {
// The entries the plug-in uses.
inline constexpr int kAtencao = 8;
inline constexpr int kSeguranca = 16;
inline constexpr int kMensagem = 22;
inline constexpr int kUserNaoAutorizado = 30;
inline constexpr int kErroNomeMaq = 31;
inline constexpr int kErroCapturaIP = 32;
inline constexpr int kErroCapturaNomeUser = 33;
inline constexpr int kDesejaSairSemSalvar = 123;
inline constexpr int kCodEmpNaoCadastrado = 178;
inline constexpr int kCodEmpNumDigitoErrado = 179;
inline constexpr int kSim = 219;
inline constexpr int kNao = 220;
inline constexpr int kEmpTODAS = 250;
inline constexpr int kLOGUsuario = 306;
inline constexpr int kLOGFonte = 307;
inline constexpr int kLOGExecutavel = 308;
inline constexpr int kERROFaltaArqSegur = 309;
inline constexpr int kERROFalhaAbrirArq = 310;
inline constexpr int kRuxalNaoFoiMontado = 311;
inline constexpr int kSelecEmpConfigurar = 389;
inline constexpr int kHintCodigoEmpresa = 542;
inline constexpr int kImpossivelGerarArqTemp = 690;
}  // namespace msg

class MessageTable {
public:
    static constexpr int kEntries = 730;
    static constexpr std::size_t kMaxText = 255;   // bytes

    // The built-in texts.
    MessageTable();

    // The text of entry number; "" outside 1..730.
    const std::string& LeMensagens(int number) const;
    // The same in Latin-1, at most kMaxText bytes: what the exported
    // LeMensagens hands the host.
    std::string latin1(int number) const;
    const std::string& key(int number) const;

    // Translates the table: the file named by key "NomeArqTraducao" of
    // section "CfTaqel" in <root>/config/TabTraducao.ini (relative names are
    // taken below <root>/config) gives, in its section "TabTraducao", a new
    // text for each entry key it holds. Untranslated entries keep their
    // text; a missing file changes nothing. Texts are cut to kMaxText bytes
    // and Latin-1 files are read as such. Returns the number of entries
    // translated.
    int CarregaMsg(const std::string& root);

private:
    struct Entry {
        std::string key;
        std::string text;
    };
    std::array<Entry, kEntries> entries_;
};

// The translation file that <root>/config/TabTraducao.ini names, or "" when
// it names none or the file does not exist.
std::string translation_file(const std::string& root);

// Text from a file as UTF-8 of at most max_bytes: valid UTF-8 is kept,
// anything else is read as Latin-1; a cut never splits a character.
std::string file_text(std::string_view raw, std::size_t max_bytes);
