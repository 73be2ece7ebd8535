/*
 * Exercises ProductBase against a temporary directory in which the product database file can
 * appear, vanish or be damaged between calls. Base holds the directory and a ProductBase built on
 * its path; no database file exists until with_database writes one. OperatorMessages records, for
 * as long as it lives, the operator texts the product layer traces. The tests check that lookups
 * fall back to the built-in catalogue while the file is absent, and that maintain() reports each
 * change of availability once. Further tests cover bin updates, multi-brand routes, the brand
 * table read from bandeiras.ini and the kind and IF alias tables.
 */
#include "prodtaqel/product_base.h"
#include "prods/prods_schema.h"
#include "qx_bytes.h"
#include "qx_inifile.h"
#include "rot_arqs/trace.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

using namespace taq;
using namespace taq::prodtaqel;

namespace {

// Rows that prods::create_database loads into a fresh database; the database-backed expectations
// below (code 00123, brand 7, product 10, subtype 3) come from this seed, not from the built-in
// catalogue.
constexpr const char* kSeed = R"(
brand 7 SETE
type 11 1 3
product 7 10 11 0 CREDITO SETE
known 7 10 4123 4123
service 7 10 123
group 1 000042 1
member 1 00001234
)";

struct Base {
    // Declared before base, so it is built first and base receives a valid path.
    testsupport::TempDir dir;
    ProductBase base{dir.path()};
    void with_database()
    {
        std::string error;
        // ASSERT_EQ inside a void helper returns only from with_database, not from the calling
        // test; the error text from create_database is added to the failure message.
        ASSERT_EQ(prods::create_database(prods::database_path(dir.path()), kSeed, &error), SQLITE_OK) << error;
    }
};

// The operator messages the product layer sends while the object lives.
struct OperatorMessages {
    std::vector<std::string> texts;
    int id = -1;
    OperatorMessages()
    {
        TraceHandler h;
        // Keeps only traces whose first chain entry is an EscreveMensagem in kProdTaqelContext;
        // other traces from the registry are ignored.
        h.callback = [this](const TraceMessage& m) {
            if (!m.chain.empty() && m.chain[0].tag == TraceTag::EscreveMensagem && m.context == kProdTaqelContext)
                texts.push_back(m.chain[0].text);
            return 0;
        };
        // The lambda holds this, so the object must stay where it was built; the destructor
        // removes the handler with the same id.
        id = TraceRegistry::instance().add(std::move(h));
    }
    ~OperatorMessages() { TraceRegistry::instance().remove(id); }
    // How many messages begin with text.
    int count(const std::string& text) const
    {
        int n = 0;
        // rfind(text, 0) == 0 is a prefix test. "Base de produtos nao disponivel (Page 2...)"
        // counts for the lost text, while "Base de produtos disponivel novamente" does not.
        for (const std::string& t : texts) n += t.rfind(text, 0) == 0 ? 1 : 0;
        return n;
    }
};

}  // namespace

