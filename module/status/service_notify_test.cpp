/*
 * Tests the service-manager notifier, the queue-wait report and the disk-space watch against a
 * socket that plays the manager, a temporary directory and captured operator messages.
 * `Environment` sets or clears the notification variables before each `ServiceNotifier` is built,
 * because the constructor reads them at that point. Each test then checks exactly which datagrams,
 * operator messages and output lines arrive, and in what order.
 */
#include "status/service_notify.h"
#include "status/queue_wait.h"
#include "qx_status.h"
#include "status/disk_space.h"
#include "libcomdrivers/driver_test_support.h"

#include "manager_socket.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace taq::status {
namespace {

using testsupport::ManagerSocket;

// Scoped setting of the notify variables; the destructor only unsets them and does not restore
// earlier values.
class Environment {
public:
    // `WATCHDOG_PID` is cleared because libsystemd ignores `WATCHDOG_USEC` when that variable
    // names another process.
    Environment(const char* socket, const char* usec)
    {
        set("NOTIFY_SOCKET", socket);
        set("WATCHDOG_USEC", usec);
        ::unsetenv("WATCHDOG_PID");
    }
    ~Environment()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }

private:
    static void set(const char* name, const char* value)
    {
        // A null value unsets the variable, which is how a test says that no manager or no
        // watchdog was asked for.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
};

// Four datagrams are expected: the `beat` before `ready` sends nothing, then `READY`, two pings
// and `STOPPING`.
TEST(ServiceNotifier, ReadyWatchdogPingsAndStoppingReachTheManager)
{
    testsupport::TempDir dir;
    ManagerSocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    Environment env(dir.file("notify").c_str(), "3000000");
    ServiceNotifier n;
    EXPECT_EQ(3000000u, n.watchdog_usec());
    n.beat();  // not ready yet: no ping
    n.ready();
    n.beat();
    n.beat();
    n.stopping();
    const std::vector<std::string> got = manager.received(1000);
    ASSERT_EQ(4u, got.size());
    // `find` returning 0 only checks the prefix, because `ready` adds a `STATUS` line to the same
    // datagram.
    EXPECT_EQ(0u, got[0].find("READY=1")) << got[0];
    EXPECT_EQ("WATCHDOG=1", got[1]);
    EXPECT_EQ("WATCHDOG=1", got[2]);
    EXPECT_EQ("STOPPING=1", got[3]);
}

// With `WATCHDOG_USEC` unset, `watchdog_usec` is 0, so beats send nothing and only the `READY`
// datagram arrives.
TEST(ServiceNotifier, NoWatchdogAskedMeansNoPings)
{
    testsupport::TempDir dir;
    ManagerSocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    Environment env(dir.file("notify").c_str(), nullptr);
    ServiceNotifier n;
    EXPECT_EQ(0u, n.watchdog_usec());
    n.beat();
    n.ready();
    const std::vector<std::string> got = manager.received(500);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, got[0].find("READY=1"));
}

// Start-up waiting for the switch's reply queue: each report is a line on
// the standard error and the manager's status, naming the queue and why it
// cannot be opened; the operator hears once per cause, and of the end.
TEST(QueueWaitReport, SaysWhichQueueAndWhyAndTellsTheOperatorOncePerCause)
{
    testsupport::TempDir dir;
    // Working from the temporary directory makes the relative `mailslot` path below resolve inside
    // it.
    testsupport::ScopedChdir cd{dir.path()};
    ManagerSocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    Environment env(dir.file("notify").c_str(), nullptr);
    ServiceNotifier notifier;
    drvtest::TraceCapture messages;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(nullptr, out);
    QueueWaitReport report(notifier, out);
    const std::string queue = "Taqel/queues/pdvrd.1g";
    // The socket path that `queue_wait_text` is expected to derive from the queue name.
    const std::string socket = "mailslot/Taqel/queues/pdvrd.1g";
    const std::string prefix = "Aguardando a fila Taqel/queues/pdvrd.1g do switch ha ";

    // A socket of another user that the module may not write to; then one
    // left by a switch that has gone.
    std::filesystem::create_directories("mailslot/Taqel/queues");
    // Binds a datagram Unix socket at the queue's path and returns the open descriptor, so that a
    // server appears to be listening.
    auto bind_socket = [&socket] {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        return fd;
    };
    // One report in the sequence: what to change on disk first, the status to report, the elapsed
    // seconds, the expected line and whether the operator should hear of it.
    struct Step {
        std::function<void()> prepare;
        int rc;
        long long seconds;
        std::string text;     // the whole line (built below for EACCES, whose owner varies)
        bool to_operator;
    };
    int server = -1;
    std::string owner = "?";
    // The second `ENOENT` repeats the first cause, so the operator is not told again. `EACCES`,
    // `ECONNREFUSED` and the closing OK each are told.
    const Step steps[] = {
        {[] {}, QX_ENOENT, 10, prefix + "10 s: nao existe (" + socket + "): o switch nao esta no ar; iniciar o switch",
         true},
        {[] {}, QX_ENOENT, 20, prefix + "20 s: nao existe (" + socket + "): o switch nao esta no ar; iniciar o switch",
         false},
        {[&] {
             // `chown` only succeeds as root; otherwise it fails silently. The owner is therefore
             // read back from the file so the expected text matches either way.
             server = bind_socket();
             (void)::chown(socket.c_str(), 1, 1);   // as root: another user's socket
             (void)::chmod(socket.c_str(), 0755);
             struct stat st {};
             ::stat(socket.c_str(), &st);
             passwd* pw = ::getpwuid(st.st_uid);
             owner = pw ? pw->pw_name : "uid " + std::to_string(st.st_uid);
         },
         QX_EACCES, 30, "", true},
        {[&] {
             ::close(server);   // the file stays, nobody serves it
         },
         QX_ECONNREFUSED, 40,
         prefix + "40 s: socket sem servidor (" + socket + "): o switch parou ou esta reiniciando", true},
        {[] {}, QX_OK, 45, "Fila Taqel/queues/pdvrd.1g do switch aberta apos 45 s de espera", true},
    };
    // Running count of operator messages expected so far; each step checks that the captured total
    // equals it.
    std::size_t told = 0;
    for (const Step& s : steps) {
        s.prepare();
        std::string text = s.text;
        // The `EACCES` line depends on the file's owner and the running user, so it is built only
        // after `prepare` has run.
        if (s.rc == QX_EACCES) {
            passwd* me = ::getpwuid(::geteuid());
            text = prefix + "30 s: permissao negada (" + socket + " do usuario " + owner + ", modo 0755; o modulo roda como " +
                   (me ? me->pw_name : "?") + "): rodar o switch com o usuario ou o grupo do modulo";
        }
        SCOPED_TRACE(text);
        // The pure text function is checked first, then the report, which must produce the same
        // text.
        EXPECT_EQ(text, queue_wait_text(queue, s.rc, std::chrono::seconds(s.seconds)));
        report(queue, s.rc, std::chrono::seconds(s.seconds));
        if (s.to_operator) ++told;
        const std::vector<std::string> ops = messages.operator_messages();
        ASSERT_EQ(told, ops.size());
        if (s.to_operator) EXPECT_NE(std::string::npos, ops.back().find(text)) << ops.back();
        const std::vector<std::string> got = manager.received(500);
        // Every report sends exactly one status datagram, whether or not the operator was told;
        // only the OK line gets the "Iniciando: " prefix.
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("STATUS=" + std::string(s.rc == QX_OK ? "Iniciando: " : "") + text, got[0]);
    }
    // The report writes to the temporary file, so all five calls must have left five lines,
    // starting with the first `ENOENT` line.
    std::rewind(out);
    std::string lines;
    char b[512];
    while (std::fgets(b, sizeof b, out)) lines += b;
    std::fclose(out);
    EXPECT_EQ(5, std::count(lines.begin(), lines.end(), '\n')) << lines;
    EXPECT_EQ(0u, lines.find("taqvalmoro: " + prefix + "10 s: nao existe")) << lines;
}

