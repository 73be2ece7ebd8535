/*
 * Tests the parked-request table and the terminal opening path: the 'C' item's date arithmetic and
 * byte order, terminal_service's replies for unknown, opening and table-request cases, the replay
 * or unavailable answer of parked requests, and the refusals of a forced table load. The
 * OpeningTest fixture works in a temporary directory holding EMPRESA1's configuration, with a
 * manual clock and in-process channels whose replies the tests take and inspect. Outcomes are
 * either carried at once with m.carry or checked as named steps first, which shows that replies
 * and BIN lists leave only when carried.
 */
#include "testutil/test_ports.h"
#include "lifecycle/opening.h"

#include "qx_clock.h"
#include "pdv/abre_pdv.h"
#include "testutil/audit_capture_test_util.h"
#include "testutil/request_test_util.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace taq {
namespace {

std::string reply_text(const std::vector<std::uint8_t>& r)
{
    // The 'D' item's text of a reply.
    if (r.size() < pdvrec::kArea + 2) return {};
    // The length byte also counts the 'D' tag, so the text is len - 1 characters; a reply too
    // short for the item gives an empty string.
    const std::size_t len = r[pdvrec::kArea];
    if (r[pdvrec::kArea + 1] != 'D' || pdvrec::kArea + 1 + len > r.size()) return {};
    return std::string(reinterpret_cast<const char*>(r.data() + pdvrec::kArea + 2), len - 1);
}

TEST(ParkedRequestsTable, OneEntryPerTerminalAndAtMost199)
{
    ParkedRequests t;
    const std::vector<std::uint8_t> a = {1, 2, 3}, b = {4, 5};
    ASSERT_TRUE(t.park("EMPRESA1", "TERM0001", a));
    // The same company and terminal keep one entry, whose request is replaced by the later copy.
    ASSERT_TRUE(t.park("EMPRESA1", "TERM0001", b));  // replaces the copy
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(b, t.at(0).request);
    // Fills the table to 199 entries: TERM0001 plus T1 to T198, with T5 at index 5.
    for (int i = 1; i < 199; ++i) ASSERT_TRUE(t.park("EMPRESA1", "T" + std::to_string(i), a)) << i;
    // A full table refuses a new company and terminal pair but still accepts a re-park of an
    // existing entry.
    EXPECT_FALSE(t.park("EMPRESA2", "TERM0001", a));
    EXPECT_TRUE(t.park("EMPRESA1", "T5", b)) << "an existing entry is still usable";
    t.remove(0);
    EXPECT_EQ(198u, t.size());
    // Removing index 0 shifts the others down, so T5 moves from 5 to 4, and the freed place takes
    // the new pair.
    EXPECT_EQ(std::optional<std::size_t>(4), t.find("EMPRESA1", "T5"));
    EXPECT_TRUE(t.park("EMPRESA2", "TERM0001", a));
}

TEST(OpeningConfigurationItem, DaysBecomeADateAndTheBytesComeInOrder)
{
    EmpresaCnfRecord cnf;
    auto& b = cnf.bytes();
    // Bytes 28-99 get letters, so item[0] is byte 28, 28 % 26 = 2, 'C'.
    for (std::size_t i = 28; i < 100; ++i) b[i] = static_cast<std::uint8_t>('A' + (i % 26));
    // Stored little-endian, going by the expected bytes: 0x0102 shows up as 02 01 at item offset
    // 72.
    cnf.set_u16(16, 0x0102);
    cnf.set_u16(512, 0x0304);
    cnf.set_u16(514, 0x0506);
    b[516] = 'x', b[517] = 'y', b[518] = 'z';
    struct Case {
        int y, mo, d;
        const char* field;  // bytes 88-91 (4th byte 0: a number of days)
        const char* expected;
    };
    // Without a leap day, 28 February plus 1 is 1 March; 31 December plus 30 is day 61 of
    // December, normalised to 30 January.
    const Case cases[] = {
        {2024, 2, 28, "1\0\0\0", "0229"},   // leap year
        {2023, 2, 28, "1\0\0\0", "0301"},
        {2024, 12, 31, "30\0\0", "0130"},   // into the next year
        {2024, 6, 1, "0\0\0\0", "0601"},
        {2024, 6, 1, "1231", "1231"},       // a date stays as it is
    };
    for (const Case& c : cases) {
        std::memcpy(&b[88], c.field, 4);
        std::tm today{};
        today.tm_year = c.y - 1900, today.tm_mon = c.mo - 1, today.tm_mday = c.d, today.tm_hour = 10;
        const std::string item = opening_configuration_item(cnf, today);
        ASSERT_EQ(81u, item.size());
        // Item offset 60 is record byte 88, the days field.
        EXPECT_EQ(c.expected, item.substr(60, 4)) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ('A' + 28 % 26, item[0]);
        // The last 9 bytes are the three two-byte values as stored, then the three opening bytes.
        EXPECT_EQ(std::string("\x02\x01\x04\x03\x06\x05xyz", 9), item.substr(72));
    }
}

class OpeningTest : public ::testing::Test {
public:
    testsupport::TempDir dir;
    // Declared after dir so the directory exists first; relative "config" paths then land inside
    // it.
    testsupport::ScopedChdir cd{dir.path()};
    qx::ManualClock clock;
    InProcessPdvChannel pdv;
    InProcessHostChannel host;
    // Declared after clock and the channels, which it holds by reference.
    testing::TestModule m{Environment{clock, pdv, host}};
    // The requests handled since the last look, by the replies they got
    // (the tests' requests carry no fields: each is refused): terminal and
    // sequence byte.
    std::vector<std::string> handled()
    {
        std::vector<std::string> out;
        for (const auto& r : pdv.take_replies())
            out.push_back(std::string(reinterpret_cast<const char*>(r.data() + pdvrec::kTerminal), 8) + " " +
                          std::to_string(r[pdvrec::kSequence]));
        return out;
    }

