// A datagram socket standing for the service manager's end of the notify
// protocol: a test names it in NOTIFY_SOCKET and reads what the program
// told the manager.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~ManagerSocket()
    {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // The datagrams that arrived within ms (the wait ends 50 ms after the
    // last one).
    std::vector<std::string> received(int ms)
    {
        std::vector<std::string> out;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, ms) == 1) {
            char b[512];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n < 0) break;
            out.emplace_back(b, static_cast<std::size_t>(n));
            ms = 50;
        }
        return out;
    }
    // Reads datagrams into got until one holds want (true) or ms have passed.
    bool receive_until(const std::string& want, int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&p, 1, 100) != 1) continue;
            char b[512];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) continue;
            got.emplace_back(b, static_cast<std::size_t>(n));
            if (got.back().find(want) != std::string::npos) return true;
        }
        return false;
    }
    // Every datagram receive_until has read, in order.
    std::vector<std::string> got;

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace testsupport
