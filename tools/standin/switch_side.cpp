#include "switch_side.h"

#include "core/codes.h"
#include "qx_mask.h"
#include "qx_status.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace taq::standin {

// Lays the request out as two leading bytes, the fixed header, then each field followed by a NUL;
// fields carry no length byte, unlike reply items. Terminal and company are cut or space-padded to
// their fixed widths. Example: fields "12" and "345" give an area of 3 + 4 = 7 bytes.
std::optional<PdvRequest> build_request(const std::vector<std::string>& fields, std::uint8_t type,
                                        std::uint8_t subtype, const std::string& terminal,
                                        const std::string& company, std::uint8_t sequence)
{
    // The whole size is checked first so the copy loop below never writes past the buffer; an
    // oversized field list gives no request rather than a cut one.
    std::size_t total = pdvrec::kArea;
    for (const std::string& f : fields) total += f.size() + 1;
    if (total > kRequestMax) return std::nullopt;
    PdvRequest r;
    r.data[0] = 0x00;
    r.data[1] = 0x03;
    r.data[pdvrec::kType] = type;
    r.data[pdvrec::kSubtype] = subtype;
    std::string t = terminal, c = company;
    t.resize(pdvrec::kTerminalLen, ' ');
    c.resize(pdvrec::kCompanyLen, ' ');
    std::memcpy(&r.data[pdvrec::kTerminal], t.data(), pdvrec::kTerminalLen);
    std::memcpy(&r.data[pdvrec::kChannel], "001", pdvrec::kChannelLen);
    r.data[pdvrec::kSequence] = sequence;
    std::memcpy(&r.data[pdvrec::kCompany], c.data(), pdvrec::kCompanyLen);
    std::size_t pos = pdvrec::kArea;
    for (const std::string& f : fields) {
        std::memcpy(&r.data[pos], f.data(), f.size());
        pos += f.size() + 1;  // the NUL is already there
    }
    // The area length excludes the header and is stored low byte first, so an area of 300 becomes
    // 0x2C then 0x01.
    const std::size_t area = pos - pdvrec::kArea;
    r.data[pdvrec::kAreaLength] = static_cast<std::uint8_t>(area & 0xFF);
    r.data[pdvrec::kAreaLength + 1] = static_cast<std::uint8_t>(area >> 8);
    // length is everything written, header included, and is what the callers pass to the queue
    // write.
    r.length = static_cast<std::uint16_t>(pos);
    return r;
}

// The first item with the tag wins; a reply that repeats a tag shows only its first value here.
std::optional<std::string> PdvReply::item(char tag) const
{
    for (const auto& [t, v] : items)
        if (t == tag) return v;
    return std::nullopt;
}

// The frame begins with two bytes ahead of the record, so offsets are taken from frame + 2,
// whereas describe_reply and is_bin_list take the record itself. The walk ends at the declared
// area end or the bytes received, whichever is smaller, and at the first zero or overrunning
// length, keeping the items read so far.
std::optional<PdvReply> parse_reply(const std::uint8_t* frame, std::size_t n)
{
    if (frame == nullptr || n < 2 + pdvrec::kArea) return std::nullopt;
    const std::uint8_t* r = frame + 2;
    const std::size_t len = n - 2;
    PdvReply out;
    out.result = r[pdvrec::kType];
    out.code = r[pdvrec::kSubtype];
    out.terminal.assign(reinterpret_cast<const char*>(r + pdvrec::kTerminal), pdvrec::kTerminalLen);
    out.sequence = r[pdvrec::kSequence];
    out.company.assign(reinterpret_cast<const char*>(r + pdvrec::kCompany), pdvrec::kCompanyLen);
    const std::size_t area = r[pdvrec::kAreaLength] | (r[pdvrec::kAreaLength + 1] << 8);
    const std::size_t end = std::min(len, pdvrec::kArea + area);
    std::size_t pos = pdvrec::kArea;
    while (pos + 1 < end) {
        std::size_t l = r[pos];
        // A length byte of 1 followed by 'X' marks a long item whose 16-bit length follows, low
        // byte first; parse_reply steps over such items without storing them.
        if (l == 1 && r[pos + 1] == 'X') {  // long item: 16-bit length after the tag
            if (pos + 4 > end) break;
            l = r[pos + 2] | (r[pos + 3] << 8);
            pos += 4 + l;
            continue;
        }
        // A normal length byte counts the tag and the value: bytes 04 'D' 'a' 'b' 'c' give item
        // 'D' with value "abc", and pos moves by 5.
        if (l == 0 || pos + 1 + l > end) break;
        out.items.push_back({static_cast<char>(r[pos + 1]), std::string(reinterpret_cast<const char*>(r + pos + 2), l - 1)});
        pos += 1 + l;
    }
    return out;
}

