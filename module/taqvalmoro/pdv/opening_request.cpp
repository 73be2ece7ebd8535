/*
 * Starts a company's opening toward the host for a terminal request, and handles the time-out
 * entries and requests that surround it. solicita_abertura fills the module's current record from
 * the request and the company slot and builds the 0800 message. It then hands the record to
 * send_pending, whose logged callback registers the establishment, closes the terminal's earlier
 * pending transaction through marca_trn_cancelada and marks the company as waiting for its answer.
 * EnviaCargaForcada checks a forced load against the slot's configuration and load state, sets the
 * slot's forced-load flag and reuses solicita_abertura. park_current_request stores the current
 * request bytes so the request can wait out the opening.
 */
#include "pdv/opening_request.h"

#include "core/prefixes.h"
#include "txlog/pending.h"
#include "txlog/txlog.h"
#include "montamsg/montamsg.h"
#include "rot_arqs/trace.h"
#include "servicos/pdv_replies.h"

namespace taq {

void marca_trn_cancelada(Module& m, std::size_t index)
{
    // An index past the table is ignored without any audit.
    if (index >= m.timeouts.size()) return;
    // The entry is held by value, so its company, NSU and date stay usable after remove drops it
    // from the table.
    const TimeoutEntry e = m.timeouts.at(index);
    m.timeouts.remove(index);
    TxRecordPair rec;
    // The entry is already removed at this point, so a failed read still leaves it out of the
    // table.
    if (log_read(m, e.company, e.nsu, e.date, rec) != QX_OK) {
        TQ_AUDIT_TEXT(kModuleContext, "marca_trn_cancelada", "Erro na leitura da LOG * 5 *");
        return;
    }
    const std::uint8_t code = txrec::byte(rec.main, txrec::trn_code);
    // Only a pending record whose code closed_by_opening accepts is changed. It gets the kOk
    // response code and the undone status.
    if (closed_by_opening(code) && txrec::byte(rec.main, txrec::status) == txrec::kStatusPending) {
        txrec::set_text(rec.main, txrec::response_code, respcode::kOk);
        txrec::set_byte(rec.main, txrec::status, txrec::kStatusUndone);
    }
    // The record is rewritten even when the check above left it unchanged.
    if (log_rewrite(m, rec) != QX_OK)
        TQ_AUDIT_TEXT(kModuleContext, "marca_trn_cancelada", "Erro na regrava da LOG * 5 *");
}

bool solicita_abertura(Module& m, std::size_t index, const PdvRequest& req, Outcome& out)
{
    static constexpr const char* kFn = "solicita_abertura";
    CompanySlot& slot = m.companies.at(index);
    // Both are cleared first so that no field of an earlier transaction reaches this 0800.
    m.current.clear();
    m.ctx.clear();
    std::span<std::uint8_t> rec(m.current.main);
    txrec::set_text(rec, txrec::terminal, req.terminal());
    txrec::set_text(rec, txrec::pdv_channel, req.channel());
    txrec::set_byte(rec, txrec::pdv_sequence, req.sequence());
    txrec::set_u16(rec, txrec::header_version, req.header_version());
    txrec::set_byte(rec, txrec::module_number, kModuleNumber);
    // forced_load is set by EnviaCargaForcada. It turns the opening into a forced load, and the
    // same code goes into ctx for the message build.
    const std::uint8_t code = slot.forced_load ? trncode::kForcedLoad : trncode::kOpening;
    txrec::set_byte(rec, txrec::trn_code, code);
    m.ctx.trn_code = code;
    // EnviaCargaForcada refuses while the state is kNotOpened, so no second forced load starts
    // while this opening is out.
    slot.load_state = loadstate::kNotOpened;
    m.current_company = index;
    if (slot.establishment) txrec::set_text(rec, txrec::establishment, slot.establishment->code15);
    read_dukpt_prefix(req, m.ctx);

    // On failure this returns before the status and company are written and before anything is
    // logged.
    if (montamsg(m, "0800") != 0) {
        TQ_AUDIT_TEXT(kModuleContext, kFn, "Erro: Solicita abertura 0800");
        return false;
    }
    txrec::set_byte(rec, txrec::status, txrec::kStatusPending);
    txrec::set_text(rec, txrec::company, slot.code);
    // Once logged, the establishment is registered with the log, the
    // terminal's earlier transaction still waiting is closed and the
    // company waits for the opening's answer.
    auto logged = [&m, &req, index, rec] {
        const std::string code8 = m.companies.at(index).code;
        const std::string establishment(txrec::text(rec, txrec::establishment));
        if (m.log && nbibllog::QX_SondaInsereEmpresaEstab(m.log.get(), code8, establishment) != QX_OK)
            TQ_AUDIT_TEXT(kModuleContext, kFn,
                          "Erro ao registrar o estabelecimento " + establishment + " da empresa " + code8);
        // find_terminal gives the index of the time-out entry of this terminal and company, if
        // there is one.
        if (auto t = m.timeouts.find_terminal(req.terminal(), code8)) marca_trn_cancelada(m, *t);
        // The slot may have moved with the log work above; nothing grows the
        // table here, but take it again all the same.
        CompanySlot& s = m.companies.at(index);
        // A company that is already open keeps its state.
        if (s.state != kCompanyOpen) s.state = kCompanyOpeningSent;
    };
    static constexpr PendingTexts kTexts{kFn, "Erro na gravacao da Log [2]", "Erro na insere timeout",
                                         "Erro na regrava da Log [2]", false};
    // The result is true only when send_pending reports the record as sent.
    return send_pending(m, index, out, kTexts, nullptr, logged) == PendingSend::sent;
}

bool EnviaCargaForcada(Module& m, std::string& message, Outcome& out)
{
    // The code is set before any check, so a refusal is still reported under the forced-load code.
    m.ctx.trn_code = trncode::kForcedLoad;
    if (!m.current_company) {
        message = replytext::kBadCompanyCode;
        return false;
    }
    CompanySlot& slot = m.companies.at(*m.current_company);
    // Only the load_block value 1 blocks. A slot without an establishment is not blocked.
    if (slot.establishment && slot.establishment->load_block == 1) {
        TQ_AUDIT_TEXT(kModuleContext, "EnviaCargaForcada", "Carga forcada bloqueada na configuracao");
        message = replytext::kForcedLoadBlocked;
        return false;
    }
    // The load is refused while an opening was just sent or setup or insurance pages are still
    // loading.
    if (slot.load_state == loadstate::kNotOpened || slot.load_state == loadstate::kSetupPages ||
        slot.load_state == loadstate::kInsurancePages) {
        message = replytext::kLoadUnderway;
        return false;
    }
    // The flag stays set, and solicita_abertura reads it to choose kForcedLoad over kOpening.
    slot.forced_load = 1;
    return solicita_abertura(m, *m.current_company, m.request, out);
}

int park_current_request(Module& m, std::size_t slot, Outcome& out)
{
    const std::string company = m.companies.at(slot).code;
    // Only the first length bytes of the request buffer are parked.
    const std::span<const std::uint8_t> bytes(m.request.data.data(), m.request.length);
    // When park fails, the reply is written into out here, and the return value 1 tells the caller
    // that the request is already answered.
    if (!m.parked.park(company, m.request.terminal(), bytes)) {
        simple_reply(m.request, m.reply, replyresult::kUnavailable, replytext::kServiceUnavailable, respcode::kUnavailable);
        out.reply(m.reply);
        return 1;
    }
    return 0;
}

}  // namespace taq
