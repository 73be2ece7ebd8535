// The stand-ins and operator tools as an operator runs them: the built
// programs on a temporary base directory, their help, their refusals and the
// order in which they can be started.
#include "console_messages.h"
#include "options.h"
#include "switch_side.h"

#include "bt_empresacnf/bt_empresacnf.h"
#include "child_process.h"
#include "msgqueue/msgqueue.h"
#include "qx_clock.h"
#include "qx_inifile.h"
#include "rot_arqs/operator_message.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace taq::standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int exit_code = -1;
    std::string out;  // standard output and standard error
};

// A started program whose output goes to a file of its own.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::string& out_file, bool as_nobody = false)
        : out_file_(out_file)
    {
        pid_ = testsupport::spawn_program(args, "", "", out_file, {}, as_nobody);
    }
    ~Program()
    {
        if (pid_ > 0) testsupport::stop_program(pid_, SIGKILL);
    }
    // Waits up to limit for the end; the exit code, or -1 when it ran on
    // (it is then killed).
    Outcome finish(std::chrono::milliseconds limit = 30s)
    {
        Outcome r;
        const auto end = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (pid_ > 0) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                pid_ = -1;
            } else if (std::chrono::steady_clock::now() > end) {
                testsupport::stop_program(pid_, SIGKILL);
                pid_ = -1;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        std::ifstream in(out_file_);
        std::ostringstream text;
        text << in.rdbuf();
        r.out = text.str();
        return r;
    }
    // Asks it to stop (SIGTERM) and finishes.
    Outcome stop()
    {
        if (pid_ > 0) kill(pid_, SIGTERM);
        return finish();
    }

private:
    std::string out_file_;
    pid_t pid_ = -1;
};

class Tools : public ::testing::Test {
public:
    testsupport::TempDir base;
    testsupport::TempDir outputs;
    int runs = 0;

    Program start(std::vector<std::string> args)
    {
        return Program(args, outputs.file("out" + std::to_string(++runs)));
    }
    Outcome run_tool(std::vector<std::string> args) { return start(std::move(args)).finish(); }
    // Runs a tool as the user nobody (the test must run as root).
    Outcome run_as_nobody(std::vector<std::string> args)
    {
        return Program(args, outputs.file("out" + std::to_string(++runs)), true).finish();
    }
    bool has_socket(const std::string& rel) const { return fs::is_socket(base.file("mailslot/" + rel)); }
    bool wait_socket(const std::string& rel) const
    {
        for (int i = 0; i < 200 && !has_socket(rel); ++i) std::this_thread::sleep_for(25ms);
        return has_socket(rel);
    }
};

// Every program explains each option it takes and its exit codes, and
// refuses an unknown option with exit code 2 and its name.
// The reader walks the words in order, takes a value only when one follows,
// and keeps the option it took the value for.
TEST(OptionReader, WalksOptionsValuesAndTheRest)
{
    std::vector<std::string> words = {"tool", "--base", "/b", "-", "-x", "--help", "--last"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    OptionReader opt(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), opt.from_here());
    ASSERT_TRUE(opt.next());
    EXPECT_TRUE(opt.is("--base"));
    EXPECT_STREQ("/b", opt.value());
    EXPECT_EQ("--base", opt.arg());
    ASSERT_TRUE(opt.next());
    EXPECT_FALSE(opt.is_option());   // "-" alone is a word
    ASSERT_TRUE(opt.next());
    EXPECT_TRUE(opt.is_option());
    EXPECT_EQ((std::vector<std::string>{"-x", "--help", "--last"}), opt.from_here());
    ASSERT_TRUE(opt.next());
    EXPECT_TRUE(opt.is_help());
    ASSERT_TRUE(opt.next());
    EXPECT_FALSE(opt.has_value());
    EXPECT_EQ(nullptr, opt.value());   // nothing follows the last word
    EXPECT_EQ("--last", opt.arg());
    EXPECT_FALSE(opt.next());
    EXPECT_FALSE(opt.is("--last"));
    EXPECT_FALSE(opt.next());
    EXPECT_TRUE(opt.from_here().empty());
}

