// Arbitrary PDV request records through the module's whole dispatch
// (transactions, terminal services, life-cycle messages) on a module with
// open companies and a transaction log.
#include "qx_clock.h"
#include "taqvalmoro/abre_pdv.h"
#include "taqvalmoro/module.h"
#include "taqvalmoro/request_test_util.h"
#include "taqvalmoro/sample_installation.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

struct World {
    qx::ManualClock clock;
    taq::InProcessPdvChannel pdv;
    taq::InProcessHostChannel host;
    std::unique_ptr<taq::Module> m;

    World()
    {
        char tmpl[] = "/tmp/pdv-request-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        std::filesystem::current_path(tmpl);
        clock.set_local(2026, 12, 12, 10, 0, 0);
        for (const auto& c : taq::sample::default_companies())
            if (taq::sample::add_company(".", c, clock.local(), true) != QX_OK) std::abort();
        m = std::make_unique<taq::Module>(taq::Environment{clock, pdv, host});
        if (!taq::define_transaction_log(*m)) std::abort();
        for (const char* code : {"EMPRESA1", "EMPRESA2"}) {
            m->request = taq::testing::make_request({}, 1, 56, "TERM0001", code);
            auto slot = taq::abre_pdv(*m, m->request);
            if (!slot) std::abort();
            m->companies.at(*slot).state = taq::kCompanyOpen;
            taq::clear_after_message(*m);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static World w;
    if (size > w.m->request.data.size()) size = w.m->request.data.size();
    w.m->request.clear();
    std::memcpy(w.m->request.data.data(), data, size);
    // Half of the inputs name a configured company, so that they get past
    // the company lookup.
    if (size > 28 && (data[0] & 1)) std::memcpy(w.m->request.data.data() + 20, "EMPRESA1", 8);
    w.m->request.length = static_cast<std::uint16_t>(size);
    taq::handle_pdv_request(*w.m);
    w.m->timeouts.clear();
    w.m->parked.clear();
    w.pdv.take_replies();
    w.host.take_sent();
    return 0;
}
