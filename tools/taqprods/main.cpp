// taqprods: makes the switch's product database, seeds it from a readable
// file, lists what it holds and shows how the module classifies a card.

#include "prodtaqel/product_base.h"
#include "prods/lib_taqprods.h"
#include "prods/prods_schema.h"
#include "qx_bytes.h"
#include "options.h"
#include "qx_file.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printed for --help; usage_error points the user to it.
const char kUsage[] =
    "Usage: taqprods [--base DIR] create [SEEDFILE]\n"
    "       taqprods [--base DIR] seed SEEDFILE\n"
    "       taqprods [--base DIR] list products|ranges|companies|groups\n"
    "       taqprods [--base DIR] [--if N] check CARD [ISSUER]\n"
    "\n"
    "The product database is DIR/config/prods/prods.db.\n"
    "create  creates the database and every missing table (an existing\n"
    "        database keeps its rows), then seeds it from SEEDFILE if given.\n"
    "seed    adds or replaces the rows of SEEDFILE, all or nothing. One row a\n"
    "        line ('#' starts a comment); see docs/product-database.md:\n"
    "          brand 1 NAME          product 1 10 11 0 NAME\n"
    "          type 11 1 3           known 1 10 4 4\n"
    "          issuer 1 10 52 001    service 1 10 52001   ...\n"
    "list    prints products, BIN ranges (known, global, per IF), the ranges\n"
    "        of each company, or the company groups.\n"
    "check   shows how the module classifies a card: product record, product\n"
    "        code (database first, then the built-in catalogue). Only the first\n"
    "        9 digits of CARD are used and printed.\n"
    "\n"
    "  --base DIR   switch base directory (default: $TAQEL_DIR, else /Taqel)\n"
    "  --if N       the IF code of the module (default 52)\n"
    "  --help       this text\n"
    "\n"
    "Exit status: 0 done; 1 the database or a file could not be used, or the\n"
    "card is unknown; 2 for a wrong command line.\n";

// Reports a wrong command line on stderr and returns 2, which main returns as the exit code.
int usage_error(const char* what)
{
    std::fprintf(stderr, "taqprods: %s\n(taqprods --help tells more)\n", what);
    return 2;
}

