/*
 * Runs a module's framework start-up: basico_startup checks the record's size, answers -v or
 * --version by printing a version block, enters the base directory taken from TAQEL_DIR and fills
 * FrameworkInfo with the crash dump path, build tag, start time and console-trace flag before
 * installing the crash report. QX_BasicoInicializaInterno turns its return value into a process
 * exit. The base directory is entered before the crash report is installed, since the dump path
 * "erro/..." is relative.
 */
#include "monitor/basico_meta.h"

#include "monitor/crash_report.h"
#include "qx_status.h"
#include "rot_arqs/trace.h"
#include "rot_aux/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace taq {

namespace {
constexpr const char* kCtx = "MONITOR";
}

std::string version_block(const QX_BASICO_META& meta)
{
    // A null build date is treated as empty.
    const char* date = meta.build_date ? meta.build_date : "";
    char day[3] = {}, month[3] = {}, year[5] = {};
    // Characters 7-8, 5-6 and 1-4 of YYYYMMDD; a short date prints what it has.
    std::size_t n = std::strlen(date);
    // "20190604" gives day "04", month "06" and year "2019"; the five-character "20190" gives
    // month "0" and no day.
    if (n > 6) std::snprintf(day, sizeof day, "%.2s", date + 6);
    if (n > 4) std::snprintf(month, sizeof month, "%.2s", date + 4);
    std::snprintf(year, sizeof year, "%.4s", date);
    char buf[1024];
    // The architecture is followed by 'r' and the mode's first letter ("x86-32" and "producao"
    // give "x86-32rp"; an empty mode gives a space), and the module number is padded to three
    // digits.
    std::snprintf(buf, sizeof buf,
                  "Description: %s (%s; %s%c%c; %s; ID:%03d)\nVersion: %s - %.2s/%.2s/%.4s\n"
                  "Company Name: %s\nLegal Copyright: %s\nLegal Trademark: %s\n",
                  meta.description, meta.build_id, meta.architecture, 'r',
                  meta.mode && meta.mode[0] ? meta.mode[0] : ' ', meta.compiler, meta.module_number,
                  meta.version, day, month, year, meta.company_name, meta.legal_copyright,
                  meta.legal_trademark);
    return buf;
}

bool wants_version(int argc, char** argv)
{
    // argv[0] is skipped; a null argv or null entries are tolerated.
    for (int i = 1; i < argc && argv; ++i) {
        if (argv[i] && (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0)) return true;
    }
    return false;
}

std::string taqel_base_dir()
{
    const char* d = std::getenv("TAQEL_DIR");
    return (d && *d) ? std::string(d) : std::string("/Taqel");
}

int BT_TaqelPathChdir(std::string* dir_out)
{
    std::string dir = taqel_base_dir();
    // Filled before chdir, so the caller can name the directory even when entering it fails.
    if (dir_out) *dir_out = dir;
    if (chdir(dir.c_str()) != 0) return qx_status_from_errno(errno);
    return QX_OK;
}

std::string module_name(int module_number)
{
    // Only 52 has a name; other numbers become three digits, so 7 gives "007".
    if (module_number == 52) return "TaqValmoro";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", module_number);
    return buf;
}

int basico_startup(const QX_BASICO_META& meta, std::size_t size, FrameworkInfo& info)
{
    // Checked before any other field of the record is read; the result is exit code 1.
    if (size != sizeof(QX_BASICO_META)) {
        qx_trace_audit(kCtx, "QX_BasicoInicializaInterno", __FILE__, __LINE__,
                       "ERRO: tamanho incorreto QX_BASICO_META");
        return 1;
    }
    if (wants_version(meta.argc, meta.argv)) {
        std::string block = version_block(meta);
        std::fputs(block.c_str(), stdout);
        std::fflush(stdout);
        // 0 makes the wrapper end the process after printing.
        return 0;
    }
    // The stop facility stays unarmed: no stop request reaches the module.
    int rc = BT_TaqelPathChdir(&info.base_dir);
    if (rc != QX_OK) {
        // errno from the failed chdir is saved before formatting and printing can change it.
        const int err = errno;
        std::string text = qx_fmt("ERRO: BT_TaqelPathChdir (%s)", std::string(qx_status_name(rc)).c_str());
        std::fprintf(stderr, "%s\n", text.c_str());
        // The same in plain words, with the directory and where it came from.
        std::fprintf(stderr, "The base directory \"%s\" (TAQEL_DIR%s) cannot be entered: %s. "
                             "Set TAQEL_DIR to the switch's base directory.\n",
                     info.base_dir.c_str(), std::getenv("TAQEL_DIR") && *std::getenv("TAQEL_DIR") ? "" : " unset, the default",
                     std::strerror(err));
        qx_trace(kCtx, "QX_BasicoInicializaInterno", __FILE__, __LINE__, text);
        return 1;
    }
    info.module_number = meta.module_number;
    info.crash_dump = "erro/" + module_name(meta.module_number) + ".dmp";
    info.build_tag = std::string(meta.architecture) + "_r(" + meta.build_id + ")";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // Minutes since local midnight: 14:05 gives 845.
    info.start_minutes = 60 * tm.tm_hour + tm.tm_min;
    info.console_trace = tqtrace_on();
    // The flag is written only when the module passed somewhere to put it.
    if (meta.trace_flag_out) *meta.trace_flag_out = info.console_trace ? 1 : 0;
    install_crash_report(info.crash_dump, info.build_tag);
    return -1;
}

FrameworkInfo QX_BasicoInicializaInterno(const QX_BASICO_META& meta, std::size_t size)
{
    FrameworkInfo info;
    int rc = basico_startup(meta, size, info);
    // 0 and 1 end the process; -1 returns the filled info.
    if (rc >= 0) std::exit(rc);
    return info;
}

}  // namespace taq
