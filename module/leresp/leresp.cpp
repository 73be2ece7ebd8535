#include "leresp/leresp.h"

#include "txlog/txlog.h"
#include "qx_bytes.h"

#include "montamsg/montamsg.h"
#include "qx_file.h"
#include "rot_arqs/trace.h"
#include "rot_aux/console.h"
#include "servicos/service_blocks.h"
#include "montamsg/last_transaction.h"
#include "servicos/pdv_replies.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

namespace taq {

namespace {

constexpr const char* kFn = "trata_msg_host";

// What the operator is told when the answered record could not be rewritten
// in the transaction log. The wording is the one operators and their tools
// know, though the write that failed is the log's, not the audit file's.
constexpr std::string_view kRecordRewriteFailed = "Erro ao gravar audit. ";

// ---------------------------------------------------------------------------
// Dispatch table

enum class Final { Resp0800, Resp0200, Resp400, Advice, Resp600, Resp0100, Resp0220 };

struct ResponseType {
    const char* type;
    Final final;
    std::initializer_list<int> bits;
};

const ResponseType kResponseTypes[] = {
    {"0810", Final::Resp0800, {1, 3, 7, 11, 12, 13, 32, 39, 41, 42, 62, 63, 70, 71, 81, 122, 127}},
    {"0210", Final::Resp0200, {1, 3, 4, 7, 11, 12, 13, 23, 32, 38, 39, 41, 42, 49, 55, 58, 62, 63, 71, 123, 127}},
    {"0510", Final::Resp0200, {1, 3, 7, 11, 12, 13, 23, 32, 39, 41, 42, 55, 58, 62, 63, 71, 123, 127}},
    {"0410", Final::Resp400, {1, 3, 4, 7, 11, 12, 13, 32, 39, 41, 42, 49, 55, 58, 62, 63, 71, 90, 123, 127}},
    {"0430", Final::Advice, {1, 3, 4, 7, 11, 12, 13, 32, 39, 41, 42, 49, 58, 90, 127}},
    {"0600", Final::Resp600, {1, 3, 7, 11, 12, 13, 32, 41, 42, 90, 125, 127}},
    {"0110", Final::Resp0100, {1, 3, 7, 11, 12, 13, 23, 32, 39, 41, 42, 48, 49, 55, 58, 62, 71, 123, 127}},
    {"0230", Final::Resp0220, {1, 3, 4, 7, 11, 12, 13, 32, 39, 41, 42, 49, 55, 58, 62, 71, 127}},
};

// ---------------------------------------------------------------------------
// The response work area of one message

struct ResponseWork {
    const ResponseType* type = nullptr;
    ReceivedFields fields;
    std::string code;           // bit 39
    std::string display;        // its display text
    std::string time, date;     // bits 12, 13
    std::string terminal;       // bit 41
    std::string establishment;  // bit 42
    std::string authorization;  // bit 38, at most 6
    std::string chip_response;  // bit 55
    std::string host_nsu;       // bit 127
    PrintBuffer print;
    std::string optional1, optional2;  // bit 63, tags 035 and 036
    bool receipt = false;
    // An approval's receipt was received but cannot be printed (its first
    // line is wider than the PDV): the approval is answered without it.
    bool receipt_unusable = false;
    // The 0600's referenced transaction (bit 125) and its NSU as looked up.
    TxRecordPair referenced;
    std::string referenced_nsu;
    bool referenced_found = false;
    std::string answer_code;

    // The table load that takes the parts of a load's answers, and what the
    // message leads to.
    TableLoad* load = nullptr;
    Outcome out;

    // The pending transaction.
    TimeoutEntry entry;
    std::optional<std::size_t> entry_index;
    TxRecordPair record;
    std::optional<std::size_t> slot;

