// taqaudit: prints the records of the module's audit files, deciphered with
// the installation's audit key.

#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/audit_reader.h"
#include "options.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The usage text goes to standard output for --help and is appended to every command-line error on
// standard error.
const char kUsage[] =
    "Usage: taqaudit [--base DIR] [--key FILE] [--as NAME] AUDITFILE...\n"
    "\n"
    "Prints every record of the given audit files: offset, time, kind, the\n"
    "deciphered payload as text (non-printable bytes shown as '.') and in\n"
    "hexadecimal; for kind-0 records the source suffix on a line of its own.\n"
    "\n"
    "  --base DIR   switch base directory (default: $TAQEL_DIR, else /Taqel)\n"
    "  --key FILE   audit key file (default: DIR/config/audit.key)\n"
    "  --as NAME    the name the module gave the file, when it was renamed\n"
    "               since (the name enters the cipher); one file only\n"
    "  --help       this text\n"
    "\n"
    "Exit status: 0 when every file was read to its end; 1 when a file could\n"
    "not be read or is truncated or damaged (the records before the damage\n"
    "are printed); 2 for a wrong command line; 3 when a file does not\n"
    "decipher with the key (wrong key, or a renamed file without --as):\n"
    "nothing of that file is printed.\n";

// Labels the record kinds for the header line of each record; any other value, negative ones
// included, gets "unknown kind" and its record is still printed in full.
const char* kind_name(int kind)
{
    switch (kind) {
    case 0: return "text";
    case 48: return "trace line";
    case 49: return "PDV reply";
    case 50: return "PDV request";
    case 51: return "host message sent";
    case 52: return "host frame received";
    default: return "unknown kind";
    }
}

// Returns a string of exactly n characters in which each byte outside 0x20..0x7E becomes '.'; a
// tab, a newline and every byte from 0x80 up each show as one dot. That fixed length keeps the
// text column of the hex dump aligned. An n of zero gives an empty string.
std::string printable(const std::uint8_t* p, std::size_t n)
{
    std::string s(n, '.');
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F) s[i] = static_cast<char>(p[i]);
    }
    return s;
}

