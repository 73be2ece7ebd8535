// Operator message files: the switch's console picks up every
// "/taqel/./tmp/arq_NNNN.msg" (0000-0249) and shows it.
//
// A message file is 264 bytes: the module short name in 8 bytes, then the
// text in 256 bytes, both padded with 0 bytes. It is written to a temporary
// file "arq_XXXXXX.tmp" first and renamed, never replacing anything, to the
// first free name, so the console never sees half a message. When all 250
// names are taken (the console is not collecting them) the message is
// dropped and its temporary file deleted.
#pragma once

#include "qx_clock.h"
#include "qx_status.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace taq {

namespace opmsg {
constexpr std::size_t kName = 0;
constexpr std::size_t kNameSize = 8;
constexpr std::size_t kText = 8;
constexpr std::size_t kTextSize = 256;
constexpr std::size_t kSize = 264;
constexpr int kSlots = 250;
}  // namespace opmsg

constexpr const char* kOperatorMessageDir = "/taqel/./tmp";

class OperatorMessageWriter {
public:
    // identifier: the module identifier text, the short name's fallback.
    OperatorMessageWriter(const qx::Clock& clock, int module_number, std::string identifier);

    // Writes one message file. QX_EEXIST when all 250 names are taken; other
    // statuses when the temporary file could not be written. The message is
    // lost in every failing case and nothing is left behind.
    QxStatus write(std::string_view text);

    // The module short name as found at the first message (at most 8
    // characters are written into files).
    std::string short_name();

private:
    void prepare();

    const qx::Clock& clock_;
    const int module_;
    const std::string identifier_;
    std::once_flag once_;
    std::string short_name_;
};

}  // namespace taq
