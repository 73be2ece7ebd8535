/*
 * Routes each request kind to its handler, then carries out the Outcome that handler returned, one
 * step at a time in the order given. install must run first: it points the module's ports at this
 * object and at the retry, BIN and EMV services it owns, and it picks a product service. carry_out
 * calls itself again for steps that produce further outcomes, such as a company opening or a table
 * load. Each nested outcome finishes before the outer one moves on to its next step. Sends to the
 * PDV and to the host swap the thread's audit mask ranges for the message's own ranges, then put
 * the thread's ranges back.
 */
#include "runtime/standard_ports.h"

#include "leresp/leresp.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/opening.h"
#include "pdv/dispatch.h"
#include "servicos/pdv_replies.h"

#include <type_traits>

namespace taq {

namespace {

// A reply with card data is audited with its ranges masked; the masks of
// the calling thread are as before once it has left.
void send_reply_step(Module& m, SendReply& s)
{
    // An empty reply sends nothing, so a handler may add a reply it never filled.
    if (s.bytes.empty()) return;
    // Without masks, the thread's audit masks are not touched at all.
    if (s.masks.empty()) {
        send_and_clear(m.env.pdv, s.bytes);
        return;
    }
    // Saved by value so they can be restored after the send; otherwise the thread would keep this
    // message's ranges.
    const std::vector<MaskRange> before = audit_mask_ranges(kAuditPdvSide);
    audit_mask_set(kAuditPdvSide, s.masks);
    send_and_clear(m.env.pdv, s.bytes);
    audit_mask_set(kAuditPdvSide, before);
}

void send_to_host_step(Module& m, SendToHost& s)
{
    const std::vector<MaskRange> before = audit_mask_ranges(kAuditHostSide);
    audit_mask_set(kAuditHostSide, s.masks);
    m.env.host.send(s.type, s.header, s.bytes);
    audit_mask_set(kAuditHostSide, before);
    // Zeroed after the send so the message's card data does not stay in the step.
    qx::secure_zero(s.bytes.data(), s.bytes.size());
}

}  // namespace

Outcome terminal_closing_reply(Module& m)
{
    Outcome out;
    // Any subtype other than kClosing returns an empty Outcome: nothing is sent and no state
    // changes.
    if (m.request.subtype() != pdvservice::kClosing) return out;
    simple_reply(m.request, m.reply, replyresult::kOk, replytext::kTerminalClosed, respcode::kOk);
    out.reply(m.reply);
    return out;
}

void StandardPorts::install(Module& m)
{
    // A product service already set in the ports is kept; only when none is set is one built and
    // owned here.
    ProductService* products = m.ports.products;
    if (products == nullptr) {
        if (m.env.products != nullptr)
            own_products_ = std::make_unique<DatabaseProducts>(*m.env.products, m.companies);
        else
            own_products_ = std::make_unique<CompanyTablesProducts>(m.companies);
        products = own_products_.get();
    }
    // The ports hold raw pointers into this object, so it must outlive the module's use of them.
    m.ports = ModulePorts{this, &retries_, &bins_, &emv_, products};
}

void StandardPorts::transaction(Module& m) { carry_out(m, trata_trn_pdv(m)); }
void StandardPorts::terminal_service(Module& m) { carry_out(m, taq::terminal_service(m)); }

void StandardPorts::terminal_closing(Module& m)
{
    carry_out(m, terminal_closing_reply(m));
}

void StandardPorts::undo_last(Module& m) { carry_out(m, DesfazUltimaTransacao(m)); }
void StandardPorts::confirmation(Module& m) { carry_out(m, trata_confirmacao_pdv(m)); }
void StandardPorts::non_confirmation(Module& m) { carry_out(m, trata_nao_confirmacao_pdv(m)); }
void StandardPorts::pending_confirmation(Module& m) { carry_out(m, TrataConfirmacaoPendencia(m)); }
void StandardPorts::pending_undo(Module& m) { carry_out(m, DesfazPendencia(m)); }
void StandardPorts::host_message(Module& m) { carry_out(m, trata_msg_host(m, load_)); }

void StandardPorts::reversal(Module& m, const std::string& nsu, const std::string& company,
                             const std::string& mmdd, bool reschedule)
{
    // Filled by taq::reversal, whose return value is discarded; only the steps it adds are carried
    // out.
    Outcome out;
    // No PDV request behind it: the time-out sweep. One not sent waits in its retry.
    (void)taq::reversal(m, nsu, company, mmdd, reschedule, nullptr, out);
    carry_out(m, std::move(out));
}

void StandardPorts::cancel(Module& m, std::size_t timeout_index, int reason)
{
    carry_out(m, cancela_transacao(m, timeout_index, reason));
}

void StandardPorts::carry_out(Module& m, Outcome&& outcome)
{
    // Moved into a local so the steps stay alive while nested carry_out calls run. Because each
    // nested outcome finishes first, a re-opening's replies land between the replies around it.
    Outcome o = std::move(outcome);
    for (FollowUp& step : o.steps) {
        std::visit(
            [this, &m](auto& s) {
                using Step = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<Step, SendReply>) {
                    send_reply_step(m, s);
                } else if constexpr (std::is_same_v<Step, SendToHost>) {
                    send_to_host_step(m, s);
                } else if constexpr (std::is_same_v<Step, CompanyOpened>) {
                    carry_out(m, opening_completion(m, s.slot));
                } else if constexpr (std::is_same_v<Step, ReopenCompany>) {
                    // A slot at or past the end of the company table drops the step.
                    if (s.slot < m.companies.size()) carry_out(m, reopen_company(m, s.slot));
                } else if constexpr (std::is_same_v<Step, SendBinList>) {
                    if (s.slot < m.companies.size()) m.ports.bins->send_bin_list(m, s.slot);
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
