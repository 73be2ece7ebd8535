#include "qx_filelock.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// One descriptor (and so one open file description) of the shared file.
class Fd {
public:
    explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0644)) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class FirstByteLockTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.write("shared.log", "0123456789");
};

TEST_F(FirstByteLockTest, TwoDescriptorsOfOneProcessExcludeEachOther)
{
    Fd a(path), b(path);
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);

    ASSERT_EQ(qx::lock_first_byte(a.get()), QX_OK);
    EXPECT_EQ(qx::lock_first_byte(a.get()), QX_OK);   // the holder may lock again
    EXPECT_EQ(qx::lock_first_byte(b.get()), QX_EACCES);
    EXPECT_EQ(qx::lock_first_byte(b.get(), false), QX_EACCES);

    ASSERT_EQ(qx::unlock_first_byte(a.get()), QX_OK);
    EXPECT_EQ(qx::lock_first_byte(b.get()), QX_OK);
    EXPECT_EQ(qx::lock_first_byte(a.get()), QX_EACCES);
}

TEST_F(FirstByteLockTest, SharedLocksCoexistButKeepAWriterOut)
{
    Fd a(path), b(path), c(path);
    EXPECT_EQ(qx::lock_first_byte(a.get(), false), QX_OK);
    EXPECT_EQ(qx::lock_first_byte(b.get(), false), QX_OK);
    EXPECT_EQ(qx::lock_first_byte(c.get(), true), QX_EACCES);
}

TEST_F(FirstByteLockTest, OnlyTheFirstByteIsLocked)
{
    Fd a(path), b(path);
    ASSERT_EQ(qx::lock_first_byte(a.get()), QX_OK);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 0;   // from byte 1 to the end
    EXPECT_EQ(::fcntl(b.get(), F_OFD_SETLK, &fl), 0);
}

TEST_F(FirstByteLockTest, AnotherProcessIsKeptOut)
{
    Fd a(path);
    ASSERT_EQ(qx::lock_first_byte(a.get()), QX_OK);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        QxStatus held = qx::lock_first_byte(fd);
        ::_exit(held == QX_EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FirstByteLockTest, RetryWaitsForTheHolderOrGivesUp)
{
    Fd a(path), b(path);
    ASSERT_EQ(qx::lock_first_byte(a.get()), QX_OK);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qx::lock_first_byte_retry(b.get(), 3, 10ms), QX_EACCES);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);   // two pauses, none after the last try

    std::thread holder([&] {
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(QX_OK, qx::unlock_first_byte(a.get()));
    });
    EXPECT_EQ(qx::lock_first_byte_retry(b.get(), 300, 5ms), QX_OK);
    holder.join();
    EXPECT_EQ(qx::lock_first_byte(a.get()), QX_EACCES);
}

TEST_F(FirstByteLockTest, ScopedHolderSerialisesThreadsWithTheirOwnDescriptors)
{
    // Each thread opens the file itself; inside the lock it checks that
    // nobody else is inside, so a lock that let two threads in is caught.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};
    auto worker = [&] {
        Fd fd(path);
        for (int i = 0; i < 20; ++i) {
            qx::FirstByteLock lock;
            if (lock.acquire(fd.get(), 300, 1ms) != QX_OK || !lock.held()) {
                ++failures;
                continue;
            }
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::sleep_for(200us);
            inside.fetch_sub(1);
        }
    };
    std::thread t1(worker), t2(worker), t3(worker);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);

    Fd a(path), b(path);
    {
        qx::FirstByteLock lock;
        ASSERT_EQ(lock.acquire(a.get(), 1, 0ms), QX_OK);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(qx::lock_first_byte(b.get()), QX_EACCES);
    }
    EXPECT_EQ(qx::lock_first_byte(b.get()), QX_OK);
}

TEST_F(FirstByteLockTest, BadDescriptorsFailWithoutRetrying)
{
    EXPECT_EQ(qx::lock_first_byte(-1), QX_EBADF);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qx::lock_first_byte_retry(-1, 300, 50ms), QX_EBADF);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // An exclusive lock needs a descriptor open for writing.
    int ro = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(qx::lock_first_byte(ro, true), QX_EBADF);
    EXPECT_EQ(qx::lock_first_byte(ro, false), QX_OK);
    ::close(ro);

    qx::FirstByteLock lock;
    EXPECT_NE(lock.acquire(-1, 1, 0ms), QX_OK);
    EXPECT_FALSE(lock.held());
}

}  // namespace
