#include "products/bins.h"

#include "txlog/txlog.h"
#include "pdv/abre_pdv.h"
#include "pdv/dispatch.h"
#include "prodtaqel/builtin_catalogue.h"
#include "prods/lib_taqprods.h"
#include "prods/prods_schema.h"
#include "products/database_products.h"
#include "products/company_tables_products.h"
#include "qx_inifile.h"
#include "qx_clock.h"
#include "tables/sample_installation.h"
#include "temp_dir.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/request_test_util.h"
#include "testutil/test_ports.h"
#include "tables/table_load.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include <string>
#include <vector>

namespace taq {
namespace {

using testing::AuditCapture;
using testing::make_request;

// A PDV channel that keeps each reply with the audit masking ranges of the
// PDV side in force when it was sent.
class WatchedPdvChannel final : public PdvChannel {
public:
    struct Sent {
        std::vector<std::uint8_t> bytes;
        std::vector<MaskRange> ranges;
    };
    std::vector<Sent> sent;
    std::size_t receive(std::span<std::uint8_t>) override { return 0; }
    void send(std::span<const std::uint8_t> reply) override
    {
        sent.push_back({{reply.begin(), reply.end()}, audit_mask_ranges(0)});
    }
};

// The items of a reply record: (tag or name, data) per entry, long ones too.
struct Entry {
    bool long_form = false;
    std::string data;
};
std::vector<Entry> entries_of(const std::vector<std::uint8_t>& r)
{
    std::vector<Entry> out;
    if (r.size() < pdvrec::kArea) return out;
    const std::size_t end = std::min<std::size_t>(r.size(), pdvrec::kArea + (r[28] | (r[29] << 8)));
    std::size_t pos = pdvrec::kArea;
    while (pos < end) {
        std::size_t len = r[pos];
        if (len == 1 && pos + 4 <= end && r[pos + 1] == 'X') {
            len = r[pos + 2] | (r[pos + 3] << 8);
            if (pos + 4 + len > end) break;
            out.push_back({true, std::string(reinterpret_cast<const char*>(r.data() + pos + 4), len)});
            pos += 4 + len;
            continue;
        }
        if (len == 0 || pos + 1 + len > end) break;
        out.push_back({false, std::string(reinterpret_cast<const char*>(r.data() + pos + 1), len)});
        pos += 1 + len;
    }
    return out;
}

std::vector<std::string> data_of(const std::vector<Entry>& e)
{
    std::vector<std::string> out;
    for (const Entry& x : e) out.push_back(x.data);
    return out;
}

class BinsTest : public ::testing::Test {
public:
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd{dir.path()};
    qx::ManualClock clock;
    WatchedPdvChannel pdv;
    InProcessHostChannel host;
    testing::TestModule m{Environment{clock, pdv, host}};
    std::size_t slot = 0;

    void SetUp() override
    {
        clock.set_local(2026, 12, 12, 10, 0, 0);
        std::tm t = clock.local();
        for (const auto& c : sample::default_companies()) ASSERT_EQ(QX_OK, sample::add_company(".", c, t, true));
        ASSERT_TRUE(define_transaction_log(m));
        m.on.send_bin_list = [](Module&, std::size_t) {};  // the opening's own list is not under test here
        m.request = make_request({}, 1, 56, "TERM0001", "EMPRESA1");
        auto s = m.carrying(abre_pdv, m.request);
        ASSERT_TRUE(s);
        slot = *s;
        m.on.send_bin_list = {};
        m.companies.at(slot).state = kCompanyOpen;
        m.establishments_ready = 1;
        m.timeouts.clear();
        pdv.sent.clear();
        (void)host.take_sent();  // the opening's 0800 is not under test
    }

    CompanyTables& tables() { return *m.companies.at(slot).tables; }

