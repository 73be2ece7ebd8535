// taqexport: lists the records of an export file ("espelho.log/YYYYMMDD.log")
// and checks their lengths. Reads only. The records' data (transaction
// records, card data among them) is not printed, only its length.

#include "espelho/export_record.h"
#include "options.h"
#include "qx_file.h"

#include <cstdio>
#include <string>

namespace {

const char kUsage[] =
    "Usage: taqexport FILE\n"
    "\n"
    "Prints one line per export record: offset, operation (I insert,\n"
    "R rewrite), network, local time of the export, operation date, group or\n"
    "company, NSU and data length. A stretch of the file that is not a sound\n"
    "record (a torn write, damaged bytes) is reported with its offset and\n"
    "length, and reading goes on at the next sound record.\n"
    "\n"
    "Exit status: 0 every byte belongs to a sound record; 1 the file cannot\n"
    "be read or holds damage; 2 for a wrong command line.\n";

}  // namespace

int main(int argc, char** argv)
{
    taq::standin::OptionReader opt(argc, argv);
    const bool one = argc == 2 && opt.next();
    if (one && opt.is_help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!one) {
        std::fputs("taqexport: one export file expected\n(taqexport --help tells more)\n", stderr);
        return 2;
    }
    const std::string& file = opt.arg();
    std::string bytes;
    if (!qx::read_file(file, bytes)) {
        std::fprintf(stderr, "taqexport: cannot read %s\n", file.c_str());
        return 1;
    }
    std::vector<taq::espelho::ExportRecordView> records;
    std::vector<taq::espelho::ExportDamage> damage;
    taq::espelho::read_export_records(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, records, damage);
    std::size_t d = 0;
    for (const auto& r : records) {
        for (; d < damage.size() && damage[d].offset < r.offset; ++d)
            std::printf("%8zu  DANIFICADO %zu bytes: %s\n", damage[d].offset, damage[d].length,
                        damage[d].reason.c_str());
        std::printf("%8zu  %c rede %03d %04d-%02d-%02d %02d:%02d:%02d  data %s  %s  NSU %s  dados %zu\n", r.offset,
                    r.operation == 0 ? 'I' : 'R', r.network, r.time.tm_year + 1900, r.time.tm_mon + 1, r.time.tm_mday,
                    r.time.tm_hour, r.time.tm_min, r.time.tm_sec, r.date.c_str(), r.group.c_str(), r.nsu.c_str(),
                    r.data.size());
    }
    for (; d < damage.size(); ++d)
        std::printf("%8zu  DANIFICADO %zu bytes: %s\n", damage[d].offset, damage[d].length, damage[d].reason.c_str());
    std::printf("%zu registros, %zu trechos danificados\n", records.size(), damage.size());
    return damage.empty() ? 0 : 1;
}
