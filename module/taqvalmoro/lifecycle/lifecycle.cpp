#include "lifecycle/lifecycle.h"

#include "servicos/pdv_replies.h"
#include "qx_bytes.h"
#include "txlog/txlog.h"

#include "emv_util/emv_util.h"
#include "montamsg/montamsg.h"
#include "rot_arqs/trace.h"
#include "pdv/abre_pdv.h"
#include "lifecycle/opening.h"
#include "core/prefixes.h"
#include "core/record_observer.h"

#include <cstdio>
#include <cstring>

namespace taq {

namespace {

std::string text_of(const TxRecordPair& p, txrec::Field f)
{
    return std::string(txrec::text(p.main, f));
}

// A request header naming the terminal, channel, sequence, company and
// header version of a stored record.
PdvRequest request_from_record(const TxRecordPair& rec)
{
    PdvRequest r;
    auto put = [&r](std::size_t off, std::string_view v, std::size_t n) {
        std::memset(r.data.data() + off, ' ', n);
        std::memcpy(r.data.data() + off, v.data(), std::min(v.size(), n));
    };
    const std::uint16_t version = txrec::get_u16(rec.main, txrec::header_version);
    qx::put_le16(r.data.data() + pdvrec::kHeaderVersion, version);
    r.data[pdvrec::kType] = pdvtype::kTransaction;
    put(pdvrec::kTerminal, txrec::text(rec.main, txrec::terminal), pdvrec::kTerminalLen);
    put(pdvrec::kChannel, txrec::text(rec.main, txrec::pdv_channel), pdvrec::kChannelLen);
    r.data[pdvrec::kSequence] = txrec::byte(rec.main, txrec::pdv_sequence);
    put(pdvrec::kCompany, txrec::text(rec.main, txrec::company), pdvrec::kCompanyLen);
    r.length = pdvrec::kArea;
    return r;
}

// The date MMDD and NSU of a confirmation's data area; the NSU normalised
// (leading zeros dropped, at most 6 digits kept, right-aligned in "000000")
// when normalise is set.
bool confirmation_key(const PdvRequest& req, std::string& mmdd, std::string& nsu, bool normalise)
{
    const std::size_t end = req.area_end();
    if (end < pdvrec::kArea + 10) return false;
    const char* a = reinterpret_cast<const char*>(req.data.data() + pdvrec::kArea);
    mmdd.assign(a, 4);
    nsu.assign(a + 4, 6);
    if (normalise) {
        std::size_t nz = nsu.find_first_not_of('0');
        std::string digits = nz == std::string::npos ? "" : nsu.substr(nz);
        if (digits.size() > 6) digits = digits.substr(digits.size() - 6);
        nsu = std::string(6 - digits.size(), '0') + digits;
    }
    return true;
}

// Finds or opens the request's company and makes it current.
std::optional<std::size_t> request_company(Module& m, Outcome& out)
{
    std::optional<std::size_t> slot = m.companies.find(m.request.company());
    if (!slot) slot = abre_pdv(m, m.request, out);
    if (slot) m.current_company = slot;
    return slot;
}

// Steps 4-7 of a confirmation of the record in m.current.
void send_confirmation(Module& m, const char* cancelled_missing_text, Outcome& out)
{
    const std::uint8_t code = txrec::byte(m.current.main, txrec::trn_code);
    if (is_cancellation(code)) {
        const std::string company = text_of(m.current, txrec::company);
        const std::string nsu = text_of(m.current, txrec::related_nsu);
        const std::string date(reinterpret_cast<const char*>(m.current.main.data() + txrec::cancelled_datetime.offset), 4);
        if (log_read(m, company, nsu, date, m.cancelled) != QX_OK) {
            TQ_AUDIT_TEXT(kModuleContext, "trata_confirmacao_pdv", cancelled_missing_text);
            return;
        }
    } else {
        m.ctx.clear();
        m.chip.clear();
        (void)detect_chip_prefix(m.request, m.ctx, m.chip);  // a confirmation without chip data is one too
    }
    if (montamsg_confirmacao(m, code, build_sources(m)) != 0) return;
    if (is_cancellation(code)) MudaEstadoTransCancelada(m);
    out.to_host(1, txrec::host_header(m.current.main), m.out);
}

}  // namespace

Outcome cancela_transacao(Module& m, std::size_t index, int reason)
{
    Outcome out;
    if (index >= m.timeouts.size()) return out;
    const TimeoutEntry e = m.timeouts.at(index);
    if (e.reversal) {
        m.timeouts.remove(index);
        return out;
    }
    TxRecordPair rec;
    if (log_read(m, e.company, e.nsu, e.date, rec) != QX_OK) {
        if (opens_company(e.trn_code)) {
            if (auto slot = m.companies.find(e.company)) out.add(ReopenCompany{*slot});
        }
        TQ_AUDIT_TEXT(kModuleContext, "cancela_transacao", "Erro na leitura da LOG * 3 *");
        m.timeouts.remove(index);
        return out;
    }
    m.timeouts.remove(index);
    txrec::set_byte(rec.main, txrec::status, static_cast<std::uint8_t>(reason));
    if (log_rewrite(m, rec) != QX_OK) TQ_AUDIT_TEXT(kModuleContext, "cancela_transacao", "Erro regrava da LOG * 3 *");
    if (opens_company(e.trn_code)) {
        if (auto slot = m.companies.find(e.company)) {
            out.add(ExpireTableLoad{*slot, rec});
            out.add(ReopenCompany{*slot});
        }
        return out;
    }
    std::uint16_t version = txrec::get_u16(rec.main, txrec::header_version);
    if (auto slot = m.companies.find(e.company)) version = m.companies.at(*slot).header_version;
    std::optional<std::string_view> tags;
    std::string tags_text;
    if (auto slot = m.companies.find(e.company); slot && m.companies.at(*slot).tables &&
                                                 m.companies.at(*slot).tables->tags_2nd.count() > 0) {
        tags_text = std::string(m.companies.at(*slot).tables->tags_2nd.record(0));
        tags = tags_text;
    }
    m.reply.clear();
    m.reply.length = service_unavailable_reply(rec.main, version, e.chip_data != 0, m.reply, tags);
    out.reply(m.reply);
    return out;
}


bool reversal(Module& m, const std::string& nsu, const std::string& company, const std::string& mmdd, bool reschedule,
              const PdvRequest* request, Outcome& out)
{
    // The record reversed: what the advice's builder reads (m.undo).
    m.undo.clear();
    if (log_read(m, company, nsu, mmdd, m.undo) != QX_OK) return false;
    std::optional<std::size_t> slot = m.companies.find(txrec::text(m.undo.main, txrec::company));
    if (!slot && request == nullptr) {
        // No PDV request behind this reversal (time-out sweep, retry after a
        // restart): the company is opened for the record's own terminal.
        const PdvRequest own = request_from_record(m.undo);
        slot = abre_pdv(m, own, out);
    } else if (!slot) {
        slot = abre_pdv(m, *request, out);
    }
    if (!slot) return false;
    // The advice is built for the undone record's company (its
    // acquirer, bit 32, and its establishment data, bit 122), whatever
    // company was current when the reversal started.
    m.current_company = slot;
    const std::uint8_t code = txrec::byte(m.undo.main, txrec::trn_code);
    if (!reversible(code)) return false;
    const std::optional<std::uint32_t> number = next_reversal_nsu(m);
    if (!number) {
        // The day has no reversal NSU left: the advice waits in its retry.
        if (reschedule) m.ports.retries->schedule_retry(m, company, nsu, mmdd, m.undo);
        return false;
    }
    char reversal_nsu[16];
    std::snprintf(reversal_nsu, sizeof reversal_nsu, "%06u", *number % 1000000u);
    const std::string undone_nsu = text_of(m.undo, txrec::nsu);
    // The advice carries the reversal's own NSU in bit 11: the host's 0430
    // echoes it and is matched to the reversal's time-out entry by it. The
    // driver header names the undone transaction, the one the host knows.
    const std::string header = txrec::host_header(m.undo.main);
    BuildSources sources = build_sources(m);
    sources.reversal_nsu = reversal_nsu;
    if (montamsg(m, std::string_view("0420"), sources) != 0) return false;
    out.to_host(0, header, m.out);
    if (m.env.console_trace) std::printf("apos o envia_host\n");

    TimeoutEntry e = make_timeout_entry(m.undo.main, m.companies.at(*slot), m.env.clock);
    e.nsu = reversal_nsu;
    e.reversal = 1;
    e.reversed_nsu = undone_nsu;
    m.timeouts.insert(std::move(e));
    // The retry file is written here, not as a step: it must be on disk
    // before the caller rewrites the record that says the sale is undone.
    if (reschedule) m.ports.retries->schedule_retry(m, company, nsu, mmdd, m.undo);
    return true;
}

// Reversals are repeated by the retry scheduler until the host's 0430.
void SchedulerRetries::schedule_retry(Module& m, const std::string& company, const std::string& nsu,
                                      const std::string& mmdd, const TxRecordPair& reversed)
{
    if (m.env.retry == nullptr) return;
    // The retry carries the mark of the sale being reversed, so that it is
    // never applied to another sale under the same NSU.
    std::optional<retry::SaleMark> sale;
    if (txrec::text(reversed.main, txrec::nsu) == nsu) sale = sale_mark_of(reversed);
    const QxStatus rc = retry::QX_SchedulerRetryPrepare(*m.env.retry, company, nsu, mmdd, {}, 30, false, sale);
    if (rc != QX_OK)
        TQ_TRACE_AUDIT(kModuleContext, "Estorno",
                       qx_fmt("Erro:(%s) na QX_SchedulerRetryPrepare", std::string(qx_status_name(rc)).c_str()));
}

void SchedulerRetries::cancel_retry(Module& m, const std::string& company, const std::string& nsu,
                                    const std::string& mmdd)
{
    if (m.env.retry == nullptr) return;
    // A retry that is not registered (already acknowledged) is not an error.
    if (const QxStatus rc = retry::QX_SchedulerRetryCancel(*m.env.retry, company, nsu, mmdd); rc != QX_OK && rc != QX_ENOENT)
        TQ_TRACE_AUDIT(kModuleContext, "Estorno",
                       qx_fmt("Erro:(%s) na QX_SchedulerRetryCancel", std::string(qx_status_name(rc)).c_str()));
}

namespace {

// "1,50" of an amount field (digits, in cents); the text as it stands when
// it is not digits.
std::string amount_text(std::string_view digits)
{
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return "'" + std::string(digits) + "'";
    std::string d(digits.substr(std::min(digits.find_first_not_of('0'), digits.size())));
    if (d.size() < 3) d.insert(0, 3 - d.size(), '0');
    return d.substr(0, d.size() - 2) + "," + d.substr(d.size() - 2);
}

// "Empresa C NSU N data D valor V" of a reversed sale, the amount as the log
// knows it.
std::string reversed_sale(Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd)
{
    TxRecordPair rec;
    std::string amount = "desconhecido (venda fora do log)";
    if (log_read(m, company, nsu, mmdd, rec) == QX_OK) amount = amount_text(txrec::text(rec.main, txrec::amount));
    rec.clear();
    return "Empresa " + company + " NSU " + nsu + " data " + mmdd + " valor " + amount;
}

// Whether an advice of the reversal of (company, NSU, date) still waits for
// the host's 0430.
bool advice_waiting(const Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd)
{
    for (std::size_t i = 0; i < m.timeouts.size(); ++i) {
        const TimeoutEntry& e = m.timeouts.at(i);
        if (e.reversal != 0 && e.reversed_nsu == nsu && e.company == company && e.date == mmdd) return true;
    }
    return false;
}

}  // namespace

void SchedulerRetries::report_ended(Module& m)
{
    if (m.env.retry == nullptr) return;
    // A deleted file is noticed within a minute, not only when it falls due.
    if (const std::int64_t now = m.env.clock.seconds(); now - files_checked_ >= 60) {
        files_checked_ = now;
        m.env.retry->drop_deleted();
    }
    for (const retry::RetryScheduler::LostRetry& l : m.env.retry->take_lost())
        TQ_TRACE_AUDIT(kModuleContext, "Estorno",
                       "Estorno nao mais devido por ninguem (" + l.reason +
                           "): confira com o autorizador e estorne manualmente se devido. " +
                           reversed_sale(m, l.company, l.nsu, l.date) +
                           (l.kept_at.empty() ? std::string(".") : ". Arquivo: " + l.kept_at));
    for (const retry::RetryScheduler::QueuedKey& k : m.env.retry->finished_keys()) {
        if (advice_waiting(m, k.company, k.nsu, k.date)) continue;
        std::string kept;
        const QxStatus st = m.env.retry->abandon(k.company, k.nsu, k.date, kept);
        const std::string sale = reversed_sale(m, k.company, k.nsu, k.date);
        if (st == QX_ENOENT)
            TQ_TRACE_AUDIT(kModuleContext, "Estorno",
                           "Estorno nao mais devido por ninguem (retentativa apagada): confira com o "
                           "autorizador e estorne manualmente se devido. " + sale + ".");
        else
            TQ_TRACE_AUDIT(kModuleContext, "Estorno",
                           "Estorno abandonado sem confirmacao do autorizador apos todas as tentativas: confira com "
                           "o autorizador e estorne manualmente se devido. " + sale +
                               (st == QX_OK ? ". Arquivo: " + kept
                                            : ". Arquivo nao movido (" + std::string(qx_status_name(st)) +
                                                  "): " + m.env.retry->retry_dir()));
    }
}

retry::SaleMark sale_mark_of(const TxRecordPair& rec)
{
    // The fields that tell one sale from another: who, when, what and how much.
    std::string identity;
    for (txrec::Field f : {txrec::terminal, txrec::company, txrec::establishment, txrec::nsu, txrec::date, txrec::time,
                           txrec::trn_code, txrec::amount, txrec::processing_code})
        identity.append(reinterpret_cast<const char*>(rec.main.data() + f.offset), f.width);
    const retry::SaleMark mark =
        retry::sale_mark_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()));
    qx::secure_zero(identity.data(), identity.size());
    return mark;
}

