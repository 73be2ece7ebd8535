// Lock on the first byte of a file, shared by the processes of the switch.
// Open-file-description locks: two descriptors of one process exclude each
// other like two processes do, so threads that open the file separately are
// serialised as well.
#pragma once

#include "qx_status.h"

#include <chrono>

namespace qx {

// One attempt: QX_OK, or QX_EACCES when another descriptor holds the lock.
QxStatus lock_first_byte(int fd, bool exclusive = true);
QxStatus unlock_first_byte(int fd);

// Repeated attempts with a sleep between them (the transaction log uses
// 300 x 50 ms); QX_EACCES when every attempt failed.
QxStatus lock_first_byte_retry(int fd, int attempts, std::chrono::milliseconds pause, bool exclusive = true);

// Holds the lock for a scope.
class FirstByteLock {
public:
    FirstByteLock() = default;
    FirstByteLock(const FirstByteLock&) = delete;
    FirstByteLock& operator=(const FirstByteLock&) = delete;
    ~FirstByteLock() { release(); }
    QxStatus acquire(int fd, int attempts, std::chrono::milliseconds pause, bool exclusive = true);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace qx
