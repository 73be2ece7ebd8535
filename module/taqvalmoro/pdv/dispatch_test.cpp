/*
 * Tests trata_trn_pdv and ObtemParametro on a fixture that builds a module over a temporary
 * directory, with a manual clock, in-process PDV and host channels, a real transaction log and
 * written company tables. Each test sets the company's state, places a request in m.request, calls
 * the handler and then carries the returned Outcome with m.carry. This lets the returned steps be
 * checked before they run and their effects after. Assertions read back the PDV replies, host
 * messages, time-out table, parked list and log records. Table-driven tests drop the companies,
 * delete the log folders and rerun SetUp between cases, because SetUp alone leaves companies and
 * log files in place.
 */
#include "tables/company_tables.h"
#include "servicos/pdv_replies.h"
#include "txlog/txlog.h"
#include "testutil/test_ports.h"
#include "pdv/dispatch.h"
#include "prodtaqel/product_base.h"
#include "products/database_products.h"
#include "servicos/consultation.h"

#include "montamsg/montamsg.h"

#include "qx_clock.h"
#include "qx_inifile.h"
#include "rot_arqs/trace.h"
#include "pdv/abre_pdv.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/request_test_util.h"
#include "pdv/validation.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

// Case tables name only the expectations a case checks; the rest keep
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace taq {
namespace {

using testing::make_request;
using testing::request_bytes;

// Card track used by most cases: a ';' start, the 16-digit card number, '=' and the rest. Its
// first ten digits, 4111111111, fall inside the default range 4000000000-4999999999, and the log
// keeps the number masked as 411111******1111.
const std::string kTrack = ";4111111111111111=29121010000000000000";
const char* kCompany = "EMPRESA1";
const char* kEstab = "000000000001234";

// Builds a product line for the tables: the code, then the name padded with spaces (or cut) to 30
// characters, then the type, a space and the flags. For example, ("001", "01", "00", "CREDITO A
// VISTA") gives "001", the 15-character name, 15 spaces, then "01 00".
std::string product(const char* code, const char* type, const char* flags, const char* name)
{
    std::string n = name;
    n.resize(30, ' ');
    return std::string(code) + n + type + " " + flags;
}

// A module on a temporary base directory with one configured company
// (establishment 1234, host time-out 30 s, one credit product for the 4xxx
// cards, every transaction enabled and typed entry allowed), its transaction
// log, and a message builder stand-in.
class DispatchTest : public ::testing::Test {
public:
    // Members are built in declaration order, so the directory exists before cd enters it, and
    // clock, pdv and host exist before m is built from them.
    testsupport::TempDir dir;
    // Working directory for the fixture's lifetime, so relative paths such as "log" and "log-nsu",
    // removed by the table tests, resolve inside the temporary directory.
    testsupport::ScopedChdir cd{dir.path()};
    qx::ManualClock clock;
    InProcessPdvChannel pdv;
    InProcessHostChannel host;
    testing::TestModule m{Environment{clock, pdv, host}};
    // The product base's answers for the record's product entry: asked
    // holds the questions.
    struct RecordingProducts : CompanyTablesProducts {
        using CompanyTablesProducts::CompanyTablesProducts;
        // One "code:low-high" entry per product_entry call; the first test expects
        // "001:4000000000-4999999999".
        std::vector<std::string> asked;
        // Records the question and answers with an empty record, so the logged product entry can
        // be checked against what was asked.
        prodtaqel::ProductRecord product_entry(std::string_view code, std::string_view low,
                                               std::string_view high) override
        {
            asked.push_back(std::string(code) + ":" + std::string(low) + "-" + std::string(high));
            return {};
        }
    } products{m.companies};
    // Names of the hand-offs made through the module's hooks; consulta_bins appends
    // "consultation".
    std::vector<std::string> calls;
    // Collects the audit texts written under "trata_trn_pdv"; the refusal cases compare the last
    // one.
    testing::AuditCapture audits{"trata_trn_pdv"};

    // Also called again by the table-driven tests after they wipe the logs. The fixed clock yields
    // the date "0615" and time "102030" that the tests expect in records and messages.
    void SetUp() override
    {
        clock.set_local(2026, 6, 15, 10, 20, 30);
        // Rewritten config files are read afresh, which matters when SetUp runs a second time
        // inside one test.
        qx::ini::clear_cache();
        dir.write("config/valmoro.ini", "[EMPRESA1]\r\nCodigoEstabelecimento=1234\r\n");
        dir.write("config/conflog.ini", "");
        write_cnf();
        write_tables();
        // Hooks are reset before being set, so a rerun of SetUp leaves no hook from a prepare
        // step. Bin lists and EMV files are ignored, and the card consultation is only recorded.
        m.on = {};
        m.on.send_bin_list = [](Module&, std::size_t) {};
        m.on.write_emv_files = [](Module&, std::size_t) {};
        m.on.consulta_bins = [this](Module&) {
            calls.push_back("consultation");
            return Outcome{};
        };
        // ASSERT in a void SetUp returns from SetUp only; gtest still skips the test body after
        // the fatal failure.
        ASSERT_TRUE(define_transaction_log(m));
        m.ports.products = &products;
    }

    void write_cnf()
    {
        // Company configuration: record version 272 and host time-out 30 s. The 30 reappears as
        // the time-out expiry in the first test.
        BT_InfoEmpresa info;
        // Copies the nine bytes of "EMPRESA1" with its terminating zero.
        std::memcpy(info.codigo, kCompany, 9);
        info.registro = std::make_unique<EmpresaCnfRecord>();
        info.registro->set_u16(empresacnf::kVersion, 272);
        info.registro->set_u16(empresacnf::kHostTimeout, 30);
        ASSERT_EQ(BT_EmpresaCnfGravar("config", &info), kBtCnfOk);
    }
    // Each range line is product code (3), low limit (10), high limit (10). For example,
    // "00140000000004999999999" maps product 001 to 4000000000-4999999999. The acquirer parameter
    // lets a case write a malformed acquirer code.
    void write_tables(std::vector<std::string> products = {product("001", "01", "00", "CREDITO A VISTA")},
                      std::vector<std::string> ranges = {"00140000000004999999999"},
                      const std::string& acquirer = "00000000734")
    {
        CompanyTablesWriter w;
        // Acquiring institution in the first 11 characters, merchant category
        // at 171-174.
        ASSERT_EQ(w.put("dadosdoestabelecimento", "dadossetup", acquirer + std::string(160, '0') + "5999"),
                  QX_OK);
        ASSERT_EQ(w.put_count("numeroproduto", static_cast<int>(products.size())), QX_OK);
        for (std::size_t i = 0; i < products.size(); ++i)
            ASSERT_EQ(w.put("dadosdoestabelecimento", qx_fmt("produto_%03zu", i + 1), products[i]), QX_OK);
        ASSERT_EQ(w.put_count("numerorange", static_cast<int>(ranges.size())), QX_OK);
        for (std::size_t i = 0; i < ranges.size(); ++i)
            ASSERT_EQ(w.put("dadosdoestabelecimento", qx_fmt("range_%03zu", i + 1), ranges[i]), QX_OK);
        ASSERT_EQ(w.put_count("numeropartransacoes", 1), QX_OK);
        ASSERT_EQ(w.put("dadosdoestabelecimento", "par_transacao_001", "001P188"), QX_OK);
        std::string vector;
        // Transaction vector of 44 characters: 22 repetitions of "P1".
        for (int i = 0; i < 22; ++i) vector += "P1";
        ASSERT_EQ(w.put("dadosdoestabelecimento", "transacao", vector), QX_OK);
        // Written under the tables path for the company with an empty base, inside the temporary
        // directory.
        ASSERT_EQ(w.write(company_tables::tables_path("", kCompany)), QX_OK);
    }
    // Opens the company (its slot and tables) and marks it open. Its own
    // opening is not under test: without the log it is not sent.
    std::size_t open_company(int state = kCompanyOpen)
    {
        // abre_pdv would send the company's opening through the log. Taking the log away keeps
        // that opening from leaving, and it is moved back right after.
        std::unique_ptr<nbibllog::LogDefinition> log = std::move(m.log);
        // Runs the opening handler with a subtype-1 request and yields the index of the company's
        // slot.
        std::optional<std::size_t> i = m.carrying(abre_pdv, make_request({}, 1, 1, "TERM0001", kCompany));
        m.log = std::move(log);
        EXPECT_TRUE(i);
        m.companies.at(*i).state = state;
        // Only an open company is given an idle load state; other states keep what the opening
        // left.
        if (state == kCompanyOpen) m.companies.at(*i).load_state = loadstate::kIdle;
        // Hook calls made while opening must not count toward the test's own expectations.
        calls.clear();
        return *i;
    }
    // Sets the request and carries the handler's outcome in one go, for tests that check only the
    // effects.
    void run(const PdvRequest& req)
    {
        m.request = req;
        m.carry(trata_trn_pdv(m));
    }
    // Counts every record the log scan visits; the callback returns 0 for each one.
    std::size_t log_records()
    {
        std::size_t n = 0;
        (void)nbibllog::QX_LogVarreTudo(m.log.get(), 1, [&n](std::span<std::uint8_t>, std::span<std::uint8_t>,
                                                       std::string_view) {
            ++n;
            return 0;
        });
        return n;
    }
    // The original of a cancellation: a sale logged on the day given.
    std::string log_sale(const char* mmdd, const char* host_nsu, std::uint8_t status, std::uint8_t code = '0',
                         const char* amount = "000000001000")
    {
        TxRecordPair p;
        std::span<std::uint8_t> rec(p.main);
        txrec::set_text(rec, txrec::terminal, "TERM0001");
        txrec::set_byte(rec, txrec::module_number, kModuleNumber);
        txrec::set_text(rec, txrec::company, kCompany);
        txrec::set_text(rec, txrec::establishment, kEstab);
        txrec::set_byte(rec, txrec::status, status);
        txrec::set_byte(rec, txrec::trn_code, code);
        txrec::set_text(rec, txrec::host_nsu, host_nsu);
        txrec::set_text(rec, txrec::time, "101010");   // a logged sale has its time
        txrec::set_text(rec, txrec::amount, amount);
        txrec::set_text(rec, txrec::processing_code, "003818");
        txrec::set_text(rec, txrec::installments, "03");
        // The full track is stored; reading the field back gives the masked number.
        txrec::set_card_number(rec, kTrack);
        nbibllog::LogOutput out[] = {{2, rec.data() + txrec::nsu.offset},
                                     {4, rec.data() + txrec::date.offset},
                                     {0, nullptr}};
        EXPECT_EQ(nbibllog::QX_LogInsereCacheV(m.log.get(), kCompany, kEstab, rec, p.extra, mmdd, 0, out), QX_OK);
        return std::string(txrec::text(rec, txrec::nsu));
    }
};

TEST_F(DispatchTest, ValidSaleIsLoggedTimedAndSent)
{
    open_company();
    // A sale request of subtype 56 for TERM0001 of the configured company, with a client version
    // prefix whose value is later looked for in field 122.
    m.request = make_request({"1", "3", kTrack, "1000", "1", "VRSCLI:Cc095"}, 1, 56, "TERM0001", kCompany);
    Outcome o = trata_trn_pdv(m);
    // The handler logged and timed the sale; the 0200 is the step it
    // returns, with the audit's ranges of its card data, and nothing has
    // left yet.
    ASSERT_EQ((std::vector<std::string>{"host 0200"}), testing::step_names(o));
    EXPECT_FALSE(std::get<SendToHost>(o.steps[0]).masks.empty()) << "the card data is masked in the audit";
    EXPECT_TRUE(host.take_sent().empty());
    // The 0200 was moved into the returned step, so the module's output buffer is already empty
    // before carrying.
    EXPECT_EQ(m.out.length, 0u) << "the message left the shared buffer";
    m.carry(std::move(o));

    EXPECT_TRUE(pdv.take_replies().empty()) << "the answer comes from the host";
    EXPECT_TRUE(calls.empty());

    ASSERT_EQ(m.timeouts.size(), 1u);
    const TimeoutEntry& t = m.timeouts.at(0);
    const std::string nsu = t.nsu;
    ASSERT_EQ(nsu.size(), 6u);
    EXPECT_EQ(t.terminal, "TERM0001");
    EXPECT_EQ(t.company, kCompany);
    EXPECT_EQ(t.date, "0615");
    EXPECT_EQ(t.establishment, kEstab);
    EXPECT_EQ(t.trn_code, '0');
    // Expiry is the current clock plus the 30 s host time-out written by write_cnf.
    EXPECT_EQ(t.expiry, clock.seconds() + 30);
    // The time-out entry keeps the first ten digits of the card number.
    EXPECT_EQ(std::string(t.card_prefix.data(), 10), "4111111111");

    std::vector<SentHostMessage> sent = host.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0);
    // The host header is "00" followed by the NSU the log assigned, the same NSU as the time-out
    // entry.
    EXPECT_EQ(sent[0].header, "00" + nsu);
    // The sale's template, and the NSU, time and date the log assigned in
    // the message.
    ReceivedFields f;
    // Splits the message into its numbered fields; f.text(n) reads field n.
    ASSERT_TRUE(split_message(sent[0].bytes, f));
    EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.begin() + 4), "0200");
    EXPECT_EQ(f.text(3), "003000");
    EXPECT_EQ(f.text(11), nsu);
    // Time and date come from the manual clock set in SetUp.
    EXPECT_EQ(f.text(12), "102030");
    EXPECT_EQ(f.text(13), "0615");
    // The client version survives the context clear before validation.
    EXPECT_NE(f.text(122).find("05003181"), std::string_view::npos) << f.text(122);

    TxRecordPair rec;
    ASSERT_EQ(log_read(m, kCompany, nsu, "0615", rec), QX_OK);
    EXPECT_EQ(log_records(), 1u);
    std::span<const std::uint8_t> r(rec.main);
    EXPECT_EQ(txrec::byte(r, txrec::status), txrec::kStatusPending);
    EXPECT_EQ(txrec::byte(r, txrec::trn_code), '0');
    EXPECT_EQ(txrec::text(r, txrec::terminal), "TERM0001");
    EXPECT_EQ(txrec::text(r, txrec::pdv_channel), "123");
    EXPECT_EQ(txrec::byte(r, txrec::pdv_sequence), 77);
    EXPECT_EQ(txrec::get_u16(r, txrec::header_version), 0x0300);
    EXPECT_EQ(txrec::text(r, txrec::company), kCompany);
    EXPECT_EQ(txrec::text(r, txrec::establishment), kEstab);
    EXPECT_EQ(txrec::byte(r, txrec::module_number), kModuleNumber);
    EXPECT_EQ(txrec::text(r, txrec::card_number), "411111******1111");
    EXPECT_EQ(txrec::text(r, txrec::nsu), nsu);
    EXPECT_EQ(txrec::text(r, txrec::date), "0615");
    EXPECT_EQ(txrec::text(r, txrec::time), "102030");
    EXPECT_EQ(txrec::text(rec.extra, txrec::product_code), "001");
    EXPECT_EQ(txrec::text(rec.extra, txrec::product_name).substr(0, 15), "CREDITO A VISTA");
    // The product base was asked once, with the product code and the limits of the range that
    // matched the card.
    EXPECT_EQ(products.asked, (std::vector<std::string>{"001:4000000000-4999999999"}));

    // Nothing of the request stays in the work areas.
    EXPECT_TRUE(m.ctx.card_data.empty());
    EXPECT_EQ(m.out.length, 0u);
    EXPECT_EQ(m.companies.at(0).header_version, 0x0300);
}

