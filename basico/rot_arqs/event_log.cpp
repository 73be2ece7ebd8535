/*
 * Formats entries as "ID: text" and writes them to syslog under the daemon facility, one sender at
 * a time through the mutex.
 */
#include "rot_arqs/event_log.h"

#include <syslog.h>

namespace taq {

std::string event_log_line(std::string_view id, std::string_view text)
{
    std::string line(id);
    line += ": ";
    line += text;
    return line;
}

SyslogEventLog::SyslogEventLog() { openlog("Taqel", LOG_PID | LOG_NDELAY, LOG_DAEMON); }

SyslogEventLog::~SyslogEventLog() { closelog(); }

void SyslogEventLog::send(int priority, std::string_view id, std::string_view text)
{
    const std::string line = event_log_line(id, text);
    std::lock_guard<std::mutex> g(m_);
    // LOG_PRIMASK drops any facility bits the caller passes in priority.
    syslog(LOG_DAEMON | (priority & LOG_PRIMASK), "%s", line.c_str());
}

}  // namespace taq
