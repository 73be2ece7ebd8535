// Tells the service manager how the module is doing, when it runs as a
// notify-type service: ready once start-up has ended, a watchdog ping with
// every beat of the main loop (only when the manager asked for pings),
// stopping when a stop signal came and, while the module finishes its work,
// a status line. Without NOTIFY_SOCKET in the
// environment nothing is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace taq::status {

class ServiceNotifier {
public:
    // Reads whether the manager wants watchdog pings (WATCHDOG_USEC, for
    // this process).
    ServiceNotifier();

    void ready();
    // What the module is doing, one line (STATUS=), before it is ready
    // (start-up waiting for the switch) as well as after.
    void status(std::string_view text);
    // One beat of the main loop: a watchdog ping when they are wanted and
    // the module has said it is ready.
    void beat();
    void stopping();

    // The watchdog interval asked for, in microseconds (0: none).
    std::uint64_t watchdog_usec() const { return watchdog_usec_; }

private:
    std::uint64_t watchdog_usec_ = 0;
    std::atomic<bool> ready_{false};
};

}  // namespace taq::status
