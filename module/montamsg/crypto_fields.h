// Protocol control fields: the security control information (bit 53), the
// network management code (bit 70) and the terminal software data (bit 122).
// The module encrypts nothing: the PIN block and the card block arrive
// protected; these fields only tell the host which keys were used.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taq {

// Working-key entry text: type (2, "00"), class (1), selector (1), usage (2),
// key check value (6), key (16 or 32 hexadecimal characters).
constexpr std::size_t kWorkingKeyKcvOffset = 6;
constexpr std::size_t kWorkingKeyKcvLength = 6;

// Working-key search: the first entry whose six leading characters equal
// type + class + selector + usage; none when no entry matches.
std::optional<std::string_view> find_working_key(std::span<const std::string> keys, std::string_view type,
                                                 char key_class, char selector, std::string_view usage);

// Key check value of an entry (empty when the entry is too short).
std::string_view working_key_kcv(std::string_view entry);

}  // namespace taq
