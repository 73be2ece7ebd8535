// The table-load parsers on arbitrary bytes: the setup data (as accumulated
// over the setup pages), an insurance page and the working-key field of the
// opening answer. Nothing may read past the data; whatever a parser accepts
// must be within its limits.
#include "tables/load_records.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "table_load_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    taq::LoadTables setup;
    const std::string error = taq::ProcessaTabelaSetup(bytes, setup);
    const taq::LoadCounters& c = setup.counts;
    // Each record takes at least 6 bytes (code and data of the shortest
    // kind), so the counters can never pass what the data could hold.
    const int records = c.products + c.aids + c.cakeys + c.ranges + c.trn_params + c.dukpt + c.tags + c.trn_products;
    check(static_cast<std::size_t>(records) * 6 <= size, "more records than the data can hold");
    check(error.empty() || error.rfind("Erro", 0) == 0, "an error without its log text");

    taq::LoadTables insurance;
    if (taq::cargaTabelaSeguro(bytes, insurance).empty())
        check(5 + 22 * static_cast<std::size_t>(insurance.counts.insurance) <= size, "plans past the page");

    const taq::WorkingKeysResult keys = taq::parse_working_keys(bytes);
    check(keys.kept.size() <= taq::kMaxWorkingKeys, "more working keys than the table holds");
    for (const std::string& k : keys.kept) check(k.size() == taq::kWorkingKeyLength, "working key of a wrong size");
    check(keys.kept.size() + static_cast<std::size_t>(keys.not_handled + keys.invalid + keys.dropped) <= 9,
          "more than 9 entries examined");
    return 0;
}
