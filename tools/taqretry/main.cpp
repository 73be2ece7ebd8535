// taqretry: lists the reversals the module still owes the host. Each one is
// a retry file of the module (tmp/052/retry/*.mr); the amount comes from the
// sale's record in the transaction log. Reads only: no retry file, log or key
// is ever written, moved or locked.

#include "log_view.h"
#include "options.h"

#include "core/txrec.h"
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "qx_file.h"
#include "retry/retry_file.h"
#include "retry/retry_scheduler.h"
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace nl = taq::nbibllog;
namespace rt = taq::retry;
namespace tx = taq::txrec;

constexpr int kModule = 52;

const char kUsage[] =
    "Usage: taqretry [--base DIR] [--group GROUP] list [COMPANY]\n"
    "\n"
    "list    prints the reversals the module still owes the host, one line\n"
    "        each, oldest sale first: company, NSU and date (MMDD) of the\n"
    "        sale, its amount (from the transaction log; \"?\" when the log\n"
    "        has no such sale), attempts made and planned, and the next\n"
    "        attempt. A reversal waiting for another step of its sale shows\n"
    "        \"held\" there. With COMPANY (8 characters, or a number padded to\n"
    "        8), that company's only.\n"
    "        Then, apart: the reversals ABANDONED (their attempts ran out and the\n"
    "        host never acknowledged them: reverse them by hand if still due;\n"
    "        tmp/052/retry/abandonados), with the time each was given up; and\n"
    "        every file SET ASIDE, not retried: those the module moved to\n"
    "        tmp/052/retry/rejeitados, and those in the retry folder that the\n"
    "        module would not load (damaged, not a regular file, or a name that\n"
    "        is not its record's), which it sets aside at its next start.\n"
    "\n"
    "The next attempt is counted from the file's last write, as the running\n"
    "module counts it; after a restart the module counts the delay again from\n"
    "its start. Attempts planned come from config/taqelrty.ini as it is now.\n"
    "Retry files are read with the installation key (config/audit.key).\n"
    "\n"
    "  --base DIR   switch base directory (default: $TAQEL_DIR, else /Taqel)\n"
    "  --group G    the companies' group code (up to 6 characters), for\n"
    "               switches that log grouped companies in group files\n"
    "  --help       this text\n"
    "\n"
    "Exit code: 0 when everything was read (also when nothing is owed); 1 when\n"
    "the base directory or the key cannot be read, a retry file is damaged or\n"
    "unreadable (it is named), or a sale is not in the log;\n"
    "2 when the command line is wrong.\n";

struct Owed {
    std::string file;      // name below the retry folder
    rt::RetryRecord record;
    bool held = false;     // in the pending folder: not scheduled
    std::time_t written = 0;
};

std::vector<std::string> retry_files(const std::string& dir)
{
    std::vector<std::string> names = qx::list_wildcard(dir, "*.mr");
    std::sort(names.begin(), names.end());
    return names;
}

// Reads a retry file; on failure, why (permission denied, not a regular
// file, too large ...). Never waits on a FIFO put where a file should be, and
// never follows a link (the module sets such a file aside). `denied` tells a
// file this user may not read from one the module would not load.
bool read_bytes(const std::string& path, std::vector<std::uint8_t>& out, std::time_t& mtime, std::string& why,
                bool& denied)
{
    denied = false;
    const int fd = qx::open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        const QxStatus s = qx::open_status(errno);
        denied = s == QX_EACCES;
        why = denied ? taq::standin::permission_denied(path) : qx::open_problem_text(s);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) <= rt::kMaxFileSize;
    if (ok) {
        mtime = st.st_mtime;
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (!ok) why = "not a regular file of a retry's size";
    return ok;
}

// Why a folder of retry files cannot be listed (empty when it can, or when
// it does not exist): an unreadable folder is not one without reversals.
std::string folder_problem(const std::string& dir)
{
    if (::access(dir.c_str(), F_OK) != 0) return {};
    if (::access(dir.c_str(), R_OK | X_OK) == 0) return {};
    return errno == EACCES ? taq::standin::permission_denied(dir)
                           : dir + ": cannot be listed (" + std::strerror(errno) + ")";
}

// Why the log of the sale's day cannot be read (empty when it can): a file
// that may not be read, or a FIFO where a file should be, is named instead
// of being waited on.
std::string log_day_problem(nl::LogDefinition* def, const rt::RetryRecord& r, const std::string& group)
{
    std::vector<std::string> files;
    const std::vector<std::string> problems =
        taqlog::day_file_problems(def->settings.root, r.company, group, r.date, files);
    return problems.empty() ? std::string() : problems.front();
}

std::string local_time(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%d/%m %H:%M:%S", &tm);
    return b;
}

