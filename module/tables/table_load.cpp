/*
 * Runs a company's table load from the host as a state machine kept in the company slot's
 * load_state. PegaCodTabela reads the table code of the opening answer and announces a load. Each
 * answer to a 0800 then reaches TrataResp0800, which starts the load, parses the indicator and
 * data that PegaNumCarga and PegaDadosTabelas stored in the slot's work area, and asks for the
 * next page through SolicitaCargaTabelas. Setup pages accumulate in load_buffer and are parsed
 * once; insurance pages are parsed as each answer comes; publish_load writes, checks and renames
 * the table file. succeed, fail, denied and expire settle the load, answer whichever terminal
 * waits for it and post follow-up events in the Outcome.
 */
#include "tables/table_load.h"

#include "txlog/pending.h"
#include "txlog/txlog.h"
#include "montamsg/montamsg.h"
#include "qx_bytes.h"
#include "qx_file.h"
#include "rot_arqs/trace.h"
#include "servicos/pdv_replies.h"
#include "tables/company_tables.h"
#include "tables/emv_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

namespace taq {

namespace {

namespace ct = company_tables;

// "%.8s" prints at most the first 8 characters of the company code.
std::string with_company(const char* text, const std::string& code)
{
    return qx_fmt("%s - empresa: [%.8s]", text, code.c_str());
}

std::string tables_dir(const std::string& code)
{
    // Only the first 8 characters of the code name the directory, matching the "%.8s" of the log
    // texts.
    return "config/valmoro/" + code.substr(0, 8);
}

std::string temp_path(const std::string& code)
{
    // A load is written here first and renamed over the company's table file only once it has been
    // checked; recover_interrupted_load deals with a copy left behind.
    return tables_dir(code) + "/valmoro.tmp";
}



// The page number of a page indicator (its characters 8-10), or -1.
int page_number(std::string_view indicator)
{
    // Needs at least 10 characters, then reads positions 7 to 9 as three decimal digits. An
    // indicator whose characters 8-10 are "012" gives 12; a non-digit anywhere among them gives
    // -1.
    if (indicator.size() < 10) return -1;
    int n = 0;
    for (char c : indicator.substr(7, 3)) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A reply to the terminal of a load's record: its header with the result,
// the text and the code.
void reply_to_record(Module& m, Outcome& out, const CompanySlot& slot, const TxRecordPair& rec,
                     std::uint8_t result, std::string_view text, std::string_view code)
{
    PdvRequest req;
    req.clear();
    // The header is built from the load's record with result 0, and the request length is set to
    // kArea; simple_reply then adds the result, the text and the code.
    record_reply_header(rec.main, slot.header_version, slot.code, 0, req.data.data());
    req.length = pdvrec::kArea;
    m.reply.clear();
    simple_reply(req, m.reply, result, text, code);
    out.reply(m.reply);
}

// A forced load: the flag of the company, or the code of the load's record
// (the flag does not outlive the building of an opening for a company that
// has no setup record yet).
bool forced(const CompanySlot& s, const TxRecordPair& rec)
{
    return s.forced_load != 0 || txrec::byte(rec.main, txrec::trn_code) == trncode::kForcedLoad;
}

void wipe_keys(std::vector<std::string>& keys)
{
    // Each key is zeroed in place before the vector drops it, so the key bytes do not stay in
    // released memory.
    for (std::string& k : keys) qx::secure_zero(k.data(), k.size());
    keys.clear();
}

void release_buffer(CompanySlot& s)
{
    // The setup data is zeroed before the buffer is freed. A null or empty buffer is only reset.
    if (s.load_buffer && !s.load_buffer->empty()) qx::secure_zero(s.load_buffer->data(), s.load_buffer->size());
    s.load_buffer.reset();
}

}  // namespace

bool product_enabled_for_company(ProductService* products, std::string_view company, std::string_view product)
{
    // A null product service makes every product count as enabled.
    return products == nullptr || products->product_enabled(company, product);
}

emv::EmvRequest emv_request_for(const CompanySlot& s, const std::tm& today, ProductService* products)
{
    emv::EmvRequest req;
    req.company = s.code;
    req.disable_aid_discard = s.disable_aid_discard;
    // The lambda captures the service pointer, so that pointer must stay valid for as long as the
    // request's callback can be called.
    req.product_enabled = [products](std::string_view company, std::string_view product) {
        return product_enabled_for_company(products, company, product);
    };
    req.today = today;
    return req;
}

int write_company_emv_files(Module& m, std::size_t slot)
{
    // Builds the request from the company slot, the clock's local time and the product service,
    // and returns GeraParametrosEmv's result unchanged.
    return emv::GeraParametrosEmv(emv_request_for(m.companies.at(slot), m.env.clock.local(), m.ports.products));
}

LeftoverLoad recover_interrupted_load(const std::string& code)
{
    static constexpr const char* kFn = "abre_pdv";
    const std::string temp = temp_path(code);
    // With no temporary file there is nothing to recover (kNone). A file that loads as tables is
    // completed by renaming it over the table file (kCompleted). One that fails to load is renamed
    // aside with ".invalido" appended (kSetAside). A failed rename in either case gives kStuck,
    // and the company keeps its previous tables.
    if (!qx::path_exists(temp)) return LeftoverLoad::kNone;
    CompanyTables probe;
    const TablesLoadResult r = load_company_tables(temp, probe);
    if (r.ok) {
        const std::string final_path = ct::tables_path("", code);
        if (::rename(temp.c_str(), final_path.c_str()) != 0) {
            TQ_TRACE_AUDIT(
                kModuleContext, kFn,
                qx_fmt("Erro: carga interrompida da empresa [%.8s] nao concluida: %s nao pode ser renomeado para "
                       "%s; a empresa segue com as tabelas anteriores",
                       code.c_str(), temp.c_str(), final_path.c_str()));
            return LeftoverLoad::kStuck;
        }
        // The directory is synced after the rename, as publish_load also does after its own
        // rename.
        qx::sync_directory(tables_dir(code));
        TQ_TRACE_AUDIT(
            kModuleContext, kFn,
            qx_fmt("Carga de tabelas interrompida concluida - empresa: [%.8s]: valmoro.tmp valido publicado como "
                   "valmoro.ini",
                   code.c_str()));
        return LeftoverLoad::kCompleted;
    }
    const std::string aside = temp + ".invalido";
    if (::rename(temp.c_str(), aside.c_str()) != 0) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       qx_fmt("Erro: %s nao confere (%s) e nao pode ser posto de lado; remover o arquivo", temp.c_str(),
                              r.error.c_str()));
        return LeftoverLoad::kStuck;
    }
    TQ_TRACE_AUDIT(
        kModuleContext, kFn,
        qx_fmt("Erro: valmoro.tmp da empresa [%.8s] nao confere (%s); posto de lado como %s, a empresa segue "
               "com valmoro.ini",
               code.c_str(), r.error.c_str(), aside.c_str()));
    return LeftoverLoad::kSetAside;
}