    void SetUp() override
    {
        // 28 February 2024 with a days field of 2 gives the opening's date as 1 March, "0301".
        clock.set_local(2024, 2, 28, 10, 0, 0);
        dir.write("config/valmoro.ini", "[EMPRESA1]\r\nCodigoEstabelecimento=1234\r\n");
        BT_InfoEmpresa info;
        std::memcpy(info.codigo, "EMPRESA1", 9);
        info.registro = std::make_unique<EmpresaCnfRecord>();
        info.registro->set_u16(empresacnf::kVersion, 272);
        info.registro->set_u16(empresacnf::kHostTimeout, 30);
        std::memcpy(&info.registro->bytes()[88], "2\0\0\0", 4);
        // The company's configuration record is written under config so that EMPRESA1 can be
        // opened in the tests.
        ASSERT_EQ(BT_EmpresaCnfGravar("config", &info), kBtCnfOk);
    }
    void request(std::uint8_t subtype, const char* terminal = "TERM0001", std::vector<std::string> fields = {})
    {
        // Type 1 with the given subtype, always for EMPRESA1.
        m.request = testing::make_request(fields, 1, subtype, terminal, "EMPRESA1");
    }
};

TEST_F(OpeningTest, TerminalServiceAnswersOpeningsAndTableRequests)
{
    // A company that cannot be opened.
    m.request = testing::make_request({}, 1, 1, "TERM0001", "EMPRESA9");
    // EMPRESA9 has no configuration, so no slot comes about and the opening is refused.
    m.carry(terminal_service(m));
    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ("Nao existe conf.", reply_text(replies[0]));

    // The company opens (its 0800 cannot be built yet: state 2) and the
    // terminal gets "Terminal Aberto" with the configuration item.
    request(1);
    m.carry(terminal_service(m));
    replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    const auto& r = replies[0];
    // 130 bytes: kArea plus the area length of 100.
    ASSERT_EQ(130u, r.size());
    EXPECT_EQ(0, r[pdvrec::kType]);
    EXPECT_EQ(0, r[16]);
    EXPECT_EQ(0, r[17]);
    EXPECT_EQ(100, r[pdvrec::kAreaLength]);
    EXPECT_EQ("Terminal Aberto", reply_text(r));
    // Offset 17 is the 'C' item's length, 81 value bytes plus the tag; its values start at 19 and
    // the MMDD sits 60 further on.
    EXPECT_EQ(82, r[pdvrec::kArea + 17]);
    EXPECT_EQ('C', r[pdvrec::kArea + 18]);
    EXPECT_EQ("0301", std::string(reinterpret_cast<const char*>(r.data() + pdvrec::kArea + 19 + 60), 4));

    // A table request gets no answer; nothing is sent for a company that is
    // not open.
    request(3, "TERM0001", {"SolicitaCarga"});
    // The company was not open when this request arrived, so neither a step nor a reply results.
    int bins = 0;
    m.on.send_bin_list = [&](Module&, std::size_t) { ++bins; };
    m.carry(terminal_service(m));
    EXPECT_TRUE(pdv.take_replies().empty());
    EXPECT_EQ(0, bins);
    // Forcing the state makes was_open true for the next call.
    m.companies.at(0).state = kCompanyOpen;
    Outcome o = terminal_service(m);
    EXPECT_EQ((std::vector<std::string>{"bins"}), testing::step_names(o)) << "the BIN list is a step";
    EXPECT_EQ(0, bins) << "and leaves only when carried out";
    m.carry(std::move(o));
    EXPECT_EQ(1, bins);
    EXPECT_TRUE(pdv.take_replies().empty());
}

TEST_F(OpeningTest, ParkedRequestsAreHandledOnCompletionOrAnsweredOnReopening)
{
    request(1);
    ASSERT_TRUE(m.carrying(abre_pdv, m.request));
    for (const char* t : {"TERM0001", "TERM0002", "TERM0001"}) {
        request(56, t);
        // The sequence byte is the table size plus 10 at each park: 10, 11, then 12, the second
        // TERM0001 request, which takes the first one's place.
        m.request.data[pdvrec::kSequence] = static_cast<std::uint8_t>(m.parked.size() + 10);
        ASSERT_EQ(0, m.carrying(park_current_request, 0));
    }
    ASSERT_EQ(2u, m.parked.size());
    // An entry of another company, which completion must leave alone.
    m.parked.park("OTHER001", "TERM0001", std::vector<std::uint8_t>{1});
    m.carry(opening_completion(m, 0));
    EXPECT_EQ(kCompanyOpen, m.companies.at(0).state);
    // The second request of TERM0001 replaced the first.
    EXPECT_EQ((std::vector<std::string>{"TERM0001 12", "TERM0002 11"}), handled());
    ASSERT_EQ(1u, m.parked.size());
    EXPECT_EQ("OTHER001", m.parked.at(0).company);

    // Re-opening: parked requests answered, entries kept empty.
    request(56, "TERM0003");
    ASSERT_EQ(0, m.carrying(park_current_request, 0));
    Outcome reopened = reopen_company(m, 0);
    EXPECT_EQ((std::vector<std::string>{"reply"}), testing::step_names(reopened));
    EXPECT_TRUE(pdv.take_replies().empty());
    m.carry(std::move(reopened));
    EXPECT_EQ(kCompanyReopenDue, m.companies.at(0).state);
    auto replies = pdv.take_replies();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ("Servico indisp.", reply_text(replies[0]));
    EXPECT_EQ(131, replies[0][pdvrec::kType]);
    auto i = m.parked.find("EMPRESA1", "TERM0003");
    ASSERT_TRUE(i);
    EXPECT_FALSE(m.parked.at(*i).holds_request());
    // A second completion finds the kept entry empty and replays nothing.
    m.carry(opening_completion(m, 0));
    EXPECT_TRUE(handled().empty());
}

TEST_F(OpeningTest, ForcedLoadRefusals)
{
    request(240);
    auto slot = m.carrying(abre_pdv, m.request);
    ASSERT_TRUE(slot);
    // The forced load runs against this slot as the current company.
    m.current_company = *slot;
    struct Case {
        int block, load_state;
        const char* message;
    };
    const Case cases[] = {
        {1, 1, "Carga forcada bloqueada"},
        {0, 0, "Carga em Andamento"},
        {0, 3, "Carga em Andamento"},
        {2, 4, "Carga em Andamento"},
    };
    // Each block and load-state pair must be refused with its message, while the transaction code
    // is 12 and forced_load stays 0.
    for (const Case& c : cases) {
        m.companies.at(*slot).establishment->load_block = c.block;
        m.companies.at(*slot).load_state = c.load_state;
        std::string message;
        EXPECT_FALSE(m.carrying(EnviaCargaForcada, message));
        EXPECT_EQ(c.message, message) << c.block << "/" << c.load_state;
        EXPECT_EQ(12, m.ctx.trn_code);
        EXPECT_EQ(0, m.companies.at(*slot).forced_load);
    }
}

}  // namespace
}  // namespace taq
