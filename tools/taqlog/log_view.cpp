/*
 * Turns raw log bytes into what taqlog shows. describe_header sorts a file's first bytes into five
 * cases: a verifying header, an old-format one, one cut to a short record size, one failing its
 * check, or no header. view_of, record_line and the CSV and JSON writers render a main record with
 * the card masked and every text made printable, and set_filter fills a RecordFilter that is
 * matched against a RecordView. open_module_log prepares a read-only log definition for the
 * module's record type. day_files, day_file_problems and main_file_damage walk one day's folders
 * and compare a main file's size with its check file.
 */
#include "log_view.h"

#include "nbibllog/nbibllog.h"
#include "qx_bytes.h"
#include "qx_file.h"
#include "core/codes.h"
#include "core/txrec.h"

#include "options.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>

namespace taqlog {

namespace nl = taq::nbibllog;
namespace tx = taq::txrec;

namespace {

// True when the first eight bytes have the shape dd/dd/dd, such as "12/34/56"; the digit values
// are not checked. It reads b[0] to b[7], so the caller passes at least 8 bytes.
bool date_parses(std::span<const std::uint8_t> b)
{
    auto dig = [&](std::size_t k) { return b[k] >= '0' && b[k] <= '9'; };
    return dig(0) && dig(1) && b[2] == '/' && dig(3) && dig(4) && b[5] == '/' && dig(6) && dig(7);
}

// Takes n bytes at offset at as text, with non-printable bytes shown as '.'. The caller keeps at +
// n within b.
std::string text_of(std::span<const std::uint8_t> b, std::size_t at, std::size_t n)
{
    return printable(std::string_view(reinterpret_cast<const char*>(b.data() + at), n));
}

// A header cut to the record size of a file whose records are shorter than
// a header (the complementary file's 42 bytes): the record size field itself
// is cut, so only its low byte tells the size, the bytes after it up to the
// cut being 0.
std::uint32_t cut_record_size(std::span<const std::uint8_t> b)
{
    const std::size_t at = nl::header::kRecordSize;
    if (b.size() <= at) return 0;
    const std::uint32_t r = b[at];
    // The low byte must point past the size field itself, stay below a full header and fit in the
    // bytes read. A record of 42 bytes keeps header bytes 0 to 41, so if the field starts below 42
    // its low byte reads 42.
    if (r <= at || r >= nl::header::kSize || b.size() < r) return 0;
    // Only the field's bytes that lie inside the cut are checked: up to three after the low byte,
    // or fewer when r ends sooner. Any nonzero one means the size was not cut.
    for (std::size_t k = at + 1; k < std::min<std::size_t>(r, at + 4); ++k)
        if (b[k] != 0) return 0;
    return r;
}

// The company's group as the operator gives it (the switch takes it from the
// company directory); nothing is exported, the tools only read.
class GivenGroup : public nl::LogMirror {
public:
    explicit GivenGroup(std::string group) : group_(std::move(group)) {}
    // Gives the same group for any company and module, ignoring both arguments. An empty group
    // reports QX_ENODATA.
    QxStatus group_of(int, std::string_view, std::string& group) override
    {
        group = group_;
        return group_.empty() ? QX_ENODATA : QX_OK;
    }
    // Reports success without doing anything.
    QxStatus export_pair(const nl::ExportOperation&) override { return QX_OK; }

private:
    std::string group_;
};

}  // namespace

// Initialises the definition, then defines the "dat" record type from txrec's sizes and offsets,
// with a record check that accepts every record and the card number field given by offset and
// width. A failure in either step is returned with def as the library left it.
QxStatus open_module_log(const qx::Clock& clock, const std::string& group, std::unique_ptr<nl::LogDefinition>& def)
{
    QxStatus s = nl::QX_LogInicializa(clock, def);
    if (s == QX_OK)
        s = nl::QX_LogDefineTipo(def.get(), "dat", static_cast<int>(tx::kSize), "052",
                                 static_cast<int>(tx::kExtraSize), static_cast<int>(tx::extra_index.offset),
                                 [](std::span<const std::uint8_t>) { return true; }, 52,
                                 static_cast<int>(tx::card_number.offset), static_cast<int>(tx::card_number.width), 0, 0);
    if (s != QX_OK) return s;
    // Only a non-empty group installs GivenGroup; with none, def->mirror stays as initialised.
    if (!group.empty()) def->mirror = std::make_shared<GivenGroup>(group);
    // The log's files are named under its root, relative to the base
    // directory: shown to the operator as full paths.
    if (!def->settings.root.empty() && def->settings.root.front() != '/') {
        // If getcwd fails, for example when the path is longer than the 4096-byte buffer, the root
        // stays relative.
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) def->settings.root = std::string(cwd) + "/" + def->settings.root;
    }
    // General files hold every company and module: keep this module's
    // records of the company only.
    def->standard.network_offset = static_cast<int>(tx::module_number.offset);
    def->standard.network_length = 1;
    def->standard.company_offset = static_cast<int>(tx::company.offset);
    def->standard.company_length = 8;
    return QX_OK;
}