namespace {

// A retry reverses only the sale it was registered for: a retry whose record
// is gone from the log, or whose NSU now names another sale, is set aside
// for the operator and nothing is sent.
int retry_reversal(Module& m, const retry::RetryRecord& rec, std::string_view nsu, std::string_view date)
{
    TxRecordPair found;
    const QxStatus rc = log_read(m, rec.company, nsu, date, found);
    const char* reason = nullptr;
    // The log answers QX_ENOENT for an empty slot and QX_EACCES for an NSU
    // past the end of its file (or a lock it could not get in 15 s: set
    // aside all the same, the operator is told and the file is kept).
    if (rc == QX_ENOENT || rc == QX_EACCES) reason = "o registro da transacao nao esta no log";
    else if (rc == QX_OK && rec.sale && *rec.sale != sale_mark_of(found))
        reason = "o registro do log com este NSU e de outra venda";
    found.clear();
    if (reason != nullptr) {
        if (m.env.retry->set_aside(rec.company, nsu, date, reason) != QX_OK)
            TQ_AUDIT_TEXT(kModuleContext, "Estorno",
                          qx_fmt("Erro ao por de lado a retentativa de %s %.6s %.4s", rec.company.c_str(),
                                 std::string(nsu).c_str(), std::string(date).c_str()));
        return 0;
    }
    // Without a reversal NSU left today the attempt is not made and not
    // counted: it is tried again after the pause.
    Outcome out;
    const bool sent = reversal(m, std::string(nsu), rec.company, std::string(date), false, nullptr, out);
    m.ports.requests->carry_out(m, std::move(out));
    if (!sent && m.reversal_numbers.exhausted()) return QX_CONTINUE;
    return 0;
}

}  // namespace

