// Arbitrary PDV request records through the module's whole dispatch
// (transactions, terminal services, life-cycle messages) on a module with
// open companies and a transaction log.
#include "runtime/spine.h"
#include "module_world.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static taq::fuzzing::ModuleWorld w("pdv-request-fuzz", {"EMPRESA1", "EMPRESA2"});
    if (size > w.m->request.data.size()) size = w.m->request.data.size();
    w.m->request.clear();
    std::memcpy(w.m->request.data.data(), data, size);
    // Half of the inputs name a configured company, so that they get past
    // the company lookup.
    if (size > 28 && (data[0] & 1)) std::memcpy(w.m->request.data.data() + 20, "EMPRESA1", 8);
    w.m->request.length = static_cast<std::uint16_t>(size);
    {
        std::lock_guard g(w.m->lock);
        taq::handle_pdv_request(*w.m);
    }
    w.m->timeouts.clear();
    w.m->parked.clear();
    w.pdv.take_replies();
    w.host.take_sent();
    return 0;
}
