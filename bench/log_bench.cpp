// The transaction log's insert, read and update paths; the insert against
// two anchors writing the same bytes: an embedded database (SQLite in WAL
// mode with synchronous=OFF, one autocommit row per record), and the bare
// primitive an insert cannot do without (lock the first byte of the main
// file, query its size, write the complementary and the main record,
// unlock).
//
// Log inserts go to the general daily file with its files cached and
// compare after write off, as the module runs. A daily file holds 89999
// records, so each insert run works on a fresh directory with fewer.
#include "nbibllog/log_internal.h"
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "qx_sync_group.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
namespace fs = std::filesystem;

constexpr int kInserts = 80000;   // per run, below the 89999 NSUs of a daily file
constexpr int kReadRecords = 20000;

// A fresh base directory, made current for the run and removed after it.
class BenchDir {
public:
    BenchDir()
    {
        fs::create_directories("config");
        std::ofstream("config/conflog.ini") << "";
    }

private:
    testsupport::TempWorkDir dir_{"taq-logbench"};
};

std::vector<std::uint8_t> main_record(int tag)
{
    std::vector<std::uint8_t> r(214, 0);
    std::snprintf(reinterpret_cast<char*>(r.data()), 9, "T%07d", tag % 10000000);
    r[29] = 1;
    r[30] = 3;
    std::memcpy(r.data() + 57, "411111******1111", 16);
    std::memcpy(r.data() + 112, "000000001500", 12);
    r[140] = 52;
    std::memcpy(r.data() + 185, "00001234", 8);
    return r;
}

std::unique_ptr<nl::LogDefinition> make_definition(const qx::Clock& clock)
{
    std::unique_ptr<nl::LogDefinition> def;
    if (nl::QX_LogInicializa(clock, def) != QX_OK ||
        nl::QX_LogDefineTipo(def.get(), "dat", 214, "052", 42, 209, [](auto) { return true; }, 52, 57, 20, 0, 0) !=
            QX_OK)
        std::abort();
    return def;
}

