#include "pdv/dispatch.h"

#include "servicos/consultation.h"
#include "servicos/pdv_replies.h"
#include "txlog/pending.h"
#include "txlog/txlog.h"

#include "montamsg/montamsg.h"
#include "rot_arqs/trace.h"
#include "pdv/abre_pdv.h"
#include "pdv/opening_request.h"
#include "core/prefixes.h"
#include "pdv/validation.h"

#include <cstdio>
#include <string>

namespace taq {

namespace {

constexpr const char* kDispatchFn = "trata_trn_pdv";
constexpr const char* kParamFn = "ObtemParametro";

void reply(Module& m, Outcome& out, std::uint8_t result, std::string_view text, std::string_view code)
{
    simple_reply(m.request, m.reply, result, text, code);
    out.reply(m.reply);
}

void reply_unavailable(Module& m, Outcome& out)
{
    reply(m, out, replyresult::kUnavailable, replytext::kServiceUnavailable, respcode::kUnavailable);
}

// The chip data decoded for this request holds card data: wiped whatever
// way the request ends.
struct ChipGuard {
    ChipResult chip{};
    ~ChipGuard() { chip.clear(); }
};

// The record's fields known from the request header.
void fill_record_from_request(Module& m)
{
    std::span<std::uint8_t> rec(m.current.main);
    txrec::set_text(rec, txrec::terminal, m.request.terminal());
    txrec::set_text(rec, txrec::pdv_channel, m.request.channel());
    txrec::set_byte(rec, txrec::pdv_sequence, m.request.sequence());
    txrec::set_u16(rec, txrec::header_version, m.request.header_version());
    txrec::set_text(rec, txrec::company, m.request.company());
    txrec::set_byte(rec, txrec::module_number, static_cast<std::uint8_t>(kModuleNumber));
    txrec::set_byte(rec, txrec::status, txrec::kStatusPending);
}

// The card number (masked) and the card's product into the record, with
// the switch's product entry of the product and the card's BIN range.
void record_card_and_product(Module& m, const CompanySlot& slot)
{
    txrec::set_card_number(m.current.main, m.ctx.card_data.view());
    if (!slot.tables) return;
    FixedText<19> number;
    card_number(m.ctx.card_data.view(), number);
    std::optional<ProductMatch> match =
        find_card_product(*slot.tables, number.view(), m.ctx.card_type.view(), RangeWalk::record);
    number.reset();
    if (!match) return;
    std::string_view product = slot.tables->products.record(match->product);
    std::string_view code = product.substr(0, 3);
    std::string_view name = product.size() > 3 ? product.substr(3, 30) : std::string_view{};
    txrec::set_text(m.current.extra, txrec::product_code, code);
    txrec::set_text(m.current.extra, txrec::product_name, name);
    if (m.ports.products == nullptr) return;
    const std::string_view range = slot.tables->ranges.record(match->range);
    auto bound = [&range](std::size_t at) {
        std::string_view b = range.size() > at ? range.substr(at, 10) : std::string_view{};
        return b.substr(0, b.find(' '));
    };
    txrec::set_bytes(m.current.main, txrec::product_entry, m.ports.products->product_entry(code, bound(3), bound(13)));
}

// The earlier transaction of a cancellation or completion, in the log of
// the request's company.
class LogLookup final : public ReferredTransactionLookup {
public:
    explicit LogLookup(Module& m) : m_(m) {}
    int find(TransactionContext& ctx, std::string& text) override
    {
        if (!m_.current_company || *m_.current_company >= m_.companies.size()) {
            text.assign(replytext::kDocumentMissing);
            return 0;
        }
        const CompanySlot& slot = m_.companies.at(*m_.current_company);
        const std::string estab = slot.establishment ? slot.establishment->code15 : std::string();
        return find_referred_transaction(m_.log.get(), slot.code, estab, m_.env.clock, ctx, m_.current,
                                         m_.cancelled, text, &m_.log_index);
    }

private:
    Module& m_;
};

// Hold the request back until the company's opening completes.
void hold_back(Module& m, std::size_t slot, Outcome& out)
{
    const CompanySlot& s = m.companies.at(slot);
    if (m.request.subtype() == pdvsubtype::kFunctions && PositionalFields(m.request).at(1) == "31" &&
        loadstate::loading(s.load_state)) {
        reply(m, out, replyresult::kRefused, replytext::kLoadInProgress, respcode::kCompanyRefused);
        return;
    }
    (void)park_current_request(m, slot, out);   // a full table answers the request itself
}

}  // namespace

int read_encrypted_card_block(Module& m)
{
    consulta::EncryptedCardBlock block;
    const int rc = consulta::read_blcrp(m.request, 0, block);
    if (rc == 0) m.ctx.encrypted_block.set(block.block.view());
    block.clear();
    // A request without the prefix has nothing to read.
    return rc < 0 ? 0 : rc;
}

int ObtemParametro(Module& m, ChipResult& chip, std::uint8_t& reported, std::string& message)
{
    reported = 0;
    message.clear();
    m.ctx.clear();
    chip.clear();
    const std::uint8_t subtype = m.request.subtype();
    PegaPrefixos(m.request, subtype, m.ctx, chip_data_parser(chip));
    // The client version lives in the context: read after it was cleared.
    read_client_version(m.request, m.ctx.client);
    // A record that is an administrative text header ("Adm:...") brings the
    // values of bit-48 subfields 013, 002 and 021; a binary PDV record never
    // matches, and they stay empty.
    if (consulta::AdmHeader adm; consulta::read_adm_header(std::span(m.request.data.data(), m.request.length), adm)) {
        m.ctx.adm_sf013.set(adm.sf013);
        m.ctx.adm_sf002.set(adm.sf002);
        m.ctx.adm_sf021.set(adm.sf021);
    }

    if (const int f = read_encrypted_card_block(m); f != 0)
        TQ_TRACE_AUDIT(kModuleContext, kParamFn, qx_fmt("Falha '%d' ao pegar dados encriptados", f));

    if (m.ctx.chip_denied) {
        TQ_TRACE_AUDIT(kModuleContext, kParamFn, "Transacao EMV negada; ver prefixo DPCHIP");
        message.assign(replytext::kDenied);
        return 0;
    }

    LogLookup lookup(m);
    const ValidatorEnv env{m.env.clock, &lookup};
    return validate_request(m.request, m.ctx, env, reported, message);
}

int ObtemParametro(Module& m, std::uint8_t& reported, std::string& message)
{
    ChipGuard g;
    return ObtemParametro(m, g.chip, reported, message);
}

namespace {

// The company of the request, ready to serve it: opened on its first
// request, held back while its opening is under way. None when the request
// was answered or held back here.
std::optional<std::size_t> company_ready(Module& m, Outcome& out)
{
    const std::string code(m.request.company());
    std::optional<std::size_t> found = m.companies.find(code);
    const int state = found ? m.companies.at(*found).state : kCompanyNew;
    if (!found || state == kCompanyNew) {
        std::optional<std::size_t> opened = abre_pdv(m, m.request, out);
        if (!opened) {
            reply(m, out, replyresult::kRefused, replytext::kNoConfiguration, respcode::kCompanyRefused);
            return std::nullopt;
        }
        // Its opening could not be sent (message, log or time-out table):
        // no answer would ever release a request held back for it.
        if (m.companies.at(*opened).state == kCompanyOpeningNeeded) {
            reply(m, out, replyresult::kRefused, replytext::kBadCompanyCode, respcode::kCompanyRefused);
            return std::nullopt;
        }
        hold_back(m, *opened, out);
        return std::nullopt;
    }
    if (state == kCompanyOpeningNeeded || state == kCompanyReopenDue) {
        if (!solicita_abertura(m, *found, m.request, out)) {
            reply(m, out, replyresult::kRefused, replytext::kBadCompanyCode, respcode::kCompanyRefused);
            return std::nullopt;
        }
        hold_back(m, *found, out);
        return std::nullopt;
    }
    if (state == kCompanyOpeningSent) {
        hold_back(m, *found, out);
        return std::nullopt;
    }
    // The company serves the request.
    CompanySlot& s = m.companies.at(*found);
    s.header_version = m.request.header_version();
    m.current_company = found;
    if (s.establishment) txrec::set_text(m.current.main, txrec::establishment, s.establishment->code15);
    return found;
}

// The chip decided offline: no authorization from here.
bool decided_offline(const TransactionContext& ctx)
{
    auto offline = [](char d) { return d == '0' || d == '1'; };
    return offline(ctx.offline_decision1) || offline(ctx.offline_decision2);
}

// A validated transaction to the host: the message (the record keeps the
// validation's transaction code, by which cancellations and completions
// look the original up), the card and its product into the record, the log
// (which assigns the NSU and writes it, the date and the time into the
// record and the message), the time-out entry with the company's host
// time-out, and the message with "00" and the NSU as driver header.
void send_to_host(Module& m, std::size_t slot, std::uint8_t reported, const ChipResult& chip, Outcome& out)
{
    txrec::set_byte(m.current.main, txrec::trn_code, m.ctx.trn_code);
    BuildSources sources = build_sources(m);
    sources.chip = &chip;
    if (const int r = montamsg(m, reported, sources); r != 0) {
        const Refusal refusal = refusal_for(static_cast<std::uint16_t>(r));
        reply(m, out, replyresult::kRefused, refusal.text, refusal.code);
        return;
    }
    record_card_and_product(m, m.companies.at(slot));
    static constexpr PendingTexts kTexts{kDispatchFn, "Erro na gravacao da Log [1]", "Erro insere timeout",
                                         "Erro regrava log"};
    if (send_pending(m, slot, out, kTexts, &m.ctx) != PendingSend::sent) {
        reply_unavailable(m, out);
        return;
    }
    if (m.env.console_trace) {
        std::fputs("apos o envia_host\n", stdout);
        std::fflush(stdout);
    }
}

}  // namespace

Outcome trata_trn_pdv(Module& m)
{
    Outcome out;
    m.current.clear();
    fill_record_from_request(m);
    const std::optional<std::size_t> slot = company_ready(m, out);
    if (!slot) return out;

    // The request's fields.
    ChipGuard guard;
    std::uint8_t reported = 0;
    std::string message;
    if (!ObtemParametro(m, guard.chip, reported, message)) {
        reply(m, out, replyresult::kRefused, message,
              m.ctx.chip_denied ? respcode::kConfigRefused : respcode::kDataRefused);
        return out;
    }
    // A forced table load goes out as the company's opening; its answer
    // follows the load. One that cannot start is refused with its text.
    if (reported == trncode::kForcedLoad) {
        if (!EnviaCargaForcada(m, message, out)) reply(m, out, replyresult::kRefused, message, respcode::kDataRefused);
        return out;
    }
    // The card and the transaction against the company's tables.
    std::string rc;
    if (!ValidaTransacao(m.ctx, m.companies.at(*slot), m.env.clock, message, rc)) {
        reply(m, out, replyresult::kRefused, message, rc);
        return out;
    }
    // The card consultation answers itself.
    if (reported == trncode::kCardConsultation) {
        out.add(m.ports.bins->consulta_bins(m));
        return out;
    }
    if (decided_offline(m.ctx)) {
        TQ_TRACE_AUDIT(kModuleContext, kDispatchFn, "Trn offline negada");
        reply(m, out, replyresult::kRefused, replytext::kOfflineDenied, respcode::kNotFound);
        return out;
    }
    send_to_host(m, *slot, reported, guard.chip, out);
    return out;
}

}  // namespace taq
