#include "products/bins.h"

#include "emv_util/emv_util.h"
#include "prods/lib_taqprods.h"
#include "qx_bytes.h"
#include "rot_arqs/trace.h"
#include "servicos/consultation.h"
#include "servicos/pdv_replies.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace taq {

namespace {

constexpr const char* kConsultaFn = "TrataConsultaBins";
constexpr const char* kBinsFn = "EnviaBinsGerPdv";
constexpr int kPdvSide = 0;

Outcome refuse(Module& m, std::string_view text, std::string_view code)
{
    Outcome result;
    simple_reply(m.request, m.reply, replyresult::kRefused, text, code);
    result.reply(m.reply);
    return result;
}

// Products 010 to 017 take their key slots without the data key.
bool brand_product(int index) { return index >= 10 && index <= 17; }

// Whether the switch sends the company's cards of the product to this
// module: always for its own products 001, 002 and 004, else as the product
// base says (no product base: nothing restricts it). It decides the ranges
// of the BIN list; the card consultation answers any product of the
// company's tables, as the switch only asks about cards it routes here.
bool served_here(Module& m, std::string_view company, std::string_view code)
{
    if (is_own_product(code)) return true;
    return m.ports.products == nullptr || m.ports.products->accepts(company, code);
}

// The card's product data for the card record: the brand code in brand
// mode when the brand table has the card, else the product base's data.
std::string product_data(Module& m, std::string_view code, std::string_view number, bool credit)
{
    ProductService* pb = m.ports.products;
    if (pb == nullptr) return "00000";
    if (pb->brand_mode()) {
        if (std::optional<int> brand = pb->brand_code(number, credit); brand && *brand >= 0 && *brand <= 99999) {
            char b[8];
            std::snprintf(b, sizeof b, "%05d", *brand);
            return b;
        }
    }
    std::string data = pb->product_data(code, number.substr(0, 9));
    data.resize(5, '0');
    return data;
}

// A range bound as sent: the characters before the first blank.
std::string_view bound(std::string_view range, std::size_t offset)
{
    std::string_view b = range.size() > offset ? range.substr(offset, 10) : std::string_view{};
    return b.substr(0, b.find(' '));
}

// Ranges the product base cannot hold (a bound that is not digits, an end
// below its start): kept out of the update and reported in one message per
// list, with the count and the first few, instead of one message each.
class LeftOutRanges {
public:
    // True when the range can go to the product base.
    bool admit(std::string_view code, std::string_view low, std::string_view high)
    {
        const std::string l = prods::pad_low(low), h = prods::pad_high(low, high);
        if (!l.empty() && !h.empty() && l <= h) return true;
        if (count_++ < kShown) {
            shown_.append(shown_.empty() ? "" : ", ").append(code).append(" ").append(low).append("-").append(high);
        }
        return false;
    }
    void report(std::string_view company) const
    {
        if (count_ == 0) return;
        TQ_TRACE_AUDIT(
            kModuleContext, kBinsFn,
            qx_fmt("AVISO: %zu faixa(s) de bins da empresa [%.8s] deixada(s) fora da base de produtos (limite "
                   "nao numerico ou final menor que o inicio): %s%s",
                   count_, std::string(company).c_str(), shown_.c_str(), count_ > kShown ? " ..." : ""));
    }

private:
    static constexpr std::size_t kShown = 5;
    std::size_t count_ = 0;
    std::string shown_;
};

// The BIN list record, built apart from the reply buffer: its size follows
// the company's count of ranges (30 + 6 + 23 per range + 1, at least 83).
class BinListMessage {
public:
    ~BinListMessage() { qx::secure_zero(bytes_.data(), bytes_.size()); }
    bool reserve(std::size_t ranges)
    {
        try {
            bytes_.reserve(ranges <= 1 ? 83 : pdvrec::kArea + 6 + 23 * ranges + 1);
            bytes_.assign(pdvrec::kArea, 0);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // One short item: its length byte, then the tag and the value of item.
    void add(std::string_view item)
    {
        bytes_.push_back(static_cast<std::uint8_t>(item.size()));
        bytes_.insert(bytes_.end(), item.begin(), item.end());
    }
    std::size_t size() const { return bytes_.size(); }
    // Subtype 254, the company code and the area length; the rest of the
    // header stays 0.
    void finish(std::string_view company)
    {
        bytes_[pdvrec::kSubtype] = pdvrec::kBinListSubtype;
        company = company.substr(0, pdvrec::kCompanyLen);
        std::memcpy(bytes_.data() + pdvrec::kCompany, company.data(), company.size());
        std::memset(bytes_.data() + pdvrec::kCompany + company.size(), ' ', pdvrec::kCompanyLen - company.size());
        qx::put_le16(bytes_.data() + pdvrec::kAreaLength, static_cast<std::uint16_t>(bytes_.size() - pdvrec::kArea));
    }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

namespace {

// The company slot of the consultation and the product validation chose
// (its 3-digit code in code); none when either is missing (the refusal in
// result).
const CompanySlot* consulted_product(Module& m, char (&code)[8], std::string_view& product, Outcome& result)
{
    const std::optional<std::size_t> slot_index = m.current_company;
    if (slot_index && *slot_index < m.companies.size() && m.companies.at(*slot_index).tables) {
        const CompanySlot& slot = m.companies.at(*slot_index);
        std::snprintf(code, sizeof code, "%03d", m.ctx.product_index % 1000);
        const std::optional<std::string_view> found = consulta::find_product(*slot.tables, code);
        if (found && m.ctx.product_index >= 0) {
            product = *found;
            return &slot;
        }
    }
    TQ_TRACE_AUDIT(kModuleContext, kConsultaFn, "Erro: nao foi possivel encontrar produto pelo indice");
    result = refuse(m, replytext::kCardNotConfigured, respcode::kDataRefused);
    return nullptr;
}

// What the card asks for: the product's flags, a PIN by service code, chip
// without fallback.
consulta::CardTraits card_traits(const Module& m, std::string_view product)
{
    const std::string_view card_data = m.ctx.card_data.view();
    consulta::CardTraits card;
    card.product_flags = consulta::product_flags(product);
    char flag_text[3] = {'0', '0', '\0'};
    if (product.size() >= 38) std::memcpy(flag_text, product.data() + 36, 2);
    card.pin_by_service_code = pin_by_service_code(std::string_view(flag_text, 2), card_data);
    card.chip_without_fallback = m.ctx.chip != 0 && m.ctx.fallback == 0;
    card.chip_service_code = chip_service_code(card_data);
    return card;
}

// The card data encrypted for the PDV ("Q094"), when the request names a
// method the module supports; card_at is where the card number starts in it.
std::optional<std::string> encrypted_card_data(const Module& m, std::string_view number, std::size_t& card_at)
{
    if (m.ctx.card_data.view().size() <= 6) return std::nullopt;
    const std::optional<int> method = consulta::card_encryption_method(m.request);
    if (!method) {
        TQ_TRACE_AUDIT(kModuleContext, kConsultaFn, "Falha na verificacao de metodos criptodados");
        return std::nullopt;
    }
    if (*method == 0) {
        TQ_TRACE_AUDIT(kModuleContext, kConsultaFn, "Metodo criptodados nao suportado");
        return std::nullopt;
    }
    return consulta::q094_data(*method, {}, number, card_at);
}

}  // namespace

Outcome TrataConsultaBins(Module& m)
{
    audit_mask_reset(kPdvSide);
    char code[8];
    std::string_view product;
    Outcome result;
    const CompanySlot* slot = consulted_product(m, code, product, result);
    if (slot == nullptr) return result;
    const CompanyTables& t = *slot->tables;
    const consulta::CardTraits card = card_traits(m, product);

    // Only the current record layout.
    if (m.request.header_version() != pdvrec::kVersion300) {
        TQ_TRACE_AUDIT(kModuleContext, kConsultaFn, "Codigo de versao do header nao eh 300");
        return refuse(m, replytext::kUnsupportedVersion, respcode::kUnsupportedVersion);
    }
    // Credit or debit.
    const std::string_view card_type = m.ctx.card_type.view();
    if (card_type != "01" && card_type != "02") {
        TQ_TRACE_AUDIT(kModuleContext, kConsultaFn, "Problema na consulta do cartao");
        return refuse(m, replytext::kCardType, respcode::kDataRefused);
    }
    const bool credit = card_type == "01";

    FixedText<19> number;
    card_number(m.ctx.card_data.view(), number);
    std::size_t q094_card_at = 0;
    std::optional<std::string> q094 = encrypted_card_data(m, number.view(), q094_card_at);

    // Key slots, field list, script and capture flags.
    const std::string_view key_use = m.ctx.master_key_index.empty() ? std::string_view("000")
                                                                    : m.ctx.master_key_index.view();
    const std::string q023 = brand_product(m.ctx.product_index)
                                 ? consulta::MontaServicoQ023_Bandeiras(*slot, key_use, q094.has_value())
                                 : consulta::MontaServicoQ023(*slot, key_use, q094.has_value());
    const std::string fields = consulta::field_list(t);
    const std::string script = consulta::script_q031(t, card);
    const std::string capture = consulta::capture_flags(m.ctx.pdv_trn_number);

    // The reply: the card record and the blocks that fit.
    consulta::CardRecordInput in;
    const std::string data = product_data(m, code, number.view(), credit);
    in.product_data = data;
    in.card_number = number.view();
    in.credit = credit;
    in.setup = t.setup;
    in.card = card;
    reply_header_from_request(m.request, m.reply, replyresult::kOk);
    m.reply.length = pdvrec::kArea;
    qx::put_le16(m.reply.data, pdvrec::kAreaLength, 0);
    consulta::BoundedReply out(m.reply);
    std::string record = consulta::card_record(in);
    (void)out.add(record);  // each entry's absence is traced by the writer
    qx::secure_zero(record.data(), record.size());
    (void)out.add(consulta::transaction_flags_item(t, credit));
    if (q023.size() > 4) (void)out.add(q023);
    (void)out.add(fields);
    (void)out.add(script);
    (void)out.add(capture);
    if (q094) {
        if (std::optional<std::size_t> at = out.add(*q094)) {
            const std::size_t n = q094->size() - q094_card_at;
            audit_mask_add(kPdvSide, m.reply.data.data(), m.reply.data.data() + *at + q094_card_at, static_cast<int>(n));
        }
        qx::secure_zero(q094->data(), q094->size());
    }
    if (card.chip_without_fallback) {
        const std::string_view aid = consulta::aid_of_product(t, code);
        for (const std::string& b : consulta::r21_blocks(t, card, aid, consulta::first_generation_tags(t)))
            (void)out.add_long(b);
    }
    number.reset();

    // The reply leaves with the ranges of card data the audit masks.
    result.reply(m.reply, audit_mask_ranges(kPdvSide));
    audit_mask_reset(kPdvSide);
    return result;
}

void EnviaBinsGerPdv(Module& m, std::size_t slot_index)
{
    if (slot_index >= m.companies.size()) return;
    const CompanySlot& slot = m.companies.at(slot_index);
    static const TableList kNoRanges{24};
    const TableList& ranges = slot.tables ? slot.tables->ranges : kNoRanges;

    // 1. The message, sized from the count of ranges: every range is sent.
    BinListMessage msg;
    if (!msg.reserve(ranges.count())) {
        TQ_TRACE_AUDIT(kModuleContext, kBinsFn, "Erro: Alocacao da mensagem de Bins");
        return;
    }

    // 2. The company's entries in the product base are rewritten.
    ProductService* pb = m.ports.products;
    const bool updating = pb != nullptr && pb->begin_bin_update(slot.code);
    bool update_failed = pb != nullptr && !updating;

    // 3. The 'y' item.
    msg.add("y1;3;");

    // 4. One item per range the switch serves.
    std::size_t sent = 0;
    LeftOutRanges left_out;
    for (std::size_t i = 0; i < ranges.count(); ++i) {
        const std::string_view range = ranges.record(i);
        const std::string_view code = range.substr(0, 3);
        const std::optional<std::string_view> product =
            slot.tables ? consulta::find_product(*slot.tables, code) : std::nullopt;
        if (!product) continue;
        const std::string_view type = product->size() >= 35 ? product->substr(33, 2) : std::string_view{};
        char tag = 0;
        int kind = 0;
        if (type == "01") tag = 'c', kind = 1;
        else if (type == "09") tag = 'c', kind = 4;
        else if (type == "02") tag = 'd', kind = 2;
        else if (type == "08") tag = 'd', kind = 3;
        if (tag == 0) continue;

        const std::string_view low = bound(range, 3), high = bound(range, 13);
        if (served_here(m, slot.code, code)) {
            std::string item(1, tag);
            item.append(low.substr(0, 9)).push_back('-');
            item.append(high.substr(0, 9));
            msg.add(item);
            ++sent;
        }
        if (updating && !update_failed && left_out.admit(code, low, high)) {
            ProductBinEntry e;
            e.low = std::string(low);
            e.high = std::string(high);
            e.product_code = std::string(code);
            e.kind = kind;
            e.name = std::string(product->size() > 3 ? product->substr(3, 30) : std::string_view{});
            if (!pb->add_bin(e)) {
                // The update is abandoned: the company keeps its previous
                // ranges rather than a part of the new ones.
                TQ_TRACE(kModuleContext, kBinsFn,
                         qx_fmt("Erro ao gravar bin do produto %.3s na base de produtos", e.product_code.c_str()));
                update_failed = true;
            }
        }
    }

    // 5-6. Ranges that were not sent; the product base update is committed,
    // or rolled back when a range could not be written.
    if (sent != ranges.count()) TQ_TRACE_AUDIT(kModuleContext, kBinsFn, "AVISO: existem bins invalidas na tabela");
    left_out.report(slot.code);
    if (updating && !pb->end_bin_update(!update_failed)) update_failed = true;
    if (update_failed)
        TQ_TRACE_AUDIT(kModuleContext, kBinsFn,
                       "Erro: bins da empresa nao gravados na base de produtos; ficam as faixas anteriores");

    // 7. None sent: the two zero ranges.
    if (ranges.count() == 0 || sent == 0) {
        TQ_TRACE_AUDIT(kModuleContext, kBinsFn, "AVISO: Empresa nao tem Bins");
        msg.add("c0000000000-0000000000");
        msg.add("d0000000000-0000000000");
    }

    // 8. Header and send. A list whose record would not fit the 16-bit
    // length of a reply cannot be expressed: it is refused whole, never cut.
    if (msg.size() > kReplyRecordMax) {
        TQ_TRACE_AUDIT(kModuleContext, kBinsFn,
                       qx_fmt("Erro: lista de bins da empresa [%.8s] com %zu faixas nao enviada ao gerenciador de "
                              "PDVs: %zu bytes, mais que o maximo de %zu de uma mensagem; reduzir as faixas da "
                              "empresa no autorizador",
                              slot.code.c_str(), sent, msg.size(), kReplyRecordMax));
        return;
    }
    msg.finish(slot.code);
    m.env.pdv.send(msg.bytes());
}

}  // namespace taq
