// Reading per-company table files key by key: the INI layer must answer from
// its parsed form, not by reading the file again.
#include "qx_inifile.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string make_table_file(const testsupport::TempDir& dir, int sections, int keys)
{
    std::string path = dir.file("taq_ini_bench.ini");
    std::ofstream out(path, std::ios::binary);
    for (int s = 0; s < sections; ++s) {
        out << "[tabela" << s << "]\r\n";
        for (int k = 0; k < keys; ++k) out << "registro" << k << "=" << std::string(60, 'A' + k % 26) << "   \r\n";
    }
    return path;
}

void BM_GetStringFromLargeFile(benchmark::State& state)
{
    testsupport::TempDir dir("taq-inibench");
    std::string path = make_table_file(dir, 20, static_cast<int>(state.range(0)));
    qx::ini::clear_cache();
    int k = 0;
    for (auto _ : state) {
        std::string key = "registro" + std::to_string(k++ % state.range(0));
        benchmark::DoNotOptimize(qx::ini::get_string(path, "tabela19", key, "", 256));
    }
}
BENCHMARK(BM_GetStringFromLargeFile)->Arg(100)->Arg(2000);

}  // namespace
