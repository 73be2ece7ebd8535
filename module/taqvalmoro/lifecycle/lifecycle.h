// The life of a transaction after its request: time-outs, reversals (0420),
// the PDV's confirmation, non-confirmation, undo and pending messages, the
// per-establishment vector of last transactions and the start-up scan.
#pragma once

#include "core/module.h"
#include "core/outcome.h"
#include "montamsg/last_transaction.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

// cancela_transacao: ends a time-out entry whose answer will not come. Its
// record takes the reason as status; returns what follows: the terminal's
// "service unavailable" answer, or for an opening or a load page the load
// given up and the company's opening due again.
Outcome cancela_transacao(Module& m, std::size_t timeout_index, int reason);
// The 0420 reversal of a stored transaction (read into m.undo, which the
// advice's builder reads): its advice is added to out and its time-out
// entry inserted; with reschedule it is also registered with the retry
// scheduler at once (the retry file is on disk before the caller rewrites
// the record). request: the PDV request behind it, whose terminal opens
// the record's company when needed; none (time-out sweep, retry, start-up):
// the record's own terminal. True when the advice was built (false: no such
// record, its company cannot be opened, its code is not reversed or the
// advice could not be built).
bool reversal(Module& m, const std::string& nsu, const std::string& company, const std::string& mmdd,
              bool reschedule, const PdvRequest* request, Outcome& out);

// Starts the retry scheduler of m.env.retry with the module's retry action
// (a reversal without rescheduling, under the module lock); QX_ENOSYS
// without a scheduler.
// The mark of the sale a reversal retry is registered for: a digest of
// the record's identifying fields (terminal, company, establishment, NSU,
// date, time, transaction code, amount, processing code).
retry::SaleMark sale_mark_of(const TxRecordPair& rec);

// The reversals' retries on the retry scheduler of m.env.retry (none: a
// reversal is sent once); a retry carries the mark of the sale reversed.
// Failures are audited.
class SchedulerRetries : public ReversalRetries {
public:
    void schedule_retry(Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd,
                        const TxRecordPair& reversed) override;
    void cancel_retry(Module& m, const std::string& company, const std::string& nsu,
                      const std::string& mmdd) override;
    // A finished retry is given up once no time-out entry of its reversal
    // waits for the host: its file goes to the scheduler's abandoned folder
    // and the operator hears company, NSU, date and amount (from the log).
    // Retries the scheduler lost (file deleted, damaged) are told the same
    // way; the files of the queued ones are looked for once a minute.
    void report_ended(Module& m) override;

private:
    std::int64_t files_checked_ = 0;  // clock seconds of the last look
};
QxStatus start_retry_scheduler(Module& m);

// The PDV handlers of types 128, 129, 134, 135 and 2; the messages that
// leave (the advice to the host, the reversal, the reply) are the steps
// returned.
Outcome trata_confirmacao_pdv(Module& m);
Outcome trata_nao_confirmacao_pdv(Module& m);
Outcome TrataConfirmacaoPendencia(Module& m);
Outcome DesfazPendencia(Module& m);
Outcome DesfazUltimaTransacao(Module& m);

// MudaEstadoTransCancelada: the transaction cancelled by m.current (in
// m.cancelled) gets status 135 and the cancellation's NSU.
void MudaEstadoTransCancelada(Module& m);


// A transaction found at start-up still waiting for the host's answer
// (status 1) whose request may have reached the host: the host may have
// approved it, so it is reversed as a time-out would.
struct InDoubtSale {
    std::string company;
    std::string nsu;
    std::string mmdd;  // its log day
};

// The start-up rule for one log record of today or yesterday: returns the
// scan's rewrite bit when the record was changed. A record left at status 1
// of a code that a time-out reverses is left as it is and added to
// in_doubt; any other one at status 1 is closed (status 6, response code
// "00") with an audit line.
int startup_scan_rule(Module& m, std::span<std::uint8_t> main, std::span<std::uint8_t> complement,
                      std::string_view mmdd, std::vector<InDoubtSale>& in_doubt);

// Start-up scan of the log records of today and yesterday with the start-up
// rule; returns the sales in doubt.
std::vector<InDoubtSale> startup_log_scan(Module& m);

// Gives each sale in doubt what a time-out gives it: the 0420 reversal,
// registered with the retry scheduler (registered alone when the advice
// cannot be sent now), then status 5. Each one gets an audit line; one
// operator message gives the count. Runs once start-up has the retry
// scheduler, the host channel and the reversal counter, under the module
// lock. Returns the advices to send.
Outcome reverse_in_doubt(Module& m, const std::vector<InDoubtSale>& in_doubt);

}  // namespace taq
