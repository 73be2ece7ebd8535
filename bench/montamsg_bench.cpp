// Host message builder and splitter throughput: a card-read sale (template
// of code 48) built into the module's buffer, and a 0210 answer split into
// its fields.
#include "testutil/test_ports.h"
#include "montamsg/montamsg.h"

#include "qx_clock.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace taq;

// Module with one open company and a filled transaction context, built once per benchmark and
// reused by every build.
struct Fixture {
    qx::ManualClock clock;
    InProcessPdvChannel pdv;
    InProcessHostChannel host;
    testing::TestModule m{Environment{clock, pdv, host}};
    ChipResult chip{};

    // The clock is fixed, so every build sees the same local time.
    Fixture()
    {
        clock.set_local(2026, 3, 15, 10, 20, 30);
        CompanySlot slot = make_company_slot("EMPRESA1", kCompanyOpen);
        slot.tables = std::make_unique<CompanyTables>();
        // 200 '0' characters with two spans overwritten: characters 0 to 10 and 171 to 174.
        std::string setup(200, '0');
        setup.replace(0, 11, "12345678901");
        setup.replace(171, 4, "5411");
        slot.tables->setup = setup;
        slot.establishment = EstablishmentRecord{"000001234567890", 0};
        slot.load_state = 1;
        // The added slot becomes the current company that montamsg reads.
        m.current_company = m.companies.add(std::move(slot));
        // The first 8 bytes of the current main record hold the terminal.
        std::memcpy(m.current.main.data(), "TERM0001", 8);
        TransactionContext& c = m.ctx;
        c.trn_code = trncode::kSaleRead;
        c.processing_code.set("003000");
        c.card_data.set("4111111111111111=30121010000012300000");
        c.track1.set("B4111111111111111^SILVA/JOAO^3012101000000000000000123000000");
        c.entry_mode = '1';
        c.amount.set("15000");
        c.installments.set("01");
        c.pin_block.set("0123456789ABCDEF");
        c.pin_protection = '5';
        c.key_serial.set("FFFF9876543210E00001");
        // Chip data is marked present; its bit 55 bytes come from f->chip, passed to montamsg
        // through BuildSources.
        c.chip = 1;
        chip.bit55.set("9F2701805F3401019505000000000082025C00");
    }
};

void BM_BuildCardReadSale(benchmark::State& state)
{
    // Allocated once outside the loop; every iteration rebuilds into the same module buffer,
    // m.out.
    auto f = std::make_unique<Fixture>();
    BuildSources sources;
    sources.chip = &f->chip;
    for (auto _ : state) {
        int r = montamsg(f->m, trncode::kSaleRead, sources);
        benchmark::DoNotOptimize(r);
        // The result and the built length are kept live, so the build cannot be optimised away.
        benchmark::DoNotOptimize(f->m.out.length);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildCardReadSale);

void BM_Split0210(benchmark::State& state)
{
    // The fields are concatenated with no separators; split_message must find their boundaries
    // itself.
    const std::string msg = "0210" "B238000106C08240" "0000000000000002"
                            "003000" "000000015000" "0315132030" "000123" "102030" "0315"
                            "11" "12345678901" "A1B2C3" "00" "TERM0001" "000001234567890" "986"
                            "038" "9F2701805F3401019505000000000082025C00"
                            "06" "411111"
                            "009" "123456789";
    ReceivedFields rx;
    const auto* p = reinterpret_cast<const std::uint8_t*>(msg.data());
    // One split before timing checks that the sample answer parses; the loop then reuses rx.
    if (!split_message({p, msg.size()}, rx)) state.SkipWithError("sample answer does not split");
    for (auto _ : state) {
        bool ok = split_message({p, msg.size()}, rx);
        benchmark::DoNotOptimize(ok);
        // Reading one entry of rx keeps the split's output in use.
        benchmark::DoNotOptimize(rx.length[127]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Split0210);

}  // namespace
