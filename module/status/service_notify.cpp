#include "status/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace taq::status {

ServiceNotifier::ServiceNotifier()
{
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_usec_ = usec;
}

// A failed notification changes nothing for the module: the manager that
// does not hear it acts on its own (start time-out, watchdog).
void ServiceNotifier::ready()
{
    (void)sd_notify(0, "READY=1\nSTATUS=Servindo");
    ready_ = true;
}

void ServiceNotifier::status(std::string_view text)
{
    std::string line = "STATUS=";
    line.append(text.substr(0, text.find('\n')));
    (void)sd_notify(0, line.c_str());
}

void ServiceNotifier::beat()
{
    if (watchdog_usec_ != 0 && ready_) (void)sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::stopping()
{
    (void)sd_notify(0, "STOPPING=1");
}

}  // namespace taq::status
