// What a terminal's undo and a cancellation's lookup of its sale cost on a
// day of 1,000, 90,000 and 1,000,000 records: through the module's log index
// and, beside it, by reading the day backwards record by record as the
// lookups did before the index; and what a start of the module costs on the
// same days (the start-up scan that rebuilds the index, and the first
// lookup after it).
//
// The log is of the kind whose files hold 1,000,000 NSUs ([LogFlex]
// HabilitaModo1M=1; the largest day is 999,000 records, as the first slot
// and the last NSUs of such a file are not handed out), written through the
// module's insert path without syncing. The terminal looked up made the day's first sale and none after
// it, and the cancellation names that sale's host NSU: the worst case for
// reading backwards, which reads the whole day. Filling the 1,000,000-record
// day takes some seconds and about 300 MB of disk under $TMPDIR.
#include "lifecycle/lifecycle.h"
#include "pdv/abre_pdv.h"
#include "qx_clock.h"
#include "tables/sample_installation.h"
#include "temp_dir.h"
#include "testutil/request_test_util.h"
#include "testutil/test_ports.h"
#include "txlog/txlog.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace nl = taq::nbibllog;
namespace txrec = taq::txrec;

constexpr const char* kCompany = "EMPRESA1";
constexpr const char* kEarly = "TERMEARL";
constexpr const char* kDay = "1212";
const std::string kEarlyDoc = taq::aligned_document("100000000");

// A sample installation whose log holds a day of n records; kept for every
// benchmark of that size.
struct Day {
    testsupport::TempDir dir;
    qx::ManualClock clock;
    taq::InProcessPdvChannel pdv;
    taq::InProcessHostChannel host;
    std::unique_ptr<taq::testing::TestModule> m;
    bool ok = false;

    explicit Day(int n)
    {
        testsupport::ScopedChdir cd{dir.path()};
        clock.set_local(2026, 12, 12, 10, 0, 0);
        std::tm t = clock.local();
        for (const auto& c : taq::sample::default_companies())
            if (taq::sample::add_company(".", c, t, true) != QX_OK) return;
        std::ofstream("config/conflog.ini", std::ios::app) << "\n[LogFlex]\nHabilitaModo1M=1\n";
        m = std::make_unique<taq::testing::TestModule>(taq::Environment{clock, pdv, host});
        if (!taq::define_transaction_log(*m)) return;
        for (int i = 0; i < n; ++i) {
            m->current.clear();
            m->out.clear();
            auto rec = std::span<std::uint8_t>(m->current.main);
            char terminal[16];
            std::snprintf(terminal, sizeof terminal, "TERM%04d", i % 1000);
            txrec::set_text(rec, txrec::terminal, i == 0 ? kEarly : terminal);
            txrec::set_byte(rec, txrec::trn_code, 56);
            txrec::set_byte(rec, txrec::status, txrec::kStatusFinal);
            txrec::set_byte(rec, txrec::module_number, taq::kModuleNumber);
            txrec::set_text(rec, txrec::company, kCompany);
            txrec::set_text(rec, txrec::establishment, "000000000001234");
            txrec::set_text(rec, txrec::host_nsu, std::to_string(100000000 + i));
            txrec::set_text(rec, txrec::amount, "000000001500");
            if (taq::log_insert_current(*m) != QX_OK) return;
        }
        m->current.clear();
        ok = true;
    }
};

Day& day_of(benchmark::State& state)
{
    static std::map<int, std::unique_ptr<Day>> days;
    const int n = static_cast<int>(state.range(0));
    auto& d = days[n];
    if (!d) d = std::make_unique<Day>(n);
    if (!d->ok) state.SkipWithError("the day could not be written");
    return *d;
}

void BM_UndoIndex(benchmark::State& state)
{
    Day& d = day_of(state);
    testsupport::ScopedChdir cd{d.dir.path()};
    taq::TxRecordPair rec;
    // The first lookup places the records written since the last one.
    (void)d.m->log_index.last_of_terminal(d.m->log.get(), kCompany, kEarly, kDay, rec.main, rec.extra);
    for (auto _ : state) {
        if (d.m->log_index.last_of_terminal(d.m->log.get(), kCompany, kEarly, kDay, rec.main, rec.extra) !=
            taq::LogIndex::Found::record)
            state.SkipWithError("not found");
    }
    state.counters["index_MB"] = static_cast<double>(d.m->log_index.figures().bytes) / 1e6;
}

void BM_UndoByReading(benchmark::State& state)
{
    Day& d = day_of(state);
    testsupport::ScopedChdir cd{d.dir.path()};
    taq::TxRecordPair rec;
    for (auto _ : state) {
        bool found = false;
        nl::LogSearchPtr s;
        if (nl::QX_LogIniciaBusca(d.m->log.get(), s, kCompany, "", kDay, "", true, false) == QX_OK)
            while (!found && nl::QX_LogLeBusca(s.get(), rec.main, rec.extra) == QX_OK)
                found = txrec::text(rec.main, txrec::terminal) == kEarly &&
                        txrec::text(rec.main, txrec::company) == kCompany &&
                        !taq::passed_over_by_undo(txrec::byte(rec.main, txrec::trn_code));
        if (!found) state.SkipWithError("not found");
    }
}