TEST(ProdTaqel, TheDatabaseIsDroppedWhenItGoesAndAttachedAgainWhenItIsBack)
{
    const std::string lost = "Base de produtos nao disponivel", back = "Base de produtos disponivel novamente";
    Base b;
    OperatorMessages ops;
    // Initialisation succeeds with no file and already tells the operator the base is lost once;
    // the later maintain() reports kUnchanged because nothing has changed since then.
    ASSERT_TRUE(b.base.InicializaProdutoTaqel(52));
    EXPECT_EQ(ops.count(lost), 1);
    EXPECT_EQ(b.base.maintain(), Availability::kUnchanged) << "still no file";
    std::string code;
    EXPECT_TRUE(b.base.product_code("001", "412345", "412345", code));
    // The built-in code is the IF code 52 followed by the issuer code 001.
    EXPECT_EQ(code, "52001") << "the built-in catalogue";

    b.with_database();
    // The first check after the file appears reports kBack and attaches the database; the next
    // check with no change reports kUnchanged.
    EXPECT_EQ(b.base.maintain(), Availability::kBack);
    EXPECT_TRUE(b.base.database_open());
    EXPECT_NE(b.base.groups(), nullptr);
    EXPECT_EQ(b.base.maintain(), Availability::kUnchanged);
    EXPECT_TRUE(b.base.product_code("001", "412345", "412345", code));
    EXPECT_EQ(code, "00123") << "the database again";

    ASSERT_EQ(::unlink(prods::database_path(b.dir.path()).c_str()), 0);
    // Removing the file while it is attached is seen by the next check, which detaches it and
    // falls back to the catalogue.
    EXPECT_EQ(b.base.maintain(), Availability::kLost);
    EXPECT_FALSE(b.base.database_open());
    EXPECT_EQ(b.base.groups(), nullptr);
    EXPECT_EQ(b.base.maintain(), Availability::kUnchanged);
    EXPECT_TRUE(b.base.product_code("001", "412345", "412345", code));
    EXPECT_EQ(code, "52001");
    EXPECT_EQ(ops.count(lost), 2);
    EXPECT_EQ(ops.count(back), 1);
    // Three messages so far: lost at start, back, and lost again.
    EXPECT_EQ(ops.texts.size(), 3u);

    // An update that finds the file gone fails, and the database is dropped
    // at once (told once).
    b.with_database();
    EXPECT_EQ(b.base.maintain(), Availability::kBack);
    ASSERT_TRUE(b.base.begin_bin_update("00001234"));
    ASSERT_EQ(::unlink(prods::database_path(b.dir.path()).c_str()), 0);
    // add_bin still returns 0 after the file is gone; the failure only shows in end_bin_update,
    // which drops the database itself, so the next maintain() has nothing left to report.
    EXPECT_EQ(b.base.add_bin("5555", "5555", "001", 1, "X"), 0);
    EXPECT_NE(b.base.end_bin_update(true), 0);
    EXPECT_FALSE(b.base.database_open());
    EXPECT_EQ(b.base.maintain(), Availability::kUnchanged);
    EXPECT_EQ(ops.count(lost), 3);
    EXPECT_EQ(ops.count(back), 2);
}

// A file damaged in place while attached (the connection still holds its
// pages in memory and serves lookups from them) is found by the next check
// and dropped, told in a message that keeps what to do and the path.
TEST(ProdTaqel, ADatabaseDamagedInPlaceIsDroppedAtTheNextCheck)
{
    Base b;
    b.with_database();
    OperatorMessages ops;
    ASSERT_TRUE(b.base.InicializaProdutoTaqel(52));
    ASSERT_TRUE(b.base.database_open());
    // The database is attached before initialisation here, so no lost message is expected and
    // ops.texts holds only the message from the damage.
    EXPECT_EQ(b.base.maintain(), Availability::kUnchanged) << "the first check reads the file: sound";
    std::string code;
    EXPECT_TRUE(b.base.product_code("001", "412345", "412345", code));
    {
        const std::string path = prods::database_path(b.dir.path());
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 4096, SEEK_SET);   // page 2's type byte
        std::fputc(0x7f, f);
        std::fclose(f);
    }
    EXPECT_EQ(b.base.maintain(), Availability::kLost);
    EXPECT_FALSE(b.base.database_open());
    ASSERT_EQ(ops.texts.size(), 1u);
    const std::string& told = ops.texts[0];
    EXPECT_EQ(told.rfind("Base de produtos nao disponivel (Page 2: btreeInitPage", 0), 0u) << told;
    EXPECT_TRUE(told.ends_with("a cada 5 s: " + prods::database_path(b.dir.path()))) << told;
    // The longest reason still leaves room for the time of the message.
    EXPECT_LE(unavailable_text(std::string(500, 'r'), "./config/prods/prods.db").size(), 256u - 20u);
}

TEST(ProdTaqel, KindBitsAndIfAliases)
{
    const std::pair<unsigned, int> kinds[] = {{0x21, 6}, {0x10, 5}, {0x0f, 4}, {0x04, 3}, {0x03, 2}, {0x01, 1}, {0, 0}};
    for (auto [bits, kind] : kinds) EXPECT_EQ(kind_from_bits(bits), kind) << bits;
    // if_alias(60) is 65 and if_alias(65) is 267, so an alias is applied once and not repeatedly;
    // 52 maps to itself.
    const std::pair<int, int> aliases[] = {{4, 1}, {7, 4}, {23, 21}, {51, 50}, {53, 52}, {60, 65},
                                           {61, 5}, {65, 267}, {74, 190}, {52, 52}};
    for (auto [from, to] : aliases) EXPECT_EQ(if_alias(from), to) << from;
}

