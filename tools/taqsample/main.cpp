// taqsample: lays out a sample switch installation (a base directory with the
// configuration files the module reads at start-up) for the demo and for
// trying the module by hand.
#include "qx_clock.h"
#include "qx_file.h"
#include "qx_inifile.h"
#include "options.h"
#include "rot_arqs/comuniccnf.h"
#include "tables/sample_installation.h"
#include "prodtaqel/builtin_catalogue.h"
#include "prods/lib_taqprods.h"
#include "prods/prods_schema.h"
#include "tables/table_set.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints the help text to the given stream; main passes stdout for a help request, which exits 0,
// and stderr after a command-line error, which exits 2.
void usage(std::FILE* out)
{
    std::fputs("usage: taqsample [--force] BASEDIR\n"
               "       taqsample [--replace] [--without-tables] --company CODE --establishment DIGITS\n"
               "                 [--host-timeout SECONDS] BASEDIR\n"
               "       (--base BASEDIR may stand for BASEDIR, as in the other tools)\n"
               "       taqsample --table-set FILE [--broken KIND]\n"
               "Creates a sample installation of the switch for the Valmoro module below BASEDIR:\n"
               "  config/audit.ini        audit on for module 52\n"
               "  config/TaqelCfg.ini     a multi-company switch (its companies are the\n"
               "                          company files), table loads allowed\n"
               "  config/valmoro.ini      establishment codes of the sample companies\n"
               "  config/bandeiras.ini    card-brand mode off\n"
               "  config/CODE.cnf         configuration of the companies EMPRESA1 and EMPRESA2\n"
               "  config/valmoro/CODE/valmoro.ini  their tables: products 001 credit (cards\n"
               "                          4... and 51... to 55...) and 002 debit (cards\n"
               "                          411111... and 511111...), transactions, one chip\n"
               "                          application and key per product\n"
               "  aplic.win/comuniccnf.bin  the switch's communication configuration (scrambled)\n"
               "  audit/, tmp/, erro/     working folders\n"
               "An existing file is left as it is unless --force is given.\n"
               "\n"
               "With --company CODE --establishment DIGITS, adds only that company (CODE:\n"
               "8 characters) with its establishment code (DIGITS: 1 to 15 digits) to an\n"
               "existing or new BASEDIR: its config/CODE.cnf, its tables and its [CODE]\n"
               "section in config/valmoro.ini (and config/TaqelCfg.ini when the base has\n"
               "none, so that the switch's tools list the company). A company that\n"
               "already exists there is refused and left as it is; --replace (or --force)\n"
               "rewrites it with the establishment code given. --host-timeout gives the\n"
               "company's host time-out (1 to 999 seconds; default 30): how long the\n"
               "module waits for the host's answer to one of its transactions before it\n"
               "answers the PDV \"Servico indisp.\" and reverses the transaction. With\n"
               "--without-tables the company gets no tables file: like a fresh\n"
               "installation, it loads its tables from the host.\n"
               "\n"
               "With --table-set FILE, writes the sample tables as a table set for\n"
               "taqhost --tables (one record per line: table code and data; V the\n"
               "insurance version, P the insurance plans). --broken makes a set the module\n"
               "must refuse: missing-insurance (no insurance plan), bad-tags (an EMV tag\n"
               "list longer than 99), denied-page (the host denies setup page 2 with code\n"
               "05), bad-page-numbers (setup page 2 is numbered 3 every time it is sent), or\n"
               "one the module must recover from: bad-page-number (setup page 2 is numbered\n"
               "3 the first time it is sent). denied-page and the bad-page kinds set the page\n"
               "size to 500, so that there are pages enough.\n"
               "\n"
               "Exit code: 0 when done; 1 when a file cannot be written or the company\n"
               "already exists; 2 when the command line is wrong.\n",
               out);
}

