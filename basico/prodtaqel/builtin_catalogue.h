// The module's built-in product catalogue: what the module answers for a
// card when the product database has no answer (or is not there). One table
// per IF code; see docs/product-database.md ("The built-in catalogue") for
// its source and how to change it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace taq::prodtaqel {

struct BuiltinProduct {
    std::string_view issuer;   // the issuer code the host's tables give the product
    int brand;                 // brand id
    int type;                  // product type (1 credit, 2 debit, 3 voucher, 4 private label)
    int subtype;
    int product_if;            // the IF that owns the product
    int brand_class;           // brand class matched by "multibandeira.ini" rules
    int service_code;          // product service code (five digits)
};

// The catalogue of an IF code; empty when the IF has none.
std::span<const BuiltinProduct> builtin_catalogue(int if_code);
// The entry of an issuer code in a catalogue; null when absent.
const BuiltinProduct* find_builtin(std::span<const BuiltinProduct> catalogue, std::string_view issuer);

// The catalogue of an IF code as the seed lines of a product database (see
// prods_schema.h), with one known BIN range per product taken from
// sample_ranges ("low-high" by issuer code, in catalogue order); for sample
// installations and tests.
std::string catalogue_seed(int if_code);

}  // namespace taq::prodtaqel