void TableLoad::PegaCodTabela(Module& m, std::size_t slot, std::string_view value, const TxRecordPair& record)
{
    static constexpr const char* kFn = "PegaCodTabela";
    CompanySlot& s = m.companies.at(slot);
    // Only a company not yet opened, or idle, takes a table code; a code arriving during a load or
    // after a failure is ignored.
    if (s.load_state != loadstate::kNotOpened && s.load_state != loadstate::kIdle) return;
    // A configured load block applies only when the company already has tables and the load is not
    // forced. A company without tables always takes the load.
    if (s.tables && !forced(s, record) && s.establishment && s.establishment->load_block != 0) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       with_company("Solicitacao de carga do autorizador bloqueada na configuracao", s.code));
        return;
    }
    s.load_state = loadstate::kIdle;
    int code = -1;
    // Only 1 to 8 decimal digits are converted, which keeps stoi within int; anything else, an
    // empty value included, leaves -1. So "07" gives 7 and a load, "0" means the tables are
    // current, and "16" or "A1" are invalid.
    if (!value.empty() && value.size() <= 8 && value.find_first_not_of("0123456789") == std::string_view::npos)
        code = std::stoi(std::string(value));
    work(s).announced = code;
    work(s).terminal_waits = false;   // no terminal waits for a load not yet started
    // Codes 1 to 15 announce a load; reset first clears whatever an earlier load left, including
    // its temporary file.
    if (code >= 1 && code <= 15) {
        reset(s);
        s.load_state = loadstate::kAnnounced;
        return;
    }
    TQ_TRACE_AUDIT(kModuleContext, kFn,
                   with_company(code == 0 ? "Tabela ja atualizada" : "Codigo de tabela invalido", s.code));
    // A company without tables ends in kFailed; a company with tables stays kIdle on them.
    if (!s.tables) s.load_state = loadstate::kFailed;
}