TEST(OptionReader, NumbersAreWholeAndWithinTheirBounds)
{
    struct Case {
        const char* text;
        std::optional<long> want;
    } cases[] = {
        {"0", 0}, {"86400", 86400}, {"86401", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
        {"12x", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, bounded_number(c.text, 0, 86400)) << c.text;
}

TEST(OptionReader, BaseDirectoryIsTheOneGivenElseTheEnvironmentsElseTheDefault)
{
    const char* old = std::getenv("TAQEL_DIR");
    const std::string saved = old ? old : "";
    struct Case {
        const char* env;   // null: unset
        const char* given;
        const char* want;
    } cases[] = {
        {"/env", "/given", "/given"}, {"/env", "", "/env"}, {"", "", "/Taqel"}, {nullptr, "", "/Taqel"},
    };
    for (const Case& c : cases) {
        if (c.env) setenv("TAQEL_DIR", c.env, 1);
        else unsetenv("TAQEL_DIR");
        EXPECT_EQ(c.want, base_directory(c.given)) << (c.env ? c.env : "(unset)") << " " << c.given;
    }
    if (old) setenv("TAQEL_DIR", saved.c_str(), 1);
    else unsetenv("TAQEL_DIR");
}

TEST(DescribeReply, BinListAsRangesAndConsultationBlocksByName)
{
    auto record = [](std::uint8_t subtype, const std::vector<std::string>& entries) {
        std::vector<std::uint8_t> r(pdvrec::kArea, 0);
        r[pdvrec::kSubtype] = subtype;
        std::memcpy(r.data() + pdvrec::kCompany, "EMPRESA1", 8);
        for (const std::string& e : entries) {
            if (e.size() > 255 || e.rfind("R21", 0) == 0) {
                r.insert(r.end(), {1, 'X', std::uint8_t(e.size() & 0xFF), std::uint8_t(e.size() >> 8)});
            } else {
                r.push_back(std::uint8_t(e.size()));
            }
            r.insert(r.end(), e.begin(), e.end());
        }
        const std::size_t area = r.size() - pdvrec::kArea;
        r[28] = std::uint8_t(area & 0xFF);
        r[29] = std::uint8_t(area >> 8);
        return r;
    };
    auto bins = record(254, {"y1;3;", "c400000000-499999999", "d510000-559"});
    EXPECT_TRUE(is_bin_list(bins.data(), bins.size()));
    EXPECT_EQ((std::vector<std::string>{"BIN list of company \"EMPRESA1\":", "  version item \"1;3;\"",
                                        "  credit 400000000-499999999", "  debit  510000-559"}),
              describe_reply(bins.data(), bins.size()));

    const std::string key(32, 'A');
    auto reply = record(21, {"Q023103307135110" + key, "Q0940,,2222333344FFFFFF", "Q031089MAPACAP:01;<#>114X",
                             "R21000" + std::string(59, '0') + "000" + "004" + "9F26" + "000"});
    EXPECT_FALSE(is_bin_list(reply.data(), reply.size()));
    const std::vector<std::string> lines = describe_reply(reply.data(), reply.size());
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("  Q023 key slots: PIN slot 07; data key (double, 32 hex hidden);", lines[0]);
    EXPECT_EQ("  Q094 card-data encryption: method 0, key \"\", card data 16 characters (hidden)", lines[1]);
    EXPECT_EQ("  Q031 script: [transaction 089: MAPACAP:01;] [transaction 114: X]", lines[2]);
    EXPECT_EQ("  R21 chip parameters: transaction 000, parameters " + std::string(59, '0') +
                  ", first-generation tags \"9F26\"",
              lines[3]);
    for (const std::string& l : lines) {
        EXPECT_EQ(std::string::npos, l.find(key));
        EXPECT_EQ(std::string::npos, l.find("2222333344"));
    }
}

TEST_F(Tools, HelpNamesEveryOptionAndTheExitCodes)
{
    struct Case {
        const char* bin;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {TAQHOST_BIN,
         {"--base", "--seconds", "--deny", "--deny-opening", "--no-receipt", "--silent", "--silent-reversals",
          "--late", "--announce-tables", "--scramble", "--send-0600", "--establishment", "--quiet", "--bits",
          "--received"}},
        {TAQSWITCH_BIN,
         {"--base", "--seconds", "--type", "--subtype", "--terminal", "--company", "--scenario", "--load",
          "--terminals", "--rate", "--confirm", "--show-host-frames", "--undo-every", "--told"}},
        {TAQSAMPLE_BIN, {"--force", "--replace", "--company", "--establishment", "--host-timeout", "--base"}},
        {TAQMSG_BIN, {"--base", "--remove"}},
    };
    for (const Case& c : cases) {
        const Outcome help = run_tool({c.bin, "--help"});
        EXPECT_EQ(0, help.exit_code) << c.bin;
        // Past the synopsis (the usage lines), each option is explained.
        std::istringstream lines(help.out);
        std::string line, explained;
        bool synopsis = true;
        while (std::getline(lines, line)) {
            const std::size_t text = line.find_first_not_of(' ');
            synopsis = synopsis && (line.rfind("usage:", 0) == 0 ||
                                    (text != std::string::npos && text > 0 &&
                                     (line[text] == '[' || line.compare(text, 3, "taq") == 0)));
            if (!synopsis) explained += line + "\n";
        }
        for (const std::string& o : c.options) {
            bool found = false;
            for (std::size_t at = explained.find(o); at != std::string::npos && !found; at = explained.find(o, at + 1)) {
                const char after = explained[at + o.size()];
                found = !std::isalnum(static_cast<unsigned char>(after)) && after != '-';
            }
            EXPECT_TRUE(found) << c.bin << " does not explain " << o << ":\n" << help.out;
        }
        EXPECT_NE(std::string::npos, help.out.find("Exit code: 0 ")) << c.bin << ":\n" << help.out;
        EXPECT_NE(std::string::npos, help.out.find("2 when the command line is wrong")) << c.bin;

        const Outcome wrong = run_tool({c.bin, "--no-such-option", base.path()});
        EXPECT_EQ(2, wrong.exit_code) << c.bin << ": " << wrong.out;
        EXPECT_NE(std::string::npos, wrong.out.find("--no-such-option")) << c.bin << ": " << wrong.out;
    }
}

// A terminal or company code longer than the record's 8 bytes would reach the
// module cut to another code: it is refused before any queue is touched.
TEST_F(Tools, SwitchRefusesCodesLongerThanTheRecordHolds)
{
    for (const char* option : {"--company", "--terminal"}) {
        const Outcome r = run_tool({TAQSWITCH_BIN, "--base", base.path(), "--seconds", "1", option, "EMPRESA12"});
        EXPECT_EQ(2, r.exit_code) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(std::string(option) + " \"EMPRESA12\" has 9 characters; codes have at most 8"))
            << r.out;
        EXPECT_FALSE(fs::exists(base.file("mailslot"))) << "no queue is bound";
    }
    const Outcome eight = run_tool({TAQSWITCH_BIN, "--base", base.path(), "--seconds", "1", "--company", "EMPRESA1"});
    EXPECT_EQ(2, eight.exit_code) << "no module: no reply";
    EXPECT_EQ(std::string::npos, eight.out.find("characters")) << eight.out;
}

// When no reply comes, the switch stand-in says which queue it waited on
// and for how long; when the module is not there at all, it says that.
TEST_F(Tools, SwitchExplainsAMissingReply)
{
    const Outcome absent = run_tool({TAQSWITCH_BIN, "--base", base.path(), "--seconds", "1"});
    EXPECT_EQ(2, absent.exit_code);
    EXPECT_NE(std::string::npos, absent.out.find("the module's request queue Taqel/queues/pdvwr.1g did not appear below " +
                                                 base.path() + " within 1 s"))
        << absent.out;

    // A module that takes the request and never answers.
    testsupport::ScopedChdir cd(base.path());
    QX_MSGQUEUE request = nullptr;
    ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&request, "Taqel/queues/pdvwr.1g", 0x41));
    const Outcome silent = run_tool({TAQSWITCH_BIN, "--base", base.path(), "--seconds", "1", "--subtype", "1"});
    EXPECT_EQ(2, silent.exit_code);
    EXPECT_NE(std::string::npos, silent.out.find("no reply came on Taqel/queues/pdvrd.1g within 1 s")) << silent.out;
    // The request did arrive.
    pollfd p{QX_MsgQueueNativeHandle(request), POLLIN, 0};
    bool got_request = false;
    for (int i = 0; i < 5 && !got_request; ++i) {
        if (::poll(&p, 1, 200) != 1) continue;
        std::uint8_t buf[1600];
        std::uint32_t n = 0;
        const int rc = QX_MsgQueueRead(request, buf, sizeof buf, &n);
        got_request = rc == QX_OK && n >= 30 && buf[3] == 1;
    }
    EXPECT_TRUE(got_request);
    QX_MsgQueueClose(&request);
}

