/*
 * Reads the switch's configuration and company files below the root, and gives the plug-in small
 * text, field, privilege and key-filter helpers. LerRaizPathTaqel yields the root that the other
 * file functions take. LerEmpresas lists company files through ListaArquivos and checks their
 * two-byte mark. The data-buffer readers walk NUL-terminated records with record_end and split
 * fields at ';'.
 */
#include "support.h"

#include "msg_table.h"
#include "qx_file.h"
#include "qx_inifile.h"
#include "qx_text.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::string config_file(const std::string& root, const char* name)
{
    return qx::find_file_nocase(root + "/config/" + name);
}

// Plain ASCII ranges, so the result does not depend on the locale or on signed char.
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string lower(std::string_view text) { return qx::ascii_lower(text); }

std::string upper(std::string_view text) { return qx::ascii_upper(text); }

bool letters_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), alnum); }

std::string LerRaizPathTaqel(std::string_view exe_path, std::string_view taqel_dir)
{
    std::string root(taqel_dir);
    // A taqel_dir made only of blanks counts as absent, and CfTaqel.ini beside the program is read
    // instead.
    if (trim(root).empty()) {
        const std::string dir = fs::path(exe_path).parent_path().string();
        root = qx::ini::get_string(qx::find_file_nocase(dir + "/CfTaqel.ini"), "config", "raiz", "", 256);
    }
    if (trim(root).empty()) root = "/Taqel";
    root = trim(root);
    // For example, "\opt\Taqel\" becomes "/opt/Taqel/" and then "/opt/Taqel". The size > 1 test
    // keeps a root of "/" intact.
    for (char& c : root)
        if (c == '\\') c = '/';
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root.substr(0, 255);
}

bool TaqelMultiEmpresa(const std::string& root)
{
    const std::string v = qx::ini::get_string(config_file(root, "TaqelCfg.ini"), "config", "TipoConfTaqel", "", 64);
    return upper(trim(v)) == "MULTIEMPRESA";
}

bool PermiteDuplicidadeEstabelecimento(const std::string& root)
{
    const std::string v = qx::ini::get_string(config_file(root, "TaqelCfg.ini"), "config", "PermiteDuplEstab", "", 64);
    // The ConfLog.ini check is reached only when PermiteDuplEstab says "SIM"; a TipoLog of 3 then
    // refuses.
    if (upper(trim(v)) != "SIM") return false;
    return trim(qx::ini::get_string(config_file(root, "ConfLog.ini"), "log", "TipoLog", "", 64)) != "3";
}

bool company_code_ok(std::string_view code) { return code.size() == 8 && letters_digits(code); }

bool ExisteEmpresa(const std::string& root, std::string_view code)
{
    // The check comes before the path is built, so the code can only name a single file directly
    // in config, never one with '/' or "..".
    if (code.empty() || code.size() > 8 || !letters_digits(code)) return false;
    std::error_code ec;
    return fs::is_regular_file(qx::find_file_nocase(root + "/config/" + std::string(code) + ".cnf"), ec);
}

int LerEmpresas(const std::string& root, std::vector<std::string>& list)
{
    list.clear();
    for (const std::string& path : ListaArquivos(root + "/config/*.cnf", false)) {
        const fs::path p(path);
        const std::string name = p.stem().string();
        if (!company_code_ok(name)) continue;
        std::ifstream in(path, std::ios::binary);
        unsigned char b[2] = {0, 0};
        if (!in.read(reinterpret_cast<char*>(b), 2)) continue;
        // The mark is little-endian 272, that is, the bytes 0x10 then 0x01. Files shorter than two
        // bytes are skipped by the failed read.
        if ((b[0] | (b[1] << 8)) != 272) continue;
        list.push_back(upper(name));
    }
    // Names are matched without regard to case and then upper-cased, so ab12cd34.cnf and
    // AB12CD34.cnf would give the same code; unique keeps one.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return static_cast<int>(list.size());
}

