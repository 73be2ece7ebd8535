// The end of a company's terminal opening (completed, or due again) with
// the requests parked behind it, and the PDV's terminal services. The
// opening's request itself is pdv/opening_request.h.
#pragma once

#include "core/module.h"
#include "core/outcome.h"
#include "pdv/opening_request.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace taq {

// Terminal service handler (type 1, subtypes 1 and 3): the opening's
// answer, the BIN list of a table request, or a refusal, as steps.
Outcome terminal_service(Module& m);

// Opening completion: the company is open; its parked requests are handled
// again, in order; returns what they lead to, in that order.
Outcome opening_completion(Module& m, std::size_t slot);

// Re-opening rule: the company's opening is due again; its parked requests
// are answered "Servico indisp." (the replies returned) and their entries
// kept.
Outcome reopen_company(Module& m, std::size_t slot);

// The parked requests of a company (of every company when none is named)
// are answered "Servico indisp." (the replies returned); their entries are
// kept without a request.
Outcome answer_parked_unavailable(Module& m, std::optional<std::string_view> company);

// The 81 value bytes of the 'C' item of the terminal opening answer, from
// the company's configuration record (a days-from-today field at 88-91
// becomes the date MMDD).
std::string opening_configuration_item(const EmpresaCnfRecord& cnf, const std::tm& today);

}  // namespace taq
