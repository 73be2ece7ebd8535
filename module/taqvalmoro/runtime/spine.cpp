// The module's spine: dispatch of PDV requests and host messages, the
// per-second work and the thread bodies. Every handler runs under the module
// lock and leaves the shared buffers cleared.
#include "runtime/spine.h"

#include "core/outcome.h"

#include "servicos/pdv_replies.h"
#include "runtime/outbox.h"
#include "lifecycle/opening.h"

#include "qx_inifile.h"
#include "qx_file.h"
#include "rot_arqs/trace.h"
#include "rot_aux/console.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace taq {

bool timeout_sweep_part(Module& m, std::int64_t now, int most)
{
    m.assert_held();
    std::size_t i = 0;
    int handled = 0;
    while (i < m.timeouts.size()) {
        if (handled == most) return true;
        const TimeoutEntry& e = m.timeouts.at(i);
        if (e.expiry >= now) {
            ++i;
            continue;
        }
        // cancela_transacao removes the entry, so the walk stays at index i.
        std::string nsu = e.nsu, company = e.company, date = e.date;
        const bool reversal_entry = e.reversal != 0;
        // The reversal and its retry file first, the record's time-out
        // status after: a crash between the two leaves the record in doubt
        // (reversed at the next start), never timed out without a reversal.
        // An expired reversal is the retry scheduler's to repeat; its NSU is
        // the reversal's own and names no stored transaction.
        std::size_t at = i;
        if (!reversal_entry) {
            m.ports.requests->reversal(m, nsu, company, date, true);
            // The reversal only appends entries, so the expired one is still
            // at i; should anything have moved it, it is looked for, so that
            // it is never reversed twice.
            auto same = [&](std::size_t k) {
                const TimeoutEntry& t = m.timeouts.at(k);
                return t.reversal == 0 && t.nsu == nsu && t.company == company && t.date == date;
            };
            if (at >= m.timeouts.size() || !same(at)) {
                at = m.timeouts.size();
                for (std::size_t k = 0; k < m.timeouts.size(); ++k)
                    if (same(k)) {
                        at = k;
                        break;
                    }
                if (at == m.timeouts.size()) {
                    ++handled;
                    continue;
                }
            }
        }
        std::size_t before = m.timeouts.size();
        m.ports.requests->cancel(m, at, 5);
        if (m.timeouts.size() == before) m.timeouts.remove(at);  // never loop on an entry left behind
        ++handled;
    }
    // Reversals whose last attempt expired just now are given up here.
    if (m.ports.retries != nullptr) m.ports.retries->report_ended(m);
    return false;
}

void daily_reopen_check(Module& m)
{
    m.assert_held();
    std::string now = qx::format_local(m.env.clock.now(), "%H%M%S");
    int cmp = now.compare("080000");
    switch (m.reopen_phase) {
    case 0:
        m.reopen_phase = cmp <= 0 ? 1 : 2;
        break;
    case 1:
        if (cmp > 0) {
            Outcome out;
            for (std::size_t i = 0; i < m.companies.size(); ++i) {
                if (m.companies.at(i).state == kCompanyOpen) out.add(ReopenCompany{i});
            }
            m.ports.requests->carry_out(m, std::move(out));
            m.reopen_phase = 2;
        }
        break;
    default:
        if (cmp < 0) m.reopen_phase = 1;
        break;
    }
}

namespace {

// A transaction of the terminal still waiting for the host (openings and
// forced loads do not count).
bool transaction_in_progress(const Module& m)
{
    auto idx = m.timeouts.find_terminal(m.request.terminal(), m.request.company());
    return idx && busies_terminal(m.timeouts.at(*idx).trn_code);
}

// The terminal's request answered with a result, a text and a code.
Outcome refusal(Module& m, std::uint8_t result, std::string_view text, std::string_view code)
{
    Outcome out;
    simple_reply(m.request, m.reply, result, text, code);
    out.reply(m.reply);
    return out;
}

}  // namespace