void TableLoad::PegaNumCarga(Module& m, std::size_t slot, std::string_view value)
{
    static constexpr const char* kFn = "PegaNumCarga";
    CompanySlot& s = m.companies.at(slot);
    // Page indicators count only while pages are being received.
    if (s.load_state != loadstate::kSetupPages && s.load_state != loadstate::kInsurancePages) return;
    Work& w = work(s);
    // more_pages is set as soon as an indicator arrives, even one that is refused below.
    w.more_pages = true;
    const int page = page_number(value);
    if (page < 0) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Numero de pagina invalido");
        w.page_refused = true;
        return;
    }
    // With no stored indicator the expected page is 1; otherwise it is one past the stored page.
    // After an indicator for page 4 only page 5 is accepted, and both a repeat and a skip are
    // refused.
    const int stored = s.page_indicator.empty() ? 0 : page_number(s.page_indicator);
    if (page != stored + 1) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Numero de pagina incorreto");
        w.page_refused = true;
        return;
    }
    // Only the first 10 characters are stored, which is the part page_number reads.
    s.page_indicator = std::string(value.substr(0, 10));
}

void TableLoad::PegaDadosTabelas(Module& m, std::size_t slot, int bit, std::string_view value)
{
    static constexpr const char* kFn = "PegaDadosTabelas";
    (void)bit;
    CompanySlot& s = m.companies.at(slot);
    // Before the company is opened, the field carries the working keys of the opening answer
    // rather than table data.
    if (s.load_state == loadstate::kNotOpened) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Pegar as Chaves Criptograficas WK");
        PegaWorkingKey(m, slot, value);
        return;
    }
    if (s.load_state != loadstate::kSetupPages && s.load_state != loadstate::kInsurancePages) return;
    // The tables directory is created for the temporary file; if that fails, the load fails.
    if (qx::make_dirs(tables_dir(s.code)) != QX_OK) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Erro: Problema ao criar arquivo temporario na carga de tabelas");
        s.load_state = loadstate::kFailed;
        return;
    }
    Work& w = work(s);
    if (s.load_state == loadstate::kSetupPages) {
        const std::size_t held = s.load_buffer ? s.load_buffer->size() : 0;
        // The limit counts the setup data already accumulated, this page's data so far and the new
        // field, so the load can never grow past kMaxSetupData. Exceeding it fails the load with
        // the allocation message.
        if (held + w.page_setup.size() + value.size() > kMaxSetupData) {
            TQ_TRACE_AUDIT(kModuleContext, kFn, "Erro: Falha ao alocar memoria para a carga de tabelas");
            s.load_state = loadstate::kFailed;
            return;
        }
        w.page_setup.append(value);
    } else {
        // Each insurance field is kept as a page of its own for cargaTabelaSeguro.
        w.page_insurance.emplace_back(value);
    }
}

void TableLoad::PegaWorkingKey(Module& m, std::size_t slot, std::string_view value)
{
    static constexpr const char* kFn = "PegaWorkingKey";
    CompanySlot& s = m.companies.at(slot);
    // Keys are taken only from the opening answer, while the company is not yet opened.
    if (s.load_state != loadstate::kNotOpened) return;
    WorkingKeysResult r = parse_working_keys(value);
    TQ_TRACE_AUDIT(kModuleContext, kFn, qx_fmt("Qtde de reg Chave Cripto Nao Tratado (%d)", r.not_handled));
    TQ_TRACE_AUDIT(kModuleContext, kFn, qx_fmt("Qtde de reg Chave Cripto Invalido (%d)", r.invalid));
    if (r.dropped > 0)
        TQ_TRACE_AUDIT(
            kModuleContext, kFn,
            qx_fmt("Qtde de reg Chave Cripto descartado: tabela com %zu chaves (%d)", kMaxWorkingKeys, r.dropped));
    // An answer with no valid key leaves the current keys in place.
    if (r.kept.empty()) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Nao Atualizou a Tabela de Chaves Criptograficas");
        return;
    }
    // The old keys are zeroed before the new ones replace them.
    wipe_keys(s.working_keys);
    s.working_keys = std::move(r.kept);
}

