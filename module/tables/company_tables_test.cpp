/*
 * Exercises the per-company table file end to end: a CompanyTablesWriter filled with a sample
 * table set writes the INI file below a temporary directory, and load_company_tables reads it back
 * and checks "ht". The tests compare the loaded lists and texts with what was put, and rewrite
 * single lines of a good file to see which edits fail the check and with which audit text. They
 * also recompute the accumulator by hand with mbedTLS from an explicit list of triples, and follow
 * the audit trace of replace_tables_from_file. Each test starts with the INI reader's cache
 * cleared.
 */
#include "tables/company_tables.h"

#include "qx_inifile.h"
#include "rot_arqs/trace.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace taq {
namespace {

namespace ct = company_tables;
constexpr const char* kRec = "dadosdoestabelecimento";
constexpr const char* kGen = "geral";

// Pads head with fill up to size characters, or cuts it when longer: padded("S", 319, 's') gives
// "S" followed by 318 's'.
std::string padded(std::string head, std::size_t size, char fill = 'x')
{
    head.resize(size, fill);
    return head;
}

// A complete table set as a load from the host would write it, with the
// values that are hard to carry through an INI file.
std::map<std::string, std::string> sample_records()
{
    std::map<std::string, std::string> r;
    // Ten characters at offset 154 become the same text that fill later puts as "versaosetup".
    std::string setup = padded("S", 319, 's');
    setup.replace(154, 10, "2024061501");
    r["dadossetup"] = setup;
    // Product records end in blanks, so the round trip only holds if the file keeps trailing
    // spaces.
    r["produto_001"] = padded("001CREDITO", 33, ' ') + "01 0A  ";
    r["produto_002"] = padded("002DEBITO", 33, ' ') + "02 1F  ";
    r["produto_003"] = padded("003VOUCHER", 40, ' ');
    // Ranges: product, start bound, end bound; bounds may end in blanks.
    r["range_001"] = "0014000000000" "4999999999";
    r["range_002"] = "002411111    " "411111    ";   // the value ends in blanks
    r["range_003"] = "0035100000000" "5100009999";
    r["aid_001"] = padded("A0000000031010", 325, '0');   // longest value kept
    r["cakey_001"] = padded("A000000003", 570, 'F');
    r["dadosseguro"] = "00102";
    r["seguro_001"] = padded("01SEGURO", 22, ' ');
    r["seguro_002"] = "\"02 PLANO ENTRE ASPAS\"";       // enclosed in quotes
    r["par_transacao_001"] = padded("   0107", 59, ' ');  // begins with blanks
    r["transacao"] = "   ";                              // only blanks
    // Twelve records take the index to two digits, so the key form "chave_dukpt_012" is covered
    // too.
    for (int i = 1; i <= 12; ++i) {
        char key[32], val[8];
        std::snprintf(key, sizeof key, "chave_dukpt_%03d", i);
        std::snprintf(val, sizeof val, "%05d", i);
        r[key] = val;
    }
    // No count is put for the tags_emv_2nd list; it still loads one record, and the file is
    // expected to hold "numerotagsemv2nd" as 1.
    r["tags_emv_1fst_001"] = "001004" "9F02";
    r["tags_emv_2nd_001"] = "001004" "9F27";
    r["trn_produto_001"] = "00102" "0102";
    return r;
}

std::map<std::string, int> sample_counts()
{
    // Each count equals the number of records of that list in sample_records, so every record put
    // is also read and folded.
    return {{"numeroproduto", 3},  {"numerorange", 3},         {"numeroaid", 1},
            {"numerocakey", 1},    {"numeroseguro", 2},        {"numeropartransacoes", 1},
            {"numerochavesdukpt", 12}, {"numerotagsemv1fst", 1}, {"numerotrnproduto", 1}};
}

// The order of the puts does not change the accumulator, since it is an XOR of per-triple digests.
void fill(CompanyTablesWriter& w)
{
    for (const auto& [k, v] : sample_records()) ASSERT_EQ(w.put(kRec, k, v), QX_OK) << k;
    for (const auto& [k, n] : sample_counts()) ASSERT_EQ(w.put_count(k, n), QX_OK) << k;
    // tm_year counts from 1900 and tm_mon from 0, so this is 2024-06-15 08:05:09, expected back as
    // "20240615" and "080509".
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 8;
    t.tm_min = 5;
    t.tm_sec = 9;
    ASSERT_EQ(w.put_load_time(t), QX_OK);
    ASSERT_EQ(w.put(kGen, "versaosetup", "2024061501"), QX_OK);
    ASSERT_EQ(w.put(kGen, "versaotabela", "2024061501"), QX_OK);
    ASSERT_EQ(w.put(kGen, "versaoseguro", "001"), QX_OK);
}

// Replaces the line of key ("key=...") in an INI text, or removes it.
std::string edit_line(std::string text, const std::string& key, const std::optional<std::string>& line)
{
    // The search only matches at the start of a line after the first, and it is case-sensitive.
    // With "\r\nht=ABC\r\n", at is the first '\n' and end the closing one, so end - at characters
    // from at + 1 cover "ht=ABC\r\n".
    const std::size_t at = text.find("\n" + key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return text;
    const std::size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at, line ? *line + "\r\n" : std::string());
    return text;
}

class CompanyTablesTest : public ::testing::Test {
protected:
    // Without this, a read could be served from content cached for a file an earlier test wrote at
    // the same relative place.
    void SetUp() override { qx::ini::clear_cache(); }
    std::string path() const { return ct::tables_path(dir.path(), "00001234"); }

