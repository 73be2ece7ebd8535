/*
 * Tests the sample installation builder. SetUp writes the default companies into a fresh temporary
 * directory, and the tests read them back with the module's own readers: the table loader, the
 * company configuration reader and the establishment record reader. Other tests add companies with
 * and without force, check that case variants of existing file names are reused rather than
 * doubled, and check that invalid companies are refused with nothing written. Tests that read
 * through relative paths first change into the temporary directory. The INI cache is cleared
 * around each test so reads see the files as written.
 */
#include "tables/sample_installation.h"

#include "bt_empresacnf/bt_empresacnf.h"
#include "qx_file.h"
#include "tables/company_config.h"
#include "qx_inifile.h"
#include "core/companies.h"
#include "tables/company_tables.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace taq {
namespace {

std::tm load_time()
{
    // tm_mon counts from zero, so 11 is the twelfth month. The first test expects this date back
    // as the last initialization date, in eight-digit year-month-day form.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = 9;
    t.tm_min = 30;
    return t;
}

// The product a card number gets for a card type, walking the ranges as the
// module does: narrowest first, bounds compared on the end bound's digits.
std::string product_for(const CompanyTables& t, std::string_view card, std::string_view card_type)
{
    // Range records are walked in their stored order. Each holds a product code (3), a low bound
    // (10) and a high bound (10). n is the position of the first blank in the high bound, or 10
    // when there is none, and only the first n characters of the card and the bounds are compared.
    // For "4111111111111111" and the range "001" "4000000000" "4999999999", n is 10 and
    // "4111111111" lies between the bounds.
    for (std::size_t i = 0; i < t.ranges.count(); ++i) {
        const std::string_view r = t.ranges.record(i);
        const std::string_view lo = r.substr(3, 10), hi = r.substr(13, 10);
        const std::size_t n = std::min(hi.find(' '), std::size_t{10});
        if (card.substr(0, n) < lo.substr(0, n) || card.substr(0, n) > hi.substr(0, n)) continue;
        // Only the first product whose code equals the range's code is examined. If its type at
        // offset 33 matches the card type, its code is returned; otherwise the walk moves on to
        // the next range. With the sample data, a debit request skips range 001 and is served by
        // range 002.
        for (std::size_t p = 0; p < t.products.count(); ++p) {
            const std::string_view prod = t.products.record(p);
            if (prod.substr(0, 3) != r.substr(0, 3)) continue;
            if (prod.substr(33, 2) == card_type) return std::string(prod.substr(0, 3));
            break;
        }
    }
    return {};
}

class SampleInstallation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before writing, so no INI content cached by another test is read back.
        qx::ini::clear_cache();
        // An ASSERT in SetUp stops the test at the first company that cannot be written; the
        // company's code is streamed to identify it.
        for (const auto& c : sample::default_companies())
            ASSERT_EQ(sample::add_company(dir.path(), c, load_time(), false), QX_OK) << c.code;
    }
    void TearDown() override { qx::ini::clear_cache(); }

    testsupport::TempDir dir;
};

TEST_F(SampleInstallation, EveryCompanyOpensAsTheModuleReadsIt)
{
    testsupport::ScopedChdir cd(dir.path());
    struct Expect {
        const char* code;
        const char* code15;
        std::uint16_t timeout;
    };
    // code15 is the establishment code left-padded with zeros to 15 digits: "1234" becomes
    // "000000000001234", while EMPRESA2's 15 digits stay as given.
    for (const Expect& e : {Expect{"EMPRESA1", "000000000001234", 30}, Expect{"EMPRESA2", "987654321012345", 45}}) {
        SCOPED_TRACE(e.code);
        CompanyTables t;
        const TablesLoadResult r = load_company_tables(company_tables::tables_path("", e.code), t);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(t.products.count(), 2u);
        EXPECT_EQ(product_for(t, "4111111111111111", "01"), "001");
        EXPECT_EQ(product_for(t, "4111111111111111", "02"), "002");
        EXPECT_EQ(product_for(t, "5555555555554444", "01"), "001");
        EXPECT_EQ(product_for(t, "5555555555554444", "02"), "002");
        // A 6011 prefix lies in none of the sample ranges, so no product is found for either card
        // type.
        EXPECT_EQ(product_for(t, "6011000000000004", "01"), "");
        EXPECT_EQ(t.last_init_date, "20261212");

        BT_InfoEmpresa info;
        ASSERT_EQ(BT_EmpresaCnfLer("config", e.code, &info), kBtCnfOk);
        EXPECT_EQ(info.registro->version(), 272);
        EXPECT_EQ(info.registro->host_timeout(), e.timeout);
        ASSERT_EQ(info.registro->receipt_line_count(), 2u);
        // Each receipt line is expected at the 50-character width that write_cnf pads to.
        EXPECT_EQ(info.registro->receipt_line(0).size(), 50u);
        // The PDV receipt width (bits 9-16 of the word) is 40 columns.
        ASSERT_TRUE(info.registro->hex_word());
        // 0x00005000 shifted right by 9 is 0x28, which stays 40 after masking with 0xFF.
        EXPECT_EQ((*info.registro->hex_word() >> 9) & 0xFF, 40u);

        const auto est = read_establishment_record(e.code);
        ASSERT_TRUE(est.has_value());
        EXPECT_EQ(est->code15, e.code15);
    }
}

