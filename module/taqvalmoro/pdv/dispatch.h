// Dispatch of a PDV transaction request: the company is found or opened,
// the request is parked while the company's terminal opening is under way,
// its fields are read and validated, and a valid transaction is recorded in
// the transaction log, registered in the time-out table and sent to the
// host.
#pragma once

#include "emv_util/emv_util.h"
#include "core/module.h"
#include "core/outcome.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace taq {

// The encrypted card reader: the request's "BLCRP:" block 0 into the
// context's encrypted block; 0, or the reader's failure number.
int read_encrypted_card_block(Module& m);

// ObtemParametro: clears the context, reads the request's prefix fields
// (chip data into chip), the client version and the encrypted card block,
// and runs the validator of the request's subtype (which, for cancellations
// and completions, looks up the earlier transaction in the log). 1 valid,
// with the reported code (trncode::kForcedLoad, trncode::kCardConsultation, else
// the host message template key); 0 with the PDV text in message.
int ObtemParametro(Module& m, ChipResult& chip, std::uint8_t& reported, std::string& message);
int ObtemParametro(Module& m, std::uint8_t& reported, std::string& message);

// trata_trn_pdv: handles the transaction request in m.request. Ends with
// exactly one of: a reply, the request parked, the host message (logged and
// timed first), or the request handed to the forced load or the card
// consultation; the messages that leave are the steps returned.
Outcome trata_trn_pdv(Module& m);

}  // namespace taq
