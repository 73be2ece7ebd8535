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
// In detail: a line whose first non-blank character is ';' is a comment; a
// line holding a NUL byte or longer than kMaxLineLength reads as absent; a
// line starting with '[' always starts a new section, and one without ']' or
// with an empty name starts a section that no name reaches (so its keys never
// join the section above); keys above the first section belong to none; a
// UTF-8 byte-order mark at the start of the file is ignored.
//
// Writing keeps every other line of the file byte for byte, replaces the
// value of the first matching key, adds a missing key at the end of its
// section and a missing section at the end of the file, and ends the lines it
// writes with CR LF. A write replaces the file atomically (temporary file,
// flush, rename), so a reader never sees a half-written file; an existing
// file keeps its owner, group and permission bits (a write that cannot keep
// them fails with QX_EACCES and changes nothing). Each write is one
// read-modify-write under the lock on the file's first byte (FileUpdateLock),
// so writers in other processes never lose each other's changes; a file the
// caller may not open for writing is not written (QX_EACCES).
//
// Parsed files are cached by path; an entry is used only while the file's
// identity, size and modification time are those it was parsed from, so a
// file changed by another process is read again. All functions are safe to
// call from several threads and several processes at once.
#pragma once

#include "qx_status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
// The integer get_int makes of a value: blanks, an optional sign, digits up
// to the first non-digit; def when there is no value or it does not start
// with a number. Out-of-range numbers saturate rather than wrap.
int parse_int(std::optional<std::string_view> value, int def);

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

// Longest line (without its line end) that is read; longer lines read as absent
// and are refused by the writers. Several thousand characters fit easily.
inline constexpr std::size_t kMaxLineLength = 65536;
// Largest file that is read; a larger file reads as absent and is not rewritten.
inline constexpr std::size_t kMaxFileSize = 256u * 1024 * 1024;

// The contents of one INI file: every line exactly as read, indexed by section
// and key so that a lookup costs no scan of the file. Lookups follow the
// reading rules above; the changes follow the writing rules. The views that
// find() returns stay valid until the document is changed or destroyed.
class IniDocument {
public:
    IniDocument();
    // Configuration may hold key material: the lines are wiped on release.
    ~IniDocument();
    IniDocument(const IniDocument&) = default;
    IniDocument(IniDocument&&) noexcept = default;
    IniDocument& operator=(const IniDocument& other);
    IniDocument& operator=(IniDocument&& other) noexcept;

    static IniDocument parse(std::string_view bytes);

    // The value (outer double quotes removed), or nothing when absent.
    std::optional<std::string_view> find(std::string_view section, std::string_view key) const;
    bool has_section(std::string_view section) const;
    // First occurrences only: a later duplicate cannot be reached by name.
    std::vector<std::string> section_names() const;
    std::vector<std::string> key_names(std::string_view section) const;

    // QX_EINVAL when a name is empty or would not read back as the same name
    // (line ends, NUL, ']' in a section, '=' in a key, a key starting with
    // ';' or '['), or the value holds a line end or NUL; QX_E2BIG when the
    // line would be longer than kMaxLineLength. Nothing changes on error.
    QxStatus set(std::string_view section, std::string_view key, std::string_view value);
    // true when something was removed.
    bool remove_key(std::string_view section, std::string_view key);
    bool remove_section(std::string_view section);

    // The file's bytes.
    std::string bytes() const;
    std::size_t byte_size() const;
    bool same_bytes(std::string_view other) const;

private:
    enum class LineKind : std::uint8_t { other, key, header };
    struct Line {
        std::string raw;              // the line with its line end, byte for byte
        LineKind kind = LineKind::other;
        std::uint32_t name_off = 0;   // key name (trimmed) or section name
        std::uint32_t name_len = 0;
        std::uint32_t value_off = 0;  // key value: after '=' and its leading blanks
        std::uint32_t value_len = 0;  // up to the line end
        bool named = false;           // header with a usable name
        std::string_view name() const { return std::string_view(raw).substr(name_off, name_len); }
        std::string_view value() const { return std::string_view(raw).substr(value_off, value_len); }
        bool terminated() const { return !raw.empty() && raw.back() == '\n'; }
    };
    struct Section {
        std::vector<Line> lines;   // header line first, except for the lines before any header
        std::unordered_map<std::string, std::size_t> keys;   // lower-case key -> first line
    };

    static Line classify(std::string raw, bool first_line);
    const Line* find_key_line(std::string_view section, std::string_view key) const;
    std::size_t section_index(std::string_view section) const;   // npos when absent
    void index_keys(Section& s);
    void index_sections();
    void wipe() noexcept;
    static void terminate(Line& line);
    void terminate_last_line();

    std::vector<Section> sections_;   // [0]: the lines before the first header
    std::unordered_map<std::string, std::size_t> index_;   // lower-case name -> first section
};

// Applies edit to the file's document and replaces the file atomically when
// the document changed (a file that does not exist starts empty and is
// created). The file stays locked from the read to the replacement, so this
// is the one read-modify-write to use for a batch of changes: other writers,
// in this process or another, wait and then start from its result. Many
// changes cost one rewrite, so large files are best written this way. A
// status other than QX_OK from edit leaves the file untouched and is
// returned. edit must not call the path-based functions for the same path.
QxStatus update(const std::string& path, const std::function<QxStatus(IniDocument&)>& edit);

}  // namespace qx::ini
