// The system's event log: syslog with the identifier "Taqel" (the journal
// under systemd). Every operator message goes there too, with the priority
// and identifier of its kind (operator_text.h), so that an alert rule sees
// it even when no console collects the message files.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace taq {

class EventLog {
public:
    virtual ~EventLog() = default;
    // One entry: priority as in <syslog.h>, the message kind's identifier
    // and the shaped text (one line, no card number).
    virtual void send(int priority, std::string_view id, std::string_view text) = 0;
};

// The entry as the system log gets it: "ID: text".
std::string event_log_line(std::string_view id, std::string_view text);

// syslog(3), identifier "Taqel" with the process id, facility daemon.
class SyslogEventLog : public EventLog {
public:
    SyslogEventLog();
    ~SyslogEventLog() override;
    SyslogEventLog(const SyslogEventLog&) = delete;
    SyslogEventLog& operator=(const SyslogEventLog&) = delete;
    void send(int priority, std::string_view id, std::string_view text) override;

private:
    std::mutex m_;
};

}  // namespace taq