void handle_pdv_request(Module& m)
{
    m.assert_held();
    switch (m.request.type()) {
    case pdvtype::kTransaction:
        // A module that is stopping takes no new transaction: the terminal
        // hears what a closed company tells it.
        if (m.draining) {
            m.ports.requests->carry_out(m, refusal(m, replyresult::kUnavailable, replytext::kServiceUnavailable,
                                                   respcode::kUnavailable));
            break;
        }
        if (transaction_in_progress(m)) {
            m.ports.requests->carry_out(
                m, refusal(m, replyresult::kRefused, replytext::kInProgress, respcode::kInProgress));
            break;
        }
        switch (m.request.subtype()) {
        case pdvservice::kOpening:
        case pdvservice::kTableRequest: m.ports.requests->terminal_service(m); break;
        case pdvservice::kClosing:
        case pdvservice::kClosingUnanswered: m.ports.requests->terminal_closing(m); break;
        default: m.ports.requests->transaction(m); break;
        }
        break;
    case pdvtype::kUndoLast: m.ports.requests->undo_last(m); break;
    case pdvtype::kConfirmation: m.ports.requests->confirmation(m); break;
    case pdvtype::kNonConfirmation: m.ports.requests->non_confirmation(m); break;
    case pdvtype::kPendingConfirmation: m.ports.requests->pending_confirmation(m); break;
    case pdvtype::kPendingUndo: m.ports.requests->pending_undo(m); break;
    default:
        // Only the header is shown: the data area of an unknown record may
        // hold card data, and the console is no place for it.
        if (m.env.console_trace) {
            std::size_t n = std::min<std::size_t>(m.request.length, pdvrec::kArea);
            consistency_dump("MSG PDV ERRADO", m.request.data.data(), n);
        }
        break;
    }
    clear_after_message(m);
}

void handle_host_message(Module& m)
{
    m.assert_held();
    m.ports.requests->host_message(m);
    clear_after_message(m);
}

int tab_estab_thread(Module& m)
{
    m.establishments_ready = 0;
    // The configuration plug-in writes "Valmoro.ini"; either spelling is the same file.
    const std::string file = qx::find_file_nocase("config/valmoro.ini");
    if (qx::path_exists(file)) {
        for (const std::string& section : qx::ini::section_names(file)) {
            std::string estab = qx::ini::get_string(file, section, "CodigoEstabelecimento", "", 16);
            if (estab.empty()) continue;
            // Company codes are upper case; the configuration plug-in writes
            // its section names in lower case.
            std::string company = section;
            for (char& c : company)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (company == "GERAL") company = "00000000";
            std::string padded(15, ' ');
            padded.replace(0, estab.size(), estab);
            if (m.log && nbibllog::QX_SondaInsereEmpresaEstab(m.log.get(), company, padded) != QX_OK)
                TQ_TRACE(kModuleContext, "TabEstab",
                         "Erro ao registrar o estabelecimento " + estab + " da empresa " + company);
        }
    }
    m.establishments_ready = 1;
    return 0;
}

// The most messages a receiving thread handles per hold of the module lock.
constexpr int kMessagesPerHold = 8;

int rx_pdv_thread(Module& m)
{
    std::array<std::uint8_t, kRequestMax> area{};
    while (!m.stop) {
        std::size_t n = m.env.pdv.receive(area);
        if (n == 0) break;
        if (m.env.outbox) m.env.outbox->hold();
        {
            std::lock_guard g(m.lock);
            // Requests already waiting are handled under the same hold of
            // the module lock, a few at a time: under load this saves a
            // hand-off of the lock to and from RxHost per request.
            for (int handled = 1;; ++handled) {
                m.request.clear();
                std::memcpy(m.request.data.data(), area.data(), n);
                m.request.length = static_cast<std::uint16_t>(n);
                m.request.taken = m.env.clock.local();
                qx::secure_zero(area.data(), area.size());
                handle_pdv_request(m);
                if (handled == kMessagesPerHold || m.stop) break;
                n = m.env.pdv.try_receive(area);
                if (n == 0) break;
            }
        }
        if (m.env.outbox) m.env.outbox->release();
    }
    return 0;
}

int rx_host_thread(Module& m)
{
    std::array<std::uint8_t, kHostMessageMax> area{};
    while (!m.stop) {
        qx::secure_zero(area.data(), area.size());
        std::size_t n = m.env.host.receive(area);
        if (n == 0) continue;
        if (m.env.outbox) m.env.outbox->hold();
        {
            std::lock_guard g(m.lock);
            // Host messages that have already arrived are handled under the
            // same hold of the module lock, as RxPdv does with requests.
            for (int handled = 1;; ++handled) {
                std::memcpy(m.host_message.data(), area.data(), n);
                m.host_length = static_cast<std::uint16_t>(n);
                handle_host_message(m);
                qx::secure_zero(area.data(), n);
                if (handled == kMessagesPerHold || m.stop) break;
                n = m.env.host.try_receive(area);
                if (n == 0) break;
            }
        }
        if (m.env.outbox) m.env.outbox->release();
    }
    qx::secure_zero(area.data(), area.size());
    return 0;
}

}  // namespace taq