    // A card consultation through the dispatcher; returns the one reply.
    std::vector<std::uint8_t> consult(const std::vector<std::string>& fields, std::uint16_t version = 0x0300)
    {
        pdv.sent.clear();
        m.request = make_request(fields, 1, 21, "TERM0001", "EMPRESA1");
        m.request.data[0] = static_cast<std::uint8_t>(version & 0xFF);
        m.request.data[1] = static_cast<std::uint8_t>(version >> 8);
        m.carry(trata_trn_pdv(m));
        EXPECT_EQ(1u, pdv.sent.size());
        EXPECT_TRUE(host.take_sent().empty()) << "a consultation never reaches the host";
        EXPECT_EQ(0u, m.timeouts.size());
        return pdv.sent.empty() ? std::vector<std::uint8_t>{} : pdv.sent.back().bytes;
    }
};

constexpr const char* kFieldList = "432;45;89;114;116;17;30;115;117;118;";

TEST_F(BinsTest, CreditConsultationWithCardDataEncryption)
{
    tables().setup = std::string(187, '0') + "7788" + std::string(129, '0');
    AuditCapture audit("TrataConsultaBins");
    const std::vector<std::uint8_t> r =
        consult({"0", "4111112222333344=28121011234", "TratGerPdv:1", "TRAT:3;5", "MKQX:000"});
    ASSERT_GE(r.size(), pdvrec::kArea);
    EXPECT_EQ(0, r[pdvrec::kType]);
    EXPECT_EQ(21, r[pdvrec::kSubtype]);
    EXPECT_EQ(0, std::memcmp(r.data() + 4, "TERM0001", 8));
    const std::vector<Entry> e = entries_of(r);
    const std::vector<std::string> expected = {
        "1" "0052" "00001" "0" "3344" "0" "0" "7788" + std::string(23, '0'),
        "2" "11100110110",
        "Q023103322",
        kFieldList,
        "5DPCHIP:1;CSEG:2;FLAGCHIP:1;TMSCRIPT:1;",
        "Q0940,,2222333344FFFFFF",
    };
    EXPECT_EQ(expected, data_of(e));
    EXPECT_TRUE(audit.texts.empty());

    // The card part of "Q094" is masked in the audit copy of the reply.
    const std::string q094(reinterpret_cast<const char*>(r.data()), r.size());
    const std::size_t at = q094.find("2222333344FFFFFF");
    ASSERT_NE(std::string::npos, at);
    ASSERT_EQ(1u, pdv.sent.back().ranges.size());
    EXPECT_EQ(at, pdv.sent.back().ranges[0].offset);
    EXPECT_EQ(16, pdv.sent.back().ranges[0].length);
    EXPECT_TRUE(audit_mask_ranges(0).empty()) << "the ranges end with the reply";
}

TEST_F(BinsTest, DebitConsultationWithoutEncryptionCapability)
{
    AuditCapture audit("TrataConsultaBins");
    const std::vector<std::uint8_t> r = consult({"1", "5111112222333344=28122011234", "TRN:55"});
    EXPECT_EQ(0, r[pdvrec::kType]);
    const std::vector<std::string> expected = {
        "1" "0052" "00002" "0" "3344" + std::string(28, '0') + "1",  // chip service code
        "2" "1000000010",
        "Q023103322",
        kFieldList,
        "5DPCHIP:1;CSEG:2;FLAGCHIP:1;XCAPPREAUT:10;CAPTPPRE:1;CPRE:0010;TMSCRIPT:1;",
    };
    EXPECT_EQ(expected, data_of(entries_of(r)));
    EXPECT_EQ(std::vector<std::string>{"Metodo criptodados nao suportado"}, audit.texts);
}

TEST_F(BinsTest, ChipCardWithoutFallbackGetsTheChipParameterBlocks)
{
    // A service code asking for the PIN (third digit 0) and a product that
    // reads it.
    const std::vector<std::uint8_t> r = consult({"0", "4111112222333344=28122001234", "EMV:1"});
    const std::vector<Entry> e = entries_of(r);
    std::vector<std::string> longs;
    for (const Entry& x : e)
        if (x.long_form) longs.push_back(x.data);
    std::string params(59, '0');
    params[1] = '1';
    params[2] = '1';
    params.replace(4, 2, "22");
    params[38] = '1';
    // Sample tables: 089, 032 and 114 enabled (positions 0, 14, 18), 115
    // (position 2) too.
    const std::vector<std::string> expected = {"R21000" + params + "000000000", "R21089" + params + "000000000",
                                               "R21032" + params + "000000000", "R21114" + params + "000000000",
                                               "R21115" + params + "000000000"};
    EXPECT_EQ(expected, longs);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ('1', e[0].data.at(15)) << "PIN by service code";
    EXPECT_EQ('1', e[0].data.at(43)) << "chip service code";
}

TEST_F(BinsTest, Refusals)
{
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::uint16_t version;
        std::string text, code;
    };
    const Case cases[] = {
        {"header version 0x0200", {"0", "4111112222333344=28121011234"}, 0x0200, "Versao nao suportada", "V0"},
        {"card type '2'", {"2", "4111112222333344=28121011234"}, 0x0300, "TipoCartao Invalido", "S4"},
        {"unknown card", {"0", "3111112222333344=28121011234"}, 0x0300, "Cartao nao config.", "S4"},
    };
    for (const Case& c : cases) {
        const std::vector<Entry> e = entries_of(consult(c.fields, c.version));
        ASSERT_GE(e.size(), 3u) << c.name;
        EXPECT_EQ("D" + c.text, e[0].data) << c.name;
        EXPECT_EQ("H" + c.code, e[1].data.substr(0, 3)) << c.name;
        EXPECT_EQ(255, pdv.sent.back().bytes[pdvrec::kType]) << c.name;
    }
}

TEST_F(BinsTest, RefusalsOfTheConsultationItself)
{
    AuditCapture audit("TrataConsultaBins");
    auto direct = [&](int product_index, const char* card_type) {
        pdv.sent.clear();
        m.request = make_request({"0"}, 1, 21, "TERM0001", "EMPRESA1");
        m.ctx.clear();
        m.ctx.product_index = product_index;
        m.ctx.card_type.set(card_type);
        m.ctx.card_data.set("4111112222333344=28121011234");
        m.current_company = slot;
        m.carry(TrataConsultaBins(m));
        EXPECT_EQ(1u, pdv.sent.size());
        return entries_of(pdv.sent.back().bytes);
    };
    std::vector<Entry> e = direct(99, "01");
    EXPECT_EQ("DCartao nao config.", e.at(0).data);
    e = direct(1, "FF");
    EXPECT_EQ("DTipoCartao Invalido", e.at(0).data);
    EXPECT_EQ("HS4", e.at(1).data.substr(0, 3));
    EXPECT_EQ((std::vector<std::string>{"Erro: nao foi possivel encontrar produto pelo indice",
                                        "Problema na consulta do cartao"}),
              audit.texts);
}

// The BIN list as it arrives: header fields and the items' data.
struct BinList {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> items;
};

class BinListTest : public BinsTest {
public:
    BinList send_list()
    {
        pdv.sent.clear();
        EnviaBinsGerPdv(m, slot);
        EXPECT_EQ(1u, pdv.sent.size());
        BinList l;
        if (pdv.sent.empty()) return l;
        l.bytes = pdv.sent.back().bytes;
        l.items = data_of(entries_of(l.bytes));
        return l;
    }
    void set_products(const std::vector<std::string>& products, const std::vector<std::string>& ranges)
    {
        tables().products.resize(products.size());
        for (std::size_t i = 0; i < products.size(); ++i) tables().products.set(i, products[i]);
        tables().ranges.resize(ranges.size());
        for (std::size_t i = 0; i < ranges.size(); ++i) tables().ranges.set(i, ranges[i]);
    }
};

std::string product(const char* code, const char* name, const char* type)
{
    std::string n(name);
    n.resize(30, ' ');
    return std::string(code) + n + type + " 00";
}

// A product base that refuses one product and records the update.
class RefusingProducts : public CompanyTablesProducts {
public:
    using CompanyTablesProducts::CompanyTablesProducts;
    std::string refused;
    bool accepts(std::string_view company, std::string_view code) override
    {
        return code != refused && CompanyTablesProducts::accepts(company, code);
    }
};

TEST_F(BinListTest, SampleCompanyRangesInOrder)
{
    BinList l = send_list();
    ASSERT_GE(l.bytes.size(), pdvrec::kArea);
    EXPECT_EQ(std::vector<std::uint8_t>(3, 0), std::vector<std::uint8_t>(l.bytes.begin(), l.bytes.begin() + 3));
    EXPECT_EQ(254, l.bytes[pdvrec::kSubtype]);
    EXPECT_EQ(std::vector<std::uint8_t>(16, 0), std::vector<std::uint8_t>(l.bytes.begin() + 4, l.bytes.begin() + 20));
    EXPECT_EQ("EMPRESA1", std::string(l.bytes.begin() + 20, l.bytes.begin() + 28));
    EXPECT_EQ(l.bytes.size() - pdvrec::kArea, static_cast<std::size_t>(l.bytes[28] | (l.bytes[29] << 8)));
    // Narrowest ranges first, equal widths in file order; every bound is
    // cut to 9 characters.
    EXPECT_EQ((std::vector<std::string>{"y1;3;", "c510000000-559999999", "d510000000-559999999",
                                        "c400000000-499999999", "d400000000-499999999"}),
              l.items);
    EXPECT_EQ(20, l.bytes[pdvrec::kArea + 6]) << "length byte: 2 + both bounds";

    auto* builtin = dynamic_cast<CompanyTablesProducts*>(m.ports.products);
    ASSERT_NE(nullptr, builtin);
    const std::vector<ProductBinEntry>* db = builtin->bins_of("EMPRESA1");
    ASSERT_NE(nullptr, db);
    ASSERT_EQ(4u, db->size());
    EXPECT_EQ("5100000000", (*db)[0].low);
    EXPECT_EQ("5599999999", (*db)[0].high);
    EXPECT_EQ(1, (*db)[0].kind);
    EXPECT_EQ(2, (*db)[1].kind);
    EXPECT_EQ("CREDITO" + std::string(23, ' '), (*db)[0].name);
}

TEST_F(BinListTest, InvalidTypesUnservedProductsAndShortBounds)
{
    RefusingProducts base(m.companies);
    base.refused = "007";
    m.ports.products = &base;
    set_products({product("005", "PREPAGO", "05"), product("007", "OUTRO", "09"), product("004", "DEBITO X", "08"),
                  product("012", "BANDEIRA", "01")},
                 {"0054000000000  4999999999", "007412345    412399    ", "004601100    601199    ",
                  "012520000    529999    ", "099700000    799999    "});
    AuditCapture audit("EnviaBinsGerPdv");
    BinList l = send_list();
    EXPECT_EQ((std::vector<std::string>{"y1;3;", "d601100-601199", "c520000-529999"}), l.items);
    EXPECT_EQ(std::vector<std::string>{"AVISO: existem bins invalidas na tabela"}, audit.texts);
    const std::vector<ProductBinEntry>* db = base.bins_of("EMPRESA1");
    ASSERT_NE(nullptr, db);
    ASSERT_EQ(3u, db->size()) << "type 05 and the range without a product are not written";
    EXPECT_EQ("007", (*db)[0].product_code);
    EXPECT_EQ("412345", (*db)[0].low);
    EXPECT_EQ(4, (*db)[0].kind);
    EXPECT_EQ(3, (*db)[1].kind);
    m.ports.products = nullptr;
}

TEST_F(BinListTest, NoRangesSendsTheTwoZeroItems)
{
    AuditCapture audit("EnviaBinsGerPdv");
    set_products({product("001", "CREDITO", "01")}, {});
    EXPECT_EQ((std::vector<std::string>{"y1;3;", "c0000000000-0000000000", "d0000000000-0000000000"}), send_list().items);
    EXPECT_EQ(std::vector<std::string>{"AVISO: Empresa nao tem Bins"}, audit.texts);

    // Ranges, none of them served: also the zero items.
    audit.texts.clear();
    set_products({product("005", "PREPAGO", "05")}, {"005400000000 499999999 "});
    EXPECT_EQ((std::vector<std::string>{"y1;3;", "c0000000000-0000000000", "d0000000000-0000000000"}), send_list().items);
    EXPECT_EQ((std::vector<std::string>{"AVISO: existem bins invalidas na tabela", "AVISO: Empresa nao tem Bins"}),
              audit.texts);
}

// Every range goes out however many there are, in a record sized from the
// count; only a list whose record cannot carry its length in 16 bits is
// refused, whole and with a message naming the company and the count.
TEST_F(BinListTest, LongListsGoOutWholeOrAreRefusedWhole)
{
    auto ranges_of = [](int n) {
        std::vector<std::string> ranges;
        for (int i = 0; i < n; ++i)
            ranges.push_back("001" + std::to_string(4000000000LL + i * 10) + std::to_string(4000000000LL + i * 10 + 9));
        return ranges;
    };
    set_products({product("001", "CREDITO", "01")}, ranges_of(2000));
    AuditCapture audit("EnviaBinsGerPdv");
    BinList l = send_list();
    ASSERT_EQ(2001u, l.items.size());
    EXPECT_EQ("c400000000-400000000", l.items.at(1));
    EXPECT_EQ("c400001999-400001999", l.items.at(2000));
    EXPECT_EQ(pdvrec::kArea + 6 + 2000 * 21, l.bytes.size());
    EXPECT_EQ(l.bytes.size() - pdvrec::kArea, static_cast<std::size_t>(l.bytes[28] | (l.bytes[29] << 8)));
    EXPECT_TRUE(audit.texts.empty());

    // 3120 ranges of 21 bytes pass the 65535 bytes of a record.
    set_products({product("001", "CREDITO", "01")}, ranges_of(3120));
    pdv.sent.clear();
    EnviaBinsGerPdv(m, slot);
    EXPECT_TRUE(pdv.sent.empty());
    ASSERT_EQ(1u, audit.texts.size());
    EXPECT_EQ("Erro: lista de bins da empresa [EMPRESA1] com 3120 faixas nao enviada ao gerenciador de PDVs: 65556 "
              "bytes, mais que o maximo de 65535 de uma mensagem; reduzir as faixas da empresa no autorizador",
              audit.texts[0]);
    auto* builtin = dynamic_cast<CompanyTablesProducts*>(m.ports.products);
    ASSERT_NE(nullptr, builtin);
    ASSERT_NE(nullptr, builtin->bins_of("EMPRESA1"));
    EXPECT_EQ(3120u, builtin->bins_of("EMPRESA1")->size()) << "the product base keeps every range";
}


// The module's product base on a switch product database: the sample
// installation's database (the built-in catalogue, known ranges 4, 5 and 6)
// opened as the module opens it at start-up.
class DatabaseBinsTest : public BinListTest {
public:
    std::unique_ptr<prodtaqel::ProductBase> base;
    std::unique_ptr<DatabaseProducts> products;

