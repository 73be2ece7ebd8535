// Terminal opening of a company (the 0800 to the host), the PDV's terminal
// services, the forced table load and the parked requests around them.
#pragma once

#include "core/module.h"

#include <cstddef>
#include <string>

namespace taq {

// solicita_abertura: logs, registers and sends the company's 0800; false
// (audited) when any step fails.
bool solicita_abertura(Module& m, std::size_t slot);

// Terminal service handler (type 1, subtypes 1 and 3).
void terminal_service(Module& m);

// EnviaCargaForcada: the validator of a forced table load. Sets the
// transaction code 12; false with the refusal text in message.
bool EnviaCargaForcada(Module& m, std::string& message);

// Parks the current request of a company whose opening is under way;
// 0 parked, 1 when the table was full (answered "Servico indisp.").
int park_current_request(Module& m, std::size_t slot);

// Opening completion: the company is open; its parked requests are handled
// again, in order.
void opening_completion(Module& m, std::size_t slot);

// Re-opening rule: the company's opening is due again; its parked requests
// are answered "Servico indisp." and their entries kept.
void reopen_company(Module& m, std::size_t slot);

// The 81 value bytes of the 'C' item of the terminal opening answer, from
// the company's configuration record (a days-from-today field at 88-91
// becomes the date MMDD).
std::string opening_configuration_item(const EmpresaCnfRecord& cnf, const std::tm& today);

}  // namespace taq
