// A new transaction for the host, written once: logged as pending, given
// its time-out entry, and its message to the host added to the outcome.
#pragma once

#include "core/module.h"
#include "core/outcome.h"

#include <functional>

namespace taq {

// What a failure of send_pending is recorded as. tell_operator: traced
// and audited; else audited only.
struct PendingTexts {
    const char* function;
    const char* not_logged;     // the log insert failed
    const char* no_timeout;     // the time-out table is full
    const char* not_rewritten;  // the record could not be closed after that
    bool tell_operator = true;
};

enum class PendingSend { sent, not_logged, no_timeout };

// Logs m.current as a new pending transaction (the log gives it its NSU,
// date and time, also written into m.out), then, after logged (what else
// follows the insert, when given), inserts its time-out entry with the host
// time-out of the company in slot (card: the chip flags and card prefix of
// the request, none for an opening or a load page) and adds m.out to out as
// a host message with "00" and the NSU as driver header. A full time-out
// table closes the record at status 5, as no answer will be waited for.
// m.out and m.ctx are cleared whatever the result.
PendingSend send_pending(Module& m, std::size_t slot, Outcome& out, const PendingTexts& texts,
                         const TransactionContext* card = nullptr, const std::function<void()>& logged = {});

}  // namespace taq
