#include "runtime/standard_ports.h"

#include "leresp/leresp.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/opening.h"
#include "pdv/dispatch.h"
#include "products/bins.h"
#include "rot_arqs/trace.h"
#include "servicos/pdv_replies.h"

namespace taq {

void StandardPorts::install(Module& m)
{
    ProductBase* products = m.ports.products;
    if (products == nullptr) {
        if (m.env.products != nullptr)
            own_products_ = std::make_unique<DatabaseProductBase>(*m.env.products, m.companies);
        else
            own_products_ = std::make_unique<BuiltinProductBase>(m.companies);
        products = own_products_.get();
    }
    m.ports = ModulePorts{this, this, this, this, this, this, products};
}

void StandardPorts::transaction(Module& m) { trata_trn_pdv(m); }
void StandardPorts::terminal_service(Module& m) { taq::terminal_service(m); }

// Terminal closing: subtype 2 is answered "Terminal Fechado" with "00",
// subtype 4 gets no reply; the company state does not change.
void StandardPorts::terminal_closing(Module& m)
{
    if (m.request.subtype() != 2) return;
    simple_reply(m.request, m.reply, 0, "Terminal Fechado", "00");
    send_reply(m.env.pdv, m.reply);
}

void StandardPorts::undo_last(Module& m) { DesfazUltimaTransacao(m); }
void StandardPorts::confirmation(Module& m) { trata_confirmacao_pdv(m); }
void StandardPorts::non_confirmation(Module& m) { trata_nao_confirmacao_pdv(m); }
void StandardPorts::pending_confirmation(Module& m) { TrataConfirmacaoPendencia(m); }
void StandardPorts::pending_undo(Module& m) { DesfazPendencia(m); }
void StandardPorts::host_message(Module& m) { trata_msg_host(m); }

void StandardPorts::cancel(Module& m, std::size_t timeout_index, int reason)
{
    cancela_transacao(m, timeout_index, reason);
}

void StandardPorts::reversal(Module& m, const std::string& nsu, const std::string& company,
                             const std::string& mmdd, bool reschedule)
{
    taq::reversal(m, nsu, company, mmdd, reschedule);
}

// Reversals are repeated by the retry scheduler until the host's 0430.
void StandardPorts::schedule_retry(Module& m, const std::string& company, const std::string& nsu,
                                   const std::string& mmdd)
{
    if (m.env.retry == nullptr) return;
    // The retry carries the mark of the sale being reversed (in m.undo), so
    // that it is never applied to another sale under the same NSU.
    std::optional<retry::SaleMark> sale;
    if (txrec::text(m.undo.main, txrec::nsu) == nsu) sale = sale_mark_of(m.undo);
    const QxStatus rc = retry::QX_SchedulerRetryPrepare(*m.env.retry, company, nsu, mmdd, {}, 30, false, sale);
    if (rc != QX_OK)
        TQ_TRACE_AUDIT(kModuleContext, "Estorno",
                       qx_fmt("Erro:(%s) na QX_SchedulerRetryPrepare", std::string(qx_status_name(rc)).c_str()));
}

void StandardPorts::cancel_retry(Module& m, const std::string& company, const std::string& nsu,
                                 const std::string& mmdd)
{
    if (m.env.retry == nullptr) return;
    // A retry that is not registered (already acknowledged) is not an error.
    if (const QxStatus rc = retry::QX_SchedulerRetryCancel(*m.env.retry, company, nsu, mmdd); rc != QX_OK && rc != QX_ENOENT)
        TQ_TRACE_AUDIT(kModuleContext, "Estorno",
                       qx_fmt("Erro:(%s) na QX_SchedulerRetryCancel", std::string(qx_status_name(rc)).c_str()));
}

bool StandardPorts::solicita_abertura(Module& m, std::size_t slot) { return taq::solicita_abertura(m, slot); }
int StandardPorts::park_request(Module& m, std::size_t slot) { return park_current_request(m, slot); }
void StandardPorts::opening_completion(Module& m, std::size_t slot) { taq::opening_completion(m, slot); }

void StandardPorts::reopen(Module& m, std::size_t slot)
{
    if (slot < m.companies.size()) reopen_company(m, slot);
}

// A forced table load: refused with its text, or started (the answer
// follows the load).
void StandardPorts::forced_load(Module& m, std::size_t)
{
    std::string message;
    if (EnviaCargaForcada(m, message)) return;
    simple_reply(m.request, m.reply, 255, message, "S4");
    send_reply(m.env.pdv, m.reply);
}

void StandardPorts::request_table_load(Module& m, std::size_t slot, const TxRecordPair& announcing)
{
    load_.start(m, slot, announcing);
}

bool StandardPorts::table_load_page(Module& m, std::size_t slot, const TxRecordPair& record)
{
    return load_.TrataResp0800(m, slot, record);
}

void StandardPorts::load_expired(Module& m, std::size_t slot, const TxRecordPair& record)
{
    load_.expire(m, slot, record);
}

void StandardPorts::load_denied(Module& m, std::size_t slot, const TxRecordPair& record, std::string_view code)
{
    load_.denied(m, slot, record, code);
}

void StandardPorts::table_code(Module& m, std::size_t slot, std::string_view v, const TxRecordPair& record)
{
    load_.PegaCodTabela(m, slot, v, record);
}
void StandardPorts::load_number(Module& m, std::size_t slot, std::string_view v) { load_.PegaNumCarga(m, slot, v); }

void StandardPorts::table_data(Module& m, std::size_t slot, int bit, std::string_view v)
{
    load_.PegaDadosTabelas(m, slot, bit, v);
}

void StandardPorts::consulta_bins(Module& m) { TrataConsultaBins(m); }
void StandardPorts::send_bin_list(Module& m, std::size_t slot) { EnviaBinsGerPdv(m, slot); }

// A failure is logged where it happens; the company goes on with the files
// it has.
void StandardPorts::write_emv_files(Module& m, std::size_t slot) { (void)write_company_emv_files(m, slot); }

}  // namespace taq