// Loads the whole seed file into text; on failure it names the path and returns false, and callers
// then exit 1.
bool read_seed(const std::string& path, std::string& text)
{
    if (qx::read_file(path, text)) return true;
    std::fprintf(stderr, "taqprods: cannot read %s\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    // Resolved before the options are parsed, so a later --base value replaces it unchanged.
    std::string base = taq::standin::base_directory({});
    // std::atoi gives 0 for a value such as "x", and that 0 is then used as the IF code.
    int if_code = 52;
    std::vector<std::string> args;
    taq::standin::OptionReader opt(argc, argv);
    // Options may come anywhere; every other word, including an unknown dash word, goes into args,
    // so "taqprods --x create" fails with unknown command '--x'.
    while (opt.next()) {
        const std::string& a = opt.arg();
        if (opt.is_help()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--base" || a == "--if") {
            if (!opt.has_value()) return usage_error(("missing value after " + a).c_str());
            if (a == "--base") base = opt.value();
            else if_code = std::atoi(opt.value());
            continue;
        }
        args.push_back(a);
    }
    if (args.empty()) return usage_error("missing command");
    const std::string path = taq::prods::database_path(base);
    const std::string& cmd = args[0];
    std::string error;
    // A database this user may not read is not one that is missing.
    if (cmd == "seed" || cmd == "list" || cmd == "check") {
        // create is left out so that it can still make a database that does not exist yet.
        if (const std::string why = taq::standin::unreadable_reason(path); !why.empty()) {
            std::fprintf(stderr, "taqprods: %s\n", why.c_str());
            return 1;
        }
    }

    if (cmd == "create") {
        // create takes zero or one extra word; the seed is read before the database is touched, so
        // an unreadable seed file leaves nothing created.
        if (args.size() > 2) return usage_error("create takes at most a seed file");
        std::string seed;
        if (args.size() == 2 && !read_seed(args[1], seed)) return 1;
        if (taq::prods::create_database(path, seed, &error) != SQLITE_OK) {
            std::fprintf(stderr, "taqprods: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        // "seeded" appears only when the seed text is non-empty, so an empty seed file reports
        // like no seed at all.
        std::printf("%s: schema level %d%s\n", path.c_str(), taq::prods::kSchemaLevel, seed.empty() ? "" : ", seeded");
        return 0;
    }
    if (cmd == "seed" || cmd == "list") {
        if (args.size() != 2) return usage_error((cmd + " takes one argument").c_str());
        // seed and list stop here with exit 1 instead of opening a path that does not exist.
        if (!qx::path_exists(path)) {
            std::fprintf(stderr, "taqprods: %s does not exist; make it with 'taqprods create'\n", path.c_str());
            return 1;
        }
        sqlite3* db = nullptr;
        if (taq::prods::open_database(path, &db, &error) != SQLITE_OK) {
            std::fprintf(stderr, "taqprods: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        int rc = 0;
        if (cmd == "seed") {
            std::string seed;
            if (!read_seed(args[1], seed)) rc = 1;
            else if (taq::prods::seed_from_text(db, seed, &error) != SQLITE_OK) {
                std::fprintf(stderr, "taqprods: %s: %s (nothing was written)\n", args[1].c_str(), error.c_str());
                rc = 1;
            }
        } else {
            const auto rows = taq::prods::list_rows(db, args[1], &error);
            // Any error text from list_rows, such as one for a table word it does not accept, is
            // treated as a command line error with exit 2, after the database is closed.
            if (!error.empty()) {
                sqlite3_close_v2(db);
                return usage_error(error.c_str());
            }
            for (const std::string& r : rows) std::printf("%s\n", r.c_str());
        }
        sqlite3_close_v2(db);
        return rc;
    }
    if (cmd == "check") {
        if (args.size() < 2 || args.size() > 3) return usage_error("check takes CARD [ISSUER]");
        std::string bin;
        // Every character must be a digit, but only the first kBinWidth are kept; with a width of
        // 9, "4111111111111111" becomes "411111111". An empty CARD passes with an empty BIN.
        for (char c : args[1]) {
            if (c < '0' || c > '9') return usage_error("CARD must be digits");
            if (bin.size() < taq::prods::kBinWidth) bin.push_back(c);
        }
        // Without ISSUER the lookups get an empty issuer, which prints as ''.
        const std::string issuer = args.size() == 3 ? args[2] : "";
        taq::prodtaqel::ProductBase products(base);
        (void)products.InicializaProdutoTaqel(if_code);  // what failed is said below
        // When the database is not open the lookups below still run, and the line shows "nao
        // disponivel" instead of the path.
        std::printf("base de produtos: %s\n", products.database_open() ? path.c_str() : "nao disponivel");
        taq::prodtaqel::ProductRecord r;
        const bool known = products.product_record(issuer, bin, bin, r);
        std::string code;
        // Looked up whether or not a record was found, so a product code can be printed for an
        // unknown BIN.
        const bool has_code = products.product_code(issuer, bin, bin, code);
        namespace rec = taq::prodtaqel::record;
        std::printf("BIN %s emissor '%s': %s\n", bin.c_str(), issuer.c_str(), known ? "conhecido" : "desconhecido");
        // Reads the record at fixed offsets: brand as a 32-bit little-endian value, product and
        // subtype as 16-bit little-endian values, and type and flags as single bytes.
        if (known)
            std::printf("  bandeira %u produto %u tipo %u subtipo %u flags 0x%02x\n",
                        qx::get_le32(r.data() + rec::kBrand), qx::get_le16(r.data() + rec::kProduct), r[rec::kType],
                        qx::get_le16(r.data() + rec::kSubtype), r[rec::kFlags]);
        std::printf("  codigo do produto %s%s\n", code.c_str(), has_code ? "" : " (nenhum)");
        // The exit code depends only on whether the record was found, not on whether a product
        // code was found.
        return known ? 0 : 1;
    }
    // Any other first word ends here with exit code 2.
    return usage_error(("unknown command '" + cmd + "'").c_str());
}
