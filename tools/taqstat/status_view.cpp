/*
 * Turns the module's status file into taqstat's verdict and three renderings of it. read_status
 * loads and parses the file under a base directory, then adds the companies configured in the ini
 * file that have no line in it. Every other function works only from the resulting Reading and a
 * caller-supplied clock value now. assess combines not_alive_reason with each company's own
 * problems into an exit code and reasons, which json_view and prometheus_view reuse, while
 * text_view prints its own lines. The JSON and metrics views walk the field tables of the status
 * format and pick an encoding from each member's type, so a field added to a table appears in
 * both.
 */
#include "status_view.h"

#include "core/codes.h"

#include "options.h"
#include "qx_file.h"
#include "qx_inifile.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <type_traits>
#include <variant>

namespace taqstat {

namespace {

namespace st = taq::status;

// A status file is a few hundred bytes per company; anything much larger
// is not one.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Formats a Unix time in local time and drops the month and day when it falls on the same local
// calendar day as now. A value of 0 means never set and prints "-".
std::string local_text(std::int64_t t, std::int64_t now, bool seconds)
{
    if (t == 0) return "-";
    const std::time_t tt = static_cast<std::time_t>(t), nn = static_cast<std::time_t>(now);
    std::tm a{}, b{};
    localtime_r(&tt, &a);
    localtime_r(&nn, &b);
    // Year and day of year are compared together, since tm_yday alone repeats every year.
    const bool same_day = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
    char out[32];
    std::strftime(out, sizeof out, same_day ? (seconds ? "%H:%M:%S" : "%H:%M") : (seconds ? "%m-%d %H:%M:%S" : "%m-%d %H:%M"),
                  &a);
    return out;
}

// Any state not named here is reported as "loading" when taq::loadstate::loading accepts it, and
// otherwise by its number.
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
    // The name is looked up ignoring case, so config/Valmoro.ini is found as well.
    const std::string file = qx::find_file_nocase(base + "/config/valmoro.ini");
    for (std::string section : qx::ini::section_names(file)) {
        // A section without a CodigoEstabelecimento value is not a company; 16 is the length
        // passed to the reader.
        if (qx::ini::get_string(file, section, "CodigoEstabelecimento", "", 16).empty()) continue;
        // Only ASCII letters are upper-cased, and this happens before the GERAL test, so a section
        // written "geral" is skipped too.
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
    // The status is read into text only when it fits within kMaxFileBytes. Each failure below
    // returns with status left empty and problem set. Only a permission failure sets denied, so
    // callers can tell "cannot see the file" apart from "module not alive".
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
    // A truncated or malformed file fails here, and why is prefixed with the path.
    if (!st::parse_status(text, s, why)) {
        r.problem = path + ": " + why;
        return r;
    }
    // Codes are compared exactly, so this depends on the configured names having been upper-cased
    // above. not_opened keeps the ini's section order.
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
    // Checked in this order: a missing status gives its problem, then stopped, then the beat's
    // age. Examples: a beat 2 s ahead gives age -2, which is not below -5, so the module is alive.
    // A beat 40 s ahead gives -40 and fails. A beat 10 s old gives 10, which is above 3, and
    // fails. Ages of exactly 3 or -5 still count as alive.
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
    // A failed load is reported ahead of a refusing log when both hold.
    if (c.load_state == taq::loadstate::kFailed) return "table load failed";
    if (c.log_refusing) return "transaction log refusing writes (" + c.log_error + ")";
    return {};
}

}  // namespace

std::string company_problem(const ModuleStatus& s, const CompanyStatus& c)
{
    // A lost host link replaces the company's own problem, so every company reads "host link lost"
    // while it lasts.
    return s.host_up ? own_problem(c) : "host link lost";
}

int assess(const Reading& r, std::int64_t now, std::vector<std::string>& reasons)
{
    // A module that is not alive yields only that one reason and kNotAlive.
    if (const std::string why = not_alive_reason(r, now); !why.empty()) {
        reasons.push_back(why);
        return kNotAlive;
    }
    const ModuleStatus& s = *r.status;
    // Host loss is listed once. own_problem is then used per company so the host reason is not
    // repeated for each one. Disk low and companies not yet opened add no reason and leave the
    // result kServed.
    if (!s.host_up) reasons.push_back("host link lost");
    for (const CompanyStatus& c : s.companies) {
        if (const std::string p = own_problem(c); !p.empty()) reasons.push_back(c.code + ": " + p);
    }
    return reasons.empty() ? kServed : kNotServed;
}

std::string age_text(std::int64_t s)
{
    // Negative ages, such as a beat ahead of this clock, show as 0s. Smaller units are truncated,
    // not rounded: 130 gives "2m10s", 11000 gives "3h03m" and 190000 gives "2d04h".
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
    // The not-alive reason comes first, but the company and module lines still follow whenever a
    // status was parsed, showing what the module last wrote. Output stops early only when there is
    // no status.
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
        // The age is taken against now, not against the beat. An oldest unconfirmed entry 130 s
        // before now prints "(oldest 2m10s)".
        if (c.unconfirmed != 0) o << " (oldest " << age_text(now - c.unconfirmed_oldest) << ")";
        o << " | reversals owed " << c.reversals_owed;
        if (c.reversals_owed != 0) o << " (oldest " << local_text(c.reversals_oldest, now, false) << ")";
        if (c.reversals_abandoned != 0) o << " | REVERSALS ABANDONED TODAY " << c.reversals_abandoned;
        // A host_answer of 0 means the host has not answered this company yet.
        o << " | host answered " << (c.host_answer == 0 ? "not yet" : age_text(now - c.host_answer) + " ago");
        if (c.log_refusing) o << " | LOG REFUSING WRITES (" << c.log_error << ")";
        o << "\n";
    }
    for (const std::string& code : r.not_opened) o << code << " not opened today\n";
    o << "module pid " << s.pid << " beat " << local_text(s.beat, now, true) << " | host link ";
    if (s.host_up) {
        o << "up";
    } else {
        // Any cause other than "undelivered" is printed as "no answer".
        o << "LOST since " << local_text(s.host_since, now, true) << " (first loss: company " << s.host_lost_company
          << " NSU " << s.host_lost_nsu << ", " << (s.host_lost_cause == "undelivered" ? "frame not delivered" : "no answer")
          << "; " << s.host_undelivered << " frames dropped, " << s.host_unanswered << " unanswered)";
    }
    o << ", last answer " << (s.host_answer == 0 ? std::string("none") : age_text(now - s.host_answer) + " ago");
    o << " | waiting for the host " << s.host_waiting << ", frames queued " << s.frames_waiting;
    // Bytes become whole megabytes by truncating division. The minimum is shown only when it is
    // non-zero.
    o << " | disk " << s.disk_free / (1024 * 1024) << " MB free";
    if (s.disk_min != 0) o << " (minimum " << s.disk_min / (1024 * 1024) << " MB)";
    if (s.disk_low) o << " DISK LOW";
    o << "\n";
    return o.str();
}

