// The tools' command-line reader: walks the arguments, takes an option's
// value, reads a bounded number and finds the switch's base directory; and
// what every tool says of a file it may not read. The
// words stay the tool's own: the reader says what it found, and the tool
// decides what is wrong, with its own message and exit code.
#pragma once

#include "qx_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taq::standin {

class OptionReader {
public:
    OptionReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // Moves to the next argument; false past the last one.
    bool next()
    {
        if (i_ + 1 >= argc_) {
            i_ = argc_;
            arg_.clear();
            return false;
        }
        arg_ = argv_[++i_];
        return true;
    }
    // The current argument; it stays the same when its value is taken.
    const std::string& arg() const { return arg_; }
    bool is(std::string_view name) const { return i_ < argc_ && arg_ == name; }
    bool is_help() const { return is("--help") || is("-h"); }
    // "-" followed by at least one character.
    bool is_option() const { return i_ < argc_ && arg_.size() > 1 && arg_[0] == '-'; }
    // True when an argument follows the current one.
    bool has_value() const { return i_ + 1 < argc_; }
    // Takes the argument after the current one as its value; null when the
    // current argument is the last.
    const char* value() { return has_value() ? argv_[++i_] : nullptr; }
    // The current argument and every one after it, none taken.
    std::vector<std::string> from_here() const
    {
        std::vector<std::string> out;
        for (int k = i_ < 1 ? 1 : i_; k < argc_; ++k) out.emplace_back(argv_[k]);
        return out;
    }

private:
    int argc_;
    char** argv_;
    int i_ = 0;   // 0: before the first argument
    std::string arg_;
};

// text as a decimal number from min to max; nothing for an empty text,
// trailing characters or a number out of range.
inline std::optional<long> bounded_number(const std::string& text, long min, long max)
{
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < min || n > max) return std::nullopt;
    return n;
}

// The switch's base directory: the one given, else TAQEL_DIR when it is set
// and not empty, else /Taqel.
inline std::string base_directory(std::string given)
{
    if (!given.empty()) return given;
    const char* env = std::getenv("TAQEL_DIR");
    return env != nullptr && *env != '\0' ? env : "/Taqel";
}

// What every tool says of a file or folder that exists but that the user
// running it may not read: never "missing", which would send the operator
// looking for a file that is there.
inline std::string permission_denied(const std::string& path)
{
    return "permission denied: " + path + " (run as root or as a member of group taqel)";
}

// Why the file cannot be read (empty when it can, or when it is missing):
// permission denied, or not a regular file (a FIFO where a file should be
// would otherwise hold the reader forever). Opened without blocking, then
// closed.
inline std::string unreadable_reason(const std::string& path)
{
    const int fd = qx::open_regular_file(path, O_RDONLY);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    const QxStatus s = qx::open_status(errno);
    if (s == QX_ENOENT) return {};   // missing: for the caller to say
    if (s == QX_EACCES) return permission_denied(path);
    return path + ": " + qx::open_problem_text(s);
}

// Makes base the working directory (the module's paths are relative to it).
// On failure says why on stderr, as tool, and returns false.
inline bool enter_base(const char* tool, const std::string& base)
{
    if (::chdir(base.c_str()) == 0) return true;
    const int err = errno;
    if (err == EACCES || err == EPERM)
        std::fprintf(stderr, "%s: %s\n", tool, permission_denied(base).c_str());
    else
        std::fprintf(stderr, "%s: cannot enter the base directory %s (%s); give an existing one with --base\n", tool,
                     base.c_str(), std::strerror(err));
    return false;
}

}  // namespace taq::standin