// The logged sale carries the switch's product entry of its product and
// range: from the built-in tables when there is no product database, all
// zero when neither knows the product.
TEST_F(DispatchTest, TheProductEntryOfTheRecordComesFromTheProductBase)
{
    prodtaqel::ProductBase products;   // no database in the test directory
    (void)products.InicializaProdutoTaqel(kModuleNumber);   // its built-in tables answer in any case
    DatabaseProducts base(products, m.companies);
    m.ports.products = &base;
    // Two products: 001 for 4000000000-4999999999 and 005 for 5100000000-5599999999.
    write_tables({product("001", "01", "00", "CREDITO"), product("005", "01", "00", "OUTRO")},
                 {"00140000000004999999999", "00551000000005599999999"});
    open_company();
    struct Case {
        const char* card;
        std::uint32_t brand;
        std::uint8_t type;
    };
    // The 5111 card is accepted through range 005, so a record is still logged, and its product
    // entry stays zero.
    for (const Case c : {Case{"4111111111111111=28121011234", 52, 1}, Case{"5111111111111111=28121011234", 0, 0}}) {
        SCOPED_TRACE(c.card);
        // Cleared each pass so at(0) is this pass's transaction.
        m.timeouts.clear();
        run(make_request({"1", "3", c.card, "1000"}, 1, 56, "TERM0001", kCompany));
        ASSERT_EQ(m.timeouts.size(), 1u);
        TxRecordPair rec;
        ASSERT_EQ(log_read(m, kCompany, m.timeouts.at(0).nsu, "0615", rec), QX_OK);
        // First four bytes of the product entry, read as a binary number.
        EXPECT_EQ(c.brand, txrec::get_u32(rec.main, txrec::Field{txrec::product_entry.offset, 4, txrec::Kind::binary}));
        EXPECT_EQ(c.type, rec.main[txrec::product_entry.offset + prodtaqel::record::kType]);
    }
    // base is a local of this test, so m keeps no pointer to it once it is destroyed.
    m.ports.products = nullptr;
}

