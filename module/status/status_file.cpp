/*
 * Writes and reads the module's status file as `key=value` lines. A version header comes first,
 * then the module's fields, then each company as a `company=` line followed by its own fields, and
 * finally `end`. One field table per struct drives both `write_fields` and `read_field`, so a
 * field added to a table is written and read the same way. The tables also carry a path, a metric
 * name and help text, exposed through `module_fields` and `company_fields`. `replace_file` puts
 * the text in place through a temporary file and a rename.
 */
#include "status/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <type_traits>

namespace taq::status {

namespace {

// Indexed by the numeric value of `DayOutcome` and by position in `Counts`, so the order here must
// follow both.
constexpr const char* kOutcomeKeys[kOutcomes] = {"approved",    "denied",  "timeout",  "undone",
                                                 "cancelled",   "unconfirmed_today", "pending"};

// Every byte below space, above `~`, or a backslash becomes `\xHH` in uppercase; a newline becomes
// `\x0A` and a backslash `\x5C`. A value can then never split a line. `=` is left alone, since
// parsing splits only at the first one.
std::string escaped(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E || c == '\\') {
            // Four characters plus the terminating null.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

bool hex_digit(char c, unsigned& v)
{
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
    else return false;
    return true;
}

// Reverses `escaped`; any byte that is not a backslash is kept as it is. A backslash needs `x` and
// two hex digits, so a truncated "\x4" fails.
bool unescaped(std::string_view v, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\') {
            out += v[i];
            continue;
        }
        unsigned hi = 0, lo = 0;
        if (i + 3 >= v.size() || v[i + 1] != 'x' || !hex_digit(v[i + 2], hi) || !hex_digit(v[i + 3], lo))
            return false;
        // For "\x5C", hi 5 and lo 12 give 92, a backslash.
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return true;
}

// The whole text must be a number of type `T`. Empty text, trailing characters, a leading `+` or
// space, or a value out of range all fail; `-` is accepted only for signed `T`.
template <typename T>
bool number(std::string_view v, T& out)
{
    if (v.empty()) return false;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && p == v.data() + v.size();
}

// Only the exact texts "0" and "1" are accepted.
bool flag(std::string_view v, bool& out)
{
    if (v == "0" || v == "1") {
        out = v == "1";
        return true;
    }
    return false;
}

// Module fields in the order they are written. Each entry holds its key in the file, a member
// pointer, a kind, a path, an optional metric name with help text, and an optional metric rule.
constexpr Field<ModuleStatus> kModuleFields[] = {
    {"pid", &ModuleStatus::pid, FieldKind::kNumber, "pid", nullptr, nullptr},
    {"started", &ModuleStatus::started, FieldKind::kTime, "started", "taqvalmoro_start_time_seconds",
     "Time the module started; the counts named _total start from it."},
    {"beat", &ModuleStatus::beat, FieldKind::kTime, "beat", "taqvalmoro_beat_timestamp_seconds",
     "Time of the module's last beat."},
    {"version", &ModuleStatus::module_version, FieldKind::kText, "version", nullptr, nullptr},
    {"build", &ModuleStatus::build, FieldKind::kText, "build", nullptr, nullptr},
    {"stopped", &ModuleStatus::stopped, FieldKind::kFlag, "stopped", nullptr, nullptr},
    {"host_link", &ModuleStatus::host_up, FieldKind::kLink, "host/link", "taqvalmoro_host_link_up",
     "1 while the host answers and frames are delivered.", MetricRule::kWhileAlive},
    {"host_link_since", &ModuleStatus::host_since, FieldKind::kTime, "host/since", nullptr, nullptr},
    {"host_answer", &ModuleStatus::host_answer, FieldKind::kTime, "host/last_answer", nullptr, nullptr},
    {"host_lost_cause", &ModuleStatus::host_lost_cause, FieldKind::kText, "host/lost_cause", nullptr, nullptr},
    {"host_lost_company", &ModuleStatus::host_lost_company, FieldKind::kText, "host/lost_company", nullptr, nullptr},
    {"host_lost_nsu", &ModuleStatus::host_lost_nsu, FieldKind::kText, "host/lost_nsu", nullptr, nullptr},
    {"host_undelivered", &ModuleStatus::host_undelivered, FieldKind::kGauge, "host/undelivered",
     "taqvalmoro_host_lost_frames", "Frames dropped undelivered during the current host outage."},
    {"host_unanswered", &ModuleStatus::host_unanswered, FieldKind::kGauge, "host/unanswered",
     "taqvalmoro_host_unanswered", "Requests unanswered during the current host outage."},
    {"host_waiting", &ModuleStatus::host_waiting, FieldKind::kGauge, "host/waiting", "taqvalmoro_host_waiting",
     "Requests waiting for the host's answer."},
    {"frames_waiting", &ModuleStatus::frames_waiting, FieldKind::kGauge, "host/frames_waiting",
     "taqvalmoro_frames_waiting", "Frames waiting for the host driver."},
    {"disk_free", &ModuleStatus::disk_free, FieldKind::kGauge, "disk/free", "taqvalmoro_disk_free_bytes",
     "Free space of the base's file system."},
    {"disk_min", &ModuleStatus::disk_min, FieldKind::kGauge, "disk/min", "taqvalmoro_disk_min_free_bytes",
     "Configured minimum free space (0: no check)."},
    {"disk_low", &ModuleStatus::disk_low, FieldKind::kFlag, "disk/low", "taqvalmoro_disk_low",
     "1 while the free space is below the minimum."},
};

// The `Counts` entry with an empty key writes bare outcome names such as "approved", while
// "total_" gives "total_approved". Reading matches these entries by prefix.
constexpr Field<CompanyStatus> kCompanyFields[] = {
    {"open", &CompanyStatus::open, FieldKind::kFlag, "open", "taqvalmoro_company_open",
     "1 when the company has completed its terminal opening.", MetricRule::kZeroNotOpened},
    {"state", &CompanyStatus::state, FieldKind::kNumber, "state", nullptr, nullptr},
    {"open_since", &CompanyStatus::open_since, FieldKind::kTime, "open_since", nullptr, nullptr},
    {"tables", &CompanyStatus::tables, FieldKind::kText, "tables", nullptr, nullptr},
    {"load_state", &CompanyStatus::load_state, FieldKind::kNumber, "load_state", nullptr, nullptr},
    {"", &CompanyStatus::today, FieldKind::kOutcomes, "counts", "taqvalmoro_transactions_today",
     "Today's transaction records by outcome."},
    {"unconfirmed", &CompanyStatus::unconfirmed, FieldKind::kGauge, "unconfirmed/count", "taqvalmoro_unconfirmed",
     "Approved sales still waiting for the terminal's confirmation."},
    {"unconfirmed_oldest", &CompanyStatus::unconfirmed_oldest, FieldKind::kTime, "unconfirmed/oldest",
     "taqvalmoro_unconfirmed_oldest_age_seconds", "Age of the oldest unconfirmed sale (0: none).", MetricRule::kAge},
    {"reversals_owed", &CompanyStatus::reversals_owed, FieldKind::kGauge, "reversals_owed/count",
     "taqvalmoro_reversals_owed", "Reversals the host has not acknowledged yet."},
    {"reversals_oldest", &CompanyStatus::reversals_oldest, FieldKind::kTime, "reversals_owed/oldest",
     "taqvalmoro_reversals_owed_oldest_age_seconds", "Age of the oldest reversal owed (0: none).", MetricRule::kAge},
    {"reversals_abandoned", &CompanyStatus::reversals_abandoned, FieldKind::kGauge, "reversals_abandoned_today",
     "taqvalmoro_reversals_abandoned_today",
     "Reversals given up today without the host's acknowledgement (see taqretry list)."},
    {"host_answer", &CompanyStatus::host_answer, FieldKind::kTime, "host_answer",
     "taqvalmoro_host_answer_timestamp_seconds", "Time of the host's last answer to the company (0: none)."},
    {"log_refusing", &CompanyStatus::log_refusing, FieldKind::kFlag, "log_refusing", "taqvalmoro_log_refusing",
     "1 while the transaction log refuses the company's writes."},
    {"log_error", &CompanyStatus::log_error, FieldKind::kText, "log_error", nullptr, nullptr},
    {"total_", &CompanyStatus::since_start, FieldKind::kOutcomeCounters, "counts_since_start",
     "taqvalmoro_transactions_total",
     "Transaction records that reached each outcome since the module started (once per outcome a record reaches)."},
    {"reversals_sent", &CompanyStatus::reversals_sent, FieldKind::kCounter, "reversals_since_start/sent",
     "taqvalmoro_reversals_sent_total", "Reversals (0420) sent to the host since the module started, every attempt."},
    {"reversals_acknowledged", &CompanyStatus::reversals_acknowledged, FieldKind::kCounter,
     "reversals_since_start/acknowledged", "taqvalmoro_reversals_acknowledged_total",
     "Reversals the host acknowledged (0430) since the module started."},
    {"reversals_given_up", &CompanyStatus::reversals_given_up, FieldKind::kCounter, "reversals_since_start/abandoned",
     "taqvalmoro_reversals_abandoned_total",
     "Reversals given up without the host's acknowledgement since the module started (see taqretry list)."},
    {"host_answer_ms", &CompanyStatus::answer_times, FieldKind::kAnswerTimes, "host_answer_times",
     "taqvalmoro_host_answer_seconds", "Time the host took to answer the module's requests, since the module started."},
};

// Writes count, sum in ms, then one "bound:within" pair per bound. With bounds of 100 and 500 the
// text would look like "3 450 100:1 500:3".
std::string answer_times_text(const AnswerTimes& t)
{
    std::string v = std::to_string(t.count) + " " + std::to_string(t.sum_ms);
    for (std::size_t i = 0; i < kAnswerBoundsMs.size(); ++i)
        v += " " + std::to_string(kAnswerBoundsMs[i]) + ":" + std::to_string(t.within[i]);
    return v;
}

// false when malformed; a histogram over other bounds than these is left
// empty (a writer with other bounds), not refused.
bool read_answer_times(std::string_view v, AnswerTimes& out)
{
    // Splits on single spaces. Two spaces in a row leave an empty word, which then fails as a
    // number.
    std::vector<std::string_view> words;
    while (!v.empty()) {
        const std::size_t sp = v.find(' ');
        words.push_back(v.substr(0, sp));
        v.remove_prefix(sp == std::string_view::npos ? v.size() : sp + 1);
    }
    AnswerTimes t;
    // At least the count and the sum are needed, and both must be numbers.
    if (words.size() < 2 || !number(words[0], t.count) || !number(words[1], t.sum_ms)) return false;
    // The bucket counts are kept only when every bound matches ours, position by position. Every
    // pair must still be well formed, even after a mismatch.
    bool same_bounds = words.size() == 2 + kAnswerBoundsMs.size();
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::size_t colon = words[i].find(':');
        std::uint32_t bound = 0;
        std::uint64_t within = 0;
        if (colon == std::string_view::npos || !number(words[i].substr(0, colon), bound) ||
            !number(words[i].substr(colon + 1), within))
            return false;
        if (same_bounds && bound == kAnswerBoundsMs[i - 2]) t.within[i - 2] = within;
        else same_bounds = false;
    }
    // A histogram over other bounds comes back wholly empty, count and sum included, but it still
    // counts as read.
    out = same_bounds ? t : AnswerTimes{};
    return true;
}

void put_line(std::string& text, std::string_view key, std::string_view value)
{
    text.append(key).append("=").append(value).append("\n");
}

// Chooses the output form from the member's type. The `bool` test must come before the arithmetic
// one, because `bool` is arithmetic. A link field is written as "up" or "lost", any other `bool`
// as 1 or 0.
template <typename S>
void write_fields(std::string& text, std::span<const Field<S>> fields, const S& s)
{
    for (const Field<S>& f : fields) {
        std::visit(
            [&](auto m) {
                using T = std::remove_cvref_t<decltype(s.*m)>;
                // A `Counts` member writes one line per outcome, its key being the field's prefix
                // followed by the outcome name.
                if constexpr (std::is_same_v<T, Counts>) {
                    for (std::size_t i = 0; i < kOutcomes; ++i)
                        put_line(text, std::string(f.key) + kOutcomeKeys[i], std::to_string((s.*m)[i]));
                } else if constexpr (std::is_same_v<T, AnswerTimes>)
                    put_line(text, f.key, answer_times_text(s.*m));
                else if constexpr (std::is_same_v<T, std::string>)
                    put_line(text, f.key, escaped(s.*m));
                else if constexpr (std::is_same_v<T, bool>)
                    put_line(text, f.key, f.kind == FieldKind::kLink ? (s.*m ? "up" : "lost") : (s.*m ? "1" : "0"));
                else if constexpr (std::is_arithmetic_v<T>)
                    put_line(text, f.key, std::to_string(s.*m));
            },
            f.member);
    }
}

// One key of the module or of a company into its field; false when the
// value is malformed. A key no field has is one of a later writer: skipped.
template <typename S>
bool read_field(std::span<const Field<S>> fields, std::string_view k, std::string_view v, S& s)
{
    // The first matching field decides the result. A `Counts` entry matches by prefix plus an
    // outcome name; a prefix match with any other suffix moves on to later fields.
    for (const Field<S>& f : fields) {
        if (std::holds_alternative<Counts S::*>(f.member)) {
            const std::string_view prefix = f.key;
            if (k.substr(0, prefix.size()) != prefix) continue;
            for (std::size_t i = 0; i < kOutcomes; ++i)
                if (k.substr(prefix.size()) == kOutcomeKeys[i]) return number(v, (s.*std::get<Counts S::*>(f.member))[i]);
            continue;
        }
        if (k != f.key) continue;
        return std::visit(
            [&](auto m) {
                using T = std::remove_cvref_t<decltype(s.*m)>;
                // Same type order as in `write_fields`: `bool` is tested before arithmetic, and
                // link values must be "up" or "lost".
                if constexpr (std::is_same_v<T, AnswerTimes>) {
                    return read_answer_times(v, s.*m);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return unescaped(v, s.*m);
                } else if constexpr (std::is_same_v<T, bool>) {
                    if (f.kind != FieldKind::kLink) return flag(v, s.*m);
                    if (v != "up" && v != "lost") return false;
                    s.*m = v == "up";
                    return true;
                } else if constexpr (std::is_arithmetic_v<T>) {
                    return number(v, s.*m);
                } else {
                    // A member type with no text form cannot be read, so the value counts as
                    // malformed.
                    return false;
                }
            },
            f.member);
    }
    // Reached when no field owns the key.
    return true;
}

}  // namespace