TEST(ProdTaqel, WithoutTheDatabaseTheBuiltInCatalogueAnswers)
{
    Base b;
    EXPECT_TRUE(b.base.InicializaProdutoTaqel(52));
    EXPECT_FALSE(b.base.database_open());
    std::string code;
    EXPECT_TRUE(b.base.product_code("002", "412345", "", code));
    EXPECT_EQ(code, "52002");
    // An issuer unknown to the catalogue returns false and still writes code 00000.
    EXPECT_FALSE(b.base.product_code("999", "412345", "", code));
    EXPECT_EQ(code, "00000");
    ProductRecord r;
    ASSERT_TRUE(b.base.product_record("001", "412345", "", r));
    EXPECT_EQ(qx::get_le32(r.data() + record::kBrand), 52u);
    EXPECT_EQ(qx::get_le16(r.data() + record::kProduct), 0u);
    EXPECT_EQ(r[record::kType], 1);
    // With no database a bin update cannot begin, and add_bin answers kProdsNoHandle instead of
    // queueing.
    EXPECT_FALSE(b.base.begin_bin_update("00001234"));
    EXPECT_EQ(b.base.add_bin("4", "", "001", 1, "X"), prods::kProdsNoHandle);
    // IF codes without a catalogue, or invalid ones.
    EXPECT_FALSE(b.base.InicializaProdutoTaqel(0));
    EXPECT_FALSE(b.base.InicializaProdutoTaqel(33));
}