// Adding a company that exists changes nothing and says so; --replace
// rewrites it; a new company is added.
TEST_F(Tools, SampleRefusesToReAddACompanyUnlessReplaced)
{
    ASSERT_EQ(0, run_tool({TAQSAMPLE_BIN, base.path()}).exit_code);
    const std::string ini = base.file("config/valmoro.ini");
    const std::string cnf_before = base.read("config/EMPRESA1.cnf");
    auto establishment = [&](const char* company) {
        qx::ini::clear_cache();
        return qx::ini::get_string(ini, company, "CodigoEstabelecimento", "", 64);
    };
    ASSERT_EQ("1234", establishment("EMPRESA1"));

    const Outcome again = run_tool({TAQSAMPLE_BIN, "--company", "EMPRESA1", "--establishment", "999", base.path()});
    EXPECT_EQ(1, again.exit_code) << again.out;
    EXPECT_NE(std::string::npos, again.out.find("company EMPRESA1 already exists in " + base.path() +
                                                "; nothing was changed"))
        << again.out;
    EXPECT_NE(std::string::npos, again.out.find("config/valmoro.ini [EMPRESA1] CodigoEstabelecimento=1234")) << again.out;
    EXPECT_NE(std::string::npos, again.out.find("--replace")) << again.out;
    EXPECT_EQ("1234", establishment("EMPRESA1"));
    EXPECT_EQ(cnf_before, base.read("config/EMPRESA1.cnf"));

    const Outcome replaced =
        run_tool({TAQSAMPLE_BIN, "--replace", "--company", "EMPRESA1", "--establishment", "999", base.path()});
    EXPECT_EQ(0, replaced.exit_code) << replaced.out;
    EXPECT_NE(std::string::npos, replaced.out.find("company EMPRESA1 replaced")) << replaced.out;
    EXPECT_EQ("999", establishment("EMPRESA1"));

    const Outcome added = run_tool({TAQSAMPLE_BIN, "--company", "EMPRESA3", "--establishment", "333", base.path()});
    EXPECT_EQ(0, added.exit_code) << added.out;
    EXPECT_NE(std::string::npos, added.out.find("company EMPRESA3 added")) << added.out;
    EXPECT_EQ("333", establishment("EMPRESA3"));
    EXPECT_TRUE(fs::exists(base.file("config/EMPRESA3.cnf")));

    // Only the establishment code left from an earlier installation counts too.
    qx::ini::clear_cache();
    ASSERT_EQ(QX_OK, qx::ini::write_string(ini, "EMPRESA4", "CodigoEstabelecimento", "44"));
    qx::ini::clear_cache();
    EXPECT_EQ(1, run_tool({TAQSAMPLE_BIN, "--company", "EMPRESA4", "--establishment", "4", base.path()}).exit_code);
    EXPECT_FALSE(fs::exists(base.file("config/EMPRESA4.cnf")));
}

