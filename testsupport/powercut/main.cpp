// taqpowercut: runs a program under the power-cut layer, cuts it, and
// rebuilds its directory as a power cut would leave it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rebuild.h"

namespace {

// The text ends on "The library: " so that main can append the preload library's path, which is
// only known at run time.
constexpr const char* kHelp =
    "usage: taqpowercut COMMAND ...\n"
    "\n"
    "  copy DIR COPY\n"
    "      copy the regular files and folders of DIR into COPY (made); take it\n"
    "      before the run, it is the base a rebuild starts from\n"
    "  run --dir DIR --journal FILE [--cut-after MS] -- PROGRAM [ARGS...]\n"
    "      run PROGRAM with the layer preloaded, watching DIR, its journal in\n"
    "      FILE (outside DIR; must not exist: the process that makes it records\n"
    "      DIR as it is); with --cut-after, kill it with SIGKILL after MS\n"
    "      milliseconds; exit 0 once the program has ended, however it ended\n"
    "  rebuild --base COPY --journal FILE --out OUT [--seed N]\n"
    "      rebuild into OUT (made; must be empty) what a power cut leaves:\n"
    "      exactly what was synced, or with --seed also some unsynced writes\n"
    "      kept, dropped or torn at 512-byte sectors\n"
    "  dump --journal FILE\n"
    "      list the journal's records, one a line\n"
    "\n"
    "The library: " ;

// Exit code 2 marks a usage error; failed commands return 1.
int usage(const char* why)
{
    std::fprintf(stderr, "taqpowercut: %s (try --help)\n", why);
    return 2;
}

// Options of the form --name VALUE before an optional "--".
struct Args {
    // values[i] is the value of option names[i], stored without its leading "--"; rest holds the
    // words after "--".
    std::vector<std::string> names, values;
    std::vector<std::string> rest;
    bool ok = true;
    // When an option repeats, the first match wins. An absent option gives an empty string, which
    // callers treat as not given, so "--dir ''" also counts as missing.
    std::string get(const std::string& n) const
    {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == n) return values[i];
        return {};
    }
};

// Starts at argv[from], past the command word. Example: "run --dir D --journal J -- prog x" yields
// names dir and journal, values D and J, and rest prog and x.
Args parse(int argc, char** argv, int from)
{
    Args a;
    for (int i = from; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--") {
            for (++i; i < argc; ++i) a.rest.emplace_back(argv[i]);
            break;
        }
        // Any word not starting with "--", or an option in last place with no value after it,
        // fails the whole parse; main then reports a usage error.
        if (s.rfind("--", 0) != 0 || i + 1 >= argc) {
            a.ok = false;
            break;
        }
        a.names.push_back(s.substr(2));
        a.values.emplace_back(argv[++i]);
    }
    return a;
}

int run(const Args& a)
{
    const std::string dir = a.get("dir"), journal = a.get("journal"), cut = a.get("cut-after");
    if (dir.empty() || journal.empty() || a.rest.empty()) return usage("run needs --dir, --journal and a program");
    char* end = nullptr;
    // -1 means no cut.
    const long ms = cut.empty() ? -1 : std::strtol(cut.c_str(), &end, 10);
    // *end catches trailing text such as "10ms"; strtol is never given an empty value.
    if (!cut.empty() && (*end || ms < 0)) return usage("--cut-after wants milliseconds");
    // Checked before forking, so no program starts when the journal is in the way.
    if (access(journal.c_str(), F_OK) == 0) {
        // An old journal would describe another run's starting tree.
        std::fprintf(stderr, "taqpowercut: the journal %s already exists\n", journal.c_str());
        return 1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only the child's environment changes, so the layer is preloaded into the program alone
        // and not into taqpowercut.
        powercut::set_shim_environment(dir, journal);
        std::vector<char*> argv;
        for (const std::string& s : a.rest) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        // execvp searches PATH for the program, unlike the execv in spawn_program.
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "taqpowercut: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // _exit skips the atexit handlers and stdio buffers copied from the parent; 127 is the
        // shell's code for a command that could not be run.
        _exit(127);
    }
    if (pid < 0) {
        std::fprintf(stderr, "taqpowercut: cannot start a process: %s\n", std::strerror(errno));
        return 1;
    }
    // The delay counts from the fork, so program start-up is part of MS. If the program has
    // already ended, its pid still names it because it has not been reaped yet.
    if (ms >= 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        kill(pid, SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Returns 0 however the program ended; the signal is only reported on stderr.
    if (WIFSIGNALED(st)) std::fprintf(stderr, "taqpowercut: the program ended by signal %d\n", WTERMSIG(st));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage("no command");
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        // Help goes to stdout with exit code 0, unlike the usage errors.
        std::printf("%s%s\n", kHelp, powercut::shim_path().c_str());
        return 0;
    }
    std::string error;
    // copy takes positional arguments, so it is handled before the --name VALUE parse, which would
    // reject them.
    if (cmd == "copy") {
        if (argc != 4) return usage("copy wants DIR and COPY");
        if (!powercut::copy_tree(argv[2], argv[3], error)) {
            std::fprintf(stderr, "taqpowercut: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    // The parse starts at argv[2], after the command word.
    const Args a = parse(argc, argv, 2);
    if (!a.ok) return usage("options are --name VALUE");
    if (cmd == "run") return run(a);
    if (cmd == "rebuild") {
        const std::string base = a.get("base"), journal = a.get("journal"), out = a.get("out"), seed = a.get("seed");
        // Neither rebuild nor dump runs a program, so any words after "--" are a usage error.
        if (base.empty() || journal.empty() || out.empty() || !a.rest.empty())
            return usage("rebuild needs --base, --journal and --out");
        powercut::RebuildOptions opts;
        if (!seed.empty()) {
            char* end = nullptr;
            opts.seed = std::strtoull(seed.c_str(), &end, 10);
            if (*end) return usage("--seed wants a number");
        }
        powercut::RebuildReport rep;
        if (!powercut::rebuild(base, journal, out, opts, rep, error)) {
            std::fprintf(stderr, "taqpowercut: %s\n", error.c_str());
            return 1;
        }
        std::printf("records %zu, torn tail %zu bytes, files %zu, folders %zu", rep.records, rep.tail_bytes,
                    rep.files, rep.dirs);
        // The unsynced-write counts are printed only for a nonzero seed; "--seed 0" prints the
        // same line as no seed.
        if (opts.seed)
            std::printf(", unsynced writes kept %zu, dropped %zu, torn %zu", rep.writes_kept, rep.writes_dropped,
                        rep.writes_torn);
        std::printf("\n");
        return 0;
    }
    if (cmd == "dump") {
        const std::string journal = a.get("journal");
        if (journal.empty() || !a.rest.empty()) return usage("dump needs --journal");
        powercut::JournalContents j;
        if (!powercut::read_journal(journal, j, error)) {
            std::fprintf(stderr, "taqpowercut: %s\n", error.c_str());
            return 1;
        }
        for (const powercut::RawRecord& r : j.records) std::printf("%s\n", powercut::describe(r).c_str());
        // These bytes are counted but never parsed; they are what a kill in the middle of an
        // append leaves behind.
        if (j.tail_bytes) std::printf("(%zu bytes of a torn tail ignored)\n", j.tail_bytes);
        return 0;
    }
    return usage("unknown command");
}