// Delegates to unreadable_reason on the framework's conflog.ini path.
std::string log_settings_problem()
{
    return taq::standin::unreadable_reason(qx::framework_path("/taqel/./config/conflog.ini"));
}

// Left-pads with '0' to 8 characters, so "123" becomes "00000123". An 8-character code is kept as
// is, and an empty code or one longer than 8 gives empty. The characters are not checked to be
// digits.
std::string company_code(const std::string& given)
{
    if (given.empty() || given.size() > 8) return {};
    std::string code = given;
    code.insert(0, 8 - code.size(), '0');
    return code;
}

// Without '/' the code names a single folder under grupos/ when day_files joins it into a path.
bool group_code_ok(const std::string& given)
{
    return !given.empty() && given.size() <= 6 && given.find('/') == std::string::npos;
}

// Every byte below 0x20 or from 0x7F up becomes '.', so a multibyte UTF-8 character becomes one
// '.' per byte. The length never changes.
std::string printable(std::string_view text)
{
    std::string s(text);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
    return s;
}

// Builds the view in stages. Type and date come first, then version, flags and index base when
// present, then an NSU offset from six digits after "###". Only after these does the library give
// its verdict, which overrides the fields it knows.
HeaderView describe_header(std::span<const std::uint8_t> first)
{
    HeaderView v;
    // Only the first kSize bytes count, however many were read.
    const auto b = first.first(std::min(first.size(), nl::header::kSize));
    // Type and date are needed to call anything a header.
    if (b.size() < nl::header::kVersion + 4) return v;
    const bool type_ok = std::memcmp(b.data() + nl::header::kType, "0200", 4) == 0 ||
                         std::memcmp(b.data() + nl::header::kType, "0100", 4) == 0;
    if (!type_ok) return v;
    v.date = text_of(b, nl::header::kDate, 8);
    v.type = text_of(b, nl::header::kType, 4);
    v.version = qx::get_le32(b, nl::header::kVersion);
    if (b.size() >= nl::header::kIndexBase + 4) {
        v.flags = qx::get_le32(b, nl::header::kFlags);
        v.index_base = qx::get_le32(b, nl::header::kIndexBase);
    }
    // The mark and digits are read straight from the bytes, so an offset is shown even for a
    // failing header. For example, "001234" gives 1234, and any non-digit drops the value.
    if (b.size() >= nl::header::kOffset + 6 && std::memcmp(b.data() + nl::header::kMark1, "###", 3) == 0) {
        std::uint32_t off = 0;
        bool digits = true;
        for (std::size_t k = 0; k < 6; ++k) {
            const std::uint8_t c = b[nl::header::kOffset + k];
            digits = digits && c >= '0' && c <= '9';
            off = off * 10 + (c - '0');
        }
        if (digits) v.nsu_offset = off;
    }
    const nl::HeaderInfo info = nl::parse_header(b);
    switch (info.state) {
    // A verifying header's own record size and NSU offset replace the raw ones.
    case nl::HeaderState::valid:
        v.check = HeaderView::Check::verifies;
        v.record_size = info.record_size;
        v.nsu_offset = info.nsu_offset;
        return v;
    // An old-format header keeps the library's flags and offset, and its index base is shown as 0.
    case nl::HeaderState::old_format:
        v.check = HeaderView::Check::old_format;
        v.flags = info.flags;
        v.nsu_offset = info.nsu_offset;
        v.index_base = 0;
        return v;
    // Damaged or empty falls through to the tests for a cut header and a failing one.
    case nl::HeaderState::damaged:
    case nl::HeaderState::empty:
        break;
    }
    const std::uint32_t cut = cut_record_size(b);
    // A header counts as cut only with a sound date shape and version 1; otherwise a short read
    // stays none.
    if (cut != 0 && date_parses(b) && v.version == 1) {
        v.check = HeaderView::Check::cut;
        v.record_size = cut;
        return v;
    }
    if (b.size() < nl::header::kSize) return v;   // too short to be checked: no header
    v.check = HeaderView::Check::fails;
    // The record size is taken as stored, though the header failed its check.
    v.record_size = qx::get_le32(b, nl::header::kRecordSize);
    return v;
}