TEST_F(SampleInstallation, EveryServedPositionOfTheVectorNamesAnEnabledParameter)
{
    testsupport::ScopedChdir cd(dir.path());
    CompanyTables t;
    ASSERT_TRUE(load_company_tables(company_tables::tables_path("", "EMPRESA1"), t).ok);
    ASSERT_EQ(t.transaction_vector.size(), 44u);
    // Sales, inquiries, cancellations and pre-authorizations.
    for (const std::size_t pos : {0, 2, 4, 6, 12, 14, 16, 18, 20, 22, 24, 26, 40}) {
        SCOPED_TRACE(pos);
        // These are the positions sample_tables filled. Each holds a parameter code that must name
        // a transaction parameter record with bit 0x80 set in its flags.
        const std::string_view code = std::string_view(t.transaction_vector).substr(pos, 2);
        bool enabled = false;
        for (std::size_t i = 0; i < t.trn_params.count() && !enabled; ++i) {
            const std::string_view p = t.trn_params.record(i);
            // A parameter record is a sequence (3), a code (2) and flags in hexadecimal (2).
            // "0010188" has code "01" and flags 0x88, which has 0x80 set. The loop stops at the
            // first enabled match.
            if (p.substr(3, 2) == code)
                enabled = (std::strtoul(std::string(p.substr(5, 2)).c_str(), nullptr, 16) & 0x80) != 0;
        }
        EXPECT_TRUE(enabled) << "code " << code;
    }
}

TEST_F(SampleInstallation, AddingACompanyKeepsWhatIsThere)
{
    const std::string cnf1 = dir.read("config/EMPRESA1.cnf");
    const std::string tables1 = dir.read("config/valmoro/EMPRESA1/valmoro.ini");
    // LOJA0003 is a new company, so all of its files are written.
    ASSERT_EQ(sample::add_company(dir.path(), sample::company_for("LOJA0003", "42"), load_time(), false), QX_OK);
    // Again, with another establishment code: the existing one is kept.
    int written = 0;
    // The lambda adds 1 for each file reported as written. With force false, every file already
    // exists, so the count must stay 0.
    ASSERT_EQ(sample::add_company(dir.path(), sample::company_for("LOJA0003", "77"), load_time(), false,
                                  [&](const std::string&, bool w) { written += w; }),
              QX_OK);
    EXPECT_EQ(written, 0);

    testsupport::ScopedChdir cd(dir.path());
    // Cleared so the establishment codes are read from the file as it is now.
    qx::ini::clear_cache();
    // The first code, "42", is kept, zero-padded to 15 digits.
    EXPECT_EQ(read_establishment_record("LOJA0003")->code15, "000000000000042");
    EXPECT_EQ(read_establishment_record("EMPRESA1")->code15, "000000000001234");
    EXPECT_EQ(dir.read("config/EMPRESA1.cnf"), cnf1);
    EXPECT_EQ(dir.read("config/valmoro/EMPRESA1/valmoro.ini"), tables1);
    CompanyTables t;
    EXPECT_TRUE(load_company_tables(company_tables::tables_path("", "LOJA0003"), t).ok);

    // Forced, the new establishment code replaces the old one.
    ASSERT_EQ(sample::add_company(dir.path(), sample::company_for("LOJA0003", "77"), load_time(), true), QX_OK);
    // Cleared again so the forced "77" is read from the file.
    qx::ini::clear_cache();
    EXPECT_EQ(read_establishment_record("LOJA0003")->code15, "000000000000077");
}

