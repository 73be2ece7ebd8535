#include "pdv/opening_request.h"

#include "core/prefixes.h"
#include "txlog/txlog.h"
#include "montamsg/montamsg.h"
#include "rot_arqs/trace.h"
#include "servicos/pdv_replies.h"

namespace taq {

void marca_trn_cancelada(Module& m, std::size_t index)
{
    if (index >= m.timeouts.size()) return;
    const TimeoutEntry e = m.timeouts.at(index);
    m.timeouts.remove(index);
    TxRecordPair rec;
    if (log_read(m, e.company, e.nsu, e.date, rec) != QX_OK) {
        TQ_AUDIT_TEXT(kModuleContext, "marca_trn_cancelada", "Erro na leitura da LOG * 5 *");
        return;
    }
    const std::uint8_t code = txrec::byte(rec.main, txrec::trn_code);
    if (closed_by_opening(code) && txrec::byte(rec.main, txrec::status) == txrec::kStatusPending) {
        txrec::set_text(rec.main, txrec::response_code, respcode::kOk);
        txrec::set_byte(rec.main, txrec::status, txrec::kStatusUndone);
    }
    if (log_rewrite(m, rec) != QX_OK)
        TQ_AUDIT_TEXT(kModuleContext, "marca_trn_cancelada", "Erro na regrava da LOG * 5 *");
}

bool solicita_abertura(Module& m, std::size_t index)
{
    static constexpr const char* kFn = "solicita_abertura";
    CompanySlot& slot = m.companies.at(index);
    m.current.clear();
    m.ctx.clear();
    std::span<std::uint8_t> rec(m.current.main);
    const PdvRequest& req = m.request;
    txrec::set_text(rec, txrec::terminal, req.terminal());
    txrec::set_text(rec, txrec::pdv_channel, req.channel());
    txrec::set_byte(rec, txrec::pdv_sequence, req.sequence());
    txrec::set_u16(rec, txrec::header_version, req.header_version());
    txrec::set_byte(rec, txrec::module_number, kModuleNumber);
    const std::uint8_t code = slot.forced_load ? trncode::kForcedLoad : trncode::kOpening;
    txrec::set_byte(rec, txrec::trn_code, code);
    m.ctx.trn_code = code;
    slot.load_state = loadstate::kNotOpened;
    m.current_company = index;
    if (slot.establishment) txrec::set_text(rec, txrec::establishment, slot.establishment->code15);
    read_dukpt_prefix(req, m.ctx);

    if (montamsg(m, "0800") != 0) {
        TQ_AUDIT_TEXT(kModuleContext, kFn, "Erro: Solicita abertura 0800");
        return false;
    }
    txrec::set_byte(rec, txrec::status, txrec::kStatusPending);
    txrec::set_text(rec, txrec::company, slot.code);
    if (log_insert_current(m) != QX_OK) {
        TQ_AUDIT_TEXT(kModuleContext, kFn, "Erro na gravacao da Log [2]");
        return false;
    }
    const std::string establishment(txrec::text(rec, txrec::establishment));
    if (m.log && nbibllog::QX_SondaInsereEmpresaEstab(m.log.get(), slot.code, establishment) != QX_OK)
        TQ_AUDIT_TEXT(kModuleContext, kFn,
                      "Erro ao registrar o estabelecimento " + establishment + " da empresa " + slot.code);
    if (auto t = m.timeouts.find_terminal(req.terminal(), slot.code)) marca_trn_cancelada(m, *t);
    // The slot may have moved with the log work above; nothing grows the
    // table here, but take it again all the same.
    CompanySlot& s = m.companies.at(index);
    if (s.state != kCompanyOpen) s.state = kCompanyOpeningSent;

    TimeoutEntry e;
    e.terminal = std::string(req.terminal());
    e.nsu = std::string(txrec::text(rec, txrec::nsu));
    e.company = s.code;
    e.date = std::string(txrec::text(rec, txrec::date));
    e.establishment = establishment;
    e.trn_code = code;
    const int host_timeout = s.config && s.config->registro ? s.config->registro->host_timeout() : 0;
    e.expiry = static_cast<std::int64_t>(m.env.clock.seconds()) + host_timeout;
    if (!m.timeouts.insert(std::move(e))) {
        TQ_AUDIT_TEXT(kModuleContext, kFn, "Erro na insere timeout");
        txrec::set_byte(rec, txrec::status, txrec::kStatusTimedOut);
        if (log_rewrite(m, m.current) != QX_OK) TQ_AUDIT_TEXT(kModuleContext, kFn, "Erro na regrava da Log [2]");
        return false;
    }
    m.env.host.send(0, txrec::host_header(m.current.main),
                    std::span<const std::uint8_t>(m.out.bytes.data(), m.out.length));
    m.out.clear();
    m.ctx.clear();
    return true;
}

bool EnviaCargaForcada(Module& m, std::string& message)
{
    m.ctx.trn_code = trncode::kForcedLoad;
    if (!m.current_company) {
        message = replytext::kBadCompanyCode;
        return false;
    }
    CompanySlot& slot = m.companies.at(*m.current_company);
    if (slot.establishment && slot.establishment->load_block == 1) {
        TQ_AUDIT_TEXT(kModuleContext, "EnviaCargaForcada", "Carga forcada bloqueada na configuracao");
        message = replytext::kForcedLoadBlocked;
        return false;
    }
    if (slot.load_state == loadstate::kNotOpened || slot.load_state == loadstate::kSetupPages ||
        slot.load_state == loadstate::kInsurancePages) {
        message = replytext::kLoadUnderway;
        return false;
    }
    slot.forced_load = 1;
    return solicita_abertura(m, *m.current_company);
}

int park_current_request(Module& m, std::size_t slot)
{
    const std::string company = m.companies.at(slot).code;
    const std::span<const std::uint8_t> bytes(m.request.data.data(), m.request.length);
    if (!m.parked.park(company, m.request.terminal(), bytes)) {
        simple_reply(m.request, m.reply, replyresult::kUnavailable, replytext::kServiceUnavailable, respcode::kUnavailable);
        send_reply(m.env.pdv, m.reply);
        return 1;
    }
    return 0;
}

}  // namespace taq
