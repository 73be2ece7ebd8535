// taqini: protects and unprotects INI files, and reads, writes and lists the
// sections of a protected file, through the ruxal library.

#include "ruxal.h"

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
    "Usage: taqini protect FILE          writes NAME.bin, the protected form of FILE\n"
    "       taqini unprotect FILE        writes NAME.ini, the plain form of FILE\n"
    "       taqini get FILE SECTION KEY  prints the value of KEY in SECTION\n"
    "       taqini set FILE SECTION KEY VALUE\n"
    "                                    writes VALUE into the protected FILE\n"
    "       taqini sections FILE         prints the section names, one a line\n"
    "\n"
    "NAME is the name of FILE without directory and extension; the output goes\n"
    "to the current directory and replaces a file of that name. A plain output\n"
    "is readable by its owner only.\n"
    "\n"
    "The key (at least 8 characters, of which the first 8 count) is taken from\n"
    "the environment variable TAQINI_KEY, or from the first line of the file\n"
    "named by --key-file F (given before the command); it is never given on\n"
    "the command line, where other users could see it.\n"
    "\n"
    "Files of 65,536 bytes or more cannot be protected.\n"
    "\n"
    "Exit status: 0 done; 1 the file could not be read, converted or written\n"
    "(a message says why); 2 for a wrong command line or a missing key.\n";

constexpr long kMaxFileSize = 65535;

int fail(const std::string& text)
{
    std::fprintf(stderr, "taqini: %s\n", text.c_str());
    return 1;
}

// Why a file cannot be converted, or "" when it looks usable.
std::string file_problem(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (st.st_size == 0) return path + " is empty";
    if (st.st_size > kMaxFileSize)
        return path + " has " + std::to_string(st.st_size) + " bytes; protected files are limited to " +
               std::to_string(kMaxFileSize) + " bytes";
    return "";
}

std::string output_name(const std::string& path, const char* ext)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name + ext;
}

// The key from --key-file or TAQINI_KEY; "" when none.
std::string read_key(const std::string& key_file)
{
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
    const std::string problem = file_problem(path);
    if (!problem.empty()) {
        fail(problem);
        return -2;
    }
    const short slot = AbrirArquivo(path.c_str(), key.c_str());
    if (slot == -1) fail("no memory to open " + path);
    if (slot == -2) fail(path + " cannot be read");
    return slot;
}

int run(const std::vector<std::string>& args, const std::string& key)
{
    const std::string& cmd = args[0];
    const std::string& file = args[1];
    if (cmd == "protect" || cmd == "unprotect") {
        if (args.size() != 2) return 2;
        const std::string problem = file_problem(file);
        if (!problem.empty()) return fail(problem);
        const bool protect = cmd == "protect";
        const std::string out = output_name(file, protect ? ".bin" : ".ini");
        if ((protect ? Ruxal(file.c_str(), key.c_str()) : OpMem(file.c_str(), key.c_str())) != 1)
            return fail("could not write " + out + " in the current directory; it is as it was");
        std::printf("%s\n", out.c_str());
        return 0;
    }
    if (cmd == "set") {
        if (args.size() != 5) return 2;
        const std::string problem = file_problem(file);
        if (!problem.empty()) return fail(problem);
        if (EscreverArquivoVar(file.c_str(), key.c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str()) != 1)
            return fail("could not write [" + args[2] + "] " + args[3] + " into " + file +
                        " (a name with '=', ']' or a line end, a file that would pass 65535 bytes, or a "
                        "directory that cannot be written); the file is as it was");
        return 0;
    }
    if (cmd == "get" || cmd == "sections") {
        if (args.size() != (cmd == "get" ? 4u : 2u)) return 2;
        const short slot = open_file(file, key);
        if (slot < 0) return 1;
        if (cmd == "get") {
            std::vector<char> value(4096);
            const int n = LerArquivoVar(slot, args[2].c_str(), args[3].c_str(), value.data(),
                                        static_cast<int>(value.size()));
            if (n > 0) std::printf("%s\n", value.data());
        } else {
            std::vector<char> names(65535);
            const int n = LerArquivoSecs(slot, names.data(), static_cast<unsigned short>(names.size()));
            const char* p = names.data();
            for (int i = 0; i < n; ++i, p += std::strlen(p) + 1) std::printf("%s\n", p);
        }
        (void)FecharArquivo(slot);   // a slot just opened always closes
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string key_file;
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() >= 2 && args[0] == "--key-file") {
        key_file = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string key = read_key(key_file);
    if (key.size() < 8) {
        std::fprintf(stderr, "taqini: no key of at least 8 characters: set TAQINI_KEY or give --key-file\n");
        return 2;
    }
    const int rc = run(args, key);
    if (rc == 2) std::fputs(kUsage, stderr);
    return rc;
}