    ~ResponseWork() { wipe(); }
    void wipe()
    {
        for (std::string* s : {&code, &display, &time, &date, &terminal, &establishment, &authorization,
                               &chip_response, &host_nsu, &optional1, &optional2, &answer_code, &referenced_nsu}) {
            qx::secure_zero(s->data(), s->size());
            s->clear();
        }
        print.clear();
        referenced.clear();
        record.clear();
    }
};

std::string cut(std::string_view v, std::size_t n)
{
    return std::string(v.substr(0, n));
}

std::string right_aligned(std::string_view v, std::size_t width, char fill = '0')
{
    if (v.size() >= width) return std::string(v.substr(v.size() - width));
    return std::string(width - v.size(), fill) + std::string(v);
}

std::string trim_trailing(std::string_view v)
{
    std::size_t n = v.size();
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\0')) --n;
    return std::string(v.substr(0, n));
}

bool same_establishment(std::string_view a, std::string_view b)
{
    return cut(a, 15) == cut(b, 15);
}

// The receipt width of the PDV from the company configuration (the 32-bit
// word at offset 18 shifted right by 9, low 8 bits); 0 when unknown.
unsigned receipt_width(const CompanySlot& slot)
{
    if (!slot.config || !slot.config->registro) return 0;
    std::optional<std::uint32_t> w = slot.config->registro->hex_word();
    return w ? ((*w >> 9) & 0xFF) : 0;
}

// ---------------------------------------------------------------------------
// Per-bit handlers

void receipt_bit(Module& m, ResponseWork& w, std::string_view field)
{
    const bool preauth = w.type->final == Final::Resp0100;
    const CompanySlot* slot = w.slot ? &m.companies.at(*w.slot) : nullptr;
    if (w.code != respcode::kOk) {
        w.display = cut(field.empty() ? field : field.substr(1), 50);
        w.print.clear();
        return;
    }
    if (slot == nullptr) return;
    const unsigned width = receipt_width(*slot);
    std::string_view text;
    if (!field.empty() && field[0] == 'F') text = field.substr(1);
    const EmpresaCnfRecord* cnf = slot->config ? slot->config->registro.get() : nullptr;

    if (preauth) {
        w.receipt = true;
        const std::size_t column = width < 38 ? 20 : 38;
        std::string out;
        if (cnf != nullptr) {
            for (std::size_t i = 0; i < cnf->receipt_line_count(); ++i) {
                out += cut(cnf->receipt_line(i), column);
                out += '@';
            }
        }
        out += text;
        w.display = out;
        return;
    }
    // A width of 0 could hold no line: no receipt can be printed. The
    // approval is still answered, without the receipt, so that the PDV is
    // not left waiting for an answer the host has given.
    const std::string_view first = text.substr(0, text.find('@'));
    if (width == 0 || first.size() > width) {
        w.receipt_unusable = true;
        TQ_TRACE_AUDIT(
            kModuleContext, kFn,
            qx_fmt("Recibo ignorado: primeira linha de %zu colunas para largura %u do PDV", first.size(), width));
        return;
    }
    w.receipt = true;
    const std::size_t column = width < 38 ? 20 : 38;
    if (cnf != nullptr) {
        for (std::size_t i = 0; i < cnf->receipt_line_count(); ++i)
            w.print.append(pdvrec::kTagReceiptLine, cut(cnf->receipt_line(i), column), m.env.console_trace);
    }
    w.print.append(pdvrec::kTagReceiptLine, "", m.env.console_trace);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = text.find('@', pos);
        const std::size_t line_end = at == std::string_view::npos ? text.size() : at;
        std::size_t p = pos;
        do {
            const std::size_t n = std::min<std::size_t>(width, line_end - p);
            w.print.append(pdvrec::kTagReceiptLine, text.substr(p, n), m.env.console_trace);
            p += n;
        } while (p < line_end);
        pos = line_end + 1;
    }
}

void optional_receipt_bit(ResponseWork& w, std::string_view field)
{
    if (w.code != respcode::kOk) return;
    std::size_t pos = 0;
    while (pos + 6 <= field.size()) {
        const std::string_view tag_text = field.substr(pos, 3), len_text = field.substr(pos + 3, 3);
        if (tag_text.find_first_not_of("0123456789") != std::string_view::npos ||
            len_text.find_first_not_of("0123456789") != std::string_view::npos)
            return;
        const int tag = std::stoi(std::string(tag_text));
        const std::size_t len = static_cast<std::size_t>(std::stoi(std::string(len_text)));
        pos += 6;
        const std::string_view value = field.substr(pos, std::min(len, field.size() - pos));
        if (tag == 35) w.optional1 = cut(value, 39);
        else if (tag == 36) w.optional2 = cut(value, 39);
        else TQ_TRACE_AUDIT(kModuleContext, kFn, qx_fmt("Tag %03d desconhecida, conteudo desconsiderado", tag));
        pos += value.size();
    }
}

// The 0600's referenced transaction (bit 125, with bits 13 and 42).
void referenced_bit(Module& m, ResponseWork& w, std::string_view field)
{
    std::string digits(field);
    const std::size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "" : digits.substr(nz);
    if (digits.size() > 6) digits = digits.substr(digits.size() - 6);
    const std::string nsu = right_aligned(digits, 6);
    w.referenced_nsu = nsu;
    w.referenced_found = false;
    w.answer_code = querycode::kNotFound;
    if (!m.log) return;
    const std::string date = cut(w.fields.text(13), 4);
    if (nbibllog::QX_LogLeCacheViaEstab(m.log.get(), w.fields.text(42), w.referenced.main, w.referenced.extra, nsu,
                                        date) != QX_OK)
        return;
    w.referenced_found = true;
    if (!same_establishment(txrec::text(w.referenced.main, txrec::establishment), w.fields.text(42))) return;
    switch (txrec::byte(w.referenced.main, txrec::status)) {
    case txrec::kStatusPending:
        w.answer_code = querycode::kPending;
        TQ_TRACE(kModuleContext, "PegaCodigoResp600", "Existe transacao Valmoro pendente.");
        break;
    case txrec::kStatusAwaitingConfirmation:
        w.answer_code = querycode::kAwaitingConfirmation;
        TQ_TRACE(kModuleContext, "PegaCodigoResp600", "Existe transacao Valmoro pendente.");
        break;
    case txrec::kStatusTimedOut:
    case txrec::kStatusUndone:
    case txrec::kStatusPendingUndone:
    case txrec::kStatusCancelled: w.answer_code = querycode::kUndone; break;
    case txrec::kStatusPendingConfirmed: w.answer_code = respcode::kOk; break;
    default: w.answer_code = cut(txrec::text(w.referenced.main, txrec::response_code), 2); break;
    }
}

void run_bit(Module& m, ResponseWork& w, int bit)
{
    const std::string_view v = w.fields.text(bit);
    switch (bit) {
    case 39:
        w.code = cut(v, 2);
        w.display = response_text(w.code);
        break;
    case 12: w.time = cut(v, 6); break;
    case 13: w.date = cut(v, 4); break;
    case 41: w.terminal = cut(v, 8); break;
    case 42: w.establishment = cut(v, 15); break;
    case 38:
        if (w.type->final == Final::Resp0200 || w.type->final == Final::Resp400) w.authorization = cut(v, 6);
        break;
    case 55: w.chip_response = cut(v, 999); break;
    case 127: w.host_nsu = std::string(v); break;
    case 62:
    case 123:
        if (w.type->final != Final::Resp0800) receipt_bit(m, w, v);
        else if (w.slot) w.load->PegaDadosTabelas(m, *w.slot, bit, v);
        break;
    case 63:
        if (w.type->final != Final::Resp0800) optional_receipt_bit(w, v);
        else if (w.slot) w.load->PegaDadosTabelas(m, *w.slot, bit, v);
        break;
    case 71:
        if (w.slot) w.load->PegaCodTabela(m, *w.slot, v, w.record);
        break;
    case 81:
        if (w.slot) w.load->PegaNumCarga(m, *w.slot, v);
        break;
    case 125: referenced_bit(m, w, v); break;
    default: break;  // accepted and ignored
    }
}

// ---------------------------------------------------------------------------
// The PDV reply of the final handlers

class ReplyWriter {
public:
    explicit ReplyWriter(PdvReply& r) : r_(r) {}
    std::size_t pos = pdvrec::kArea;
    bool item(std::uint8_t tag, std::string_view data)
    {
        if (data.size() + 1 > 255 || pos + 2 + data.size() > r_.data.size()) return false;
        r_.data[pos++] = static_cast<std::uint8_t>(data.size() + 1);
        r_.data[pos++] = tag;
        std::memcpy(r_.data.data() + pos, data.data(), data.size());
        pos += data.size();
        return true;
    }
    bool raw(std::span<const std::uint8_t> entries)
    {
        if (entries.empty()) return true;
        if (pos + entries.size() > r_.data.size()) return false;
        std::memcpy(r_.data.data() + pos, entries.data(), entries.size());
        pos += entries.size();
        return true;
    }
    void finish()
    {
        const std::size_t area = pos - pdvrec::kArea;
        qx::put_le16(r_.data.data() + pdvrec::kAreaLength, static_cast<std::uint16_t>(area));
        r_.length = pos;
    }

private:
    PdvReply& r_;
};

std::string record_key_text(const TxRecordPair& rec)
{
    return qx_fmt("[Empresa %.8s || NSU Taqel %.6s || Data %.4s || Hora %.6s]",
                  std::string(txrec::text(rec.main, txrec::company)).c_str(),
                  std::string(txrec::text(rec.main, txrec::nsu)).c_str(),
                  std::string(txrec::text(rec.main, txrec::date)).c_str(),
                  std::string(txrec::text(rec.main, txrec::time)).c_str());
}

void write_header(Module& m, const CompanySlot& slot, const TxRecordPair& rec, std::uint8_t result)
{
    record_reply_header(rec.main, slot.header_version, slot.code, result, m.reply.data.data());
}

std::uint8_t result_byte(std::string_view code)
{
    if (code.size() == 2 && code[0] >= '0' && code[0] <= '9' && code[1] >= '0' && code[1] <= '9')
        return static_cast<std::uint8_t>((code[0] - '0') * 10 + (code[1] - '0'));
    return replyresult::kRefused;
}

// The 85 value bytes of the 'H' item.
std::string response_item(const ResponseWork& w, const TxRecordPair& rec, bool short_form)
{
    std::string h(85, '0');
    auto put = [&h](std::size_t off, std::string_view v) { h.replace(off, v.size(), v); };
    put(0, cut(w.code, 2));
    if (short_form) put(2, cut(w.date, 4));
    else put(2, cut(txrec::text(rec.main, txrec::date), 4));
    put(6, cut(w.time, 6));
    put(12, right_aligned(cut(w.host_nsu, 9), 9));
    if (!short_form) {
        put(21, cut(w.establishment, 15));
        put(36, right_aligned(w.authorization, 6));
        const std::uint8_t code = txrec::byte(rec.main, txrec::trn_code);
        if (answer_names_cancelled(code)) {
            put(42, right_aligned(cut(txrec::text(rec.main, txrec::cancelled_host_nsu), 9), 9));
            std::string ten;
            for (const std::uint8_t c : txrec::bytes(rec.main, txrec::cancelled_datetime))
                ten.push_back(c == 0 ? '0' : static_cast<char>(c));
            put(51, ten);
        }
    }
    std::string product = trim_trailing(txrec::text(rec.extra, txrec::product_name));
    if (product.empty()) product = "VALMORO";
    product.resize(16, ' ');
    put(61, product);
    put(77, right_aligned(txrec::text(rec.main, txrec::nsu), 6));
    put(83, qx_fmt("%02i", kModuleNumber));
    return h;
}

void remove_entry(Module& m, ResponseWork& w)
{
    if (!w.entry_index) return;
    // The index may have moved if other entries were removed meanwhile.
    if (auto i = m.timeouts.find_nsu(w.entry.nsu, w.entry.establishment)) m.timeouts.remove(*i);
    w.entry_index.reset();
}

// Room the reply keeps after the receipt for the items that follow it: the
// 'H' response item, the chip response "R11" (up to 999 characters of chip
// data and a second-generation tag list in a long entry), the 'Z' item and the
// "Q004" block.
constexpr std::size_t kRoomAfterReceipt = (2 + 85) + (4 + 1140) + (2 + 12) + 16;

// Common part of the final handlers 0200, 0100, 0220 and 400, up to the
// record: builds the reply and puts the answer into the record. True when
// the record took the answer (it is to be rewritten, and the reply sent by
// final_answer_sent).
bool final_answer(Module& m, ResponseWork& w)
{
    if (!w.slot) return false;
    TxRecordPair& rec = w.record;
    if (txrec::byte(rec.main, txrec::status) != txrec::kStatusPending) {
        remove_entry(m, w);
        return false;
    }
    const Final f = w.type->final;
    // An approval that came without a receipt is not answered here. Its
    // time-out entry stays, so that the time-out path answers the PDV and
    // reverses the authorization instead of leaving it approved at the host
    // unknown to the PDV. One whose receipt came but cannot be printed is
    // answered without it.
    if (f != Final::Resp0220 && w.code == respcode::kOk && !w.receipt && !w.receipt_unusable) return false;
    remove_entry(m, w);

    CompanySlot& slot = m.companies.at(*w.slot);
    m.reply.clear();
    write_header(m, slot, rec, result_byte(w.code));
    ReplyWriter out(m.reply);
    const bool short_form = f == Final::Resp0100 || f == Final::Resp0220;
    const std::uint8_t display_tag = short_form && w.display.find('@') != std::string::npos ? pdvrec::kTagDisplayLines : pdvrec::kTagDisplay;
    out.item(display_tag, cut(w.display, 254));

    if (f == Final::Resp0200 || f == Final::Resp400) {
        const std::string trailer = std::string(31, ' ') + "(Taqel)";
        // The optional texts go only with a receipt the PDV can print.
        const bool optional = w.receipt && (!w.optional1.empty() || !w.optional2.empty());
        const std::size_t start = out.pos;
        bool fits = out.raw(w.print.bytes());
        if (optional) {
            if (!w.optional1.empty()) fits = fits && out.item(pdvrec::kTagReceiptLine, w.optional1);
            fits = fits && out.item(pdvrec::kTagReceiptLine, trailer) && out.item(pdvrec::kTagCopySeparator, "") && out.raw(w.print.bytes());
            if (!w.optional2.empty()) fits = fits && out.item(pdvrec::kTagReceiptLine, w.optional2);
        }
        fits = fits && out.item(pdvrec::kTagReceiptLine, trailer);
        // The items that follow the receipt must fit as well; a receipt that
        // leaves them no room is left out whole, never cut.
        if (!fits || out.pos + kRoomAfterReceipt > m.reply.data.size()) {
            TQ_TRACE_AUDIT(kModuleContext, kFn,
                           qx_fmt("Recibo de %zu bytes nao cabe na resposta ao PDV; resposta enviada sem recibo ",
                                  out.pos - start) +
                               record_key_text(rec));
            qx::secure_zero(m.reply.data.data() + start, out.pos - start);
            out.pos = start;
            out.item(pdvrec::kTagReceiptLine, trailer);
        }
    }
    const std::string h = response_item(w, rec, short_form);
    out.item(pdvrec::kTagResponse, h);
    out.finish();
    if (f == Final::Resp0100 && w.receipt) add_q018(m.reply, 1, w.display);

    if (f == Final::Resp0200 && w.entry.chip && sends_chip_response(txrec::byte(rec.main, txrec::trn_code))) {
        std::optional<std::string_view> tags;
        if (slot.tables && slot.tables->tags_2nd.count() > 0) tags = slot.tables->tags_2nd.record(0);
        add_r11(m.reply, w.code, w.chip_response, tags);
    }
    if (f == Final::Resp0200 || f == Final::Resp400) {
        ReplyWriter z(m.reply);
        z.pos = m.reply.length;
        const std::string zdata = cut(txrec::text(rec.main, txrec::date), 4) +
                                  right_aligned(txrec::text(rec.main, txrec::nsu), 6) + qx_fmt("%02i", kModuleNumber);
        z.item(pdvrec::kTagTransactionKey, zdata);
        z.finish();
    }
    if (f != Final::Resp400 && w.code != respcode::kOk) add_q004(m.reply, kQ004OriginHost, w.code);

    // The record takes the answer.
    std::uint8_t status = txrec::kStatusFinal;
    const std::uint8_t code = txrec::byte(rec.main, txrec::trn_code);
    // An approved enrollment is final; other approvals wait for the PDV's
    // confirmation.
    if (f == Final::Resp0200 && w.code == respcode::kOk && !has_kind(code, TrnKind::kEnrollment))
        status = txrec::kStatusAwaitingConfirmation;
    if (f == Final::Resp400 && w.code == respcode::kOk) status = txrec::kStatusAwaitingConfirmation;
    txrec::set_byte(rec.main, txrec::status, status);
    txrec::set_text(rec.main, txrec::response_code, w.code);
    if (!w.host_nsu.empty()) txrec::set_text(rec.main, txrec::host_nsu, cut(w.host_nsu, 9));
    if (!w.authorization.empty()) txrec::set_text(rec.main, txrec::authorization, w.authorization);
    if (f == Final::Resp0100 || f == Final::Resp0220) {
        const std::string counter(txrec::text(rec.main, txrec::answer_counter));
        unsigned n = 0;
        for (char c : counter)
            if (c >= '0' && c <= '9') n = n * 10 + static_cast<unsigned>(c - '0');
        txrec::set_text(rec.main, txrec::answer_counter, qx_fmt("%04u", (n + 1) % 10000));
    }
    return true;
}

// The rest of final_answer once the record holds the answer (written is the
// rewrite's status).
void final_answer_sent(Module& m, ResponseWork& w, QxStatus written)
{
    const TxRecordPair& rec = w.record;
    if (written != QX_OK) TQ_TRACE_AUDIT(kModuleContext, kFn, std::string(kRecordRewriteFailed) + record_key_text(rec));
    // The answered transaction is its establishment's last one (host bit 126).
    if (feeds_last_transaction(txrec::byte(rec.main, txrec::trn_code))) AtualizaTransacao_bit126(m, rec.main);

    w.out.reply(m.reply);
    // A load announced by this answer starts once the answer is given (the
    // loader moves the company's load state on).
    if (m.companies.at(*w.slot).load_state == loadstate::kAnnounced) w.out.add(StartTableLoad{*w.slot, rec});
}

// The 0810 of a terminal opening.
void TrataResp0800(Module& m, ResponseWork& w)
{
    TxRecordPair& rec = w.record;
    if (txrec::byte(rec.main, txrec::status) != txrec::kStatusPending) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       "Descartando mensagem recebida: Transacao nao se encontra pendente. " + record_key_text(rec));
        return;
    }
    if (!w.slot) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       "Descartando mensagem recebida: Empresa nao existe. " + record_key_text(rec));
        return;
    }
    txrec::set_byte(rec.main, txrec::status, txrec::kStatusFinal);
    txrec::set_text(rec.main, txrec::response_code, w.code);
    if (log_rewrite(m, rec) != QX_OK)
        TQ_TRACE_AUDIT(kModuleContext, kFn, std::string(kRecordRewriteFailed) + record_key_text(rec));
    const std::size_t slot = *w.slot;
    if (w.code != respcode::kOk) {
        // Refused by the host: the loader ends a load under way, tells the
        // operator and a forced load's terminal; the company opens again.
        w.out.add(w.load->denied(m, slot, rec, w.code));
        return;
    }
    const CompanySlot& s = m.companies.at(slot);
    if (s.load_state == loadstate::kNotOpened || s.load_state == loadstate::kIdle) {
        // No load was announced: a forced load's terminal is answered by the
        // loader, then the opening completes.
        if (txrec::byte(rec.main, txrec::trn_code) == trncode::kForcedLoad)
            (void)w.load->TrataResp0800(m, slot, rec, w.out);   // answers the terminal; nothing else to do
        m.companies.at(slot).load_state = loadstate::kIdle;
        w.out.add(CompanyOpened{slot});
        return;
    }
    // The states of a table load in progress are driven by the table load
    // itself (an unexpected state included).
    if (w.load->TrataResp0800(m, slot, rec, w.out)) return;
    TQ_TRACE_AUDIT(kModuleContext, kFn, "Erro: Estado de carga inesperado");
    const std::string outcome{replytext::kLoadUnexpectedState};
    // A failed opening: the company opens again later and its parked
    // requests are answered now. A forced load's terminal, which waits for
    // this answer, is told the outcome.
    const bool forced = txrec::byte(rec.main, txrec::trn_code) == trncode::kForcedLoad;
    w.out.add(ReopenCompany{slot});
    m.companies.at(slot).forced_load = 0;
    m.companies.at(slot).load_state = loadstate::kFailed;
    if (forced) {
        m.reply.clear();
        write_header(m, m.companies.at(slot), rec, replyresult::kRefused);
        ReplyWriter out(m.reply);
        out.item(pdvrec::kTagDisplay, outcome);
        out.finish();
        w.out.reply(m.reply);
    }
}