    testsupport::TempDir dir;
};

TEST_F(CompanyTablesTest, WriterAndReaderAgree)
{
    CompanyTablesWriter w;
    fill(w);
    ASSERT_EQ(w.write(path()), QX_OK);

    CompanyTables t;
    const TablesLoadResult res = load_company_tables(path(), t);
    ASSERT_TRUE(res.ok) << res.error;
    // Equal accumulators show the reader folded exactly the triples the writer folded.
    EXPECT_EQ(t.integrity, w.accumulator());
    // 32 digest bytes make 11 Base64 groups of three, the last padded, so 11 × 4 = 44 characters.
    EXPECT_EQ(w.integrity_text().size(), 44u);

    const auto rec = sample_records();
    EXPECT_EQ(t.setup, rec.at("dadossetup"));
    EXPECT_EQ(t.insurance_header, "00102");
    EXPECT_EQ(t.transaction_vector, "   ");
    EXPECT_EQ(t.last_init_date, "20240615");
    EXPECT_EQ(t.last_init_time, "080509");
    EXPECT_EQ(t.setup_version, "2024061501");
    EXPECT_EQ(t.insurance_version, "001");
    struct ListCheck {
        const TableList& list;
        const char* prefix;
        std::size_t count;
    } lists[] = {{t.products, "produto_", 3},        {t.aids, "aid_", 1},
                 {t.cakeys, "cakey_", 1},            {t.insurance, "seguro_", 2},
                 {t.trn_params, "par_transacao_", 1}, {t.dukpt, "chave_dukpt_", 12},
                 {t.tags_1st, "tags_emv_1fst_", 1},  {t.tags_2nd, "tags_emv_2nd_", 1},
                 {t.product_trns, "trn_produto_", 1}};
    // Keys are rebuilt the way the file names them, index i giving prefix + (i + 1) in three
    // digits, so record(i) must be the record of that key.
    for (const ListCheck& l : lists) {
        ASSERT_EQ(l.list.count(), l.count) << l.prefix;
        for (std::size_t i = 0; i < l.count; ++i) {
            char key[40];
            std::snprintf(key, sizeof key, "%s%03zu", l.prefix, i + 1);
            EXPECT_EQ(l.list.record(i), rec.at(key)) << key;
        }
    }
    // Ranges come narrowest first: 002 (0), 003 (9999), 001 (999999999).
    ASSERT_EQ(t.ranges.count(), 3u);
    EXPECT_EQ(t.ranges.record(0), rec.at("range_002"));
    EXPECT_EQ(t.ranges.record(1), rec.at("range_003"));
    EXPECT_EQ(t.ranges.record(2), rec.at("range_001"));

    // Values the INI reader would alter are written quoted; every other
    // reader of the file gets them back exactly too.
    const std::string text = dir.read("config/valmoro/00001234/valmoro.ini");
    // A value beginning with blanks is written quoted; only its start is checked because the value
    // goes on.
    EXPECT_NE(text.find("\r\npar_transacao_001=\"   0107"), std::string::npos);
    // A value that is itself in quotes gets a further pair around it.
    EXPECT_NE(text.find("\r\nseguro_002=\"\"02 PLANO ENTRE ASPAS\"\"\r\n"), std::string::npos);
    // A value ending in blanks is written without quotes, yet the load above still kept those
    // blanks.
    EXPECT_NE(text.find("\r\nrange_002=002411111    411111    \r\n"), std::string::npos);
    // rfind with position 0 can only match at the start of the text.
    EXPECT_EQ(text.rfind("[geral]\r\n", 0), 0u) << "counts and versions come first";
    EXPECT_EQ(qx::ini::get_string(path(), kRec, "par_transacao_001", "", 60), rec.at("par_transacao_001"));
    EXPECT_EQ(qx::ini::get_string(path(), kRec, "transacao", "", 45), "   ");
    // This key was never put; put_count copied it from "numerotagsemv1fst".
    EXPECT_EQ(qx::ini::get_string(path(), kGen, "numerotagsemv2nd", "", 10), "1");
}

TEST_F(CompanyTablesTest, ChangedValuesFailTheCheck)
{
    CompanyTablesWriter w;
    fill(w);
    ASSERT_EQ(w.write(path()), QX_OK);
    const std::string good = dir.read("config/valmoro/00001234/valmoro.ini");
    // Kept as written so the cases below can derive integrity lines from the good one.
    const std::string ht = "ht=" + w.integrity_text();

    // An empty error text marks a case that must still load.
    const char* kOk = "";
    // Counts fold as the "%d" text of their integer, so "012" and "  12" load while a changed
    // number fails. A missing count reads as 1, matching the 1 written. An upper-case key loads
    // because names fold lower-cased. ht.substr(7) drops "ht=" and the first four Base64
    // characters, so "!!!!" takes their place at the same length.
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> line;  // nullopt: line removed
        const char* error;
    } cases[] = {
        {"product changed", "produto_002", "produto_002=" + padded("002DEBITO", 33, ' ') + "02 1E  ",
         ct::kBadIntegrity},
        {"range loses its blanks", "range_002", std::string("range_002=002411111    411111"), ct::kBadIntegrity},
        {"quotes dropped", "par_transacao_001", "par_transacao_001=" + padded("   0107", 59, ' '),
         ct::kBadIntegrity},
        {"count lowered", "numeroproduto", std::string("numeroproduto=2"), ct::kBadIntegrity},
        {"count raised", "numeroseguro", std::string("numeroseguro=3"), ct::kBadIntegrity},
        {"record removed", "cakey_001", std::nullopt, ct::kBadIntegrity},
        {"count key removed", "numerotrnproduto", std::nullopt, kOk},  // default 1 == written 1
        {"load date", "DataUltimaInicializacao", std::string("DataUltimaInicializacao=20240616"),
         ct::kBadIntegrity},
        {"insurance version", "versaoseguro", std::string("versaoseguro=002"), ct::kBadIntegrity},
        {"single record", "transacao", std::string("transacao=\"  \""), ct::kBadIntegrity},
        {"count with leading zero", "numerochavesdukpt", std::string("numerochavesdukpt=012"), kOk},
        {"count with blanks", "numerochavesdukpt", std::string("numerochavesdukpt=  12"), kOk},
        {"second-generation count is not read", "numerotagsemv2nd", std::string("numerotagsemv2nd=5"), kOk},
        {"key in upper case", "produto_001",
         "PRODUTO_001=" + padded("001CREDITO", 33, ' ') + "01 0A  ", kOk},
        {"count past the limit", "numeroproduto", std::string("numeroproduto=10000"),
         "Erro: Falha ao carregar Tabela de Produtos"},
        {"huge count", "numerocakey", std::string("numerocakey=99999999999"),
         "Erro: Falha ao carregar Tabela de CAKey"},
        {"no integrity value", "ht", std::nullopt, ct::kNoIntegrity},
        {"blank integrity value", "ht", std::string("ht=   "), ct::kNoIntegrity},
        {"short integrity value", "ht", std::string("ht=AAAA"), ct::kBadIntegrity},
        {"integrity value not Base64", "ht", std::string("ht=!!!!") + ht.substr(7), ct::kBadIntegrity},
        {"integrity value with trailing blanks", "ht", ht + "  ", kOk},
    };
    for (const Case& c : cases) {
        // Each case starts again from the good text, so one case's edit never carries into the
        // next.
        dir.write("config/valmoro/00001234/valmoro.ini", edit_line(good, c.key, c.line));
        CompanyTables t;
        // A marker that a failed load must leave in place.
        t.setup = "previous";
        const TablesLoadResult res = load_company_tables(path(), t);
        if (*c.error == '\0') {
            EXPECT_TRUE(res.ok) << c.name << ": " << res.error;
        } else {
            EXPECT_FALSE(res.ok) << c.name;
            EXPECT_EQ(res.error, c.error) << c.name;
            EXPECT_EQ(t.setup, "previous") << c.name << ": a failed load changed the tables";
        }
    }
}

