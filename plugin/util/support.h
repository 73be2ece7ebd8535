// Support functions of the configuration plug-in over the switch's
// configuration files, companies, access levels and key filters.
//
// Paths are POSIX: the root is a directory such as /Taqel, and the files
// below it are <root>/config/...; the last component of a file name is
// matched without regard to case, as everywhere in the switch.
#pragma once

#include "message_boxes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The switch's root directory: taqel_dir (the TAQEL_DIR of the
// environment, which the module uses too) when given; else key "raiz" of
// section "config" of CfTaqel.ini in the directory of exe_path; else
// "/Taqel". Every '\' is turned into '/', and a trailing '/' is dropped. At
// most 255 characters.
std::string LerRaizPathTaqel(std::string_view exe_path, std::string_view taqel_dir = {});

// true when key "TipoConfTaqel" of section "config" of <root>/config/TaqelCfg.ini
// is "MULTIEMPRESA" (any case).
bool TaqelMultiEmpresa(const std::string& root);

// true when key "PermiteDuplEstab" of section "config" of
// <root>/config/TaqelCfg.ini is "SIM" (any case), unless key "TipoLog" of
// section "log" of <root>/config/ConfLog.ini is "3".
bool PermiteDuplicidadeEstabelecimento(const std::string& root);

// A company code as the plug-in accepts it: 8 letters or digits.
bool company_code_ok(std::string_view code);

// true when <root>/config/<code>.cnf exists; codes other than 1 to 8
// letters or digits never exist.
bool ExisteEmpresa(const std::string& root, std::string_view code);

// Fills list with the codes of the company files <root>/config/*.cnf whose
// name has exactly 8 letters or digits and whose first two bytes are 272
// little-endian, in upper case and sorted; their number (0 on any error).
int LerEmpresas(const std::string& root, std::vector<std::string>& list);

// The names of the files that match pattern (a directory and a file-name
// pattern with '*' and '?', matched without regard to case), sorted; with
// recursive also those below the directory's subdirectories.
std::vector<std::string> ListaArquivos(const std::string& pattern, bool recursive);

// Field field (1-based, ';'-separated, trimmed, at most kMaxField bytes) of
// record record (1-based) of a buffer of NUL-terminated records, reading at
// most count records and never past the buffer; records are cut at
// kMaxRecord bytes. "" when there is no such record or field.
inline constexpr std::size_t kMaxRecord = 2048;
inline constexpr std::size_t kMaxField = 1024;
std::string PegaCampoDadosConfig(std::span<const char> buffer, int count, int record, int field);
// The number of records before the empty record (or the end of the buffer;
// a record without its NUL at the end of the buffer is not counted).
int count_records(std::span<const char> buffer);
// Those records in one pass (each cut at kMaxRecord bytes), and a field of
// one of them: what PegaCampoDadosConfig gives, without walking the buffer
// from its start for every record.
std::vector<std::string_view> data_records(std::span<const char> buffer);
std::string record_field(std::string_view record, int field);

// The characters of text before stop, the end of text or max_length.
std::string CopyStrChar(std::string_view text, char stop, std::size_t max_length);
// text up to its first NUL, or all of it.
std::string VerificaStr(std::string_view text);
std::string trim(std::string_view text);
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// Access levels: level 2 is refused every operation but 0; level 4 is
// refused operation 1.
bool VerPrivilegio(int operation, std::int16_t level);
// As VerPrivilegio; a refusal also shows message 30 titled with message 16.
class MessageTable;
bool VerPrivilegioEx(MessageBoxes& boxes, const MessageTable& messages, int operation, std::int16_t level);

// Key filters: the key becomes 0 (swallowed) unless it is backspace, tab,
// line feed, carriage return, escape or a digit (and for the first also a
// letter A-Z, a-z).
void SomenteLetrasNumeros(char& key);
void SomenteNumeros(char& key);
bool letters_digits(std::string_view text);

template <typename T>
T IIF(bool condition, T if_true, T if_false)
{
    return condition ? if_true : if_false;
}
inline int Min(int a, int b) { return a < b ? a : b; }
