// The last transaction of each establishment, which host bit 126 reports.
#pragma once

#include "core/module.h"

#include <cstdint>
#include <span>

namespace taq {

// Which codes feed it: feeds_last_transaction (core/codes.h).
// AtualizaTransacao_bit126: the record becomes its establishment's last
// transaction unless a newer one is kept.
void AtualizaTransacao_bit126(Module& m, std::span<const std::uint8_t> record);

}  // namespace taq
