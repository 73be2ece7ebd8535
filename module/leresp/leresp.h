// Host answers: trata_msg_host matches each message the host driver
// delivers to its pending transaction, runs one small handler per received
// bit and the final handler of the message type, which updates the
// transaction record and returns what follows: the PDV's answer, for the
// terminal opening its completion. The host's own 0600 is answered with a
// 0610.
#pragma once

#include "core/module.h"
#include "core/outcome.h"
#include "tables/table_load.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

// The display text (16 characters) of a host response code; a code that is
// not in the table is shown as the code itself.
std::string response_text(std::string_view code);

// Receipt lines for the PDV: entries of one length byte (type byte and data),
// a type byte ('I' a line, '/' the copy separator) and the data, at most
// 8998 bytes in all.
class PrintBuffer {
public:
    static constexpr std::size_t kLimit = 8998;
    // False (and a consistency message) when the entry would pass the limit
    // or its data does not fit a length byte; the entry is dropped.
    bool append(std::uint8_t type, std::string_view data, bool console_trace);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }
    void clear();

private:
    std::vector<std::uint8_t> bytes_;
};

// trata_msg_host: handles the message in m.host_message (m.host_length):
// the transaction record takes the answer, the parts of a table load's
// answers go to load. Returns what follows, in order: the PDV reply, the
// company opened or due to open again, the next step of the load, the
// reversal's retry to cancel.
Outcome trata_msg_host(Module& m, TableLoad& load);

}  // namespace taq
