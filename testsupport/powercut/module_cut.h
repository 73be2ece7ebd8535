// One simulated power cut of the real module under load, and the check of
// what it leaves against what its peers were told.
//
// A cut: a sample installation; the host stand-in answering (its list of
// the messages it received, outside the installation); the module under the
// power-cut layer; the switch stand-in selling, confirming and undoing (its
// list of what the terminals were told, outside the installation); SIGKILL
// of the module at a seeded instant; the installation rebuilt as a power cut
// at that instant leaves it (unsynced writes torn by a seed); the module
// started again on it, not under the layer, as after a reboot; its start-up
// finished and a few new sales served (from the other sample company's
// terminals: a start-up reversal keeps its terminal busy until the host
// acknowledges it; both companies log in the same file, so the NSUs are one
// series); the module stopped. Then the check:
//   1. every sale a terminal was told approved is in the log, approved
//      (response "00"; status 2 or 4, or 6 when the terminal undid it and
//      the undo's reversal reached the host or waits in a retry file);
//   2. every transaction the host received is in the log (same terminal and
//      time), or reversed (an 0420 for it reached the host, or a retry file
//      for it is pending); one the log says timed out or undone is
//      reversed; none is left pending after the restart;
//   3. no NSU is given twice: the new sales' NSUs are above every NSU the
//      host or a terminal saw before the cut, and no NSU reached the host
//      for two different transactions;
//   4. the module starts again (or refuses, naming a damaged file of the
//      installation), serves, and stops cleanly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace powercut {

// The programs a cut runs.
struct ModulePrograms {
    std::string module, host, sw, sample;  // taqvalmoro, taqhost, taqswitch, taqsample
};

// The programs of a build folder (DIR/NAME or DIR/tools/NAME/NAME); false
// with error naming the first one missing.
bool find_programs(const std::string& dir, ModulePrograms& out, std::string& error);

struct CutOptions {
    ModulePrograms programs;
    std::string work;                // made; must not exist; kept by the caller or removed
    std::uint64_t seed = 1;          // the instant of the cut and the torn writes
    bool sync = true;                // false: the module runs with syncing off
    bool torn = true;                // false: keep exactly what was synced
    int max_cut_ms = 1500;           // the cut falls this long at most after the first sale told
    int min_told_before_cut = 0;     // the cut waits for this many sale replies (a floor)
};

struct CutResult {
    bool ran = false;                 // false: the cut could not be set up (error says why)
    std::string error;
    int cut_ms = 0;                   // after the first sale told
    std::size_t told = 0, told_approved = 0, host_requests = 0, records = 0, reversals = 0, retries = 0;
    std::size_t new_sales = 0;        // approved after the restart
    bool refused = false;             // the restarted module refused, naming the damage
    std::string refusal;              // then: the line that names it
    std::vector<std::string> faults;  // one line each; empty: the cut passed
    // One line: seed, instant, counts and verdict.
    std::string summary() const;
};

CutResult run_cut(const CutOptions& options);

// ---------------------------------------------------------------------------
// The check, on its own (the cut gathers its evidence into this).

// A record of the log after the restart.
struct LoggedTx {
    std::string terminal, time, response;
    std::uint8_t status = 0, trn_code = 0;
};

struct Evidence {
    // Lines written by taqswitch --told and taqhost --received.
    std::vector<std::string> told_before, told_after;
    std::vector<std::string> received_before, received_after;
    std::map<std::string, LoggedTx> log;  // by "MMDD NSU"
    std::set<std::string> retries;        // pending retry files, by "MMDD NSU"
};

// The faults the evidence shows, one line each. started: the module ran its
// start-up after the cut (else records left pending are not its fault).
std::vector<std::string> check(const Evidence& e, bool started = true);

// The log of every company below base for the given days (MMDD), by "MMDD
// NSU"; error set when a day's log could not be read.
std::map<std::string, LoggedTx> read_log(const std::string& base, const std::set<std::string>& days,
                                         std::string& error);

// The pending retry files of the module below base, by "MMDD NSU".
std::set<std::string> read_retries(const std::string& base);

}  // namespace powercut
