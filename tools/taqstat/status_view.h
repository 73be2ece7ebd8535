// What taqstat makes of the module's status file: whether the module is
// alive and serving every company, and the file shown as text lines, JSON or
// the metrics exposition text of the monitoring system.
#pragma once

#include "status/status_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taqstat {

using taq::status::CompanyStatus;
using taq::status::ModuleStatus;

// A beat older than this many seconds means the module is not alive.
constexpr std::int64_t kAliveSeconds = 3;
// Nor does a beat more than this many seconds ahead of this machine's clock:
// no running module wrote it (a clock set back, a file copied or forged).
constexpr std::int64_t kAheadSeconds = 5;

// Exit statuses: every company can be served, some cannot, the module is not
// alive (or the command line is wrong).
constexpr int kServed = 0;
constexpr int kNotServed = 1;
constexpr int kNotAlive = 2;

// The file as read: the status, or why there is none.
struct Reading {
    std::optional<ModuleStatus> status;
    std::string problem;  // no file, unreadable, malformed
    // The file is there but this user may not read it: nothing is known of
    // the module, which is not the same as a module that is not alive.
    bool denied = false;
    // Companies configured for the module (config/valmoro.ini) that have no
    // line in the status file: no activity since the module started.
    std::vector<std::string> not_opened;
};
Reading read_status(const std::string& base);

// Exit status when the status file cannot be read for want of permission.
constexpr int kDenied = 1;

// Why the module is not alive at now (empty when it is).
std::string not_alive_reason(const Reading& r, std::int64_t now);
// Why a company cannot be served (empty when it can).
std::string company_problem(const ModuleStatus& s, const CompanyStatus& c);
// kServed, kNotServed or kNotAlive, with the reasons.
int assess(const Reading& r, std::int64_t now, std::vector<std::string>& reasons);

// "5s", "2m10s", "3h05m", "2d04h".
std::string age_text(std::int64_t seconds);

std::string text_view(const Reading& r, std::int64_t now);
std::string json_view(const Reading& r, std::int64_t now);
std::string prometheus_view(const Reading& r, std::int64_t now);

}  // namespace taqstat
