// taqini: protects and unprotects INI files, and reads, writes and lists the
// sections of a protected file, through the ruxal library.

#include "ruxal.h"
#include "ruxal_core.h"

#include "options.h"
#include "qx_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: taqini [--base DIR] [--key-file F] COMMAND ...\n"
    "       taqini protect FILE          writes NAME.bin, the protected form of FILE\n"
    "       taqini unprotect FILE        writes NAME.ini, the plain form of FILE\n"
    "       taqini get FILE SECTION KEY  prints the value of KEY in SECTION\n"
    "       taqini set FILE SECTION KEY VALUE\n"
    "                                    writes VALUE into the protected FILE\n"
    "       taqini sections FILE         prints the section names, one a line\n"
    "\n"
    "NAME is the name of FILE without directory and extension; the output goes\n"
    "to the current directory and replaces a file of that name, unless that is\n"
    "FILE itself (then run taqini from another directory). A plain output is\n"
    "always a new file readable by its owner only; a file or symbolic link of\n"
    "its name is replaced, never written through.\n"
    "\n"
    "The key (at least 8 characters, of which the first 8 count) is taken from\n"
    "the environment variable TAQINI_KEY, or from the first line of the file\n"
    "named by --key-file F (given before the command); it is never given on\n"
    "the command line, where other users could see it. A key that does not\n"
    "decode FILE into INI text is refused (\"wrong key or damaged file\") and\n"
    "nothing is written.\n"
    "\n"
    "With --base DIR (given before the command), a relative FILE that is not\n"
    "found from the current directory is the one below DIR, e.g.\n"
    "taqini --base /Taqel sections config/loja.bin.\n"
    "\n"
    "set waits while another program writes the same file, then replaces the\n"
    "file whole, keeping its owner, group and mode. Files of 65,536 bytes or\n"
    "more cannot be protected.\n"
    "\n"
    "Exit status: 0 done; 1 the file could not be read, converted or written,\n"
    "or get found no such key (a message says why); 2 for a wrong command line\n"
    "or a missing key.\n";

// Sizes up to 65535 bytes pass file_problem; a file of 65536 bytes or more is refused before any
// conversion.
constexpr long kMaxFileSize = 65535;

// Returns exit status 1 so callers can write return fail(...).
int fail(const std::string& text)
{
    std::fprintf(stderr, "taqini: %s\n", text.c_str());
    return 1;
}

// A command line that cannot be run: says why, then shows the usage.
int usage_error(const std::string& text)
{
    std::fprintf(stderr, "taqini: %s\n\n%s", text.c_str(), kUsage);
    return 2;
}

// Why a file cannot be converted, or "" when it looks usable.
std::string file_problem(const std::string& path)
{
    // The checks run in order: missing, not a regular file, unreadable, empty, too large; the
    // first one that applies is reported. stat follows symbolic links.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (std::string why = taq::standin::unreadable_reason(path); !why.empty()) return why;
    if (st.st_size == 0) return path + " is empty";
    if (st.st_size > kMaxFileSize)
        return path + " has " + std::to_string(st.st_size) + " bytes; protected files are limited to " +
               std::to_string(kMaxFileSize) + " bytes";
    return "";
}

// Whether the protected file decodes into INI text under key: the transform
// has no check of its own, and a wrong key reads as other bytes.
bool key_opens(const std::string& path, const std::string& key)
{
    std::string data;
    // A file that cannot be read counts as opening so the later library call reports it with its
    // own message.
    if (ruxal::read_whole(path, data) != ruxal::ReadResult::ok) return true;   // reported elsewhere
    // The data is unprotected in place, tested, then zeroed so decoded text does not stay in
    // memory.
    ruxal::apply(ruxal::Transform::unprotect, {reinterpret_cast<unsigned char*>(data.data()), data.size()},
                 key.c_str());
    const bool ini = ruxal::is_ini_text(data);
    qx::secure_zero(data.data(), data.size());
    return ini;
}

bool plain_text(const std::string& path)
{
    std::string data;
    // As in key_opens, a read failure returns true and is left to the conversion to report.
    return ruxal::read_whole(path, data) != ruxal::ReadResult::ok || ruxal::is_ini_text(data);
}

std::string output_name(const std::string& path, const char* ext)
{
    // With no '/', npos + 1 wraps to 0 and the whole path is kept. dot > 0 keeps a leading-dot
    // name whole: "config/loja.bin" gives "loja" + ext, ".x" gives ".x" + ext.
    std::string name = path.substr(path.find_last_of('/') + 1);
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name + ext;
}

bool same_file(const std::string& a, const std::string& b)
{
    qx::FileIdentity x, y;
    // False when either path cannot be identified, e.g. when the output does not exist yet.
    return qx::file_identity(a, x) == QX_OK && qx::file_identity(b, y) == QX_OK && x == y;
}

