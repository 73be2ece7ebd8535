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
// by readers, so keys may be added without a new version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
    bool log_refusing = false;      // the log refused its last write
    std::string log_error;          // why (a status name)
};

struct ModuleStatus {
    int version = kFormatVersion;
    long pid = 0;
    std::int64_t started = 0;
    std::int64_t beat = 0;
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
