#include "runtime/standard_ports.h"

#include "leresp/leresp.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/opening.h"
#include "pdv/dispatch.h"
#include "servicos/pdv_replies.h"

#include <type_traits>

namespace taq {

void StandardPorts::install(Module& m)
{
    ProductService* products = m.ports.products;
    if (products == nullptr) {
        if (m.env.products != nullptr)
            own_products_ = std::make_unique<DatabaseProducts>(*m.env.products, m.companies);
        else
            own_products_ = std::make_unique<CompanyTablesProducts>(m.companies);
        products = own_products_.get();
    }
    m.ports = ModulePorts{this, &retries_, &bins_, &emv_, products};
}

void StandardPorts::transaction(Module& m) { trata_trn_pdv(m); }
void StandardPorts::terminal_service(Module& m) { taq::terminal_service(m); }

// Terminal closing: subtype 2 is answered "Terminal Fechado" with "00",
// subtype 4 gets no reply; the company state does not change.
void StandardPorts::terminal_closing(Module& m)
{
    if (m.request.subtype() != pdvservice::kClosing) return;
    simple_reply(m.request, m.reply, replyresult::kOk, replytext::kTerminalClosed, respcode::kOk);
    send_reply(m.env.pdv, m.reply);
}

void StandardPorts::undo_last(Module& m) { DesfazUltimaTransacao(m); }
void StandardPorts::confirmation(Module& m) { trata_confirmacao_pdv(m); }
void StandardPorts::non_confirmation(Module& m) { trata_nao_confirmacao_pdv(m); }
void StandardPorts::pending_confirmation(Module& m) { TrataConfirmacaoPendencia(m); }
void StandardPorts::pending_undo(Module& m) { DesfazPendencia(m); }
void StandardPorts::host_message(Module& m) { carry_out(m, trata_msg_host(m, load_)); }

void StandardPorts::reversal(Module& m, const std::string& nsu, const std::string& company,
                             const std::string& mmdd, bool reschedule)
{
    taq::reversal(m, nsu, company, mmdd, reschedule);
}

void StandardPorts::cancel(Module& m, std::size_t timeout_index, int reason)
{
    carry_out(m, cancela_transacao(m, timeout_index, reason));
}

void StandardPorts::carry_out(Module& m, Outcome&& outcome)
{
    Outcome o = std::move(outcome);
    for (FollowUp& step : o.steps) {
        std::visit(
            [this, &m](auto& s) {
                using Step = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<Step, SendReply>) {
                    if (!s.bytes.empty()) send_and_clear(m.env.pdv, s.bytes);
                } else if constexpr (std::is_same_v<Step, CompanyOpened>) {
                    opening_completion(m, s.slot);
                } else if constexpr (std::is_same_v<Step, ReopenCompany>) {
                    if (s.slot < m.companies.size()) reopen_company(m, s.slot);
                } else if constexpr (std::is_same_v<Step, SendBinList>) {
                    m.ports.bins->send_bin_list(m, s.slot);
                } else if constexpr (std::is_same_v<Step, StartTableLoad>) {
                    carry_out(m, load_.start(m, s.slot, s.announcing));
                } else if constexpr (std::is_same_v<Step, ExpireTableLoad>) {
                    carry_out(m, load_.expire(m, s.slot, s.record));
                } else if constexpr (std::is_same_v<Step, CancelRetry>) {
                    m.ports.retries->cancel_retry(m, s.company, s.nsu, s.mmdd);
                }
            },
            step);
    }
}

}  // namespace taq
