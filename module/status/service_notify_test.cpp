#include "status/service_notify.h"
#include "status/disk_space.h"
#include "libcomdrivers/driver_test_support.h"

#include "manager_socket.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace taq::status {
namespace {

using testsupport::ManagerSocket;

class Environment {
public:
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
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
};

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
    EXPECT_EQ(0u, got[0].find("READY=1")) << got[0];
    EXPECT_EQ("WATCHDOG=1", got[1]);
    EXPECT_EQ("WATCHDOG=1", got[2]);
    EXPECT_EQ("STOPPING=1", got[3]);
}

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
    DiskSpaceWatch off(".", 0);
    off.check(0);
    EXPECT_FALSE(off.low());
    std::uint64_t real = 0;
    EXPECT_TRUE(free_bytes(".", real));
}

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