// The integrity value of a hand-made file, computed here from the list of
// triples the loader reads, independently of the writer.
TEST_F(CompanyTablesTest, IntegrityCoversExactlyTheTriplesRead)
{
    // 45 characters; the expected triple and record are the first 40.
    const std::string long_product = padded("001", 45, 'p');   // cut to 40 when read
    const std::vector<std::array<std::string, 3>> triples = {
        {kRec, "dadossetup", "SETUP"},
        {kGen, "numeroproduto", "1"},
        {kRec, "produto_001", long_product.substr(0, 40)},
        {kGen, "numerorange", "0"},
        {kGen, "numeroaid", "0"},
        {kGen, "numerocakey", "0"},
        {kRec, "dadosseguro", ""},   // absent: an empty text
        {kGen, "numeroseguro", "0"},
        {kGen, "numeropartransacoes", "0"},
        {kRec, "transacao", ""},
        {kGen, "numerochavesdukpt", "-2"},   // negative: no record
        {kGen, "numerotagsemv1fst", "0"},
        {kGen, "numerotagsemv2nd", "0"},     // the first-generation count
        {kGen, "numerotrnproduto", "0"},
        {kGen, "dataultimainicializacao", "20240615"},
        {kGen, "horarioultimainicializacao", "101010"},
        {kGen, "versaosetup", ""},
        {kGen, "versaotabela", "V1"},
        {kGen, "versaoseguro", ""},
    };
    // The fold done by hand: the three texts joined with no separator, their SHA-256 XORed into 32
    // bytes of 0xFF. The names here are already lower case, as the reader folds them.
    std::array<unsigned char, 32> acc;
    acc.fill(0xFF);
    for (const auto& t : triples) {
        const std::string joined = t[0] + t[1] + t[2];
        unsigned char d[32];
        // The final 0 argument selects SHA-256 rather than SHA-224.
        mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), d, 0);
        for (int i = 0; i < 32; ++i) acc[i] ^= d[i];
    }
    // 64 bytes hold the 44 Base64 characters and the terminator.
    unsigned char final_digest[32], b64[64];
    mbedtls_sha256_ret(acc.data(), acc.size(), final_digest, 0);
    std::size_t n = 0;
    ASSERT_EQ(mbedtls_base64_encode(b64, sizeof b64, &n, final_digest, 32), 0);
    const std::string ht(reinterpret_cast<char*>(b64), n);

    // Section and key names in mixed case must still fold as their lower-case triples.
    // "numerotagsemv2nd=7" is ignored in favour of the first-generation count 0. The
    // chave_dukpt_001 line yields no record under a count of -2 and is not folded. Absent keys
    // fold as empty values.
    const std::string file = "[Geral]\r\n"
                             "NumeroProduto=1\r\n"
                             "numerorange=0\r\nnumeroaid=0\r\nnumerocakey=0\r\nnumeroseguro=0\r\n"
                             "numeropartransacoes=0\r\nnumerochavesdukpt=-2\r\nnumerotagsemv1fst=0\r\n"
                             "numerotagsemv2nd=7\r\nnumerotrnproduto=0\r\n"
                             "DataUltimaInicializacao=20240615\r\nHorarioUltimaInicializacao=101010\r\n"
                             "versaotabela=V1\r\n"
                             "ht=" + ht + "\r\n"
                             "[DadosDoEstabelecimento]\r\n"
                             "dadossetup=SETUP\r\n"
                             "produto_001=" + long_product + "\r\n"
                             "chave_dukpt_001=00001\r\n";
    dir.write("config/valmoro/00001234/valmoro.ini", file);
    CompanyTables t;
    const TablesLoadResult res = load_company_tables(path(), t);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(t.products.record(0), long_product.substr(0, 40));
    EXPECT_EQ(t.dukpt.count(), 0u);
    // The stored accumulator matches the hand-computed one byte for byte.
    EXPECT_EQ(std::memcmp(t.integrity.data(), acc.data(), 32), 0);
}