QxStatus start_retry_scheduler(Module& m)
{
    if (m.env.retry == nullptr) return QX_ENOSYS;
    return retry::QX_SchedulerInicializa(
        *m.env.retry,
        [&m](std::span<const std::uint8_t>, const retry::RetryRecord& rec, std::string_view nsu,
             std::string_view date, int, std::span<std::uint8_t>) {
            // The advice leaves once the lock is released.
            SendsHeld held(m.env.outbox);
            std::lock_guard g(m.lock);
            const int rc = retry_reversal(m, rec, nsu, date);
            clear_after_message(m);
            return rc;
        },
        0);
}

void MudaEstadoTransCancelada(Module& m)
{
    txrec::set_byte(m.cancelled.main, txrec::status, txrec::kStatusCancelled);
    txrec::set_text(m.cancelled.main, txrec::related_nsu, txrec::text(m.current.main, txrec::nsu));
    if (log_rewrite(m, m.cancelled) != QX_OK)
        TQ_AUDIT_TEXT(kModuleContext, "MudaEstadoTransCancelada", "Erro regrava cancel");
}

namespace {

// Rewrites m.current, which says the sale is undone, after its reversal (when
// reverse) is scheduled: the retry file is on disk before the record that
// relies on it, so a crash between the two leaves a record the start-up
// scan still reverses, never an undone sale without its reversal.
void reverse_then_rewrite(Module& m, bool reverse, const std::string& nsu, const std::string& company,
                          const std::string& mmdd, const char* function, const char* rewrite_error, Outcome& out)
{
    // The advice's builder may write into the current record: the record is
    // rewritten as it stood before.
    TxRecordPair updated = m.current;
    if (reverse) (void)reversal(m, nsu, company, mmdd, true, &m.request, out);  // one not sent waits in its retry
    if (log_rewrite(m, updated) != QX_OK) TQ_AUDIT_TEXT(kModuleContext, function, rewrite_error);
    updated.clear();
}

// The record a confirmation or its pending form names, read into the
// current record: its company from the request, its date and NSU from the
// data area. False (nothing to answer) when any of them is not there.
bool confirmed_record(Module& m, Outcome& out, bool normalise, std::string& company, std::string& mmdd,
                      std::string& nsu)
{
    std::optional<std::size_t> slot = request_company(m, out);
    if (!slot || !confirmation_key(m.request, mmdd, nsu, normalise)) return false;
    company = m.companies.at(*slot).code;
    return log_read(m, company, nsu, mmdd, m.current) == QX_OK;
}

}  // namespace

