/*
 * Runs one power-cut trial of the module and judges what survives. run_cut builds an installation
 * with taqsample and copies it. It then runs the host, the module under the layer and the switch,
 * and kills the module at a moment drawn from the seed. Next it rebuilds the installation from the
 * copy and the journal, and restarts host and module on the result under a new boot identity. The
 * text files the host and switch wrote, the log read back through nbibllog and the pending retry
 * files become Evidence, which check turns into a list of faults. Sales, host messages and log
 * entries are matched by a key of day (MMDD) and NSU.
 */
#include "module_cut.h"

#include "child_process.h"
#include "rebuild.h"

#include "core/txrec.h"
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "qx_inifile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

namespace powercut {

namespace fs = std::filesystem;
namespace txrec = taq::txrec;
using namespace std::chrono_literals;

namespace {

// Splits on any run of whitespace; an empty or blank line gives no words.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Only lines ended by a newline are returned, so a missing file gives nothing and a half-written
// last line is dropped.
std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    // A line without its newline was being written when its writer died.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(text.substr(from, nl - from));
    return out;
}

// A missing or unreadable file gives an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Example: "0315" and "000042" give "0315 000042". nsu_value and the per-day maps rely on the day
// taking the first four characters and the NSU starting at index 5.
std::string key(const std::string& mmdd, const std::string& nsu)
{
    return mmdd + " " + nsu;
}

bool is_nsu(const std::string& s)
{
    // Exactly six decimal digits; any other word in the NSU position, such as "-", is left out of
    // every NSU check.
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host messages that carry an NSU the log gave (0420 reversals carry their
// own counter; 0202/0402 confirmations the confirmed sale's NSU).
bool issues_nsu(const std::string& type)
{
    return type == "0100" || type == "0200" || type == "0400" || type == "0500" || type == "0800";
}
// Host messages that move money: each must be in the log or reversed.
bool financial(const std::string& type)
{
    return type == "0100" || type == "0200" || type == "0400" || type == "0500";
}

// One line of taqhost --received: TYPE MMDD NSU TERMINAL HHMMSS ORIGINAL.
struct Received {
    std::string type, mmdd, nsu, terminal, time, original;
};
std::vector<Received> parse_received(const std::vector<std::string>& lines)
{
    std::vector<Received> out;
    for (const std::string& l : lines) {
        const std::vector<std::string> w = words(l);
        // Lines with any other word count are skipped.
        if (w.size() == 6) out.push_back({w[0], w[1], w[2], w[3], w[4], w[5]});
    }
    return out;
}

// What taqswitch --told says of one sale.
struct ToldSale {
    std::string terminal;
    bool approved = false;
    bool confirmed = false, nonconfirmed = false, undo_asked = false, undone = false;
};
// Every line about the same key updates one entry, in file order. A confirm or undo line can
// create an entry for a sale never listed, and that entry stays not approved.
std::map<std::string, ToldSale> parse_told(const std::vector<std::string>& lines)
{
    std::map<std::string, ToldSale> out;
    for (const std::string& l : lines) {
        const std::vector<std::string> w = words(l);
        if (w.empty()) continue;
        if (w[0] == "sale" && w.size() == 7 && is_nsu(w[5])) {
            ToldSale& s = out[key(w[4], w[5])];
            s.terminal = w[1];
            // A sale counts as approved only when word 3 is "0" and word 6, the response, is "00";
            // a later sale line for the same key overwrites both fields.
            s.approved = w[3] == "0" && w[6] == "00";
        } else if ((w[0] == "confirm" || w[0] == "nonconfirm") && w.size() == 4) {
            ToldSale& s = out[key(w[2], w[3])];
            (w[0] == "confirm" ? s.confirmed : s.nonconfirmed) = true;
        } else if (w[0] == "undo" && w.size() == 4) {
            out[key(w[2], w[3])].undo_asked = true;
        } else if (w[0] == "undone" && w.size() == 5) {
            ToldSale& s = out[key(w[2], w[3])];
            s.undo_asked = true;
            // Once any undone line for the key ends in "0", the sale stays undone, whatever later
            // lines say.
            s.undone = s.undone || w[4] == "0";
        }
    }
    return out;
}

unsigned nsu_value(const std::string& k)
{
    // Example: "0315 000042" gives substr(5, 6) == "000042", which is 42. Callers pass only keys
    // whose NSU passed is_nsu.
    return unsigned(std::stoul(k.substr(5, 6)));
}

std::string status_text(const LoggedTx& t)
{
    return "status " + std::to_string(t.status) + ", response \"" + t.response + "\"";
}

}  // namespace

// started says whether the restarted module came up; only then is a pending log entry a fault. The
// three passes each append messages, and an empty result means no fault was found.
std::vector<std::string> check(const Evidence& e, bool started)
{
    std::vector<std::string> faults;
    // before and all keep the order of the host's file; the first-seen rule in pass 2 depends on
    // that order.
    const std::vector<Received> before = parse_received(e.received_before), after = parse_received(e.received_after);
    std::vector<Received> all = before;
    all.insert(all.end(), after.begin(), after.end());

    // Reversed: an 0420 (or 0400) for it reached the host, before the cut or
    // after the restart, or its retry file waits.
    std::set<std::string> reversed = e.retries;
    // Retry files and every 0420 or 0400 whose original is a six-digit NSU mark the original's key
    // as reversed.
    for (const Received& r : all)
        if ((r.type == "0420" || r.type == "0400") && is_nsu(r.original)) reversed.insert(key(r.mmdd, r.original));

    // 1. What the terminals were told approved.
    auto check_told = [&](const std::map<std::string, ToldSale>& told, const char* when) {
        // Only sales told approved are checked; a sale told declined may be missing from the log
        // or logged in any state.
        for (const auto& [k, s] : told) {
            if (!s.approved) continue;
            const std::string what = std::string("sale ") + k + " told approved to " + s.terminal + " (" + when + ")";
            auto it = e.log.find(k);
            if (it == e.log.end()) {
                faults.push_back(what + " is not in the log");
                continue;
            }
            const LoggedTx& t = it->second;
            if (t.terminal != s.terminal) {
                faults.push_back(what + ": the log holds another transaction under its NSU (terminal " + t.terminal + ")");
                continue;
            }
            if (t.response != "00") {
                faults.push_back(what + " is in the log with " + status_text(t));
                continue;
            }
            // An undo reached the module when the terminal sent a nonconfirmation or asked for an
            // undo.
            const bool undo_sent = s.nonconfirmed || s.undo_asked;
            // The branches are tried in order: a sale told undone must be undone in the log, and a
            // logged undo needs both a request from the terminal and a reversal. Any other logged
            // state must be awaiting confirmation or final.
            if (s.undone && t.status != txrec::kStatusUndone)
                faults.push_back(what + " and then told undone is in the log with " + status_text(t));
            else if (t.status == txrec::kStatusUndone && !undo_sent)
                faults.push_back(what + " and never undone by its terminal is in the log as undone");
            else if (t.status == txrec::kStatusUndone && reversed.count(k) == 0)
                faults.push_back(what + " was undone, but its reversal neither reached the host nor waits in a retry file");
            else if (t.status != txrec::kStatusUndone && t.status != txrec::kStatusAwaitingConfirmation &&
                     t.status != txrec::kStatusFinal)
                faults.push_back(what + " is in the log with " + status_text(t));
        }
    };
    check_told(parse_told(e.told_before), "before the cut");
    check_told(parse_told(e.told_after), "after the restart");

    // 2. What the host received.
    std::map<std::string, const Received*> first;  // by key: the first transaction seen under it
    // Each key is judged once, on its first message; later messages under the same key are only
    // compared with that first one.
    for (const Received& r : all) {
        if (!issues_nsu(r.type) || !is_nsu(r.nsu)) continue;
        const std::string k = key(r.mmdd, r.nsu);
        // emplace keeps the first message for a key; a repeat with the same type, terminal and
        // time counts as a resend, not a clash.
        auto [at, fresh] = first.emplace(k, &r);
        if (!fresh && (at->second->type != r.type || at->second->terminal != r.terminal || at->second->time != r.time)) {
            faults.push_back("NSU " + k + " reached the host twice for different transactions (" + at->second->type + " of " +
                             at->second->terminal + " at " + at->second->time + ", " + r.type + " of " + r.terminal +
                             " at " + r.time + ")");
            continue;
        }
        // Confirmations and the 0800 are checked only for NSU clashes; only the first financial
        // message under a key is compared with the log.
        if (!fresh || !financial(r.type)) continue;
        const std::string what = r.type + " " + k + " of " + r.terminal + " received by the host";
        auto it = e.log.find(k);
        if (it == e.log.end()) {
            // A financial message that is missing from the log is accepted only when it was
            // reversed.
            if (reversed.count(k) == 0) faults.push_back(what + " is neither in the log nor reversed");
            continue;
        }
        const LoggedTx& t = it->second;
        if (t.terminal != r.terminal || t.time != r.time) {
            faults.push_back(what + ": the log holds another transaction under its NSU (terminal " + t.terminal + " at " +
                             t.time + ")");
            continue;
        }
        // Pending is tolerated only when the module never served again. Timed-out or undone
        // entries need a reversal that reached the host or waits as a retry file.
        if (t.status == txrec::kStatusPending && started)
            faults.push_back(what + " is still pending in the log after the restart");
        else if ((t.status == txrec::kStatusTimedOut || t.status == txrec::kStatusUndone) && reversed.count(k) == 0)
            faults.push_back(what + " is in the log with " + status_text(t) +
                             ", but its reversal neither reached the host nor waits in a retry file");
    }

    // 3. NSUs after the restart are above every NSU seen before the cut.
    std::map<std::string, unsigned> highest;  // by day
    // highest holds, for each day, the largest NSU that the host received or a terminal was told
    // approved before the cut.
    auto raise = [&](const std::string& k) {
        unsigned& h = highest[k.substr(0, 4)];
        h = std::max(h, nsu_value(k));
    };
    for (const Received& r : before)
        if (issues_nsu(r.type) && is_nsu(r.nsu)) raise(key(r.mmdd, r.nsu));
    for (const auto& [k, s] : parse_told(e.told_before))
        if (s.approved) raise(k);
    // A day with no NSU before the cut imposes no bound; an equal NSU counts as reuse.
    auto above = [&](const std::string& k, const std::string& what) {
        auto h = highest.find(k.substr(0, 4));
        if (h != highest.end() && nsu_value(k) <= h->second)
            faults.push_back(what + " got NSU " + k + ", not above " + std::to_string(h->second) +
                             " given before the cut");
    };
    for (const Received& r : after)
        if (issues_nsu(r.type) && is_nsu(r.nsu)) above(key(r.mmdd, r.nsu), r.type + " of " + r.terminal + " after the restart");
    for (const auto& [k, s] : parse_told(e.told_after))
        if (s.approved) above(k, "a sale of " + s.terminal + " after the restart");
    return faults;
}

// Moves the whole process into base for the search and back at the end, so no other thread may
// rely on the current directory meanwhile. On the early return the directory was never changed.
std::map<std::string, LoggedTx> read_log(const std::string& base, const std::set<std::string>& days, std::string& error)
{
    std::map<std::string, LoggedTx> out;
    // The log resolves its files below the current directory.
    const fs::path here = fs::current_path();
    std::error_code ec;
    fs::current_path(base, ec);
    if (ec) {
        error = "cannot enter " + base + ": " + ec.message();
        return out;
    }
    qx::SystemClock clock;
    std::unique_ptr<taq::nbibllog::LogDefinition> def;
    // One record type is defined, with a filter that accepts every record; on failure error is set
    // and no day is read.
    if (taq::nbibllog::QX_LogInicializa(clock, def) != QX_OK ||
        taq::nbibllog::QX_LogDefineTipo(def.get(), "dat", 214, "052", 42, 209, [](auto) { return true; }, 52, 57, 20, 0,
                                        0) != QX_OK) {
        error = "cannot set up the log definition";
    } else {
        for (const std::string& day : days) {
            taq::nbibllog::LogSearchPtr s;
            const QxStatus st = taq::nbibllog::QX_LogIniciaBusca(def.get(), s, "", "", day, "", false, false);
            // A day with no log file or no data is skipped, not reported.
            if (st == QX_FINISHED || st == QX_ENOENT || st == QX_ENODATA) continue;
            if (st != QX_OK) {
                error = "cannot search the log of " + day + " (" + std::to_string(st) + ")";
                break;
            }
            std::vector<std::uint8_t> main(txrec::kSize), extra(txrec::kExtraSize);
            while (taq::nbibllog::QX_LogLeBusca(s.get(), main, extra) == QX_OK) {
                // Records of other modules are skipped. A later record under the same key replaces
                // an earlier one, so out holds the last state logged.
                if (txrec::byte(main, txrec::module_number) != 52) continue;
                LoggedTx t;
                t.terminal = std::string(txrec::text(main, txrec::terminal));
                t.time = std::string(txrec::text(main, txrec::time));
                t.response = std::string(txrec::text(main, txrec::response_code));
                t.status = txrec::byte(main, txrec::status);
                t.trn_code = txrec::byte(main, txrec::trn_code);
                out[key(std::string(txrec::text(main, txrec::date)), std::string(txrec::text(main, txrec::nsu)))] = t;
            }
            (void)taq::nbibllog::QX_LogFinalizaBusca(s);
        }
        (void)taq::nbibllog::QX_LogFinaliza(def);
    }
    // An error here is ignored; error reports only the log itself.
    fs::current_path(here, ec);
    return out;
}

// A name must be 23 characters long, with '_' at 8 and 15, the NSU at 9 to 14, the day at 16 to 19
// and ".mr" at 20. A missing folder gives an empty set.
std::set<std::string> read_retries(const std::string& base)
{
    // "COMPANY_NSU_MMDD.mr"
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base + "/tmp/052/retry", ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() == 23 && name.substr(20) == ".mr" && name[8] == '_' && name[15] == '_')
            out.insert(key(name.substr(16, 4), name.substr(9, 6)));
    }
    return out;
}