// Splits at every '|' and keeps empty pieces: "a||b" gives "a", "" and "b", and "a|" ends with an
// empty field. Only an empty text gives no fields at all.
std::vector<std::string> split_fields(const std::string& text)
{
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

namespace {

// Cuts a line into words; a word in double quotes keeps its blanks (no
// escapes). false on an unterminated quote.
bool words_of(const std::string& line, std::vector<std::string>& words, std::vector<bool>& quoted)
{
    // Blanks, tabs and carriage returns separate words. quoted records, for each word, whether it
    // came in quotes, so callers can tell a quoted "expect" or "#" from the keyword.
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        if (line[i] == '"') {
            const std::size_t close = line.find('"', i + 1);
            if (close == std::string::npos) return false;
            words.push_back(line.substr(i + 1, close - i - 1));
            quoted.push_back(true);
            i = close + 1;
            continue;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        words.push_back(line.substr(i, j - i));
        quoted.push_back(false);
        i = j;
    }
    return true;
}

// At most 9 digits, so std::stoi cannot overflow an int; signs, blanks and empty text are refused,
// which makes 0 the lowest value.
std::optional<int> small_number(const std::string& s, int max)
{
    if (s.empty() || s.size() > 9) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    const int v = std::stoi(s);
    if (v > max) return std::nullopt;
    return v;
}

// Drops trailing blanks and NULs so a fixed-width display item compares equal to the shorter text
// written in a scenario.
std::string trim_right(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

// Each line that is not blank and does not start with an unquoted '#' becomes one step, and an
// unquoted "expect" ends the request's arguments. The first bad line stops the parse, sets error
// to "line N: reason" and yields no steps. Example: sale T1 C1 "12|34" expect 0 "APPROVED" gives a
// sale with fields "12" and "34" that expects result 0 and that display text.
std::optional<std::vector<ScenarioStep>> parse_scenario(const std::string& text, std::string& error)
{
    std::vector<ScenarioStep> steps;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // number is the 1-based line being read; returning std::nullopt lets each check fail in one
    // statement.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> w;
        std::vector<bool> quoted;
        if (!words_of(line, w, quoted)) return fail("unterminated quote");
        // quoted[0] is checked so that a quoted word starting with '#' is still read as a verb.
        if (w.empty() || (!quoted[0] && w[0][0] == '#')) continue;
        ScenarioStep s;
        s.line = number;
        const std::string verb = w[0];
        // The words before "expect".
        std::size_t rest = w.size();
        for (std::size_t i = 1; i < w.size(); ++i)
            if (w[i] == "expect" && !quoted[i]) {
                rest = i;
                break;
            }
        // args counts the words between the verb and "expect" (or the end of the line).
        const std::size_t args = rest - 1;
        if (verb == "wait") {
            // rest != w.size() refuses an expect after wait, which has no reply to check.
            if (args != 1 || rest != w.size()) return fail("wait takes one number of milliseconds");
            auto ms = small_number(w[1], 600000);
            if (!ms) return fail("wait takes one number of milliseconds");
            s.kind = ScenarioStep::Kind::Wait;
            s.wait_ms = *ms;
            steps.push_back(s);
            continue;
        }
        // Every verb other than wait starts with a terminal and a company.
        if (args < 2) return fail(verb + " needs a terminal and a company");
        s.terminal = w[1];
        s.company = w[2];
        if (s.terminal.size() > pdvrec::kTerminalLen || s.company.size() > pdvrec::kCompanyLen)
            return fail("terminal and company have at most 8 characters");
        if (verb == "sale") {
            if (args > 3) return fail("sale takes TERMINAL COMPANY FIELDS");
            // A sale has a fixed type and subtype; its fields are the optional third argument,
            // split at '|'.
            s.type = pdvtype::kTransaction;
            s.subtype = pdvsubtype::kSale;
            if (args == 3) s.fields = split_fields(w[3]);
        } else if (verb == "send") {
            if (args < 4 || args > 5) return fail("send takes TERMINAL COMPANY TYPE SUBTYPE [FIELDS]");
            // send takes any type and subtype as numbers from 0 to 255, so scripts can send
            // requests that have no verb of their own.
            auto type = small_number(w[3], 255), subtype = small_number(w[4], 255);
            if (!type || !subtype) return fail("type and subtype are numbers from 0 to 255");
            s.type = std::uint8_t(*type);
            s.subtype = std::uint8_t(*subtype);
            if (args == 5) s.fields = split_fields(w[5]);
        } else if (verb == "confirm" || verb == "nonconfirm") {
            if (args != 2) return fail(verb + " takes TERMINAL COMPANY");
            // confirm and nonconfirm get their own kinds and send no fields from the script.
            s.kind = verb == "confirm" ? ScenarioStep::Kind::Confirm : ScenarioStep::Kind::NonConfirm;
            s.type = verb == "confirm" ? pdvtype::kConfirmation : pdvtype::kNonConfirmation;
        } else if (verb == "undo") {
            if (args != 2) return fail("undo takes TERMINAL COMPANY");
            s.type = pdvtype::kUndoLast;
        } else {
            return fail("unknown request \"" + verb + "\"");
        }
        // The expectation takes one of three forms: "expect none", "expect N", or "expect N"
        // followed by a quoted display text as the last word.
        if (rest < w.size()) {
            s.has_expect = true;
            if (rest + 1 >= w.size()) return fail("expect needs a result or none");
            if (w[rest + 1] == "none") {
                if (rest + 2 != w.size()) return fail("expect none takes nothing more");
                s.expect_none = true;
            } else {
                auto result = small_number(w[rest + 1], 255);
                if (!result) return fail("the expected result is a number from 0 to 255");
                s.expect_result = *result;
                if (rest + 2 < w.size()) {
                    if (rest + 3 != w.size() || !quoted[rest + 2])
                        return fail("the expected display text goes in double quotes");
                    s.expect_display = w[rest + 2];
                }
            }
        }
        steps.push_back(s);
    }
    return steps;
}

// Returns the empty string when the step's expectation holds or when it has none, otherwise a
// reason. With expect none, any reply fails. Otherwise a missing reply fails before anything else
// is compared, and a result mismatch and a display mismatch are both reported, joined by "; ".
std::string check_expectation(const ScenarioStep& step, const std::optional<PdvReply>& reply)
{
    if (!step.has_expect) return "";
    if (step.expect_none) return reply ? "a reply came (result " + std::to_string(reply->result) + "), none expected" : "";
    if (!reply) return "no reply";
    std::string why;
    if (reply->result != step.expect_result)
        why = "result " + std::to_string(reply->result) + ", expected " + std::to_string(step.expect_result);
    if (step.expect_display) {
        // A reply without a display item compares as empty text; both sides are trimmed of
        // trailing blanks and NULs.
        const std::string got = trim_right(reply->item(pdvrec::kTagDisplay).value_or(""));
        if (got != trim_right(*step.expect_display)) {
            if (!why.empty()) why += "; ";
            why += "display \"" + got + "\", expected \"" + trim_right(*step.expect_display) + "\"";
        }
    }
    return why;
}

std::string mask_card_numbers(const std::string& text)
{
    return qx::mask_card_numbers(text);
}

// Response items are printed as they are; every other item goes through card-number masking.
std::string item_for_print(char tag, const std::string& value)
{
    return tag == pdvrec::kTagResponse ? value : mask_card_numbers(value);
}

// True only when the reply has at least one item and every item is a display item; an empty reply
// does not count as a display.
bool is_display(const PdvReply& reply)
{
    if (reply.items.empty()) return false;
    for (const auto& [tag, value] : reply.items)
        if (tag != pdvrec::kTagDisplay) return false;
    return true;
}

// Takes the record itself, without the two leading bytes; n must cover the header before the type
// and subtype bytes are read.
bool is_bin_list(const std::uint8_t* record, std::size_t n)
{
    return n >= pdvrec::kArea && record[pdvrec::kType] == 0 && record[pdvrec::kSubtype] == pdvrec::kBinListSubtype;
}

namespace {

// One line for a service block or item of a consultation reply.
std::string describe_entry(const std::string& d)
{
    // rest yields the text from a position on, or empty when the item is shorter, so the
    // short-item cases below cannot throw through it.
    auto rest = [&d](std::size_t from) { return from < d.size() ? d.substr(from) : std::string(); };
    if (d.empty()) return "empty item";
    // A Q023 item is a run of 6-character pieces, and a piece naming a key is followed by that
    // many hex characters, which are skipped, not shown. Example: "Q023" "103301" "135110" plus 32
    // hex characters reads as PIN slot 01 and a double data key. An unrecognised piece ends the
    // line at once.
    if (d.rfind("Q023", 0) == 0) {
        std::string out = "Q023 key slots:";
        std::string v = rest(4);
        std::size_t p = 0;
        while (p + 6 <= v.size()) {
            const std::string piece = v.substr(p, 6);
            std::size_t key = 0;
            if (piece.rfind("1033", 0) == 0) out += " PIN slot " + piece.substr(4, 2) + ";";
            else if (piece == "135110") key = 32, out += " data key (double, 32 hex hidden);";
            else if (piece == "119003") key = 16, out += " data key (single, 16 hex hidden);";
            else if (piece == "235122") key = 32, out += " card-data key 22 (32 hex hidden);";
            else if (piece == "235110") key = 32, out += " card-data key 03 (32 hex hidden);";
            else return out + " unknown piece \"" + piece + "\"";
            p += 6 + key;
        }
        return out;
    }
    // Blocks are separated by "<#>"; each block's first three characters are its transaction and
    // the rest its text. So "Q031001abc<#>002" gives two blocks, the second with empty text.
    if (d.rfind("Q031", 0) == 0) {
        std::string out = "Q031 script:";
        std::string v = rest(4);
        std::size_t p = 0;
        for (;;) {
            const std::size_t e = v.find("<#>", p);
            const std::string b = v.substr(p, e == std::string::npos ? std::string::npos : e - p);
            out += " [transaction " + b.substr(0, 3) + ": " + (b.size() > 3 ? b.substr(3) : std::string()) + "]";
            if (e == std::string::npos) break;
            p = e + 3;
        }
        return out;
    }
    // Method and key are the first two comma-separated fields; only the length of what follows the
    // second comma is shown. Without a second comma the key is empty and the data length is 0.
    if (d.rfind("Q094", 0) == 0) {
        const std::string v = rest(4);
        const std::size_t c1 = v.find(','), c2 = c1 == std::string::npos ? c1 : v.find(',', c1 + 1);
        const std::string method = v.substr(0, c1);
        const std::string key = c2 == std::string::npos ? std::string() : v.substr(c1 + 1, c2 - c1 - 1);
        const std::size_t data = c2 == std::string::npos ? 0 : v.size() - c2 - 1;
        return "Q094 card-data encryption: method " + method + ", key \"" + key + "\", card data " +
               std::to_string(data) + " characters (hidden)";
    }
    // The origin is the single character after the prefix, and the code is everything after it.
    if (d.rfind("Q004", 0) == 0)
        return "Q004 response code: origin " + d.substr(4, 1) + ", code \"" + rest(5) + "\"";
    // Needs at least 71 characters: transaction at 3, 59 parameter characters from 6, a 3-digit
    // tag length at 68 and the tags from 71. A tag length beyond the item is cut short by substr.
    if (d.rfind("R21", 0) == 0 && d.size() >= 6 + 59 + 6) {
        const std::size_t tl = std::strtoul(d.substr(68, 3).c_str(), nullptr, 10);
        return "R21 chip parameters: transaction " + d.substr(3, 3) + ", parameters " + d.substr(6, 59) +
               ", first-generation tags \"" + d.substr(71, tl) + "\"";
    }
    if (d.rfind("R11", 0) == 0) return "R11 chip response: code " + d.substr(5, 2);
    // Only the size of a print block is shown, never its content.
    if (d.rfind("Q018", 0) == 0) return "Q018 print block, " + std::to_string(d.size() - 4) + " bytes";
    // Other items are told apart by their first character; a '1' record of any length other than
    // 44 falls through to the plain form below.
    switch (d[0]) {
    case '1':
        if (d.size() == 44)
            return "1 card record: module " + d.substr(1, 4) + ", product/brand " + d.substr(5, 5) + ", last digits " +
                   d.substr(11, 4) + ", PIN by service code " + d.substr(15, 1) + ", setup data " + d.substr(17, 4) +
                   ", CVV " + d.substr(41, 1) + ", chip card " + d.substr(43, 1);
        break;
    // A '2' item of exactly 12 characters is labelled credit, and any other length debit.
    case '2': return std::string(d.size() == 12 ? "2 transaction flags (credit): " : "2 transaction flags (debit): ") + rest(1);
    case '4': return "4 field list: " + rest(1);
    case '5': return "5 capture flags: " + rest(1);
    default: break;
    }
    // Plain items as they are ('H' carries no card data).
    return std::string("item '") + d[0] + "' (" + std::to_string(d.size() - 1) + " bytes): \"" +
           item_for_print(d[0], rest(1)) + "\"";
}

}  // namespace

// Takes the record without the two leading bytes that parse_reply skips. Unlike parse_reply, it
// shows long 'X' items, and a zero or overrunning length adds a "malformed item" line and ends the
// walk. A BIN list record gets its own layout ('c' credit, 'd' debit, 'y' version); other items go
// through describe_entry.
std::vector<std::string> describe_reply(const std::uint8_t* r, std::size_t n)
{
    std::vector<std::string> lines;
    if (n < pdvrec::kArea) return {"record shorter than its header"};
    const std::size_t end = std::min<std::size_t>(n, pdvrec::kArea + (r[pdvrec::kAreaLength] | (r[pdvrec::kAreaLength + 1] << 8)));
    const bool bins = is_bin_list(r, n);
    if (bins)
        lines.push_back("BIN list of company \"" + std::string(reinterpret_cast<const char*>(r + pdvrec::kCompany), 8) + "\":");
    std::size_t pos = pdvrec::kArea;
    while (pos < end) {
        std::size_t len = r[pos], data = pos + 1;
        // The long-item length is read only when its two bytes lie inside the area; the data then
        // starts after them.
        if (len == 1 && pos + 4 <= end && r[pos + 1] == 'X') {
            len = r[pos + 2] | (r[pos + 3] << 8);
            data = pos + 4;
        }
        if (len == 0 || data + len > end) {
            lines.push_back("malformed item at offset " + std::to_string(pos));
            break;
        }
        const std::string d(reinterpret_cast<const char*>(r + data), len);
        if (bins) {
            if (d[0] == 'c' || d[0] == 'd')
                lines.push_back(std::string(d[0] == 'c' ? "  credit " : "  debit  ") + d.substr(1));
            else if (d[0] == 'y')
                lines.push_back("  version item \"" + d.substr(1) + "\"");
            else
                lines.push_back("  unknown item \"" + d + "\"");
        } else {
            std::string line = describe_entry(d);
            // Control and non-ASCII bytes become '.' so each description prints as one line of
            // plain text.
            for (char& c : line)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
            lines.push_back("  " + line);
        }
        // The next item begins right after this item's data, for short and long items alike.
        pos = data + len;
    }
    return lines;
}

// Interpolates linearly between the two nearest ranks of an ascending vector, with pct from 0 to
// 100. Example: {10, 20, 30, 40} at 50 gives rank 1.5, lo 1, hi 2, and 20 + 10 × 0.5 = 25. At 100,
// rank is 3 and hi is held at the last index. An empty vector gives 0.
double percentile(const std::vector<double>& sorted, double pct)
{
    if (sorted.empty()) return 0;
    const double rank = pct / 100.0 * double(sorted.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(rank));
    const std::size_t hi = std::min(sorted.size() - 1, lo + 1);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - double(lo));
}

namespace {

// A terminal's one outstanding request.
struct Slot {
    // The reader notifies cv when a reply with the expected sequence arrives; waits on it use the
    // run's single mutex.
    std::condition_variable cv;
    // -1 until the first request; otherwise it is compared with the sequence byte of each reply.
    int expected = -1;  // sequence of the outstanding request
    std::optional<PdvReply> reply;
};

// The terminal codes of a load run (prefix and a 7-digit number, 8
// characters) and their positions.
void terminal_names(const LoadOptions& o, int terminals, std::vector<std::string>& names,
                    std::unordered_map<std::string, int>& by_terminal)
{
    // Example: prefix "T" gives "T0000001", "T0000002" and so on. Each name is cut or blank-padded
    // to the terminal width so it matches the terminal field of replies, which by_terminal looks
    // up.
    for (int t = 0; t < terminals; ++t) {
        char b[32];
        std::snprintf(b, sizeof b, "%07d", t + 1);
        std::string name = o.terminal_prefix + b;
        name = name.substr(0, pdvrec::kTerminalLen);
        name.resize(pdvrec::kTerminalLen, ' ');
        by_terminal[name] = t;
        names.push_back(name);
    }
}

// Reads replies until stop is raised and hands each one that names a
// terminal of the run to on_reply (terminal position, reply, arrival time).
template <class OnReply>
void read_replies(QX_MSGQUEUE reply, const std::atomic<bool>& stop,
                  const std::unordered_map<std::string, int>& by_terminal, OnReply on_reply)
{
    // The buffer is larger than the biggest reply.
    std::vector<std::uint8_t> buf(kReplyMax + 64);
    pollfd p{QX_MsgQueueNativeHandle(reply), POLLIN, 0};
    while (!stop) {
        p.revents = 0;
        // The 20 ms poll timeout bounds how long a raised stop goes unseen; timeouts and poll
        // errors simply loop.
        if (::poll(&p, 1, 20) != 1) continue;
        std::uint32_t n = 0;
        if (QX_MsgQueueRead(reply, buf.data(), std::uint32_t(buf.size()), &n) != QX_OK) continue;
        const auto now = std::chrono::steady_clock::now();
        std::optional<PdvReply> r = parse_reply(buf.data(), n);
        // Replies that do not parse, or that name a terminal outside this run, are dropped without
        // counting.
        if (!r) continue;
        auto it = by_terminal.find(r->terminal);
        if (it == by_terminal.end()) continue;
        on_reply(it->second, std::move(*r), now);
    }
}

// A terminal's outstanding request of an open-loop run.
struct OpenSlot {
    int expected = -1;   // sequence of the outstanding request, -1 when none
    std::chrono::steady_clock::time_point scheduled;
};

// Sends on a fixed schedule, request k at start + k / rate seconds, round-robin over the
// terminals, whether or not earlier replies have come. Each terminal tracks one outstanding
// sequence; when its next turn comes with the previous one unanswered, that one is counted lost
// and a late reply to it is ignored. Latency runs from the scheduled time, so a sender running
// late shows up as latency.
LoadResult run_open_loop(QX_MSGQUEUE reply, const std::string& request_name, const LoadOptions& o)
{
    using clock = std::chrono::steady_clock;
    LoadResult res;
    const int terminals = std::max(1, o.terminals);
    std::vector<std::string> names;
    std::unordered_map<std::string, int> by_terminal;
    terminal_names(o, terminals, names, by_terminal);
    QX_MSGQUEUE q = nullptr;
    // Retries the open up to 100 times, 50 ms apart, which waits about five seconds before giving
    // up.
    for (int i = 0; i < 100 && QX_MsgQueueOpen(&q, request_name.c_str(), 0x41) != QX_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Without a request queue nothing is sent and every request counts as lost.
    if (q == nullptr) {
        res.lost = o.requests;
        return res;
    }
    std::mutex m;   // guards slots, outstanding, the latencies and the counters below
    std::vector<OpenSlot> slots(static_cast<std::size_t>(terminals));
    // Sequences are kept per terminal in one byte, so they wrap from 255 back to 0.
    std::vector<std::uint8_t> sequences(static_cast<std::size_t>(terminals), 0);
    int outstanding = 0;
    clock::time_point last_reply{};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        read_replies(reply, stop, by_terminal, [&](int t, PdvReply r, clock::time_point now) {
            std::lock_guard<std::mutex> g(m);
            OpenSlot& slot = slots[std::size_t(t)];
            // Only the outstanding sequence is accepted; it is cleared so that a duplicate reply
            // cannot be counted twice.
            if (slot.expected != r.sequence) return;   // a request already counted as lost
            slot.expected = -1;
            --outstanding;
            ++res.replies;
            if (r.result == replyresult::kOk) ++res.approved;
            res.latency_us.push_back(std::chrono::duration<double, std::micro>(now - slot.scheduled).count());
            last_reply = now;
        });
    });
    // The interval comes from o.rate, which is positive here because run_load calls this only when
    // rate > 0; a rate of 200 gives 5 ms.
    const auto interval = std::chrono::duration<double>(1.0 / o.rate);
    const clock::time_point start = clock::now();
    clock::time_point last_send = start;
    for (int k = 0; k < o.requests; ++k) {
        // Send times are derived from start, not from the previous send, so one late send does not
        // push the later ones back.
        const auto at = start + std::chrono::duration_cast<clock::duration>(interval * k);
        std::this_thread::sleep_until(at);
        const std::size_t t = std::size_t(k % terminals);
        const std::uint8_t sequence = ++sequences[t];
        std::optional<PdvRequest> req = build_request(o.fields, 1, 56, names[t], o.company, sequence);
        if (!req) break;
        {
            std::lock_guard<std::mutex> g(m);
            OpenSlot& slot = slots[t];
            if (slot.expected >= 0) {   // the terminal's last request went unanswered
                ++res.lost;
                --outstanding;
            }
            slot.expected = sequence;
            slot.scheduled = at;
            ++outstanding;
        }
        // A failed write disarms the slot and counts the request as lost instead of sent.
        if (QX_MsgQueueWrite(q, req->data.data(), req->length) != QX_OK) {
            std::lock_guard<std::mutex> g(m);
            slots[t].expected = -1;
            --outstanding;
            ++res.lost;
            continue;
        }
        ++res.sent;
        last_send = clock::now();
    }
    // After the last send, waits up to reply_timeout_ms for the outstanding replies, checking
    // every 2 ms.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(o.reply_timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m);
            if (outstanding == 0) break;
        }
        if (clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    reader.join();
    QX_MsgQueueClose(&q);
    // Whatever is still outstanding once the reader has stopped is counted as lost.
    res.lost += outstanding;
    const double sending = std::chrono::duration<double>(last_send - start).count();
    // The offered rate counts the gaps between the first and last send over that span: 101
    // requests at 100 per second end about 1 s after start, giving 100 per second. With one send
    // or none, it is 0.
    res.offered_per_second = sending > 0 && res.sent > 1 ? (res.sent - 1) / sending : 0;
    // The run lasts until the later of the last reply and the last send.
    res.seconds = std::chrono::duration<double>(std::max(last_reply, last_send) - start).count();
    std::sort(res.latency_us.begin(), res.latency_us.end());
    return res;
}

}  // namespace