TEST_F(DispatchTest, NarrowRangeInsideAWideOneGivesItsProductWhateverTheFileOrder)
{
    // The narrow range 4111110000-4111119999 of product 002 lies inside the wide
    // 4000000000-4999999999 of 001 and is listed second. The track's 4111111111 is in both, and
    // the narrower one must win.
    write_tables({product("001", "01", "00", "CREDITO LARGO"), product("002", "09", "00", "CREDITO ESTREITO")},
                 {"00140000000004999999999", "00241111100004111119999"});
    open_company();
    run(make_request({"1", "3", kTrack, "1000"}, 1, 56, "TERM0001", kCompany));
    ASSERT_EQ(m.timeouts.size(), 1u);
    TxRecordPair rec;
    ASSERT_EQ(log_read(m, kCompany, m.timeouts.at(0).nsu, "0615", rec), QX_OK);
    EXPECT_EQ(txrec::text(rec.extra, txrec::product_code), "002");
    EXPECT_EQ(txrec::text(rec.extra, txrec::product_name).substr(0, 16), "CREDITO ESTREITO");
}

TEST_F(DispatchTest, ObtemParametroAuditsReaderFailureAndChipDenial)
{
    testing::AuditCapture param{"ObtemParametro"};
    open_company();
    // Called without trata_trn_pdv, so the slot of the only company, index 0 here, is set by hand.
    m.current_company = 0;
    ChipResult chip{};
    std::uint8_t reported = 0;
    std::string message;
    // The malformed "BLCRP:X" block makes the reader fail with the bad-message number, which is
    // audited without refusing the request.
    m.request = make_request({"1", "3", kTrack, "1000", "3", "BLCRP:X"}, 1, 56, "TERM0001", kCompany);
    EXPECT_EQ(ObtemParametro(m, chip, reported, message), 1) << "a reader failure does not refuse";
    EXPECT_EQ(reported, '8');
    EXPECT_EQ(param.texts, (std::vector<std::string>{qx_fmt("Falha '%d' ao pegar dados encriptados",
                                                            consulta::kBlcrpBadMessage)}));

    param.texts.clear();
    // A chip data prefix that the validator denies; the request then returns 0 with the PDV text.
    m.request = make_request({"1", "3", kTrack, "1000", "DPCHIP:0300305X"}, 1, 56, "TERM0001", kCompany);
    EXPECT_EQ(ObtemParametro(m, chip, reported, message), 0);
    EXPECT_EQ(message, "Transacao Negada");
    ASSERT_FALSE(param.texts.empty());
    EXPECT_EQ(param.texts.back(), "Transacao EMV negada; ver prefixo DPCHIP");
    // Clears the chip result before the next call.
    chip.clear();
}