int TableLoad::SolicitaCargaTabelas(Module& m, std::size_t slot, const TxRecordPair& from, Outcome& out)
{
    static constexpr const char* kFn = "SolicitaCargaTabelas";
    // The page work is reset before each request, so the answer's indicator and data start empty.
    work(m.companies.at(slot)).new_page();
    // The current record and context are rebuilt from the record that led here, copying its
    // terminal, channel, sequence and header version.
    m.current.clear();
    m.ctx.clear();
    std::span<std::uint8_t> rec(m.current.main);
    {
        const CompanySlot& s = m.companies.at(slot);
        txrec::set_text(rec, txrec::terminal, txrec::text(from.main, txrec::terminal));
        txrec::set_text(rec, txrec::pdv_channel, txrec::text(from.main, txrec::pdv_channel));
        txrec::set_byte(rec, txrec::pdv_sequence, txrec::byte(from.main, txrec::pdv_sequence));
        txrec::set_u16(rec, txrec::header_version, txrec::get_u16(from.main, txrec::header_version));
        txrec::set_byte(rec, txrec::module_number, kModuleNumber);
        // A load page is answered like the opening that leads to it (an
        // 0810, and an expired one re-opens the company); the pages of a
        // forced load keep its code, which tells whom to answer at the end.
        const std::uint8_t code = forced(s, from) ? trncode::kForcedLoad : trncode::kOpening;
        txrec::set_byte(rec, txrec::trn_code, code);
        m.ctx.trn_code = code;
        // The company's configured 15-digit establishment code is used when there is one;
        // otherwise the code from the incoming record is used.
        const std::string establishment = s.establishment ? s.establishment->code15
                                                          : std::string(txrec::text(from.main, txrec::establishment));
        txrec::set_text(rec, txrec::establishment, establishment);
    }
    m.current_company = slot;
    // montamsg builds the 0800 from m.current for the company set just above; a nonzero result is
    // returned unchanged.
    if (const int r = montamsg(m, "0800"); r != 0) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, qx_fmt("Erro: Solicita carga de tabelas 0800 (%d)", r));
        return r;
    }
    // The built record is marked pending, tagged with the company code and handed to send_pending.
    // The function returns 0 when it was sent and -1 otherwise.
    txrec::set_byte(rec, txrec::status, txrec::kStatusPending);
    txrec::set_text(rec, txrec::company, m.companies.at(slot).code);
    static constexpr PendingTexts kTexts{kFn, "Erro na gravacao da Log [2]", "Erro insere timeout",
                                         "Erro na regrava da Log [2]"};
    return send_pending(m, slot, out, kTexts) == PendingSend::sent ? 0 : -1;
}

Outcome TableLoad::start(Module& m, std::size_t slot, const TxRecordPair& from)
{
    Outcome out;
    CompanySlot& s = m.companies.at(slot);
    // A buffer left by an earlier load is released before the first page is requested.
    release_buffer(s);
    s.load_state = loadstate::kSetupPages;
    // If the first request cannot be sent, the load fails at once and no wait display goes out.
    if (SolicitaCargaTabelas(m, slot, from, out) != 0) {
        fail(m, slot, from, replytext::kLoadFailed, out);
        return out;
    }
    // A display while the pages come, not an answer: no response block. The
    // terminal's answer (or, for a forced load, the load's outcome) follows.
    const CompanySlot& now = m.companies.at(slot);
    m.reply.clear();
    record_reply_header(from.main, now.header_version, now.code, replyresult::kOk, m.reply.data.data());
    const std::string_view wait = replytext::kLoadWait;
    std::size_t pos = pdvrec::kArea;
    // The display entry is a length byte counting the tag and the text, then the tag, then the
    // text; the area length runs from kArea to the end. A 20-character text gives a length byte of
    // 21 and an area of 22 bytes.
    m.reply.data[pos++] = static_cast<std::uint8_t>(wait.size() + 1);
    m.reply.data[pos++] = pdvrec::kTagDisplay;
    std::memcpy(m.reply.data.data() + pos, wait.data(), wait.size());
    pos += wait.size();
    qx::put_le16(m.reply.data, pdvrec::kAreaLength, static_cast<std::uint16_t>(pos - pdvrec::kArea));
    m.reply.length = pos;
    out.reply(m.reply);
    // During the company's opening the terminal waits for the load: it gets
    // the load's outcome should the load fail. A load announced to an open
    // company's terminal follows the answer that terminal already had.
    work(now).terminal_waits = now.state != kCompanyOpen;
    return out;
}

