// The shape of an operator message before it reaches the console's files and
// the system log: one line, paths below the base directory written relative
// to it, no card number, and, when the text is longer than its record, its
// start and its end kept (the end is where a message says what to do).
//
// Each message also has a kind: a stable identifier that an alert rule can
// match, and the system log priority it is sent with. The messages an
// operator must act on at once (the host link, the disk, the log refusing
// writes, the product database, the NSUs running out) have identifiers of
// their own; any other message is known by the start of its text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace taq {

// Control characters (a database error's line break, a tab, an escape) are
// replaced: each run of them becomes one blank.
std::string one_line(std::string_view text);

// "BASE/x/y" becomes "x/y" wherever it appears; base is an absolute path
// (nothing is changed for an empty base or "/").
std::string relative_to_base(std::string_view text, std::string_view base);

// Runs of 13 to 19 digits that do not start with 0 and pass the card number
// check (Luhn) keep their first 6 and last 4 digits; the others become '*'.
std::string mask_card_numbers(std::string_view text);

// The text cut to at most max bytes: its start and its last third, joined
// by " ... ". A text that fits is returned as it is.
std::string fit_text(std::string_view text, std::size_t max);

// All of the above but the cut: what the console and the system log get.
std::string shape_operator_text(std::string_view text, std::string_view base);

// System log priorities (the values of <syslog.h>).
namespace priority {
constexpr int kAlert = 1;
constexpr int kError = 3;
constexpr int kWarning = 4;
constexpr int kInfo = 6;
}  // namespace priority

struct MessageKind {
    std::string id;      // "VALMORO-HOST-LINK-LOST", "VALMORO-ERRO-NA-GRAVACAO-DA-LOG", ...
    int priority = priority::kWarning;
};

// The kind of a shaped message text. Alarms (the operator must act now) go
// at kAlert, errors at kError, "AVISO" at kWarning, messages that tell that
// something started or came back at kInfo; any other message is something
// to look at (kWarning). An identifier not in the table is "VALMORO-" and
// the text's first words, up to the first character that is not a letter,
// a blank or ':' (its variable part; a word that runs into it is left out),
// in capitals joined by '-'.
MessageKind classify_operator_message(std::string_view text);

}  // namespace taq
