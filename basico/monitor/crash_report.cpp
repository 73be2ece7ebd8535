/*
 * Installs a handler for five fatal signals that appends one line, "build <tag> signal <number>",
 * to a dump file and then re-raises the signal so the process ends as it otherwise would.
 * install_crash_report copies the path and tag into fixed buffers, so it must run before any such
 * signal arrives.
 */
#include "monitor/crash_report.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace taq {

namespace {
// Filled once at start-up, read only by the signal handler: the handler may
// not allocate, so the texts are kept ready in fixed buffers.
char g_dump_path[512];
char g_build_tag[128];

// Copies until s ends or one byte of cap remains; longer text is cut, and buf is never
// NUL-terminated because write uses len.
void append(char* buf, std::size_t cap, std::size_t& len, const char* s)
{
    while (*s && len + 1 < cap) buf[len++] = *s++;
}

void on_fatal_signal(int sig)
{
    char text[256];
    std::size_t len = 0;
    append(text, sizeof text, len, "build ");
    append(text, sizeof text, len, g_build_tag);
    append(text, sizeof text, len, " signal ");
    char num[12];
    int n = sig, k = 0;
    // Digits come out lowest first: signal 15 gives num "5","1", copied back reversed as "15".
    do { num[k++] = char('0' + n % 10); n /= 10; } while (n > 0 && k < 11);
    while (k > 0 && len + 1 < sizeof text) text[len++] = num[--k];
    append(text, sizeof text, len, "\n");
    mkdir("erro", 0755);
    int fd = open(g_dump_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ssize_t w = write(fd, text, len);
        (void)w;
        close(fd);
    }
    // Restores the default action before re-raising, so the signal ends the process as usual.
    signal(sig, SIG_DFL);
    raise(sig);
}
}  // namespace

void install_crash_report(const std::string& dump_path, const std::string& build_tag)
{
    std::snprintf(g_dump_path, sizeof g_dump_path, "%s", dump_path.c_str());
    std::snprintf(g_build_tag, sizeof g_build_tag, "%s", build_tag.c_str());
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace taq
