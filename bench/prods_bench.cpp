// Product lookups and export appends.
//
// Product lookups: the module-facing layer (ProductBase::product_record:
// layer lock, data-version check, kept answers; on a BIN not asked for
// before: handle lock, bound padding, narrowest known range, product
// description by column name, 10-byte record) against the bare prepared
// statements doing the same two queries on the same database. The database
// is the sample catalogue with 64 more known ranges. BM_LayerLookup asks for
// the cards of a few BIN ranges over and over, as a switch does;
// BM_LayerLookupFirstTime asks for a new BIN every time.
//
// The main loop's check of the attached database every 5 s: with the file
// unchanged since its last check (the usual case: the module's own updates
// go to the journal) ProductBase::maintain costs one stat; changed, the
// file check reads the header and runs a quick check on a connection of its
// own, at several sizes of the database (rows in BIN, 9-digit bounds).
//
// Export appends: ExportLog::export_pair of a 214 + 42-byte pair (group
// lookup cached, file kept open, first-byte lock, append) against the
// transaction log's insert of the same pair, in the same run.
#include "espelho/export_log.h"
#include "nbibllog/nbibllog.h"
#include "prodtaqel/builtin_catalogue.h"
#include "prodtaqel/product_base.h"
#include "prods/lib_taqprods.h"
#include "prods/prods_schema.h"
#include "qx_clock.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace nl = taq::nbibllog;

constexpr int kAppends = 60000;

std::string seed()
{
    std::string s = taq::prodtaqel::catalogue_seed(52);
    for (int i = 0; i < 64; ++i) s += "known 52 1 3" + std::to_string(1000 + i * 13) + " 3" + std::to_string(1000 + i * 13) + "\n";
    return s;
}

struct ProductDb {
    testsupport::TempDir dir;
    ProductDb()
    {
        std::string error;
        if (taq::prods::create_database(taq::prods::database_path(dir.path()), seed(), &error) != SQLITE_OK) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    }
};

const char* const kCards[] = {"411111111", "555544443", "601122223", "310390001"};

void BM_BareLookup(benchmark::State& state)
{
    ProductDb db;
    sqlite3* c = nullptr;
    if (taq::prods::open_database(taq::prods::database_path(db.dir.path()), &c, nullptr) != SQLITE_OK) std::abort();
    sqlite3_stmt *range = nullptr, *desc = nullptr;
    sqlite3_prepare_v2(c,
                       "SELECT BINS_CONHECIDOS.Id_bandeira, BINS_CONHECIDOS.Id_produto, CAST (Bin_superior - "
                       "Bin_inferior As Int) As diff FROM BINS_CONHECIDOS  INNER JOIN Produto ON Produto.Id_produto = "
                       "BINS_CONHECIDOS.Id_Produto AND Produto.Id_Bandeira = BINS_CONHECIDOS.Id_Bandeira  WHERE "
                       "Bin_inferior <= ? AND Bin_superior >= ?  ORDER BY diff LIMIT 1;",
                       -1, &range, nullptr);
    sqlite3_prepare_v2(c,
                       "SELECT Produto.* , Tipo_Subtipo_Prod.Id_Tipo AS tipo, Tipo_Subtipo_Prod.Id_Subtipo AS subtipo, "
                       "Bandeira.Criado_pelo_usuario as bandeira_criada_pelo_usuario FROM Produto, Tipo_Subtipo_Prod, "
                       "Bandeira WHERE Produto.Id_Bandeira = ? AND Produto.Id_Produto = ? AND Produto.Id_TipoSubTipo = "
                       "Tipo_Subtipo_Prod.Id_TipoSubTipo AND Bandeira.Id_Bandeira = Produto.Id_Bandeira",
                       -1, &desc, nullptr);
    if (!range || !desc) std::abort();
    std::size_t i = 0;
    long found = 0;
    for (auto _ : state) {
        const char* card = kCards[i++ % std::size(kCards)];
        sqlite3_bind_text(range, 1, card, 9, SQLITE_STATIC);
        sqlite3_bind_text(range, 2, card, 9, SQLITE_STATIC);
        if (sqlite3_step(range) == SQLITE_ROW) {
            sqlite3_bind_int(desc, 1, sqlite3_column_int(range, 0));
            sqlite3_bind_int(desc, 2, sqlite3_column_int(range, 1));
            if (sqlite3_step(desc) == SQLITE_ROW) found += sqlite3_column_int(desc, 8);
            sqlite3_reset(desc);
        }
        sqlite3_reset(range);
    }
    benchmark::DoNotOptimize(found);
    sqlite3_finalize(range);
    sqlite3_finalize(desc);
    sqlite3_close_v2(c);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLookup);