TEST_F(CompanyTablesTest, FailedLoadKeepsTheTablesAndIsAudited)
{
    // Drops handlers left by other tests so seen only collects this test's messages.
    TraceRegistry::instance().reset();
    std::vector<std::string> seen;
    TraceHandler h;
    // Keeps only messages that have a Src component and text, as "context/function: text".
    h.callback = [&](const TraceMessage& m) {
        for (const TraceComponent& c : m.chain)
            if (c.tag == TraceTag::Src && !m.text.empty()) seen.push_back(c.context + "/" + c.function + ": " + m.text);
        return 0;
    };
    TraceRegistry::instance().add(std::move(h));

    auto current = std::make_unique<CompanyTables>();
    current->setup = "old";
    CompanyTables* before = current.get();
    // No file exists yet, so the load fails with kNoFile and current keeps the same object.
    EXPECT_FALSE(replace_tables_from_file(path(), current, "taqvalmoro"));
    EXPECT_EQ(current.get(), before);
    EXPECT_EQ(seen, std::vector<std::string>{"taqvalmoro/GravaTabelaMemoria: Nao existe arquivo de configuracao."});

    CompanyTablesWriter w;
    fill(w);
    // Written without "ht", so the next load must fail with kNoIntegrity.
    ASSERT_EQ(w.write(path(), false), QX_OK);   // an unsealed file
    EXPECT_FALSE(replace_tables_from_file(path(), current, "taqvalmoro"));
    EXPECT_EQ(seen.back(), "taqvalmoro/GravaTabelaMemoria: Erro: Hash inexistente");
    EXPECT_EQ(current->setup, "old");

    ASSERT_EQ(w.write(path()), QX_OK);
    EXPECT_TRUE(replace_tables_from_file(path(), current, "taqvalmoro"));
    EXPECT_EQ(current->products.count(), 3u);
    // A successful load adds no audit message.
    EXPECT_EQ(seen.size(), 2u);
    // The handler holds seen by reference, so it must be removed before seen goes out of scope.
    TraceRegistry::instance().reset();
}