std::string printable(const std::string& t)
{
    return printable(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
}

// Writes a header such as "@1024 <time> kind 48 (trace line) 5 bytes". Kind 0 shows the record's
// text() and source() instead of the raw payload, and a source line appears only when source() is
// not empty; every other kind shows the whole payload as text. A hex dump of the payload follows
// in both cases.
void print_record(const taq::AuditRecord& r)
{
    std::printf("@%" PRIu64 " %s kind %d (%s) %zu bytes\n", r.offset, r.time.c_str(), r.kind, kind_name(r.kind),
                r.payload.size());
    if (r.kind == 0) {
        std::printf("  text:   %s\n", printable(r.text()).c_str());
        std::string src = r.source();
        if (!src.empty()) std::printf("  source: %s\n", printable(src).c_str());
    } else {
        std::printf("  text:   %s\n", printable(r.payload.data(), r.payload.size()).c_str());
    }
    const std::size_t n = r.payload.size();
    // Each row holds 16 bytes under a four-digit hex offset. For a 20-byte payload the rows are
    // 0000 and 0010, and the second row pads its 12 missing bytes with three blanks each, so its
    // text column lines up with the first row's.
    for (std::size_t at = 0; at < n; at += 16) {
        std::printf("  %04zx ", at);
        for (std::size_t i = at; i < at + 16; ++i) {
            if (i < n) {
                std::printf(" %02x", r.payload[i]);
            } else {
                std::printf("   ");
            }
        }
        // The number of bytes actually on this row: 16, except on the last row, e.g. 4 for the row
        // at 16 of a 20-byte payload.
        std::size_t len = n - at < 16 ? n - at : 16;
        std::printf("  |%s|\n", printable(r.payload.data() + at, len).c_str());
    }
}

// main turns these into the exit status: WrongKey gives 3, Failed gives 1.
enum class Dump { Ok, Failed, WrongKey };

// Prints one file.
Dump dump_file(const taq::AuditKey& key, const std::string& path, const std::string& name)
{
    // Looked at without blocking first: a FIFO where the file should be is
    // refused, and a file that may not be read says so.
    if (const std::string why = taq::standin::unreadable_reason(path); !why.empty()) {
        std::fprintf(stderr, "taqaudit: %s\n", why.c_str());
        return Dump::Failed;
    }
    // The key is tested against the file before anything is printed, so a file that does not
    // decipher prints nothing. Unknown, when the file has no record to test with, only warns, and
    // the dump goes on.
    const taq::AuditKeyFit fit = taq::audit_key_fits(key, path, name);
    if (fit == taq::AuditKeyFit::WrongKey) {
        std::fprintf(stderr,
                     "taqaudit: %s: the records do not decipher with this key: it is not the key of the\n"
                     "installation that wrote the file (give the right one with --key), or the file\n"
                     "was renamed (give the name the module gave it with --as). Nothing printed.\n",
                     path.c_str());
        return Dump::WrongKey;
    }
    if (fit == taq::AuditKeyFit::Unknown)
        std::fprintf(stderr, "taqaudit: %s: no text or host record to check the key against\n", path.c_str());
    // The name is passed again here because it enters the cipher; without --as it is empty.
    taq::AuditReader reader(key);
    QxStatus rc = reader.open(path, name);
    if (rc != QX_OK) {
        std::fprintf(stderr, "taqaudit: %s: cannot open (%s)\n", path.c_str(),
                     std::string(qx_status_name(rc)).c_str());
        return Dump::Failed;
    }
    std::printf("== %s\n", path.c_str());
    taq::AuditRecord rec;
    std::size_t count = 0;
    // Records are printed as they are read. The first non-Record result ends the loop, so the
    // records read before a truncation or damage stay printed.
    for (;;) {
        taq::AuditReadResult res = reader.next(rec);
        if (res == taq::AuditReadResult::Record) {
            print_record(rec);
            ++count;
            continue;
        }
        // Standard output is flushed before anything goes to standard error, so when both reach
        // the same terminal or file, the closing line or error follows the records it refers to.
        std::fflush(stdout);
        if (res == taq::AuditReadResult::End) {
            std::printf("== %zu records\n", count);
            return Dump::Ok;
        }
        // Only Truncated is named as such; every other failing result is reported as damaged.
        std::fprintf(stderr, "taqaudit: %s: %s: %s after %zu records\n", path.c_str(),
                     res == taq::AuditReadResult::Truncated ? "truncated" : "damaged", reader.problem().c_str(),
                     count);
        return Dump::Failed;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string base, key_path, as_name;
    std::vector<std::string> files;
    taq::standin::OptionReader opt(argc, argv);
    while (opt.next()) {
        const std::string& a = opt.arg();
        // A value-taking option that lacks its value ends the program with status 2 and the usage
        // text, so the lambda never returns without a value.
        auto value = [&](const char* what) -> std::string {
            if (const char* v = opt.value()) return v;
            std::fprintf(stderr, "taqaudit: %s needs a value\n%s", what, kUsage);
            std::exit(2);
        };
        if (opt.is_help()) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--base") {
            base = value("--base");
        } else if (a == "--key") {
            key_path = value("--key");
        } else if (a == "--as") {
            as_name = value("--as");
        } else if (opt.is_option()) {
            std::fprintf(stderr, "taqaudit: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "taqaudit: no audit file given\n%s", kUsage);
        return 2;
    }
    // --as gives the original name of a single file, so it is refused with two or more files.
    if (!as_name.empty() && files.size() != 1) {
        std::fprintf(stderr, "taqaudit: --as applies to one file only\n");
        return 2;
    }
    base = taq::standin::base_directory(base);
    // The key defaults to config/audit.key under the resolved base, so --key overrides it and
    // --base only moves the default.
    if (key_path.empty()) key_path = base + "/config/audit.key";

    if (const std::string why = taq::standin::unreadable_reason(key_path); !why.empty()) {
        std::fprintf(stderr, "taqaudit: cannot read the audit key: %s\n", why.c_str());
        return 1;
    }
    taq::AuditKey key;
    QxStatus rc = taq::AuditKey::load(key_path, key);
    if (rc != QX_OK) {
        // QX_EINTEGRITY is reported as a key of the wrong size; any other status is reported by
        // its name.
        std::fprintf(stderr, "taqaudit: cannot read the audit key %s (%s)\n", key_path.c_str(),
                     rc == QX_EINTEGRITY ? "not a 32-byte key" : std::string(qx_status_name(rc)).c_str());
        return 1;
    }
    // Every file is tried, even after an earlier one fails. Status 3 is never lowered, and 1 is
    // set only from 0: a wrong key followed by a damaged file still gives 3, a damaged file
    // followed by a wrong key gives 3, and all files read to their end give 0.
    int status = 0;
    for (const std::string& f : files) {
        const Dump d = dump_file(key, f, as_name);
        if (d == Dump::WrongKey) status = 3;
        else if (d == Dump::Failed && status == 0) status = 1;
    }
    return status;
}
