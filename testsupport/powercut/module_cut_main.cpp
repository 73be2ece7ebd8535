// powercut_module: one simulated power cut of the real module under load,
// checked; for bench/powercut.sh, which runs thousands.
#include "module_cut.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage()
{
    std::puts(
        "usage: powercut_module --work DIR [--seed S] [--bin DIR] [--no-sync] [--exact] [--max-cut-ms MS]\n"
        "Runs taqvalmoro under the power-cut layer on a sample installation made\n"
        "in DIR/base (DIR must not exist), with taqhost answering and taqswitch\n"
        "selling (every approved sale confirmed, every 5th undone), kills it at an\n"
        "instant drawn from the seed (up to MS milliseconds, default 1500, after\n"
        "the first sale was answered), rebuilds the installation in DIR/after as\n"
        "a power cut then leaves it (unsynced writes torn, drawn from the seed),\n"
        "starts taqvalmoro again on it as after a reboot, sells 5 more sales\n"
        "(from the other sample company, whose terminals no start-up reversal\n"
        "keeps busy), stops it and checks: every sale a terminal was told\n"
        "approved is in the log as approved; every sale the host received is\n"
        "in the log or reversed; no NSU is given twice; the module started\n"
        "again (or refused, naming a damaged file) and stopped cleanly. Prints\n"
        "one summary line and "
        "each fault found.\n"
        "\n"
        "  --seed S        the seed (default 1)\n"
        "  --bin DIR       where taqvalmoro, taqhost, taqswitch and taqsample are\n"
        "                  (DIR/NAME or DIR/tools/NAME/NAME; default: this build)\n"
        "  --no-sync       run the module with syncing off ([Gravacao]\n"
        "                  SincronizaDisco=0 in config/taqel.ini): the cut then\n"
        "                  finds losses\n"
        "  --exact         keep exactly what was synced (no torn writes)\n"
        "  --max-cut-ms MS the latest instant of the cut (1 to 60000)\n"
        "\n"
        "Exit code: 0 when the cut passed, 1 when it found faults, 2 when the\n"
        "command line is wrong, 3 when the cut could not be run (the programs,\n"
        "DIR, the module ended before the cut).");
}

}  // namespace

int main(int argc, char** argv)
{
    powercut::CutOptions o;
    std::string bin = POWERCUT_BUILD_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each flag that takes a value consumes the next argument by advancing i; a flag given
        // last has none and the program exits with 2 at once, so later repetitions of a flag
        // simply overwrite earlier values.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "powercut_module: %s needs a value (see --help)\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // Parses the value as an unsigned decimal no greater than max, exiting with 2 otherwise;
        // for --seed, max is the full 64-bit range, so overflow is caught only through errno.
        auto number = [&](unsigned long long max) {
            const std::string v = value();
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // The leading '-' test is needed because strtoull accepts a minus sign and wraps the
            // result, so "-1" would otherwise become the largest seed; trailing text such as
            // "12ms" stops end short of the terminator and is refused.
            if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > max) {
                std::fprintf(stderr, "powercut_module: %s needs a number up to %llu, not \"%s\"\n", a.c_str(), max,
                             v.c_str());
                std::exit(2);
            }
            return n;
        };
        // Arguments are handled left to right, so a bad argument before --help exits with 2 first,
        // while anything after --help is never read.
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--work") o.work = value();
        else if (a == "--seed") o.seed = number(~0ULL);
        else if (a == "--bin") bin = value();
        else if (a == "--no-sync") o.sync = false;
        else if (a == "--exact") o.torn = false;
        else if (a == "--max-cut-ms") {
            // number() allows 0, so the lower bound is checked here: "--max-cut-ms 0" exits with
            // 2, while 60000 still fits in an int.
            o.max_cut_ms = int(number(60000));
            if (o.max_cut_ms < 1) {
                std::fprintf(stderr, "powercut_module: --max-cut-ms needs a number from 1 to 60000\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "powercut_module: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // Checked only after the loop so that --help works without --work.
    if (o.work.empty()) {
        std::fprintf(stderr, "powercut_module: --work DIR is required (see --help)\n");
        return 2;
    }
    std::string error;
    // A missing program exits with 3 before any folder is made; error names the first program not
    // found under DIR or DIR/tools/NAME.
    if (!powercut::find_programs(bin, o.programs, error)) {
        std::fprintf(stderr, "powercut_module: %s\n", error.c_str());
        return 3;
    }
    // The summary line is printed even when the cut could not be set up, so the caller always gets
    // one line per seed.
    const powercut::CutResult r = powercut::run_cut(o);
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(o.seed), r.summary().c_str());
    for (const std::string& f : r.faults) std::printf("  FAULT: %s\n", f.c_str());
    std::fflush(stdout);
    // ran is tested before faults, so a cut that never ran exits with 3 whatever faults it lists.
    if (!r.ran) return 3;
    return r.faults.empty() ? 0 : 1;
}