// The administrative header is read from the record's first byte: a PDV
// record (binary header) gives nothing, a text record beginning "Adm:" gives
// the three values.
TEST_F(DispatchTest, ObtemParametroTakesTheAdministrativeHeaderOfATextRecord)
{
    open_company();
    m.current_company = 0;
    ChipResult chip{};
    std::uint8_t reported = 0;
    std::string message;
    m.request = make_request({"1", "3", kTrack, "1000", "Adm:12345678;ABCDEF;V013;V002;V021"}, 1, 56, "TERM0001",
                             kCompany);
    (void)ObtemParametro(m, chip, reported, message);   // only the header values matter here
    // The "Adm:" text here is a field inside a binary PDV record, so no header values are taken.
    EXPECT_EQ("", m.ctx.adm_sf013.view());

    const std::string text = "adm:12345678;ABCDEF;V013;V002;V021";
    // Overwrites the start of the request data with the text and ends it with a zero byte, so the
    // record reads as that text alone. The record begins with lowercase "adm:", and its three
    // values are still taken.
    std::memcpy(m.request.data.data(), text.data(), text.size());
    m.request.data[text.size()] = 0;
    (void)ObtemParametro(m, chip, reported, message);   // the record is not a valid request
    EXPECT_EQ("V013", m.ctx.adm_sf013.view());
    EXPECT_EQ("V002", m.ctx.adm_sf002.view());
    EXPECT_EQ("V021", m.ctx.adm_sf021.view());
    chip.clear();
}