namespace {

// The fields of one object of the JSON view, in the table's order; fields
// named "group/name" go into the object "group", kept together.
template <typename S>
void json_fields(std::ostream& o, std::span<const st::Field<S>> fields, const S& s)
{
    // A comma is written before every field, the first one included, so the caller must already
    // have written one key of the object. Fields "a", "host/up", "host/since", "b" give
    // ,"a":…,"host":{"up":…,"since":…},"b":…. Fields of one group must sit next to each other in
    // the table, or the group key is written twice.
    std::string_view open_group;
    for (const st::Field<S>& f : fields) {
        const std::string_view json = f.json;
        const std::size_t slash = json.find('/');
        const std::string_view group = slash == std::string_view::npos ? std::string_view() : json.substr(0, slash);
        const std::string_view name = slash == std::string_view::npos ? json : json.substr(slash + 1);
        // Every object has a key before its fields ("problems", "code").
        if (group == open_group) {
            o << ",";
        } else {
            if (!open_group.empty()) o << "}";
            o << ",";
            if (!group.empty()) o << json_string(group) << ":{";
        }
        open_group = group;
        o << json_string(name) << ":";
        // f.member holds a pointer to member. The lambda is instantiated once per member type, and
        // if constexpr picks the encoding at compile time.
        std::visit(
            [&](auto m) {
                using T = std::remove_cvref_t<decltype(s.*m)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    o << json_string(s.*m);
                } else if constexpr (std::is_same_v<T, bool>) {
                    // A bool of kind kLink is written "up" or "lost" instead of true or false.
                    o << (f.kind == st::FieldKind::kLink ? json_string(s.*m ? "up" : "lost") : bool_text(s.*m));
                } else if constexpr (std::is_same_v<T, taq::AnswerTimes>) {
                    const taq::AnswerTimes& t = s.*m;
                    // within is keyed by each bound in milliseconds, with the stored count for
                    // that bound.
                    o << "{\"count\":" << t.count << ",\"sum_ms\":" << t.sum_ms << ",\"within_ms\":{";
                    for (std::size_t k = 0; k < taq::kAnswerBoundsMs.size(); ++k)
                        o << (k ? "," : "") << "\"" << taq::kAnswerBoundsMs[k] << "\":" << t.within[k];
                    o << "}}";
                } else if constexpr (std::is_same_v<T, st::Counts>) {
                    o << "{";
                    for (std::size_t k = 0; k < st::kOutcomes; ++k)
                        o << (k ? "," : "") << json_string(st::outcome_key(static_cast<st::DayOutcome>(k))) << ":"
                          << (s.*m)[k];
                    o << "}";
                } else {
                    // Any other type, numbers in practice, is streamed as it is.
                    o << s.*m;
                }
            },
            f.member);
    }
    if (!open_group.empty()) o << "}";
}

}  // namespace