bool find_programs(const std::string& dir, ModulePrograms& out, std::string& error)
{
    // Looks in dir, then in tools/NAME/NAME; the first executable found is made absolute, so it
    // still works when read_log or a child changes directory.
    auto find = [&](const char* name, std::string& into) {
        for (const std::string& p : {dir + "/" + name, dir + "/tools/" + name + "/" + name})
            if (::access(p.c_str(), X_OK) == 0) {
                into = fs::absolute(p).string();
                return true;
            }
        error = std::string(name) + " is not in " + dir + " (nor in " + dir + "/tools/" + name + "/)";
        return false;
    };
    // Short-circuits at the first program missing, and error names it.
    return find("taqvalmoro", out.module) && find("taqhost", out.host) && find("taqswitch", out.sw) &&
           find("taqsample", out.sample);
}

// When ran is false, only the error is shown; otherwise the counts, the start of any refusal text
// cut to 200 characters, and "ok" or the fault count.
std::string CutResult::summary() const
{
    std::ostringstream s;
    if (!ran) {
        s << "not run: " << error;
        return s.str();
    }
    s << "cut at +" << cut_ms << " ms: " << told << " sales told (" << told_approved << " approved), " << host_requests
      << " host requests, " << records << " records, " << reversals << " reversals, " << retries << " retries pending, "
      << new_sales << " new sales" << (refused ? ", refused: " + refusal.substr(0, 200) : "") << ": "
      << (faults.empty() ? "ok" : std::to_string(faults.size()) + " faults");
    return s.str();
}

