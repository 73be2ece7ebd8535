// taqclean: removes the day files that only grow (audit files, export
// files and, when asked, transaction log days) once they are older than a
// number of days. Never today's files, never the log days the module reads
// at start-up (today and yesterday), never a log day a pending reversal
// still names.

#include "options.h"

#include "qx_file.h"
#include "qx_inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void usage(std::FILE* out)
{
    std::fputs(
        "usage: taqclean --days N [--base DIR] [--logs] [--dry-run] [--yes]\n"
        "Removes the module's day files last written more than N days ago\n"
        "(before 00:00 of the day N days back), N from 1 to 3650:\n"
        "  audit files      MMDDhhmm.052 in the audit folder (config/audit.ini\n"
        "                   [Geral] DiretorioAudit, default audit/)\n"
        "  export files     espelho.log/YYYYMMDD.log (and .NNN): shared by every\n"
        "                   module of the switch, so only once whatever reads them\n"
        "                   has taken them\n"
        "  with --logs, transaction log days: LOG_MMDD.* and EXT_MMDD.* with their\n"
        "                   .chk check files, in the log folder (config/conflog.ini\n"
        "                   [Log] PathLogsTaqel, default log/) and its group and\n"
        "                   company folders. The NSU marks (.nsu) always stay.\n"
        "Kept whatever their age: every file of today; the log days of today and\n"
        "yesterday (the module reads them at start-up); a log day that a pending\n"
        "reversal names (a file in tmp/052/retry, its pend, rejeitados or\n"
        "abandonados folder).\n"
        "Each file removed, or kept for one of those reasons, is named below the\n"
        "base directory.\n"
        "\n"
        "  --days N     age in days of the files to remove\n"
        "  --base DIR   the switch's base directory (default: $TAQEL_DIR, else /Taqel)\n"
        "  --logs       also remove transaction log days\n"
        "  --dry-run    name what would be removed; remove nothing\n"
        "  --yes        also clean a configured folder that lies outside the base\n"
        "               directory (refused otherwise: nothing is removed)\n"
        "\n"
        "Exit code: 0 when done (also when nothing was old enough); 1 when the base\n"
        "directory cannot be entered, a configured folder lies outside it (without\n"
        "--yes), a configuration file or folder may not be read (\"permission\n"
        "denied\") or a file cannot be removed (it is named);\n"
        "2 when the command line is wrong.\n",
        out);
}

bool digits(const std::string& s, std::size_t at, std::size_t n)
{
    if (s.size() < at + n) return false;
    return std::all_of(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + n),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string mmdd_of(const std::tm& t)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d", t.tm_mon + 1, t.tm_mday);
    return b;
}

struct Cleaner {
    bool dry_run = false;
    std::time_t cutoff = 0;            // files last written before this go
    std::string today;                 // MMDD
    std::string today_full;            // YYYYMMDD
    std::set<std::string> scan_days;   // MMDD of today and yesterday
    std::map<std::string, std::string> owed_days;  // MMDD -> a retry file naming it
    std::size_t removed = 0;
    unsigned long long bytes = 0;
    int rc = 0;