void TableLoad::next_page(Module& m, std::size_t slot, const TxRecordPair& record, Outcome& out)
{
    if (SolicitaCargaTabelas(m, slot, record, out) != 0) fail(m, slot, record, replytext::kLoadFailed, out);
}

void TableLoad::reset(CompanySlot& s)
{
    // load_state is left as it is; every caller sets it afterwards.
    s.page_indicator.clear();
    release_buffer(s);
    Work& w = work(s);
    w.tables.clear();
    w.new_page();
    w.refused_in_row = 0;
    w.terminal_waits = false;
    ::unlink(temp_path(s.code).c_str());
}

// Returns false only for an answer that belongs neither to a load nor to a forced load, leaving
// that answer to the caller; every other answer is consumed here.
bool TableLoad::TrataResp0800(Module& m, std::size_t slot, const TxRecordPair& record, Outcome& out)
{
    static constexpr const char* kFn = "TrataResp0800";
    CompanySlot& s = m.companies.at(slot);
    Work& w = work(s);
    switch (s.load_state) {
    case loadstate::kAnnounced:
        out.add(start(m, slot, record));
        return true;
    case loadstate::kSetupPages:
    case loadstate::kInsurancePages: {
        if (w.page_refused) {
            // The page is asked for again with the old indicator; its data
            // is dropped.
            if (++w.refused_in_row >= kMaxRefusedPages) {
                TQ_TRACE_AUDIT(kModuleContext, kFn,
                               qx_fmt("Erro: Pagina recusada %d vezes seguidas", w.refused_in_row));
                fail(m, slot, record, replytext::kLoadFailed, out);
            } else {
                next_page(m, slot, record, out);
            }
            return true;
        }
        // refused_in_row counts refusals in a row: an accepted page sets it back to 0, and the
        // kMaxRefusedPages-th consecutive refusal fails the load.
        w.refused_in_row = 0;
        // Setup pages are only appended here; the buffer is created on the first accepted page.
        if (s.load_state == loadstate::kSetupPages) {
            if (!s.load_buffer) s.load_buffer = std::make_unique<std::vector<std::uint8_t>>();
            s.load_buffer->insert(s.load_buffer->end(), w.page_setup.begin(), w.page_setup.end());
            // The last setup page, one whose answer carried no indicator, triggers a single parse
            // of all the data. The buffer is zeroed and freed whether or not that parse succeeds.
            if (!w.more_pages) {
                const std::string_view all(reinterpret_cast<const char*>(s.load_buffer->data()), s.load_buffer->size());
                const std::string error = ProcessaTabelaSetup(all, w.tables);
                release_buffer(s);
                if (!error.empty()) {
                    TQ_TRACE_AUDIT(kModuleContext, "ProcessaTabelaSetup", error);
                    fail(m, slot, record, replytext::kLoadFailed, out);
                    return true;
                }
                // Clearing the indicator restarts the page numbering at 1 for the insurance pages.
                s.page_indicator.clear();
                s.load_state = loadstate::kInsurancePages;
            }
            // A request follows both a middle setup page and the last one; after the last, it asks
            // for the first insurance page.
            next_page(m, slot, record, out);
            return true;
        }
        // Insurance pages are parsed as each answer comes in, and the first error fails the load.
        for (const std::string& page : w.page_insurance) {
            const std::string error = cargaTabelaSeguro(page, w.tables);
            if (!error.empty()) {
                TQ_TRACE_AUDIT(kModuleContext, "cargaTabelaSeguro", error);
                fail(m, slot, record, replytext::kLoadFailed, out);
                return true;
            }
        }
        if (w.more_pages) {
            next_page(m, slot, record, out);
            return true;
        }
        // After the last insurance page the load is closed. The state goes to kIdle before
        // publishing, and fail turns it into kFailed if publishing does not complete.
        s.page_indicator.clear();
        s.load_state = loadstate::kIdle;
        std::unique_ptr<CompanyTables> tables;
        std::string outcome;
        if (EncerraCargaTabelas(m, slot, tables, outcome) != 1) {
            fail(m, slot, record, outcome, out);
            return true;
        }
        succeed(m, slot, record, std::move(tables), out);
        return true;
    }
    case loadstate::kFailed:
        fail(m, slot, record, replytext::kLoadFailed, out);
        return true;
    case loadstate::kNotOpened:
    case loadstate::kIdle: {
        // A forced load whose opening answer started nothing: state 0 means
        // the answer carried no table code at all.
        if (!forced(s, record)) return false;
        s.forced_load = 0;
        // kIdle with announced 0 means the host reported the tables as current. kIdle with any
        // other code means that code was invalid, and kNotOpened means no table code came at all.
        const bool current = s.load_state == loadstate::kIdle && w.announced == 0;
        w.announced = -1;
        if (current) {
            reply_to_record(m, out, s, record, replyresult::kOk, replytext::kTablesCurrent, respcode::kOk);
        } else {
            const std::string why{s.load_state == loadstate::kIdle ? replytext::kTableCodeInvalid
                                                                   : replytext::kLoadNotAnnounced};
            TQ_TRACE_AUDIT(kModuleContext, kFn,
                           with_company(qx_fmt("Carga forcada sem carga de tabelas: %s", why.c_str()).c_str(), s.code));
            reply_to_record(m, out, s, record, replyresult::kRefused, why, respcode::kOk);
        }
        return true;
    }
    default:
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Erro: Estado de carga inesperado");
        fail(m, slot, record, replytext::kLoadUnexpectedState, out);
        return true;
    }
}

