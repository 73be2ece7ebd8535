// The module's beat: once a second the main loop has the reporter gather
// the module's state (companies, the day's counts, reversals owed, the host
// link, the disk) into the status file, and ping the service manager's
// watchdog. A main loop that stops beating leaves a file that grows old,
// which is how the tools see that the module is not alive.
#pragma once

#include "core/module.h"
#include "libcomdrivers/host_link.h"
#include "status/day_tally.h"
#include "status/disk_space.h"
#include "status/service_notify.h"
#include "status/status_file.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace taq::status {

struct ReporterParts {
    DayTally& tally;
    HostLinkAlarm* link = nullptr;           // none: the link is shown up
    ServiceNotifier* notifier = nullptr;     // none: no watchdog pings
    std::function<std::size_t()> frames_waiting;  // frames waiting for the driver
    std::uint64_t disk_min = 0;              // bytes; 0: no disk check
    std::string path = kStatusFile;
    std::string build;                       // the build identity --version shows
};

class StatusReporter {
public:
    StatusReporter(Module& m, ReporterParts parts);
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    // One beat of the main loop, called without the module lock: the status
    // file is rewritten and the watchdog pinged.
    void beat();
    // The last write, marked stopped, once the main loop has ended.
    void stopped();
    // The module's state now (takes the module lock for the companies).
    ModuleStatus collect();

private:
    void write(const ModuleStatus& s);

    Module& m_;
    ReporterParts parts_;
    DiskSpaceWatch disk_;
    std::int64_t started_;
    std::map<std::string, std::int64_t> open_since_;  // companies seen open, since when
    std::string write_error_;  // the last failure told to the operator
};

}  // namespace taq::status