    void TearDown() override { m.ports.products = nullptr; }

    // Puts the product base in place, over a fresh database unless without
    // one; the configuration files must be written before.
    void open_products(bool with_database = true)
    {
        m.ports.products = nullptr;
        products.reset();
        base.reset();
        std::filesystem::remove_all("config/prods");
        qx::ini::clear_cache();
        if (with_database) {
            std::string error;
            ASSERT_EQ(SQLITE_OK, prods::create_database(prods::database_path("."), prodtaqel::catalogue_seed(52), &error))
                << error;
        }
        base = std::make_unique<prodtaqel::ProductBase>(".");
        (void)base->InicializaProdutoTaqel(52);  // the catalogue of IF 52 exists; the database may not
        ASSERT_EQ(with_database, base->database_open());
        products = std::make_unique<DatabaseProducts>(*base, m.companies);
        m.ports.products = products.get();
    }

    // The company's ranges in the database as "low-high".
    std::vector<std::string> company_ranges()
    {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(prods::database_path(".").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT Bin_inferior || '-' || Bin_superior FROM EMPRESA_IF_BIN "
                                   "WHERE Cod_Empresa = 'EMPRESA1' AND IF_Taqel = 52 ORDER BY 1",
                                   -1, &st, nullptr) == SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW)
                    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }

    // Runs a statement on the database from another connection, as another
    // program of the switch would.
    void execute(const char* sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(prods::database_path(".").c_str(), &db));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
};

// The card record's product data: the brand code of "bandeiras.ini" in
// brand mode when its table has the card, else the product's service code
// from the database, else (also without a database) the built-in catalogue's.
TEST_F(DatabaseBinsTest, CardRecordProductData)
{
    struct Case {
        const char* name;
        const char* brands;   // "bandeiras.ini", none when null
        bool database;
        std::vector<std::string> fields;
        const char* data;
    };
    const char* kBrands = "[Geral]\r\nHabilitaBandeira=1\r\n[Credito]\r\n41-41=00007\r\n[Debito]\r\n51-51=00009\r\n";
    const Case cases[] = {
        {"service code", nullptr, true, {"0", "4111112222333344=28121011234"}, "52001"},
        {"debit service code", nullptr, true, {"1", "5111112222333344=28122011234"}, "52002"},
        {"credit brand", kBrands, true, {"0", "4111112222333344=28121011234"}, "00007"},
        {"debit brand", kBrands, true, {"1", "5111112222333344=28122011234"}, "00009"},
        {"credit card outside the brand table", kBrands, true, {"0", "4211112222333344=28121011234"}, "52001"},
        {"brand mode off", "[Geral]\r\nHabilitaBandeira=0\r\n[Credito]\r\n41-41=00007\r\n", true,
         {"0", "4111112222333344=28121011234"}, "52001"},
        {"no database: the built-in catalogue", nullptr, false, {"0", "4111112222333344=28121011234"}, "52001"},
        {"no database, brand", kBrands, false, {"0", "4111112222333344=28121011234"}, "00007"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove("config/bandeiras.ini");
        if (c.brands) dir.write("config/bandeiras.ini", c.brands);
        open_products(c.database);
        const std::vector<Entry> e = entries_of(consult(c.fields));
        ASSERT_FALSE(e.empty()) << c.name;
        EXPECT_EQ(0, pdv.sent.back().bytes[pdvrec::kType]) << c.name;
        EXPECT_EQ(c.data, e[0].data.substr(5, 5)) << c.name;
    }
}

// A product other than the module's own is served when the company's
// "multibandeira.ini" routes it to this module (IF 52): its range goes into
// the BIN list. Routed elsewhere, or not routed at all (the module does not
// take unrouted cards), the range is only written to the database and its
// AIDs are left out of the EMV files; a consultation of its card is still
// answered from the company's tables. Products neither the database nor
// the catalogue knows keep the built-in answer.
TEST_F(DatabaseBinsTest, MultiBrandRoutingDecidesTheProductsServed)
{
    struct Case {
        const char* name;
        const char* rules;   // "multibandeira.ini" of the company, none when null
        bool served;
    };
    const Case cases[] = {
        {"routed to this module", "[Bandeiras]\r\nR1=52;3;0;52\r\n", true},
        {"routed to another IF", "[Bandeiras]\r\nR1=52;3;0;99\r\n", false},
        {"routed nowhere", "[Bandeiras]\r\nR1=52;3;0;0\r\n", false},
        {"no rule for its class", "[Bandeiras]\r\nR1=52;1;0;99\r\n", false},
        {"no routing file", nullptr, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove("config/empresas/EMPRESA1/multibandeira.ini");
        if (c.rules) dir.write("config/empresas/EMPRESA1/multibandeira.ini", c.rules);
        open_products();
        set_products({product("001", "CREDITO", "01"), product("003", "VOUCHER", "01"), product("005", "OUTRO", "01")},
                     {"003411111    411111    ", "005422222    422222    ", "0014000000000" "4999999999"});
        const std::vector<Entry> e = entries_of(consult({"0", "4111112222333344=28121011234"}));
        ASSERT_FALSE(e.empty()) << c.name;
        EXPECT_EQ(0, pdv.sent.back().bytes[pdvrec::kType]) << c.name;
        std::vector<std::string> items = {"y1;3;"};
        if (c.served) items.push_back("c411111-411111");
        items.push_back("c422222-422222");
        items.push_back("c400000000-499999999");
        EXPECT_EQ(items, send_list().items) << c.name;
        EXPECT_EQ((std::vector<std::string>{"400000000-499999999", "411111000-411111999", "422222000-422222999"}),
                  company_ranges())
            << c.name << ": every range is written, served or not";

        const emv::EmvRequest emv = emv_request_for(m.companies.at(slot), clock.local(), m.ports.products);
        EXPECT_EQ(c.served, emv.product_enabled("EMPRESA1", "003")) << c.name;
        EXPECT_TRUE(emv.product_enabled("EMPRESA1", "005")) << c.name << ": unknown to the product base";
    }
}

// The company's ranges are replaced as a whole in one transaction: ranges
// sharing bounds keep the first, bounds the database cannot hold are left
// out; a range that cannot be written rolls the update back and the old
// ranges stay, while the switch still gets the list.
TEST_F(DatabaseBinsTest, TheBinUpdateReplacesTheCompanyRangesOrKeepsTheOldOnes)
{
    open_products();
    const std::vector<std::string> sample = {"400000000-499999999", "510000000-559999999"};
    EXPECT_EQ(5u, send_list().items.size());
    EXPECT_EQ(sample, company_ranges()) << "credit and debit share the sample's bounds";

    set_products({product("001", "CREDITO", "01")},
                 {"0014500000000" "4599999999", "0014600000000" "4699999999", "0014X        4X        "});
    execute("CREATE TRIGGER refuse AFTER INSERT ON EMPRESA_IF_BIN WHEN NEW.Bin_inferior = '460000000' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    AuditCapture audit("EnviaBinsGerPdv");
    EXPECT_EQ((std::vector<std::string>{"y1;3;", "c450000000-459999999", "c460000000-469999999", "c4X-4X"}),
              send_list().items);
    EXPECT_EQ(sample, company_ranges());
    EXPECT_EQ(std::vector<std::string>{"Erro: bins da empresa nao gravados na base de produtos; ficam as faixas anteriores"},
              audit.texts);

    execute("DROP TRIGGER refuse");
    audit.texts.clear();
    (void)send_list();
    EXPECT_EQ((std::vector<std::string>{"450000000-459999999", "460000000-469999999"}), company_ranges());
    // The range the database cannot hold is told once per list, not by the
    // database adapter range by range.
    EXPECT_EQ(std::vector<std::string>{"AVISO: 1 faixa(s) de bins da empresa [EMPRESA1] deixada(s) fora da base de "
                                       "produtos (limite nao numerico ou final menor que o inicio): 001 4X-4X"},
              audit.texts);
}

// Without a database the update is kept with the company tables' answers.
TEST_F(DatabaseBinsTest, WithoutADatabaseTheBuiltInBaseKeepsTheUpdate)
{
    open_products(false);
    EXPECT_EQ(5u, send_list().items.size());
    const std::vector<ProductBinEntry>* kept = products->company_tables().bins_of("EMPRESA1");
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(4u, kept->size());
    EXPECT_FALSE(std::filesystem::exists(prods::database_path(".")));
}

}  // namespace
}  // namespace taq