namespace {

// A started program, stopped when the object goes.
struct Child {
    // Owns one child. The destructor kills it with SIGKILL and reaps it, so each early return in
    // run_cut ends every program it started.
    pid_t pid = -1;
    Child() = default;
    explicit Child(pid_t p) : pid(p) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(SIGKILL); }
    // Clears pid, so a second stop or the destructor does nothing; the return value follows
    // stop_program.
    int stop(int sig)
    {
        if (pid <= 0) return -1;
        const int rc = testsupport::stop_program(pid, sig);
        pid = -1;
        return rc;
    }
    // True while it runs; false, with its exit code in rc, once it ended.
    bool running(int& rc)
    {
        if (pid <= 0) return false;
        int st = 0;
        // 0 from a WNOHANG wait means the child has not ended yet.
        if (waitpid(pid, &st, WNOHANG) == 0) return true;
        rc = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        pid = -1;
        return false;
    }
};

// Polls every 10 ms; done is checked before the deadline, so a condition already true returns true
// at once.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::size_t approved_sales(const std::vector<std::string>& told)
{
    std::size_t n = 0;
    for (const auto& [k, s] : parse_told(told)) n += s.approved ? 1 : 0;
    return n;
}

// The first line of text that names a file of the installation (by its
// name below base); empty when none does.
std::string line_naming_a_file(const std::string& text, const std::string& base)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) {
            const std::string rel = fs::relative(it->path(), base).string();
            if (rel.find('/') != std::string::npos) names.push_back(rel);
        }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        for (const std::string& n : names)
            if (line.find(n) != std::string::npos) return line;
    return "";
}