void BM_ReferredIndex(benchmark::State& state)
{
    Day& d = day_of(state);
    testsupport::ScopedChdir cd{d.dir.path()};
    taq::TxRecordPair rec;
    (void)d.m->log_index.referred(d.m->log.get(), kCompany, "000000000001234", kDay, kEarlyDoc, rec.main, rec.extra);
    for (auto _ : state) {
        if (d.m->log_index.referred(d.m->log.get(), kCompany, "000000000001234", kDay, kEarlyDoc, rec.main,
                                    rec.extra) != taq::LogIndex::Found::record)
            state.SkipWithError("not found");
    }
}

void BM_ReferredByReading(benchmark::State& state)
{
    Day& d = day_of(state);
    testsupport::ScopedChdir cd{d.dir.path()};
    taq::TxRecordPair rec;
    for (auto _ : state) {
        bool found = false;
        nl::LogSearchPtr s;
        if (nl::QX_LogIniciaBusca(d.m->log.get(), s, kCompany, "000000000001234", kDay, "", true, false) == QX_OK)
            while (!found && nl::QX_LogLeBusca(s.get(), rec.main, rec.extra) == QX_OK)
                found = txrec::byte(rec.main, txrec::module_number) == taq::kModuleNumber &&
                        txrec::text(rec.main, txrec::company) == kCompany &&
                        taq::aligned_document(txrec::text(rec.main, txrec::host_nsu)) == kEarlyDoc;
        if (!found) state.SkipWithError("not found");
    }
}

// A start on that day: the log defined, the start-up scan (which gives the
// index the day's records) and the first undo lookup (which places them).
void BM_StartUp(benchmark::State& state)
{
    Day& d = day_of(state);
    testsupport::ScopedChdir cd{d.dir.path()};
    taq::TxRecordPair rec;
    for (auto _ : state) {
        taq::testing::TestModule again{taq::Environment{d.clock, d.pdv, d.host}};
        if (!taq::define_transaction_log(again)) state.SkipWithError("no log");
        (void)taq::startup_log_scan(again);
        if (again.log_index.last_of_terminal(again.log.get(), kCompany, kEarly, kDay, rec.main, rec.extra) !=
            taq::LogIndex::Found::record)
            state.SkipWithError("not found");
    }
}

// The same start without the index: the start-up scan's rule alone, as
// start-up ran before the index existed.
void BM_StartUpScanOnly(benchmark::State& state)
{
    Day& d = day_of(state);
    testsupport::ScopedChdir cd{d.dir.path()};
    for (auto _ : state) {
        taq::testing::TestModule again{taq::Environment{d.clock, d.pdv, d.host}};
        if (!taq::define_transaction_log(again)) state.SkipWithError("no log");
        std::vector<taq::InDoubtSale> in_doubt;
        (void)nl::QX_LogVarreTudo(again.log.get(), 1,
                                  [&again, &in_doubt](std::span<std::uint8_t> main, std::span<std::uint8_t> cmp,
                                                      std::string_view mmdd) {
                                      return taq::startup_scan_rule(again, main, cmp, mmdd, in_doubt);
                                  });
    }
}

// What the index adds to each insert of the module: one record told, with a
// new NSU, a thousand terminals in turn.
void BM_IndexTold(benchmark::State& state)
{
    qx::ManualClock clock;
    clock.set_local(2026, 12, 12, 10, 0, 0);
    taq::LogIndex index(clock);
    std::array<std::uint8_t, txrec::kSize> rec{};
    txrec::set_byte(rec, txrec::trn_code, 56);
    txrec::set_byte(rec, txrec::module_number, taq::kModuleNumber);
    txrec::set_text(rec, txrec::company, kCompany);
    txrec::set_text(rec, txrec::date, kDay);
    std::uint32_t n = 0;
    for (auto _ : state) {
        char text[16];
        std::snprintf(text, sizeof text, "%06u", n % 999999);
        txrec::set_text(rec, txrec::nsu, text);
        std::snprintf(text, sizeof text, "TERM%04u", n % 1000);
        txrec::set_text(rec, txrec::terminal, text);
        std::snprintf(text, sizeof text, "%u", 100000000 + n);
        txrec::set_text(rec, txrec::host_nsu, text);
        index.record_inserted(rec);
        if (++n == 999000) {
            state.PauseTiming();
            index.clear();
            n = 0;
            state.ResumeTiming();
        }
    }
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1000)->Arg(90000)->Arg(999000);
}

}  // namespace

BENCHMARK(BM_IndexTold)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_UndoIndex)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferredIndex)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UndoByReading)->Arg(1000)->Arg(90000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoByReading)->Arg(999000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferredByReading)->Arg(1000)->Arg(90000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferredByReading)->Arg(999000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUp)->Arg(1000)->Arg(90000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUp)->Arg(999000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpScanOnly)->Arg(1000)->Arg(90000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpScanOnly)->Arg(999000)->Iterations(1)->Unit(benchmark::kMillisecond);