TEST_F(DispatchTest, SaleThroughTheRealMessageBuilder)
{
    open_company();
    run(make_request({"1", "3", kTrack, "1000", "1"}, 1, 56, "TERM0001", kCompany));
    std::vector<std::vector<std::uint8_t>> replies = pdv.take_replies();
    // The streamed text is built only when the assertion fails, that is when a reply exists. Byte
    // 30 holds the text length plus one, and the text starts at byte 32.
    ASSERT_TRUE(replies.empty()) << "refused: "
                                 << std::string(replies[0].begin() + 32, replies[0].begin() + 32 + replies[0][30] - 1);
    ASSERT_EQ(m.timeouts.size(), 1u);
    const std::string nsu = m.timeouts.at(0).nsu;
    std::vector<SentHostMessage> sent = host.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header, "00" + nsu);
    const std::string msg(sent[0].bytes.begin(), sent[0].bytes.end());
    EXPECT_EQ(msg.substr(0, 4), "0200");
    // NSU (bit 11), time (bit 12) and date (bit 13) follow each other.
    EXPECT_NE(msg.find(nsu + "102030" + "0615"), std::string::npos) << msg;
    // The request's data in the bits of a card-read sale.
    ReceivedFields f;
    ASSERT_TRUE(split_message(sent[0].bytes, f)) << msg;
    EXPECT_EQ(f.text(3), "003000");
    EXPECT_EQ(f.text(4), "000000001000");
    EXPECT_EQ(f.text(11), nsu);
    // Field 35 carries the track without its leading ';'.
    EXPECT_EQ(f.text(35), kTrack.substr(1));
    EXPECT_FALSE(f.has(2)) << "a read card travels as its track only";
    EXPECT_EQ(f.text(41), "TERM0001");
    EXPECT_EQ(f.text(42), kEstab);
    // The record in the log is the transaction, card masked.
    TxRecordPair rec;
    ASSERT_EQ(QX_OK, log_read(m, kCompany, nsu, "0615", rec));
    EXPECT_EQ(txrec::byte(rec.main, txrec::status), txrec::kStatusPending);
    EXPECT_EQ(txrec::text(rec.main, txrec::card_number), "411111******1111");
    EXPECT_EQ(txrec::text(rec.main, txrec::amount), "000000001000");
}

