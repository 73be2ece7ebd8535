#include "runtime/instance_lock.h"

#include "msgqueue/msgqueue.h"
#include "qx_file.h"
#include "qx_filelock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace taq {

namespace {

constexpr const char* kLockDir = "run";
constexpr const char* kLockPath = "run/taqvalmoro.052.pid";

std::string read_pid(int fd)
{
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return {};
    std::string pid(buf, static_cast<std::size_t>(n));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

// True when a live server answers on the queue: a client can connect to it.
bool queue_served(const std::string& name)
{
    QX_MSGQUEUE q = nullptr;
    if (QX_MsgQueueOpen(&q, name.c_str(), 0x41) != QX_OK) return false;
    QX_MsgQueueClose(&q);
    return true;
}

}  // namespace

InstanceLock::~InstanceLock()
{
    if (fd_ < 0) return;
    // The pid file goes with the process; the lock goes with the descriptor.
    ::unlink(kLockPath);
    ::close(fd_);
}

bool InstanceLock::acquire(const std::string& request_queue, std::string& why)
{
    // A lock file left by another module: opened without creating anything,
    // so a refused start writes nothing into the installation.
    int fd = ::open(kLockPath, O_RDWR | O_CLOEXEC);
    if (fd >= 0 && qx::lock_first_byte(fd) != QX_OK) {
        const std::string pid = read_pid(fd);
        ::close(fd);
        why = "another taqvalmoro" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
              " already serves this installation (queue " + request_queue + "); stop it before starting a new one";
        return false;
    }
    if (fd < 0 && queue_served(request_queue)) {
        why = "the queue " + request_queue +
              " is already served by another process; stop the module that serves it before starting a new one";
        return false;
    }
    if (fd < 0) {
        if (qx::make_dirs(kLockDir) != QX_OK ||
            (fd = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644)) < 0 || qx::lock_first_byte(fd) != QX_OK) {
            if (fd >= 0) ::close(fd);
            why = std::string("cannot take ") + kLockPath + " (" + std::strerror(errno) +
                  "); check the base directory's permissions";
            return false;
        }
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<std::size_t>(n), 0) != n) {
        // The pid is only information for the operator: the lock holds.
    }
    fd_ = fd;
    return true;
}

}  // namespace taq
