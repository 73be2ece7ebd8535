// The card consultation of a PDV (subtype 21) and the BIN list of a company
// for the switch's PDV manager (subtype 254).
#pragma once

#include "core/module.h"
#include "core/outcome.h"

#include <cstddef>

namespace taq {

// TrataConsultaBins: answers the card consultation in m.request after
// validation accepted the card (m.ctx holds its product index, card type and
// card data): a refusal (result 255) or the consultation reply with the card
// record, the transaction flags and the service blocks, as the step
// returned. Nothing goes to the transaction log or to the host.
Outcome TrataConsultaBins(Module& m);

// EnviaBinsGerPdv: sends the BIN list of the company slot on the PDV reply
// queue and rewrites the company's ranges in the product base. Never fails
// the caller; problems are audited.
void EnviaBinsGerPdv(Module& m, std::size_t slot);

// The BIN service port of the module on the two above.
class CompanyBinService : public BinService {
public:
    Outcome consulta_bins(Module& m) override { return TrataConsultaBins(m); }
    void send_bin_list(Module& m, std::size_t slot) override { EnviaBinsGerPdv(m, slot); }
};

}  // namespace taq