// Writes data to base/rel unless the file already exists and force is false; a kept file counts as
// success. For base "/b" and rel "config/audit.ini", the path is "/b/config/audit.ini" and the
// folder created first is "/b/config". The "kept"/"written" words are padded to one width so the
// output lines up with report.
bool write(const std::string& base, const std::string& rel, const std::string& data, bool force)
{
    std::string path = base + "/" + rel;
    if (!force && qx::path_exists(path)) {
        std::printf("kept     %s\n", rel.c_str());
        return true;
    }
    // The path always holds the '/' added just above, so rfind finds a slash and the parent folder
    // is everything before the last one.
    std::string dir = path.substr(0, path.rfind('/'));
    // The folders are made before the write, and the write only runs when they succeed; either
    // failure returns false, and main's ok chain then skips every later step.
    if (qx::make_dirs(dir) != QX_OK || qx::write_file_atomic(path, data) != QX_OK) {
        std::fprintf(stderr, "taqsample: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("written  %s\n", rel.c_str());
    return true;
}

// Passed as the progress callback to the library calls that write company and switch files, so
// their output matches the format of write; "kept   " is padded to the width of "written".
void report(const std::string& rel, bool written)
{
    std::printf("%s  %s\n", written ? "written" : "kept   ", rel.c_str());
}

// What of company code already exists below base, as "file" or
// "file [SECTION] ..." texts; empty when nothing does.
std::vector<std::string> existing_parts(const std::string& base, const std::string& code)
{
    // Each entry names one part of the company already present: its .cnf file, its tables file or
    // its establishment code in config/valmoro.ini.
    std::vector<std::string> found;
    for (const std::string& rel : {"config/" + code + ".cnf", "config/valmoro/" + code + "/valmoro.ini"})
        if (qx::path_exists(base + "/" + rel)) found.push_back(rel);
    // The shared valmoro.ini is found by name regardless of letter case; a missing file, a missing
    // section, or an empty CodigoEstabelecimento adds no entry.
    const std::string estab =
        qx::ini::get_string(qx::find_file_nocase(base + "/config/valmoro.ini"), code, "CodigoEstabelecimento", "", 64);
    if (!estab.empty())
        found.push_back("config/valmoro.ini [" + code + "] CodigoEstabelecimento=" + estab);
    return found;
}

// The tables of the installation's companies: the sample tables, with
// debit ranges of their own inside the credit ones (the product database
// holds one product per range, and would keep only the credit one of a
// range both share) and one chip application and certification authority
// key per product (the chip tables are made at each load and need them).
// A debit request keeps finding debit: the walk takes the first product
// whose type fits the card type.
taq::sample::SampleTables installation_tables()
{
    taq::sample::SampleTables t = taq::sample::sample_tables();
    for (auto& [key, value] : t.records) {
        // Each value is product code 002 followed by the low and high bounds of its range:
        // 4111110000 to 4111119999, and 5111110000 to 5111119999.
        if (key == "range_002") value = "002" "4111110000" "4111119999";
        if (key == "range_004") value = "002" "5111110000" "5111119999";
    }
    // Adds one chip application and one certification authority key for each of products 001 and
    // 002.
    t.records.emplace_back("aid_001", taq::tableset::sample_aid(1, 1, 7));
    t.records.emplace_back("aid_002", taq::tableset::sample_aid(2, 2, 7));
    t.records.emplace_back("cakey_001", taq::tableset::sample_cakey(1));
    t.records.emplace_back("cakey_002", taq::tableset::sample_cakey(2));
    // The counts of chip applications and keys are set to 2 so that they agree with the two
    // records of each kind appended above.
    for (auto& [key, count] : t.counts)
        if (key == "numeroaid" || key == "numerocakey") count = 2;
    return t;
}

// Refuses a company that check_company rejects, then hands the writing to the library with the
// local time, the force flag, the report callback and the installation tables. main passes force
// true for a single --company, because it has already handled an existing company, and the user's
// --force for the default companies.
bool add_company(const std::string& base, const taq::sample::SampleCompany& c, bool force)
{
    const std::string why = taq::sample::check_company(c);
    if (!why.empty()) {
        std::fprintf(stderr, "taqsample: company %s: %s\n", c.code.c_str(), why.c_str());
        return false;
    }
    const QxStatus st =
        taq::sample::add_company(base, c, qx::SystemClock().local(), force, report, installation_tables());
    if (st != QX_OK) {
        std::fprintf(stderr, "taqsample: cannot write company %s below %s (%s)\n", c.code.c_str(), base.c_str(),
                     std::string(qx_status_name(st)).c_str());
        return false;
    }
    return true;
}

// Writes config/TaqelCfg.ini through the library. With force false, an existing file is kept, so
// adding one company writes it only into a base that has none.
bool switch_configuration(const std::string& base, bool force)
{
    const QxStatus st = taq::sample::write_switch_configuration(base, force, report);
    if (st != QX_OK) {
        std::fprintf(stderr, "taqsample: cannot write %s/config/TaqelCfg.ini (%s)\n", base.c_str(),
                     std::string(qx_status_name(st)).c_str());
        return false;
    }
    return true;
}

}  // namespace

// The product database of the sample installation: the built-in catalogue
// with a BIN range per product.
static bool make_product_database(const std::string& base, bool force)
{
    // An existing database is kept unless force is given; create_database reports failure with a
    // non-zero result and fills error with the reason.
    const std::string path = taq::prods::database_path(base);
    if (qx::path_exists(path) && !force) return true;
    std::string error;
    if (taq::prods::create_database(path, taq::prodtaqel::catalogue_seed(52), &error) != 0) {
        std::fprintf(stderr, "taqsample: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

int main(int argc, char** argv)
{
    // The loop below sets these. A bare argument and --base both name BASEDIR; giving the same
    // directory twice is accepted, but two different ones exit 2.
    bool force = false, replace = false, without_tables = false;
    const char* table_set = nullptr;
    std::string broken;
    std::string base;
    const char* company = nullptr;
    const char* establishment = nullptr;
    const char* host_timeout = nullptr;
    taq::standin::OptionReader opt(argc, argv);
    while (opt.next()) {
        const std::string& a = opt.arg();
        if (opt.is_help()) {
            usage(stdout);
            return 0;
        }
        if (a == "--force") force = true;
        else if (a == "--replace") replace = true;
        else if (a == "--without-tables") without_tables = true;
        else if (a == "--table-set" && opt.has_value()) table_set = opt.value();
        else if (a == "--broken" && opt.has_value()) broken = opt.value();
        else if (a == "--company" && opt.has_value()) company = opt.value();
        else if (a == "--establishment" && opt.has_value()) establishment = opt.value();
        else if (a == "--host-timeout" && opt.has_value()) host_timeout = opt.value();
        else if (a == "--base" && opt.has_value()) {
            const std::string given = opt.value();
            if (!base.empty() && base != given) {
                std::fprintf(stderr, "taqsample: one BASEDIR only, not %s and also %s\n", base.c_str(), given.c_str());
                usage(stderr);
                return 2;
            }
            base = given;
        }
        else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "taqsample: unknown option or missing value: %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
        else if (base.empty() || base == a) base = a;
        else {
            std::fprintf(stderr, "taqsample: one BASEDIR only, not also %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // The table-set mode is handled before the BASEDIR checks, so it needs no BASEDIR and ignores
    // --force, --company and the other installation options.
    if (table_set != nullptr) {
        taq::tableset::TableSet set = taq::tableset::sample();
        if (broken == "missing-insurance") {
            set.plans.clear();
        } else if (broken == "bad-tags") {
            // The appended record holds a 100-character tag list, one more than the limit of 99
            // named in the usage, so the module must refuse the set.
            set.records.push_back("7" "003" "100" + std::string(100, 'F') + "000");
        } else if (broken == "bad-page-number" || broken == "bad-page-numbers") {
            // Both bad-page kinds renumber setup page 2 with a page size of 500. bad-page-numbers
            // also sets bad_page_times to 999 so that every sending is wrong; bad-page-number
            // keeps the set's own count.
            set.page_size = 500;
            set.bad_page_number = 2;
            if (broken == "bad-page-numbers") set.bad_page_times = 999;
        } else if (broken == "denied-page") {
            set.page_size = 500;
            set.denied_page = 2;
            set.denied_code = "05";
        } else if (!broken.empty()) {
            std::fprintf(stderr,
                         "taqsample: --broken takes missing-insurance, bad-tags, denied-page, bad-page-numbers or "
                         "bad-page-number, not %s\n",
                         broken.c_str());
            return 2;
        }
        if (taq::tableset::write_file(table_set, set) != QX_OK) {
            std::fprintf(stderr, "taqsample: cannot write %s\n", table_set);
            return 1;
        }
        std::printf("written  %s (%zu setup records, %zu insurance plans)\n", table_set, set.records.size(),
                    set.plans.size());
        return 0;
    }
    // Comparing the two null tests with != refuses exactly one of --company and --establishment
    // given without the other.
    if (base.empty() || (company == nullptr) != (establishment == nullptr)) {
        std::fprintf(stderr, "taqsample: %s\n",
                     base.empty() ? "BASEDIR is missing" : "--company and --establishment go together");
        usage(stderr);
        return 2;
    }
    // Outside the single-company mode, an existing installation is rewritten with --force, so
    // --replace alone is refused.
    if (replace && company == nullptr) {
        std::fprintf(stderr, "taqsample: --replace goes with --company (for a whole installation: --force)\n");
        return 2;
    }
    if (host_timeout && company == nullptr) {
        std::fprintf(stderr, "taqsample: --host-timeout goes with --company\n");
        return 2;
    }
    if (company) {
        taq::sample::SampleCompany c = taq::sample::company_for(company, establishment);
        if (host_timeout) {
            // The first-character test refuses text that does not start with a digit, such as
            // "+30" or "-5"; an empty value fails it as well, because its first character is '\0'.
            const std::optional<long> seconds = taq::standin::bounded_number(host_timeout, 1, 999);
            if (*host_timeout < '0' || *host_timeout > '9' || !seconds) {
                std::fprintf(stderr, "taqsample: --host-timeout needs a number of seconds from 1 to 999, not \"%s\"\n",
                             host_timeout);
                return 2;
            }
            // A value between 1 and 999 always fits in 16 bits.
            c.host_timeout = static_cast<std::uint16_t>(*seconds);
        }
        // The check runs after the time-out has been set, and a refusal here exits 2 as a
        // command-line error; the same check inside add_company would exit 1.
        if (const std::string why = taq::sample::check_company(c); !why.empty()) {
            std::fprintf(stderr, "taqsample: company %s: %s\n", company, why.c_str());
            return 2;
        }
        // Whether the company exists is settled before any file is written, so a refusal leaves
        // the base untouched and lists each part found.
        const std::vector<std::string> existing = existing_parts(base, c.code);
        if (!existing.empty() && !replace && !force) {
            std::fprintf(stderr, "taqsample: company %s already exists in %s; nothing was changed:\n", company,
                         base.c_str());
            for (const std::string& e : existing) std::fprintf(stderr, "  %s\n", e.c_str());
            std::fprintf(stderr, "Give --replace to rewrite it with establishment %s.\n", establishment);
            return 1;
        }
        // Force is true because an existing company is only reached here with --replace or
        // --force. If writing the company fails, the switch configuration is not attempted.
        if (!add_company(base, c, true) || !switch_configuration(base, false)) return 1;
        // The tables file that add_company has just written is deleted again, so the company
        // starts without tables; a failed deletion exits 1.
        if (without_tables) {
            const std::string tables = base + "/config/valmoro/" + c.code + "/valmoro.ini";
            if (::unlink(tables.c_str()) != 0) {
                std::fprintf(stderr, "taqsample: cannot remove %s\n", tables.c_str());
                return 1;
            }
            std::printf("removed  config/valmoro/%s/valmoro.ini (the tables come from the host)\n", c.code.c_str());
        }
        // "replaced" is printed whenever any part of the company existed before, even if that was
        // only its valmoro.ini section.
        std::printf("company %s %s in %s\n", company, existing.empty() ? "added" : "replaced", base.c_str());
        return 0;
    }
    // Each step runs only while every earlier one succeeded. The order is the base folder, audit,
    // switch configuration, brands, log mirror, product database, communication file, companies
    // and working folders; a failure still reaches the exit with code 1.
    bool ok = qx::make_dirs(base) == QX_OK;
    // The configuration files are written with CRLF line endings.
    ok = ok && write(base, "config/audit.ini",
                     "[Geral]\r\nDiretorioAudit=/taqel/./audit\r\nEstadoPadraoAudit=1\r\n"
                     "[ControleAudit]\r\n52=1\r\n",
                     force);
    ok = ok && switch_configuration(base, force);
    ok = ok && write(base, "config/bandeiras.ini", "[Geral]\r\nHabilitaBandeira=0\r\n", force);
    ok = ok && write(base, "config/taqel.ini", "[EspelhoLog]\r\nGeraEspelhoLog=1\r\n", force);
    ok = ok && make_product_database(base, force);
    // The communication configuration is stored scrambled; because it goes through write, an
    // existing file is kept unless --force is given.
    ok = ok && write(base, "aplic.win/comuniccnf.bin",
                     taq::comuniccnf_scramble("[052]\r\nnomecurtoimutavel=VALMORO\r\n"), force);
    // The default companies are written with the user's force flag, so an existing company's files
    // are kept unless --force is given.
    for (const auto& c : taq::sample::default_companies()) ok = ok && add_company(base, c, force);
    // The working folders are created whatever force is, since they hold no sample data.
    for (const char* d : {"audit", "tmp", "erro"}) ok = ok && qx::make_dirs(base + "/" + d) == QX_OK;
    if (!ok) return 1;
    std::printf("sample installation ready in %s\n", base.c_str());
    return 0;
}
