// taqstat: how the module is doing, from the status file it rewrites every
// second: one line per company and one for the module, or JSON, or the
// metrics text of the monitoring system's text-file collector. Reads only.

#include "options.h"
#include "status_view.h"

#include "status/status_file.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed on --help. Its exit-status section matches the taqstat codes returned by main.
const char kUsage[] =
    "Usage: taqstat [--base DIR] [--watch | --json | --prometheus [--output FILE] | --alive]\n"
    "\n"
    "Shows how the Valmoro module is doing, from the status file it rewrites\n"
    "every second (status/taqvalmoro.status under the base directory): one\n"
    "line per company (open since, table version, today's transactions by\n"
    "outcome, unconfirmed sales, reversals owed, the host's last answer) and\n"
    "one for the module (its beat, the host link, what waits for the host,\n"
    "the free disk space).\n"
    "\n"
    "  --base DIR      switch base directory (default: $TAQEL_DIR, else /Taqel)\n"
    "  --watch         show the lines again every second, in place, until\n"
    "                  interrupted\n"
    "  --json          the same as one JSON object, for scripts\n"
    "  --prometheus    the metrics exposition text, for the node exporter's\n"
    "                  text-file collector\n"
    "  --output FILE   with --prometheus: write FILE through a temporary file\n"
    "                  and a rename (what the collector reads is always whole),\n"
    "                  whatever the module's health\n"
    "  --alive         only check that the module beats\n"
    "  --help          this text\n"
    "\n"
    "Companies configured in config/valmoro.ini that the module has not\n"
    "served since it started are listed as \"not opened today\".\n"
    "\n"
    "Exit status: 0 every company can be served; 1 a company cannot be\n"
    "served (host link lost, table load failed, log refusing writes), or the\n"
    "status file exists but this user may not read it (\"permission denied\");\n"
    "2 the module is not alive (no status file, a beat older than 3 s or more\n"
    "than 5 s ahead of this machine's clock, or it stopped), or a wrong\n"
    "command line.\n";

// Set by on_stop on SIGINT or SIGTERM and polled by the watch loop; volatile sig_atomic_t is the
// type a signal handler may write and the loop may read.
volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

// Wall-clock seconds since the epoch. The views and checks compare this with the module's beat in
// the status file, so the beat is judged by this machine's clock.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Command-line errors share exit code 2 with "not alive", as the usage text states.
int usage_error(const std::string& text)
{
    std::fprintf(stderr, "taqstat: %s (see --help)\n", text.c_str());
    return taqstat::kNotAlive;
}

