#include "rot_arqs/operator_message.h"

#include "qx_file.h"
#include "qx_inifile.h"
#include "rot_arqs/comuniccnf.h"
#include "rot_arqs/operator_text.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <utime.h>
#include <vector>

namespace taq {
namespace {

using namespace std::chrono_literals;

class OperatorMessageTest : public ::testing::Test {
protected:
    OperatorMessageTest() : chdir_(dir_.path())
    {
        clock_.set_local(2024, 6, 4, 14, 35, 7);
        qx::ini::clear_cache();
    }

    static std::string record(std::string_view name, std::string_view text)
    {
        std::string r(opmsg::kSize, '\0');
        r.replace(0, std::min<std::size_t>(name.size(), 8), name.substr(0, 8));
        r.replace(8, std::min<std::size_t>(text.size(), 256), text.substr(0, 256));
        return r;
    }
    // The text as written at the fixture's time.
    static std::string stamped(std::string_view text) { return "04/06/2024 14:35:07 " + std::string(text); }
    void write_comuniccnf(std::string_view ini)
    {
        dir_.write("aplic.win/comuniccnf.bin", comuniccnf_scramble(ini));
    }

    testsupport::TempDir dir_;
    testsupport::ScopedChdir chdir_;
    qx::ManualClock clock_;
};

TEST_F(OperatorMessageTest, EachMessageTakesTheFirstFreeName)
{
    OperatorMessageWriter w(clock_, 52, "TaqValmoro");
    ASSERT_EQ(w.write("Primeira mensagem"), QX_OK);
    ASSERT_EQ(w.write("Segunda"), QX_OK);
    EXPECT_EQ(dir_.read("tmp/arq_0000.msg"), record("TaqValmo", stamped("Primeira mensagem")));
    EXPECT_EQ(dir_.read("tmp/arq_0001.msg"), record("TaqValmo", stamped("Segunda")));

    // The console took the first one: its name is free again. A text that
    // would not fit with the time goes without it, and one longer than the
    // record keeps its start and its end.
    std::filesystem::remove("tmp/arq_0000.msg");
    const std::string long_text = std::string(200, 'L') + std::string(100, 'E');
    ASSERT_EQ(w.write(long_text), QX_OK);
    EXPECT_EQ(dir_.read("tmp/arq_0000.msg"),
              record("TaqValmo", std::string(168, 'L') + " ... " + std::string(83, 'E')));
    EXPECT_EQ(qx::list_wildcard("tmp", "*"), (std::vector<std::string>{"arq_0000.msg", "arq_0001.msg"}));
}

// The time goes in front exactly while the whole text still fits with it.
TEST_F(OperatorMessageTest, TheTimeIsWrittenWhenTheWholeTextFits)
{
    std::tm t{};
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 3, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 1;
    const std::string fits(256 - 20, 'a'), one_more(256 - 19, 'b');
    EXPECT_EQ(OperatorMessageWriter::message_text(t, 0, fits), "03/12/2026 09:05:01 " + fits);
    EXPECT_EQ(OperatorMessageWriter::message_text(t, 0, one_more), one_more);
    EXPECT_EQ(OperatorMessageWriter::message_text(t, 0, ""), "03/12/2026 09:05:01 ");
    // The count of lost messages is never cut away.
    EXPECT_EQ(OperatorMessageWriter::message_text(t, 1, "x"), "03/12/2026 09:05:01 [1 mensagem perdida] x");
    const std::string cut = OperatorMessageWriter::message_text(t, 12, std::string(300, 'c'));
    EXPECT_EQ(cut, "[12 mensagens perdidas] " + std::string(152, 'c') + " ... " + std::string(75, 'c'));
}

// What the console's file and the event log get of a text: one line, the
// base directory's paths relative to it, no card number, and its kind.
TEST_F(OperatorMessageTest, EveryMessageGoesShapedToTheEventLogWithItsKind)
{
    struct Entry {
        int priority;
        std::string id, text;
    };
    struct Recorder : EventLog {
        std::vector<Entry> sent;
        void send(int priority, std::string_view id, std::string_view text) override
        {
            sent.push_back({priority, std::string(id), std::string(text)});
        }
    } events;
    OperatorMessageWriter w(clock_, 52, "TaqValmoro");
    w.set_event_log(&events);
    const std::string base = std::filesystem::current_path().string();
    ASSERT_EQ(w.write("Base de produtos nao disponivel (*** in database main ***\nPage 2: error 11). Restaure: " +
                      base + "/config/prods/prods.db"),
              QX_OK);
    const std::string shaped =
        "Base de produtos nao disponivel (*** in database main *** Page 2: error 11). Restaure: config/prods/prods.db";
    EXPECT_EQ(dir_.read("tmp/arq_0000.msg"), record("TaqValmo", stamped(shaped)));
    // Past the 250 files the event log still hears it.
    for (int i = 1; i < opmsg::kSlots; ++i) ASSERT_EQ(w.write("msg"), QX_OK);
    EXPECT_EQ(w.write("ALERTA: ligacao com o Host perdida (link lost): empresa EMPRESA1, NSU 130001, cartao "
                      "4111111111111111"),
              QX_EEXIST);
    ASSERT_EQ(events.sent.size(), 251u);
    EXPECT_EQ(events.sent.front().id, "VALMORO-PRODUCTS-UNAVAILABLE");
    EXPECT_EQ(events.sent.front().priority, priority::kError);
    EXPECT_EQ(events.sent.front().text, shaped);
    EXPECT_EQ(events.sent.back().id, "VALMORO-HOST-LINK-LOST");
    EXPECT_EQ(events.sent.back().priority, priority::kAlert);
    EXPECT_NE(events.sent.back().text.find("cartao 411111******1111"), std::string::npos) << events.sent.back().text;
    EXPECT_EQ(event_log_line("VALMORO-DISK-LOW", "ALERTA: x"), "VALMORO-DISK-LOW: ALERTA: x");
}

// Once the console collects again, the first message placed says how many
// were lost meanwhile, and the one after it no longer does.
TEST_F(OperatorMessageTest, TheNextMessagePlacedCountsTheLostOnes)
{
    OperatorMessageWriter w(clock_, 52, "TaqValmoro");
    for (int i = 0; i < opmsg::kSlots; ++i) ASSERT_EQ(w.write("msg " + std::to_string(i)), QX_OK) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.write("sem lugar"), QX_EEXIST);
    std::filesystem::remove("tmp/arq_0010.msg");
    std::filesystem::remove("tmp/arq_0020.msg");
    ASSERT_EQ(w.write("de volta"), QX_OK);
    ASSERT_EQ(w.write("normal"), QX_OK);
    EXPECT_EQ(dir_.read("tmp/arq_0010.msg"), record("TaqValmo", stamped("[3 mensagens perdidas] de volta")));
    EXPECT_EQ(dir_.read("tmp/arq_0020.msg"), record("TaqValmo", stamped("normal")));
}

TEST_F(OperatorMessageTest, The251stUndeliveredMessageIsDiscarded)
{
    OperatorMessageWriter w(clock_, 52, "TaqValmoro");
    for (int i = 0; i < opmsg::kSlots; ++i) ASSERT_EQ(w.write("msg " + std::to_string(i)), QX_OK) << i;
    EXPECT_EQ(w.write("sem lugar"), QX_EEXIST);
    auto names = qx::list_wildcard("tmp", "*");
    EXPECT_EQ(names.size(), 250u);
    EXPECT_EQ(names.front(), "arq_0000.msg");
    EXPECT_EQ(names.back(), "arq_0249.msg");
    EXPECT_EQ(dir_.read("tmp/arq_0249.msg"), record("TaqValmo", stamped("msg 249")));  // nothing replaced
}

TEST_F(OperatorMessageTest, ShortNameComesFromTheScrambledCommunicationConfiguration)
{
    write_comuniccnf("[051]\r\nnomecurtoimutavel=OUTRO\r\n[052]\r\nnomecurtoimutavel=VALMOR52X\r\n");
    // A copy left behind two days ago goes; a fresh one (another process's) stays.
    dir_.write("bt_iniseg_1_OLDOLD", "[052]\r\nnomecurtoimutavel=VELHO\r\n");
    dir_.write("bt_iniseg_1_NEWNEW", "x");
    const std::time_t two_days_ago = clock_.seconds() - 2 * 86400;
    utimbuf times{two_days_ago, two_days_ago};
    ASSERT_EQ(::utime("bt_iniseg_1_OLDOLD", &times), 0);
    const std::time_t an_hour_ago = clock_.seconds() - 3600;
    utimbuf recent{an_hour_ago, an_hour_ago};
    ASSERT_EQ(::utime("bt_iniseg_1_NEWNEW", &recent), 0);

    OperatorMessageWriter w(clock_, 52, "TaqValmoro");
    EXPECT_EQ(w.short_name(), "VALMOR52X");
    ASSERT_EQ(w.write("ola"), QX_OK);
    EXPECT_EQ(dir_.read("tmp/arq_0000.msg"), record("VALMOR52", stamped("ola")));
    EXPECT_EQ(qx::list_wildcard(".", "bt_iniseg_1_*"), (std::vector<std::string>{"bt_iniseg_1_NEWNEW"}));
}

TEST_F(OperatorMessageTest, ShortNameFallsBackToIdentifierThenNumber)
{
    struct Case {
        const char* ini;  // null: no file
        long long module;
        const char* identifier;
        const char* expected;
    } cases[] = {
        {nullptr, 52, "TaqValmoro", "TaqValmoro"},
        {"[052]\r\noutra=1\r\n", 52, "TaqValmoro", "TaqValmoro"},
        {"[052]\r\nnomecurtoimutavel=\r\n", 52, "", "052"},
        {nullptr, 7, "", "007"},
        {nullptr, 1000000000LL, "", "Desconhecido"},
        {nullptr, 999999999LL, "", "999999999"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all("aplic.win");
        if (c.ini) write_comuniccnf(c.ini);
        EXPECT_EQ(module_short_name(clock_, c.module, c.identifier), c.expected) << c.module << " " << c.identifier;
    }
    EXPECT_TRUE(qx::list_wildcard(".", "bt_iniseg_1_*").empty());
}

TEST(ComunicCnfTest, DescramblingFollowsTheRunningByteFormula)
{
    // 'A' at position 0: ((0x5F - 53) ^ '5' ^ 13 ^ 0x53) = 0x41; then p = 0x5F and
    // 'B' at position 1: ((0xB1 - 53) ^ '2' ^ 0x5F ^ 0x53) = 0x42.
    EXPECT_EQ(comuniccnf_descramble(std::string("\x5F\xB1", 2)), "AB");
    EXPECT_EQ(comuniccnf_scramble("AB"), std::string("\x5F\xB1", 2));

    std::string every;
    for (int r = 0; r < 3; ++r) {
        for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    }
    EXPECT_EQ(comuniccnf_descramble(comuniccnf_scramble(every)), every);
    EXPECT_NE(comuniccnf_scramble(every), every);
    // Another key gives another text.
    EXPECT_NE(comuniccnf_descramble(comuniccnf_scramble(every), "11111111"), every);
}

}  // namespace
}  // namespace taq
