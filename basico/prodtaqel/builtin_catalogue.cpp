// The built-in product catalogue (see docs/product-catalogue.md).
#include "prodtaqel/builtin_catalogue.h"

namespace taq::prodtaqel {

namespace {

// Valmoro (IF 52): the three product families of the host's product table
// ("produto_NNN" records: 001 credit, 002 debit, 003 voucher).
constexpr BuiltinProduct kValmoro[] = {
    {"001", 52, 1, 1, 52, 1, 52001},
    {"002", 52, 2, 1, 52, 2, 52002},
    {"003", 52, 3, 1, 52, 3, 52003},
};

}  // namespace

std::span<const BuiltinProduct> builtin_catalogue(int if_code)
{
    if (if_code == 52) return kValmoro;
    return {};
}

const BuiltinProduct* find_builtin(std::span<const BuiltinProduct> catalogue, std::string_view issuer)
{
    for (const BuiltinProduct& p : catalogue)
        if (p.issuer == issuer) return &p;
    return nullptr;
}

}  // namespace taq::prodtaqel
