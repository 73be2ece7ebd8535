// What taqlog prints: a file header described field by field and one line
// per transaction record, with the card number masked.
#pragma once

#include "core/txrec.h"
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "qx_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace taqlog {

// Description of the header in the first bytes of a log file.
struct HeaderView {
    enum class Check {
        verifies,      // version-1 header whose check value matches
        fails,         // the check value does not match: the header is damaged
        cut,           // records shorter than a header keep only its first bytes
        old_format,    // version 0: written before headers carried a check value
        none,          // no header at all (empty file or unknown type)
    };
    Check check = Check::none;
    std::string date;             // "DD/MM/YY" as stored (non-printable bytes as '.')
    std::string type;             // "0200" or "0100"
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t index_base = 0;
    std::uint32_t nsu_offset = 0;
    std::uint32_t record_size = 0;   // 0 when the header does not tell
};

// Interprets the first bytes of a file (at most 120 are looked at).
HeaderView describe_header(std::span<const std::uint8_t> first);

// "company numbered 500K ..." for the file flags; "general" for 0.
std::string flag_names(std::uint32_t flags);

// Name of a record status ("pending", "final" ...), "?" when unknown.
const char* status_name(int status);

// One listing line for a main record read from the log (card field already
// unscrambled by the log): NSU, status, transaction code, response code,
// amount, masked card, date, time and terminal.
std::string record_line(const std::string& nsu, std::span<const std::uint8_t> main);

// The heading of the listing, matching record_line's columns.
std::string record_heading();

// The response code of a record as listed: its two characters, "--" when
// the record has none (no answer from the host).
std::string response_code(std::span<const std::uint8_t> main);

// What is wrong with a main record read from the log at nsu (empty when
// sound): the module's own check, taq::txrec::record_damage.
using taq::txrec::record_damage;

// The module's transaction log as the tools read it, below the current
// directory (the base): the module's record type, this module's records of a
// company only, file names in full, and group (when not empty) as the group
// of every company. The tools only read: nothing is locked or written.
QxStatus open_module_log(const qx::Clock& clock, const std::string& group,
                         std::unique_ptr<taq::nbibllog::LogDefinition>& def);

// Why the log's settings (config/conflog.ini) cannot be read (empty when
// they can, or when the file is missing): read with defaults, the log would
// be looked for where it may not be.
std::string log_settings_problem();

// A company code as the operator gives it (1 to 8 characters; a shorter one
// is a number, padded with '0' to 8); empty when it is no company code.
std::string company_code(const std::string& given);

// Whether a group code as the operator gives it can be one (1 to 6
// characters, no '/').
bool group_code_ok(const std::string& given);

// The text with every byte outside printable ASCII shown as '.'.
std::string printable(std::string_view text);

// What kind of record a transaction code makes, for the summary: "sale",
// "pre-authorization", "completion", "verification", "enrollment",
// "cancellation", "consultation", "opening", "table load", or "other" for a
// code the module does not build.
const char* record_kind(int code);
// Whether a kind is one of the module's own records (terminal openings and
// table loads), not a customer's transaction.
bool is_module_kind(std::string_view kind);

// A record's fields as the tools show them: the card masked, texts made
// printable.
struct RecordView {
    std::string nsu;
    int status = 0;
    int code = 0;
    std::string rc;        // "--" when the host gave none
    std::string amount;    // 12 digits, in cents
    std::string card;      // masked
    std::string date;      // MMDD
    std::string time;      // hhmmss
    std::string terminal;
    ~RecordView() { qx::secure_zero(card.data(), card.size()); }
};
RecordView view_of(const std::string& nsu, std::span<const std::uint8_t> main);

// Which records an operator is looking for; an empty field matches all.
struct RecordFilter {
    std::string terminal;              // the terminal code
    std::string nsu;                   // 6 digits
    std::string from, to;              // hhmmss, inclusive
    std::optional<int> status;
    std::string rc;                    // two characters, or "--"
    std::optional<long long> amount;   // in cents
    std::string card_last4;
    bool matches(const RecordView& r) const;
};
// Reads one filter option (--terminal, --nsu, --from, --to, --status, --rc,
// --amount, --card) into the filter; false with why for a value that cannot
// be one.
bool set_filter(RecordFilter& f, std::string_view option, const std::string& value, std::string& why);
bool is_filter_option(std::string_view option);

// One record as a CSV line (RFC 4180 quoting) and its heading, and as a
// JSON object.
std::string csv_heading();
std::string csv_line(const RecordView& r);
std::string json_object(const RecordView& r);

// The day's files below the log's root that a search of company (in group,
// when not empty) reads, and their check and NSU files: LOG_MMDD.* and
// EXT_MMDD.* in the root, in empresas/COMPANY (and its establishment
// folders) and in grupos/GROUP. Folders that cannot be listed for want of
// permission are added to denied.
std::vector<std::string> day_files(const std::string& root, const std::string& company, const std::string& group,
                                   const std::string& mmdd, std::vector<std::string>& denied);

// What keeps the day's files of company from being read, one text each
// (folders and files that may not be read, files that are not regular
// ones); files receives the day's files (day_files).
std::vector<std::string> day_file_problems(const std::string& root, const std::string& company,
                                           const std::string& group, const std::string& mmdd,
                                           std::vector<std::string>& files);

// Damage of a main log file that reading its records does not show (empty
// when none is found): junk where its header should be, or records cut off
// its end (its check file still holds values for slots past the end). mday
// is the day of the month, for the NSUs of the missing slots.
std::string main_file_damage(const std::string& path, int mday);

// Whether name (without folder) is a main file of the day: LOG_MMDD.x,
// where x has no dot (not a check or NSU file).
bool is_main_file(const std::string& name, const std::string& mmdd);

}  // namespace taqlog
