/*
 * Implements the stop drain: begin marks the module draining, notes each terminal transaction in
 * the time-out table and fixes a deadline. left and finished are then polled, and each call prunes
 * watched_ of what needs no more waiting, so the list only shrinks. end reports to the audit
 * whatever still waits for the host.
 */
#include "runtime/drain.h"

#include "lifecycle/opening.h"
#include "txlog/txlog.h"

#include "rot_arqs/trace.h"

#include <algorithm>

namespace taq {

namespace {

constexpr const char* kDrainFn = "Parada";

// A terminal's transaction (not an opening, a forced load or a reversal).
bool terminal_transaction(const TimeoutEntry& e)
{
    // Reversal entries, and codes for which busies_terminal is false, are never waited for.
    return e.reversal == 0 && busies_terminal(e.trn_code);
}

}  // namespace

Outcome StopDrain::begin(Module& m)
{
    m.draining = true;
    const std::int64_t now = m.env.clock.seconds();
    std::int64_t latest = now;
    watched_.clear();
    for (std::size_t i = 0; i < m.timeouts.size(); ++i) {
        const TimeoutEntry& e = m.timeouts.at(i);
        if (!terminal_transaction(e)) continue;
        watched_.push_back({e.company, e.nsu, e.date, e.terminal});
        // Example: now=100 with expiries 102 and 110 gives latest=113.
        latest = std::max(latest, e.expiry + kAfterTimeout);
    }
    // With nothing watched the deadline is now, so finished is true at once; otherwise the bound
    // is capped: an expiry of 130 at now=100 gives min(133, 125)=125.
    deadline_ = watched_.empty() ? now : std::min(latest, now + kMostSeconds);
    // Requests waiting for their company's opening never reached the host.
    Outcome out = answer_parked_unavailable(m, std::nullopt);
    TQ_TRACE_AUDIT(kModuleContext, kDrainFn,
                   watched_.empty()
                       ? std::string("Parada solicitada: novas transacoes recusadas; nenhuma aguarda o Host")
                       : qx_fmt("Parada solicitada: novas transacoes recusadas; aguardando ate %lld s as respostas "
                                "de %zu transacoes enviadas ao Host",
                                static_cast<long long>(deadline_ - now), watched_.size()));
    return out;
}

StopDrain::Left StopDrain::left(Module& m)
{
    Left l;
    // An entry still in the time-out table as a non-reversal with the same company, NSU and date
    // still awaits the host and is kept. Otherwise it stays only while its log record awaits the
    // terminal's confirmation.
    std::erase_if(watched_, [&](const Watched& w) {
        for (std::size_t i = 0; i < m.timeouts.size(); ++i) {
            const TimeoutEntry& e = m.timeouts.at(i);
            if (e.reversal == 0 && e.nsu == w.nsu && e.company == w.company && e.date == w.date) {
                ++l.answers;
                return false;
            }
        }
        // Answered: an approval waits for its terminal's confirmation.
        TxRecordPair rec;
        // A failed log read counts as not confirming, so the entry is dropped from the wait.
        const bool confirming = log_read(m, w.company, w.nsu, w.date, rec) == QX_OK &&
                                txrec::byte(rec.main, txrec::status) == txrec::kStatusAwaitingConfirmation;
        rec.clear();
        if (confirming) ++l.confirmations;
        return !confirming;
    });
    return l;
}

bool StopDrain::finished(Module& m)
{
    // Calling left here also prunes watched_.
    return left(m).total() == 0 || m.env.clock.seconds() >= deadline_;
}

std::int64_t StopDrain::seconds_left(const Module& m) const
{
    // Clamped so a passed deadline reports 0, never a negative count.
    return std::max<std::int64_t>(0, deadline_ - m.env.clock.seconds());
}

std::size_t StopDrain::end(Module& m, bool at_once)
{
    ended_ = true;
    const Left l = left(m);
    // What still waits for the host is named one by one: the next start
    // finds each at status 1 and reverses it.
    std::size_t in_doubt = 0;
    // Counts from the live time-out table, not watched_, using the same filter begin applies.
    for (std::size_t i = 0; i < m.timeouts.size(); ++i) {
        const TimeoutEntry& e = m.timeouts.at(i);
        if (!terminal_transaction(e)) continue;
        ++in_doubt;
        TQ_AUDIT_TEXT(kModuleContext, kDrainFn,
                      qx_fmt("Transacao sem resposta do Host na parada [Empresa %s || NSU Taqel %s || Data %s || "
                             "Terminal %s]: fica em duvida e sera estornada (0420) no proximo inicio",
                             e.company.c_str(), e.nsu.c_str(), e.date.c_str(), e.terminal.c_str()));
    }
    const char* how = at_once ? "Parada imediata (segundo pedido de parada)" : "Parada";
    // The returned count covers only transactions without a host answer; confirmations still
    // awaited appear in the message but not in the return value.
    if (in_doubt == 0 && l.confirmations == 0) {
        TQ_TRACE_AUDIT(kModuleContext, kDrainFn,
                       qx_fmt("%s: todas as transacoes enviadas ao Host foram respondidas", how));
        return 0;
    }
    std::string text = qx_fmt("%s com %zu transacoes sem resposta do Host: ficam em duvida e serao estornadas (0420) "
                              "no proximo inicio",
                              how, in_doubt);
    if (l.confirmations != 0)
        text += qx_fmt("; %zu aprovadas aguardam a confirmacao do terminal", l.confirmations);
    TQ_TRACE_AUDIT(kModuleContext, kDrainFn, text + "; detalhes no audit");
    return in_doubt;
}

}  // namespace taq
