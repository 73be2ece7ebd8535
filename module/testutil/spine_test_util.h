// The spine's entry points as the module's threads run them: under the
// module lock, which they check in debug builds.
#pragma once

#include "runtime/spine.h"

#include <mutex>

namespace taq::testing {

inline void handle_pdv_request_locked(Module& m)
{
    std::lock_guard g(m.lock);
    handle_pdv_request(m);
}

inline void handle_host_message_locked(Module& m)
{
    std::lock_guard g(m.lock);
    handle_host_message(m);
}

inline void daily_reopen_check_locked(Module& m)
{
    std::lock_guard g(m.lock);
    daily_reopen_check(m);
}

// A whole time-out sweep in one hold of the lock: every entry expired at the
// clock's present second.
inline void timeout_sweep(Module& m)
{
    std::lock_guard g(m.lock);
    const std::int64_t now = m.env.clock.seconds();
    while (timeout_sweep_part(m, now, 1 << 30)) {
    }
}

}  // namespace taq::testing
