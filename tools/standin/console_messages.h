// The operator messages the module leaves for the switch's console: files
// tmp/arq_NNNN.msg below the base directory, 264 bytes each (module short
// name in 8 bytes, text in 256 bytes, both padded with 0 bytes). The console
// collects them in slot order; taqmsg reads them the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace taq::standin {

struct OperatorMessage {
    int slot = 0;         // NNNN of arq_NNNN.msg
    std::string module;   // short name, up to its first 0 byte
    std::string raised;   // "DD/MM/YYYY HH:MM:SS" the text starts with; empty when none
    std::string text;     // text after that time, up to its first 0 byte; card numbers masked
};

// One message file's bytes; empty when they are not one message (wrong
// size). Bytes outside printable ASCII are shown as '.'.
std::optional<OperatorMessage> parse_operator_message(std::span<const std::uint8_t> bytes, int slot);

// Every arq_NNNN.msg of dir in slot order. Files that cannot be read or are
// not a message are named in problems, with why.
std::vector<OperatorMessage> read_operator_messages(const std::string& dir, std::vector<std::string>& problems);

// The file name of a slot: "arq_0007.msg".
std::string operator_message_name(int slot);

}  // namespace taq::standin
