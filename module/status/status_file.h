// The module's status file: what the module is doing, rewritten once a
// second by its main loop. Operator tools read it instead of asking the
// module; its beat (the time it was written) is the module's heartbeat.
//
// Format: text, one "key=value" per line, '\n' ended. The first line is
// "taqvalmoro-status=1" (the format's version); module-wide keys follow,
// then one block per company, opened by its "company=CODE" line; the last
// line is "end". The key ends at the first '='; the value runs to the end of
// the line, with '\\', control bytes and bytes above 0x7E written as "\xNN".
// Times are seconds since the epoch, 0 for "never". Unknown keys are skipped
// by readers, so keys may be added without a new version. The host's answer
// times are one line, "COUNT SUM_MS BOUND:WITHIN ...", the answers within
// each bound in milliseconds (a reader that knows other bounds skips it).
//
// Counts named "since the module started" only grow while the module runs
// and start again from 0 when it starts ("started").
//
// Every field is a row of one table (module_fields(), company_fields()):
// its key, its member, its kind, and how taqstat shows it in JSON and as a
// metric. The writer, the reader and taqstat's views all run over these
// rows, so a field is added in one place.
#pragma once

#include "core/answer_times.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace taq::status {

// Where the module writes it, relative to the base directory.
constexpr const char* kStatusFile = "status/taqvalmoro.status";
constexpr int kFormatVersion = 1;

// Outcomes counted per company and day, in the order of the file's keys.
enum class DayOutcome : std::uint8_t {
    kApproved,     // answered "00" by the host, confirmed or needing no confirmation
    kDenied,       // answered by the host with another code
    kTimedOut,     // the host did not answer in time
    kUndone,       // undone after the answer (not confirmed, undo, pending undo, closed unanswered)
    kCancelled,    // cancelled by a later confirmed cancellation
    kUnconfirmed,  // approved, waiting for the terminal's confirmation
    kPending,      // sent to the host, no answer yet
};
constexpr std::size_t kOutcomes = 7;
// The key of an outcome in the file and in the tools' output.
const char* outcome_key(DayOutcome o);

using Counts = std::array<std::uint64_t, kOutcomes>;

struct CompanyStatus {
    std::string code;
    bool open = false;
    int state = 0;                  // the company state of the terminal opening
    std::int64_t open_since = 0;    // when it was last seen to open (0: not since the module started)
    std::string tables;             // table version; empty before the first load
    int load_state = 0;             // the table-load state
    Counts today{};                 // the day's records by outcome
    std::uint64_t unconfirmed = 0;  // approved sales of today and yesterday still unconfirmed
    std::int64_t unconfirmed_oldest = 0;
    std::uint64_t reversals_owed = 0;  // reversals the host has not acknowledged yet
    std::int64_t reversals_oldest = 0;
    std::uint64_t reversals_abandoned = 0;  // reversals given up today, never acknowledged
    std::int64_t host_answer = 0;   // the host's last answer to one of its requests
    // Since the module started:
    Counts since_start{};                      // records that reached each outcome
    std::uint64_t reversals_sent = 0;          // 0420s sent, every attempt
    std::uint64_t reversals_acknowledged = 0;  // 0430s matched to their 0420
    std::uint64_t reversals_given_up = 0;      // reversals abandoned
    AnswerTimes answer_times;                  // how long the host took to answer
    bool log_refusing = false;      // the log refused its last write
    std::string log_error;          // why (a status name)
};

struct ModuleStatus {
    int version = kFormatVersion;
    std::int64_t pid = 0;
    std::int64_t started = 0;
    std::int64_t beat = 0;
    std::string module_version;     // the module's version and build, as --version shows them
    std::string build;
    bool stopped = false;           // written once by a module that ends
    bool host_up = true;
    std::int64_t host_since = 0;    // last change of the host link
    std::int64_t host_answer = 0;   // last message from the host
    std::string host_lost_cause;    // of the first loss of the outage
    std::string host_lost_company, host_lost_nsu;
    std::uint64_t host_undelivered = 0, host_unanswered = 0;
    std::uint64_t host_waiting = 0;     // requests waiting for the host's answer
    std::uint64_t frames_waiting = 0;   // frames waiting for the driver
    std::uint64_t disk_free = 0;        // bytes free on the base's file system
    std::uint64_t disk_min = 0;         // the configured minimum (0: no check)
    bool disk_low = false;
    std::vector<CompanyStatus> companies;
};

// What a field holds, which says how it is written and read, and what kind
// of metric it makes.
enum class FieldKind : std::uint8_t {
    kText,      // text, escaped; no metric
    kNumber,    // a signed number (a state, a process id)
    kTime,      // seconds since the epoch, 0 for never
    kGauge,     // an unsigned level, true now
    kFlag,      // 0 or 1
    kLink,      // "up" or "lost" (a bool: up)
    kOutcomes,  // one key per outcome (outcome_key()), a metric labelled outcome
    kCounter,   // an unsigned count since the module started
    kOutcomeCounters,  // kOutcomes counted since the module started
    kAnswerTimes,      // the histogram of the host's answer times
};

// How a field's metric is made from its value.
enum class MetricRule : std::uint8_t {
    kValue,            // the value as it stands
    kWhileAlive,       // left out while the module is not alive: nobody can vouch for it
    kAge,              // seconds from the time to now, 0 for never
    kZeroNotOpened,    // also 0 for a configured company without a block in the file
};

template <typename S>
using Member = std::variant<std::string S::*, bool S::*, int S::*, std::int64_t S::*, std::uint64_t S::*, Counts S::*,
                            AnswerTimes S::*>;

template <typename S>
struct Field {
    const char* key;        // in the file (of outcomes: the prefix of each outcome's key)
    Member<S> member;
    FieldKind kind;
    const char* json;       // in taqstat --json: "name", or "group/name" inside the object group
    const char* metric;     // in taqstat --prometheus; nullptr: none
    const char* help;       // the metric's HELP text
    MetricRule rule = MetricRule::kValue;
};

// The fields of the module, then of each company, in the file's order. The
// company's code is not among them: its "company=CODE" line opens its block.
std::span<const Field<ModuleStatus>> module_fields();
std::span<const Field<CompanyStatus>> company_fields();

// The file's text.
std::string format_status(const ModuleStatus& s);
// Reads the file's text; false with why when it is not a whole status of a
// version this reader knows (wrong first line, no "end", a malformed line
// or number).
bool parse_status(std::string_view text, ModuleStatus& out, std::string& why);

// Writes text to path through a temporary file in the same folder and a
// rename, so that a reader sees the old file or the new one, never a part.
// The folder is created when missing. false with why on failure (the old
// file is then left as it was).
bool replace_file(const std::string& path, std::string_view text, std::string& why);

}  // namespace taq::status