Outcome trata_confirmacao_pdv(Module& m)
{
    Outcome out;
    std::string company, mmdd, nsu;
    if (!confirmed_record(m, out, false, company, mmdd, nsu)) return out;
    if (txrec::byte(m.current.main, txrec::status) != txrec::kStatusAwaitingConfirmation) return out;
    txrec::set_byte(m.current.main, txrec::status, txrec::kStatusFinal);
    if (log_rewrite(m, m.current) != QX_OK)
        TQ_AUDIT_TEXT(kModuleContext, "trata_confirmacao_pdv", "Erro regrava confirmacao");
    send_confirmation(m, "Erro: Falha ao recuperar log que sera cancelado (confirmacao)", out);
    return out;
}

Outcome trata_nao_confirmacao_pdv(Module& m)
{
    Outcome out;
    std::string company, mmdd, nsu;
    if (!confirmed_record(m, out, false, company, mmdd, nsu)) return out;
    if (txrec::byte(m.current.main, txrec::status) != txrec::kStatusAwaitingConfirmation) return out;
    const bool approved = txrec::text(m.current.main, txrec::response_code) == respcode::kOk;
    txrec::set_byte(m.current.main, txrec::status, approved ? txrec::kStatusUndone : txrec::kStatusFinal);
    reverse_then_rewrite(m, approved, nsu, company, mmdd, "trata_nao_confirmacao_pdv", "Erro regrava nao confirmacao",
                         out);
    return out;
}