void answer_0600(Module& m, ResponseWork& w)
{
    if (m.establishments_ready.load() == 0) return;
    if (w.referenced_found &&
        !same_establishment(txrec::text(w.referenced.main, txrec::establishment), w.fields.text(42)))
        w.answer_code = querycode::kNotFound;
    BuildSources src = build_sources(m);
    src.received = &w.fields;
    src.answer_code = w.answer_code;
    if (montamsg(m, "0610", src) != 0) return;
    // The frame is about the transaction asked for, found or not: "00" and
    // its NSU, as every frame the module sends.
    w.out.to_host(1, txrec::host_header_of_nsu(w.referenced_nsu), m.out);
}

void refresh_summary(Module& m, ResponseWork& w)
{
    if (!w.slot) return;
    auto or_default = [&w](int bit, const char* def) {
        return w.fields.has(bit) ? std::string(w.fields.text(bit)) : std::string(def);
    };
    const std::string_view host_nsu = w.fields.text(127);
    std::string s = or_default(3, "000000") + or_default(39, "00") + or_default(11, "000000") +
                    qx_fmt("%02zu", host_nsu.size() % 100) + std::string(host_nsu) + or_default(7, "0000000000");
    // The slot keeps at most 50 characters (a terminated text, not padded).
    if (s.size() > 50) s.resize(50);
    m.companies.at(*w.slot).last_summary = s;
}

}  // namespace