// The key from --key-file or TAQINI_KEY; "" when none.
std::string read_key(const std::string& key_file)
{
    // Only the first line of the key file is used, with a trailing CR removed; an unreadable file
    // gives "", which main refuses as too short. TAQINI_KEY is read only when no --key-file was
    // given.
    if (!key_file.empty()) {
        std::ifstream in(key_file);
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    const char* env = std::getenv("TAQINI_KEY");
    return env ? env : "";
}

// Opens the protected file; reports and returns a negative slot on failure.
short open_file(const std::string& path, const std::string& key)
{
    // Only -1 and -2 get a message here; the caller treats any negative slot as failure.
    const short slot = AbrirArquivo(path.c_str(), key.c_str());
    if (slot == -1) fail("no memory to open " + path);
    if (slot == -2) fail(path + " cannot be read");
    return slot;
}

std::string wrong_key(const std::string& path, const char* consequence)
{
    return path + ": wrong key or damaged file (it does not decode into INI text); " + consequence;
}

int convert(const std::string& cmd, const std::string& file, const std::string& key)
{
    const bool protect = cmd == "protect";
    const std::string out = output_name(file, protect ? ".bin" : ".ini");
    // Checked before anything is read, so a run from FILE's own directory writes nothing.
    if (same_file(file, out))
        return fail(file + " would be written over by its own output " + out +
                    ": run taqini from another directory; nothing was written");
    // protect needs plain INI text; unprotect needs a key that decodes FILE; only then does the
    // library write.
    if (protect && !plain_text(file))
        return fail(file + " is not INI text (is it protected already?); nothing was written");
    if (!protect && !key_opens(file, key)) return fail(wrong_key(file, "nothing was written"));
    // The library call returns 1 on success; any other value is a failure.
    if ((protect ? Ruxal(file.c_str(), key.c_str()) : OpMem(file.c_str(), key.c_str())) != 1)
        return fail("could not write " + out + " in the current directory; it is as it was");
    std::printf("%s\n", out.c_str());
    return 0;
}

int read_file(const std::vector<std::string>& args, const std::string& key)
{
    const std::string& file = args[1];
    if (!key_opens(file, key)) return fail(wrong_key(file, "nothing was read"));
    const short slot = open_file(file, key);
    if (slot < 0) return 1;
    int rc = 0;
    if (args[0] == "get") {
        // The value is read into a 4096-byte buffer.
        std::vector<char> value(4096);
        const int n = LerArquivoVar(slot, args[2].c_str(), args[3].c_str(), value.data(),
                                    static_cast<int>(value.size()));
        // An empty value cannot be told from a missing key by the library.
        if (n > 0)
            std::printf("%s\n", value.data());
        else
            rc = fail("no value for " + args[3] + " in section [" + args[2] + "] of " + file);
    } else {
        std::vector<char> names(65535);
        // n names come back one after another, each ending in a NUL; p steps past each terminator
        // to the next name.
        const int n = LerArquivoSecs(slot, names.data(), static_cast<unsigned short>(names.size()));
        const char* p = names.data();
        for (int i = 0; i < n; ++i, p += std::strlen(p) + 1) std::printf("%s\n", p);
    }
    (void)FecharArquivo(slot);   // a slot just opened always closes
    return rc;
}

int run(const std::vector<std::string>& args, const std::string& key)
{
    const std::string& cmd = args[0];
    const std::string& file = args[1];
    // The file checks apply to every command, set included.
    const std::string problem = file_problem(file);
    if (!problem.empty()) return fail(problem);
    if (cmd == "protect" || cmd == "unprotect") return convert(cmd, file, key);
    if (cmd == "get" || cmd == "sections") return read_file(args, key);
    // set
    if (!key_opens(file, key)) return fail(wrong_key(file, "the file is as it was"));
    // set rechecks the key first, then the library writes; a return other than 1 means nothing was
    // changed.
    if (EscreverArquivoVar(file.c_str(), key.c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str()) != 1)
        return fail("could not write [" + args[2] + "] " + args[3] + " into " + file +
                    " (a name with '=', ']' or a line end, a file that would pass 65535 bytes, a file or "
                    "directory that cannot be written, or a file another program kept busy); the file is as "
                    "it was");
    return 0;
}

// The number of words each command takes, itself included; 0 for a word
// that is no command.
std::size_t words_of(const std::string& cmd)
{
    // Counts include the command: "get FILE SECTION KEY" is 4 words, so get takes 3 arguments.
    if (cmd == "protect" || cmd == "unprotect" || cmd == "sections") return 2;
    if (cmd == "get") return 4;
    if (cmd == "set") return 5;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    taq::standin::OptionReader opt(argc, argv);
    std::string key_file, base;
    // --help is recognised only as the first argument.
    if (opt.next() && opt.is_help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Options come before the command in any order; a repeated one keeps its last value. An empty
    // value is refused with exit code 2.
    while (opt.is("--key-file") || opt.is("--base")) {
        const bool is_base = opt.is("--base");
        const char* v = opt.value();
        if (v == nullptr || *v == '\0')
            return usage_error(std::string(is_base ? "--base" : "--key-file") + " needs a value");
        (is_base ? base : key_file) = v;
        opt.next();
    }
    std::vector<std::string> args = opt.from_here();
    if (args.empty()) return usage_error("no command given");
    const std::size_t words = words_of(args[0]);
    if (words == 0) return usage_error("unknown command '" + args[0] + "'");
    // E.g. "get f s" has 3 words where 4 are needed: "get takes 3 arguments, not 2".
    if (args.size() != words)
        return usage_error(args[0] + " takes " + std::to_string(words - 1) +
                           (words == 2 ? " argument" : " arguments") + ", not " + std::to_string(args.size() - 1));
    // A relative FILE not found from here is the one below the base directory.
    if (!base.empty() && args[1][0] != '/' && !qx::path_exists(args[1]) && qx::path_exists(base + "/" + args[1]))
        args[1] = base + "/" + args[1];
    const std::string key = read_key(key_file);
    // The key is checked after the command line and before any file is touched, so a missing key
    // exits with 2 even for a file that would fail.
    if (key.size() < 8) {
        std::fprintf(stderr, "taqini: no key of at least 8 characters: set TAQINI_KEY or give --key-file\n");
        return 2;
    }
    return run(args, key);
}
