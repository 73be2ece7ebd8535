// Host messages in the Valmoro layout: built from the transaction context,
// the company's tables and the current transaction record into the module's
// outgoing message.
#pragma once

#include "taqvalmoro/module.h"

#include <cstdint>
#include <string_view>

namespace taq {

// montamsg by transaction code (the template key): builds into m.out and
// remembers the bit 11/12/13 positions there. Returns 0, or the error code
// of the build (2 no template, 3 undefined field, 5 inconsistent data,
// 6 wrong size, ...) for the refusal table.
int montamsg(Module& m, std::uint8_t trn_code);
// montamsg by message type ("0800", "0420", "0610").
int montamsg(Module& m, std::string_view type);

}  // namespace taq
