// Arbitrary host messages through trata_msg_host, on a module with an open
// company and a pending sale whose NSU and establishment the input may name
// (the input's first bytes are placed after a valid 0210 prefix half of the
// time, so the matching and the final handlers are reached too).
#include "runtime/spine.h"
#include "txlog/txlog.h"
#include "leresp/leresp.h"
#include "module_world.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct World : taq::fuzzing::ModuleWorld {
    std::string nsu;

    World() : ModuleWorld("host-answer-fuzz", {"EMPRESA1"})
    {
        m->establishments_ready = 1;
        m->timeouts.clear();
    }

    // A pending sale of TERM0001 with its time-out entry (renewed per input).
    void pending_sale()
    {
        if (m->timeouts.size() != 0) return;
        auto rec = std::span<std::uint8_t>(m->current.main);
        taq::txrec::set_text(rec, taq::txrec::terminal, "TERM0001");
        taq::txrec::set_byte(rec, taq::txrec::trn_code, taq::trncode::kSaleRead);
        taq::txrec::set_byte(rec, taq::txrec::status, 1);
        taq::txrec::set_byte(rec, taq::txrec::module_number, taq::kModuleNumber);
        taq::txrec::set_text(rec, taq::txrec::company, "EMPRESA1");
        taq::txrec::set_text(rec, taq::txrec::establishment, "000000000001234");
        // The day's NSUs can run out in a long run: the input then meets no
        // pending sale.
        if (taq::log_insert_current(*m) != QX_OK) {
            taq::clear_after_message(*m);
            return;
        }
        taq::TimeoutEntry e;
        e.terminal = "TERM0001";
        e.nsu = nsu = std::string(taq::txrec::text(rec, taq::txrec::nsu));
        e.company = "EMPRESA1";
        e.date = std::string(taq::txrec::text(rec, taq::txrec::date));
        e.establishment = "000000000001234";
        e.trn_code = taq::trncode::kSaleRead;
        e.expiry = clock.seconds() + 30;
        m->timeouts.insert(e);
        taq::clear_after_message(*m);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static World w;
    w.pending_sale();
    std::string msg;
    if (size > 0 && (data[0] & 1)) {
        // A 0210 with bits 11, 39 and 42 for the pending sale, then the rest
        // of the input as the tail of the message.
        msg = "0210" "0020000002400000" + w.nsu + "00" "000000000001234";
        msg.append(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        msg.assign(reinterpret_cast<const char*>(data), size);
    }
    if (msg.size() > w.m->host_message.size()) msg.resize(w.m->host_message.size());
    std::memcpy(w.m->host_message.data(), msg.data(), msg.size());
    w.m->host_length = static_cast<std::uint16_t>(msg.size());
    {
        std::lock_guard g(w.m->lock);
        taq::handle_host_message(*w.m);
    }
    w.pdv.take_replies();
    w.host.take_sent();
    return 0;
}
