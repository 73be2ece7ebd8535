// INI files with private-profile semantics.
//
// Reading: section and key names match without regard to ASCII case, blanks
// around them ignored; the first matching section and the first matching key
// in it win. A value is the text after the first '=' of the line up to the
// line end, without its leading blanks and without the line end; trailing
// blanks are kept (fixed-width records end in blanks). A value enclosed in
// double quotes is returned without them. Lines end in LF or CR LF. A missing
// file, a line without '=' or bytes that are not text read as absent; nothing
// in a file can make a reader fail.
//
// Writing keeps every other line of the file byte for byte, replaces the
// value of the first matching key, adds a missing key at the end of its
// section and a missing section at the end of the file, and ends the lines it
// writes with CR LF. A write replaces the file atomically (temporary file,
// flush, rename), so a reader never sees a half-written file.
//
// Parsed files are cached by path; an entry is used only while the file's
// identity, size and modification time are those it was parsed from, so a
// file changed by another process is read again. All functions are safe to
// call from several threads.
#pragma once

#include "qx_status.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qx::ini {

// The value of key in section, at most size - 1 characters of it, or def
// (also cut to size - 1) when the file, the section or the key is missing.
// size 0 yields "".
std::string get_string(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view def, std::size_t size);

// The same into a caller's buffer, always terminated when size > 0; returns
// the number of characters copied (the terminator not counted).
std::size_t get_string(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view def, char* out, std::size_t size);

// The value read as a decimal integer: optional blanks, an optional sign,
// digits; the digits stop at the first non-digit. A missing key, or a value
// that does not start with a number, gives def.
int get_int(const std::string& path, std::string_view section, std::string_view key, int def);

// Section names in file order, as written (without brackets and outer blanks).
std::vector<std::string> section_names(const std::string& path);

// Key names of the first matching section in file order, as written.
std::vector<std::string> key_names(const std::string& path, std::string_view section);

// true when the file exists and holds the section.
bool has_section(const std::string& path, std::string_view section);

// Writes key = value into section, creating the file when missing.
QxStatus write_string(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value);

// Removes the first matching key of the first matching section; a missing
// key or section is not an error.
QxStatus delete_key(const std::string& path, std::string_view section, std::string_view key);

// Removes the first matching section with all its lines.
QxStatus delete_section(const std::string& path, std::string_view section);

// Forgets every cached file (tests, and callers that rewrote a file by other means).
void clear_cache();

}  // namespace qx::ini
