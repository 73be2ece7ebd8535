#include "lifecycle/opening.h"

#include "servicos/pdv_replies.h"
#include "qx_bytes.h"
#include "core/txlog.h"

#include "montamsg/montamsg.h"
#include "rot_arqs/trace.h"
#include "pdv/abre_pdv.h"
#include "lifecycle/lifecycle.h"
#include "core/prefixes.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace taq {

namespace {

// MMDD of the local day `days` after today (the calendar's own leap years).
std::string date_after(const std::tm& today, int days)
{
    std::tm t{};
    t.tm_year = today.tm_year;
    t.tm_mon = today.tm_mon;
    t.tm_mday = today.tm_mday + days;
    t.tm_hour = 12;  // clear of any daylight-saving change
    t.tm_isdst = -1;
    std::mktime(&t);
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d", t.tm_mon + 1, t.tm_mday);
    return b;
}

}  // namespace

std::string opening_configuration_item(const EmpresaCnfRecord& cnf, const std::tm& today)
{
    const auto& b = cnf.bytes();
    std::string item(reinterpret_cast<const char*>(b.data() + 28), 72);
    // Offsets 88-91 of the file: a number of days when the fourth byte is 0.
    if (b[91] == 0) {
        int days = 0;
        for (std::size_t i = 88; i < 91 && b[i] >= '0' && b[i] <= '9'; ++i) days = days * 10 + (b[i] - '0');
        item.replace(88 - 28, 4, date_after(today, days));
    }
    for (std::size_t off : {std::size_t{16}, std::size_t{512}, std::size_t{514}})
        item.append(reinterpret_cast<const char*>(b.data() + off), 2);
    item.append(reinterpret_cast<const char*>(b.data() + 516), 3);
    return item;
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

void terminal_service(Module& m)
{
    const std::uint8_t subtype = m.request.subtype();
    std::optional<std::size_t> slot = m.companies.find(m.request.company());
    const bool was_open = slot && m.companies.at(*slot).state == kCompanyOpen;
    if (!slot || m.companies.at(*slot).state == kCompanyOpeningNeeded) slot = abre_pdv(m, m.request);
    if (!slot) {
        if (subtype == 1) {
            simple_reply(m.request, m.reply, 255, "Nao existe conf.", "S5");
            send_reply(m.env.pdv, m.reply);
        }
        return;
    }
    if (subtype == 3) {
        if (find_prefix(m.request, "SolicitaCarga") && was_open) {
            m.ports.bins->send_bin_list(m, *slot);
            m.ports.emv->write_emv_files(m, *slot);
        }
        return;
    }
    if (subtype != 1) return;
    const CompanySlot& s = m.companies.at(*slot);
    if (!s.config || !s.config->registro) {
        simple_reply(m.request, m.reply, 255, "Nao existe conf.", "S5");
        send_reply(m.env.pdv, m.reply);
        return;
    }
    // Header: the request's first 28 bytes, result 0, offsets 16-17 zero;
    // then 'D' "Terminal Aberto" and 'C' with the configuration.
    std::uint8_t* r = m.reply.data.data();
    std::memcpy(r, m.request.data.data(), 28);
    r[pdvrec::kType] = 0;
    r[16] = 0;
    r[17] = 0;
    std::size_t pos = pdvrec::kArea;
    const std::string_view text = "Terminal Aberto";
    r[pos++] = static_cast<std::uint8_t>(text.size() + 1);
    r[pos++] = pdvrec::kTagDisplay;
    std::memcpy(r + pos, text.data(), text.size());
    pos += text.size();
    const std::string item = opening_configuration_item(*s.config->registro, m.env.clock.local());
    r[pos++] = static_cast<std::uint8_t>(item.size() + 1);
    r[pos++] = 'C';
    std::memcpy(r + pos, item.data(), item.size());
    pos += item.size();
    const std::size_t area = pos - pdvrec::kArea;
    qx::put_le16(r + pdvrec::kAreaLength, static_cast<std::uint16_t>(area));
    m.reply.length = pos;
    send_reply(m.env.pdv, m.reply);
}

bool EnviaCargaForcada(Module& m, std::string& message)
{
    m.ctx.trn_code = trncode::kForcedLoad;
    if (!m.current_company) {
        message = "Cod.estab inval.";
        return false;
    }
    CompanySlot& slot = m.companies.at(*m.current_company);
    if (slot.establishment && slot.establishment->load_block == 1) {
        TQ_AUDIT_TEXT(kModuleContext, "EnviaCargaForcada", "Carga forcada bloqueada na configuracao");
        message = "Carga forcada bloqueada";
        return false;
    }
    if (slot.load_state == loadstate::kNotOpened || slot.load_state == loadstate::kSetupPages ||
        slot.load_state == loadstate::kInsurancePages) {
        message = "Carga em Andamento";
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
        simple_reply(m.request, m.reply, 131, "Servico indisp.", "S0");
        send_reply(m.env.pdv, m.reply);
        return 1;
    }
    return 0;
}

void opening_completion(Module& m, std::size_t slot)
{
    // The PIN pads' EMV files are checked against the company's tables at
    // every opening: a pair damaged or left half-published is rebuilt.
    if (m.companies.at(slot).tables) m.ports.emv->write_emv_files(m, slot);
    m.companies.at(slot).state = kCompanyOpen;
    const std::string company = m.companies.at(slot).code;
    std::size_t i = 0;
    while (i < m.parked.size()) {
        ParkedRequest& e = m.parked.at(i);
        if (e.company != company || !e.holds_request()) {
            ++i;
            continue;
        }
        m.request.clear();
        const std::size_t n = std::min(e.request.size(), m.request.data.size());
        std::memcpy(m.request.data.data(), e.request.data(), n);
        m.request.length = static_cast<std::uint16_t>(n);
        m.request.taken = m.env.clock.local();
        m.parked.remove(i);
        m.ports.requests->transaction(m);
        // Each request leaves the shared buffers as a fresh one finds them.
        m.request.clear();
        m.reply.clear();
        m.ctx.clear();
        m.current.clear();
        m.out.clear();
    }
}

void reopen_company(Module& m, std::size_t slot)
{
    m.companies.at(slot).state = kCompanyReopenDue;
    const std::string company = m.companies.at(slot).code;
    for (std::size_t i = 0; i < m.parked.size(); ++i) {
        ParkedRequest& e = m.parked.at(i);
        if (e.company != company || !e.holds_request()) continue;
        m.request.clear();
        const std::size_t n = std::min(e.request.size(), m.request.data.size());
        std::memcpy(m.request.data.data(), e.request.data(), n);
        m.request.length = static_cast<std::uint16_t>(n);
        e.release();
        simple_reply(m.request, m.reply, 131, "Servico indisp.", "S0");
        send_reply(m.env.pdv, m.reply);
        m.request.clear();
    }
}

}  // namespace taq
