/*
 * Hands a new transaction to the host in steps that each must succeed before the next: log insert,
 * optional follow-up, time-out entry, then the host message, with each failure reported through
 * the caller's PendingTexts.
 */
#include "txlog/pending.h"

#include "rot_arqs/trace.h"
#include "txlog/txlog.h"

namespace taq {

namespace {

// Trace with audit when the operator is to be told, audit only otherwise.
void record(const PendingTexts& texts, const char* text)
{
    if (texts.tell_operator) TQ_TRACE_AUDIT(kModuleContext, texts.function, text);
    else TQ_AUDIT_TEXT(kModuleContext, texts.function, text);
}

}  // namespace

PendingSend send_pending(Module& m, std::size_t slot, Outcome& out, const PendingTexts& texts,
                         const TransactionContext* card, const std::function<void()>& logged)
{
    PendingSend result = PendingSend::sent;
    if (const QxStatus s = log_insert_current(m); s != QX_OK) {
        // A log that refuses writes refuses every request alike: the
        // operator hears the first refusal of each company and cause, the
        // audit every one.
        if (texts.tell_operator) tell_log_insert_failure(m, s, texts.function, texts.not_logged);
        else TQ_AUDIT_TEXT(kModuleContext, texts.function, texts.not_logged);
        result = PendingSend::not_logged;
    } else {
        if (logged) logged();
        TimeoutEntry e = make_timeout_entry(m.current.main, m.companies.at(slot), m.env.clock);
        if (card != nullptr) {
            // Chip counts only for a chip read that did not fall back.
            e.chip = card->chip && !card->fallback ? 1 : 0;
            e.chip_data = card->chip_data ? 1 : 0;
            // At most card_prefix.size() characters are copied; shorter card data leaves the rest
            // as make_timeout_entry set it.
            const std::string_view number = card->card_data.view().substr(0, e.card_prefix.size());
            std::copy(number.begin(), number.end(), e.card_prefix.begin());
        }
        if (!m.timeouts.insert(std::move(e))) {
            record(texts, texts.no_timeout);
            // The logged record is moved to timed out, so it is not left pending.
            txrec::set_byte(m.current.main, txrec::status, txrec::kStatusTimedOut);
            if (log_rewrite(m, m.current) != QX_OK) record(texts, texts.not_rewritten);
            result = PendingSend::no_timeout;
        } else {
            out.to_host(0, txrec::host_header(m.current.main), m.out);
        }
    }
    m.out.clear();
    m.ctx.clear();
    return result;
}

}  // namespace taq
