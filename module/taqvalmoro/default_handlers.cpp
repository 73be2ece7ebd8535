// The handlers of the spine. The terminal closing handler is complete; the
// others answer what the module can honestly answer while the transaction
// log and the host protocol are not attached: transactions and openings are
// refused, life-cycle requests are recorded in the audit file and get no
// reply, expired entries are closed as unreadable.
#include "taqvalmoro/module.h"

#include "rot_arqs/trace.h"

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

void terminal_service_unavailable(Module& m)
{
    // Subtype 3 (table request) is never answered.
    if (m.request.subtype() != 1) return;
    audit("TrataServicoTerminal", "Abertura recusada: empresa sem configuracao");
    simple_reply(m.request, m.reply, 255, "Nao existe conf.", "S5");
    send_reply(m.env.pdv, m.reply);
}

std::function<void(Module&)> life_cycle_unavailable(const char* function)
{
    return [function](Module&) { audit(function, "Requisicao nao processada: log de transacoes indisponivel"); };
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
    h.transaction = transaction_unavailable;
    h.terminal_service = terminal_service_unavailable;
    h.terminal_closing = terminal_closing;
    h.undo_last = life_cycle_unavailable("DesfazUltimaTransacao");
    h.confirmation = life_cycle_unavailable("trata_confirmacao_pdv");
    h.non_confirmation = life_cycle_unavailable("trata_nao_confirmacao_pdv");
    h.pending_confirmation = life_cycle_unavailable("TrataConfirmacaoPendencia");
    h.pending_undo = life_cycle_unavailable("DesfazPendencia");
    h.host_message = [](Module&) { audit("trata_msg_host", "Mensagem do host descartada: sem transacao pendente"); };
    // Without a transaction log the record of an expired entry cannot be read:
    // the entry is removed as unreadable, and an expired opening re-opens its
    // company.
    h.cancel = [](Module& m, std::size_t index, int) {
        if (index >= m.timeouts.size()) return;
        const TimeoutEntry& e = m.timeouts.at(index);
        if (e.reversal) {
            m.timeouts.remove(index);
            return;
        }
        if (e.trn_code == 1) {
            if (auto slot = m.companies.find(e.company)) m.handlers.reopen(m, *slot);
        }
        audit("cancela_transacao", "Erro na leitura da LOG * 3 *");
        m.timeouts.remove(index);
    };
    // The reversal starts from the stored record; without it nothing is sent.
    h.reversal = [](Module&, const std::string& nsu, const std::string&, const std::string&, bool) {
        audit("Estorno", qx_fmt("Estorno do NSU %.6s nao enviado: registro indisponivel", nsu.c_str()));
    };
    h.reopen = [](Module& m, std::size_t slot) {
        if (slot < m.companies.size()) m.companies.at(slot).state = kCompanyReopenDue;
    };
    // No BIN list, EMV files or terminal opening yet: the company stays in
    // "opening needed".
    h.send_bin_list = [](Module&, std::size_t) {};
    h.write_emv_files = [](Module&, std::size_t) {};
    h.solicita_abertura = [](Module&, std::size_t) { return false; };
    // No parked-request table, BIN query or forced load yet: the request is
    // answered as a service that is not available.
    h.park_request = [](Module& m, std::size_t) {
        simple_reply(m.request, m.reply, 131, "Servico indisp.", "S0");
        send_reply(m.env.pdv, m.reply);
        return 1;
    };
    h.consulta_bins = transaction_unavailable;
    h.forced_load = [](Module& m, std::size_t) { transaction_unavailable(m); };
    // Records in progress are closed by the life-cycle rules; until then the
    // scan leaves every record as it is.
    h.startup_scan = [](Module&, std::span<std::uint8_t>, std::span<std::uint8_t>, std::string_view) { return 0; };
    return h;
}

}  // namespace taq