Outcome TrataConfirmacaoPendencia(Module& m)
{
    Outcome out;
    std::string company, mmdd, nsu;
    if (!confirmed_record(m, out, true, company, mmdd, nsu)) return out;
    const std::uint8_t status = txrec::byte(m.current.main, txrec::status);
    if (status != txrec::kStatusPendingConfirmed && status != txrec::kStatusAwaitingConfirmation) return out;
    txrec::set_byte(m.current.main, txrec::status, txrec::kStatusPendingConfirmed);
    if (log_rewrite(m, m.current) != QX_OK)
        TQ_AUDIT_TEXT(kModuleContext, "TrataConfirmacaoPendencia", "Erro regrava confirmacao");
    send_confirmation(m, "Erro: Falha ao recuperar log que sera cancelado (confirmacao pendencia)", out);
    return out;
}

Outcome DesfazPendencia(Module& m)
{
    Outcome out;
    std::string company, mmdd, nsu;
    if (!confirmed_record(m, out, true, company, mmdd, nsu)) return out;
    const std::uint8_t status = txrec::byte(m.current.main, txrec::status);
    if (status != txrec::kStatusPendingUndone && status != txrec::kStatusAwaitingConfirmation) return out;
    txrec::set_byte(m.current.main, txrec::status, txrec::kStatusPendingUndone);
    reverse_then_rewrite(m, true, nsu, company, mmdd, "DesfazPendencia", "Erro regrava desfaz pendencia", out);
    return out;
}

