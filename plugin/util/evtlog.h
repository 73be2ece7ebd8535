// TEvtLog: the plug-in's entries in the system log (syslog, identity
// "Taqel"), each naming the user, the source label and the executable.
#pragma once

#include "msg_table.h"

#include <cstdint>
#include <string>
#include <string_view>

// Where entries go; the system log unless a test supplies its own.
class EventSink {
public:
    virtual ~EventSink() = default;
    // type: 1 error, 2 warning, 4 information (as passed to LogMsg).
    virtual void write(int type, std::uint32_t event_id, std::string_view text) = 0;
};

class SyslogSink : public EventSink {
public:
    void write(int type, std::uint32_t event_id, std::string_view text) override;
};

class TEvtLog {
public:
    TEvtLog(std::string source_label, std::string exe_name, const MessageTable& messages, EventSink& sink);

    // One entry: message 306 + user, message 307 + source label, message
    // 308 + executable, an empty line, then text. The event identifier is
    // 0x80000002 for kind 1, 0xC0000003 for kind 2, else 0x40000000.
    void LogMsg(std::string_view text, int event_type, int kind);

    static std::uint32_t event_id(int kind);
    // The name of the user running the process; "" when unknown.
    static std::string RetornaUsuarioLogado();

private:
    std::string label_;
    std::string exe_;
    const MessageTable& messages_;
    EventSink& sink_;
};
