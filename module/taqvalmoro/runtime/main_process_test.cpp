// The taqvalmoro program as the switch starts it: command line, base
// directory, exit codes and what start-up leaves in the base directory.
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/audit_reader.h"
#include "msgqueue/msgqueue.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct RunResult {
    int exit_code = -1;
    std::string out;
};

// Runs the program with the given arguments and environment settings in dir.
// raw: args is the whole command line (another program than the module).
RunResult run_program(const std::string& dir, const std::string& args, const std::string& env, bool raw = false)
{
    std::string cmd = "cd '" + dir + "' && env -u TAQEL_DIR -u TQTRACE " + env + " " +
                      (raw ? std::string() : std::string(TAQVALMORO_BIN) + " ") + args + " 2>&1";
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) r.out += buf.data();
    int st = pclose(p);
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const char* kBlock =
    "Description: Modulo Taqel - Valmoro (";  // the build identifier follows

TEST(TaqvalmoroProgram, VersionOptionsPrintTheBlockBeforeAnythingElse)
{
    testsupport::TempDir dir;
    // TAQEL_DIR names a directory that does not exist: the version block
    // comes before any directory change.
    for (const char* args : {"-v", "--version", "foo -v", "a b --version c"}) {
        RunResult r = run_program(dir.path(), args, "TAQEL_DIR=/nonexistent/taqel");
        EXPECT_EQ(r.exit_code, 0) << args;
        EXPECT_EQ(r.out.rfind(kBlock, 0), 0u) << args << ": " << r.out;
        EXPECT_NE(r.out.find("; x86-32rp; msvc9; ID:052)\nVersion: 6.2.2.10 - 04/06/2019\nCompany Name: "),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << args;
    }
}

TEST(TaqvalmoroProgram, OtherSpellingsAreIgnoredAndAMissingBaseDirectoryEndsWithOne)
{
    testsupport::TempDir dir;
    for (const char* args : {"-version", "-V", "--Version", "--VERSION", ""}) {
        RunResult r = run_program(dir.path(), args, "TAQEL_DIR=/nonexistent/taqel");
        EXPECT_EQ(r.exit_code, 1) << args;
        EXPECT_NE(r.out.find("ERRO: BT_TaqelPathChdir (QX_ENOENT)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("The base directory \"/nonexistent/taqel\" (TAQEL_DIR) cannot be entered"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

namespace fs = std::filesystem;

// A base directory that exists but is no installation (no config folder:
// empty, or only other folders) is refused before anything is written into
// it; a config folder, even an empty one, is an installation.
TEST(TaqvalmoroProgram, ABaseWithoutAConfigFolderIsRefusedUntouched)
{
    struct Case {
        const char* name;
        std::function<void(testsupport::TempDir&)> lay_out;
    };
    const Case cases[] = {
        {"empty", [](testsupport::TempDir&) {}},
        {"other folders only", [](testsupport::TempDir& b) { b.write("audit/notes.txt", "x"); }},
        {"config is a file", [](testsupport::TempDir& b) { b.write("config", "x"); }},
    };
    for (const Case& c : cases) {
        testsupport::TempDir base;
        c.lay_out(base);
        std::vector<fs::path> before;
        for (const auto& e : fs::recursive_directory_iterator(base.path())) before.push_back(e.path());
        std::sort(before.begin(), before.end());
        RunResult r = run_program(base.path(), "", "TAQEL_DIR=" + base.path());
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("the base directory \"" + base.path() +
                             "\" (TAQEL_DIR) is not a switch installation: it has no config folder"),
                  std::string::npos)
            << c.name << ": " << r.out;
        std::vector<fs::path> after;
        for (const auto& e : fs::recursive_directory_iterator(base.path())) after.push_back(e.path());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after) << c.name << ": nothing is written";
    }
}

TEST(TaqvalmoroProgram, HelpPrintsTheUsageAndStartsNothing)
{
    testsupport::TempDir base;
    for (const char* args : {"--help", "-h", "x --help"}) {
        RunResult r = run_program(base.path(), args, "TAQEL_DIR=" + base.path());
        EXPECT_EQ(r.exit_code, 0) << args;
        EXPECT_EQ(r.out.rfind("Usage: taqvalmoro", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("TAQEL_DIR"), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(base.path())) << args;
    }
}


// Starts the module on base (its reply queue never comes: it waits in its
// start-up) and returns its pid once its request queue exists.
pid_t start_module(const std::string& base)
{
    fs::create_directories(base + "/config");  // what makes it an installation
    const std::string cmd = TAQVALMORO_BIN;
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(base.c_str()) != 0) _exit(99);
        setenv("TAQEL_DIR", base.c_str(), 1);
        unsetenv("TQTRACE");
        execl(cmd.c_str(), cmd.c_str(), static_cast<char*>(nullptr));
        _exit(98);
    }
    for (int i = 0; i < 100 && !fs::is_socket(base + "/mailslot/Taqel/queues/pdvwr.1g"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pid;
}

std::vector<std::string> sockets_below(const std::string& dir)
{
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_socket()) found.push_back(e.path().string());
    return found;
}

std::size_t files_in(const std::string& dir)
{
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(TaqvalmoroProgram, ASecondModuleOnTheSameInstallationIsRefusedAndWritesNothing)
{
    testsupport::TempDir base;
    pid_t first = start_module(base.path());
    ASSERT_GT(first, 0);
    ASSERT_TRUE(fs::is_socket(base.file("mailslot/Taqel/queues/pdvwr.1g")));
    const std::size_t audit_files = files_in(base.file("audit"));

    RunResult second = run_program(base.path(), "", "TAQEL_DIR=" + base.path());
    EXPECT_EQ(second.exit_code, 1) << second.out;
    EXPECT_NE(second.out.find("already serves this installation (queue Taqel/queues/pdvwr.1g)"), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("(pid " + std::to_string(first) + ")"), std::string::npos) << second.out;
    EXPECT_EQ(audit_files, files_in(base.file("audit"))) << "the refused module opened no audit file";

    kill(first, SIGTERM);
    int st = 0;
    waitpid(first, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The installation key is made only for a fresh installation: a key that is
// missing where enciphered files exist, or damaged, stops the module before
// it writes anything, and no new key is made.
TEST(TaqvalmoroProgram, AMissingOrDamagedInstallationKeyStopsTheModule)
{
    struct Case {
        const char* name;
        std::function<void(testsupport::TempDir&)> damage;
        const char* message;
    };
    const Case cases[] = {
        {"key deleted, audit files kept",
         [](testsupport::TempDir& b) {
             fs::create_directories(b.file("config"));
             b.write("audit/12130531.052", "x");
         },
         "ausente e ha arquivos cifrados com ela"},
        {"key deleted, a pending reversal kept",
         [](testsupport::TempDir& b) {
             fs::create_directories(b.file("config"));
             b.write("tmp/052/retry/EMPRESA1_000123_1213.mr", "x");
         },
         "ausente e ha arquivos cifrados com ela"},
        {"key cut short", [](testsupport::TempDir& b) { b.write("config/audit.key", std::string(16, 'k')); },
         "invalida (nao tem 32 bytes)"},
        {"key replaced by a folder", [](testsupport::TempDir& b) { fs::create_directories(b.file("config/audit.key")); },
         "ilegivel"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir base;
        c.damage(base);
        const bool key_before = fs::exists(base.file("config/audit.key"));
        RunResult r = run_program(base.path(), "", "TAQEL_DIR=" + base.path());
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(key_before, fs::exists(base.file("config/audit.key"))) << c.name << ": no new key";
        EXPECT_FALSE(fs::exists(base.file("mailslot"))) << c.name << ": no queue served";
    }
    // A fresh installation gets its key.
    testsupport::TempDir fresh;
    pid_t pid = start_module(fresh.path());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fs::file_size(fresh.file("config/audit.key")), 32u);
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
}

// A stop signal while the module waits for the switch's reply queue ends it
// as cleanly as one while it serves: exit 0, its queues' sockets and its pid
// file removed.
TEST(TaqvalmoroProgram, AStopSignalWhileWaitingForTheSwitchEndsCleanly)
{
    for (int sig : {SIGINT, SIGTERM}) {
        testsupport::TempDir base;
        pid_t pid = start_module(base.path());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(fs::is_socket(base.file("mailslot/Taqel/queues/pdvwr.1g")));
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st)) << sig;
        EXPECT_EQ(WEXITSTATUS(st), 0) << sig;
        EXPECT_EQ(sockets_below(base.file("mailslot")), std::vector<std::string>{}) << sig;
        EXPECT_FALSE(fs::exists(base.file("run/taqvalmoro.052.pid"))) << sig;
    }
}

// While the module waits for the switch's reply queue it says so every 10 s
// on its standard error (the journal under the service manager) and in the
// service manager's status, naming the queue and why it cannot be opened
// (missing; then, run as root, a socket of root's the module's user may not
// write to); the operator hears of each cause once. When the switch comes it
// says the wait is over and becomes ready.
TEST(TaqvalmoroProgram, TheWaitForTheSwitchIsToldEveryTenSeconds)
{
    testsupport::TempDir base;
    fs::create_directories(base.file("config"));
    // As root the module runs as "nobody", on a base that user owns, so that
    // a switch's socket of root's is one it may not write to.
    const bool as_other_user = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    // The service manager's notification socket.
    const std::string notify = base.file("notify");
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, notify.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(0, ::bind(manager, reinterpret_cast<sockaddr*>(&a), sizeof a));
    if (as_other_user) {
        ASSERT_EQ(0, ::chmod(notify.c_str(), 0777));
        ASSERT_EQ(0, ::chown(base.path().c_str(), kNobody, kNobody));
        ASSERT_EQ(0, ::chown(base.file("config").c_str(), kNobody, kNobody));
    }
    auto heard = [manager](int ms) {
        std::vector<std::string> out;
        pollfd p{manager, POLLIN, 0};
        while (::poll(&p, 1, ms) == 1) {
            char b[1024];
            const ssize_t n = ::recv(manager, b, sizeof b, 0);
            if (n <= 0) break;
            out.emplace_back(b, static_cast<std::size_t>(n));
            ms = 100;
        }
        return out;
    };
    const std::string err = base.file("stderr.txt");
    const std::string cmd = TAQVALMORO_BIN;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(base.path().c_str()) != 0) _exit(99);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 2) < 0) _exit(97);
        if (as_other_user && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            _exit(96);
        setenv("TAQEL_DIR", base.path().c_str(), 1);
        setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        unsetenv("TQTRACE");
        execl(cmd.c_str(), cmd.c_str(), static_cast<char*>(nullptr));
        _exit(98);
    }
    const std::string waiting = "Aguardando a fila Taqel/queues/pdvrd.1g do switch ha 1";
    const std::string why = " s: nao existe (mailslot/Taqel/queues/pdvrd.1g): o switch nao esta no ar; iniciar o switch";
    std::vector<std::string> status;
    for (int i = 0; i < 26 && status.empty(); ++i)
        for (const std::string& h : heard(500))
            if (h.rfind("STATUS=", 0) == 0) status.push_back(h);
    ASSERT_FALSE(status.empty()) << "no status within 13 s";
    EXPECT_EQ(0u, status[0].find("STATUS=" + waiting)) << status[0];
    EXPECT_NE(std::string::npos, status[0].find(why)) << status[0];
    std::string lines = base.read("stderr.txt");
    EXPECT_NE(std::string::npos, lines.find("taqvalmoro: " + waiting)) << lines;

    // The switch comes up: the module announces itself, says the wait is
    // over and becomes ready. As root, its socket is first one of root's
    // that the module's user may not write to.
    QX_MSGQUEUE reply = nullptr;
    {
        testsupport::ScopedChdir cd{base.path()};
        ASSERT_EQ(QX_OK, QX_MsgQueueCreate(&reply, "Taqel/queues/pdvrd.1g", 0x41));
    }
    const std::string socket = base.file("mailslot/Taqel/queues/pdvrd.1g");
    std::size_t causes = 1;
    if (as_other_user) {
        ASSERT_EQ(0, ::chmod(socket.c_str(), 0755));
        status.clear();
        for (int i = 0; i < 26 && status.empty(); ++i)
            for (const std::string& h : heard(500))
                if (h.rfind("STATUS=", 0) == 0) status.push_back(h);
        ASSERT_FALSE(status.empty()) << "no status within 13 s";
        EXPECT_EQ("STATUS=Aguardando a fila Taqel/queues/pdvrd.1g do switch ha 20 s: permissao negada "
                  "(mailslot/Taqel/queues/pdvrd.1g do usuario root, modo 0755; o modulo roda como nobody): rodar o "
                  "switch com o usuario ou o grupo do modulo",
                  status[0]);
        causes = 2;
        ASSERT_EQ(0, ::chmod(socket.c_str(), 0777));
    }
    bool ready = false;
    for (int i = 0; i < 20 && !ready; ++i)
        for (const std::string& h : heard(500)) ready = ready || h.rfind("READY=1", 0) == 0;
    EXPECT_TRUE(ready);
    lines = base.read("stderr.txt");
    EXPECT_NE(std::string::npos, lines.find(std::string("taqvalmoro: Fila Taqel/queues/pdvrd.1g do switch aberta apos ") +
                                            (as_other_user ? "2" : "1"))) << lines;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    QX_MsgQueueClose(&reply);
    ::close(manager);
    // One operator message per cause of the wait, one for its end.
    std::size_t told = 0;
    if (fs::exists(base.file("tmp")))
        for (const auto& e : fs::directory_iterator(base.file("tmp")))
            if (e.path().extension() == ".msg" && base.read("tmp/" + e.path().filename().string()).find("Taqel/queues/pdvrd.1g") != std::string::npos)
                ++told;
    EXPECT_EQ(causes + 1, told);
}

TEST(TaqvalmoroProgram, StartsOnABaseDirectoryAndStopsOnRequest)
{
    testsupport::TempDir base;
    testsupport::TempDir elsewhere;
    base.write("config/audit.ini", "[Geral]\r\nEstadoPadraoAudit=1\r\n");
    std::string cmd = std::string(TAQVALMORO_BIN);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(elsewhere.path().c_str()) != 0) _exit(99);
        setenv("TAQEL_DIR", base.path().c_str(), 1);
        unsetenv("TQTRACE");
        execl(cmd.c_str(), cmd.c_str(), static_cast<char*>(nullptr));
        _exit(98);
    }
    // The module creates its request queue and waits for the switch's reply
    // queue; the switch stand-in brings that up and sends a terminal opening
    // request, which the module answers through the queues.
    RunResult sw = run_program(elsewhere.path(), std::string(TAQSWITCH_BIN) + " --base '" + base.path() + "' --seconds 10", "",
                     /*raw=*/true);
    EXPECT_EQ(sw.exit_code, 0) << sw.out;
    EXPECT_NE(sw.out.find("result 255  code 1  terminal \"TERM0001\""), std::string::npos) << sw.out;
    EXPECT_NE(sw.out.find("item 'D' (16 bytes): \"Nao existe conf.\""), std::string::npos) << sw.out;

    // Wait for the start message in the audit file, then ask the module to stop.
    // The receive queue of the host driver channel is the module's.
    bool rx_queue = false;
    for (int i = 0; i < 50 && !rx_queue; ++i) {
        rx_queue = fs::is_socket(base.file("mailslot/Taqel/Drivers/RX-1g"));
        if (!rx_queue) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(rx_queue);
    std::string audit_path;
    for (int i = 0; i < 100 && audit_path.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!fs::exists(base.file("audit"))) continue;
        for (const auto& e : fs::directory_iterator(base.file("audit"))) {
            if (e.path().extension() == ".052" && fs::file_size(e.path()) > 0) audit_path = e.path();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    ASSERT_FALSE(audit_path.empty());
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing is written outside the base directory";
    EXPECT_FALSE(fs::exists(base.file("mailslot/Taqel/queues/pdvwr.1g")));
    EXPECT_FALSE(fs::exists(base.file("mailslot/Taqel/Drivers/RX-1g")));

    taq::AuditKey key;
    ASSERT_EQ(taq::AuditKey::load(base.file("config/audit.key"), key), QX_OK);
    EXPECT_EQ(fs::status(base.file("config/audit.key")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    taq::AuditReader reader(key);
    ASSERT_EQ(reader.open(audit_path), QX_OK);
    std::vector<std::string> texts;
    taq::AuditRecord rec;
    taq::AuditReadResult res;
    while ((res = reader.next(rec)) == taq::AuditReadResult::Record) {
        if (rec.kind == 0) texts.push_back(rec.text());
    }
    EXPECT_EQ(res, taq::AuditReadResult::End) << reader.problem();
    auto has = [&](const std::string& prefix) {
        for (const auto& t : texts) {
            if (t.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    EXPECT_FALSE(has("Erro na definicao da Log"));
    EXPECT_FALSE(has("Erro:(QX_ENOSYS) na QX_SchedulerRetryPrepare"));
    EXPECT_TRUE(fs::is_directory(base.file("tmp/052/retry"))) << "the retry scheduler is started";
    EXPECT_TRUE(has("Versao 6.2.2.10 ativado corretamente..."));
}

}  // namespace