namespace {

// The newest record of the terminal and company in the company's log of a
// day (MMDD) that is not a terminal opening: from the log index, or, when
// the index cannot vouch for the day, by reading the day backwards.
bool last_of_terminal(Module& m, const std::string& company, const std::string& terminal, const char* mmdd,
                      TxRecordPair& rec)
{
    switch (m.log_index.last_of_terminal(m.log.get(), company, terminal, mmdd, rec.main, rec.extra)) {
    case LogIndex::Found::record:
        return true;
    case LogIndex::Found::none:
        return false;
    case LogIndex::Found::unsure:
        break;
    }
    bool found = false;
    nbibllog::LogSearchPtr s;
    if (nbibllog::QX_LogIniciaBusca(m.log.get(), s, company, "", mmdd, "", true, false) == QX_OK) {
        while (!found && nbibllog::QX_LogLeBusca(s.get(), rec.main, rec.extra) == QX_OK) {
            found = txrec::text(rec.main, txrec::terminal) == terminal &&
                    txrec::text(rec.main, txrec::company) == company &&
                    !passed_over_by_undo(txrec::byte(rec.main, txrec::trn_code));
        }
        (void)nbibllog::QX_LogFinalizaBusca(s);  // ends the search; nothing is left to report
    }
    return found;
}

}  // namespace

Outcome DesfazUltimaTransacao(Module& m)
{
    Outcome out;
    auto refuse = [&m, &out] {
        simple_reply(m.request, m.reply, replyresult::kRefused, replytext::kTrnNotFound, respcode::kNotFound);
        out.reply(m.reply);
        return std::move(out);
    };
    if (!m.log) return refuse();
    const std::string company(m.request.company());
    const std::string terminal(m.request.terminal());
    // Today, then yesterday, newest record first.
    std::tm day = m.env.clock.local();
    TxRecordPair rec;
    bool found = false;
    for (int d = 0; d < 2 && !found; ++d) {
        char mmdd[8];
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", day.tm_mon + 1, day.tm_mday);
        found = last_of_terminal(m, company, terminal, mmdd, rec);
        int dd = day.tm_mday, mm = day.tm_mon + 1, yy = day.tm_year + 1900;
        previous_day(dd, mm, yy);
        day.tm_mday = dd, day.tm_mon = mm - 1, day.tm_year = yy - 1900;
    }
    if (!found) return refuse();
    const std::uint8_t status = txrec::byte(rec.main, txrec::status);
    if (status == txrec::kStatusPending) return out;
    // The sequence is compared as a byte: 255 stored is followed by 0, which
    // a byte plus one never equals (no wrap).
    const bool next_sequence = static_cast<int>(m.request.sequence()) ==
                               static_cast<int>(txrec::byte(rec.main, txrec::pdv_sequence)) + 1;
    if (status == txrec::kStatusAwaitingConfirmation && next_sequence &&
        txrec::byte(rec.main, txrec::module_number) == kModuleNumber) {
        const std::string nsu = text_of(rec, txrec::nsu), date = text_of(rec, txrec::date);
        (void)reversal(m, nsu, company, date, true, &m.request, out);  // one not sent waits in its retry
        m.reply.length = empty_reply(m.request, m.reply, replyresult::kOk);
        out.reply(m.reply);
        txrec::set_byte(rec.main, txrec::status, txrec::kStatusUndone);
        if (log_rewrite(m, rec) != QX_OK) TQ_AUDIT_TEXT(kModuleContext, "DesfazUltimaTransacao", "Erro regrava desfaz");
        return out;
    }
    return refuse();
}

