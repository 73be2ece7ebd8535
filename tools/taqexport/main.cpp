// taqexport: lists the records of an export file ("espelho.log/YYYYMMDD.log")
// and checks their lengths. Reads only. The records' data (transaction
// records, card data among them) is not printed, only its length.

#include "espelho/export_record.h"
#include "options.h"
#include "qx_file.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// An export file grows by about 1 KB a transaction: a few million a day.
constexpr std::size_t kMaxExportFile = std::size_t{8} << 30;

const char kUsage[] =
    "Usage: taqexport [--base DIR] FILE\n"
    "\n"
    "Prints one line per export record: offset, operation (I insert,\n"
    "R rewrite), network, local time of the export, operation date, group or\n"
    "company, NSU and data length. A stretch of the file that is not a sound\n"
    "record (a torn write, damaged bytes) is reported with its offset and\n"
    "length, and reading goes on at the next sound record.\n"
    "\n"
    "  --base DIR   switch base directory (default: $TAQEL_DIR, else /Taqel):\n"
    "               a relative FILE not found from the current directory is\n"
    "               looked for in DIR, then in DIR/espelho.log\n"
    "  --help       this text\n"
    "\n"
    "Exit status: 0 every byte belongs to a sound record; 1 the file cannot\n"
    "be read or holds damage; 2 for a wrong command line.\n";

}  // namespace

// Parses the options and settles the one file name. Reads the file whole, up to kMaxExportFile,
// then prints records and damaged stretches merged in offset order, with a closing count.
int main(int argc, char** argv)
{
    taq::standin::OptionReader opt(argc, argv);
    std::string base;
    std::vector<std::string> files;
    // Options and file names may come in any order; every plain argument is collected, so a count
    // other than one is refused after the loop.
    while (opt.next()) {
        if (opt.is_help()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (opt.is("--base")) {
            const char* v = opt.value();
            // An empty --base is refused just like a missing one.
            if (v == nullptr || *v == '\0') {
                std::fputs("taqexport: --base needs a value\n(taqexport --help tells more)\n", stderr);
                return 2;
            }
            base = v;
        } else if (opt.is_option()) {
            std::fprintf(stderr, "taqexport: unknown option %s\n(taqexport --help tells more)\n", opt.arg().c_str());
            return 2;
        } else {
            files.push_back(opt.arg());
        }
    }
    if (files.size() != 1) {
        std::fputs("taqexport: one export file expected\n(taqexport --help tells more)\n", stderr);
        return 2;
    }
    // A relative FILE not found from here is looked for in the base
    // directory, then in its export folder.
    std::string file = files[0];
    // An absolute path, or one found from the current directory, is used as given. Otherwise the
    // first of base and base/espelho.log that holds the file wins; if neither does, the name is
    // kept and the read below reports it.
    if (file[0] != '/' && !qx::path_exists(file)) {
        base = taq::standin::base_directory(base);
        for (const std::string& dir : {base, base + "/espelho.log"})
            if (qx::path_exists(dir + "/" + file)) {
                file = dir + "/" + file;
                break;
            }
    }
    std::string bytes;
    // Permission trouble gets its own wording; any other failure, a file past the cap among them,
    // is reported with its problem text; both end with status 1.
    if (const QxStatus s = qx::read_regular_file(file, kMaxExportFile, bytes); s != QX_OK) {
        std::fprintf(stderr, "taqexport: %s\n",
                     (s == QX_EACCES ? taq::standin::permission_denied(file)
                                     : "cannot read " + file + " (" + qx::open_problem_text(s) + ")")
                         .c_str());
        return 1;
    }
    std::vector<taq::espelho::ExportRecordView> records;
    std::vector<taq::espelho::ExportDamage> damage;
    taq::espelho::read_export_records(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, records, damage);
    std::size_t d = 0;
    // Before each record, prints every damaged stretch that starts earlier, so the output follows
    // file order; this relies on both lists ascending by offset, and d never moves back.
    for (const auto& r : records) {
        for (; d < damage.size() && damage[d].offset < r.offset; ++d)
            std::printf("%8zu  DANIFICADO %zu bytes: %s\n", damage[d].offset, damage[d].length,
                        damage[d].reason.c_str());
        std::printf("%8zu  %c rede %03d %04d-%02d-%02d %02d:%02d:%02d  data %s  %s  NSU %s  dados %zu\n", r.offset,
                    r.operation == 0 ? 'I' : 'R', r.network, r.time.tm_year + 1900, r.time.tm_mon + 1, r.time.tm_mday,
                    r.time.tm_hour, r.time.tm_min, r.time.tm_sec, r.date.c_str(), r.group.c_str(), r.nsu.c_str(),
                    r.data.size());
    }
    // Damage after the last record, or in a file with no records, is printed here.
    for (; d < damage.size(); ++d)
        std::printf("%8zu  DANIFICADO %zu bytes: %s\n", damage[d].offset, damage[d].length, damage[d].reason.c_str());
    std::printf("%zu registros, %zu trechos danificados\n", records.size(), damage.size());
    // Any damage at all gives status 1, however many sound records were read.
    return damage.empty() ? 0 : 1;
}