std::string response_text(std::string_view code)
{
    for (const HostCodeText& c : kHostCodeTexts)
        if (code == c.code) return std::string(c.text);
    return std::string(code);
}

bool PrintBuffer::append(std::uint8_t type, std::string_view data, bool console_trace)
{
    const std::size_t entry = 2 + data.size();
    if (data.size() + 1 > 255 || bytes_.size() + entry > kLimit) {
        if (console_trace) consistency_dump("Overflow Buffer de Impressao", data.data(), data.size());
        TQ_TRACE(kModuleContext, kFn, "Overflow Buffer de Impressao");
        return false;
    }
    bytes_.push_back(static_cast<std::uint8_t>(data.size() + 1));
    bytes_.push_back(type);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return true;
}

void PrintBuffer::clear()
{
    if (!bytes_.empty()) qx::secure_zero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

namespace {

// The host owns the processing code, the amount and the terminal of its
// answer; one that differs from the request is kept, with a trace line that
// shows both values.
void warn_changed_fields(const ResponseWork& w)
{
    const struct {
        int bit;
        txrec::Field field;
    } checked[] = {{3, txrec::processing_code}, {4, txrec::amount}, {41, txrec::terminal}};
    if (w.fields.text(39) != respcode::kOk) return;
    for (const auto& c : checked) {
        if (!w.fields.has(c.bit)) continue;
        const std::string answered(w.fields.text(c.bit));
        const std::string requested(txrec::text(w.record.main, c.field));
        if (answered == requested) continue;
        TQ_TRACE_AUDIT(
            kModuleContext, kFn,
            qx_fmt("Aviso: bit %d da resposta [%s] difere do pedido [%s] [NSU Taqel %.6s]", c.bit, answered.c_str(),
                   requested.c_str(), std::string(txrec::text(w.record.main, txrec::nsu)).c_str()));
    }
}

// Per-bit handlers in ascending bit order, for the bits of the type.
void run_bits(Module& m, ResponseWork& w)
{
    for (int bit = 1; bit <= 128; ++bit) {
        if (!w.fields.has(bit)) continue;
        if (std::find(w.type->bits.begin(), w.type->bits.end(), bit) == w.type->bits.end()) continue;
        run_bit(m, w, bit);
    }
}

}  // namespace

namespace {

// The message's type and fields; false (audited) when the type is not one
// the module takes or the message cannot be split.
bool read_message(Module& m, ResponseWork& w, std::span<const std::uint8_t> msg, const std::string& type)
{
    for (const ResponseType& t : kResponseTypes)
        if (type == t.type) w.type = &t;
    if (w.type == nullptr) {
        if (m.env.console_trace) consistency_dump("COD.RESPOSTA INDEFINIDO", msg.data(), std::min<std::size_t>(4, msg.size()));
        std::string printable;
        for (std::uint8_t c : msg)
            if (c >= ' ') printable.push_back(static_cast<char>(c));
        TQ_TRACE_AUDIT(kModuleContext, kFn, printable);
        return false;
    }
    if (!split_message(msg, w.fields)) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       qx_fmt("Nao foi possivel analisar a mensagem recebida. [%.4s]", type.c_str()));
        return false;
    }
    return true;
}

