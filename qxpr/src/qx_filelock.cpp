#include "qx_filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace qx {

namespace {

QxStatus set_first_byte_lock(int fd, short type)
{
    if (fd < 0) return QX_EBADF;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fl.l_pid = 0;   // must be 0 for open-file-description locks
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EACCES) return QX_EACCES;   // held through another descriptor
        if (err == EBADF) return QX_EBADF;   // not open, or not open for the kind of lock asked
        return qx_status_from_errno(err);
    }
    return QX_OK;
}

}  // namespace

QxStatus lock_first_byte(int fd, bool exclusive)
{
    return set_first_byte_lock(fd, exclusive ? F_WRLCK : F_RDLCK);
}

QxStatus unlock_first_byte(int fd) { return set_first_byte_lock(fd, F_UNLCK); }

QxStatus lock_first_byte_retry(int fd, int attempts, std::chrono::milliseconds pause, bool exclusive)
{
    if (attempts < 1) attempts = 1;
    for (int i = 0;; ++i) {
        QxStatus st = lock_first_byte(fd, exclusive);
        // Only "held by another" is worth waiting for; a bad descriptor stays bad.
        if (st != QX_EACCES || i + 1 >= attempts) return st;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

QxStatus FirstByteLock::acquire(int fd, int attempts, std::chrono::milliseconds pause, bool exclusive)
{
    release();
    QxStatus st = lock_first_byte_retry(fd, attempts, pause, exclusive);
    if (st == QX_OK) fd_ = fd;
    return st;
}

void FirstByteLock::release()
{
    if (fd_ >= 0) {
        (void)unlock_first_byte(fd_);  // the descriptor's close releases it in any case
        fd_ = -1;
    }
}

namespace {

// How long acquire waits for a busy file, in pauses that grow from 1 ms to
// 20 ms: long enough for any other writer's read-modify-write to end.
constexpr std::chrono::milliseconds kUpdateWait{20000};
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{20};
// Each new round means another writer replaced the file meanwhile.
constexpr int kMaxRounds = 10000;

constexpr int kUpdateFlags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// The mode a new file gets when written (ReplaceOptions), so that one left
// empty by a writer that died before its rename is still an ordinary file.
constexpr mode_t kNewFileMode = 0644;

// Opens path for writing; made tells whether this call created the file.
int open_for_update(const std::string& path, bool create, bool& made)
{
    made = false;
    for (int i = 0; i < 3; ++i) {
        int fd = ::open(path.c_str(), kUpdateFlags);
        if (fd >= 0 || errno != ENOENT || !create) return fd;
        fd = ::open(path.c_str(), kUpdateFlags | O_CREAT | O_EXCL, kNewFileMode);
        if (fd >= 0) {
            made = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Made by someone else meanwhile, or a symbolic link to a missing file.
    }
    // A symbolic link to a missing file: make the file it points to.
    return ::open(path.c_str(), kUpdateFlags | O_CREAT, kNewFileMode);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

QxStatus FileUpdateLock::acquire(const std::string& path, bool create)
{
    release();
    if (path.empty()) return QX_EINVAL;
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds pause = kFirstPause;
    for (int round = 0; round < kMaxRounds; ++round) {
        bool made = false;
        const int fd = open_for_update(path, create, made);
        if (fd < 0) {
            if (errno == EISDIR) return QX_EISDIR;
            return errno == ENXIO ? QX_EINVAL : qx_status_from_errno(errno);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            const bool dir = S_ISDIR(st.st_mode);
            ::close(fd);
            return dir ? QX_EISDIR : QX_EINVAL;
        }
        QxStatus ls;
        while ((ls = lock_first_byte(fd)) == QX_EACCES && waited < kUpdateWait) {
            std::this_thread::sleep_for(pause);
            waited += pause;
            pause = std::min(pause * 2, kLongestPause);
        }
        if (ls != QX_OK) {
            ::close(fd);
            return ls;
        }
        // Held; but is it still the file the path names?
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && ::fstat(fd, &st) == 0 && same_file(named, st)) {
            path_ = path;
            fd_ = fd;
            created_ = made;
            size_ = static_cast<std::uint64_t>(st.st_size);
            mode_ = st.st_mode & 07777;
            owner_ = st.st_uid;
            group_ = st.st_gid;
            return QX_OK;
        }
        ::close(fd);   // replaced or removed meanwhile: hold what the path names now
    }
    return QX_EACCES;
}

void FileUpdateLock::release()
{
    if (fd_ < 0) return;
    (void)unlock_first_byte(fd_);   // closing releases it in any case
    ::close(fd_);
    fd_ = -1;
    created_ = false;
}

ReplaceOptions FileUpdateLock::keep_attributes() const
{
    ReplaceOptions o;
    if (created_ || fd_ < 0) return o;   // a new file: the writer's, mode 0644
    o.mode = mode_;
    o.owner = owner_;
    o.group = group_;
    return o;
}

void FileUpdateLock::remove_created()
{
    if (!created_ || fd_ < 0) return;
    created_ = false;
    struct stat held {}, named {};
    if (::fstat(fd_, &held) == 0 && held.st_size == 0 && ::stat(path_.c_str(), &named) == 0 &&
        same_file(held, named))
        ::unlink(path_.c_str());
}

QxStatus read_held_file(int fd, std::size_t max_size, std::string& out)
{
    std::string data;
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > max_size) break;
            data.resize(std::min(data.size() + 65536, max_size + 1));
        }
        const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            secure_zero(data.data(), got);
            return qx_status_from_errno(err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_size) {
        secure_zero(data.data(), got);
        return QX_EFBIG;
    }
    data.resize(got);
    out.swap(data);
    return QX_OK;
}

}  // namespace qx