    // Removes path when it is a regular file last written before the cutoff,
    // unless why_kept says otherwise.
    void consider(const fs::path& path, const std::string& shown, const std::string& why_kept)
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (st.st_mtime >= cutoff) return;  // recent: nothing to say
        if (!why_kept.empty()) {
            std::printf("kept     %s (%s)\n", shown.c_str(), why_kept.c_str());
            return;
        }
        if (!dry_run && ::unlink(path.c_str()) != 0) {
            std::fprintf(stderr, "taqclean: cannot remove %s (%s)\n", shown.c_str(), std::strerror(errno));
            rc = 1;
            return;
        }
        std::printf("%s  %s\n", dry_run ? "would remove" : "removed", shown.c_str());
        ++removed;
        bytes += static_cast<unsigned long long>(st.st_size);
    }

    // The entries of dir, sorted; a folder that exists but cannot be listed
    // is named (cleaning it is not done, which must not read as "nothing
    // old enough").
    std::vector<fs::path> files_in(const fs::path& dir)
    {
        std::vector<fs::path> out;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
        if (ec && ec != std::errc::no_such_file_or_directory) {
            if (ec == std::errc::permission_denied)
                std::fprintf(stderr, "taqclean: %s\n", taq::standin::permission_denied(dir.string()).c_str());
            else
                std::fprintf(stderr, "taqclean: cannot list %s (%s)\n", dir.c_str(), ec.message().c_str());
            rc = 1;
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    void audit(const std::string& dir)
    {
        for (const fs::path& p : files_in(dir)) {
            const std::string n = p.filename().string();
            if (n.size() != 12 || !digits(n, 0, 8) || n.compare(8, 4, ".052") != 0) continue;
            consider(p, p.string(), n.compare(0, 4, today) == 0 ? "today's" : "");
        }
    }

    void exports(const std::string& dir)
    {
        for (const fs::path& p : files_in(dir)) {
            const std::string n = p.filename().string();
            if (n.size() != 12 || !digits(n, 0, 8) || n[8] != '.' ||
                !(n.compare(9, 3, "log") == 0 || digits(n, 9, 3)))
                continue;
            consider(p, p.string(), n.compare(0, 8, today_full) >= 0 ? "today's" : "");
        }
    }

    // LOG_MMDD.x, EXT_MMDD.x and their .chk files, in dir and below it.
    void logs(const fs::path& dir, int depth)
    {
        for (const fs::path& p : files_in(dir)) {
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(p, ec)) && depth < 2) {
                logs(p, depth + 1);
                continue;
            }
            const std::string n = p.filename().string();
            if (n.size() < 10 || !(n.rfind("LOG_", 0) == 0 || n.rfind("EXT_", 0) == 0) || !digits(n, 4, 4) ||
                n[8] != '.')
                continue;
            const std::string rest = n.substr(9);
            if (rest.empty() || rest.find('.') != rest.rfind('.') ||
                (rest.find('.') != std::string::npos && rest.substr(rest.find('.')) != ".chk"))
                continue;  // the NSU marks (.nsu) and anything else stay
            const std::string day = n.substr(4, 4);
            std::string why;
            if (day == today) why = "today's";
            else if (scan_days.count(day)) why = "read by the module at start-up";
            else if (auto it = owed_days.find(day); it != owed_days.end())
                why = "a pending reversal: " + it->second;
            consider(p, p.string(), why);
        }
    }

    // The days that retry files "CCCCCCCC_NNNNNN_MMDD.mr" name.
    void read_owed(const std::string& dir)
    {
        for (const std::string sub : {"", "/pend", "/rejeitados", "/abandonados"}) {
            for (const fs::path& p : files_in(dir + sub)) {
                const std::string n = p.filename().string();
                if (n.size() < 8 || n.compare(n.size() - 3, 3, ".mr") != 0 || n[n.size() - 8] != '_' ||
                    !digits(n, n.size() - 7, 4))
                    continue;
                owed_days.emplace(n.substr(n.size() - 7, 4), p.string());
            }
        }
    }
};

// A folder the configuration names, resolved (links and ".." followed).
struct Folder {
    std::string path;       // as the module uses it, relative to the base
    std::string setting;    // where it is configured, for the operator
};

// A configuration file's value, or the default when the file or the key is
// missing; a file that exists but cannot be read is named and fails the run
// (its default folder might not be the one configured).
bool configured(const std::string& ini, const char* section, const char* key, const char* fallback, std::string& out)
{
    const std::string file = qx::framework_path(ini);
    const int fd = qx::open_regular_file(file, O_RDONLY);
    if (fd < 0 && errno != ENOENT) {
        const QxStatus s = qx::open_status(errno);
        std::fprintf(stderr, "taqclean: %s\n",
                     (s == QX_EACCES ? taq::standin::permission_denied(file)
                                     : file + ": cannot be read (" + qx::open_problem_text(s) + ")")
                         .c_str());
        return false;
    }
    if (fd >= 0) ::close(fd);
    out = qx::framework_path(qx::ini::get_string(file, section, key, fallback, 260));
    return true;
}