// A company added with --host-timeout carries that time-out in its
// configuration file; a time-out out of range, or one without a company, is
// refused before anything is written.
TEST_F(Tools, SampleWritesTheHostTimeoutGiven)
{
    auto host_timeout = [&](const std::string& code) {
        BT_InfoEmpresa info;
        if (BT_EmpresaCnfLer(base.file("config"), code, &info) != kBtCnfOk || !info.registro) return -1;
        return int(info.registro->u16(empresacnf::kHostTimeout));
    };
    const Outcome quick = run_tool(
        {TAQSAMPLE_BIN, "--company", "QUICKTO1", "--establishment", "77", "--host-timeout", "2", base.path()});
    ASSERT_EQ(0, quick.exit_code) << quick.out;
    EXPECT_EQ(2, host_timeout("QUICKTO1"));
    ASSERT_EQ(0, run_tool({TAQSAMPLE_BIN, "--company", "PLAINTO1", "--establishment", "78", base.path()}).exit_code);
    EXPECT_EQ(30, host_timeout("PLAINTO1"));

    struct Refused {
        std::vector<std::string> args;
        const char* says;
    };
    const Refused refused[] = {
        {{"--company", "BADTO001", "--establishment", "1", "--host-timeout", "0"}, "from 1 to 999"},
        {{"--company", "BADTO001", "--establishment", "1", "--host-timeout", "1000"}, "from 1 to 999"},
        {{"--company", "BADTO001", "--establishment", "1", "--host-timeout", "-5"}, "from 1 to 999"},
        {{"--company", "BADTO001", "--establishment", "1", "--host-timeout", "5s"}, "from 1 to 999"},
        {{"--host-timeout", "5"}, "--host-timeout goes with --company"},
    };
    for (const Refused& r : refused) {
        std::vector<std::string> command{TAQSAMPLE_BIN};
        command.insert(command.end(), r.args.begin(), r.args.end());
        command.push_back(base.path());
        const Outcome out = run_tool(command);
        EXPECT_EQ(2, out.exit_code) << out.out;
        EXPECT_NE(std::string::npos, out.out.find(r.says)) << out.out;
    }
    EXPECT_FALSE(fs::exists(base.file("config/BADTO001.cnf")));
    EXPECT_FALSE(fs::exists(base.file("config/audit.ini"))) << "no installation was laid out";
}

