/*
 * Implements HostLinkAlarm: each report takes m_, updates the shared Snapshot and the evidence
 * gathered since the host's last message (the earliest unanswered request and the time-outs in a
 * row), decides whether the link has just been lost and formats the operator text under the lock.
 * The audit record is written only after the lock is released. answered() clears the evidence and,
 * when the link was down, builds the recovery text. A loss reported while the link is already down
 * is only counted.
 */
#include "libcomdrivers/host_link.h"

#include "libcomdrivers/driver_channels.h"
#include "rot_arqs/trace.h"

namespace taq {

namespace {

// Printable text of a peer's field for a message (control bytes become '?').
std::string shown(std::string_view v, const char* empty)
{
    // An empty field gives the placeholder; otherwise at most 16 characters are kept, and "AB\n"
    // shows as "AB?".
    if (v.empty()) return empty;
    std::string out(v.substr(0, 16));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return out;
}

}  // namespace

const char* HostLinkAlarm::cause_text(Cause c)
{
    switch (c) {
    case Cause::kNoAnswer: return "sem resposta do Host no tempo limite";
    case Cause::kUndelivered: return "quadro para o Host nao entregue ao driver";
    case Cause::kNone: break;
    }
    // kNone, and any value outside the enum, give an empty string.
    return "";
}

void HostLinkAlarm::note_first(std::int64_t sent, std::string_view company, std::string_view nsu)
{
    // first_sent_ 0 means no evidence yet; otherwise only an earlier sending time replaces it, so
    // evidence at 100, then 90, then 95 keeps 90.
    if (first_sent_ != 0 && first_sent_ <= sent) return;
    first_sent_ = sent;
    first_company_ = shown(company, "?");
    first_nsu_ = shown(nsu, "?");
}

// The snapshot takes the earliest evidence, so since is when the first unanswered request was
// sent, not when the loss was detected; callers check s_.up first so each outage is reported once.
std::string HostLinkAlarm::lose(Cause cause, std::string_view how)
{
    s_.up = false;
    s_.since = first_sent_;
    s_.cause = cause;
    s_.company = first_company_;
    s_.nsu = first_nsu_;
    return qx_fmt("ALERTA: ligacao com o Host perdida (link lost): empresa %s, NSU %s, %.*s", s_.company.c_str(),
                  s_.nsu.c_str(), static_cast<int>(how.size()), how.data());
}

void HostLinkAlarm::no_answer(std::string_view company, std::string_view nsu, std::int64_t sent)
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_);
        ++s_.unanswered;
        ++timeouts_in_row_;
        // A sending time of 0 is unknown and is taken as now.
        note_first(sent != 0 ? sent : clock_.seconds(), company, nsu);
        // The first time-out only records evidence; the second in a row with the link up loses it,
        // and any later one only counts.
        if (!s_.up || timeouts_in_row_ < 2) return;
        text = lose(Cause::kNoAnswer, qx_fmt("%s (%llu transacoes seguidas)", cause_text(Cause::kNoAnswer),
                                             static_cast<unsigned long long>(timeouts_in_row_)));
    }
    // Written outside the lock, so a trace handler never runs while m_ is held.
    TQ_TRACE_AUDIT(kDriverContext, "HostLinkAlarm", text);
}

void HostLinkAlarm::undelivered(std::string_view company, std::string_view nsu)
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_);
        ++s_.undelivered;
        note_first(clock_.seconds(), company, nsu);
        // Unlike a time-out, one undelivered frame is enough to lose a link that is up.
        if (!s_.up) return;
        text = lose(Cause::kUndelivered, cause_text(Cause::kUndelivered));
    }
    TQ_TRACE_AUDIT(kDriverContext, "HostLinkAlarm", text);
}

void HostLinkAlarm::waiting(std::size_t count, std::int64_t oldest_sent, std::string_view company,
                            std::string_view nsu)
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_);
        // Requests sent before the host's last message are no evidence of
        // its silence.
        if (count == 0 || oldest_sent < s_.last_answer) return;
        // The evidence is kept even when the link is not lost yet.
        note_first(oldest_sent, company, nsu);
        const std::int64_t waited = clock_.seconds() - oldest_sent;
        // With two requests waiting and the oldest sent at 1000, a report at 1019 does nothing and
        // one at 1020 (waited 20 = kSilenceLimit) loses the link; a single waiting request never
        // does.
        if (!s_.up || count < 2 || waited < kSilenceLimit) return;
        text = lose(Cause::kNoAnswer, qx_fmt("sem resposta do Host: %zu transacoes aguardando, a primeira ha %lld s",
                                             count, static_cast<long long>(waited)));
    }
    TQ_TRACE_AUDIT(kDriverContext, "HostLinkAlarm", text);
}

void HostLinkAlarm::answered()
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_);
        const std::int64_t now = clock_.seconds();
        // waiting() ignores requests sent before this time.
        s_.last_answer = now;
        if (!s_.up) {
            // The outage is counted from its first unanswered request.
            const long long lasted = now - s_.since;
            text = qx_fmt("Ligacao com o Host restabelecida apos %lld s (perdida na empresa %s, NSU %s): %llu "
                          "quadros descartados sem entrega, %llu transacoes sem resposta",
                          lasted, s_.company.c_str(), s_.nsu.c_str(), static_cast<unsigned long long>(s_.undelivered),
                          static_cast<unsigned long long>(s_.unanswered));
            s_.up = true;
            // While up, since holds the time the link came back.
            s_.since = now;
        }
        // The evidence is cleared even when the link was up, so a single late answer pages nobody.
        s_.undelivered = 0;
        s_.unanswered = 0;
        first_sent_ = 0;
        first_company_.clear();
        first_nsu_.clear();
        timeouts_in_row_ = 0;
    }
    // The text is empty when the link was already up, so ordinary answers write no audit record.
    if (!text.empty()) TQ_TRACE_AUDIT(kDriverContext, "HostLinkAlarm", text);
}

HostLinkAlarm::Snapshot HostLinkAlarm::snapshot() const
{
    std::lock_guard<std::mutex> g(m_);
    return s_;
}

}  // namespace taq