// The pending transaction the answer is for (bits 11 and 42): its time-out
// entry. Only an answer to the request the transaction sent closes it; any
// other is dropped (audited) and the transaction takes its normal course
// (time-out, reversal).
bool find_pending(Module& m, ResponseWork& w, const std::string& type)
{
    const std::string nsu = cut(w.fields.text(11), 6);
    const std::string estab = cut(w.fields.text(42), 15);
    w.entry_index = m.timeouts.find_nsu(nsu, estab);
    if (!w.entry_index) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       qx_fmt("Nao achou na procura_tab_timeout [NSU Taqel %.6s || Estabelecimento %.15s]",
                              nsu.c_str(), estab.c_str()));
        return false;
    }
    w.entry = m.timeouts.at(*w.entry_index);
    const std::string_view sent = awaited_request_type(w.entry.trn_code, w.entry.reversal != 0);
    if (!answers_request(type, sent)) {
        TQ_TRACE_AUDIT(kModuleContext, kFn,
                       qx_fmt("Resposta %.4s nao corresponde ao pedido %s pendente [NSU Taqel %.6s || "
                              "Estabelecimento %.15s]",
                              type.c_str(), sent.empty() ? "(desconhecido)" : std::string(sent).c_str(),
                              nsu.c_str(), estab.c_str()));
        w.entry_index.reset();
        return false;
    }
    m.timeouts.answered(*w.entry_index);
    return true;
}

