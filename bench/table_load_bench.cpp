// A full table set as the host sends it (hundreds of products and BIN
// ranges, tens of AIDs and CA keys, insurance plans), parsed from its pages
// and published: the tables file written, read back and checked, the EMV
// parameter files built and the file renamed into place. The figure of
// interest is the time per load (the target is well under 50 ms).
#include "tables/table_load.h"
#include "tables/table_set.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

namespace {

void BM_ParseAndPublishFullTableSet(benchmark::State& state)
{
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd(dir.path());
    const taq::tableset::TableSet set =
        taq::tableset::sample({.products = 300, .ranges_per_product = 3, .aids = 40, .cakeys = 40, .plans = 100});
    const std::vector<std::string> setup_pages = taq::tableset::setup_pages(set);
    const std::vector<std::string> insurance_pages = taq::tableset::insurance_pages(set);
    std::size_t bytes = 0;
    for (const std::string& p : setup_pages) bytes += p.size();
    std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    taq::emv::EmvRequest emv;
    emv.company = "EMPRESA1";
    emv.today = now;
    std::size_t products = 0;
    for (auto _ : state) {
        taq::LoadTables load;
        std::string buffer;
        for (const std::string& p : setup_pages) buffer += p;
        if (!taq::ProcessaTabelaSetup(buffer, load).empty()) state.SkipWithError("setup refused");
        for (const std::string& p : insurance_pages)
            if (!taq::cargaTabelaSeguro(p, load).empty()) state.SkipWithError("insurance refused");
        std::unique_ptr<taq::CompanyTables> tables;
        std::string outcome;
        if (taq::publish_load("EMPRESA1", load, now, emv, tables, outcome) != 1) state.SkipWithError(outcome.c_str());
        products = tables ? tables->products.count() : 0;
        // Each round publishes different tables, so the EMV file is rewritten.
        std::remove("config/empresas/EMPRESA1/TAB_0052.emv");
    }
    state.counters["setup_pages"] = static_cast<double>(setup_pages.size());
    state.counters["setup_bytes"] = static_cast<double>(bytes);
    state.counters["products"] = static_cast<double>(products);
}
BENCHMARK(BM_ParseAndPublishFullTableSet)->Unit(benchmark::kMillisecond);

}  // namespace