std::vector<std::string> ListaArquivos(const std::string& pattern, bool recursive)
{
    std::vector<std::string> out;
    const fs::path p(pattern);
    // A pattern with no directory part is matched in the current directory.
    const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    const std::string mask = p.filename().string();
    std::error_code ec;
    const auto take = [&](const fs::directory_entry& e) {
        std::error_code ec2;
        // FNM_CASEFOLD makes "*.cnf" also match ".CNF".
        if (e.is_regular_file(ec2) && fnmatch(mask.c_str(), e.path().filename().c_str(), FNM_CASEFOLD) == 0)
            out.push_back(e.path().string());
    };
    if (recursive) {
        // An unreadable or missing directory ends the walk through ec and leaves what was
        // gathered; that is how LerEmpresas returns 0 for a missing config.
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) take(*it);
    } else {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) take(*it);
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// The end (position of the NUL) of the record that starts at pos; npos at
// the empty record, at the end of the buffer, or for a record whose NUL is
// not in the buffer.
std::size_t record_end(std::span<const char> buffer, std::size_t pos)
{
    // A NUL at pos is the empty record that ends the list.
    if (pos >= buffer.size() || buffer[pos] == '\0') return std::string_view::npos;
    return std::string_view(buffer.data(), buffer.size()).find('\0', pos);
}

}  // namespace

int count_records(std::span<const char> buffer)
{
    int n = 0;
    // For "A;1;\0 B ; 2 ;\0\0", the records end at 4 and 13, and record_end at 14 finds the empty
    // record, so the count is 2.
    for (std::size_t pos = 0, end; (end = record_end(buffer, pos)) != std::string_view::npos; pos = end + 1) ++n;
    return n;
}

std::vector<std::string_view> data_records(std::span<const char> buffer)
{
    std::vector<std::string_view> out;
    for (std::size_t pos = 0, end; (end = record_end(buffer, pos)) != std::string_view::npos; pos = end + 1)
        out.emplace_back(buffer.data() + pos, std::min(end - pos, kMaxRecord));
    return out;
}

std::string record_field(std::string_view record, int field)
{
    if (field < 1) return {};
    // Field n lies after n - 1 semicolons. In " B ; 2 ;", field 2 is " 2 ", trimmed to "2". Field
    // 3 of "A;1;" is the empty text after the last ';'.
    for (int f = 1; f < field; ++f) {
        const std::size_t semi = record.find(';');
        if (semi == std::string_view::npos) return {};
        record.remove_prefix(semi + 1);
    }
    return trim(CopyStrChar(record, ';', kMaxField));
}

std::string PegaCampoDadosConfig(std::span<const char> buffer, int count, int record, int field)
{
    // The walk restarts from the buffer's start on every call; data_records avoids that for
    // repeated reads.
    if (record < 1 || record > count || field < 1) return {};
    std::size_t pos = 0;
    for (int r = 1;; ++r) {
        const std::size_t end = record_end(buffer, pos);
        if (end == std::string_view::npos) return {};
        if (r == record) return record_field(std::string_view(buffer.data() + pos, std::min(end - pos, kMaxRecord)), field);
        pos = end + 1;
    }
}

std::string CopyStrChar(std::string_view text, char stop, std::size_t max_length)
{
    // find returns npos when stop is absent, so the min falls back to the size or max_length.
    const std::size_t n = std::min(text.find(stop), std::min(text.size(), max_length));
    return std::string(text.substr(0, n));
}

std::string VerificaStr(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

bool VerPrivilegio(int operation, std::int16_t level)
{
    // Level 2 is refused every nonzero operation, and level 4 only operation 1; for example (4, 2)
    // is refused and (4, 4) allowed.
    return !((operation != 0 && level == 2) || (operation == 1 && level == 4));
}

bool VerPrivilegioEx(MessageBoxes& boxes, const MessageTable& messages, int operation, std::int16_t level)
{
    if (VerPrivilegio(operation, level)) return true;
    boxes.show(messages.LeMensagens(msg::kSeguranca), messages.LeMensagens(msg::kUserNaoAutorizado), BoxIcon::error);
    return false;
}

void SomenteNumeros(char& key)
{
    // A key that is not let through becomes 0. Bytes of 0x80 and above are negative as char and
    // fall outside every range.
    const bool control = key == 8 || key == 9 || key == 10 || key == 13 || key == 27;
    if (!control && !(key >= '0' && key <= '9')) key = 0;
}

void SomenteLetrasNumeros(char& key)
{
    const bool control = key == 8 || key == 9 || key == 10 || key == 13 || key == 27;
    if (!control && !alnum(key)) key = 0;
}