// Each stand-in serves only its own side: the switch stand-in started first
// leaves the driver's transmit queue to the host stand-in, and a sale whose
// parts start switch first, host second, module last is answered.
TEST_F(Tools, StandInsWorkInAnyStartOrder)
{
    ASSERT_EQ(0, run_tool({TAQSAMPLE_BIN, base.path()}).exit_code);
    Program sw = start({TAQSWITCH_BIN, "--base", base.path(), "--seconds", "20", "--subtype", "56", "1", "3",
                        "4111111111111111=28121011234", "150", "1", "", "", "", "", ""});
    ASSERT_TRUE(wait_socket("Taqel/queues/pdvrd.1g"));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(has_socket("Taqel/Drivers/TX-1g")) << "the switch stand-in leaves the host's queue alone";
    Program host = start({TAQHOST_BIN, "--base", base.path()});
    ASSERT_TRUE(wait_socket("Taqel/Drivers/TX-1g"));
    Program module = start({"/usr/bin/env", "TAQEL_DIR=" + base.path(), TAQVALMORO_BIN});

    const Outcome sale = sw.finish();
    EXPECT_EQ(0, sale.exit_code) << sale.out;
    EXPECT_NE(std::string::npos, sale.out.find("  result 0  code ")) << sale.out;
    EXPECT_NE(std::string::npos, sale.out.find("\"Transacao OK")) << sale.out;
    EXPECT_EQ(std::string::npos, sale.out.find("4111111111111111")) << "card numbers are masked";
    module.stop();
    const Outcome served = host.stop();
    EXPECT_EQ(0, served.exit_code) << served.out;
    EXPECT_NE(std::string::npos, served.out.find("host: 0200 NSU")) << served.out;
}