// The types whose final handler answers the PDV from the record.
bool answers_here(const ResponseWork& w)
{
    const Final f = w.type->final;
    return f == Final::Resp0200 || f == Final::Resp400 || f == Final::Resp0100 || f == Final::Resp0220;
}

// The NSU of the transaction's record: a reversal's entry names the
// reversal's own NSU and keeps the reversed one.
std::string record_nsu(const ResponseWork& w)
{
    return w.entry.reversal ? w.entry.reversed_nsu : cut(w.fields.text(11), 6);
}

void record_not_found(const ResponseWork& w)
{
    TQ_TRACE_AUDIT(kModuleContext, kFn,
                   qx_fmt("Nao achou na LeLog [Empresa %.8s || NSU Taqel %.6s || Data %.4s || Estabelecimento %.15s]",
                          w.entry.company.c_str(), record_nsu(w).c_str(), w.entry.date.c_str(),
                          cut(w.fields.text(42), 15).c_str()));
}

// From the record read to the answer written into it; false when the
// record is not the transaction's or has no company here.
bool take_record(Module& m, ResponseWork& w)
{
    if (txrec::byte(w.record.main, txrec::module_number) != kModuleNumber ||
        !same_establishment(txrec::text(w.record.main, txrec::establishment), cut(w.fields.text(42), 15))) {
        record_not_found(w);
        if (w.type->final == Final::Advice) remove_entry(m, w);
        return false;
    }
    warn_changed_fields(w);
    w.slot = m.companies.find(txrec::text(w.record.main, txrec::company));
    // The answering handlers decide on the entry themselves (an approval
    // without a receipt keeps it).
    if (!w.slot || !answers_here(w)) remove_entry(m, w);
    if (!w.slot) {
        TQ_TRACE_AUDIT(kModuleContext, kFn, "Empresa inexiste! (resposta) " + record_key_text(w.record));
        return false;
    }
    return true;
}