void BM_LogInsert(benchmark::State& state)
{
    BenchDir dir;
    qx::SystemClock clock;
    auto def = make_definition(clock);
    auto main = main_record(1);
    std::vector<std::uint8_t> cmp(42, 'c');
    char nsu[8];
    nl::LogOutput out[] = {{2, nsu}, {0, nullptr}};
    // The first insert resolves and creates the files; not measured.
    if (nl::QX_LogInsereCacheV(def.get(), "00001234", "", main, cmp, "", 0, out) != QX_OK) std::abort();
    const std::uint64_t waits_before = def->nsu_mark_waits.load();
    for (auto _ : state) {
        if (nl::QX_LogInsereCacheV(def.get(), "00001234", "", main, cmp, "", 0, out) != QX_OK) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Inserts that waited for the NSU mark's flush (the rest found their
    // block on disk already).
    state.counters["mark_waits"] = static_cast<double>(def->nsu_mark_waits.load() - waits_before);
}
BENCHMARK(BM_LogInsert)->Iterations(kInserts)->Unit(benchmark::kMicrosecond);

// Inserts kReadRecords records; their NSUs.
std::vector<std::string> fill(nl::LogDefinition* def)
{
    const std::vector<std::uint8_t> cmp(42, 'c');
    std::vector<std::string> nsus;
    for (int i = 0; i < kReadRecords; ++i) {
        auto main = main_record(i);
        char nsu[8];
        nl::LogOutput out[] = {{2, nsu}, {0, nullptr}};
        if (nl::QX_LogInsereCacheV(def, "00001234", "", main, cmp, "", 0, out) != QX_OK) std::abort();
        nsus.emplace_back(nsu);
    }
    return nsus;
}

void BM_LogRead(benchmark::State& state)
{
    BenchDir dir;
    qx::SystemClock clock;
    auto def = make_definition(clock);
    const std::vector<std::string> nsus = fill(def.get());
    std::vector<std::uint8_t> rm(214), rc(42);
    std::size_t k = 0;
    for (auto _ : state) {
        if (nl::QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsus[k], "") != QX_OK) {
            state.SkipWithError("read failed");
            break;
        }
        k = (k + 7919) % nsus.size();   // spread over the file
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRead)->Unit(benchmark::kMicrosecond);

// The host answer's read-modify-write of a record (read the pair, change
// it, write it back under one hold of the locks), spread over the file.
void BM_LogUpdate(benchmark::State& state)
{
    BenchDir dir;
    qx::SystemClock clock;
    auto def = make_definition(clock);
    const std::vector<std::string> nsus = fill(def.get());
    std::vector<std::uint8_t> rm(214), rc(42);
    const nl::RecordUpdate answer = [](std::span<std::uint8_t> m, std::span<std::uint8_t>) {
        std::memcpy(m.data() + 124, "00", 2);   // the answer's code
        return true;
    };
    std::size_t k = 0;
    for (auto _ : state) {
        if (nl::QX_LogAtualizaCache(def.get(), "00001234", "", rm, rc, nsus[k], "", 0, answer) != QX_OK) {
            state.SkipWithError("update failed");
            break;
        }
        k = (k + 7919) % nsus.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogUpdate)->Unit(benchmark::kMicrosecond);

void BM_BareLockedAppend(benchmark::State& state)
{
    BenchDir dir;
    const int mfd = ::open("main.dat", O_RDWR | O_CREAT, 0644);
    const int cfd = ::open("cmp.052", O_RDWR | O_CREAT, 0644);
    if (mfd < 0 || cfd < 0) std::abort();
    const auto main = main_record(1);
    const std::vector<std::uint8_t> cmp(42, 'c');
    off_t cend = 0;
    for (auto _ : state) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        struct stat st {};
        if (::fcntl(mfd, F_OFD_SETLK, &fl) != 0 || ::fstat(mfd, &st) != 0 ||
            ::pwrite(cfd, cmp.data(), cmp.size(), cend) != ssize_t(cmp.size()) ||
            ::pwrite(mfd, main.data(), main.size(), st.st_size) != ssize_t(main.size())) {
            state.SkipWithError("bare append failed");
            break;
        }
        cend += off_t(cmp.size());
        fl.l_type = F_UNLCK;
        (void)::fcntl(mfd, F_OFD_SETLK, &fl);   // an unlock of a held lock does not fail
    }
    ::close(mfd);
    ::close(cfd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLockedAppend)->Iterations(kInserts)->Unit(benchmark::kMicrosecond);

// The check value of one 256-byte record alone, of each kind (CRC-32C: with
// the processor's instruction where it has one).
void BM_CheckValue(benchmark::State& state)
{
    const auto kind = static_cast<nl::detail::CheckKind>(state.range(0));
    std::vector<std::uint8_t> rec(256);
    for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<std::uint8_t>(i * 13);
    std::uint64_t index = 1;
    for (auto _ : state) benchmark::DoNotOptimize(nl::detail::check_value(kind, index++, rec));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(kind == nl::detail::CheckKind::crc32c ? "crc32c" : "sha256");
}
BENCHMARK(BM_CheckValue)
    ->Arg(static_cast<int>(nl::detail::CheckKind::crc32c))
    ->Arg(static_cast<int>(nl::detail::CheckKind::sha256))
    ->Unit(benchmark::kNanosecond);

// One sync round as an insert needs it: a record written to the main file,
// the complementary file and the check file, noted with a sync group and
// brought to disk. Beside it, one fdatasync of one file after one write.
void BM_SyncRound(benchmark::State& state)
{
    BenchDir dir;
    const char* names[] = {"main.dat", "cmp.052", "main.dat.chk"};
    int fds[3];
    qx::FileIdentity ids[3];
    for (int k = 0; k < 3; ++k) {
        fds[k] = ::open(names[k], O_RDWR | O_CREAT, 0644);
        if (fds[k] < 0 || qx::file_identity(fds[k], ids[k]) != QX_OK) std::abort();
    }
    qx::SyncGroup group;
    const auto rec = main_record(1);
    off_t at = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            if (::pwrite(fds[k], rec.data(), 64, at) != 64) std::abort();
            group.written(fds[k], ids[k]);
        }
        if (group.sync() != QX_OK) {
            state.SkipWithError("sync failed");
            break;
        }
        at += 64;
    }
    for (int fd : fds) ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncRound)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Fdatasync(benchmark::State& state)
{
    BenchDir dir;
    const int fd = ::open("main.dat", O_RDWR | O_CREAT, 0644);
    if (fd < 0) std::abort();
    const auto rec = main_record(1);
    off_t at = 0;
    for (auto _ : state) {
        if (::pwrite(fd, rec.data(), 64, at) != 64 || ::fdatasync(fd) != 0) {
            state.SkipWithError("fdatasync failed");
            break;
        }
        at += 64;
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fdatasync)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

void BM_SqliteWalInsert(benchmark::State& state)
{
    BenchDir dir;
    sqlite3* db = nullptr;
    check(sqlite3_open("log.db", &db), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                           "CREATE TABLE log(nsu INTEGER PRIMARY KEY, main BLOB NOT NULL, cmp BLOB NOT NULL);",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO log(main, cmp) VALUES(?, ?)", -1, &st, nullptr), db);
    const auto main = main_record(1);
    const std::vector<std::uint8_t> cmp(42, 'c');
    for (auto _ : state) {
        sqlite3_bind_blob(st, 1, main.data(), static_cast<int>(main.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, cmp.data(), static_cast<int>(cmp.size()), SQLITE_STATIC);
        check(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteWalInsert)->Iterations(kInserts)->Unit(benchmark::kMicrosecond);

}  // namespace
