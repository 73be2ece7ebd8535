// One module process per installation. The module holds a lock on
// "run/taqvalmoro.052.pid" (its pid inside) for as long as it runs; a second
// process started on the same base directory finds the lock held, or the
// module's request queue served, and stops before it touches anything.
#pragma once

#include <string>

namespace taq {

class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Takes the lock in the current directory (the base directory) and
    // records this process's pid. False when another process serves this
    // installation; why then says so in one line for the operator, with the
    // other process's pid when it is known.
    bool acquire(const std::string& request_queue, std::string& why);

private:
    int fd_ = -1;
};

}  // namespace taq