std::string json_view(const Reading& r, std::int64_t now)
{
    std::vector<std::string> reasons;
    // With no status, which includes a denied read, health is kNotAlive, "alive" is false and only
    // alive, exit and problems are written.
    const int health = assess(r, now, reasons);
    std::ostringstream o;
    o << "{\"alive\":" << bool_text(health != kNotAlive) << ",\"exit\":" << health << ",\"problems\":[";
    for (std::size_t i = 0; i < reasons.size(); ++i) o << (i ? "," : "") << json_string(reasons[i]);
    o << "]";
    if (r.status) {
        const ModuleStatus& s = *r.status;
        json_fields(o, st::module_fields(), s);
        // beat_age is negative when the beat is ahead of this machine's clock.
        o << ",\"beat_age\":" << (now - s.beat);
        o << ",\"companies\":[";
        for (std::size_t i = 0; i < s.companies.size(); ++i) {
            const CompanyStatus& c = s.companies[i];
            // "code" is written first, so json_fields' leading comma follows a key.
            o << (i ? "," : "") << "{\"code\":" << json_string(c.code);
            json_fields(o, st::company_fields(), c);
            o << ",\"load\":" << json_string(load_text(c.load_state))
              << ",\"served\":" << bool_text(company_problem(s, c).empty()) << "}";
        }
        o << "],\"not_opened_today\":[";
        for (std::size_t i = 0; i < r.not_opened.size(); ++i) o << (i ? "," : "") << json_string(r.not_opened[i]);
        o << "]";
    }
    o << "}\n";
    return o.str();
}

namespace {

// The metrics text of the monitoring system: a HELP and a TYPE line before
// each family's samples.
class Exposition {
public:
    // Must be called once for a family before its samples; the type defaults to gauge.
    void family(std::string_view name, std::string_view help, std::string_view type = "gauge")
    {
        o_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    // One sample; labels already written as name="value" pairs.
    template <typename V>
    void sample(std::string_view name, std::string_view labels, const V& value)
    {
        o_ << name;
        if (!labels.empty()) o_ << "{" << labels << "}";
        o_ << " " << value << "\n";
    }
    std::string text() const { return o_.str(); }

private:
    std::ostringstream o_;
};

// Builds the company="…" label with the code escaped by label.
std::string company_label(std::string_view code) { return "company=\"" + label(code) + "\""; }

const char* metric_type(st::FieldKind k)
{
    switch (k) {
    case st::FieldKind::kCounter:
    // Outcome counts are counters too, one series per outcome, so the family name must end in
    // _total.
    case st::FieldKind::kOutcomeCounters: return "counter";
    case st::FieldKind::kAnswerTimes: return "histogram";
    default: return "gauge";
    }
}

// Milliseconds as seconds, exactly: "0.25", "30", "1.5".
std::string seconds_text(std::uint64_t ms)
{
    // 250 ms gives "0" then ".250", trimmed to "0.25". 30000 gives "30" with no fraction. 32580
    // gives "32.58".
    std::string t = std::to_string(ms / 1000);
    if (const std::uint64_t frac = ms % 1000; frac != 0) {
        char b[8];
        // frac is below 1000, so the point and three digits fit in 8 bytes. The trimming loop
        // always stops at a non-zero digit because frac is non-zero.
        std::snprintf(b, sizeof b, ".%03u", static_cast<unsigned>(frac));
        std::string f = b;
        while (f.back() == '0') f.pop_back();
        t += f;
    }
    return t;
}

// The histogram's samples: a cumulative _bucket per bound and +Inf, _sum
// in seconds and _count.
void histogram_samples(Exposition& x, std::string_view name, std::string_view labels, const taq::AnswerTimes& t)
{
    // le is appended after any labels given, joined by a comma. within values are written as
    // stored, one per bound. The +Inf bucket is the total count, so it always equals _count.
    const std::string base = std::string(labels) + (labels.empty() ? "" : ",");
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t k = 0; k < taq::kAnswerBoundsMs.size(); ++k)
        x.sample(bucket, base + "le=\"" + seconds_text(taq::kAnswerBoundsMs[k]) + "\"", t.within[k]);
    x.sample(bucket, base + "le=\"+Inf\"", t.count);
    x.sample(std::string(name) + "_sum", labels, seconds_text(t.sum_ms));
    x.sample(std::string(name) + "_count", labels, t.count);
}

// The samples of one field of s, labelled with labels.
template <typename S>
void field_samples(Exposition& x, const st::Field<S>& f, const S& s, std::string_view labels, std::int64_t now)
{
    // Members that are neither the histogram, the outcome counts, a bool nor arithmetic produce no
    // sample at all.
    std::visit(
        [&](auto m) {
            using T = std::remove_cvref_t<decltype(s.*m)>;
            if constexpr (std::is_same_v<T, taq::AnswerTimes>) {
                histogram_samples(x, f.metric, labels, s.*m);
            } else if constexpr (std::is_same_v<T, st::Counts>) {
                for (std::size_t k = 0; k < st::kOutcomes; ++k)
                    x.sample(f.metric,
                             std::string(labels) + (labels.empty() ? "" : ",") + "outcome=\"" +
                                 st::outcome_key(static_cast<st::DayOutcome>(k)) + "\"",
                             (s.*m)[k]);
            } else if constexpr (std::is_same_v<T, bool>) {
                x.sample(f.metric, labels, s.*m ? 1 : 0);
            } else if constexpr (std::is_arithmetic_v<T>) {
                const std::int64_t t = static_cast<std::int64_t>(s.*m);
                // Under kAge a stored timestamp becomes seconds before now, and 0 stays 0 to mean
                // never. With now 1000 and t 940 the sample is 60.
                if (f.rule == st::MetricRule::kAge) x.sample(f.metric, labels, t == 0 ? 0 : now - t);
                else x.sample(f.metric, labels, s.*m);
            }
        },
        f.member);
}

}  // namespace

