// The establishment codes of the companies in <root>/config/Valmoro.ini
// (section = company, key CodigoEstabelecimento), and the rules of the
// "Estabelecimento" screen that need no display: the company list, the
// duplicate test, the controls enabled in each state, the bulk export,
// import and clear.
#pragma once

#include "message_boxes.h"
#include "msg_table.h"
#include "qx_status.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kKeyCodigo[] = "CodigoEstabelecimento";
inline constexpr char kNoCode[] = "000000000000000";
inline constexpr char kMonoCompany[] = "00000000";
inline constexpr std::size_t kCodeLength = 15;
inline constexpr char kTitleConfig[] = "Configurador Valmoro.";

class EstabStore {
public:
    explicit EstabStore(std::string root);
    const std::string& root() const { return root_; }

    bool multi_company() const;
    bool duplicates_allowed() const;
    // Multi-company: the company files; mono-company: "00000000".
    std::vector<std::string> companies() const;
    bool company_exists(std::string_view code) const;

    // The stored code, trimmed.
    std::string code(std::string_view company) const;
    // The stored codes of several companies (trimmed), read from one look
    // at the file; a company without a code maps to "".
    std::map<std::string, std::string> codes(const std::vector<std::string>& companies) const;
    // As the screen shows it: padded on the left with '0' to 15 characters.
    std::string shown_code(std::string_view company) const;
    bool write(std::string_view company, std::string_view code);
    // Writes the codes of several companies (company, code) in one locked
    // rewrite of Valmoro.ini, with the names in lower case as TTaqelIni
    // writes them: all of them or, on error, none. A company that appears
    // twice gets its last code.
    QxStatus write_codes(const std::vector<std::pair<std::string, std::string>>& codes);
    // Removes the codes of several companies in one rewrite of the file;
    // what is not a company code is passed over.
    QxStatus remove_codes(const std::vector<std::string>& companies);
    // The file the codes live in.
    std::string ini_path() const;

    // Another company of others (not current) already has code (compared
    // as code_key does); 15 zeros never count.
    bool duplicate(std::string_view code, std::string_view current, const std::vector<std::string>& others) const;

private:
    std::string root_;
};

// An establishment code as the module tells codes apart: trimmed, cut to
// 15 characters, padded on the left with '0' to 15 (the module's form) and
// in lower case (the screen's comparison); "" for no code (empty, or 15
// zeros). "4321" and "000000000004321" are the same code.
std::string code_key(std::string_view code);

// The operator's text for a write of the file that failed: the file, why,
// and that nothing was written.
std::string write_failure_text(const std::string& path, QxStatus status);

// What the screen lets the operator touch.
struct ScreenFlags {
    bool modified = false;
    int mode_digit = 0;          // host mode digit (2 read-only screen, 8 fixed company)
    bool access = true;          // VerPrivilegio(4, level)
    bool screen_enabled = false; // a company is selected
};
struct ControlStates {
    bool selector, code, salvar, cancelar, excluir, retornar;
    friend bool operator==(const ControlStates&, const ControlStates&) = default;
};
ControlStates control_states(const ScreenFlags& f);

// The event log texts of a save ("INCLUSAO") and of a deletion.
std::string event_text(std::string_view operation, std::string_view company, std::string_view code);

// Bulk operations of DadosEmpresa on a caller's buffer.
namespace bulk {
inline constexpr int kExport = 0;
inline constexpr int kImport = 1;
inline constexpr int kClear = 2;
inline constexpr int kExportAll = 3;
inline constexpr std::int16_t kUntouched = -100;
inline constexpr std::int16_t kFull = -1;      // export: the buffer is too small
inline constexpr std::int16_t kStopped = -1;   // import: the operator stopped it
inline constexpr std::int16_t kNotWritten = -2;   // import, clear: Valmoro.ini could not be written

// The companies an operation covers: the requested one (trimmed) when it
// has 8 characters, else all; "00000000" on a mono-company switch.
std::vector<std::string> company_list(const EstabStore& store, std::string_view requested);

// Runs one operation; the result to store in the record. The buffer is
// written (export) or read (import) within its size only.
std::int16_t run(EstabStore& store, int operation, std::string_view company, std::span<char> buffer,
                 MessageBoxes& boxes);
}  // namespace bulk

// DadosEmpresa on a TDadosCfg record (native layout).
void run_dados_empresa(EstabStore& store, unsigned char* record, MessageBoxes& boxes);
