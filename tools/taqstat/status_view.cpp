#include "status_view.h"

#include "core/codes.h"

#include "options.h"
#include "qx_file.h"
#include "qx_inifile.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace taqstat {

namespace {

namespace st = taq::status;

// A status file is a few hundred bytes per company; anything much larger
// is not one.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

std::string local_text(std::int64_t t, std::int64_t now, bool seconds)
{
    if (t == 0) return "-";
    const std::time_t tt = static_cast<std::time_t>(t), nn = static_cast<std::time_t>(now);
    std::tm a{}, b{};
    localtime_r(&tt, &a);
    localtime_r(&nn, &b);
    const bool same_day = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
    char out[32];
    std::strftime(out, sizeof out, same_day ? (seconds ? "%H:%M:%S" : "%H:%M") : (seconds ? "%m-%d %H:%M:%S" : "%m-%d %H:%M"),
                  &a);
    return out;
}

std::string load_text(int load_state)
{
    switch (load_state) {
    case taq::loadstate::kNotOpened: return "not opened";
    case taq::loadstate::kIdle: return "loaded";
    case taq::loadstate::kFailed: return "load failed";
    default: return taq::loadstate::loading(load_state) ? "loading" : "load state " + std::to_string(load_state);
    }
}

std::uint64_t count(const CompanyStatus& c, st::DayOutcome o) { return c.today[static_cast<std::size_t>(o)]; }

std::string json_string(std::string_view v)
{
    std::string out = "\"";
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c > 0x7E) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string label(std::string_view v)
{
    std::string out;
    for (const char ch : v) {
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// The companies the module serves: the sections of config/valmoro.ini that
// give an establishment code, upper case, as the module registers them.
std::vector<std::string> configured_companies(const std::string& base)
{
    std::vector<std::string> out;
    const std::string file = qx::find_file_nocase(base + "/config/valmoro.ini");
    for (std::string section : qx::ini::section_names(file)) {
        if (qx::ini::get_string(file, section, "CodigoEstabelecimento", "", 16).empty()) continue;
        for (char& c : section)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (section == "GERAL" || section.size() > 8) continue;
        out.push_back(section);
    }
    return out;
}

}  // namespace

Reading read_status(const std::string& base)
{
    Reading r;
    const std::string path = base + "/" + st::kStatusFile;
    std::string text;
    switch (const QxStatus s = qx::read_regular_file(path, kMaxFileBytes, text)) {
    case QX_OK: break;
    case QX_ENOENT:
        r.problem = "no status file " + path + " (the module has not served on this base, or is still starting)";
        return r;
    case QX_EACCES:
        r.denied = true;
        r.problem = taq::standin::permission_denied(path);
        return r;
    case QX_EFBIG: r.problem = path + " is too large to be a status file"; return r;
    default: r.problem = path + ": " + qx::open_problem_text(s); return r;
    }
    ModuleStatus s;
    std::string why;
    if (!st::parse_status(text, s, why)) {
        r.problem = path + ": " + why;
        return r;
    }
    for (const std::string& code : configured_companies(base)) {
        const bool listed = std::any_of(s.companies.begin(), s.companies.end(),
                                        [&](const CompanyStatus& c) { return c.code == code; });
        if (!listed) r.not_opened.push_back(code);
    }
    r.status = std::move(s);
    return r;
}

std::string not_alive_reason(const Reading& r, std::int64_t now)
{
    if (!r.status) return r.problem;
    if (r.status->stopped) return "the module stopped at " + local_text(r.status->beat, now, true);
    const std::int64_t age = now - r.status->beat;
    if (age < -kAheadSeconds)
        return "the module's last beat (" + local_text(r.status->beat, now, true) + ") is " + age_text(-age) +
               " ahead of this machine's clock: no running module wrote it";
    if (age > kAliveSeconds)
        return "the module's last beat was " + age_text(age) + " ago (" + local_text(r.status->beat, now, true) + ")";
    return {};
}

namespace {

// What keeps a company from being served, the host link apart.
std::string own_problem(const CompanyStatus& c)
{
    if (c.load_state == taq::loadstate::kFailed) return "table load failed";
    if (c.log_refusing) return "transaction log refusing writes (" + c.log_error + ")";
    return {};
}

}  // namespace

std::string company_problem(const ModuleStatus& s, const CompanyStatus& c)
{
    return s.host_up ? own_problem(c) : "host link lost";
}

int assess(const Reading& r, std::int64_t now, std::vector<std::string>& reasons)
{
    if (const std::string why = not_alive_reason(r, now); !why.empty()) {
        reasons.push_back(why);
        return kNotAlive;
    }
    const ModuleStatus& s = *r.status;
    if (!s.host_up) reasons.push_back("host link lost");
    for (const CompanyStatus& c : s.companies) {
        if (const std::string p = own_problem(c); !p.empty()) reasons.push_back(c.code + ": " + p);
    }
    return reasons.empty() ? kServed : kNotServed;
}

std::string age_text(std::int64_t s)
{
    if (s < 0) s = 0;
    char b[32];
    if (s < 60) std::snprintf(b, sizeof b, "%llds", static_cast<long long>(s));
    else if (s < 3600) std::snprintf(b, sizeof b, "%lldm%02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    else if (s < 86400)
        std::snprintf(b, sizeof b, "%lldh%02lldm", static_cast<long long>(s / 3600), static_cast<long long>(s % 3600 / 60));
    else
        std::snprintf(b, sizeof b, "%lldd%02lldh", static_cast<long long>(s / 86400), static_cast<long long>(s % 86400 / 3600));
    return b;
}

std::string text_view(const Reading& r, std::int64_t now)
{
    std::ostringstream o;
    if (const std::string why = not_alive_reason(r, now); !why.empty()) {
        o << "module NOT ALIVE: " << why << "\n";
        if (!r.status) return o.str();
    }
    const ModuleStatus& s = *r.status;
    for (const CompanyStatus& c : s.companies) {
        o << c.code << (c.open ? " open " + local_text(c.open_since, now, true) : std::string(" not open"));
        o << " tables " << (c.tables.empty() ? "-" : c.tables);
        if (c.load_state != taq::loadstate::kIdle) o << " (" << load_text(c.load_state) << ")";
        o << " | approved " << count(c, st::DayOutcome::kApproved) << " denied " << count(c, st::DayOutcome::kDenied)
          << " timeout " << count(c, st::DayOutcome::kTimedOut) << " undone " << count(c, st::DayOutcome::kUndone)
          << " cancelled " << count(c, st::DayOutcome::kCancelled);
        if (const std::uint64_t p = count(c, st::DayOutcome::kPending); p != 0) o << " in flight " << p;
        o << " | unconfirmed " << c.unconfirmed;
        if (c.unconfirmed != 0) o << " (oldest " << age_text(now - c.unconfirmed_oldest) << ")";
        o << " | reversals owed " << c.reversals_owed;
        if (c.reversals_owed != 0) o << " (oldest " << local_text(c.reversals_oldest, now, false) << ")";
        if (c.reversals_abandoned != 0) o << " | REVERSALS ABANDONED TODAY " << c.reversals_abandoned;
        o << " | host answered " << (c.host_answer == 0 ? "not yet" : age_text(now - c.host_answer) + " ago");
        if (c.log_refusing) o << " | LOG REFUSING WRITES (" << c.log_error << ")";
        o << "\n";
    }
    for (const std::string& code : r.not_opened) o << code << " not opened today\n";
    o << "module pid " << s.pid << " beat " << local_text(s.beat, now, true) << " | host link ";
    if (s.host_up) {
        o << "up";
    } else {
        o << "LOST since " << local_text(s.host_since, now, true) << " (first loss: company " << s.host_lost_company
          << " NSU " << s.host_lost_nsu << ", " << (s.host_lost_cause == "undelivered" ? "frame not delivered" : "no answer")
          << "; " << s.host_undelivered << " frames dropped, " << s.host_unanswered << " unanswered)";
    }
    o << ", last answer " << (s.host_answer == 0 ? std::string("none") : age_text(now - s.host_answer) + " ago");
    o << " | waiting for the host " << s.host_waiting << ", frames queued " << s.frames_waiting;
    o << " | disk " << s.disk_free / (1024 * 1024) << " MB free";
    if (s.disk_min != 0) o << " (minimum " << s.disk_min / (1024 * 1024) << " MB)";
    if (s.disk_low) o << " DISK LOW";
    o << "\n";
    return o.str();
}

std::string json_view(const Reading& r, std::int64_t now)
{
    std::vector<std::string> reasons;
    const int health = assess(r, now, reasons);
    std::ostringstream o;
    o << "{\"alive\":" << bool_text(health != kNotAlive) << ",\"exit\":" << health << ",\"problems\":[";
    for (std::size_t i = 0; i < reasons.size(); ++i) o << (i ? "," : "") << json_string(reasons[i]);
    o << "]";
    if (r.status) {
        const ModuleStatus& s = *r.status;
        o << ",\"pid\":" << s.pid << ",\"started\":" << s.started << ",\"beat\":" << s.beat
          << ",\"beat_age\":" << (now - s.beat) << ",\"stopped\":" << bool_text(s.stopped);
        o << ",\"host\":{\"link\":" << json_string(s.host_up ? "up" : "lost") << ",\"since\":" << s.host_since
          << ",\"last_answer\":" << s.host_answer << ",\"lost_cause\":" << json_string(s.host_lost_cause)
          << ",\"lost_company\":" << json_string(s.host_lost_company) << ",\"lost_nsu\":" << json_string(s.host_lost_nsu)
          << ",\"undelivered\":" << s.host_undelivered << ",\"unanswered\":" << s.host_unanswered
          << ",\"waiting\":" << s.host_waiting << ",\"frames_waiting\":" << s.frames_waiting << "}";
        o << ",\"disk\":{\"free\":" << s.disk_free << ",\"min\":" << s.disk_min << ",\"low\":" << bool_text(s.disk_low)
          << "}";
        o << ",\"companies\":[";
        for (std::size_t i = 0; i < s.companies.size(); ++i) {
            const CompanyStatus& c = s.companies[i];
            o << (i ? "," : "") << "{\"code\":" << json_string(c.code) << ",\"open\":" << bool_text(c.open)
              << ",\"state\":" << c.state << ",\"open_since\":" << c.open_since << ",\"tables\":" << json_string(c.tables)
              << ",\"load_state\":" << c.load_state << ",\"load\":" << json_string(load_text(c.load_state))
              << ",\"served\":" << bool_text(company_problem(s, c).empty()) << ",\"counts\":{";
            for (std::size_t k = 0; k < st::kOutcomes; ++k)
                o << (k ? "," : "") << json_string(st::outcome_key(static_cast<st::DayOutcome>(k))) << ":" << c.today[k];
            o << "},\"unconfirmed\":{\"count\":" << c.unconfirmed << ",\"oldest\":" << c.unconfirmed_oldest << "}"
              << ",\"reversals_owed\":{\"count\":" << c.reversals_owed << ",\"oldest\":" << c.reversals_oldest << "}"
              << ",\"reversals_abandoned_today\":" << c.reversals_abandoned
              << ",\"host_answer\":" << c.host_answer << ",\"log_refusing\":" << bool_text(c.log_refusing)
              << ",\"log_error\":" << json_string(c.log_error) << "}";
        }
        o << "],\"not_opened_today\":[";
        for (std::size_t i = 0; i < r.not_opened.size(); ++i) o << (i ? "," : "") << json_string(r.not_opened[i]);
        o << "]";
    }
    o << "}\n";
    return o.str();
}

std::string prometheus_view(const Reading& r, std::int64_t now)
{
    std::vector<std::string> reasons;
    const int health = assess(r, now, reasons);
    std::ostringstream o;
    auto family = [&o](const char* name, const char* help) {
        o << "# HELP " << name << " " << help << "\n# TYPE " << name << " gauge\n";
    };
    family("taqvalmoro_up", "1 when the module's beat is recent, else 0.");
    o << "taqvalmoro_up " << (health != kNotAlive ? 1 : 0) << "\n";
    family("taqvalmoro_served", "1 when every company can be served, else 0.");
    o << "taqvalmoro_served " << (health == kServed ? 1 : 0) << "\n";
    if (!r.status) return o.str();
    const ModuleStatus& s = *r.status;
    family("taqvalmoro_beat_timestamp_seconds", "Time of the module's last beat.");
    o << "taqvalmoro_beat_timestamp_seconds " << s.beat << "\n";
    // While the module is not alive nobody knows whether the host answers or
    // a company could be served: those series are left out, not kept at
    // what the module last wrote.
    const bool alive = health != kNotAlive;
    if (alive) {
        family("taqvalmoro_host_link_up", "1 while the host answers and frames are delivered.");
        o << "taqvalmoro_host_link_up " << (s.host_up ? 1 : 0) << "\n";
    }
    family("taqvalmoro_host_lost_frames", "Frames dropped undelivered during the current host outage.");
    o << "taqvalmoro_host_lost_frames " << s.host_undelivered << "\n";
    family("taqvalmoro_host_unanswered", "Requests unanswered during the current host outage.");
    o << "taqvalmoro_host_unanswered " << s.host_unanswered << "\n";
    family("taqvalmoro_host_waiting", "Requests waiting for the host's answer.");
    o << "taqvalmoro_host_waiting " << s.host_waiting << "\n";
    family("taqvalmoro_frames_waiting", "Frames waiting for the host driver.");
    o << "taqvalmoro_frames_waiting " << s.frames_waiting << "\n";
    family("taqvalmoro_disk_free_bytes", "Free space of the base's file system.");
    o << "taqvalmoro_disk_free_bytes " << s.disk_free << "\n";
    family("taqvalmoro_disk_min_free_bytes", "Configured minimum free space (0: no check).");
    o << "taqvalmoro_disk_min_free_bytes " << s.disk_min << "\n";
    family("taqvalmoro_disk_low", "1 while the free space is below the minimum.");
    o << "taqvalmoro_disk_low " << (s.disk_low ? 1 : 0) << "\n";

    auto per_company = [&](const char* name, const char* help, auto value) {
        family(name, help);
        for (const CompanyStatus& c : s.companies) o << name << "{company=\"" << label(c.code) << "\"} " << value(c) << "\n";
    };
    per_company("taqvalmoro_company_open", "1 when the company has completed its terminal opening.",
                [](const CompanyStatus& c) { return c.open ? 1 : 0; });
    for (const std::string& code : r.not_opened) o << "taqvalmoro_company_open{company=\"" << label(code) << "\"} 0\n";
    if (alive)
        per_company("taqvalmoro_company_served", "1 when the company can be served.",
                    [&](const CompanyStatus& c) { return company_problem(s, c).empty() ? 1 : 0; });
    family("taqvalmoro_transactions_today", "Today's transaction records by outcome.");
    for (const CompanyStatus& c : s.companies)
        for (std::size_t k = 0; k < st::kOutcomes; ++k)
            o << "taqvalmoro_transactions_today{company=\"" << label(c.code) << "\",outcome=\""
              << st::outcome_key(static_cast<st::DayOutcome>(k)) << "\"} " << c.today[k] << "\n";
    per_company("taqvalmoro_unconfirmed", "Approved sales still waiting for the terminal's confirmation.",
                [](const CompanyStatus& c) { return c.unconfirmed; });
    per_company("taqvalmoro_unconfirmed_oldest_age_seconds", "Age of the oldest unconfirmed sale (0: none).",
                [&](const CompanyStatus& c) { return c.unconfirmed == 0 ? 0 : now - c.unconfirmed_oldest; });
    per_company("taqvalmoro_reversals_owed", "Reversals the host has not acknowledged yet.",
                [](const CompanyStatus& c) { return c.reversals_owed; });
    per_company("taqvalmoro_reversals_owed_oldest_age_seconds", "Age of the oldest reversal owed (0: none).",
                [&](const CompanyStatus& c) { return c.reversals_owed == 0 || c.reversals_oldest == 0 ? 0 : now - c.reversals_oldest; });
    per_company("taqvalmoro_reversals_abandoned_today",
                "Reversals given up today without the host's acknowledgement (see taqretry list).",
                [](const CompanyStatus& c) { return c.reversals_abandoned; });
    per_company("taqvalmoro_host_answer_timestamp_seconds", "Time of the host's last answer to the company (0: none).",
                [](const CompanyStatus& c) { return c.host_answer; });
    per_company("taqvalmoro_log_refusing", "1 while the transaction log refuses the company's writes.",
                [](const CompanyStatus& c) { return c.log_refusing ? 1 : 0; });
    return o.str();
}

}  // namespace taqstat