namespace {

// "[Empresa C || NSU Taqel N || Data D || Terminal T || Codigo X]" of a record.
std::string record_names(std::span<const std::uint8_t> main, std::string_view mmdd)
{
    return qx_fmt("[Empresa %s || NSU Taqel %s || Data %.4s || Terminal %s || Codigo %u]",
                  std::string(txrec::text(main, txrec::company)).c_str(),
                  std::string(txrec::text(main, txrec::nsu)).c_str(), std::string(mmdd).c_str(),
                  std::string(txrec::text(main, txrec::terminal)).c_str(),
                  static_cast<unsigned>(txrec::byte(main, txrec::trn_code)));
}

}  // namespace

int startup_scan_rule(Module& m, std::span<std::uint8_t> main, std::span<std::uint8_t>, std::string_view mmdd,
                      std::vector<InDoubtSale>& in_doubt)
{
    if (txrec::byte(main, txrec::module_number) != kModuleNumber) return 0;
    // A record whose fields are not what the module wrote (the file was
    // altered) is reported and left as it is: it neither closes nor feeds
    // the last transactions.
    if (const std::string damage = txrec::record_damage(txrec::text(main, txrec::nsu), main); !damage.empty()) {
        TQ_AUDIT_TEXT(
            kModuleContext, "inicializa",
            qx_fmt("Registro danificado no log [Empresa %s || NSU Taqel %s || Data %.4s]: %s. "
                   "O registro nao foi alterado; confira a transacao.",
                   std::string(txrec::text(main, txrec::company)).c_str(),
                   std::string(txrec::text(main, txrec::nsu)).c_str(), std::string(mmdd).c_str(), damage.c_str()));
        return 0;
    }
    const std::uint8_t status = txrec::byte(main, txrec::status);
    if (status == txrec::kStatusPending) {
        // Its request may have reached the host, which may have approved it:
        // a code that a time-out reverses is reversed once start-up can send
        // (reverse_in_doubt); the record keeps status 1 until then, so that
        // a stop before that finds it again.
        if (reversible(txrec::byte(main, txrec::trn_code))) {
            in_doubt.push_back({std::string(txrec::text(main, txrec::company)), std::string(txrec::text(main, txrec::nsu)),
                                std::string(mmdd.substr(0, 4))});
            return 0;
        }
        txrec::set_text(main, txrec::response_code, respcode::kOk);
        txrec::set_byte(main, txrec::status, txrec::kStatusUndone);
        TQ_AUDIT_TEXT(kModuleContext, "inicializa",
                      "Transacao sem resposta do autorizador no reinicio fechada " + record_names(main, mmdd) +
                          ": status 6, resposta 00 (sem estorno)");
        return nbibllog::kScanRewrite;
    }
    if (feeds_last_transaction(txrec::byte(main, txrec::trn_code)) && (status == txrec::kStatusAwaitingConfirmation || status == txrec::kStatusFinal || status == txrec::kStatus15))
        AtualizaTransacao_bit126(m, main);
    return 0;
}

