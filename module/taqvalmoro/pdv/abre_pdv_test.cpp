/*
 * Tests abre_pdv and GravaTabelaMemoria against real files in a temporary working directory. The
 * fixture writes config/valmoro.ini, a version 272 EMPRESA1.cnf and a table file, and each test
 * then damages one of them and checks the slot, the Outcome's steps, the audits and the hand-offs.
 * Hooks for the BIN list and EMV files, and a trace probe for the opening, append to calls in the
 * order they run. This lets a test tell what ran inside abre_pdv from what ran only when the
 * Outcome was carried. The last two tests check read_emv_switches' file precedence and
 * CompanyTable::make_room alone.
 */
#include "libcomdrivers/driver_test_support.h"
#include "tables/company_config.h"
#include "tables/company_tables.h"
#include "testutil/test_ports.h"
#include "pdv/abre_pdv.h"

#include "qx_clock.h"
#include "qx_inifile.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/request_test_util.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace taq {
namespace {

class AbrePdvTest : public ::testing::Test {
public:
    testsupport::TempDir dir;
    // Declared after dir, so it is built after the directory exists, and every relative
    // "config/..." path below resolves inside it.
    testsupport::ScopedChdir cd{dir.path()};
    qx::ManualClock clock;
    InProcessPdvChannel pdv;
    InProcessHostChannel host;
    testing::TestModule m{Environment{clock, pdv, host}};
    // Hand-offs in the order they happened, as "bins CODE", "emv CODE" or "opening CODE".
    std::vector<std::string> calls;
    // An opening that could not be sent (the fixture has no transaction log
    // to record it) shows in calls by its audit, in its place among the
    // other hand-offs.
    struct OpeningProbe {
        int id = -1;
        explicit OpeningProbe(AbrePdvTest& t)
        {
            TraceHandler h;
            // A message counts only when its chain holds both an audit tag and a source frame of
            // solicita_abertura, and only while a current company is set, whose code it records.
            h.callback = [&t](const TraceMessage& msg) {
                bool audit = false, opening = false;
                for (const TraceComponent& c : msg.chain) {
                    audit = audit || c.tag == TraceTag::GravaAudit;
                    opening = opening || (c.tag == TraceTag::Src && c.function == "solicita_abertura");
                }
                if (audit && opening && t.m.current_company)
                    t.calls.push_back("opening " + t.m.companies.at(*t.m.current_company).code);
                return 0;
            };
            id = TraceRegistry::instance().add(std::move(h));
        }
        // Unregisters the callback, which holds a reference to the fixture, so no trace reaches it
        // after the fixture is gone.
        ~OpeningProbe() { TraceRegistry::instance().remove(id); }
    } opening_probe{*this};
    testing::AuditCapture audits{"abre_pdv"};
    // GravaTabelaMemoria's audits are kept apart from abre_pdv's, so a load failure can be checked
    // on its own.
    testing::AuditCapture loads{"GravaTabelaMemoria"};

