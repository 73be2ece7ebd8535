// Card consultations through the module's in-process path: the request
// record in m.request, trata_trn_pdv (company lookup, prefixes, validation,
// TrataConsultaBins) and the reply record handed to the PDV channel, on a
// temporary sample installation. Counters report consultations per second.
#include "txlog/txlog.h"
#include "pdv/abre_pdv.h"
#include "pdv/dispatch.h"
#include "qx_clock.h"
#include "tables/sample_installation.h"
#include "temp_dir.h"
#include "testutil/request_test_util.h"
#include "testutil/test_ports.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Counts the replies and keeps nothing.
class CountingPdvChannel final : public taq::PdvChannel {
public:
    // Incremented on every send; consult compares it with the iteration count afterwards, so a
    // consultation that produced no reply is reported as an error.
    std::size_t replies = 0;
    std::size_t bytes = 0;
    // Never supplies input: the request reaches the module through m.request instead.
    std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    void send(std::span<const std::uint8_t> reply) override
    {
        ++replies;
        bytes += reply.size();
    }
};

// Builds the installation and opens the company once, untimed; the timed loop then runs only the
// consultation built from fields.
void consult(benchmark::State& state, const std::vector<std::string>& fields)
{
    testsupport::TempDir dir;
    // add_company writes into ".", so the change into the temporary directory must come first.
    testsupport::ScopedChdir cd{dir.path()};
    qx::ManualClock clock;
    // The local time read from this clock is the t handed to add_company.
    clock.set_local(2026, 12, 12, 10, 0, 0);
    CountingPdvChannel pdv;
    taq::InProcessHostChannel host;
    taq::testing::TestModule m{taq::Environment{clock, pdv, host}};
    std::tm t = clock.local();
    for (const auto& c : taq::sample::default_companies())
        if (taq::sample::add_company(".", c, t, true) != QX_OK) state.SkipWithError("sample installation");
    // Replaced with a hook that does nothing, so any call to send_bin_list during the run has no
    // effect.
    m.on.send_bin_list = [](taq::Module&, std::size_t) {};
    m.request = taq::testing::make_request({}, taq::pdvtype::kTransaction, taq::pdvsubtype::kSale,
                                           "TERM0001", "EMPRESA1");
    // An empty result means abre_pdv did not open the company, and the benchmark stops before
    // timing.
    auto slot = m.carrying(taq::abre_pdv, m.request);
    if (!slot) {
        state.SkipWithError("company not opened");
        return;
    }
    // The slot's state is set to open explicitly after abre_pdv, before any consultation.
    m.companies.at(*slot).state = taq::kCompanyOpen;
    // Built once; each iteration copies it into m.request so every pass starts from the same
    // record.
    const taq::PdvRequest request = taq::testing::make_request(
        fields, taq::pdvtype::kTransaction, taq::pdvsubtype::kCardConsultation, "TERM0001", "EMPRESA1");
    for (auto _ : state) {
        m.request = request;
        m.carry(taq::trata_trn_pdv(m));
        // Resets per-message state so the next iteration starts like a new message.
        taq::clear_after_message(m);
    }
    if (pdv.replies != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a consultation got no reply");
    state.counters["consultations_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                               benchmark::Counter::kIsRate);
    // Integer average per reply, e.g. 1234 bytes over 10 replies gives 123.
    state.counters["reply_bytes"] = pdv.replies ? static_cast<double>(pdv.bytes / pdv.replies) : 0;
}

void BM_CreditConsultationEncrypted(benchmark::State& state)
{
    consult(state, {"0", "4111112222333344=28121011234", "TratGerPdv:1", "TRAT:5", "MKQX:110"});
}
BENCHMARK(BM_CreditConsultationEncrypted);

void BM_DebitChipConsultation(benchmark::State& state)
{
    consult(state, {"1", "5111112222333344=28122001234", "EMV:1", "TratGerPdv:1", "TRAT:5"});
}
BENCHMARK(BM_DebitChipConsultation);

}  // namespace