const char* outcome_key(DayOutcome o)
{
    const auto i = static_cast<std::size_t>(o);
    // A value outside the table gives "?".
    return i < kOutcomes ? kOutcomeKeys[i] : "?";
}

std::span<const Field<ModuleStatus>> module_fields() { return kModuleFields; }
std::span<const Field<CompanyStatus>> company_fields() { return kCompanyFields; }

// The header must be the first line, because `parse_status` accepts nothing else there.
std::string format_status(const ModuleStatus& s)
{
    std::string text;
    put_line(text, "taqvalmoro-status", std::to_string(kFormatVersion));
    write_fields(text, module_fields(), s);
    for (const CompanyStatus& c : s.companies) {
        put_line(text, "company", escaped(c.code));
        write_fields(text, company_fields(), c);
    }
    text += "end\n";
    return text;
}

bool parse_status(std::string_view text, ModuleStatus& out, std::string& why)
{
    // `out` is reset at the start, so on failure it holds whatever was read up to the bad line.
    out = ModuleStatus{};
    bool first = true, ended = false;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // Every line, including `end`, must end with a newline, so a file cut off mid-write is
        // refused.
        if (nl == std::string_view::npos) {
            why = "the last line is not complete";
            return false;
        }
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        ++line_no;
        if (ended) {
            why = "text after the end line";
            return false;
        }
        // A bare `end` marks the end; any line after it is refused. An `end` before the header
        // still leaves `first` set, so that file reads as empty.
        if (line == "end") {
            ended = true;
            continue;
        }
        const std::size_t eq = line.find('=');
        // The key must be non-empty; the value may be empty, which suits text fields but fails for
        // numbers.
        if (eq == std::string_view::npos || eq == 0) {
            why = "line " + std::to_string(line_no) + " is not key=value";
            return false;
        }
        const std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
        if (first) {
            // The header must carry exactly this tool's format version; older and newer versions
            // are both refused.
            if (k != "taqvalmoro-status" || !number(v, out.version)) {
                why = "not a status file of the module";
                return false;
            }
            if (out.version != kFormatVersion) {
                why = "status file version " + std::to_string(out.version) + " is not known to this tool";
                return false;
            }
            first = false;
            continue;
        }
        bool ok = true;
        // A `company` line opens a new company, and later keys fill that company until the next
        // one. Keys before the first `company` line belong to the module, and a repeated key
        // overwrites the earlier value.
        if (k == "company") {
            out.companies.emplace_back();
            ok = unescaped(v, out.companies.back().code);
        } else if (out.companies.empty()) {
            ok = read_field(module_fields(), k, v, out);
        } else {
            ok = read_field(company_fields(), k, v, out.companies.back());
        }
        if (!ok) {
            why = "line " + std::to_string(line_no) + " (" + std::string(k) + ") has a malformed value";
            return false;
        }
    }
    if (first) {
        why = "the file is empty";
        return false;
    }
    if (!ended) {
        why = "the file has no end line";
        return false;
    }
    return true;
}

bool replace_file(const std::string& path, std::string_view text, std::string& why)
{
    namespace fs = std::filesystem;
    const fs::path target(path);
    std::error_code ec;
    // A failure to create the directory is not reported here; the `open` below then fails with its
    // own error.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // The text goes to `path.tmp` and is renamed over the target, so a reader sees either the old
    // file or the new one, never a partial one.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // Loops over short writes and retries on `EINTR`; a return of 0 is treated as a failure.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "cannot write " + tmp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // No fsync: the file is rewritten every second and describes the
    // running process only; after a power cut a stale or empty file reads
    // as "not alive", which is then the truth.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // The temporary file is removed on every failure path, so a half-written `.tmp` is not
        // left behind.
        why = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace taq::status
