// The built-in product catalogue (see docs/product-database.md).
#include "prodtaqel/builtin_catalogue.h"

#include <cstdio>

namespace taq::prodtaqel {

namespace {

// Valmoro (IF 52): the three product families of the host's product table
// ("produto_NNN" records: 001 credit, 002 debit, 003 voucher).
constexpr BuiltinProduct kValmoro[] = {
    {"001", 52, 1, 1, 52, 1, 52001},
    {"002", 52, 2, 1, 52, 2, 52002},
    {"003", 52, 3, 1, 52, 3, 52003},
};

// Sample BIN ranges of the catalogue's products, in catalogue order.
constexpr const char* kValmoroSampleRanges[] = {"4 4", "5 5", "6 6"};

}  // namespace

// Only IF 52 has a catalogue. Every other code, including zero and negative ones, gets an empty
// span, and find_builtin finds nothing in an empty span.
std::span<const BuiltinProduct> builtin_catalogue(int if_code)
{
    if (if_code == 52) return kValmoro;
    return {};
}

const BuiltinProduct* find_builtin(std::span<const BuiltinProduct> catalogue, std::string_view issuer)
{
    // Linear search in catalogue order: with a duplicate issuer code the first entry wins, and an
    // empty catalogue gives null.
    for (const BuiltinProduct& p : catalogue)
        if (p.issuer == issuer) return &p;
    return nullptr;
}

std::string catalogue_seed(int if_code)
{
    static constexpr const char* kTypeNames[] = {"", "CREDITO", "DEBITO", "VOUCHER", "PRIVATE LABEL"};
    const auto products = builtin_catalogue(if_code);
    std::string out = "# built-in catalogue of IF " + std::to_string(if_code) + "\n";
    char line[160];
    int product = 0;
    for (const BuiltinProduct& p : products) {
        ++product;
        // Type and subtype are joined into one number; for example, type 1 with subtype 1 gives
        // 11, which the type and product lines carry.
        const int ts = p.type * 10 + p.subtype;
        // Types outside 1..4 get the generic name, so index 0 of the table is never read.
        const char* name = p.type >= 1 && p.type <= 4 ? kTypeNames[p.type] : "PRODUTO";
        // The issuer goes through a precision because a string_view need not end in a NUL. The
        // product number is the entry's 1-based position, and the private-label field is 1 only
        // for type 4.
        std::snprintf(line, sizeof line,
                      "brand %d BANDEIRA %d\ntype %d %d %d\nproduct %d %d %d %d %s\nissuer %d %d %d %.*s\n"
                      "service %d %d %d\n",
                      p.brand, p.brand, ts, p.type, p.subtype, p.brand, product, ts, p.type == 4 ? 1 : 0, name, p.brand,
                      product, p.product_if, static_cast<int>(p.issuer.size()), p.issuer.data(), p.brand, product,
                      p.service_code);
        out += line;
        // Sample ranges exist only for IF 52 and only for as many products as that table holds;
        // product is 1-based, hence product - 1.
        if (if_code == 52 && static_cast<std::size_t>(product) <= std::size(kValmoroSampleRanges)) {
            std::snprintf(line, sizeof line, "known %d %d %s\n", p.brand, product, kValmoroSampleRanges[product - 1]);
            out += line;
        }
    }
    return out;
}

}  // namespace taq::prodtaqel