void BM_LayerLookup(benchmark::State& state)
{
    ProductDb db;
    taq::prodtaqel::ProductBase base(db.dir.path());
    if (!base.InicializaProdutoTaqel(52) || !base.database_open()) std::abort();
    std::size_t i = 0;
    taq::prodtaqel::ProductRecord r;
    long found = 0;
    for (auto _ : state) {
        const char* card = kCards[i++ % std::size(kCards)];
        found += base.product_record("", card, card, r);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayerLookup);

// Every lookup a BIN not asked for before: the layer's statements every time.
void BM_LayerLookupFirstTime(benchmark::State& state)
{
    ProductDb db;
    taq::prodtaqel::ProductBase base(db.dir.path());
    if (!base.InicializaProdutoTaqel(52) || !base.database_open()) std::abort();
    long n = 0, found = 0;
    char card[16];
    taq::prodtaqel::ProductRecord r;
    for (auto _ : state) {
        std::snprintf(card, sizeof card, "4%08ld", n++ % 100000000);
        found += base.product_record("", card, card, r);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayerLookupFirstTime);

void BM_MaintainUnchanged(benchmark::State& state)
{
    ProductDb db;
    taq::prodtaqel::ProductBase base(db.dir.path());
    if (!base.InicializaProdutoTaqel(52) || !base.database_open()) std::abort();
    (void)base.maintain();  // the first check reads the file
    for (auto _ : state) benchmark::DoNotOptimize(base.maintain());
    if (!base.database_open()) std::abort();
}
BENCHMARK(BM_MaintainUnchanged)->Unit(benchmark::kMicrosecond);

void BM_FileCheckChanged(benchmark::State& state)
{
    ProductDb db;
    const std::string path = taq::prods::database_path(db.dir.path());
    sqlite3* c = nullptr;
    if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) std::abort();
    sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, "INSERT INTO BIN (Id_Bandeira, Id_Produto, Bin_inferior, Bin_superior) VALUES(52, 1, ?, ?)", -1,
                       &st, nullptr);
    for (long i = 0; i < state.range(0); ++i) {
        char low[16], high[16];
        std::snprintf(low, sizeof low, "%09ld", 100000000 + i * 100);
        std::snprintf(high, sizeof high, "%09ld", 100000000 + i * 100 + 99);
        sqlite3_bind_text(st, 1, low, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, high, -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(c, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(c);
    for (auto _ : state)
        if (!taq::prods::check_database_file(path, true).empty()) std::abort();
    state.counters["file_kB"] = double(std::filesystem::file_size(path)) / 1024;
}
BENCHMARK(BM_FileCheckChanged)->Arg(1000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A base directory with the export on and company 00001234 known.
struct ExportDir {
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd{dir.path()};
    ExportDir()
    {
        dir.write("config/conflog.ini", "");
        dir.write("config/taqel.ini", "[EspelhoLog]\r\nGeraEspelhoLog=1\r\n");
        std::string cnf(689, '\0');
        cnf[0] = static_cast<char>(272 & 0xff);
        cnf[1] = static_cast<char>(272 >> 8);
        dir.write("config/00001234.cnf", cnf);
    }
};

std::vector<std::uint8_t> main_record()
{
    std::vector<std::uint8_t> r(214, 0);
    std::memcpy(r.data(), "T0000001", 8);
    r[29] = 1;
    r[30] = 3;
    std::memcpy(r.data() + 57, "411111******1111", 16);
    r[140] = 52;
    std::memcpy(r.data() + 185, "00001234", 8);
    return r;
}

void BM_LogInsertPair(benchmark::State& state)
{
    ExportDir dir;
    qx::SystemClock clock;
    std::unique_ptr<nl::LogDefinition> def;
    if (nl::QX_LogInicializa(clock, def) != QX_OK ||
        nl::QX_LogDefineTipo(def.get(), "dat", 214, "052", 42, 209, [](auto) { return true; }, 52, 57, 20, 0, 0) !=
            QX_OK)
        std::abort();
    auto main = main_record();
    std::vector<std::uint8_t> cmp(42, 'c');
    char nsu[8];
    nl::LogOutput out[] = {{2, nsu}, {0, nullptr}};
    if (nl::QX_LogInsereCacheV(def.get(), "00001234", "", main, cmp, "", 0, out) != QX_OK) std::abort();
    for (auto _ : state)
        if (nl::QX_LogInsereCacheV(def.get(), "00001234", "", main, cmp, "", 0, out) != QX_OK) {
            state.SkipWithError("insert failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInsertPair)->Iterations(kAppends)->Unit(benchmark::kMicrosecond);

void BM_ExportAppend(benchmark::State& state)
{
    ExportDir dir;
    qx::SystemClock clock;
    taq::espelho::ExportLog log(clock);
    auto main = main_record();
    std::vector<std::uint8_t> cmp(42, 'c');
    std::vector<nl::ExportRange> ranges{{0, 42}};
    nl::ExportOperation op;
    op.insert = true;
    op.network = 52;
    op.date = "20260307";
    op.company = "00001234";
    op.nsu = "000001";
    op.main = main;
    op.complement = cmp;
    op.ranges = ranges;
    if (log.export_pair(op) != QX_OK) std::abort();
    for (auto _ : state)
        if (log.export_pair(op) != QX_OK) {
            state.SkipWithError("append failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExportAppend)->Iterations(kAppends)->Unit(benchmark::kMicrosecond);

}  // namespace
