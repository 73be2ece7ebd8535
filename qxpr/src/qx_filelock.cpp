#include "qx_filelock.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace qx
