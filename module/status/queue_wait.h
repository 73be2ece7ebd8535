// What start-up says while it waits for a queue of the switch that it cannot
// open (the switch's reply queue): the module is not serving yet, and the
// operator must be able to see why without tracing on.
#pragma once

#include "status/service_notify.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace taq::status {

// One line naming the queue, how long the wait has lasted and why the queue
// cannot be opened (rc of the last attempt, and what its socket file says:
// missing, owned by another user, without a server), with what to do. With
// rc 0: the wait is over.
std::string queue_wait_text(const std::string& queue, int rc, std::chrono::milliseconds waited);

// The report of such a wait, told at every call (PdvQueues calls it every
// 10 s): the line on the standard error (the journal under the service
// manager) and as the service manager's status; the operator and the audit
// hear of it once per cause, and of its end when they heard of the wait.
class QueueWaitReport {
public:
    explicit QueueWaitReport(ServiceNotifier& notifier, std::FILE* out = stderr) : notifier_(notifier), out_(out) {}

    void operator()(const std::string& queue, int rc, std::chrono::milliseconds waited);

private:
    ServiceNotifier& notifier_;
    std::FILE* out_;
    int told_rc_ = 0;   // the cause last told to the operator; 0 none
};

}  // namespace taq::status
