// The module's own handlers behind the spine's dispatch. What is not built
// yet (BIN query, BIN list, EMV parameter files, table load, retry
// scheduler) answers what the module can honestly answer: the service is
// unavailable, or nothing is done.
#include "taqvalmoro/module.h"

#include "leresp/leresp.h"
#include "rot_arqs/trace.h"
#include "taqvalmoro/dispatch.h"
#include "taqvalmoro/lifecycle.h"
#include "taqvalmoro/opening.h"

namespace taq {

namespace {

void audit(const char* function, const std::string& text)
{
    qx_trace_audit(kModuleContext, function, __FILE__, __LINE__, text);
}

void transaction_unavailable(Module& m)
{
    audit("trata_trn_pdv", "Transacao recusada: autorizacao indisponivel");
    simple_reply(m.request, m.reply, 131, "Servico indisp.", "S0");
    send_reply(m.env.pdv, m.reply);
}

}  // namespace

// Terminal closing: subtype 2 is answered "Terminal Fechado" with "00",
// subtype 4 gets no reply; the company state does not change.
void terminal_closing(Module& m)
{
    if (m.request.subtype() != 2) return;
    simple_reply(m.request, m.reply, 0, "Terminal Fechado", "00");
    send_reply(m.env.pdv, m.reply);
}

ModuleHandlers default_handlers()
{
    ModuleHandlers h;
    h.transaction = [](Module& m) { trata_trn_pdv(m); };
    h.terminal_service = terminal_service;
    h.terminal_closing = terminal_closing;
    h.undo_last = DesfazUltimaTransacao;
    h.confirmation = trata_confirmacao_pdv;
    h.non_confirmation = trata_nao_confirmacao_pdv;
    h.pending_confirmation = TrataConfirmacaoPendencia;
    h.pending_undo = DesfazPendencia;
    h.host_message = trata_msg_host;
    h.cancel = cancela_transacao;
    h.reversal = reversal;
    h.reopen = [](Module& m, std::size_t slot) {
        if (slot < m.companies.size()) reopen_company(m, slot);
    };
    // No BIN list or EMV parameter files yet.
    h.send_bin_list = [](Module&, std::size_t) {};
    h.write_emv_files = [](Module&, std::size_t) {};
    h.solicita_abertura = solicita_abertura;
    h.park_request = park_current_request;
    // No BIN query yet.
    h.consulta_bins = transaction_unavailable;
    // A forced table load: refused with its text, or started (the answer
    // follows the load).
    h.forced_load = [](Module& m, std::size_t) {
        std::string message;
        if (EnviaCargaForcada(m, message)) return;
        simple_reply(m.request, m.reply, 255, message, "S4");
        send_reply(m.env.pdv, m.reply);
    };
    // No table load from the host yet.
    h.request_table_load = [](Module&, std::size_t) {};
    h.table_load_page = [](Module&, std::size_t) { return false; };
    h.table_code = [](Module&, std::size_t, std::string_view) {};
    h.load_number = [](Module&, std::size_t, std::string_view) {};
    h.table_data = [](Module&, std::size_t, int, std::string_view) {};
    // Reversals are repeated by the retry scheduler until the host's 0430.
    h.cancel_retry = [](Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd) {
        if (m.env.retry != nullptr) retry::QX_SchedulerRetryCancel(*m.env.retry, company, nsu, mmdd);
    };
    h.schedule_retry = [](Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd) {
        if (m.env.retry == nullptr) return;
        const QxStatus rc = retry::QX_SchedulerRetryPrepare(*m.env.retry, company, nsu, mmdd, {}, 30, false);
        if (rc != QX_OK)
            audit("Estorno", qx_fmt("Erro:(%s) na QX_SchedulerRetryPrepare", std::string(qx_status_name(rc)).c_str()));
    };
    h.startup_scan = startup_scan_rule;
    return h;
}

}  // namespace taq