// Names the set bits in table order, separated by spaces, and adds any bits the table lacks as one
// hex value, as in "company unknown 0x...". Zero flags give "general".
std::string flag_names(std::uint32_t flags)
{
    static const struct {
        std::uint32_t bit;
        const char* name;
    } names[] = {{nl::kFlagCompany, "company"},   {nl::kFlagNumbered, "numbered"},
                 {nl::kFlagEstablishment, "establishment"}, {nl::kFlag500K, "500K"},
                 {nl::kFlag1M, "1M"},              {nl::kFlagTrunk, "trunk"},
                 {nl::kFlagSkipChrono, "skip-chronological"}, {nl::kFlagParitySwap, "parity-swapped"}};
    std::string out;
    std::uint32_t known = 0;
    for (const auto& n : names) {
        // known gathers every table bit, set or not, so flags & ~known is exactly what the table
        // cannot name.
        known |= n.bit;
        if (!(flags & n.bit)) continue;
        if (!out.empty()) out += ' ';
        out += n.name;
    }
    if (flags & ~known) {
        char b[32];
        std::snprintf(b, sizeof b, "%sunknown 0x%x", out.empty() ? "" : " ", flags & ~known);
        out += b;
    }
    return out.empty() ? "general" : out;
}

const char* status_name(int status)
{
    switch (status) {
    case tx::kStatusPending: return "pending";
    // A status awaiting confirmation is shown as "approved", a name that set_filter also accepts.
    case tx::kStatusAwaitingConfirmation: return "approved";
    case tx::kStatusFinal: return "final";
    case tx::kStatusTimedOut: return "timed-out";
    case tx::kStatusUndone: return "undone";
    case tx::kStatusPendingConfirmed: return "pend-confirmed";
    case tx::kStatusPendingUndone: return "pend-undone";
    case tx::kStatusCancelled: return "cancelled";
    default: return "?";
    }
}

std::string response_code(std::span<const std::uint8_t> main)
{
    // An empty field shows as "--", the same text that --rc compares against.
    const std::string rc = printable(tx::text(main, tx::response_code));
    return rc.empty() ? "--" : rc;
}

std::string record_heading()
{
    char line[160];
    // The widths match record_line, whose STATUS column is a 3-digit number, a space and a 14-wide
    // name: 18 characters in all.
    std::snprintf(line, sizeof line, "%-6s  %-18s  %3s  %-2s  %-12s  %-19s  %-4s  %-6s  %s", "NSU", "STATUS", "TRN", "RC",
                  "AMOUNT", "CARD", "DATE", "TIME", "TERMINAL");
    return line;
}