TEST_F(CompanyTablesTest, WriterRefusesWhatTheReaderWouldNotGetBack)
{
    // One writer serves every case, so accepted puts accumulate in it.
    CompanyTablesWriter w;
    struct Case {
        const char* section;
        std::string key;
        std::string value;
        QxStatus expected;
    } cases[] = {
        {kRec, "produto_001", padded("", 40), QX_OK},
        {kRec, "produto_001", padded("", 41), QX_E2BIG},
        {kRec, "dadosseguro", padded("", 12), QX_E2BIG},
        {kGen, "versaosetup", padded("", 99), QX_OK},
        {kGen, "versaosetup", padded("", 100), QX_E2BIG},
        {kRec, "produto_1", "x", QX_EINVAL},
        {kRec, "produto_0001", "x", QX_EINVAL},
        {kRec, "produto_000", "x", QX_EINVAL},
        {kRec, "produto_", "x", QX_EINVAL},
        {kRec, "produto_1000", "x", QX_OK},
        {kRec, "produto_10000", "x", QX_EINVAL},
        {kRec, "desconhecido", "x", QX_EINVAL},
        {kGen, "produto_001", "x", QX_EINVAL},
        {kRec, "versaosetup", "x", QX_EINVAL},
        {kGen, "ht", "x", QX_EINVAL},
        {kGen, "numeroproduto", "3", QX_EINVAL},   // counts go through put_count
        {kRec, "aid_001", "a\r\nb", QX_EINVAL},
        {kRec, "aid_001", std::string("a\0b", 3), QX_EINVAL},
        {"DadosDoEstabelecimento", "Produto_002", "mixed case names", QX_OK},
    };
    // Products keep 40 characters, "geral" texts 99, and "dadosseguro" fewer than 12. Indexes
    // below 1000 need exactly three digits; 1000 passes in its plain four digits, while "0001" and
    // 10000 fail. Counts, "ht" and keys of the other section are refused through put.
    for (const Case& c : cases) EXPECT_EQ(w.put(c.section, c.key, c.value), c.expected) << c.key << " " << c.value.size();
    EXPECT_EQ(w.put_count("numeroproduto", 10000), QX_E2BIG);
    EXPECT_EQ(w.put_count("numerotagsemv2nd", 1), QX_EINVAL);
    EXPECT_EQ(w.put_count("produto_001", 1), QX_EINVAL);

    // Refused values left no trace in the accumulator: only the accepted
    // values are folded.
    IntegrityAccumulator expected = ct::fresh_accumulator();
    ct::fold(expected, kRec, "produto_001", padded("", 40));
    ct::fold(expected, kGen, "versaosetup", padded("", 99));
    ct::fold(expected, kRec, "produto_1000", "x");
    ct::fold(expected, kRec, "produto_002", "mixed case names");
    EXPECT_EQ(w.accumulator(), expected);
}

