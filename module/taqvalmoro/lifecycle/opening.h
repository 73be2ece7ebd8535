// The end of a company's terminal opening (completed, or due again) with
// the requests parked behind it, and the PDV's terminal services. The
// opening's request itself is pdv/opening_request.h.
#pragma once

#include "core/module.h"
#include "pdv/opening_request.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace taq {

// Terminal service handler (type 1, subtypes 1 and 3).
void terminal_service(Module& m);

// Opening completion: the company is open; its parked requests are handled
// again, in order.
void opening_completion(Module& m, std::size_t slot);

// Re-opening rule: the company's opening is due again; its parked requests
// are answered "Servico indisp." and their entries kept.
void reopen_company(Module& m, std::size_t slot);

// The parked requests of a company (of every company when none is named)
// are answered "Servico indisp."; their entries are kept without a request.
void answer_parked_unavailable(Module& m, std::optional<std::string_view> company);

// The 81 value bytes of the 'C' item of the terminal opening answer, from
// the company's configuration record (a days-from-today field at 88-91
// becomes the date MMDD).
std::string opening_configuration_item(const EmpresaCnfRecord& cnf, const std::tm& today);

}  // namespace taq