TEST(ProdTaqel, TheDatabaseAnswersFirstAndTakesTheBinUpdate)
{
    Base b;
    b.with_database();
    ASSERT_TRUE(b.base.InicializaProdutoTaqel(52));
    ASSERT_TRUE(b.base.database_open());
    std::string code;
    EXPECT_TRUE(b.base.product_code("001", "412345", "412345", code));
    EXPECT_EQ(code, "00123");
    ProductRecord r;
    // An empty issuer code is still resolved, through the card range.
    ASSERT_TRUE(b.base.product_record("", "412345", "412345", r));
    EXPECT_EQ(qx::get_le32(r.data() + record::kBrand), 7u);
    EXPECT_EQ(qx::get_le16(r.data() + record::kProduct), 10u);
    EXPECT_EQ(r[record::kFlags], 0);
    EXPECT_EQ(r[record::kType], 1);
    EXPECT_EQ(qx::get_le16(r.data() + record::kSubtype), 3u);
    // A range of an unknown issuer: a product created by the user. The
    // lookups before it left no read open (the update could not begin
    // otherwise); one in the middle reads inside the update and leaves it
    // to be committed.
    ASSERT_TRUE(b.base.begin_bin_update("00001234"));
    EXPECT_EQ(b.base.add_bin("5555", "5555", "088", 0x04, "NOVO"), 0);
    // A lookup between add_bin and end_bin_update runs inside the update and must not end it, so
    // the commit that follows returns 0.
    EXPECT_TRUE(b.base.product_code("001", "412399", "412399", code));
    EXPECT_EQ(b.base.end_bin_update(true), 0);
    ASSERT_TRUE(b.base.product_record("088", "999999", "", r));
    // The range added with bits 0x04 reads back with flags 3.
    EXPECT_EQ(r[record::kFlags], 3);
    // A change by another connection is seen at the next lookup, however
    // often the same card was asked for before.
    {
        sqlite3* other = nullptr;
        // A second connection changes both tables behind base's back; the lookups that follow must
        // read the new values and not answers kept from earlier calls.
        ASSERT_EQ(prods::open_database(prods::database_path(b.dir.path()), &other, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "UPDATE CODPROD_SERVICO1 SET Cod_Produto_Servico1 = 456; "
                                      "UPDATE Tipo_Subtipo_Prod SET Id_Subtipo = 4 WHERE Id_TipoSubTipo = 11",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close_v2(other);
    }
    EXPECT_TRUE(b.base.product_code("001", "412345", "412345", code));
    EXPECT_EQ(code, "00456");
    ASSERT_TRUE(b.base.product_record("", "412345", "412345", r));
    EXPECT_EQ(qx::get_le16(r.data() + record::kSubtype), 4u);
    // Unknown to both: all zero.
    EXPECT_FALSE(b.base.product_record("777", "999999", "", r));
    // A failed lookup also clears the record to all zero.
    EXPECT_EQ(r, ProductRecord{});
}

TEST(ProdTaqel, MultiBrandRoutes)
{
    struct Case {
        const char* where;     // file below config/, or "" for none
        const char* rule;
        const char* issuer;
        int target, result;
        bool serves, serves_multi;
    } cases[] = {
        {"", "", "001", -1, kRouteNoRule, false, true},
        {"multibandeira.ini", "r1=52;1;x;52", "001", 52, kRouteOwn, true, true},
        {"multibandeira.ini", "r1=53;5;x;40", "001", 40, kRouteOther, false, false},    // alias 53 -> 52, class 5 takes 1
        {"multibandeira.ini", "r1=52;6;x;0", "003", -1, kRouteRefused, false, true},    // class 6 takes 3; 0 is -1
        {"multibandeira.ini", "r1=52;2;x", "002", -1, kRouteNoRule, false, true},       // fewer than three ';'
        {"empresas/00001234/multibandeira.ini", "r1=52;2;x;41", "002", 41, kRouteOther, false, false},
        {"grupo/000042/multibandeira.ini", "r1=52;2;x;42", "002", 42, kRouteOther, false, false},
        {"multibandeira.ini", "r1=52;1;x;40", "999", -1, QX_NOTFOUND, false, true},
    };
    // Each case gets a fresh Base and a fresh database, so an ini file written for one case cannot
    // reach the next.
    for (const Case& c : cases) {
        Base b;
        b.with_database();
        if (*c.where) b.dir.write(std::string("config/") + c.where, std::string("[Bandeiras]\r\n") + c.rule + "\r\n");
        ASSERT_TRUE(b.base.InicializaProdutoTaqel(52));
        const Route r = b.base.route("00001234", c.issuer, "412345", "");
        EXPECT_EQ(r.target, c.target) << c.where << " " << c.rule;
        EXPECT_EQ(r.result, c.result) << c.where << " " << c.rule;
        EXPECT_EQ(b.base.serves_card(r), c.serves) << c.rule;
        // Turning multi-brand on changes only how serves_card judges the same Route; the route
        // itself is not recomputed.
        b.base.set_multi_brand(true);
        EXPECT_EQ(b.base.serves_card(r), c.serves_multi) << c.rule;
    }
    // Cached ini contents would otherwise survive into later tests whose directories no longer
    // hold these files.
    qx::ini::clear_cache();
}

TEST(ProdTaqel, BrandTableWithWildcardsNarrowestFirst)
{
    Base b;
    b.dir.write("config/bandeiras.ini", "[Geral]\r\nHabilitaBandeira=1\r\n"
                                        "[Credito]\r\n5?\?\?\?-5?\?\?\?=00002\r\n4-4=00001\r\n4123-4123=00009\r\n"
                                        "9-1=00003\r\n6-6=123\r\n-7=00007\r\n"
                                        "[Debito]\r\n6-6=00006\r\n"
                                        "[NomeBandeira]\r\n00002=CINCO\r\n");
    // 4123451111 gets 9 from 4123-4123 rather than 1 from 4-4, because the narrower range is tried
    // first; 7123 matches "-7"; 9000 and 6111 give -2 in the credit section.
    const std::pair<const char*, int> credit[] = {{"5000000000000000", 2}, {"5999999999", 2}, {"4123451111", 9},
                                                  {"4999", 1},             {"9000", -2},      {"7123", 7},
                                                  {"6111", -2}};
    for (auto [card, brand] : credit) EXPECT_EQ(b.base.brand_of(card, kBrandCredit), brand) << card;
    // Asking for credit and debit together lets 6111 match the Debito section and give 6.
    EXPECT_EQ(b.base.brand_of("6111", kBrandCredit | kBrandDebit), 6);
    EXPECT_EQ(b.base.brand_name(2), "CINCO");
    BrandRange r;
    EXPECT_FALSE(parse_brand_range("5?\?\?\?", "00002", r));   // no "-"
    // Clearing the cache makes the second Base read its own empty directory, where the absent
    // bandeiras.ini leaves brands disabled.
    qx::ini::clear_cache();
    Base off;
    EXPECT_EQ(off.base.brand_of("5000", kBrandCredit), kBrandDisabled);
}
