// taqlog: lists the transaction log of a company for one day, and shows the
// header of a log file. Reads only: files are never locked or written.

#include "log_view.h"
#include "options.h"

#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "qx_file.h"
#include "rot_arqs/trace.h"
#include "core/txrec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace nl = taq::nbibllog;
namespace tx = taq::txrec;

// Printed to stdout on --help, and to stderr after most command-line errors.
const char kUsage[] =
    "Usage: taqlog [--base DIR] [--group GROUP] [--summary | --csv | --json] [FILTER...]\n"
    "              list COMPANY [MMDD]\n"
    "       taqlog [--base DIR] header FILE\n"
    "\n"
    "list    prints the records of the company's transaction log for the day\n"
    "        MMDD (default: today), in NSU order: NSU, status, transaction\n"
    "        code, response code (\"--\" when the host gave none), amount, card\n"
    "        number (masked), date, time and terminal. A record whose\n"
    "        bytes changed on disk (it does not match its check value, kept\n"
    "        beside the log in <log file>.chk) is listed as its NSU and\n"
    "        \"** DAMAGED: does not match its check value **\", never its\n"
    "        fields; the last line counts them. A log file cut short (its\n"
    "        check file holds values past its end) or with junk over its\n"
    "        header is named on stderr.\n"
    "header  prints the header of a log file: creation date, flags, index\n"
    "        base, NSU offset, record size, and whether its check value\n"
    "        verifies. A relative FILE is looked for in the current directory,\n"
    "        then in DIR.\n"
    "\n"
    "  --base DIR   switch base directory (default: $TAQEL_DIR, else /Taqel)\n"
    "  --group G    the company's group code (up to 6 characters), for\n"
    "               switches that log grouped companies in group files\n"
    "  --summary    instead of the records, how many there are of each kind\n"
    "               (sales and the other transactions first, then the\n"
    "               module's terminal openings and table loads), status and\n"
    "               response code (a confirmed sale, sale 4 final 00, apart\n"
    "               from a denied one, sale 4 final 05), then the total\n"
    "  --csv        the records as CSV, one heading line then one line each\n"
    "               (nsu,status,status_name,trn,kind,rc,amount,card,date,\n"
    "               time,terminal); a damaged record as its NSU and \"damaged\"\n"
    "  --json       the records as one JSON object: company, day, records,\n"
    "               count and the number of damaged records\n"
    "  --help       this text\n"
    "\n"
    "FILTER, to find one customer's sale (filters combine; a damaged record\n"
    "is always shown, since no filter can tell what it held):\n"
    "  --terminal T      the terminal code\n"
    "  --nsu N           the NSU\n"
    "  --from HH:MM[:SS] records at this time of day or later\n"
    "  --to HH:MM[:SS]   records at this time of day or earlier\n"
    "  --status S        a status number or name (pending, approved, final,\n"
    "                    timed-out, undone, pend-confirmed, pend-undone,\n"
    "                    cancelled)\n"
    "  --rc CC           the response code (\"--\" for none)\n"
    "  --amount A        the amount, in cents (1500) or with decimals (15.00)\n"
    "  --card NNNN       the last 4 digits of the card number\n"
    "\n"
    "Exit status: 0 when everything was read; 1 when a file is missing,\n"
    "may not be read (\"permission denied\"), is not a regular file, is\n"
    "damaged or cut short, or holds unreadable or damaged records (a record\n"
    "whose status, NSU, amount, date, time or card number is not what it\n"
    "must be is reported, not listed; one that fails its check value is\n"
    "marked in the list; what could be read is printed);\n"
    "2 for a wrong command line.\n";

std::string status_text(QxStatus s) { return std::string(qx_status_name(s)); }

// Uses local time with a 1-based month, so tm_mon 0 prints as "01".
std::string today_mmdd()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d", t.tm_mon + 1, t.tm_mday);
    return b;
}

