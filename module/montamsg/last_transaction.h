// The last transaction of each establishment, which host bit 126 reports.
#pragma once

#include "core/module.h"

#include <cstdint>
#include <span>

namespace taq {

// True for the transaction codes whose last transaction feeds host bit 126.
bool feeds_last_transaction(std::uint8_t trn_code);
// AtualizaTransacao_bit126: the record becomes its establishment's last
// transaction unless a newer one is kept.
void AtualizaTransacao_bit126(Module& m, std::span<const std::uint8_t> record);

}  // namespace taq
