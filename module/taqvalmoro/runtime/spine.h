// The module's spine: dispatch of PDV requests and host messages, the
// per-second work and the thread bodies.
#pragma once

#include "core/module.h"

#include <cstdint>

namespace taq {

// Time-out sweep, in parts: every entry whose expiry is earlier than now is
// cancelled with reason 5 and reversed, in table order.
// One part of a sweep: at most `most` entries whose expiry is earlier than
// now (taken once for the whole sweep), in table order; true when more may
// be left. The walk starts from the table's first entry every time, so the
// caller may release the module lock between two parts.
bool timeout_sweep_part(Module& m, std::int64_t now, int most);
// Daily re-opening check: every open company repeats its terminal opening at
// the first second after 08:00:00.
void daily_reopen_check(Module& m);

// Handles the request in m.request (under the module lock), then clears the
// shared buffers.
void handle_pdv_request(Module& m);
// Handles the host message in m.host_message (under the module lock), then
// clears the shared buffers.
void handle_host_message(Module& m);

// TabEstab: registers the establishment code of every company of
// "config/valmoro.ini" (section GERAL stands for company "00000000") with the
// transaction log.
int tab_estab_thread(Module& m);
// Thread bodies; they return when the stop flag is raised or the channel ends.
int rx_pdv_thread(Module& m);
int rx_host_thread(Module& m);

}  // namespace taq