// Each refusal answers the PDV with the simple reply and leaves nothing in
// the log, the time-out table or the host channel.
TEST_F(DispatchTest, RefusalsReplyAndLeaveNoTrace)
{
    using Prep = std::function<void(DispatchTest&)>;
    // result, text and code make up the expected simple reply. audit, when not empty, must be the
    // last audit text.
    struct Case {
        const char* name;
        Prep prepare;
        std::uint8_t subtype;
        std::vector<std::string> fields;
        const char* company;
        std::uint8_t result;
        const char* text;
        const char* code;
        const char* audit;
    };
    const Case cases[] = {
        {"company not configured", {}, 56, {"1"}, "EMPRESA9", 255, "Nao existe conf.", "S5", ""},
        {"opening not sent: no log to record it",
         [](DispatchTest& t) {
             // An opening is due but the log is gone, so the opening cannot be recorded and the
             // request is refused instead of parked.
             t.open_company(kCompanyOpeningNeeded);
             t.m.log.reset();
         },
         56, {"1"}, kCompany, 255, "Cod.estab inval.", "S5", ""},
        {"first request, opening not sent: no log to record it", [](DispatchTest& t) { t.m.log.reset(); }, 56, {"1"},
         kCompany, 255, "Cod.estab inval.", "S5", ""},
        {"forced load while a load runs",
         [](DispatchTest& t) { t.m.companies.at(t.open_company(kCompanyOpeningSent)).load_state = 3; }, 240,
         {"31"}, kCompany, 255, "Carga em progr.", "S5", ""},
        {"validator", [](DispatchTest& t) { t.open_company(); }, 56, {"1", "3", kTrack, ""}, kCompany, 255,
         "Valor invalido", "S4", ""},
        {"chip denied", [](DispatchTest& t) { t.open_company(); }, 56,
         {"1", "3", kTrack, "1000", "DPCHIP:0300305X"}, kCompany, 255, "Transacao Negada", "S1", ""},
        {"card not configured", [](DispatchTest& t) { t.open_company(); }, 56,
         {"1", "3", ";5111111111111111=2912101", "1000"}, kCompany, 255, "Cartao nao config.", "S4", ""},
        {"offline decision", [](DispatchTest& t) { t.open_company(); }, 56,
         {"1", "3", kTrack, "1000", "DPCHIP:0400500000"}, kCompany, 255, "Transacao offline negada - Ligue emissor",
         "FF", "Trn offline negada"},
        {"message build: an acquirer code that is not a number", [](DispatchTest& t) {
             // The acquirer code ends in 'X', so the message builder cannot read it as a number.
             t.write_tables({product("001", "01", "00", "CREDITO A VISTA")}, {"00140000000004999999999"},
                            "0000000073X");
             t.open_company();
         },
         56, {"1", "3", kTrack, "1000"}, kCompany, 255, "Dados inconsist.", "S7", ""},
        {"log unavailable", [](DispatchTest& t) {
             t.open_company();
             // The log is gone by the time of recording, so the sale is refused with result 131
             // and the log's audit.
             t.m.log.reset();
         },
         56, {"1", "3", kTrack, "1000"}, kCompany, 131, "Servico indisp.", "S0", "Erro na gravacao da Log [1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping every company, clearing the time-outs and deleting both log folders before
        // SetUp gives each case a fresh module state and an empty log.
        m.companies.drop_if([](const CompanySlot&) { return true; });
        m.timeouts.clear();
        std::filesystem::remove_all("log");
        std::filesystem::remove_all("log-nsu");
        SetUp();
        audits.texts.clear();
        if (c.prepare) c.prepare(*this);
        const PdvRequest req = make_request(c.fields, 1, c.subtype, "TERM0001", c.company);
        run(req);

        PdvReply expected;
        // Builds the expected reply from the same request, so header fields are compared as well
        // as text and code.
        simple_reply(req, expected, c.result, c.text, c.code);
        std::vector<std::vector<std::uint8_t>> replies = pdv.take_replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], std::vector<std::uint8_t>(expected.data.begin(), expected.data.begin() + expected.length));
        EXPECT_TRUE(host.take_sent().empty());
        EXPECT_EQ(m.timeouts.size(), 0u);
        // Cases that reset the log have no log to scan.
        if (m.log) EXPECT_EQ(log_records(), 0u);
        if (*c.audit) {
            ASSERT_FALSE(audits.texts.empty());
            EXPECT_EQ(audits.texts.back(), c.audit);
        }
    }
}

