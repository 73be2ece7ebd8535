// The link to the host as the operator sees it: lost when a request gets no
// answer in time or a frame for the host cannot be delivered, back when the
// host's next message arrives. Each change raises one operator message (and
// its audit record): the loss names the company and NSU of the first lost
// message, the return counts what was lost in between. Losses while the link
// is already lost are only counted, so an outage is two messages, however
// many frames it costs.
//
// Safe to call from any thread; nothing is called back while its lock is
// held.
#pragma once

#include "qx_clock.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace taq {

class HostLinkAlarm {
public:
    enum class Cause : std::uint8_t { kNone, kNoAnswer, kUndelivered };

    struct Snapshot {
        bool up = true;
        std::int64_t since = 0;        // seconds since the epoch of the last change (0: none yet)
        std::int64_t last_answer = 0;  // last message from the host (0: none yet)
        // The first loss of the current outage (or of the last one, once back).
        Cause cause = Cause::kNone;
        std::string company, nsu;
        // Losses of the current outage: frames dropped undelivered, requests
        // without an answer.
        std::uint64_t undelivered = 0, unanswered = 0;
    };

    explicit HostLinkAlarm(const qx::Clock& clock) : clock_(clock) {}
    HostLinkAlarm(const HostLinkAlarm&) = delete;
    HostLinkAlarm& operator=(const HostLinkAlarm&) = delete;

    // A request of a company (its NSU) that the host did not answer in time.
    void no_answer(std::string_view company, std::string_view nsu) { lost(Cause::kNoAnswer, company, nsu); }
    // A frame for the host dropped without delivery; company may be empty
    // when it is not known.
    void undelivered(std::string_view company, std::string_view nsu) { lost(Cause::kUndelivered, company, nsu); }
    // A message from the host arrived.
    void answered();

    Snapshot snapshot() const;

    // The operator's words for a cause.
    static const char* cause_text(Cause c);

private:
    void lost(Cause cause, std::string_view company, std::string_view nsu);

    const qx::Clock& clock_;
    mutable std::mutex m_;
    Snapshot s_;
};

}  // namespace taq
