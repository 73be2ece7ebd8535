// The terminal opening of a company as a request starts it: the 0800 to
// the host, the forced table load that goes out as an opening, and the
// requests parked while the opening is under way.
#pragma once

#include "core/module.h"
#include "core/outcome.h"

#include <cstddef>
#include <string>

namespace taq {

// solicita_abertura: logs and registers the company's 0800 for the
// terminal of request and adds it to out; false (audited) when any step
// fails.
bool solicita_abertura(Module& m, std::size_t slot, const PdvRequest& request, Outcome& out);

// EnviaCargaForcada: the validator of a forced table load. Sets the
// transaction code 12; false with the refusal text in message.
bool EnviaCargaForcada(Module& m, std::string& message, Outcome& out);

// Parks the current request of a company whose opening is under way;
// 0 parked, 1 when the table was full (answered "Servico indisp." in out).
int park_current_request(Module& m, std::size_t slot, Outcome& out);

// marca_trn_cancelada: closes the transaction of a time-out entry of a
// terminal that starts a new opening.
void marca_trn_cancelada(Module& m, std::size_t timeout_index);

}  // namespace taq
