/*
 * Keeps the newest stored transaction of each establishment, which bit 126 reports.
 * AtualizaTransacao_bit126 reads the establishment, date and time from a record and compares them
 * with the entry kept for that establishment. It then overwrites that entry, adds a new one, or
 * leaves the vector as it is.
 */
#include "montamsg/last_transaction.h"

#include "emv_util/emv_util.h"
#include "rot_arqs/trace.h"

#include <optional>
#include <string>

namespace taq {

void AtualizaTransacao_bit126(Module& m, std::span<const std::uint8_t> rec)
{
    const std::string estab(txrec::text(rec, txrec::establishment));
    const std::string date(txrec::text(rec, txrec::date));
    const std::string time(txrec::text(rec, txrec::time));
    std::optional<std::size_t> i = m.last_transactions.find(estab);
    if (i) {
        const EstablishmentLastTransaction& e = m.last_transactions.at(*i);
        // The fixed-width digit strings compare in the same order as their values. A record with
        // exactly the kept date and time is not older, so it replaces the entry.
        if (e.local_date > date || (e.local_date == date && e.local_time > time)) return;
    } else if (m.last_transactions.size() >= EstablishmentVector::kMaxEntries) {
        TQ_TRACE_AUDIT(kModuleContext, "AtualizaTransacao_bit126",
                       "AVISO: Vetor de transacoes lotado; bit 126 ira zerado para estabelecimento " + estab);
        return;
    }
    EstablishmentLastTransaction e;
    e.establishment = estab;
    e.processing_code = std::string(txrec::text(rec, txrec::processing_code));
    e.response_code = std::string(txrec::text(rec, txrec::response_code));
    e.nsu = std::string(txrec::text(rec, txrec::nsu));
    e.host_nsu = std::string(txrec::text(rec, txrec::host_nsu));
    // Longer host NSUs keep their first nine characters.
    if (e.host_nsu.size() > 9) {
        TQ_TRACE_AUDIT(kModuleContext, "AtualizaTransacao_bit126", "Aviso: tamanho do NSU do host maior que nove");
        e.host_nsu.resize(9);
    }
    FixedText<10> utc;
    // A date and time that cannot be converted store ten zeros rather than leaving the field
    // empty.
    if (local_to_utc(date, time, m.env.clock, utc)) e.utc_datetime = std::string(utc.view());
    else e.utc_datetime = "0000000000";
    e.local_date = date;
    e.local_time = time;
    if (i) m.last_transactions.at(*i) = std::move(e);
    else m.last_transactions.add(std::move(e));
}

}  // namespace taq
