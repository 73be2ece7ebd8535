// Opening a company on its first request, and loading its tables.
#pragma once

#include "tables/company_tables.h"
#include "core/module.h"
#include "core/outcome.h"

#include <cstddef>
#include <optional>

namespace taq {

// abre_pdv: opens the company of the request (creates its slot on the first
// request, loads its tables, reads its configuration file and starts the
// terminal opening). Returns the slot index, or nothing after auditing why;
// what leaves (the BIN list of a company seen for the first time, the
// opening's 0800) is added to out.
std::optional<std::size_t> abre_pdv(Module& m, const PdvRequest& request, Outcome& out);

// GravaTabelaMemoria: loads the company's table file into its slot and makes
// it the current company; false (audited) leaves the previous tables.
bool GravaTabelaMemoria(Module& m, std::size_t slot);

// A slot is in use while the time-out table holds an entry of its company.
bool company_slot_in_use(const Module& m, const CompanySlot& slot);

}  // namespace taq