Outcome TableLoad::denied(Module& m, std::size_t slot, const TxRecordPair& record, std::string_view code)
{
    Outcome out;
    static constexpr const char* kFn = "TrataResp0800";
    CompanySlot& s = m.companies.at(slot);
    const std::string company = s.code;
    // Only the first two characters of the host's code are logged and sent on.
    const std::string code2(code.substr(0, 2));
    if (loadstate::loading(s.load_state)) {
        const char* kind = s.load_state == loadstate::kInsurancePages ? "seguro" : "setup";
        // The page logged is the one being asked for: page 1 for the first request, otherwise one
        // past the stored indicator, with a missing or unreadable indicator counted as 0.
        const int page = s.load_state == loadstate::kAnnounced ? 1 : std::max(0, page_number(s.page_indicator)) + 1;
        TQ_TRACE_AUDIT(
            kModuleContext, kFn,
            qx_fmt("Erro: carga de tabelas negada pelo autorizador (codigo %s) na pagina %03d de %s - empresa: "
                   "[%.8s]; as tabelas anteriores continuam em uso",
                   code2.c_str(), page, kind, company.c_str()));
    } else {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       qx_fmt("Erro: abertura negada pelo autorizador (codigo %s) - empresa: [%.8s]", code2.c_str(),
                              company.c_str()));
    }
    // Both are read before reset, which clears terminal_waits.
    const bool answer = forced(s, record);
    const bool waits = work(s).terminal_waits;
    // Only a load in progress is reset, but the state becomes kFailed in every case.
    if (loadstate::loading(s.load_state)) reset(s);
    s.forced_load = 0;
    s.load_state = loadstate::kFailed;
    if (answer) reply_to_record(m, out, m.companies.at(slot), record, replyresult::kRefused, replytext::kLoadDenied, code2);
    else if (waits) answer_waiting_terminal(m, slot, record, replytext::kLoadDenied, code2, out);
    // Refused by the host: the company opens again later; the requests
    // waiting for this opening are told the service is unavailable.
    out.add(ReopenCompany{slot});
    return out;
}

Outcome TableLoad::expire(Module& m, std::size_t slot, const TxRecordPair& record)
{
    Outcome out;
    CompanySlot& s = m.companies.at(slot);
    const int state = s.load_state;
    // Read before reset, which clears terminal_waits.
    const bool waits = work(s).terminal_waits;
    // Only a load in progress is undone; in any other state load_state stays as it was.
    if (state == loadstate::kAnnounced || state == loadstate::kSetupPages || state == loadstate::kInsurancePages) {
        reset(s);
        s.load_state = loadstate::kFailed;
        TQ_TRACE_AUDIT(kModuleContext, "TrataResp0800",
                       with_company("Carga de tabelas com falha: sem resposta do autorizador", s.code));
    }
    // A forced load answers its own record; otherwise a terminal that waits for the load gets the
    // failure.
    if (forced(s, record)) {
        s.forced_load = 0;
        reply_to_record(m, out, s, record, replyresult::kRefused, replytext::kLoadFailed, respcode::kOk);
    } else if (waits) {
        answer_waiting_terminal(m, slot, record, replytext::kLoadFailed, respcode::kOk, out);
    }
    return out;
}

