// The link to the host as the operator sees it, something an operator can
// page on: the alarm is raised only when the evidence says the host is gone,
// not at the first slow answer.
//
// Evidence is gathered since the host's last message (any message: an
// answer, a query); the host's next message clears it. The link is lost when
//  - two requests in a row reach their time-out with nothing from the host
//    in between; or
//  - two or more requests sent after the host's last message wait for it,
//    and the oldest of them has waited kSilenceLimit seconds; or
//  - a frame for the host cannot be handed to the driver (dropped after its
//    bound, or refused): the driver itself is gone.
// One request answered late (after its time-out) is a suspicion only: the
// late answer clears it and nobody is paged. A host that dies while nothing
// is sent cannot be seen until a request waits for it (the host protocol has
// no echo message).
//
// Each change raises one operator message (and its audit record): the loss
// names the company and NSU of the first unanswered request, the return
// counts the seconds from that request's sending and what was lost in
// between. Losses while the link is already lost are only counted, so an
// outage is two messages, however many frames it costs.
//
// Safe to call from any thread; nothing is called back while its lock is
// held.
#pragma once

#include "qx_clock.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace taq {

class HostLinkAlarm {
public:
    enum class Cause : std::uint8_t { kNone, kNoAnswer, kUndelivered };

    // Seconds the oldest of two or more waiting requests may wait with
    // nothing from the host before the link is lost: longer than any answer
    // of a working host, shorter than the usual 30 s host time-out.
    static constexpr std::int64_t kSilenceLimit = 20;

    struct Snapshot {
        bool up = true;
        // Lost: when the outage began (the first unanswered request was
        // sent); up: when the link came back (0: never lost).
        std::int64_t since = 0;
        std::int64_t last_answer = 0;  // last message from the host (0: none yet)
        // The first loss of the current outage (or of the last one, once back).
        Cause cause = Cause::kNone;
        std::string company, nsu;
        // Losses since the host's last message: frames dropped undelivered,
        // requests without an answer in their time-out.
        std::uint64_t undelivered = 0, unanswered = 0;
    };

    explicit HostLinkAlarm(const qx::Clock& clock) : clock_(clock) {}
    HostLinkAlarm(const HostLinkAlarm&) = delete;
    HostLinkAlarm& operator=(const HostLinkAlarm&) = delete;

    // A request of a company (its NSU), sent at `sent` (seconds since the
    // epoch; 0: not known, taken as now), that the host did not answer in
    // its time-out.
    void no_answer(std::string_view company, std::string_view nsu, std::int64_t sent = 0);
    // A frame for the host dropped without delivery; company may be empty
    // when it is not known.
    void undelivered(std::string_view company, std::string_view nsu);
    // The requests sent after the host's last message that still wait for
    // it, as the module sees them now: how many, and the company, NSU and
    // sending time of the oldest. Told about once a second.
    void waiting(std::size_t count, std::int64_t oldest_sent, std::string_view company, std::string_view nsu);
    // A message from the host arrived.
    void answered();

    Snapshot snapshot() const;

    // The operator's words for a cause.
    static const char* cause_text(Cause c);

private:
    // Under m_: notes a piece of evidence (the earliest request kept).
    void note_first(std::int64_t sent, std::string_view company, std::string_view nsu);
    // Under m_: the link becomes lost; the operator's text.
    std::string lose(Cause cause, std::string_view how);

    const qx::Clock& clock_;
    mutable std::mutex m_;
    Snapshot s_;
    // Since the host's last message: the first unanswered request and the
    // time-outs in a row.
    std::int64_t first_sent_ = 0;
    std::string first_company_, first_nsu_;
    std::uint64_t timeouts_in_row_ = 0;
};

}  // namespace taq
