// Operator message files: the switch's console picks up every
// "/taqel/./tmp/arq_NNNN.msg" (0000-0249) and shows it.
//
// A message file is 264 bytes: the module short name in 8 bytes, then the
// text in 256 bytes, both padded with 0 bytes. It is written to a temporary
// file "arq_XXXXXX.tmp" first and renamed, never replacing anything, to the
// first free name, so the console never sees half a message. When all 250
// names are taken (the console is not collecting them) the message is
// dropped and its temporary file deleted.
//
// The record has no field for the time, so the text carries it: the text
// starts with "DD/MM/YYYY HH:MM:SS " (local time of writing) whenever the
// whole text still fits in the 256 bytes; a longer text is written without
// it, and one longer still keeps its start and its end (where a message says
// what to do) joined by " ... ". Messages that could not be placed are
// counted, and the next one placed says so after the time:
// "[N mensagens perdidas] ".
//
// Every text is shaped first (operator_text.h): one line, paths below the
// base directory (the current directory at the first message) relative to
// it, card numbers masked. With an event log set, every message also goes
// there, with its kind's priority and identifier, whether or not its file
// could be placed.
#pragma once

#include "qx_clock.h"
#include "qx_status.h"
#include "rot_arqs/event_log.h"

#include <ctime>

#include <atomic>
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
constexpr std::size_t kStampSize = 20;  // "DD/MM/YYYY HH:MM:SS "
}  // namespace opmsg

constexpr const char* kOperatorMessageDir = "/taqel/./tmp";

class OperatorMessageWriter {
public:
    // identifier: the module identifier text, the short name's fallback.
    OperatorMessageWriter(const qx::Clock& clock, int module_number, std::string identifier);

    // Writes one message file. QX_EEXIST when all 250 names are taken; other
    // statuses when the temporary file could not be written. The message is
    // lost in every failing case and nothing is left behind; the next
    // message placed tells how many were lost.
    QxStatus write(std::string_view text);

    // The text field of a message: time stamp and lost-message note when
    // they fit as described above, its middle left out past 256 bytes.
    static std::string message_text(const std::tm& now, unsigned long lost, std::string_view text);

    // Where every message also goes (none by default); set before the first
    // message, kept by the caller for the writer's life.
    void set_event_log(EventLog* events) { events_.store(events); }

    // The module short name as found at the first message (at most 8
    // characters are written into files).
    std::string short_name();

private:
    void prepare();
    QxStatus place(std::string_view text);

    const qx::Clock& clock_;
    const int module_;
    const std::string identifier_;
    std::once_flag once_;
    std::string short_name_;
    std::string base_;   // the current directory at the first message
    std::atomic<unsigned long> lost_{0};
    std::atomic<EventLog*> events_{nullptr};
};

}  // namespace taq