int TableLoad::EncerraCargaTabelas(Module& m, std::size_t slot, std::unique_ptr<CompanyTables>& out,
                                   std::string& outcome)
{
    const CompanySlot& s = m.companies.at(slot);
    const std::tm now = m.env.clock.local();
    Work& w = work(s);
    // publish_load's result is returned, and the accumulated tables are cleared whatever that
    // result is.
    const int complete = publish_load(s.code, w.tables, now, emv_request_for(s, now, m.ports.products), out, outcome);
    w.tables.clear();
    return complete;
}

int publish_load(const std::string& code, LoadTables& load, const std::tm& now, const emv::EmvRequest& emv,
                 std::unique_ptr<CompanyTables>& out, std::string& outcome)
{
    static constexpr const char* kFn = "EncerraCargaTabelas";
    static constexpr const char* kNotClosed = "Erro: Nao foi possivel encerrar carga";
    // outcome starts as the generic failure text and becomes kLoadNotSaved only when the written
    // file cannot be read back into memory.
    outcome = replytext::kLoadFailed;
    // The counters and the load time go into the writer before the completeness check; a write
    // error here ends the load with 0.
    if (write_closing_keys(load, now) != QX_OK) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Erro: Problema ao gravar na log");
        TQ_TRACE_AUDIT(kModuleContext, kFn, kNotClosed);
        return 0;
    }
    // Any kind still missing ends the load; the log line lists the missing markers after the
    // company code.
    const std::string missing = missing_kinds(load.counts);
    if (!missing.empty()) {
        const std::string text = qx_fmt("Erro: Tabela incompleta (%.8s)", code.c_str()) + missing;
        TQ_TRACE_AUDIT(kModuleContext, kFn, text);
        TQ_TRACE(kModuleContext, kFn, text);
        TQ_TRACE_AUDIT(kModuleContext, kFn, kNotClosed);
        return 0;
    }
    // The temporary file is written (flushed and renamed into its own name by
    // the writer), then read back and checked like any load of the file.
    const std::string temp = temp_path(code);
    // give_up logs its text, removes the temporary file so that recover_interrupted_load will not
    // find it, and returns 0.
    auto give_up = [&temp](const std::string& why) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, why);
        ::unlink(temp.c_str());
        return 0;
    };
    if (const QxStatus st = load.writer.write(temp); st != QX_OK) {
        TQ_TRACE_AUDIT(
            kModuleContext, kFn,
            qx_fmt("Erro: Problema ao gravar o arquivo de tabelas (%s)", std::string(qx_status_name(st)).c_str()));
        return give_up(kNotClosed);
    }
    // nothrow new makes an allocation failure a failed load instead of an exception.
    std::unique_ptr<CompanyTables> fresh(new (std::nothrow) CompanyTables());
    if (!fresh) {
        outcome = replytext::kLoadNotSaved;
        return give_up("Erro: Nao foi possivel salvar as tabelas na memoria");
    }
    // The file is read back by the same loader the company uses, so a file that loader refuses is
    // never published.
    if (const TablesLoadResult r = load_company_tables(temp, *fresh); !r.ok) {
        // The tables as the company would take them cannot be had.
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Erro: Arquivo de tabelas gravado nao confere: " + r.error);
        outcome = replytext::kLoadNotSaved;
        return give_up("Erro: Nao foi possivel salvar as tabelas na memoria");
    }
    // The EMV content is built from the checked file before anything is
    // published: tables the PIN pads cannot take fail the load here.
    emv::EmvRequest from_load = emv;
    // The EMV content is built from the temporary file, while publish_emv_content below gets the
    // caller's request unchanged.
    from_load.source = temp;
    emv::EmvContent content;
    if (const int rc = emv::build_emv_content(from_load, content); rc != 0)
        return give_up(qx_fmt("Erro: Problema ao gerar arquivo EMV (%d)", rc));
    const std::string final_path = ct::tables_path("", code);
    // The rename replaces the previous table file in one step. If it fails, the previous file
    // stays and the temporary one is removed.
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       qx_fmt("Erro: Nao foi possivel renomear %s para %s", temp.c_str(), final_path.c_str()));
        return give_up(kNotClosed);
    }
    qx::sync_directory(tables_dir(code));
    // The tables are in place; their EMV files follow. A pair that cannot be
    // published stays as it was and is rebuilt at the company's next opening.
    if (const int rc = emv::publish_emv_content(emv, content); rc != 0) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, qx_fmt("Erro: Problema ao gerar arquivo EMV (%d)", rc));
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       qx_fmt("Erro: arquivos EMV da empresa [%.8s] nao publicados com as tabelas novas; ficam os "
                              "anteriores ate a proxima abertura da empresa",
                              code.c_str()));
    }
    // The tables reach the caller only after the file is in place; a return of 1 means the load is
    // complete.
    out = std::move(fresh);
    return 1;
}