TEST_F(DispatchTest, FullTimeoutTableMarksTheLoggedRecordTimedOut)
{
    open_company();
    // Fills the table to capacity with empty entries, so the sale's own insert fails.
    for (std::size_t i = 0; i < TimeoutTable::kCapacity; ++i) ASSERT_TRUE(m.timeouts.insert(TimeoutEntry{}));
    const PdvRequest req = make_request({"1", "3", kTrack, "1000"}, 1, 56, "TERM0001", kCompany);
    m.request = req;
    Outcome o = trata_trn_pdv(m);
    EXPECT_EQ((std::vector<std::string>{"reply"}), testing::step_names(o)) << "no 0200 without its time-out";
    m.carry(std::move(o));

    PdvReply expected;
    simple_reply(req, expected, 131, "Servico indisp.", "S0");
    std::vector<std::vector<std::uint8_t>> replies = pdv.take_replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::vector<std::uint8_t>(expected.data.begin(), expected.data.begin() + expected.length));
    EXPECT_TRUE(host.take_sent().empty());
    ASSERT_FALSE(audits.texts.empty());
    EXPECT_EQ(audits.texts.back(), "Erro insere timeout");

    std::vector<std::uint8_t> statuses;
    (void)nbibllog::QX_LogVarreTudo(m.log.get(), 0, [&](std::span<std::uint8_t> main, std::span<std::uint8_t>,
                                                  std::string_view) {
        statuses.push_back(txrec::byte(main, txrec::status));
        return 0;
    });
    EXPECT_EQ(statuses, std::vector<std::uint8_t>{txrec::kStatusTimedOut});
}

// A request of a company whose opening is due sends the opening and waits
// for it; a forced load goes out as an opening of its own; the card consultation
// is answered by the BIN service. None is answered here.
TEST_F(DispatchTest, HandOffsParkingForcedLoadAndCardConsultation)
{
    struct Case {
        const char* name;
        // A negative state skips open_company, so the request meets a company with no slot.
        int state;               // -1: company never seen
        std::uint8_t subtype;
        std::vector<std::string> fields;
        int opening;             // transaction code of the 0800 sent; 0: none
        std::size_t parked;
        std::vector<std::string> calls;
        std::vector<std::string> steps;  // what trata_trn_pdv returned
    };
    const Case cases[] = {
        {"first request opens and parks", -1, 56, {"1"}, trncode::kOpening, 1, {}, {"bins", "host 0800"}},
        {"opening needed is sent, then parked", kCompanyOpeningNeeded, 56, {"1"}, trncode::kOpening, 1, {},
         {"host 0800"}},
        {"re-opening due", kCompanyReopenDue, 56, {"1"}, trncode::kOpening, 1, {}, {"host 0800"}},
        {"opening under way", kCompanyOpeningSent, 56, {"1"}, 0, 1, {}, {}},
        {"forced load of an open company", kCompanyOpen, 240, {"31"}, trncode::kForcedLoad, 0, {}, {"host 0800"}},
        {"card consultation", kCompanyOpen, 21, {"0", kTrack}, 0, 0, {"consultation"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.companies.drop_if([](const CompanySlot&) { return true; });
        m.parked.clear();
        m.timeouts.clear();
        if (c.state >= 0) open_company(c.state);
        calls.clear();
        m.request = make_request(c.fields, 1, c.subtype, "TERM0001", kCompany);
        Outcome o = trata_trn_pdv(m);
        EXPECT_EQ(testing::step_names(o), c.steps);
        m.carry(std::move(o));
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(pdv.take_replies().empty());
        const std::vector<SentHostMessage> sent = host.take_sent();
        // Each 0800 sent also registers its time-out, with the transaction code carried in the
        // entry.
        ASSERT_EQ(sent.size(), c.opening ? 1u : 0u);
        ASSERT_EQ(m.timeouts.size(), c.opening ? 1u : 0u);
        if (c.opening) {
            EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.begin() + 4), "0800");
            EXPECT_EQ(m.timeouts.at(0).trn_code, c.opening);
        }
        ASSERT_EQ(m.parked.size(), c.parked);
        if (c.parked) EXPECT_EQ(m.parked.at(0).terminal, "TERM0001");
    }
}

TEST_F(DispatchTest, CancellationFoundTheDayBeforeAndRefusedTheSecondTime)
{
    open_company();
    // An original sale logged the day before, awaiting confirmation, with host NSU 123456.
    const std::string original = log_sale("0614", "123456", txrec::kStatusAwaitingConfirmation);

    // No date field: the document date is today, the sale is yesterday's.
    const PdvRequest req = make_request({kTrack, "1000", "123456"}, 1, 54, "TERM0001", kCompany);
    run(req);
    // Any reply here is a refusal; its text is shown as a failure.
    for (const auto& r : pdv.take_replies()) ADD_FAILURE() << std::string(r.begin() + 32, r.begin() + 32 + r[30] - 1);
    const std::vector<SentHostMessage> sent = host.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.begin() + 4), "0400") << "the cancellation's template";
    // The handler keeps the original sale in m.cancelled, and the cancellation's record points to
    // it through related_nsu.
    EXPECT_EQ(txrec::text(m.cancelled.main, txrec::nsu), original);
    ASSERT_EQ(m.timeouts.size(), 1u);
    TxRecordPair cancel;
    ASSERT_EQ(log_read(m, kCompany, m.timeouts.at(0).nsu, "0615", cancel), QX_OK);
    EXPECT_EQ(txrec::byte(cancel.main, txrec::trn_code), '6');
    EXPECT_EQ(txrec::text(cancel.main, txrec::related_nsu), original);
    EXPECT_EQ(txrec::text(cancel.main, txrec::card_number), "411111******1111");

    // The life cycle marks the sale cancelled; a second cancellation is
    // refused.
    TxRecordPair sale;
    ASSERT_EQ(log_read(m, kCompany, original, "0614", sale), QX_OK);
    // Sets the status the life cycle would set once the cancellation is confirmed.
    txrec::set_byte(sale.main, txrec::status, txrec::kStatusCancelled);
    ASSERT_EQ(log_rewrite(m, sale), QX_OK);
    // Clears what the first run left, so the second run is judged on its own effects.
    m.timeouts.clear();
    m.cancelled.clear();
    calls.clear();
    run(req);
    PdvReply expected;
    simple_reply(req, expected, 255, "Transacao ja Cancel", "S4");
    std::vector<std::vector<std::uint8_t>> replies = pdv.take_replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::vector<std::uint8_t>(expected.data.begin(), expected.data.begin() + expected.length));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(host.take_sent().empty());
}

