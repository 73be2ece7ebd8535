// A stop that finishes the work under way. Once a stop is asked for, the
// module takes no new transaction (a terminal's request is answered
// "Servico indisp.", as by a closed company; requests parked behind an
// opening too), and waits for the transactions already sent to the host:
// their answers reach the terminals, their life cycle goes on as usual (an
// approved sale's confirmation, a time-out's reply and reversal, records
// synced before anything leaves), and the module stops when none is left,
// or when the wait's bound has passed. The bound is the latest host
// time-out of the transactions waiting (plus a few seconds for the
// terminals' confirmations), never more than kMostSeconds, so that the stop
// fits a service manager's stop time-out. What still has no answer then is
// left in doubt, as after a crash: the next start reverses it.
//
// Everything here runs on the main loop under the module lock.
#pragma once

#include "core/module.h"
#include "core/outcome.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace taq {

class StopDrain {
public:
    // The longest wait for the answers, in seconds.
    static constexpr std::int64_t kMostSeconds = 25;
    // Beyond a transaction's host time-out: its sweep (once a second) and
    // the terminal's confirmation of an answer that came at the last moment.
    static constexpr std::int64_t kAfterTimeout = 3;

    // What the drain still waits for.
    struct Left {
        std::size_t answers = 0;        // transactions waiting for the host
        std::size_t confirmations = 0;  // approved, waiting for the terminal's confirmation
        std::size_t total() const { return answers + confirmations; }
    };

    // The module stops taking transactions; the transactions of terminals
    // waiting for the host are noted, the parked requests answered (the
    // replies returned). Tells the operator what the stop waits for.
    Outcome begin(Module& m);
    // What is still waited for now.
    Left left(Module& m);
    // True once nothing is waited for or the bound has passed.
    bool finished(Module& m);
    // Tells the operator how the stop ended: each transaction still without
    // an answer is named in the audit, and one message counts them. at_once:
    // a second stop request cut the wait short. Returns how many are left
    // in doubt.
    std::size_t end(Module& m, bool at_once);
    bool ended() const { return ended_; }

    // When the wait ends at the latest (seconds since the epoch).
    std::int64_t deadline() const { return deadline_; }
    std::int64_t seconds_left(const Module& m) const;

private:
    struct Watched {
        std::string company, nsu, date, terminal;
    };
    std::vector<Watched> watched_;
    std::int64_t deadline_ = 0;
    bool ended_ = false;
};

}  // namespace taq
