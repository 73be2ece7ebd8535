/*
 * Tests the first-byte locks of qx_filelock.h between descriptors, threads and processes, and how
 * FileUpdateLock follows a file replaced by rename. Each test gets a fresh TempDir holding
 * "shared.log" with ten bytes. Each Fd opens its own open file description, so two Fd objects on
 * one path conflict even within one process. The timing tests order their threads with short
 * sleeps.
 */
#include "qx_filelock.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// One descriptor (and so one open file description) of the shared file.
class Fd {
public:
    // O_CREAT makes the file if it is missing; a failed open leaves fd_ at -1, which the tests
    // check with ASSERT_GE.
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
    // Members are initialised in declaration order, so dir exists before the file is written into
    // it.
    std::string path = dir.write("shared.log", "0123456789");
};

TEST_F(FirstByteLockTest, TwoDescriptorsOfOneProcessExcludeEachOther)
{
    Fd a(path), b(path);
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);

    ASSERT_EQ(qx::lock_first_byte(a.get()), QX_OK);
    // Locking again through the holding descriptor succeeds, but b is refused for both an
    // exclusive and a shared lock.
    EXPECT_EQ(qx::lock_first_byte(a.get()), QX_OK);   // the holder may lock again
    EXPECT_EQ(qx::lock_first_byte(b.get()), QX_EACCES);
    EXPECT_EQ(qx::lock_first_byte(b.get(), false), QX_EACCES);

    ASSERT_EQ(qx::unlock_first_byte(a.get()), QX_OK);
    EXPECT_EQ(qx::lock_first_byte(b.get()), QX_OK);
    // Once the lock has passed to b, a is the one refused.
    EXPECT_EQ(qx::lock_first_byte(a.get()), QX_EACCES);
}

TEST_F(FirstByteLockTest, SharedLocksCoexistButKeepAWriterOut)
{
    Fd a(path), b(path), c(path);
    EXPECT_EQ(qx::lock_first_byte(a.get(), false), QX_OK);
    EXPECT_EQ(qx::lock_first_byte(b.get(), false), QX_OK);
    // Two shared locks coexist, but an exclusive lock from a third description is refused.
    EXPECT_EQ(qx::lock_first_byte(c.get(), true), QX_EACCES);
}

TEST_F(FirstByteLockTest, OnlyTheFirstByteIsLocked)
{
    Fd a(path), b(path);
    ASSERT_EQ(qx::lock_first_byte(a.get()), QX_OK);
    // b locking bytes 1 to the end while a holds byte 0 shows the lock covers one byte only.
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
    // The child opens its own descriptor and reports through its exit code, 0 meaning it was
    // refused.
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
    // Three attempts sleep twice, 10 ms each, so at least 20 ms pass.
    EXPECT_EQ(qx::lock_first_byte_retry(b.get(), 3, 10ms), QX_EACCES);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);   // two pauses, none after the last try

    // a is released after 60 ms, well within 300 × 5 ms, so b gets the lock and a is then refused.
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
    // Three threads run 20 rounds each. A nonzero value in inside on entry means another thread
    // was in the section at the same time.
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
        // One attempt with no pause; the destructor at the end of the scope releases, so b can
        // lock afterwards.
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
    // A bad descriptor must not use the 300 × 50 ms (15 s) of retries; the 1 s bound proves it
    // returned at once.
    EXPECT_EQ(qx::lock_first_byte_retry(-1, 300, 50ms), QX_EBADF);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // An exclusive lock needs a descriptor open for writing.
    int ro = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    // On a read-only descriptor an exclusive lock gives QX_EBADF, while a shared lock succeeds.
    EXPECT_EQ(qx::lock_first_byte(ro, true), QX_EBADF);
    EXPECT_EQ(qx::lock_first_byte(ro, false), QX_OK);
    ::close(ro);

    qx::FirstByteLock lock;
    EXPECT_NE(lock.acquire(-1, 1, 0ms), QX_OK);
    EXPECT_FALSE(lock.held());
}

// The holder replaces the file by rename while another waits on the old
// one: the waiter ends up holding the new file, not the replaced one.
TEST_F(FirstByteLockTest, UpdateLockFollowsTheFileThatReplacedTheHeldOne)
{
    qx::FileUpdateLock first;
    ASSERT_EQ(first.acquire(path, false), QX_OK);
    EXPECT_FALSE(first.created());
    EXPECT_EQ(first.size(), 10u);

    std::atomic<bool> granted{false};
    qx::FileIdentity held_by_second;
    std::thread second([&] {
        qx::FileUpdateLock lock;
        EXPECT_EQ(lock.acquire(path, false), QX_OK);
        granted = true;
        EXPECT_EQ(qx::file_identity(lock.fd(), held_by_second), QX_OK);
    });
    // The second thread waits on the old file, so it stays blocked before the rename and after it.
    // Only release lets it see that the path names the new file and lock that one, whose identity
    // must match the path's.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(granted.load());
    ASSERT_EQ(qx::write_file_atomic(path, "new", first.keep_attributes()), QX_OK);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(granted.load());   // still held until released
    first.release();
    second.join();
    qx::FileIdentity now;
    ASSERT_EQ(qx::file_identity(path, now), QX_OK);
    EXPECT_EQ(held_by_second, now);
}

TEST_F(FirstByteLockTest, UpdateLockMakesAMissingFileAndRefusesWhatIsNotAFile)
{
    const std::string fresh = dir.file("novo.ini");
    {
        qx::FileUpdateLock lock;
        // Without create a missing file gives QX_ENOENT. With create it is made and marked
        // created, and remove_created deletes it because it is still empty and still what the path
        // names.
        EXPECT_EQ(lock.acquire(fresh, false), QX_ENOENT);
        ASSERT_EQ(lock.acquire(fresh, true), QX_OK);
        EXPECT_TRUE(lock.created());
        lock.remove_created();   // nothing was written: nothing stays
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    qx::FileUpdateLock lock;
    // A FIFO is refused with QX_EINVAL and a directory with QX_EISDIR; the lock is left unheld
    // after both failures.
    EXPECT_EQ(lock.acquire(fifo, true), QX_EINVAL);
    EXPECT_EQ(lock.acquire(dir.path(), true), QX_EISDIR);
    EXPECT_FALSE(lock.held());
}

}  // namespace