// A fresh sample installation starts, opens both its companies and sells
// without telling the operator of anything but its start and its clean stop:
// no product database conflict, no table load without chip applications.
TEST_F(Tools, ASampleInstallationRunsWithoutAlarms)
{
    ASSERT_EQ(0, run_tool({TAQSAMPLE_BIN, base.path()}).exit_code);
    Program host = start({TAQHOST_BIN, "--base", base.path()});
    Program module = start({"/usr/bin/env", "TAQEL_DIR=" + base.path(), TAQVALMORO_BIN});
    for (const char* company : {"EMPRESA1", "EMPRESA2"}) {
        const Outcome sale = run_tool({TAQSWITCH_BIN, "--base", base.path(), "--seconds", "20", "--company", company,
                                       "--subtype", "56", "1", "3", "4111111111111111=28121011234", "150", "1", "", "",
                                       "", "", ""});
        EXPECT_EQ(0, sale.exit_code) << company << ": " << sale.out;
        EXPECT_NE(std::string::npos, sale.out.find("\"Transacao OK")) << company << ": " << sale.out;
    }
    EXPECT_EQ(0, module.stop().exit_code);
    host.stop();
    std::vector<std::string> problems;
    const std::vector<OperatorMessage> told = read_operator_messages(base.file("tmp"), problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_FALSE(told.empty()) << "the start is told";
    for (const OperatorMessage& m : told)
        EXPECT_TRUE(m.text.find("ativado corretamente") != std::string::npos || m.text == "Rede 52 Via MsgQueue" ||
                    m.text.starts_with("Parada solicitada: novas transacoes recusadas; nenhuma aguarda o Host") ||
                    m.text.starts_with("Parada: todas as transacoes enviadas ao Host foram respondidas"))
            << "an alarm on a fresh sample installation: " << m.text;
}

// Showing host frames is asked for; then the transmit queue is taken and a
// host stand-in started later says who has it.
TEST_F(Tools, HostFramesAreShownOnlyOnRequest)
{
    Program sw = start({TAQSWITCH_BIN, "--base", base.path(), "--seconds", "3", "--show-host-frames"});
    ASSERT_TRUE(wait_socket("Taqel/Drivers/TX-1g"));
    const Outcome host = run_tool({TAQHOST_BIN, "--base", base.path(), "--seconds", "1"});
    EXPECT_EQ(1, host.exit_code);
    EXPECT_NE(std::string::npos, host.out.find("Taqel/Drivers/TX-1g is already served by another process (QX_EADDRINUSE)"))
        << host.out;
    EXPECT_NE(std::string::npos, host.out.find("--show-host-frames")) << host.out;
    sw.finish();
}

// The operator messages are listed in the order the console collects them,
// card numbers masked; --remove collects them; a damaged file is named and
// kept.
TEST_F(Tools, MessagesAreListedInSlotOrderAndCollectedOnRequest)
{
    {
        testsupport::ScopedChdir cd(base.path());
        qx::SystemClock clock;
        OperatorMessageWriter writer(clock, 52, "VALMORO");
        ASSERT_EQ(QX_OK, writer.write("Empresa EMPRESA1 aberta"));
        ASSERT_EQ(QX_OK, writer.write("Cartao 4111111111111111 recusado"));
    }
    const Outcome list = run_tool({TAQMSG_BIN, "--base", base.path()});
    EXPECT_EQ(0, list.exit_code) << list.out;
    const std::size_t first = list.out.find("arq_0000.msg  ");
    const std::size_t second = list.out.find("arq_0001.msg  ");
    ASSERT_NE(std::string::npos, first) << list.out;
    ASSERT_NE(std::string::npos, second) << list.out;
    EXPECT_LT(first, second);
    EXPECT_NE(std::string::npos, list.out.find("] Empresa EMPRESA1 aberta\n")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("] Cartao 411111******1111 recusado\n")) << list.out;
    // The time the module raised it, in its own column.
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ('/', list.out[first + 16]) << list.out;
    EXPECT_EQ("  [VALMORO] Empresa", list.out.substr(first + 14 + 19, 19)) << list.out;
    EXPECT_TRUE(fs::exists(base.file("tmp/arq_0000.msg")));

    base.write("tmp/arq_0007.msg", "short");
    const Outcome collect = run_tool({TAQMSG_BIN, "--base", base.path(), "--remove"});
    EXPECT_EQ(1, collect.exit_code) << collect.out;
    EXPECT_NE(std::string::npos, collect.out.find("arq_0007.msg: 5 bytes, not a message of 264")) << collect.out;
    EXPECT_FALSE(fs::exists(base.file("tmp/arq_0000.msg")));
    EXPECT_FALSE(fs::exists(base.file("tmp/arq_0001.msg")));
    EXPECT_TRUE(fs::exists(base.file("tmp/arq_0007.msg")));

    const Outcome missing = run_tool({TAQMSG_BIN, "--base", base.file("nowhere")});
    EXPECT_EQ(1, missing.exit_code);
    EXPECT_NE(std::string::npos, missing.out.find("cannot enter the base directory")) << missing.out;
}

// Every operator tool takes --base DIR and works on that installation.
TEST_F(Tools, EveryToolTakesTheBaseDirectory)
{
    const Outcome sample = run_tool({TAQSAMPLE_BIN, "--base", base.path()});
    ASSERT_EQ(0, sample.exit_code) << sample.out;
    EXPECT_TRUE(fs::exists(base.file("config/valmoro.ini"))) << sample.out;
    base.write("espelho.log/20261213.log", "");
    base.write("config/plain.ini", "[Geral]\r\nA=1\r\n");
    base.write("config/audit.key", std::string(32, 'k'));
    const std::string key = outputs.write("key", "Chave-de-teste\n");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    } cases[] = {
        {{TAQSTAT_BIN, "--base", base.path()}, 2, "no status file " + base.file("status/taqvalmoro.status")},
        {{TAQLOG_BIN, "--base", base.path(), "list", "EMPRESA1"}, 1, "no log of company EMPRESA1"},
        {{TAQRETRY_BIN, "--base", base.path(), "list"}, 0, "== 0 reversals owed"},
        {{TAQMSG_BIN, "--base", base.path()}, 0, "no operator messages in " + base.file("tmp")},
        {{TAQCLEAN_BIN, "--base", base.path(), "--days", "30", "--dry-run"}, 0, "== 0 files to remove"},
        {{TAQAUDIT_BIN, "--base", base.path(), base.file("audit/none.052")}, 1,
         base.file("audit/none.052") + ": cannot open"},
        {{TAQEXPORT_BIN, "--base", base.path(), "20261213.log"}, 0, "0 registros, 0 trechos danificados"},
        // Found below the base directory; from here it is not found at all.
        {{TAQINI_BIN, "--base", base.path(), "--key-file", key, "sections", "config/plain.ini"}, 0, ""},
        {{TAQINI_BIN, "--key-file", key, "sections", "config/plain.ini"}, 1, "config/plain.ini: No such file"},
    };
    for (const Case& c : cases) {
        const Outcome r = run_tool(c.args);
        EXPECT_EQ(c.exit_code, r.exit_code) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.args[0] << "\n" << r.out;
    }
    const Outcome twice = run_tool({TAQSAMPLE_BIN, "--base", base.path(), base.file("other")});
    EXPECT_EQ(2, twice.exit_code) << twice.out;
    EXPECT_NE(std::string::npos, twice.out.find("one BASEDIR only")) << twice.out;
}

// Run by a user who may not read it, a file the tools are given or look for
// is "permission denied", never missing or unreadable without a reason.
TEST_F(Tools, FilesThatCannotBeReadArePermissionDenied)
{
    if (!testsupport::can_run_as_nobody()) GTEST_SKIP() << "needs root to run the tools as another user";
    ASSERT_EQ(0, run_tool({TAQSAMPLE_BIN, "--base", base.path()}).exit_code);
    base.write("espelho.log/20261213.log", "");
    base.write("config/loja.bin", "x");
    const std::string key = outputs.write("key", "Chave-de-teste\n");
    ASSERT_EQ(0, std::system(("chmod -R a+rX " + base.path() + " " + outputs.path()).c_str()));
    struct Case {
        std::vector<std::string> args;
        const char* rel;   // made unreadable
    } cases[] = {
        {{TAQPRODS_BIN, "--base", base.path(), "list", "products"}, "config/prods/prods.db"},
        {{TAQEXPORT_BIN, "--base", base.path(), "20261213.log"}, "espelho.log/20261213.log"},
        {{TAQINI_BIN, "--key-file", key, "sections", base.file("config/loja.bin")}, "config/loja.bin"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, ::chmod(base.file(c.rel).c_str(), 0));
        const Outcome r = run_as_nobody(c.args);
        EXPECT_EQ(1, r.exit_code) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos,
                  r.out.find("permission denied: " + base.file(c.rel) + " (run as root or as a member of group taqel)"))
            << c.args[0] << "\n" << r.out;
        ASSERT_EQ(0, ::chmod(base.file(c.rel).c_str(), 0644));
    }
}