std::string prometheus_view(const Reading& r, std::int64_t now)
{
    std::vector<std::string> reasons;
    const int health = assess(r, now, reasons);
    Exposition x;
    // up and served are written first and even when no status was read, so every scrape carries
    // both.
    x.family("taqvalmoro_up", "1 when the module's beat is recent, else 0.");
    x.sample("taqvalmoro_up", "", health != kNotAlive ? 1 : 0);
    x.family("taqvalmoro_served", "1 when every company can be served, else 0.");
    x.sample("taqvalmoro_served", "", health == kServed ? 1 : 0);
    if (!r.status) return x.text();
    const ModuleStatus& s = *r.status;
    // While the module is not alive nobody knows whether the host answers or
    // a company could be served: those series are left out, not kept at
    // what the module last wrote.
    const bool alive = health != kNotAlive;
    // Fields without a metric name appear only in the JSON. kWhileAlive fields are left out while
    // the module is not alive.
    auto shown = [alive](auto& f) { return f.metric != nullptr && (alive || f.rule != st::MetricRule::kWhileAlive); };
    for (const st::Field<ModuleStatus>& f : st::module_fields()) {
        if (!shown(f)) continue;
        x.family(f.metric, f.help, metric_type(f.kind));
        field_samples(x, f, s, "", now);
    }
    // The running module's identity, as its --version shows it (a module of
    // before the version was written has none).
    if (!s.module_version.empty()) {
        x.family("taqvalmoro_build_info", "The module's version and build identity; always 1.");
        x.sample("taqvalmoro_build_info", "version=\"" + label(s.module_version) + "\",build=\"" + label(s.build) + "\"", 1);
    }
    for (const st::Field<CompanyStatus>& f : st::company_fields()) {
        if (!shown(f)) continue;
        x.family(f.metric, f.help, metric_type(f.kind));
        for (const CompanyStatus& c : s.companies) field_samples(x, f, c, company_label(c.code), now);
        // Under kZeroNotOpened, configured companies with no line in the file get an explicit 0,
        // so their series exist.
        if (f.rule == st::MetricRule::kZeroNotOpened)
            for (const std::string& code : r.not_opened) x.sample(f.metric, company_label(code), 0);
    }
    // Per-company service is only claimed while the module is alive, for the same reason as the
    // kWhileAlive series.
    if (alive) {
        x.family("taqvalmoro_company_served", "1 when the company can be served.");
        for (const CompanyStatus& c : s.companies)
            x.sample("taqvalmoro_company_served", company_label(c.code), company_problem(s, c).empty() ? 1 : 0);
    }
    return x.text();
}

}  // namespace taqstat