// The lookup's checks, straight on a context as the validators leave it,
// with the sale found by reading the day and through the log index.
TEST_F(DispatchTest, ReferredTransactionChecks)
{
    struct Case {
        const char* name;
        std::uint8_t code;        // the request's transaction code
        std::uint8_t original;    // logged transaction code
        std::uint8_t status;
        const char* amount;       // request amount
        const char* card;         // request card data
        const char* document;
        const char* text;         // "" found
    };
    const Case cases[] = {
        {"sale cancelled", '6', '8', 4, "1000", kTrack.c_str() + 1, "123456", ""},
        {"typed sale cancelled", '7', '2', 2, "1000", "4111111111111111", "000123456", ""},
        {"not found", '6', '0', 2, "1000", kTrack.c_str() + 1, "654321", "N.o Doc. Inexiste"},
        {"cancellation of a cancellation", '6', '6', 4, "1000", kTrack.c_str() + 1, "123456", "Transacao Invalida"},
        {"wrong kind", '6', 'K', 4, "1000", kTrack.c_str() + 1, "123456", "N.o Doc. Errado"},
        {"still pending", '6', '0', 1, "1000", kTrack.c_str() + 1, "123456", "N.o Doc. Errado"},
        {"already cancelled", 'J', 'K', 135, "1000", kTrack.c_str() + 1, "123456", "Transacao ja Cancel"},
        {"amount", '6', '0', 2, "1001", kTrack.c_str() + 1, "123456", "Valor Canc. Errado"},
        {"card", '6', '0', 2, "1000", "4111129999991111=2912", "123456", "Cartao Canc. Errado"},
        {"completion", 25, 16, 4, "1000", kTrack.c_str() + 1, "123456", ""},
        {"completion of a sale", 25, '0', 4, "1000", kTrack.c_str() + 1, "123456", "Transacao Invalida"},
        {"cancelled pre-authorization", 27, 17, 135, "1000", kTrack.c_str() + 1, "123456", "Transacao ja Cancel"},
    };
    // Every case runs twice: once reading the day's records, once through the log index.
    for (const bool indexed : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (indexed ? ", indexed" : ""));
        std::filesystem::remove_all("log");
        std::filesystem::remove_all("log-nsu");
        // The log folders were just deleted, so any index entry would point to records that no
        // longer exist.
        m.log_index.clear();   // a new log folder: nothing of the old one holds
        SetUp();
        // Each case logs one sale with host NSU 123456 under "0615", with the case's status and
        // transaction code.
        const std::string original = log_sale("0615", "123456", c.status, c.original);
        TransactionContext ctx;
        ctx.clear();
        ctx.trn_code = c.code;
        ctx.amount.set(c.amount);
        ctx.card_data.set(c.card);
        ctx.document.set(c.document);
        // The document date is written "1506", while the sale is logged under "0615" as month and
        // day.
        ctx.document_date.set("1506");
        TxRecordPair current, cancelled;
        std::string text;
        const int ok = find_referred_transaction(m.log.get(), kCompany, kEstab, clock, ctx, current, cancelled, text,
                                                 indexed ? &m.log_index : nullptr);
        // An empty text means the lookup must succeed (1); otherwise it returns 0 with that text.
        EXPECT_EQ(ok, *c.text ? 0 : 1);
        EXPECT_EQ(text, c.text);
        if (ok) {
            EXPECT_EQ(txrec::text(current.main, txrec::related_nsu), original);
            EXPECT_EQ(txrec::text(current.main, txrec::card_number), "411111******1111");
            // A completion copies the original's installments "03" and processing code "003818",
            // as written by log_sale, into the context.
            if (c.code == 25) {
                EXPECT_EQ(ctx.installments.view(), "03");
                EXPECT_EQ(ctx.processing_code.view(), "003818");
            }
        } else {
            // On refusal the current record gets no link to the original.
            EXPECT_TRUE(txrec::text(current.main, txrec::related_nsu).empty());
        }
    }
}

}  // namespace
}  // namespace taq