// The amount of the sale in the log, or nothing when it is not there.
std::optional<std::string> amount_of(nl::LogDefinition* def, const rt::RetryRecord& r)
{
    nl::LogSearchPtr search;
    if (nl::QX_LogIniciaBusca(def, search, r.company, "", r.date, r.nsu, false, false) != QX_OK) return std::nullopt;
    std::vector<std::uint8_t> main(tx::kSize), extra(tx::kExtraSize);
    std::optional<std::string> amount;
    if (nl::QX_LogLeBusca(search.get(), main, extra) == QX_OK && nl::search_current_nsu(*search) == r.nsu &&
        tx::text(main, tx::company) == r.company)
        amount = taqlog::printable(tx::text(main, tx::amount));
    qx::secure_zero(main.data(), main.size());
    qx::secure_zero(extra.data(), extra.size());
    (void)nl::QX_LogFinalizaBusca(search);  // ends the search; nothing is left to report
    return amount;
}

int list(const std::string& company, const std::string& group)
{
    const std::string dir = qx::framework_path("/taqel/./tmp/052/retry");
    std::string reading = "config/audit.key";
    // Looked at without blocking first: a key that may not be read says so,
    // and a FIFO in its place is refused instead of waited on.
    if (const std::string why = taq::standin::unreadable_reason(reading); !why.empty()) {
        std::fprintf(stderr, "taqretry: cannot read the installation key: %s\n", why.c_str());
        return 1;
    }
    for (const std::string& folder : {dir, dir + "/pend", dir + "/abandonados", dir + "/rejeitados"}) {
        if (const std::string why = folder_problem(folder); !why.empty()) {
            std::fprintf(stderr, "taqretry: %s\n", why.c_str());
            return 1;
        }
    }
    // Settings read with defaults would give the wrong log or attempts.
    for (const std::string& settings : {std::string("config/conflog.ini"), std::string("config/taqelrty.ini")}) {
        if (const std::string why = taq::standin::unreadable_reason(settings); !why.empty()) {
            std::fprintf(stderr, "taqretry: cannot read its settings: %s\n", why.c_str());
            return 1;
        }
    }
    taq::AuditKey key;
    QxStatus s = taq::AuditKey::load(reading, key);
    rt::PayloadCipher cipher;
    if (s == QX_OK) s = cipher.init(std::span<const std::uint8_t>(key.data(), 32));
    if (s != QX_OK) {
        std::fprintf(stderr, "taqretry: cannot read the installation key %s (%s)\n", reading.c_str(),
                     std::string(qx_status_name(s)).c_str());
        return 1;
    }

    // Log traces reach the operator on stderr.
    taq::TraceHandler h;
    h.callback = [](const taq::TraceMessage& m) {
        std::fprintf(stderr, "taqretry: %s\n", taqlog::printable(m.text).c_str());
        return 0;
    };
    const int handler = taq::TraceRegistry::instance().add(std::move(h));
    qx::SystemClock clock;
    std::unique_ptr<nl::LogDefinition> def;
    s = taqlog::open_module_log(clock, group, def);
    if (s != QX_OK) {
        std::fprintf(stderr, "taqretry: cannot set up the log (%s)\n", std::string(qx_status_name(s)).c_str());
        taq::TraceRegistry::instance().remove(handler);
        return 1;
    }

    int rc = 0;
    std::vector<Owed> owed, abandoned;
    // Files the module does not (or will not) retry: shown by name.
    std::vector<std::string> aside;
    for (const std::string& name : retry_files(dir + "/rejeitados")) aside.push_back(dir + "/rejeitados/" + name);
    struct Folder {
        const char* sub;
        bool held, abandoned;
    };
    for (const Folder f : {Folder{"", false, false}, Folder{"/pend", true, false}, Folder{"/abandonados", false, true}}) {
        const std::string folder = dir + f.sub;
        for (const std::string& name : retry_files(folder)) {
            Owed o;
            o.file = (*f.sub ? std::string(f.sub + 1) + "/" : std::string()) + name;
            o.held = f.held;
            std::vector<std::uint8_t> bytes;
            std::string why;
            bool denied = false;
            if (!read_bytes(folder + "/" + name, bytes, o.written, why, denied)) {
                if (denied) {
                    // Not this file's fault: this user may not read it.
                    std::fprintf(stderr, "taqretry: %s\n", why.c_str());
                    rc = 1;
                    continue;
                }
            } else if ((s = rt::decode_retry_file(bytes, kModule, cipher, o.record)) != QX_OK)
                why = "not a sound retry file (" + std::string(qx_status_name(s)) + ")";
            else if (rt::file_name(o.record) != name)
                why = "its name is not its record's (" + taqlog::printable(rt::file_name(o.record)) + ")";
            if (!why.empty()) {
                // The module loads neither: it sets aside what is in the retry
                // folder at its next start.
                std::fprintf(stderr, "taqretry: %s/%s: %s; not retried%s\n", folder.c_str(),
                             taqlog::printable(name).c_str(), why.c_str(),
                             *f.sub == '\0' ? ", the module sets it aside at its next start" : "");
                aside.push_back(folder + "/" + name);
                rc = 1;
                continue;
            }
            if (company.empty() || o.record.company == company)
                (f.abandoned ? abandoned : owed).push_back(std::move(o));
        }
    }
    // Oldest sale first: by date, then NSU.
    for (auto* v : {&owed, &abandoned})
        std::sort(v->begin(), v->end(), [](const Owed& a, const Owed& b) {
            return std::tie(a.record.date, a.record.nsu, a.record.company) <
                   std::tie(b.record.date, b.record.nsu, b.record.company);
        });

    const rt::RetryParameters p = rt::read_parameters(qx::framework_path("/taqel/./config/taqelrty.ini"), kModule);
    std::vector<const Owed*> missing;
    auto rows = [&](const std::vector<Owed>& list, const char* last_column, bool given_up) {
        std::printf("%-8s  %-6s  %-4s  %-12s  %-8s  %s\n", "COMPANY", "NSU", "DATE", "AMOUNT", "ATTEMPTS", last_column);
        for (const Owed& o : list) {
            const rt::RetryRecord& r = o.record;
            std::optional<std::string> amount;
            if (const std::string why = log_day_problem(def.get(), r, group); !why.empty()) {
                std::fprintf(stderr, "taqretry: the log of %s cannot be read for %s: %s\n", r.date.c_str(),
                             o.file.c_str(), why.c_str());
                rc = 1;
            } else if (!(amount = amount_of(def.get(), r))) {
                missing.push_back(&o);
            }
            const rt::RetryCounters planned =
                rt::clamp_request(r.short_delay, p.attempts_per_cycle, p.pause_seconds, p.cycles);
            char attempts[24];
            if (planned.remaining >= r.remaining)
                std::snprintf(attempts, sizeof attempts, "%u/%u", unsigned(planned.remaining - r.remaining),
                              unsigned(planned.remaining));
            else
                std::snprintf(attempts, sizeof attempts, "?/%u", unsigned(planned.remaining));
            std::string last;
            if (given_up) last = local_time(o.written);
            else if (o.held) last = "held";
            else if (r.remaining == 0) last = "none (finished)";
            else last = local_time(o.written + rt::next_delay_seconds(r));
            std::printf("%-8s  %-6s  %-4s  %-12s  %-8s  %s\n", taqlog::printable(r.company).c_str(), r.nsu.c_str(),
                        r.date.c_str(), amount ? amount->c_str() : "?", attempts, last.c_str());
        }
    };
    rows(owed, "NEXT ATTEMPT", false);
    std::printf("== %zu reversals owed\n", owed.size());
    if (!abandoned.empty()) {
        std::printf("\nABANDONED: attempts run out, never acknowledged by the host; reverse by hand if still due\n");
        rows(abandoned, "GIVEN UP", true);
        std::printf("== %zu reversals abandoned, kept in %s/abandonados\n", abandoned.size(), dir.c_str());
    }
    if (!aside.empty()) {
        std::printf("\nSET ASIDE: not retried\n");
        std::sort(aside.begin(), aside.end());
        for (const std::string& a : aside) std::printf("  %s\n", taqlog::printable(a).c_str());
        std::printf("== %zu files set aside\n", aside.size());
    }
    std::fflush(stdout);
    for (const Owed* o : missing)
        std::fprintf(stderr, "taqretry: the sale of %s (company %s, NSU %s, %s) is not in the log\n", o->file.c_str(),
                     o->record.company.c_str(), o->record.nsu.c_str(), o->record.date.c_str());
    if (!missing.empty()) rc = 1;
    taq::TraceRegistry::instance().remove(handler);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string base, group;
    std::vector<std::string> args;
    taq::standin::OptionReader opt(argc, argv);
    while (opt.next()) {
        const std::string& a = opt.arg();
        if (opt.is_help()) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--base" || a == "--group") {
            if (!opt.has_value()) {
                std::fprintf(stderr, "taqretry: %s needs a value\n%s", a.c_str(), kUsage);
                return 2;
            }
            (a == "--base" ? base : group) = opt.value();
            if (a == "--group" && !taqlog::group_code_ok(group)) {
                std::fprintf(stderr, "taqretry: a group code has 1 to 6 characters\n");
                return 2;
            }
        } else if (opt.is_option()) {
            std::fprintf(stderr, "taqretry: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            args.push_back(a);
        }
    }
    if (args.empty() || args[0] != "list" || args.size() > 2) {
        std::fprintf(stderr, "taqretry: wrong command line\n%s", kUsage);
        return 2;
    }
    const std::string company = args.size() == 2 ? taqlog::company_code(args[1]) : std::string();
    if (args.size() == 2 && company.empty()) {
        std::fprintf(stderr, "taqretry: the company code has 1 to 8 characters\n");
        return 2;
    }
    base = taq::standin::base_directory(base);
    // The module's paths are relative to the base directory.
    if (!taq::standin::enter_base("taqretry", base)) return 1;
    return list(company, group);
}
