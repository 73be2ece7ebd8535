// Programs of the project started as child processes by tests and
// benchmarks: output discarded, TAQEL_DIR set, console tracing off.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Starts args[0] with args in dir (the current directory when empty), its
// output into output_file (discarded when empty) and env added to its
// environment; the child's pid, or -1.
// With as_nobody (only for a test run as root, see can_run_as_nobody) the
// program runs as the user nobody, its output file still opened as root.
inline pid_t spawn_program(const std::vector<std::string>& args, const std::string& taqel_dir,
                           const std::string& dir = "", const std::string& output_file = "",
                           const std::vector<std::pair<std::string, std::string>>& env = {},
                           bool as_nobody = false)
{
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(99);
    if (!taqel_dir.empty()) setenv("TAQEL_DIR", taqel_dir.c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    unsetenv("TQTRACE");
    const int null_fd = output_file.empty() ? ::open("/dev/null", O_WRONLY)
                                            : ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    if (as_nobody) {
        const passwd* pw = getpwnam("nobody");
        if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(97);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(98);
}

// Sends sig and waits; the exit code, or minus the signal that ended it.
inline int stop_program(pid_t pid, int sig = SIGTERM)
{
    if (pid <= 0) return -1;
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// Whether spawn_program can run a program as nobody: the test runs as root
// and the user exists.
inline bool can_run_as_nobody() { return geteuid() == 0 && getpwnam("nobody") != nullptr; }

// Waits at most seconds for a child to end, then kills it; its exit code, or
// minus the signal that ended it (-SIGKILL when it had to be killed).
inline int wait_program_for(pid_t pid, int seconds)
{
    if (pid <= 0) return -1;
    int st = 0;
    for (int i = 0; i < seconds * 20; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -SIGKILL;
}

// Waits for a child to end; its exit code, or minus the signal that ended it.
inline int wait_program(pid_t pid)
{
    if (pid <= 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

}  // namespace testsupport