// A FIFO where a message file should be is named at once, never waited on;
// a message file or folder the user may not read is "permission denied",
// never "no operator messages".
TEST_F(Tools, MessagesThatCannotBeReadAreNamedWithoutWaiting)
{
    base.write("tmp/.keep", "");
    ASSERT_EQ(0, ::mkfifo(base.file("tmp/arq_0003.msg").c_str(), 0644));
    Outcome r = run_tool({TAQMSG_BIN, "--base", base.path()});
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("arq_0003.msg: cannot be read (not a regular file")) << r.out;
    fs::remove(base.file("tmp/arq_0003.msg"));

    if (!testsupport::can_run_as_nobody()) GTEST_SKIP() << "needs root to run taqmsg as another user";
    {
        testsupport::ScopedChdir cd(base.path());
        qx::SystemClock clock;
        OperatorMessageWriter writer(clock, 52, "VALMORO");
        ASSERT_EQ(QX_OK, writer.write("Empresa EMPRESA1 aberta"));
    }
    ASSERT_EQ(0, std::system(("chmod -R a+rX " + base.path()).c_str()));
    const std::pair<const char*, mode_t> cases[] = {{"tmp/arq_0000.msg", 0}, {"tmp", 0700}};
    for (const auto& [rel, mode] : cases) {
        ASSERT_EQ(0, ::chmod(base.file(rel).c_str(), mode));
        r = run_as_nobody({TAQMSG_BIN, "--base", base.path()});
        EXPECT_EQ(1, r.exit_code) << rel << "\n" << r.out;
        EXPECT_NE(std::string::npos,
                  r.out.find("permission denied: " + base.file(rel) + " (run as root or as a member of group taqel)"))
            << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("no operator messages")) << r.out;
        ASSERT_EQ(0, ::chmod(base.file(rel).c_str(), 0755));
    }
}

// Plays the module for a load run: serves the request queue, taking each
// request as it comes, and answers them in order, one every `pause`, with
// the request's own header as an approval; requests of the terminal
// `silent_terminal` get no answer.
class Responder {
public:
    Responder(std::chrono::milliseconds pause, std::string silent_terminal = {})
        : pause_(pause), silent_(std::move(silent_terminal))
    {
        ok_ = QX_MsgQueueCreate(&in_, "Taqel/queues/pdvwr.1g", 0x41) == QX_OK &&
              QX_MsgQueueOpen(&out_, "Taqel/queues/pdvrd.1g", 0x41) == QX_OK;
        if (!ok_) return;
        reader_ = std::thread([this] { read(); });
        writer_ = std::thread([this] { answer(); });
    }
    ~Responder()
    {
        QX_MsgQueueShutdown(in_);
        if (reader_.joinable()) reader_.join();
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (writer_.joinable()) writer_.join();
        QX_MsgQueueClose(&out_);
        QX_MsgQueueClose(&in_);
    }
    bool ok() const { return ok_; }

private:
    void read()
    {
        std::vector<std::uint8_t> req(kRequestMax);
        for (;;) {
            std::uint32_t n = 0;
            const int rc = QX_MsgQueueRead(in_, req.data(), std::uint32_t(req.size()), &n);
            if (rc == QX_ESHUTDOWN) return;
            if (rc != QX_OK || n < pdvrec::kArea) continue;
            if (std::string(reinterpret_cast<const char*>(&req[pdvrec::kTerminal]), pdvrec::kTerminalLen) == silent_)
                continue;
            std::vector<std::uint8_t> reply(2 + pdvrec::kArea, 0);
            std::memcpy(reply.data() + 2, req.data(), pdvrec::kArea);
            reply[2 + pdvrec::kType] = replyresult::kOk;
            reply[2 + pdvrec::kAreaLength] = reply[2 + pdvrec::kAreaLength + 1] = 0;
            std::lock_guard<std::mutex> g(m_);
            waiting_.push_back(std::move(reply));
            cv_.notify_one();
        }
    }
    void answer()
    {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return done_ || !waiting_.empty(); });
            if (done_) return;
            std::vector<std::uint8_t> reply = std::move(waiting_.front());
            waiting_.pop_front();
            lk.unlock();
            std::this_thread::sleep_for(pause_);
            (void)QX_MsgQueueWrite(out_, reply.data(), std::uint32_t(reply.size()));   // a lost reply shows as lost
            lk.lock();
        }
    }
    std::chrono::milliseconds pause_;
    std::string silent_;
    bool ok_ = false;
    QX_MSGQUEUE in_ = nullptr, out_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> waiting_;
    bool done_ = false;
    std::thread reader_, writer_;
};

class LoadRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
        ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply_, "Taqel/queues/pdvrd.1g", 0x41));
    }
    void TearDown() override
    {
        QX_MsgQueueClose(&reply_);
        fs::current_path(old_);
    }
    testsupport::TempDir dir_;
    fs::path old_;
    QX_MSGQUEUE reply_ = nullptr;
};

// Open loop: the requests leave on their schedule although the responder
// takes 10 ms for each, and the latency, counted from the scheduled time,
// shows the queue building up behind it; a closed loop of one terminal
// would see about 10 ms for each request.
TEST_F(LoadRun, OpenLoopKeepsTheScheduleAndShowsQueueingInTheLatency)
{
    Responder module(10ms);
    ASSERT_TRUE(module.ok());
    LoadOptions o;
    o.requests = 20;
    o.terminals = 20;
    o.rate = 1000;   // all 20 sent within about 20 ms
    const LoadResult r = run_load(reply_, "Taqel/queues/pdvwr.1g", o);
    EXPECT_EQ(20, r.sent);
    EXPECT_EQ(20, r.replies);
    EXPECT_EQ(20, r.approved);
    EXPECT_EQ(0, r.lost);
    EXPECT_GT(r.offered_per_second, 250);   // a closed loop would manage under 100 per second
    ASSERT_EQ(20u, r.latency_us.size());
    EXPECT_GE(r.latency_us.front(), 10000);
    // The last request waited for the 19 before it.
    EXPECT_GE(r.latency_us.back(), 150000);
    EXPECT_GE(percentile(r.latency_us, 99), 150000);
}

// A request that gets no answer counts as lost, whether its terminal's turn
// comes again first or the run ends waiting for it.
TEST_F(LoadRun, OpenLoopCountsUnansweredRequestsAsLost)
{
    Responder module(0ms, "T0000002");
    ASSERT_TRUE(module.ok());
    LoadOptions o;
    o.requests = 9;
    o.terminals = 3;   // terminal T0000002 gets requests 1, 4 and 7
    o.rate = 200;
    // Long enough that an answered request is never counted lost on a busy
    // machine; the unanswered ones cost the test this wait once.
    o.reply_timeout_ms = 2000;
    const LoadResult r = run_load(reply_, "Taqel/queues/pdvwr.1g", o);
    EXPECT_EQ(9, r.sent);
    EXPECT_EQ(6, r.replies);
    EXPECT_EQ(3, r.lost);
    EXPECT_EQ(6u, r.latency_us.size());
}

TEST(OperatorMessages, OnlyWholeRecordsAreMessages)
{
    std::vector<std::uint8_t> rec(opmsg::kSize, 0);
    std::memcpy(rec.data(), "VALMORO", 7);
    std::memcpy(rec.data() + opmsg::kText, "linha\x01um", 8);
    auto m = parse_operator_message(rec, 3);
    ASSERT_TRUE(m);
    EXPECT_EQ(3, m->slot);
    EXPECT_EQ("VALMORO", m->module);
    EXPECT_EQ("linha.um", m->text);
    EXPECT_EQ("", m->raised);
    // The time the writer puts in front is taken apart; a text that only
    // looks like one in part stays whole.
    std::memcpy(rec.data() + opmsg::kText, "13/12/2026 22:10:05 aberta", 27);
    EXPECT_EQ("13/12/2026 22:10:05", parse_operator_message(rec, 0)->raised);
    EXPECT_EQ("aberta", parse_operator_message(rec, 0)->text);
    std::memcpy(rec.data() + opmsg::kText, "13/12/2026 22h10:05 aberta", 27);
    EXPECT_EQ("", parse_operator_message(rec, 0)->raised);
    EXPECT_EQ("13/12/2026 22h10:05 aberta", parse_operator_message(rec, 0)->text);
    // A name filling all 8 bytes has no terminator and stops at the text.
    std::memcpy(rec.data(), "ABCDEFGH", 8);
    EXPECT_EQ("ABCDEFGH", parse_operator_message(rec, 0)->module);
    rec.push_back(0);
    EXPECT_FALSE(parse_operator_message(rec, 0));
    rec.resize(opmsg::kSize - 1);
    EXPECT_FALSE(parse_operator_message(rec, 0));
}

}  // namespace
}  // namespace taq::standin