LoadResult run_load(QX_MSGQUEUE reply, const std::string& request_name, const LoadOptions& o)
{
    if (o.rate > 0) return run_open_loop(reply, request_name, o);
    LoadResult res;
    const int terminals = std::max(1, o.terminals);
    std::vector<Slot> slots(static_cast<std::size_t>(terminals));
    std::unordered_map<std::string, int> by_terminal;
    std::vector<std::string> names;
    terminal_names(o, terminals, names, by_terminal);
    std::mutex m;
    std::atomic<bool> stop{false};
    std::atomic<int> next{0}, sent{0}, replies{0}, approved{0}, lost{0};

    std::thread reader([&] {
        read_replies(reply, stop, by_terminal, [&](int t, PdvReply r, std::chrono::steady_clock::time_point) {
            std::lock_guard<std::mutex> g(m);
            Slot& slot = slots[std::size_t(t)];
            if (slot.expected != r.sequence) return;  // the answer to a request given up on
            slot.reply = std::move(r);
            slot.cv.notify_one();
        });
    });

    // Latencies are kept per terminal so each worker appends only to its own vector without
    // locking.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(terminals));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < terminals; ++t) {
        workers.emplace_back([&, t] {
            QX_MSGQUEUE q = nullptr;
            // A worker that never opens the queue ends without taking a request number, so the
            // remaining workers send all the requests.
            for (int i = 0; i < 100 && QX_MsgQueueOpen(&q, request_name.c_str(), 0x41) != QX_OK; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (q == nullptr) return;
            Slot& slot = slots[std::size_t(t)];
            std::uint8_t sequence = 0;
            const std::string& terminal = names[std::size_t(t)];
            auto tell = [&](const std::string& line) {
                if (o.witness) o.witness(line);
            };
            // Sends a request and waits for its reply; none when it could not
            // be sent (lost) or no reply came in time.
            auto ask = [&](const PdvRequest& req, bool& written) -> std::optional<PdvReply> {
                {
                    // The slot is cleared and armed under the lock before the write, so a reply
                    // that arrives just after the write already matches expected and is kept.
                    std::lock_guard<std::mutex> g(m);
                    slot.reply.reset();
                    slot.expected = req.data[pdvrec::kSequence];
                }
                written = QX_MsgQueueWrite(q, req.data.data(), req.length) == QX_OK;
                if (!written) return std::nullopt;
                std::unique_lock<std::mutex> lk(m);
                // The predicate guards against spurious wakeups. A reply with the same sequence
                // that comes after the timeout stays in the slot until the next ask clears it.
                slot.cv.wait_for(lk, std::chrono::milliseconds(o.reply_timeout_ms), [&] { return slot.reply.has_value(); });
                std::optional<PdvReply> got = std::move(slot.reply);
                slot.reply.reset();
                return got;
            };
            int approved_here = 0;
            // fetch_add hands out request numbers across all workers; each worker stops once the
            // numbers reach o.requests.
            while (next.fetch_add(1) < o.requests) {
                // The sequence byte also advances for the confirmations and undos below, so every
                // request from a terminal carries a new number.
                std::optional<PdvRequest> req = build_request(o.fields, 1, 56, terminal, o.company, ++sequence);
                if (!req) break;
                const auto t0 = std::chrono::steady_clock::now();
                bool written = false;
                std::optional<PdvReply> got = ask(*req, written);
                if (!written) {
                    ++lost;
                    continue;
                }
                ++sent;
                if (!got) {
                    ++lost;
                    continue;
                }
                lat[std::size_t(t)].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                ++replies;
                // Item Z holds the date (first 4 characters) and the NSU (next 6). A shorter or
                // missing Z leaves both as "-", and that sale is never confirmed or undone.
                const std::optional<std::string> z = got->item('Z');
                const bool has_z = z && z->size() >= 10;
                const std::string day = has_z ? z->substr(0, 4) : "-", nsu = has_z ? z->substr(4, 6) : "-";
                // The witness line is "sale TERMINAL SEQUENCE RESULT MMDD NSU" followed by the
                // first two characters of item 'H', or "-".
                if (o.witness) {
                    const std::optional<std::string> h = got->item('H');
                    tell("sale " + terminal + " " + std::to_string(sequence) + " " + std::to_string(got->result) + " " +
                         day + " " + nsu + " " + (h && h->size() >= 2 ? h->substr(0, 2) : "-"));
                }
                // Only approvals with a usable Z count in approved_here, which drives undo_every.
                if (got->result != replyresult::kOk) continue;
                ++approved;
                if (!has_z) continue;
                ++approved_here;
                const std::string mmdd_nsu = z->substr(0, 10);
                // Every undo_every-th such approval is undone instead of confirmed, in two
                // alternating forms. With undo_every 3, approvals 3, 9 and 15 send a type-129
                // request carrying MMDD+NSU and do not wait for it. Approvals 6 and 12 send a
                // type-2 request with no fields and wait for its answer.
                if (o.undo_every > 0 && approved_here % o.undo_every == 0) {
                    // An undo is written down before it leaves: the module may
                    // act on it even when its sender dies right after.
                    if ((approved_here / o.undo_every) % 2 == 1) {
                        // The line is told before the write, and the write's result is not
                        // checked.
                        std::optional<PdvRequest> c = build_request({mmdd_nsu}, 129, 0, terminal, o.company, ++sequence);
                        if (c) {
                            tell("nonconfirm " + terminal + " " + day + " " + nsu);
                            QX_MsgQueueWrite(q, c->data.data(), c->length);
                        }
                    } else {
                        // The terminal undoes its last sale: the next sequence
                        // number, no fields; the module answers it.
                        std::optional<PdvRequest> u = build_request({}, 2, 0, terminal, o.company, ++sequence);
                        if (u) {
                            tell("undo " + terminal + " " + day + " " + nsu);
                            bool undo_written = false;
                            std::optional<PdvReply> answer = ask(*u, undo_written);
                            if (answer)
                                tell("undone " + terminal + " " + day + " " + nsu + " " + std::to_string(answer->result));
                        }
                    }
                    // The reversal keeps the terminal busy until the host
                    // acknowledges it; a sale sent at once would be refused.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                } else if (o.confirm) {
                    // A confirmation is told only when its write succeeds; no reply to it is
                    // awaited.
                    std::optional<PdvRequest> c = build_request({mmdd_nsu}, 128, 0, terminal, o.company, ++sequence);
                    if (c && QX_MsgQueueWrite(q, c->data.data(), c->length) == QX_OK)
                        tell("confirm " + terminal + " " + day + " " + nsu);
                }
            }
            QX_MsgQueueClose(&q);
        });
    }
    // seconds is taken once all workers are done and before the reader stops, so it covers only
    // the request traffic.
    for (std::thread& w : workers) w.join();
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    reader.join();
    // Per-terminal latencies are merged and sorted so percentile can read them directly.
    for (auto& v : lat) res.latency_us.insert(res.latency_us.end(), v.begin(), v.end());
    std::sort(res.latency_us.begin(), res.latency_us.end());
    res.sent = sent;
    res.replies = replies;
    res.approved = approved;
    res.lost = lost;
    return res;
}

}  // namespace taq::standin