// Whether the folder lies inside the base directory (the working directory)
// once links and ".." are resolved. A folder outside is refused unless
// allowed: a setting like "../outside" must not make taqclean remove
// another installation's or another program's files. Missing folders are
// fine (nothing to clean); one that cannot be resolved for want of
// permission is named.
bool inside_base(const Folder& f, const std::string& base, bool allowed)
{
    char resolved[PATH_MAX];
    char here[PATH_MAX];
    if (::realpath(".", here) == nullptr) return false;
    if (::realpath(f.path.c_str(), resolved) == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        std::fprintf(stderr, "taqclean: %s\n",
                     (errno == EACCES ? taq::standin::permission_denied(f.path)
                                      : "cannot resolve " + f.path + " (" + std::strerror(errno) + ")")
                         .c_str());
        return false;
    }
    const std::string r = resolved, b = here;
    if (r == b || b == "/" || (r.size() > b.size() && r.compare(0, b.size(), b) == 0 && r[b.size()] == '/'))
        return true;
    if (allowed) {
        std::printf("cleaning %s (%s), outside the base directory, as --yes allows\n", r.c_str(), f.setting.c_str());
        return true;
    }
    std::fprintf(stderr,
                 "taqclean: %s resolves to %s, outside the base directory %s: nothing was removed. Correct the "
                 "setting, or give --yes to clean that folder anyway\n",
                 f.setting.c_str(), r.c_str(), base.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string base;
    long days = -1;
    bool dry_run = false, with_logs = false, outside_allowed = false;
    taq::standin::OptionReader opt(argc, argv);
    while (opt.next()) {
        const std::string& a = opt.arg();
        if (opt.is_help()) {
            usage(stdout);
            return 0;
        } else if (a == "--base" && opt.has_value()) {
            base = opt.value();
        } else if (a == "--days" && opt.has_value()) {
            const std::string v = opt.value();
            const auto n = taq::standin::bounded_number(v, 1, 3650);
            if (!n || v[0] < '0' || v[0] > '9') {
                std::fprintf(stderr, "taqclean: --days needs a number of days from 1 to 3650, not \"%s\"\n", v.c_str());
                return 2;
            }
            days = *n;
        } else if (a == "--dry-run") {
            dry_run = true;
        } else if (a == "--logs") {
            with_logs = true;
        } else if (a == "--yes") {
            outside_allowed = true;
        } else {
            std::fprintf(stderr, "taqclean: unknown argument or missing value: %s (see taqclean --help)\n", a.c_str());
            return 2;
        }
    }
    if (days < 0) {
        std::fprintf(stderr, "taqclean: --days is missing (see taqclean --help)\n");
        return 2;
    }
    base = taq::standin::base_directory(base);
    // The module's paths are relative to the base directory.
    if (!taq::standin::enter_base("taqclean", base)) return 1;

    // Every folder is resolved before anything is removed.
    std::string audit_dir, log_dir;
    if (!configured("/taqel/./config/audit.ini", "Geral", "DiretorioAudit", "/taqel/./audit", audit_dir) ||
        (with_logs && !configured("/taqel/./config/conflog.ini", "Log", "PathLogsTaqel", "/taqel/./log", log_dir)))
        return 1;
    std::vector<Folder> folders{{audit_dir, "the audit folder (config/audit.ini [Geral] DiretorioAudit)"},
                                {"espelho.log", "the export folder espelho.log"},
                                {qx::framework_path("/taqel/./tmp/052/retry"), "the retry folder tmp/052/retry"}};
    if (with_logs) folders.push_back({log_dir, "the log folder (config/conflog.ini [Log] PathLogsTaqel)"});
    bool sound = true;
    for (const Folder& f : folders) sound = inside_base(f, base, outside_allowed) && sound;
    if (!sound) return 1;

    Cleaner c;
    c.dry_run = dry_run;
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    c.today = mmdd_of(t);
    char full[16];
    std::snprintf(full, sizeof full, "%04d%s", t.tm_year + 1900, c.today.c_str());
    c.today_full = full;
    c.scan_days.insert(c.today);
    std::tm yesterday = t;
    yesterday.tm_mday -= 1;
    yesterday.tm_isdst = -1;
    std::mktime(&yesterday);
    c.scan_days.insert(mmdd_of(yesterday));
    std::tm cut = t;
    cut.tm_hour = cut.tm_min = cut.tm_sec = 0;
    cut.tm_mday -= static_cast<int>(days);
    cut.tm_isdst = -1;
    c.cutoff = std::mktime(&cut);
    c.read_owed(qx::framework_path("/taqel/./tmp/052/retry"));
    if (c.rc != 0) {
        std::fprintf(stderr, "taqclean: nothing was removed: the days pending reversals still need are not known\n");
        return 1;
    }

    c.audit(audit_dir);
    c.exports("espelho.log");
    if (with_logs) c.logs(log_dir, 0);
    std::printf("== %zu files %s (%llu bytes), last written before %02d/%02d/%04d\n", c.removed,
                dry_run ? "to remove" : "removed", c.bytes, cut.tm_mday, cut.tm_mon + 1, cut.tm_year + 1900);
    return c.rc;
}
