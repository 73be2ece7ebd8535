/*
 * Writes log entries to syslog. TEvtLog puts lines for the user, source label and executable,
 * taken from the message table, in front of the text and hands the entry with an event id to an
 * EventSink. SyslogSink opens and closes the syslog connection around each entry while holding a
 * process-wide mutex.
 */
#include "evtlog.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
// openlog and closelog act on the whole process: one entry at a time.
std::mutex& syslog_lock()
{
    static std::mutex m;
    return m;
}
}  // namespace

void SyslogSink::write(int type, std::uint32_t event_id, std::string_view text)
{
    // Type 1 is an error, type 2 a warning, and any other value is informational.
    const int priority = type == 1 ? LOG_ERR : type == 2 ? LOG_WARNING : LOG_INFO;
    std::lock_guard<std::mutex> g(syslog_lock());
    openlog("Taqel", LOG_PID, LOG_USER);
    // The id prints as eight hex digits, for example "[80000002]", and the text is bounded by its
    // length, so it needs no NUL terminator.
    syslog(priority, "[%08X] %.*s", unsigned(event_id), static_cast<int>(text.size()), text.data());
    closelog();
}

TEvtLog::TEvtLog(std::string source_label, std::string exe_name, const MessageTable& messages, EventSink& sink)
    : label_(std::move(source_label)), exe_(std::move(exe_name)), messages_(messages), sink_(sink)
{
}

std::uint32_t TEvtLog::event_id(int kind)
{
    return kind == 1 ? 0x80000002u : kind == 2 ? 0xC0000003u : 0x40000000u;
}

std::string TEvtLog::RetornaUsuarioLogado()
{
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    // When the lookup fails or the 1024-byte buffer is too small, USER is used, cut to 255
    // characters, and otherwise the result is empty.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
    const char* user = std::getenv("USER");
    return user ? std::string(user).substr(0, 255) : std::string();
}

void TEvtLog::LogMsg(std::string_view text, int event_type, int kind)
{
    std::string entry = messages_.LeMensagens(msg::kLOGUsuario) + RetornaUsuarioLogado() + "\n";
    entry += messages_.LeMensagens(msg::kLOGFonte) + label_ + "\n";
    entry += messages_.LeMensagens(msg::kLOGExecutavel) + exe_ + "\n\n";
    entry += text;
    sink_.write(event_type, event_id(kind), entry);
}