TEST_F(CompanyTablesTest, ValueWrittenAgainReplacesTheEarlierOne)
{
    CompanyTablesWriter w;
    fill(w);
    // "transacao" already holds "   " from fill; this put must replace it in the file and in the
    // accumulator.
    ASSERT_EQ(w.put(kRec, "transacao", padded("T", 44)), QX_OK);   // a second '6' record
    // The same triple again: if its earlier digest stayed folded, the two XORs would cancel and
    // the load would fail the check.
    ASSERT_EQ(w.put_count("numerotagsemv1fst", 1), QX_OK);
    ASSERT_EQ(w.write(path()), QX_OK);
    CompanyTables t;
    TablesLoadResult res = load_company_tables(path(), t);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(t.transaction_vector, padded("T", 44));

    // A new load starts from nothing; the file holds only its values.
    w.clear();
    EXPECT_EQ(w.accumulator(), ct::fresh_accumulator());
    fill(w);
    ASSERT_EQ(w.write(path()), QX_OK);
    res = load_company_tables(path(), t);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(t.transaction_vector, "   ");
    // The replaced "T..." value is gone from the file text, not just from the loaded tables.
    EXPECT_EQ(dir.read("config/valmoro/00001234/valmoro.ini").find("transacao=T"), std::string::npos);
}

}  // namespace
}  // namespace taq