void TableLoad::succeed(Module& m, std::size_t slot, const TxRecordPair& record, std::unique_ptr<CompanyTables> tables,
                        Outcome& out)
{
    CompanySlot& s = m.companies.at(slot);
    // Installing the tables replaces whatever tables the slot held before.
    s.tables = std::move(tables);
    work(s).terminal_waits = false;
    TQ_TRACE_AUDIT(kModuleContext, "TrataResp0800", with_company("Carga de tabelas concluida", s.code));
    if (forced(s, record)) {
        s.forced_load = 0;
        reply_to_record(m, out, s, record, replyresult::kOk, replytext::kLoadOk, respcode::kOk);
    }
    // SendBinList and then CompanyOpened are posted, in that order, after any forced-load reply.
    out.add(SendBinList{slot});
    out.add(CompanyOpened{slot});
}

void TableLoad::fail(Module& m, std::size_t slot, const TxRecordPair& record, std::string_view outcome,
                     Outcome& out)
{
    CompanySlot& s = m.companies.at(slot);
    // Read before reset, which clears terminal_waits.
    const bool waits = work(s).terminal_waits;
    reset(s);
    s.load_state = loadstate::kFailed;
    TQ_TRACE_AUDIT(kModuleContext, "TrataResp0800",
                   with_company(("Carga de tabelas com falha: " + std::string(outcome)).c_str(), s.code));
    const bool answer = forced(s, record);
    s.forced_load = 0;
    // A forced load answers its own record with the outcome; otherwise a terminal that waits for
    // the load gets it.
    if (answer) reply_to_record(m, out, s, record, replyresult::kRefused, outcome, respcode::kOk);
    else if (waits) answer_waiting_terminal(m, slot, record, outcome, respcode::kOk, out);
    // A load that fails while the company opens fails the opening: the
    // requests waiting for it are told the service is unavailable, the next
    // one opens the company again and the host announces its tables again.
    // A forced load of an open company leaves it open on its tables.
    if (m.companies.at(slot).state != kCompanyOpen) out.add(ReopenCompany{slot});
}

void TableLoad::answer_waiting_terminal(Module& m, std::size_t slot, const TxRecordPair& record,
                                        std::string_view outcome, std::string_view code, Outcome& out)
{
    // The load was announced by the answer to the company's opening, and its
    // terminal was shown "Aguarde processamento": the load's outcome is the
    // one answer that terminal still gets. When it holds a request parked
    // behind the opening (the sale that opened the company), the outcome
    // answers that request, with its own header, and the entry is emptied so
    // that the re-opening does not answer it a second time; a refusal of a
    // transaction never carries "00" ("S0": the company opens again). With
    // nothing parked (the opening came with its terminal opening, already
    // answered "Terminal Aberto"), the outcome goes on the load's record.
    const CompanySlot& s = m.companies.at(slot);
    // The parked entry is looked up by the company code and the terminal of the load's record.
    const std::optional<std::size_t> i = m.parked.find(s.code, txrec::text(record.main, txrec::terminal));
    if (!i || !m.parked.at(*i).holds_request()) {
        reply_to_record(m, out, s, record, replyresult::kRefused, outcome, code);
        return;
    }
    ParkedRequest& e = m.parked.at(*i);
    PdvRequest req;
    req.clear();
    // The parked request is copied up to the reply request's capacity, and its length is set to
    // the number of bytes copied.
    const std::size_t n = std::min(e.request.size(), req.data.size());
    std::memcpy(req.data.data(), e.request.data(), n);
    req.length = static_cast<std::uint16_t>(n);
    e.release();
    m.reply.clear();
    simple_reply(req, m.reply, replyresult::kRefused, outcome, code == respcode::kOk ? respcode::kUnavailable : code);
    out.reply(m.reply);
}

}  // namespace taq