    void SetUp() override
    {
        // Hooks are reset first because SetUp is called again for every case of
        // CompaniesThatCannotBeOpened.
        m.on = {};
        m.on.send_bin_list = [this](Module& mm, std::size_t i) { calls.push_back("bins " + mm.companies.at(i).code); };
        m.on.write_emv_files = [this](Module& mm, std::size_t i) { calls.push_back("emv " + mm.companies.at(i).code); };
        // EMPRESA2 has a section but no CodigoEstabelecimento, which makes a company that fails on
        // its establishment code.
        dir.write("config/valmoro.ini", "[EMPRESA1]\r\nCodigoEstabelecimento=1234\r\n[EMPRESA2]\r\nOutraChave=1\r\n");
        write_cnf("EMPRESA1", 272);
        write_tables("EMPRESA1");
    }
    void write_cnf(const char* code, std::uint16_t version)
    {
        BT_InfoEmpresa info;
        std::memcpy(info.codigo, code, 9);
        info.registro = std::make_unique<EmpresaCnfRecord>();
        info.registro->set_u16(empresacnf::kVersion, version);
        // The writer is used only for versions it accepts.
        if (version >= empresacnf::kMinVersion) {
            ASSERT_EQ(BT_EmpresaCnfGravar("config", &info), kBtCnfOk);
        } else {
            // The writer refuses old versions: lay the bytes down by hand.
            dir.write(std::string("config/") + code + ".cnf",
                      std::string(reinterpret_cast<const char*>(info.registro->bytes().data()), 689));
        }
    }
    // with_integrity is passed to the writer, so a caller can lay down a table file without its
    // integrity data.
    void write_tables(const char* code, bool with_integrity = true)
    {
        CompanyTablesWriter w;
        ASSERT_EQ(w.put("dadosdoestabelecimento", "dadossetup", "SETUP"), QX_OK);
        ASSERT_EQ(w.put_count("numeroproduto", 2), QX_OK);
        ASSERT_EQ(w.put("dadosdoestabelecimento", "produto_001", "001Credito"), QX_OK);
        ASSERT_EQ(w.put("dadosdoestabelecimento", "produto_002", "002Debito"), QX_OK);
        ASSERT_EQ(w.write(company_tables::tables_path("", code), with_integrity), QX_OK);
    }
    // The header version abre_pdv stores in the slot comes from this request, which is why 0x0300
    // is expected.
    PdvRequest request(const char* company) { return testing::make_request({}, 1, 1, "TERM0001", company); }
};

TEST_F(AbrePdvTest, FirstRequestCreatesTheSlotAndLoadsTheTables)
{
    dir.write("config/taqelcfg.ini", "[Valmoro]\r\nBloqueioDaCargaTabela=7\r\n");
    Outcome out;
    std::optional<std::size_t> i = abre_pdv(m, request("EMPRESA1"), out);
    ASSERT_TRUE(i);
    // The BIN list of the company seen for the first time is the step
    // returned; its opening could not be sent, so nothing else leaves.
    ASSERT_EQ(1u, out.steps.size());
    ASSERT_TRUE(std::holds_alternative<SendBinList>(out.steps[0]));
    EXPECT_EQ(*i, std::get<SendBinList>(out.steps[0]).slot);
    const CompanySlot& s = m.companies.at(*i);
    EXPECT_EQ("EMPRESA1", s.code);
    ASSERT_TRUE(s.establishment);
    // The 1234 from valmoro.ini comes back zero-padded to 15 digits.
    EXPECT_EQ("000000000001234", s.establishment->code15);
    EXPECT_EQ(2, s.establishment->load_block);
    ASSERT_TRUE(s.tables);
    EXPECT_EQ(2u, s.tables->products.count());
    EXPECT_EQ("002Debito", s.tables->products.record(1));
    EXPECT_EQ("SETUP", s.tables->setup);
    ASSERT_TRUE(s.config && s.config->registro);
    EXPECT_EQ(272, s.config->registro->version());
    EXPECT_EQ(0x0300, s.header_version);
    EXPECT_EQ(kCompanyOpeningNeeded, s.state) << "the opening was not sent";
    EXPECT_EQ(m.current_company, i);
    // The EMV files and the opening attempt run inside abre_pdv; the BIN list is only a step and
    // runs when carried.
    EXPECT_EQ((std::vector<std::string>{"emv EMPRESA1", "opening EMPRESA1"}), calls);
    m.carry(std::move(out));
    EXPECT_EQ("bins EMPRESA1", calls.back());

    // The second request finds the slot: no new slot, no reload; the
    // opening is tried again.
    calls.clear();
    // The state is forced to OpeningSent to show that a found slot still retries the opening, and
    // that the failed send puts it back to OpeningNeeded.
    m.companies.at(*i).state = kCompanyOpeningSent;
    EXPECT_EQ(i, m.carrying(abre_pdv, request("EMPRESA1")));
    EXPECT_EQ(1u, m.companies.size());
    EXPECT_EQ((std::vector<std::string>{"opening EMPRESA1"}), calls);
    EXPECT_EQ(kCompanyOpeningNeeded, m.companies.at(*i).state) << "the opening was not sent";
}

TEST_F(AbrePdvTest, CompaniesThatCannotBeOpened)
{
    struct Case {
        const char* company;
        std::function<void(AbrePdvTest&)> prepare;
        const char* audit;
    };
    // One case per refusal path: no establishment code, an unknown company, a missing file (no
    // stored version, so "Falha"), version 271 (at most 271, so "Versao"), a code refused before
    // any file is touched, and 46978, which the reader refuses by field.
    const Case cases[] = {
        {"EMPRESA2", {}, "Nao existe arquivo de configuracao da empresa."},
        {"EMPRESA3", {}, "Nao existe arquivo de configuracao da empresa."},
        {"EMPRESA1", [](AbrePdvTest&) { std::filesystem::remove("config/EMPRESA1.cnf"); },
         "Falha ao ler arquivo de configuracao."},
        {"EMPRESA1", [](AbrePdvTest& t) { t.write_cnf("EMPRESA1", 271); },
         "Versao do arquivo de configuracao nao suportada."},
        {"EMP/../x", {}, "Nao existe arquivo de configuracao da empresa."},
        // A junk header: the reader's refusal names the company and the field.
        {"EMPRESA1", [](AbrePdvTest& t) { t.write_cnf("EMPRESA1", 46978); },
         "Empresa EMPRESA1: arquivo de configuracao recusado, campo versao"},
    };
    for (const Case& c : cases) {
        // SetUp rewrites all three files, undoing the previous case's prepare.
        SetUp();
        audits.texts.clear();
        if (c.prepare) c.prepare(*this);
        Outcome out;
        EXPECT_FALSE(abre_pdv(m, request(c.company), out)) << c.company;
        EXPECT_EQ(0u, m.companies.size()) << c.audit;
        // Nothing leaves for a company that is not kept (no BIN list of a
        // slot that is gone).
        EXPECT_TRUE(out.empty()) << c.audit;
        ASSERT_FALSE(audits.texts.empty()) << c.audit;
        // A prefix test on the last audit; in the junk header case the field refusal is audited
        // after the general text.
        EXPECT_EQ(0u, audits.texts.back().rfind(c.audit, 0)) << audits.texts.back();
    }
}

// A company refused for want of its configuration is told to the operator
// once per cause, naming the file; again when the cause changes, and again
// when the file breaks after it was mended.
TEST_F(AbrePdvTest, AMissingOrDamagedConfigurationIsToldOncePerCause)
{
    // Collects operator messages across the whole test; the size taken before each step isolates
    // that step's messages.
    drvtest::TraceCapture messages;
    const std::string ini = "[EMPRESA1]\r\nCodigoEstabelecimento=1234\r\n";
    struct Step {
        const char* what;
        std::function<void(AbrePdvTest&)> prepare;
        bool opens;
        const char* message;   // the one new operator message, "" none
    };
    const Step steps[] = {
        {"valmoro.ini deleted", [](AbrePdvTest&) { std::filesystem::remove("config/valmoro.ini"); }, false,
         "Empresa [EMPRESA1] sem atendimento (\"Nao existe conf.\"): informar o codigo de estabelecimento com a "
         "ferramenta de configuracao; arquivo nao existe: config/valmoro.ini"},
        {"valmoro.ini without the company's code",
         [](AbrePdvTest& t) { t.dir.write("config/valmoro.ini", "\x01\x02junk\r\n"); }, false,
         "sem CodigoEstabelecimento da empresa (nao configurada ou arquivo danificado): config/valmoro.ini"},
        {"valmoro.ini mended, EMPRESA1.cnf deleted",
         [&ini](AbrePdvTest& t) {
             t.dir.write("config/valmoro.ini", ini);
             std::filesystem::remove("config/EMPRESA1.cnf");
         },
         false,
         "Empresa [EMPRESA1] sem atendimento (\"Nao existe conf.\"): corrigir ou restaurar o arquivo de "
         "configuracao da empresa; arquivo nao existe: config/EMPRESA1.cnf"},
        {"EMPRESA1.cnf cut short", [](AbrePdvTest& t) { t.dir.write("config/EMPRESA1.cnf", std::string(100, 'x')); },
         false, "tamanho ou conteudo invalido: config/EMPRESA1.cnf"},
        {"EMPRESA1.cnf of an old version", [](AbrePdvTest& t) { t.write_cnf("EMPRESA1", 271); }, false,
         "versao 271 nao suportada: config/EMPRESA1.cnf"},
        {"EMPRESA1.cnf with a junk header", [](AbrePdvTest& t) { t.write_cnf("EMPRESA1", 46978); }, false,
         "Empresa EMPRESA1: arquivo de configuracao recusado, campo versao"},
        {"EMPRESA1.cnf mended", [](AbrePdvTest& t) { t.write_cnf("EMPRESA1", 272); }, true, ""},
        {"EMPRESA1.cnf deleted again", [](AbrePdvTest&) { std::filesystem::remove("config/EMPRESA1.cnf"); }, false,
         "arquivo nao existe: config/EMPRESA1.cnf"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.prepare(*this);
        // The ini cache is cleared so a rewritten valmoro.ini is read again.
        qx::ini::clear_cache();
        const std::size_t before = messages.operator_messages().size();
        // A slot created by a refused request is dropped, so each of the three requests reads
        // everything again; only the remembered message stops the repeats.
        for (int request_no = 0; request_no < 3; ++request_no)
            EXPECT_EQ(step.opens, m.carrying(abre_pdv, request("EMPRESA1")).has_value());
        std::vector<std::string> told = messages.operator_messages();
        told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(before));
        // When the company opens, its remembered problem is erased. The later deletion, with the
        // same message as the third step, is therefore told again.
        if (*step.message == '\0') {
            EXPECT_TRUE(told.empty()) << told.front();
            continue;
        }
        ASSERT_EQ(1u, told.size()) << "one message for three refused requests";
        EXPECT_NE(std::string::npos, told[0].find(step.message)) << told[0];
        EXPECT_LE(told[0].size(), 256u) << "fits the operator message file";
    }
}

TEST_F(AbrePdvTest, AFailedLoadLeavesTheCompanyWithoutTablesOrTheOldOnes)
{
    // A value changed by hand: the load fails, nothing is sent for the company.
    (void)qx::ini::write_string(company_tables::tables_path("", "EMPRESA1"), "dadosdoestabelecimento", "produto_002",
                          "002Debitx");
    Outcome out;
    std::optional<std::size_t> i = abre_pdv(m, request("EMPRESA1"), out);
    // A failed load does not stop the opening: the slot is kept and its index returned.
    ASSERT_TRUE(i);
    EXPECT_TRUE(out.empty()) << "no BIN list without tables, and the opening was not sent";
    // Without tables, abre_pdv adds no SendBinList and writes no EMV files, so only the opening
    // appears in calls.
    EXPECT_FALSE(m.companies.at(*i).tables);
    ASSERT_FALSE(loads.texts.empty());
    EXPECT_EQ("Erro: Hash divergente do arquivo", loads.texts.back());
    EXPECT_EQ((std::vector<std::string>{"opening EMPRESA1"}), calls);

    // A good file loads; a later bad one keeps the tables already loaded.
    write_tables("EMPRESA1");
    ASSERT_TRUE(GravaTabelaMemoria(m, *i));
    (void)qx::ini::write_string(company_tables::tables_path("", "EMPRESA1"), "geral", "numeroproduto", "1");
    EXPECT_FALSE(GravaTabelaMemoria(m, *i));
    ASSERT_TRUE(m.companies.at(*i).tables);
    EXPECT_EQ(2u, m.companies.at(*i).tables->products.count());
}

TEST_F(AbrePdvTest, EmvSwitchesFollowTheCompanyThenTheGlobalFile)
{
    struct Case {
        const char* company_file;
        const char* global_file;
        bool discard, fallback;
    };
    // The company's own file wins over the global one, and a [EMPRESA1] section wins over [Geral]
    // within the global file. Any nonzero value, including -1 and 2, turns a switch on.
    const Case cases[] = {
        {nullptr, nullptr, false, false},
        {nullptr, "[Geral]\r\nDesabilitaDescarteAids=1\r\nDesabilitaFallback=1\r\n", true, true},
        {nullptr, "[EMPRESA1]\r\nDesabilitaDescarteAids=0\r\n[Geral]\r\nDesabilitaDescarteAids=1\r\n", false, false},
        {"[Geral]\r\nDesabilitaDescarteAids=2\r\nDesabilitaFallback=0\r\n",
         "[EMPRESA1]\r\nDesabilitaDescarteAids=0\r\n[Geral]\r\nDesabilitaFallback=1\r\n", true, false},
        {"[Geral]\r\nDesabilitaDescarteAids=-1\r\n", "[EMPRESA1]\r\nDesabilitaDescarteAids=5\r\n", true, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all("config/empresas");
        std::filesystem::remove("config/confemv.ini");
        // The ini cache is cleared because the same paths are rewritten with new contents for each
        // case.
        qx::ini::clear_cache();
        if (c.company_file) dir.write("config/empresas/EMPRESA1/confemv.ini", c.company_file);
        if (c.global_file) dir.write("config/confemv.ini", c.global_file);
        // The outputs start at the opposite of the expected values, which proves read_emv_switches
        // writes both.
        bool discard = !c.discard, fallback = !c.fallback;
        read_emv_switches("EMPRESA1", discard, fallback);
        EXPECT_EQ(c.discard, discard) << (c.company_file ? c.company_file : "-") << " / " << (c.global_file ? c.global_file : "-");
        EXPECT_EQ(c.fallback, fallback);
    }
}

TEST(CompanyTableRoom, AFullTableDropsTheCompaniesWithoutPendingTransactions)
{
    // Room for 2000 slots, all filled below with distinct open companies so that the 2001st add
    // fails.
    CompanyTable t(2000);
    ASSERT_TRUE(t.initialised());
    for (int i = 0; i < 2000; ++i) {
        char code[9];
        std::snprintf(code, sizeof code, "C%07d", i);
        ASSERT_TRUE(t.add(make_company_slot(code, kCompanyOpen)));
    }
    EXPECT_FALSE(t.add(make_company_slot("EXTRA001")));
    auto pending = [](const CompanySlot& s) { return s.code == "C0000007" || s.code == "C0001999"; };
    // Every slot that is not pending is dropped; the two kept move to indices 0 and 1 in their old
    // order, so the next add lands at 2.
    ASSERT_TRUE(t.make_room(pending));
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ("C0000007", t.at(0).code);
    EXPECT_EQ("C0001999", t.at(1).code);
    EXPECT_EQ(2u, *t.add(make_company_slot("EXTRA001")));
    EXPECT_EQ(2u, *t.find("EXTRA001"));

    // Every company with a pending transaction: no room.
    while (t.add(make_company_slot("FILL0000"))) {
    }
    // With every slot pending, nothing can be dropped and make_room reports failure.
    EXPECT_FALSE(t.make_room([](const CompanySlot&) { return true; }));
}

}  // namespace
}  // namespace taq