TEST_F(SampleInstallation, TheSwitchFilesAreFoundWhateverTheCaseOfTheirNames)
{
    // A new base: a multi-company switch, table loads allowed.
    ASSERT_EQ(sample::write_switch_configuration(dir.path(), false), QX_OK);
    const std::string cfg = dir.file("config/TaqelCfg.ini");
    EXPECT_EQ(qx::ini::get_string(cfg, "config", "TipoConfTaqel", "", 32), "MULTIEMPRESA");
    EXPECT_EQ(qx::ini::get_int(cfg, "Valmoro", "BloqueioDaCargaTabela", -1), 0);

    // An installation that spells the names otherwise (the plug-in writes
    // "Valmoro.ini"): its files are kept or written, never doubled.
    testsupport::TempDir other;
    // The existing files use lower- and mixed-case names, with lower-case section and key names.
    // The builder must reuse them rather than create TaqelCfg.ini or valmoro.ini beside them.
    other.write("config/taqelcfg.ini", "[config]\r\nTipoConfTaqel=monoempresa\r\nPermiteDuplEstab=SIM\r\n");
    other.write("config/Valmoro.ini", "[empresa9]\r\ncodigoestabelecimento=9\r\n");
    std::vector<std::string> told;
    const auto report = [&](const std::string& rel, bool w) { told.push_back(rel + (w ? " written" : " kept")); };
    ASSERT_EQ(sample::write_switch_configuration(other.path(), false, report), QX_OK);
    ASSERT_EQ(sample::add_company(other.path(), sample::company_for("LOJA0003", "42"), load_time(), false, report),
              QX_OK);
    // Reports use the names as spelled on disk: the switch file was kept, and the establishment
    // file was found under its mixed-case name and written.
    EXPECT_NE(std::find(told.begin(), told.end(), "config/taqelcfg.ini kept"), told.end());
    EXPECT_NE(std::find(told.begin(), told.end(), "config/Valmoro.ini [LOJA0003] written"), told.end());
    // Forced, only the two switch keys change, so PermiteDuplEstab must survive.
    ASSERT_EQ(sample::write_switch_configuration(other.path(), true), QX_OK);
    qx::ini::clear_cache();
    // No file with the builder's own spelling was created next to the existing ones.
    EXPECT_FALSE(qx::path_exists(other.file("config/TaqelCfg.ini")));
    EXPECT_FALSE(qx::path_exists(other.file("config/valmoro.ini")));
    EXPECT_EQ(qx::ini::get_string(other.file("config/taqelcfg.ini"), "config", "TipoConfTaqel", "", 32), "MULTIEMPRESA");
    EXPECT_EQ(qx::ini::get_string(other.file("config/taqelcfg.ini"), "config", "PermiteDuplEstab", "", 32), "SIM");
    EXPECT_EQ(qx::ini::get_string(other.file("config/Valmoro.ini"), "LOJA0003", "CodigoEstabelecimento", "", 32), "42");
    // The section written as "[empresa9]" with the key "codigoestabelecimento" is read back under
    // upper- and mixed-case names, so the reader is expected to match both regardless of case.
    EXPECT_EQ(qx::ini::get_string(other.file("config/Valmoro.ini"), "EMPRESA9", "CodigoEstabelecimento", "", 32), "9");
}

TEST_F(SampleInstallation, RefusesCompaniesItCannotWriteSafely)
{
    struct Case {
        const char* code;
        const char* establishment;
    };
    // Codes of 5 and 11 characters fail the length check; '/', '[' and a space fail the character
    // checks. An empty establishment, one with a letter and a 16-digit one fail the establishment
    // check.
    const Case cases[] = {
        {"SHORT", "1234"},          {"TOOLONGCODE", "1234"}, {"EMP/RESA", "1234"}, {"EMP[ESA]", "1234"},
        {"EMP RESA", "1234"},       {"EMPRESA9", ""},        {"EMPRESA9", "12a4"},
        {"EMPRESA9", "1234567890123456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.establishment);
        const sample::SampleCompany company = sample::company_for(c.code, c.establishment);
        EXPECT_FALSE(sample::check_company(company).empty());
        // Even with force, a refused company returns QX_EINVAL.
        EXPECT_EQ(sample::add_company(dir.path(), company, load_time(), true), QX_EINVAL);
    }
    // add_company refuses before creating anything, so neither a configuration file nor a table
    // directory exists for EMPRESA9.
    EXPECT_FALSE(qx::path_exists(dir.file("config/EMPRESA9.cnf")));
    EXPECT_FALSE(qx::path_exists(dir.file("config/valmoro/EMPRESA9")));
}

}  // namespace
}  // namespace taq
