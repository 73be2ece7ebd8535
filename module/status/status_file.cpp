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

namespace taq::status {

namespace {

constexpr const char* kOutcomeKeys[kOutcomes] = {"approved",    "denied",  "timeout",  "undone",
                                                 "cancelled",   "unconfirmed_today", "pending"};

std::string escaped(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E || c == '\\') {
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
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return true;
}

template <typename T>
bool number(std::string_view v, T& out)
{
    if (v.empty()) return false;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && p == v.data() + v.size();
}

bool flag(std::string_view v, bool& out)
{
    if (v == "0" || v == "1") {
        out = v == "1";
        return true;
    }
    return false;
}

class Writer {
public:
    void put(const char* key, std::string_view v) { text += std::string(key) + "=" + escaped(v) + "\n"; }
    void num(const char* key, std::int64_t v) { text += std::string(key) + "=" + std::to_string(v) + "\n"; }
    void unum(const char* key, std::uint64_t v) { text += std::string(key) + "=" + std::to_string(v) + "\n"; }
    void flag(const char* key, bool v) { text += std::string(key) + (v ? "=1\n" : "=0\n"); }
    std::string text;
};

// One key of the module or of a company; false when the value is malformed.
bool module_key(std::string_view k, std::string_view v, ModuleStatus& s)
{
    std::string t;
    if (k == "pid") return number(v, s.pid);
    if (k == "started") return number(v, s.started);
    if (k == "beat") return number(v, s.beat);
    if (k == "stopped") return flag(v, s.stopped);
    if (k == "host_link") {
        if (v != "up" && v != "lost") return false;
        s.host_up = v == "up";
        return true;
    }
    if (k == "host_link_since") return number(v, s.host_since);
    if (k == "host_answer") return number(v, s.host_answer);
    if (k == "host_lost_cause") return unescaped(v, s.host_lost_cause);
    if (k == "host_lost_company") return unescaped(v, s.host_lost_company);
    if (k == "host_lost_nsu") return unescaped(v, s.host_lost_nsu);
    if (k == "host_undelivered") return number(v, s.host_undelivered);
    if (k == "host_unanswered") return number(v, s.host_unanswered);
    if (k == "host_waiting") return number(v, s.host_waiting);
    if (k == "frames_waiting") return number(v, s.frames_waiting);
    if (k == "disk_free") return number(v, s.disk_free);
    if (k == "disk_min") return number(v, s.disk_min);
    if (k == "disk_low") return flag(v, s.disk_low);
    return true;  // a key of a later writer
}

bool company_key(std::string_view k, std::string_view v, CompanyStatus& c)
{
    for (std::size_t i = 0; i < kOutcomes; ++i)
        if (k == kOutcomeKeys[i]) return number(v, c.today[i]);
    if (k == "open") return flag(v, c.open);
    if (k == "state") return number(v, c.state);
    if (k == "open_since") return number(v, c.open_since);
    if (k == "tables") return unescaped(v, c.tables);
    if (k == "load_state") return number(v, c.load_state);
    if (k == "unconfirmed") return number(v, c.unconfirmed);
    if (k == "unconfirmed_oldest") return number(v, c.unconfirmed_oldest);
    if (k == "reversals_owed") return number(v, c.reversals_owed);
    if (k == "reversals_oldest") return number(v, c.reversals_oldest);
    if (k == "reversals_abandoned") return number(v, c.reversals_abandoned);
    if (k == "host_answer") return number(v, c.host_answer);
    if (k == "log_refusing") return flag(v, c.log_refusing);
    if (k == "log_error") return unescaped(v, c.log_error);
    return true;
}

}  // namespace

const char* outcome_key(DayOutcome o)
{
    const auto i = static_cast<std::size_t>(o);
    return i < kOutcomes ? kOutcomeKeys[i] : "?";
}

std::string format_status(const ModuleStatus& s)
{
    Writer w;
    w.num("taqvalmoro-status", kFormatVersion);
    w.num("pid", s.pid);
    w.num("started", s.started);
    w.num("beat", s.beat);
    w.flag("stopped", s.stopped);
    w.put("host_link", s.host_up ? "up" : "lost");
    w.num("host_link_since", s.host_since);
    w.num("host_answer", s.host_answer);
    w.put("host_lost_cause", s.host_lost_cause);
    w.put("host_lost_company", s.host_lost_company);
    w.put("host_lost_nsu", s.host_lost_nsu);
    w.unum("host_undelivered", s.host_undelivered);
    w.unum("host_unanswered", s.host_unanswered);
    w.unum("host_waiting", s.host_waiting);
    w.unum("frames_waiting", s.frames_waiting);
    w.unum("disk_free", s.disk_free);
    w.unum("disk_min", s.disk_min);
    w.flag("disk_low", s.disk_low);
    for (const CompanyStatus& c : s.companies) {
        w.put("company", c.code);
        w.flag("open", c.open);
        w.num("state", c.state);
        w.num("open_since", c.open_since);
        w.put("tables", c.tables);
        w.num("load_state", c.load_state);
        for (std::size_t i = 0; i < kOutcomes; ++i) w.unum(kOutcomeKeys[i], c.today[i]);
        w.unum("unconfirmed", c.unconfirmed);
        w.num("unconfirmed_oldest", c.unconfirmed_oldest);
        w.unum("reversals_owed", c.reversals_owed);
        w.num("reversals_oldest", c.reversals_oldest);
        w.unum("reversals_abandoned", c.reversals_abandoned);
        w.num("host_answer", c.host_answer);
        w.flag("log_refusing", c.log_refusing);
        w.put("log_error", c.log_error);
    }
    w.text += "end\n";
    return w.text;
}

bool parse_status(std::string_view text, ModuleStatus& out, std::string& why)
{
    out = ModuleStatus{};
    bool first = true, ended = false;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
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
        if (line == "end") {
            ended = true;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            why = "line " + std::to_string(line_no) + " is not key=value";
            return false;
        }
        const std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
        if (first) {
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
        if (k == "company") {
            out.companies.emplace_back();
            ok = unescaped(v, out.companies.back().code);
        } else if (out.companies.empty()) {
            ok = module_key(k, v, out);
        } else {
            ok = company_key(k, v, out.companies.back());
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
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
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
        why = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace taq::status