// The operator messages the module left ("tmp/arq_NNNN.msg": its name in 8
// bytes, then the text), one a line.
std::string operator_messages(const std::string& base)
{
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base + "/tmp", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("arq_", 0) != 0 || e.path().extension() != ".msg") continue;
        const std::string bytes = slurp(e.path().string());
        // The text runs from byte 8 up to the first NUL; without a NUL, find returns npos and
        // substr takes the rest.
        if (bytes.size() > 8) out += bytes.substr(8, bytes.find('\0', 8) - 8) + "\n";
    }
    return out;
}

std::string last_lines(const std::string& text, std::size_t n)
{
    std::size_t at = text.size();
    // Steps back over up to n newlines from the end; when there are fewer, the whole text is
    // returned.
    for (std::size_t i = 0; i < n && at > 0; ++i) at = text.rfind('\n', at - 1) == std::string::npos ? 0 : text.rfind('\n', at - 1);
    return text.substr(at);
}

std::string request_queue(const std::string& base)
{
    // run_cut takes this queue becoming a socket as the sign that the restarted module serves.
    return base + "/mailslot/Taqel/queues/pdvwr.1g";
}

}  // namespace

// work must not exist; it receives the installation, the copy, the rebuild, the journal and every
// output and evidence file of the trial.
CutResult run_cut(const CutOptions& o)
{
    CutResult res;
    std::error_code ec;
    if (fs::exists(o.work, ec)) {
        res.error = o.work + " exists already";
        return res;
    }
    fs::create_directories(o.work, ec);
    if (ec) {
        res.error = "cannot make " + o.work + ": " + ec.message();
        return res;
    }
    const std::string work = fs::absolute(o.work).string();
    const std::string base = work + "/base", copy = work + "/copy", after = work + "/after";
    const std::string journal = work + "/journal.pcj";
    std::mt19937_64 rng(o.seed);
    // Example: max_cut_ms 500 gives a cut 0 to 499 ms after traffic starts; a value below 1 is
    // treated as 1, giving 0.
    res.cut_ms = int(rng() % std::uint64_t(std::max(1, o.max_cut_ms)));
    // Drawn whether or not torn is set, so one seed always gives the same cut and the same tear.
    const std::uint64_t tear_seed = rng();

    // The installation, and the copy the rebuild starts from.
    if (testsupport::wait_program(testsupport::spawn_program({o.programs.sample, base}, "", "", work + "/taqsample.out")) != 0) {
        res.error = "taqsample failed (see " + work + "/taqsample.out)";
        return res;
    }
    // Done before the copy, so the base the rebuild starts from carries the same setting as the
    // run.
    if (!o.sync && qx::ini::write_string(base + "/config/taqel.ini", "Gravacao", "SincronizaDisco", "0") != QX_OK) {
        res.error = "cannot turn syncing off in config/taqel.ini";
        return res;
    }
    // Taken before the module writes anything; the rebuild replays the journal on top of this
    // copy.
    if (!copy_tree(base, copy, res.error)) return res;

    // The run under the layer, and the cut.
    {
        // Leaving this block kills any of the three programs still running, including on the early
        // returns.
        Child host(testsupport::spawn_program({o.programs.host, "--base", base, "--quiet", "--received", work + "/received-before.txt"},
                                              "", "", work + "/host-before.out"));
        Child module(spawn_under_shim({o.programs.module}, base, journal, base, work + "/module-before.out"));
        Child sw(testsupport::spawn_program({o.programs.sw, "--base", base, "--seconds", "10", "--load", "1000000", "--terminals",
                                             "10", "--confirm", "--undo-every", "5", "--told", work + "/told-before.txt"},
                                            "", "", work + "/switch-before.out"));
        const std::string told = work + "/told-before.txt";
        const std::size_t floor = std::size_t(std::max(1, o.min_told_before_cut));
        // The cut timer starts only once at least floor sale lines (at least one) are written, so
        // the cut falls during traffic.
        if (!wait_for([&] { return count_prefix(read_lines(told), "sale ") >= floor; }, 20s)) {
            int rc = 0;
            // When the module has ended, running() reaps it and gives its code; otherwise the
            // switch got no answer in time.
            res.error = module.running(rc) ? "no sale was answered within 20 s (see " + work + ")"
                                           : "the module ended before the cut (code " + std::to_string(rc) + ", see " + work +
                                                 "/module-before.out)";
            return res;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(res.cut_ms));
        // The module is killed first and checked: any code other than -SIGKILL means it had
        // already ended, so no cut took place.
        const int rc = module.stop(SIGKILL);
        sw.stop(SIGKILL);
        host.stop(SIGTERM);
        if (rc != -SIGKILL) {
            res.error = "the module ended on its own before the cut (code " + std::to_string(rc) + ")";
            return res;
        }
    }

    // What the power cut leaves.
    RebuildOptions ro;
    // Without torn the default seed stays, as in taqpowercut rebuild without --seed.
    if (o.torn) ro.seed = tear_seed;
    RebuildReport report;
    if (!rebuild(copy, journal, after, ro, report, res.error)) return res;

    // The restart, as after a reboot: another boot identity.
    Evidence e;
    bool up = false;
    {
        Child host(testsupport::spawn_program({o.programs.host, "--base", after, "--quiet", "--received", work + "/received-after.txt"},
                                              "", "", work + "/host-after.out"));
        // "powercut-" plus 16 hex digits plus the NUL needs 26 bytes.
        char boot[40];
        std::snprintf(boot, sizeof boot, "powercut-%016llx", static_cast<unsigned long long>(o.seed));
        // The preloaded library gives the restarted module the new boot identity;
        // verify_asan_link_order=0 stops AddressSanitizer from refusing to run when its runtime is
        // not first in the library list.
        const std::vector<std::pair<std::string, std::string>> env = {
            {"LD_PRELOAD", TAQNEWBOOT_LIB}, {"TAQ_NEWBOOT_ID", boot},
            {"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                 ":verify_asan_link_order=0"}};
        Child module(testsupport::spawn_program({o.programs.module}, after, "", work + "/module-after.out", env));
        int rc = 0;
        // running is checked again because the wait also ends when the module exits. In that case
        // rc holds its code and up is false.
        up = wait_for([&] { return fs::is_socket(request_queue(after)) || !module.running(rc); }, 20s) &&
                        module.running(rc);
        if (!up) {
            const std::string out = slurp(work + "/module-after.out");
            // A module that ended with a nonzero code and printed a line naming an installation
            // file counts as a refusal over damage, not a fault.
            res.refusal = module.pid < 0 && rc != 0 ? line_naming_a_file(out + operator_messages(after), after) : "";
            if (!res.refusal.empty()) {
                res.refused = true;
            } else {
                res.faults.push_back(module.pid < 0 ? "the module did not start again (code " + std::to_string(rc) + "): " +
                                                          last_lines(out, 5)
                                                    : "the module did not serve within 20 s of its restart");
            }
        } else {
            // New sales: they show that it serves and which NSUs it gives now.
            // They come from the other company's terminals: a reversal made at
            // start-up keeps its own terminal busy until the host acknowledges
            // it. Its log is the same file, so its NSUs are the same series.
            const int sw_rc = testsupport::wait_program(testsupport::spawn_program(
                {o.programs.sw, "--base", after, "--seconds", "10", "--company", "EMPRESA2", "--load", "5", "--terminals", "5", "--confirm", "--told",
                 work + "/told-after.txt"},
                "", "", work + "/switch-after.out"));
            // The start-up reversals go out in the background: give them a moment.
            std::this_thread::sleep_for(500ms);
            // A nonzero code from the second switch run means some new sale went unanswered.
            if (sw_rc != 0) res.faults.push_back("the restarted module did not answer every new sale (see switch-after.out)");
            // A stop by SIGTERM is expected to give exit code 0.
            const int stop_rc = module.stop(SIGTERM);
            if (stop_rc != 0)
                res.faults.push_back("the restarted module did not stop cleanly (code " + std::to_string(stop_rc) +
                                     "): " + last_lines(slurp(work + "/module-after.out"), 5));
            // Serving but refusing every sale counts as a refusal when it
            // names the damage; else as a fault.
            if (approved_sales(read_lines(work + "/told-after.txt")) == 0) {
                // Here the operator messages come before the output, the reverse of the order used
                // when the module failed to start.
                res.refusal = line_naming_a_file(operator_messages(after) + slurp(work + "/module-after.out"), after);
                if (!res.refusal.empty()) res.refused = true;
                else res.faults.push_back("no new sale was approved after the restart, and nothing names a damaged file");
            }
        }
        host.stop(SIGTERM);
    }

    // Read only after both blocks have ended their programs, so the files are complete.
    e.told_before = read_lines(work + "/told-before.txt");
    e.told_after = read_lines(work + "/told-after.txt");
    e.received_before = read_lines(work + "/received-before.txt");
    e.received_after = read_lines(work + "/received-after.txt");
    std::set<std::string> days;
    // Every day named by a host line or a told key is searched in the log; the day "-" is dropped.
    for (const auto* lines : {&e.received_before, &e.received_after})
        for (const Received& r : parse_received(*lines)) days.insert(r.mmdd);
    for (const auto* lines : {&e.told_before, &e.told_after})
        for (const auto& [k, s] : parse_told(*lines)) days.insert(k.substr(0, 4));
    days.erase("-");
    std::string log_error;
    e.log = read_log(after, days, log_error);
    // The faults still include everything check finds in the part of the log that was read.
    if (!log_error.empty()) res.faults.push_back("the log cannot be read after the restart: " + log_error);
    e.retries = read_retries(after);

    // ran means the trial completed, faults or not.
    res.ran = true;
    res.told = count_prefix(e.told_before, "sale ");
    res.told_approved = approved_sales(e.told_before);
    for (const Received& r : parse_received(e.received_before)) res.host_requests += financial(r.type) ? 1 : 0;
    res.records = e.log.size();
    // Only 0420 lines are counted here, though check also accepts a 0400 as a reversal.
    for (const auto* lines : {&e.received_before, &e.received_after}) res.reversals += count_prefix(*lines, "0420 ");
    res.retries = e.retries.size();
    res.new_sales = approved_sales(e.told_after);
    std::vector<std::string> f = check(e, up);
    res.faults.insert(res.faults.end(), f.begin(), f.end());
    // The installation as the cut left it, kept with a failed cut.
    if (res.faults.empty()) fs::remove_all(copy, ec);
    return res;
}

}  // namespace powercut