// With `NOTIFY_SOCKET` unset, nothing reaches the bound socket, even though a watchdog interval is
// set.
TEST(ServiceNotifier, WithoutAManagerNothingIsSent)
{
    testsupport::TempDir dir;
    ManagerSocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    Environment env(nullptr, "3000000");
    ServiceNotifier n;
    n.ready();
    n.beat();
    n.stopping();
    EXPECT_TRUE(manager.received(300).empty());
}

// One message when the free space falls below the minimum, one when it is
// back with a tenth of the minimum to spare; none while it hovers.
TEST(DiskSpaceWatch, OneMessageEachWayNotOnePerBeat)
{
    // Minimum 1000 MB. At 999 the watch goes low; 1050 stays low because it is under 1000 + 100;
    // 1100 clears it; then 1000 is not below the minimum. Only two messages result.
    constexpr std::uint64_t mb = 1024 * 1024;
    drvtest::TraceCapture messages;
    DiskSpaceWatch w(".", 1000 * mb);
    const struct {
        std::uint64_t free_mb;
        bool low;
    } steps[] = {{2000, false}, {999, true}, {500, true}, {1050, true}, {999, true}, {1100, false}, {1000, false}};
    for (const auto& s : steps) {
        w.check(s.free_mb * mb);
        EXPECT_EQ(s.low, w.low()) << s.free_mb;
    }
    const std::vector<std::string> texts = messages.operator_messages();
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("abaixo do minimo: 999 MB livres, minimo 1000 MB")) << texts[0];
    EXPECT_NE(std::string::npos, texts[1].find("acima do minimo outra vez: 1100 MB")) << texts[1];
    // A minimum of 0 turns the check off, so even 0 bytes free is not low.
    DiskSpaceWatch off(".", 0);
    off.check(0);
    EXPECT_FALSE(off.low());
    std::uint64_t real = 0;
    EXPECT_TRUE(free_bytes(".", real));
}

// The minimum comes from the `Gravacao` section: the default when there is no settings file, the
// configured MB converted to bytes otherwise, with 0 and negative values both giving 0.
TEST(DiskSpaceWatch, TheMinimumComesFromTheInstallationsSettings)
{
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd{dir.path()};
    EXPECT_EQ(static_cast<std::uint64_t>(kDefaultDiskMinMb) * 1024 * 1024, disk_min_free_setting());
    dir.write("config/taqel.ini", "[Gravacao]\r\nEspacoLivreMinimoMB=250\r\n");
    EXPECT_EQ(250u * 1024 * 1024, disk_min_free_setting());
    dir.write("config/taqel.ini", "[Gravacao]\r\nEspacoLivreMinimoMB=0\r\n");
    EXPECT_EQ(0u, disk_min_free_setting());
    dir.write("config/taqel.ini", "[Gravacao]\r\nEspacoLivreMinimoMB=-5\r\n");
    EXPECT_EQ(0u, disk_min_free_setting());
}

}  // namespace
}  // namespace taq::status