// An answer to a transaction of the PDV: the record is read, answered and
// rewritten under one hold of the log's locks (its handlers work in memory
// only); the reply follows once the record holds the answer.
void answer_transaction(Module& m, ResponseWork& w, const std::string& type)
{
    bool read = false, answered = false;
    const QxStatus written = log_update(
        m, w.entry.company, record_nsu(w), w.entry.date, w.record,
        [&] {
            if (!take_record(m, w)) return false;
            run_bits(m, w);
            answered = final_answer(m, w);
            return answered;
        },
        read);
    if (!read) record_not_found(w);
    if (!read || !w.slot) return;
    if (answered) final_answer_sent(m, w, written);
    if (type == "0210" || type == "0410") refresh_summary(m, w);
}

// The other answers: the opening's or a load page's 0810 and the reversal's
// 0430 with their record, the host's own 0600.
void answer_other(Module& m, ResponseWork& w)
{
    if (w.type->final != Final::Resp600) {
        if (log_read(m, w.entry.company, record_nsu(w), w.entry.date, w.record) != QX_OK) {
            record_not_found(w);
            if (w.type->final == Final::Advice) remove_entry(m, w);
            return;
        }
        if (!take_record(m, w)) return;
    }
    run_bits(m, w);
    switch (w.type->final) {
    case Final::Resp0800: TrataResp0800(m, w); break;
    case Final::Advice:
        w.out.add(CancelRetry{w.entry.company, std::string(txrec::text(w.record.main, txrec::nsu)), w.entry.date});
        break;
    case Final::Resp600: answer_0600(m, w); break;
    default: break;   // the answering types go through answer_transaction
    }
}

void handle_answer(Module& m, ResponseWork& w)
{
    const std::span<const std::uint8_t> msg(m.host_message.data(), std::min<std::size_t>(m.host_length, m.host_message.size()));
    const std::string type = msg.size() >= 4 ? std::string(reinterpret_cast<const char*>(msg.data()), 4) : "";
    if (!read_message(m, w, msg, type)) return;
    if (w.type->final != Final::Resp600 && !find_pending(m, w, type)) return;
    if (answers_here(w)) answer_transaction(m, w, type);
    else answer_other(m, w);
}

}  // namespace

Outcome trata_msg_host(Module& m, TableLoad& load)
{
    ResponseWork w;
    w.load = &load;
    handle_answer(m, w);
    return std::move(w.out);
}

}  // namespace taq
