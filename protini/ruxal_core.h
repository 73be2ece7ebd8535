// The protected-INI library's workings, behind the C exports of ruxal.h:
// the keyed transform, the file conversions, the table of files opened in
// memory and the lookups in a file's plain content.
#pragma once

#include "qx_file.h"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

namespace ruxal {

inline constexpr std::size_t kKeyLength = 8;          // key bytes used
inline constexpr std::size_t kMaxFileSize = 65535;    // larger files are refused
inline constexpr int kSlotCount = 256;
inline constexpr std::size_t kMaxValueLength = 3071;  // longest value a lookup returns

// A key is usable when it is given and has at least kKeyLength characters.
bool usable_key(const char* key);

// protect: prev = 0x0D; c = ((p ^ 0x53 ^ k[i % 8]) ^ prev) + 0x35; prev = c.
// unprotect undoes it (prev is the protected byte). key must be usable.
enum class Transform { protect, unprotect };
void apply(Transform t, std::span<unsigned char> bytes, const char* key);

// Whether plain content is INI text, as a protected file decoded with its
// own key is: no control bytes but TAB, and CR only before LF (a UTF-8
// byte-order mark at the start and an end-of-file byte 0x1A at the end are
// allowed), and every line that is not blank a section header ("[" ... "]"),
// a comment (";") or a key ("name=value"). The transform chains no error
// check, so a wrong key decodes into other bytes without failing: this is
// how a write tells that it must not go on.
bool is_ini_text(std::string_view content);

// Reads a whole regular file of 1 to kMaxFileSize bytes, retrying an open
// that fails for a passing reason (3 attempts, 100 ms apart). Never blocks:
// a FIFO or device is unreadable. identity, when given, receives the file's.
enum class ReadResult { ok, missing, empty, too_large, unreadable };
ReadResult read_whole(const std::string& path, std::string& out, qx::FileIdentity* identity = nullptr);

// The value of name in section of plain INI content, copied into out (at
// most out_size - 1 characters and kMaxValueLength, terminated); returns the
// number of characters copied, 0 when not found. out_size must be >= 1.
//
// Lines end in LF (a CR before it is dropped); blanks around a line are
// ignored. The section starts at the line "[section]" (names compared in
// upper case) and ends at the next line starting with '['. Lines starting
// with ';' are comments. A key matches when the text before the line's first
// '=' equals name in upper case: "Key =x" is not found under "Key". The value
// is the text after '=', leading blanks removed, ending at CR, LF, 0x1A or NUL.
int find_value(std::string_view content, std::string_view section, std::string_view name, char* out,
               std::size_t out_size);

// The section names of plain content: every '[' starts a name that ends at
// the next ']' on the same line (a NUL before it: no name). Writes them into out (cleared first over
// out_size bytes), each followed by a NUL, with one more NUL after the last;
// a name that would not fit ends the list. Returns the number written.
int list_sections(std::string_view content, char* out, std::size_t out_size);

// One process's library state: the conversion lock and the 256-slot table
// of files open in memory. The C exports use one instance; tests make their own.
class Library {
public:
    Library();
    ~Library();   // wipes and releases the files still open
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    int protect_file(const char* plain_path, const char* key);       // Ruxal
    int unprotect_file(const char* protected_path, const char* key); // OpMem
    int write_value(const char* protected_path, const char* key, const char* section, const char* name,
                    const char* value);                              // EscreverArquivoVar
    short open(const char* protected_path, const char* key);         // AbrirArquivo
    short close(short slot);                                         // FecharArquivo
    int read_value(short slot, const char* section, const char* name, char* out, int out_size) const;
    int read_sections(short slot, char* out, unsigned short out_size) const;

    int open_count() const;

private:
    // Writes the other form of the file into the current directory.
    int convert_file(const char* path, const char* key, Transform t);

    struct OpenFile {
        std::string path;
        std::string content;   // plain form
        ~OpenFile();
    };

    // Serialises conversions, opening and closing.
    std::mutex lock_;
    // Reads share the table; opening and closing change it. A read never
    // sees a slot's content released under it.
    mutable std::shared_mutex slots_lock_;
    std::array<std::unique_ptr<OpenFile>, kSlotCount> slots_;
    int open_count_ = 0;
};

}  // namespace ruxal