// The status file as read, or nothing when this user may not read it (said
// on stderr): then nothing is known of the module, and no mode may call it
// alive or not.
std::optional<taqstat::Reading> read_or_denied(const std::string& base)
{
    // When the file exists but cannot be read, the reason is printed here and every caller returns
    // kDenied instead of judging the module.
    taqstat::Reading r = taqstat::read_status(base);
    if (!r.denied) return r;
    std::fprintf(stderr, "taqstat: %s\n", r.problem.c_str());
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    taq::standin::OptionReader opts(argc, argv);
    std::string base, output;
    // modes counts every mode flag, so "--json --json" also reaches 2 and is refused.
    enum class Mode { kText, kWatch, kJson, kPrometheus, kAlive } mode = Mode::kText;
    int modes = 0;
    while (opts.next()) {
        if (opts.is_help()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // --base and --output share one value check; a missing or empty value is a usage error.
        if (opts.is("--base") || opts.is("--output")) {
            const bool is_base = opts.is("--base");
            const char* v = opts.value();
            if (v == nullptr || *v == '\0') return usage_error(std::string(is_base ? "--base" : "--output") + " needs a value");
            (is_base ? base : output) = v;
        } else if (opts.is("--watch")) {
            mode = Mode::kWatch, ++modes;
        } else if (opts.is("--json")) {
            mode = Mode::kJson, ++modes;
        } else if (opts.is("--prometheus")) {
            mode = Mode::kPrometheus, ++modes;
        } else if (opts.is("--alive")) {
            mode = Mode::kAlive, ++modes;
        } else {
            return usage_error("unknown argument \"" + opts.arg() + "\"");
        }
    }
    if (modes > 1) return usage_error("--watch, --json, --prometheus and --alive exclude each other");
    if (!output.empty() && mode != Mode::kPrometheus) return usage_error("--output goes with --prometheus");
    // base_directory turns the given --base, which may be empty, into the directory to read.
    base = taq::standin::base_directory(base);

    // assess fills this with the reasons why companies cannot be served; the text and watch modes
    // print them.
    std::vector<std::string> reasons;
    switch (mode) {
    case Mode::kAlive: {
        const auto read = read_or_denied(base);
        if (!read) return taqstat::kDenied;
        const taqstat::Reading& r = *read;
        // An empty reason means the beat is current, and it decides the exit code by itself;
        // company health is not assessed in this mode.
        const std::string why = taqstat::not_alive_reason(r, now_seconds());
        if (why.empty()) std::printf("alive\n");
        else std::printf("not alive: %s\n", why.c_str());
        return why.empty() ? taqstat::kServed : taqstat::kNotAlive;
    }
    case Mode::kJson: {
        const auto read = read_or_denied(base);
        if (!read) return taqstat::kDenied;
        const taqstat::Reading& r = *read;
        const std::int64_t now = now_seconds();
        // The JSON is printed whatever the health, and the exit code from assess is returned
        // afterwards, so scripts get both.
        std::fputs(taqstat::json_view(r, now).c_str(), stdout);
        return taqstat::assess(r, now, reasons);
    }
    case Mode::kPrometheus: {
        const auto read = read_or_denied(base);
        if (!read) return taqstat::kDenied;
        const taqstat::Reading& r = *read;
        const std::int64_t now = now_seconds();
        const std::string text = taqstat::prometheus_view(r, now);
        if (output.empty()) {
            std::fputs(text.c_str(), stdout);
        } else if (std::string why; !taq::status::replace_file(output, text, why)) {
            std::fprintf(stderr, "taqstat: %s\n", why.c_str());
            return taqstat::kNotAlive;
        }
        return taqstat::assess(r, now, reasons);
    }
    case Mode::kText: {
        const auto read = read_or_denied(base);
        if (!read) return taqstat::kDenied;
        const taqstat::Reading& r = *read;
        const std::int64_t now = now_seconds();
        std::fputs(taqstat::text_view(r, now).c_str(), stdout);
        const int health = taqstat::assess(r, now, reasons);
        // The reasons are printed only for kNotServed; a module that is not alive is already
        // described by the text view.
        if (health == taqstat::kNotServed)
            for (const std::string& why : reasons) std::printf("NOT SERVED: %s\n", why.c_str());
        return health;
    }
    case Mode::kWatch: {
        std::signal(SIGINT, on_stop);
        std::signal(SIGTERM, on_stop);
        // Stays kNotAlive when a signal arrives before the first reading; otherwise the health of
        // the last reading is returned.
        int health = taqstat::kNotAlive;
        // Screen control is sent only to a terminal; when the output is redirected, a blank line
        // separates the readings instead.
        const bool terminal = ::isatty(STDOUT_FILENO) != 0;
        while (g_stop == 0) {
            const auto read = read_or_denied(base);
            if (!read) return taqstat::kDenied;
            const taqstat::Reading& r = *read;
            const std::int64_t now = now_seconds();
            // The reasons from the previous round are cleared so that old reasons are not printed
            // again.
            reasons.clear();
            health = taqstat::assess(r, now, reasons);
            // Cursor home and clear the screen, then the lines.
            if (terminal) std::fputs("\033[H\033[2J", stdout);
            std::fputs(taqstat::text_view(r, now).c_str(), stdout);
            if (health == taqstat::kNotServed)
                for (const std::string& why : reasons) std::printf("NOT SERVED: %s\n", why.c_str());
            if (!terminal) std::fputs("\n", stdout);
            std::fflush(stdout);
            // The pause of about one second is taken in ten 100 ms steps, so a signal ends the
            // loop within about 100 ms.
            for (int i = 0; i < 10 && g_stop == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return health;
    }
    }
    // Every mode returns inside the switch; this return only keeps main from ending without a
    // value.
    return taqstat::kNotAlive;
}