// Checks shape and ranges only, so month 02 with day 31 passes. The day is read by atoi from the
// last two digits.
bool valid_mmdd(const std::string& mmdd)
{
    if (mmdd.size() != 4 || mmdd.find_first_not_of("0123456789") != std::string::npos) return false;
    const int month = std::atoi(mmdd.substr(0, 2).c_str()), day = std::atoi(mmdd.c_str() + 2);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Log traces reach the operator on stderr; a damaged header makes the
// listing fail.
struct TraceWatch {
    // Both the trace callback and list's final check take this lock before touching damaged.
    std::mutex m;
    // Set by any trace whose text holds the marker the callback looks for, and checked after the
    // listing to force exit status 1.
    bool damaged = false;
};

// How the records are shown.
enum class Output { kList, kSummary, kCsv, kJson };

// Validates the company, registers a trace handler, checks the settings, opens the log and checks
// the day's files up front. It then runs the search, printing each record in the chosen form, and
// finally looks for main-file damage. It returns 0, 1 for a read problem or damaged record, or 2
// for a bad company or date.
int list(const std::string& company_arg, const std::string& mmdd, const std::string& group, Output out,
         const taqlog::RecordFilter& filter)
{
    const std::string company = taqlog::company_code(company_arg);
    if (company.empty()) {
        std::fprintf(stderr, "taqlog: the company code has 1 to 8 characters\n");
        return 2;
    }

    TraceWatch watch;
    taq::TraceHandler h;
    // Every trace goes to stderr made printable; one whose text contains the marker word also
    // marks the header as damaged.
    h.callback = [&watch](const taq::TraceMessage& m) {
        std::lock_guard lk(watch.m);
        std::fprintf(stderr, "taqlog: %s\n", taqlog::printable(m.text).c_str());
        if (m.text.find("cabecalho") != std::string::npos) watch.damaged = true;
        return 0;
    };
    // The returned id is what remove takes.
    const int handler = taq::TraceRegistry::instance().add(std::move(h));

    qx::SystemClock clock;
    std::unique_ptr<nl::LogDefinition> def;
    // The settings are checked before the log is opened, since unreadable settings would make it
    // look in the wrong place.
    if (const std::string why = taqlog::log_settings_problem(); !why.empty()) {
        std::fprintf(stderr, "taqlog: cannot read the log's settings: %s\n", why.c_str());
        taq::TraceRegistry::instance().remove(handler);
        return 1;
    }
    if (const QxStatus s = taqlog::open_module_log(clock, group, def); s != QX_OK) {
        std::fprintf(stderr, "taqlog: cannot set up the log (%s)\n", status_text(s).c_str());
        return 1;
    }

    // The day's files are looked at first, without blocking: one that may
    // not be read, or a FIFO where a file should be, is named and nothing is
    // listed as if the day were whole.
    const std::string day_mmdd = mmdd.empty() ? today_mmdd() : mmdd;
    std::vector<std::string> files;
    // An invalid MMDD skips this check and leaves files empty, so no main-file damage is looked
    // for later; the date is then judged by the search's status.
    if (valid_mmdd(day_mmdd)) {
        const std::vector<std::string> problems =
            taqlog::day_file_problems(def->settings.root, company, group, day_mmdd, files);
        if (!problems.empty()) {
            for (const std::string& p : problems) std::fprintf(stderr, "taqlog: %s\n", p.c_str());
            taq::TraceRegistry::instance().remove(handler);
            return 1;
        }
    }

    nl::LogSearchPtr search;
    // The raw mmdd goes to the search, while day_mmdd served the file checks; day is used only in
    // messages.
    QxStatus s = nl::QX_LogIniciaBusca(def.get(), search, company, "", mmdd, "", false, false);
    const std::string day = mmdd.empty() ? "today" : mmdd;
    // QX_EINVAL is treated as a command-line error, exit 2.
    if (s == QX_EINVAL) {
        std::fprintf(stderr, "taqlog: %s is not a date MMDD\n", mmdd.c_str());
        return 2;
    }
    int rc = 0;
    std::size_t count = 0, failing = 0;
    // QX_ENOENT means there is no log for the day. QX_ENODATA goes on to the listing, which prints
    // the headings and a count of 0.
    if (s == QX_ENOENT) {
        std::fprintf(stderr, "taqlog: no log of company %s for %s\n", company.c_str(), day.c_str());
        rc = 1;
    } else if (s != QX_OK && s != QX_ENODATA) {
        std::fprintf(stderr, "taqlog: cannot read the log of company %s for %s (%s)\n", company.c_str(), day.c_str(),
                     status_text(s).c_str());
        rc = 1;
    } else {
        // List and summary start with a company and day line, and CSV with its heading. JSON opens
        // the object and the records array, which are closed after the loop.
        if (out == Output::kList || out == Output::kSummary)
            std::printf("== company %s, %s\n", company.c_str(), day.c_str());
        if (out == Output::kSummary) std::printf("%-13s %-18s  %-2s  %7s\n", "KIND", "STATUS", "RC", "RECORDS");
        else if (out == Output::kList) std::printf("%s\n", taqlog::record_heading().c_str());
        else if (out == Output::kCsv) std::printf("%s\n", taqlog::csv_heading().c_str());
        else
            std::printf("{\"company\":\"%s\",\"day\":\"%s\",\"records\":[", taqlog::printable(company).c_str(),
                        day.c_str());
        // Records by kind, status and response code, for --summary: the
        // customers' transactions first, the module's own openings and
        // table loads after them.
        std::map<std::tuple<bool, std::string, int, std::string>, std::size_t> counts;
        // The bool key is is_module_kind, so customer transactions (false) sort before module
        // records (true) in both maps. kinds feeds the closing total by kind.
        std::map<std::pair<bool, std::string>, std::size_t> kinds;
        // The buffers are sized to the record type, reused for every record and zeroed after the
        // loop.
        std::vector<std::uint8_t> main(tx::kSize), extra(tx::kExtraSize);
        bool first = true;
        // Writes a comma before every item but the first.
        auto json_item = [&first](const std::string& item) {
            std::printf("%s%s", first ? "" : ",", item.c_str());
            first = false;
        };
        // Set only when the search started; the loop then handles records reported as
        // QX_EINTEGRITY.
        if (s == QX_OK) nl::search_return_damaged(*search, true);
        while (s == QX_OK) {
            const QxStatus r = nl::QX_LogLeBusca(search.get(), main, extra);
            if (r == QX_FINISHED) break;
            if (r == QX_EINTEGRITY) {
                // Its bytes changed on disk: none of its fields is shown, and
                // no filter can tell whether it is the one looked for.
                const std::string nsu = nl::search_current_nsu(*search);
                if (out == Output::kList)
                    std::printf("%-6s  ** DAMAGED: does not match its check value **\n", nsu.c_str());
                else if (out == Output::kCsv)
                    std::printf("%s,,damaged,,,,,,,,\n", nsu.c_str());
                else if (out == Output::kJson)
                    json_item("{\"nsu\":\"" + taqlog::printable(nsu) + "\",\"damaged\":true}");
                // A damaged record bypasses the filter and counts in failing, not in count.
                ++failing;
                rc = 1;
                continue;
            }
            // The NSU shown is the current one, or "(none)" while count is still zero.
            if (r != QX_OK) {
                // The search has stepped past it: report and go on.
                std::fflush(stdout);
                std::fprintf(stderr, "taqlog: unreadable record after NSU %s (%s)\n",
                             count ? nl::search_current_nsu(*search).c_str() : "(none)", status_text(r).c_str());
                rc = 1;
                continue;
            }
            const std::string nsu = nl::search_current_nsu(*search);
            // record_damage checks the fields themselves. A record it rejects is reported on
            // stderr and is neither shown nor counted.
            const std::string damage = taqlog::record_damage(nsu, main);
            if (!damage.empty()) {
                std::fflush(stdout);
                std::fprintf(stderr, "taqlog: damaged record at NSU %s: %s\n", nsu.c_str(), damage.c_str());
                rc = 1;
                continue;
            }
            const taqlog::RecordView v = taqlog::view_of(nsu, main);
            // Records that fail the filter are skipped before they are counted.
            if (!filter.matches(v)) continue;
            const std::string kind = taqlog::record_kind(v.code);
            const bool own = taqlog::is_module_kind(kind);
            switch (out) {
            case Output::kSummary:
                ++counts[{own, kind, v.status, v.rc}];
                ++kinds[{own, kind}];
                break;
            case Output::kList: std::printf("%s\n", taqlog::record_line(nsu, main).c_str()); break;
            case Output::kCsv: std::printf("%s\n", taqlog::csv_line(v).c_str()); break;
            case Output::kJson: json_item(taqlog::json_object(v)); break;
            }
            ++count;
        }
        // counts stays empty unless --summary is given. It prints in key order: customer kinds
        // first, then by kind name, status and response code.
        for (const auto& [key, n] : counts)
            std::printf("%-13s %3d %-14s  %-2s  %7zu\n", std::get<1>(key).c_str(), std::get<2>(key),
                        taqlog::status_name(std::get<2>(key)), std::get<3>(key).c_str(), n);
        qx::secure_zero(main.data(), main.size());
        qx::secure_zero(extra.data(), extra.size());
        if (out == Output::kJson) {
            std::printf("],\"count\":%zu,\"damaged\":%zu}\n", count, failing);
        } else if (out != Output::kCsv) {
            std::string by_kind;
            for (const auto& [key, n] : kinds)
                by_kind += (by_kind.empty() ? "" : ", ") + std::to_string(n) + " " + key.second +
                           (n != 1 && key.second != "other" ? "s" : "");
            std::string tail = by_kind.empty() ? "" : " (" + by_kind + ")";
            if (failing) tail += ", " + std::to_string(failing) + " failing their check value";
            std::printf("== %zu records%s\n", count, tail.c_str());
        }
        (void)nl::QX_LogFinalizaBusca(search);  // ends the search; nothing is left to report
    }
    // stdout is flushed before the damage checks write to stderr.
    std::fflush(stdout);
    // What reading the records cannot show: a main file with junk over its
    // header, or cut short at a record boundary.
    for (const std::string& f : files) {
        // Only the day's main files are checked, not EXT_ files or check and NSU files.
        if (!taqlog::is_main_file(f.substr(f.rfind('/') + 1), day_mmdd)) continue;
        // The day of the month is the last two digits of day_mmdd.
        if (const std::string damage = taqlog::main_file_damage(f, std::atoi(day_mmdd.c_str() + 2)); !damage.empty()) {
            std::fprintf(stderr, "taqlog: %s\n", damage.c_str());
            rc = 1;
        }
    }
    {
        // A trace that marked the header damaged turns an otherwise clean run into exit 1.
        std::lock_guard lk(watch.m);
        if (watch.damaged) rc = 1;
    }
    taq::TraceRegistry::instance().remove(handler);
    return rc;
}

// Prints the header fields read from the first kSize bytes. It returns 0 for a verifying, cut or
// old-format header, and 1 for no header, a failing check or an open or read error.
int header(const std::string& path)
{
    const int fd = qx::open_regular_file(path, O_RDONLY);
    if (fd < 0) {
        // A permission failure is told in the shared permission_denied wording; other open errors
        // are given by their text.
        const QxStatus s = qx::open_status(errno);
        if (s == QX_EACCES) std::fprintf(stderr, "taqlog: %s\n", taq::standin::permission_denied(path).c_str());
        else std::fprintf(stderr, "taqlog: %s: cannot open (%s)\n", path.c_str(), qx::open_problem_text(s).c_str());
        return 1;
    }
    struct stat st {};
    std::vector<std::uint8_t> first(nl::header::kSize);
    ssize_t n = -1;
    // If fstat fails, n stays -1 and fstat's errno is reported as a read error.
    if (::fstat(fd, &st) == 0) {
        do n = ::pread(fd, first.data(), first.size(), 0);
        while (n < 0 && errno == EINTR);
    }
    // errno is saved before close can change it.
    const int err = errno;
    ::close(fd);
    if (n < 0) {
        std::fprintf(stderr, "taqlog: %s: cannot read (%s)\n", path.c_str(), std::strerror(err));
        return 1;
    }
    first.resize(static_cast<std::size_t>(n));
    const taqlog::HeaderView v = taqlog::describe_header(first);
    const auto size = static_cast<unsigned long long>(st.st_size);
    std::printf("file:         %s (%llu bytes)\n", path.c_str(), size);
    if (v.check == taqlog::HeaderView::Check::none) {
        std::fflush(stdout);
        // A short read is told apart from an unknown type by how many bytes came back.
        std::fprintf(stderr, "taqlog: %s: no log header (%s)\n", path.c_str(),
                     first.size() < nl::header::kSize ? "file shorter than a header" : "unknown header type");
        return 1;
    }
    std::printf("date:         %s\n", v.date.c_str());
    std::printf("type:         %s, version %u\n", v.type.c_str(), v.version);
    std::printf("flags:        0x%08x (%s)\n", v.flags, taqlog::flag_names(v.flags).c_str());
    std::printf("index base:   %u\n", v.index_base);
    std::printf("NSU offset:   %06u\n", v.nsu_offset);
    if (v.record_size) std::printf("record size:  %u\n", v.record_size);
    else std::printf("record size:  not stored\n");
    // Rounds up, then drops the header's slot: 1050 bytes at 100 per record give 11 - 1 = 10, and
    // an empty file gives 0. Nothing is printed for a failing header.
    if (v.record_size && v.check != taqlog::HeaderView::Check::fails)
        std::printf("records:      %llu\n", (size + v.record_size - 1) / v.record_size - (size ? 1 : 0));
    switch (v.check) {
    case taqlog::HeaderView::Check::verifies: std::printf("check value:  verifies\n"); return 0;
    case taqlog::HeaderView::Check::cut:
        std::printf("check value:  none (records of %u bytes keep only the first %u header bytes)\n", v.record_size,
                    v.record_size);
        return 0;
    case taqlog::HeaderView::Check::old_format:
        std::printf("check value:  none (old format, rewritten by the next writer)\n");
        return 0;
    case taqlog::HeaderView::Check::fails:
        std::printf("check value:  DOES NOT VERIFY\n");
        std::fflush(stdout);
        std::fprintf(stderr, "taqlog: %s: damaged header (the values above are not to be trusted)\n", path.c_str());
        return 1;
    case taqlog::HeaderView::Check::none: break;
    }
    // Reached only for none, which has already returned above.
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string base, group;
    Output out = Output::kList;
    taqlog::RecordFilter filter;
    bool filtered = false;
    std::vector<std::string> args;
    taq::standin::OptionReader opt(argc, argv);
    while (opt.next()) {
        const std::string& a = opt.arg();
        if (opt.is_help()) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--base") {
            if (!opt.has_value()) {
                std::fprintf(stderr, "taqlog: --base needs a value\n%s", kUsage);
                return 2;
            }
            base = opt.value();
        } else if (a == "--group") {
            if (!opt.has_value()) {
                std::fprintf(stderr, "taqlog: --group needs a value\n%s", kUsage);
                return 2;
            }
            group = opt.value();
            if (!taqlog::group_code_ok(group)) {
                std::fprintf(stderr, "taqlog: a group code has 1 to 6 characters\n");
                return 2;
            }
        } else if (a == "--summary" || a == "--csv" || a == "--json") {
            // Giving the same output option twice is accepted; two different ones are refused.
            const Output o = a == "--summary" ? Output::kSummary : a == "--csv" ? Output::kCsv : Output::kJson;
            if (out != Output::kList && out != o) {
                std::fprintf(stderr, "taqlog: --summary, --csv and --json exclude each other\n");
                return 2;
            }
            out = o;
        } else if (taqlog::is_filter_option(a)) {
            if (!opt.has_value()) {
                std::fprintf(stderr, "taqlog: %s needs a value\n%s", a.c_str(), kUsage);
                return 2;
            }
            const std::string option = a;
            std::string why;
            if (!taqlog::set_filter(filter, option, opt.value(), why)) {
                std::fprintf(stderr, "taqlog: %s: %s\n", option.c_str(), why.c_str());
                return 2;
            }
            // Any filter given makes list the required command.
            filtered = true;
        } else if (opt.is_option()) {
            std::fprintf(stderr, "taqlog: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            args.push_back(a);
        }
    }
    // Fills in the default when --base was not given.
    base = taq::standin::base_directory(base);
    // Output and filter options go only with list; with any other word they are a command-line
    // error.
    if ((out != Output::kList || filtered) && (args.empty() || args[0] != "list")) {
        std::fprintf(stderr, "taqlog: --summary, --csv, --json and the filters go with list\n%s", kUsage);
        return 2;
    }
    if (!args.empty() && args[0] == "header" && args.size() == 2) {
        // Shown as given when found from here; found in the base directory,
        // as a full path.
        std::string path = args[1];
        struct stat st {};
        // A relative FILE that exists from the current directory is used as given. Otherwise it is
        // looked for under base and made absolute when base is relative.
        if (path[0] != '/' && ::stat(path.c_str(), &st) != 0) {
            path = base + "/" + path;
            if (path[0] != '/') {
                char cwd[4096];
                if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
            }
        }
        return header(path);
    }
    // list takes COMPANY and an optional MMDD; a missing MMDD is passed as empty.
    if (!args.empty() && args[0] == "list" && (args.size() == 2 || args.size() == 3)) {
        // The log's paths are relative to the base directory.
        if (!taq::standin::enter_base("taqlog", base)) return 1;
        // This runs only after enter_base has succeeded.
        return list(args[1], args.size() == 3 ? args[2] : std::string(), group, out, filter);
    }
    std::fprintf(stderr, "taqlog: wrong command line\n%s", kUsage);
    return 2;
}