std::string record_line(const std::string& nsu, std::span<const std::uint8_t> main)
{
    const int status = tx::byte(main, tx::status);
    const int code = tx::byte(main, tx::trn_code);
    // The log gives back the stored field; masking it again guards against
    // records written with a whole number.
    std::string card = tx::masked_card_number(tx::text(main, tx::card_number));
    char line[192];
    std::snprintf(line, sizeof line, "%-6s  %3d %-14s  %3d  %-2s  %-12s  %-19s  %-4s  %-6s  %s", printable(nsu).c_str(),
                  status, status_name(status), code, response_code(main).c_str(),
                  printable(tx::text(main, tx::amount)).c_str(), printable(card).c_str(),
                  printable(tx::text(main, tx::date)).c_str(), printable(tx::text(main, tx::time)).c_str(),
                  printable(tx::text(main, tx::terminal)).c_str());
    // The masked card copy and the stack buffer are zeroed once the line is built; the returned
    // string still carries the masked card.
    qx::secure_zero(card.data(), card.size());
    std::string out(line);
    qx::secure_zero(line, sizeof line);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

const char* record_kind(int code)
{
    // Codes outside 0 to 255, or with no row in the transaction code table, give "other", as
    // kForeign does.
    const taq::TrnCodeRow* row = code >= 0 && code < 256 ? taq::trn_code_row(static_cast<std::uint8_t>(code)) : nullptr;
    if (row == nullptr) return "other";
    switch (row->kind) {
    case taq::TrnKind::kOpening: return "opening";
    case taq::TrnKind::kTableLoad: return "table load";
    case taq::TrnKind::kSale: return "sale";
    case taq::TrnKind::kPreAuthorization: return "pre-authorization";
    case taq::TrnKind::kCompletion: return "completion";
    case taq::TrnKind::kVerification: return "verification";
    case taq::TrnKind::kEnrollment: return "enrollment";
    case taq::TrnKind::kCancellation: return "cancellation";
    case taq::TrnKind::kCardConsultation: return "consultation";
    case taq::TrnKind::kForeign: return "other";
    }
    // Reached only for a kind value the switch does not list.
    return "other";
}

// Only "opening" and "table load" are the module's own records; list sorts them after customer
// transactions.
bool is_module_kind(std::string_view kind) { return kind == "opening" || kind == "table load"; }

RecordView view_of(const std::string& nsu, std::span<const std::uint8_t> main)
{
    RecordView v;
    v.nsu = printable(nsu);
    v.status = tx::byte(main, tx::status);
    v.code = tx::byte(main, tx::trn_code);
    v.rc = response_code(main);
    v.amount = printable(tx::text(main, tx::amount));
    std::string card = tx::masked_card_number(tx::text(main, tx::card_number));
    v.card = printable(card);
    qx::secure_zero(card.data(), card.size());
    v.date = printable(tx::text(main, tx::date));
    v.time = printable(tx::text(main, tx::time));
    v.terminal = printable(tx::text(main, tx::terminal));
    while (!v.terminal.empty() && v.terminal.back() == ' ') v.terminal.pop_back();
    return v;
}

namespace {

bool all_digits(std::string_view s)
{
    // An empty string is not all digits, so callers reject empty values through this test.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "hh:mm", "hhmm", "hh:mm:ss" or "hhmmss" as hhmmss; empty when it is none.
std::string time_of_day(const std::string& given, bool end)
{
    std::string t;
    // Colons are dropped wherever they stand. As --to, "15:30" becomes "153059", so the whole last
    // minute is included; as --from it becomes "153000".
    for (const char c : given)
        if (c != ':') t += c;
    if (!all_digits(t) || (t.size() != 4 && t.size() != 6)) return {};
    if (t.size() == 4) t += end ? "59" : "00";
    // Hours above 23, or minutes or seconds above 59, give empty; for example "24:00".
    if (std::stoi(t.substr(0, 2)) > 23 || std::stoi(t.substr(2, 2)) > 59 || std::stoi(t.substr(4, 2)) > 59) return {};
    return t;
}

// "1500", "15.00" or "15,00" as cents; nothing when it is none.
std::optional<long long> cents_of(const std::string& given)
{
    // Only the first '.' or ',' splits the value. "15.00" gives 15*100+0 = 1500, "15,5" fails, and
    // "1500" gives 1500 with no scaling.
    const auto sep = given.find_first_of(".,");
    std::string whole = given.substr(0, sep), frac;
    if (sep != std::string::npos) {
        frac = given.substr(sep + 1);
        if (frac.size() != 2 || !all_digits(frac)) return std::nullopt;
    }
    // At most 12 whole digits keeps the value within long long even after multiplying by 100.
    if (!all_digits(whole) || whole.size() > 12) return std::nullopt;
    return std::stoll(whole) * (sep == std::string::npos ? 1 : 100) + (frac.empty() ? 0 : std::stoll(frac));
}

std::string csv_field(const std::string& v)
{
    // Quotes a value only when it holds a comma, quote, CR or LF, doubling each quote, so a"b
    // becomes "a""b".
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string out = "\"";
    for (const char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string json_text(const std::string& v)
{
    // Always quotes, and escapes only '"' and '\\'.
    std::string out = "\"";
    for (const char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;   // printable ASCII only (view_of made it so)
    }
    return out + "\"";
}

}  // namespace

bool is_filter_option(std::string_view o)
{
    // Exactly the eight options that set_filter handles; main uses this to demand a value before
    // calling it.
    return o == "--terminal" || o == "--nsu" || o == "--from" || o == "--to" || o == "--status" || o == "--rc" ||
           o == "--amount" || o == "--card";
}

bool set_filter(RecordFilter& f, std::string_view option, const std::string& value, std::string& why)
{
    if (option == "--terminal") {
        if (value.empty() || value.size() > 8) return why = "a terminal code has 1 to 8 characters", false;
        f.terminal = value;
    } else if (option == "--nsu") {
        if (!all_digits(value) || value.size() > 6) return why = "an NSU has 1 to 6 digits", false;
        // Left-pads to 6 digits, so "42" becomes "000042", the form compared with the record's
        // NSU.
        f.nsu = std::string(6 - value.size(), '0') + value;
    } else if (option == "--from" || option == "--to") {
        // --to rounds hh:mm up to second 59, and --from rounds it down to 00.
        const std::string t = time_of_day(value, option == "--to");
        if (t.empty()) return why = std::string(option) + " takes a time of day hh:mm or hh:mm:ss", false;
        (option == "--from" ? f.from : f.to) = t;
    } else if (option == "--status") {
        // Names are tried against every status value from 0 to 255, stopping at the first match.
        // "?" is skipped so that an unknown name cannot select a value.
        for (int s = 0; s < 256 && !f.status; ++s)
            if (value == status_name(s) && std::string_view(status_name(s)) != "?") f.status = s;
        // Otherwise the value must be a number of up to three digits below 256, such as "4".
        if (!f.status && all_digits(value) && value.size() <= 3 && std::stoi(value) < 256) f.status = std::stoi(value);
        if (!f.status)
            return why = "a status is a number or one of pending, approved, final, timed-out, undone, pend-confirmed, "
                         "pend-undone, cancelled",
                   false;
    } else if (option == "--rc") {
        // Exactly two characters; "--" selects records that have no response code.
        if (value.size() != 2) return why = "a response code has 2 characters (\"--\" for none)", false;
        f.rc = value;
    } else if (option == "--amount") {
        f.amount = cents_of(value);
        if (!f.amount) return why = "an amount is given in cents (1500) or with 2 decimals (15.00)", false;
    } else if (option == "--card") {
        if (value.size() != 4 || !all_digits(value)) return why = "--card takes the card's last 4 digits", false;
        f.card_last4 = value;
    } else {
        return why = "unknown filter " + std::string(option), false;
    }
    return true;
}

bool RecordFilter::matches(const RecordView& r) const
{
    if (!terminal.empty() && r.terminal != terminal) return false;
    if (!nsu.empty() && r.nsu != nsu) return false;
    // Times compare as hhmmss strings, which sort in time order when both have 6 digits.
    if (!from.empty() && r.time < from) return false;
    if (!to.empty() && r.time > to) return false;
    if (status && r.status != *status) return false;
    if (!rc.empty() && r.rc != rc) return false;
    // A stored amount that is not all digits never matches. Otherwise "000000001500" parses as
    // 1500 cents.
    if (amount && (!all_digits(r.amount) || std::stoll(r.amount) != *amount)) return false;
    // Compares the masked card's last four characters, so a match needs the masking to have left
    // those digits.
    if (!card_last4.empty() && (r.card.size() < 4 || r.card.compare(r.card.size() - 4, 4, card_last4) != 0))
        return false;
    return true;
}

// The column order matches csv_line.
std::string csv_heading() { return "nsu,status,status_name,trn,kind,rc,amount,card,date,time,terminal"; }

std::string csv_line(const RecordView& r)
{
    // Numbers and names from the fixed tables are written unquoted; text fields pass through
    // csv_field.
    return csv_field(r.nsu) + "," + std::to_string(r.status) + "," + status_name(r.status) + "," +
           std::to_string(r.code) + "," + record_kind(r.code) + "," + csv_field(r.rc) + "," + csv_field(r.amount) +
           "," + csv_field(r.card) + "," + csv_field(r.date) + "," + csv_field(r.time) + "," + csv_field(r.terminal);
}

std::string json_object(const RecordView& r)
{
    // status and trn are JSON numbers; every other value is a string.
    return "{\"nsu\":" + json_text(r.nsu) + ",\"status\":" + std::to_string(r.status) +
           ",\"status_name\":" + json_text(status_name(r.status)) + ",\"trn\":" + std::to_string(r.code) +
           ",\"kind\":" + json_text(record_kind(r.code)) + ",\"rc\":" + json_text(r.rc) +
           ",\"amount\":" + json_text(r.amount) + ",\"card\":" + json_text(r.card) + ",\"date\":" +
           json_text(r.date) + ",\"time\":" + json_text(r.time) + ",\"terminal\":" + json_text(r.terminal) + "}";
}

namespace {

bool day_name(const std::string& n, const std::string& mmdd)
{
    // Matches LOG_ or EXT_, then MMDD, then a dot with at least one character after it, as in
    // "LOG_MMDD.x".
    return n.size() > 9 && (n.rfind("LOG_", 0) == 0 || n.rfind("EXT_", 0) == 0) && n.compare(4, 4, mmdd) == 0 &&
           n[8] == '.';
}

// Names in dir, sorted; false when the folder exists but cannot be read.
bool names_in(const std::string& dir, std::vector<std::string>& names, bool& denied)
{
    // On failure, denied tells a permission error apart from any other error, such as a missing
    // folder, which callers skip silently.
    denied = false;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        denied = errno == EACCES || errno == EPERM;
        return false;
    }
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    // Sorting gives the day's files a fixed order.
    std::sort(names.begin(), names.end());
    return true;
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder is not taken as an
    // establishment folder.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bytes per check-file entry. Entry 0 holds the file's own fields: the magic, flags at byte 16,
// the NSU offset at 20 and the record size at 24.
constexpr std::size_t kCheckEntry = 32;

// A check file of one of the log's versions ("TQCHK001" to "TQCHK003": they
// differ in how a value is computed, not in where the entries lie, and an
// entry of zeros is "no value" in all).
bool known_check_file(const std::string& chk)
{
    // The first eight bytes are "TQCHK00" followed by '1', '2' or '3'.
    return chk.size() >= 8 && chk.compare(0, 7, "TQCHK00") == 0 && chk[7] >= '1' && chk[7] <= '3';
}

// A check file holds 32 bytes per slot: a day's 1M slots at most.
constexpr std::size_t kMaxCheckFile = kCheckEntry * (1u << 20) + kCheckEntry;

}  // namespace

bool is_main_file(const std::string& name, const std::string& mmdd)
{
    // Excludes EXT_ names and any name with a second dot after the one at index 8, so
    // "LOG_MMDD.x.chk" is not a main file.
    return day_name(name, mmdd) && name.rfind("LOG_", 0) == 0 && name.find('.', 9) == std::string::npos;
}

std::vector<std::string> day_files(const std::string& root, const std::string& company, const std::string& group,
                                   const std::string& mmdd, std::vector<std::string>& denied)
{
    // The root comes first, then empresas/COMPANY; grupos/GROUP is added only when a group is
    // given.
    std::vector<std::string> dirs{root, root + "/empresas/" + company};
    if (!group.empty()) dirs.push_back(root + "/grupos/" + group);
    std::vector<std::string> files;
    // dirs grows while it is walked. Folders found in the company folder (index 1) are appended
    // and walked later; only index 1 adds folders, so this goes one level deep.
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        std::vector<std::string> names;
        bool no_permission = false;
        // A folder that cannot be listed is skipped; only a permission failure is recorded.
        if (!names_in(dirs[k], names, no_permission)) {
            if (no_permission) denied.push_back(dirs[k]);
            continue;
        }
        for (const std::string& n : names) {
            if (n == "." || n == "..") continue;
            const std::string path = dirs[k] + "/" + n;
            // The company's establishment folders lie one level below its own.
            if (k == 1 && is_directory(path)) dirs.push_back(path);
            else if (day_name(n, mmdd)) files.push_back(path);
        }
    }
    return files;
}

std::vector<std::string> day_file_problems(const std::string& root, const std::string& company,
                                           const std::string& group, const std::string& mmdd,
                                           std::vector<std::string>& files)
{
    // Denied folders come first, as texts, followed by one text for each file that
    // unreadable_reason objects to. files is replaced by day_files' list.
    std::vector<std::string> problems;
    files = day_files(root, company, group, mmdd, problems);
    for (std::string& p : problems) p = taq::standin::permission_denied(p);
    for (const std::string& f : files)
        if (std::string why = taq::standin::unreadable_reason(f); !why.empty()) problems.push_back(std::move(why));
    return problems;
}

std::string main_file_damage(const std::string& path, int mday)
{
    // Reads the header itself, then, when a check file is usable, counts the nonzero check entries
    // for slots past the file's end. An open or read failure returns empty.
    const int fd = qx::open_regular_file(path, O_RDONLY);
    if (fd < 0) return {};   // told by unreadable_reason
    std::vector<std::uint8_t> first(nl::header::kSize);
    ssize_t n = -1;
    // pread is retried when a signal interrupts it.
    do n = ::pread(fd, first.data(), first.size(), 0);
    while (n < 0 && errno == EINTR);
    // An empty file or a failed read gives no damage here.
    if (n <= 0) {
        ::close(fd);
        return {};
    }
    first.resize(static_cast<std::size_t>(n));
    const HeaderView v = describe_header(first);
    // A start that describe_header cannot place as a header, such as zeros, is reported as damage.
    if (v.check == HeaderView::Check::none) {
        ::close(fd);
        return path + ": no log header where one must be (junk or zeros over the file's start): the file is "
                      "damaged, and what is listed from it is not to be trusted";
    }
    std::string chk;
    // Records cut off the end: the check file still holds values for them.
    // The check file is read before the log's size is taken: a writer puts
    // a record's entry there just before the record, so entries read first
    // have their records in place by then, but for a write under way, which
    // a second look a moment later finds done.
    const bool usable = v.check != HeaderView::Check::fails && v.record_size != 0 &&
                        qx::read_regular_file(path + ".chk", kMaxCheckFile, chk) == QX_OK &&
                        chk.size() >= kCheckEntry && known_check_file(chk) &&
                        qx::get_le32(reinterpret_cast<const std::uint8_t*>(chk.data()) + 24) == v.record_size;
    std::uint64_t missing = 0, first_slot = 0, last_slot = 0;
    const auto* c = reinterpret_cast<const std::uint8_t*>(chk.data());
    // At most two looks, 300 ms apart. The second is taken only when the first finds missing
    // entries, and its count replaces the first.
    for (int look = 0; usable && look < 2; ++look) {
        if (look == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        struct stat st {};
        if (::fstat(fd, &st) != 0) break;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Rounds up: record size 100 and a 1050-byte file give 11 slots, so entries from index 11
        // on lie past the end.
        const std::uint64_t slots = (size + v.record_size - 1) / v.record_size;   // the header's slot included
        missing = 0;
        // max(slots, 1) never looks at entry 0; for a zero-length file the scan starts at slot 1.
        for (std::uint64_t i = std::max<std::uint64_t>(slots, 1); (i + 1) * kCheckEntry <= chk.size(); ++i) {
            // A zero 8-byte value at the start of an entry means the slot has no value.
            if (qx::get_le64(c + i * kCheckEntry) == 0) continue;
            if (missing++ == 0) first_slot = i;
            last_slot = i;
        }
        if (missing == 0) break;
    }
    ::close(fd);
    // Flags and offset come from the check file for NSU numbering. They are zero when it is
    // unusable, and missing is then 0 too.
    const std::uint32_t flags = usable ? qx::get_le32(c + 16) : 0;
    const std::uint32_t offset = usable ? qx::get_le32(c + 20) : 0;
    // chk is zeroed before returning.
    qx::secure_zero(chk.data(), chk.size());
    if (missing == 0) return {};
    std::string from, to;
    // If nsu_for_index fails, the slot number is shown instead, as in "slot 12".
    if (nl::nsu_for_index(flags, first_slot, offset, mday, from) != QX_OK) from = "slot " + std::to_string(first_slot);
    if (nl::nsu_for_index(flags, last_slot, offset, mday, to) != QX_OK) to = "slot " + std::to_string(last_slot);
    // One missing record names one NSU; more name the first and last. Gaps between them count in
    // missing but are not listed.
    return path + ": cut short: " + std::to_string(missing) + " records written to it are missing from its end (NSU " +
           from + (missing > 1 ? " to " + to : std::string()) +
           "); its check file still holds their check values. Restore the file from a copy and keep this one for "
           "analysis";
}

}  // namespace taqlog