std::vector<InDoubtSale> startup_log_scan(Module& m)
{
    std::vector<InDoubtSale> in_doubt;
    if (!m.log) return in_doubt;
    std::uint64_t damaged = 0;
    if (const QxStatus rc = nbibllog::QX_LogVarreTudo(m.log.get(), 1,
            [&m, &in_doubt](std::span<std::uint8_t> main, std::span<std::uint8_t> cmp, std::string_view mmdd) {
                const int r = startup_scan_rule(m, main, cmp, mmdd, in_doubt);
                // What is kept in memory about the day starts from this scan.
                if (m.env.records != nullptr) m.env.records->record_stored(main);
                m.log_index.record_inserted(main);
                return r;
            }, nullptr, &damaged);
        rc != QX_OK && rc != QX_ENOENT)
        TQ_AUDIT_TEXT(kModuleContext, "inicializa",
                      qx_fmt("Erro:(%s) na varredura da Log", std::string(qx_status_name(rc)).c_str()));
    // Each one was told by the log; none was closed or reversed.
    if (damaged != 0)
        TQ_TRACE_AUDIT(kModuleContext, "inicializa",
                       qx_fmt("Varredura da Log no reinicio: %llu registros nao conferem com seu valor de verificacao "
                              "e foram deixados como estao (nem fechados nem estornados); confira as transacoes",
                              static_cast<unsigned long long>(damaged)));
    return in_doubt;
}

Outcome reverse_in_doubt(Module& m, const std::vector<InDoubtSale>& in_doubt)
{
    Outcome out;
    std::size_t reversed = 0, waiting = 0, unreadable = 0;
    for (const InDoubtSale& d : in_doubt) {
        TxRecordPair rec;
        if (log_read(m, d.company, d.nsu, d.mmdd, rec) != QX_OK ||
            txrec::byte(rec.main, txrec::status) != txrec::kStatusPending) {
            TQ_AUDIT_TEXT(kModuleContext, "inicializa",
                          qx_fmt("Transacao em duvida no reinicio [Empresa %s || NSU Taqel %s || Data %s]: o "
                                 "registro nao pode ser relido; nada foi enviado. Confira a transacao com o "
                                 "autorizador.",
                                 d.company.c_str(), d.nsu.c_str(), d.mmdd.c_str()));
            ++unreadable;
            clear_after_message(m);
            continue;
        }
        // The advice and its retry first, the status after: a stop between
        // the two finds the record at 1 again and reverses it again, which
        // the host takes as the same advice; the other order could lose it.
        const bool sent = reversal(m, d.nsu, d.company, d.mmdd, true, nullptr, out);
        if (!sent) {
            // Not sent now (its company cannot be opened yet): the retry
            // scheduler sends it later. The retry names this very sale.
            m.ports.retries->schedule_retry(m, d.company, d.nsu, d.mmdd, rec);
            ++waiting;
        }
        txrec::set_byte(rec.main, txrec::status, txrec::kStatusTimedOut);
        const bool rewritten = log_rewrite(m, rec) == QX_OK;
        TQ_AUDIT_TEXT(
            kModuleContext, "inicializa",
            "Transacao em duvida no reinicio " + record_names(rec.main, d.mmdd) +
                (sent ? ": estorno (0420) enviado e agendado" : ": estorno (0420) agendado, nao enviado agora") +
                (rewritten ? "; status 5" : "; ERRO ao regravar o status 5 no log"));
        ++reversed;
        clear_after_message(m);
    }
    if (reversed == 0 && unreadable == 0) return out;
    std::string text = qx_fmt("Reinicio com %zu vendas em duvida (a 0200 pode ter chegado ao autorizador): estorno "
                              "(0420) de cada uma enviado e agendado",
                              reversed + unreadable);
    if (waiting != 0) text += qx_fmt(" (%zu aguardam nova tentativa)", waiting);
    if (unreadable != 0) text += qx_fmt(" (%zu nao relidas do log, sem estorno: confira)", unreadable);
    TQ_TRACE_AUDIT(kModuleContext, "inicializa", text + "; detalhes no audit");
    return out;
}

}  // namespace taq
