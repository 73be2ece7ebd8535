// What a company's configuration files say about it: its establishment
// record and its EMV switches, read when the company's slot is made.
#pragma once

#include "core/companies.h"

#include <optional>
#include <string_view>

namespace taq {

// Establishment record of a company from "config/valmoro.ini" (key
// "codigoestabelecimento" of the company's section) and
// "config/taqelcfg.ini" ("Valmoro"/"BloqueioDaCargaTabela"); none when the
// code is absent or empty.
std::optional<EstablishmentRecord> read_establishment_record(std::string_view code8);

// The two EMV switches of a company from the company's and the global
// "confemv.ini".
void read_emv_switches(std::string_view code8, bool& disable_aid_discard, bool& disable_fallback);

}  // namespace taq
