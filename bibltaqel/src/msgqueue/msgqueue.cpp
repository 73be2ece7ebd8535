// Message queues on local datagram sockets, with the framing engine embedded
// in every handle.
#include "msgqueue/msgqueue.h"

#include "qx_file.h"
#include "qx_status.h"
#include "vud_dgram.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr int kRoleClient = 1;
constexpr int kRoleServer = 2;

// A writer waits at most this long for room in the reader's socket before
// the write fails (a reader that stopped reading must not hang its peers).
constexpr int kSendTimeoutSeconds = 2;

}  // namespace

struct QxMsgQueue {
    VudContext ctx;  // first member: the engine's steps reach the queue through it
    int last_read_error = 0;
    int last_write_error = 0;
    VudDgramState st;
    bool control_allowed = false;
    int fd = -1;
    std::atomic<bool> shut{false};
    std::string os_name;
    std::string path;
    ino_t bound_inode = 0;  // server: the socket file it bound, removed at close
    dev_t bound_dev = 0;
    int role = 0;
    bool typed = false;
    bool dont_wait = false;  // server: the read in progress must not block (its reader thread only)
};

namespace {

QxMsgQueue* owner(VudContext* ctx)
{
    return static_cast<QxMsgQueue*>(ctx->user);
}

// Socket failures keep their own numbers: the QX_ codes 1-122 are the
// system's error numbers, and callers tell a refused connection or an
// oversized datagram apart by them.
int from_errno(int err)
{
    return err > 0 && err <= QX_EDQUOT ? err : static_cast<int>(qx_status_from_errno(err));
}

bool fill_address(const std::string& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// Raw read step: one datagram, placed 4 bytes into the area behind its
// big-endian length (a receive record). The engine calls it only when it
// needs more bytes, so it blocks in the kernel until a datagram arrives or
// the handle is shut down.
int raw_read(VudContext* ctx, VudKind*, std::uint32_t* count, std::uint8_t* dest, std::uint32_t free_len)
{
    QxMsgQueue* q = owner(ctx);
    *count = 0;
    const std::uint32_t maxrecv = q->st.maxrecv;
    if (free_len < maxrecv + 5) return QX_OK;  // the engine makes room first
    const ssize_t n = ::recv(q->fd, dest + 4, maxrecv + 1, MSG_TRUNC | (q->dont_wait ? MSG_DONTWAIT : 0));
    int rc = QX_OK;
    if (n < 0) {
        rc = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? QX_EAGAIN : from_errno(errno);
    } else if (n == 0 && q->shut.load()) {
        rc = QX_ESHUTDOWN;  // woken by QX_MsgQueueShutdown
    } else if (static_cast<std::uint64_t>(n) > maxrecv) {
        // Longer than any datagram the reader accepts: the socket has already
        // dropped what did not fit; wipe what did and report it. Nothing of
        // it is delivered, so the next read starts clean.
        qx::secure_zero(dest + 4, maxrecv + 1);
        rc = static_cast<std::uint64_t>(n) == std::uint64_t{maxrecv} + 1 ? QX_ENOBUFS : QX_EMSGSIZE;
    } else {
        vud_put_be32(dest, static_cast<std::uint32_t>(n));
        *count = static_cast<std::uint32_t>(n) + 4;
    }
    q->last_read_error = rc;
    return rc;
}

// Raw write step: at most split size bytes as one datagram.
int raw_write(VudContext* ctx, VudKind*, std::uint32_t* count, const std::uint8_t* bytes, std::uint32_t len)
{
    QxMsgQueue* q = owner(ctx);
    *count = 0;
    const std::uint32_t n = q->st.split_size != 0 && len > q->st.split_size ? q->st.split_size : len;
    ssize_t w;
    do {
        w = ::send(q->fd, bytes, n, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    int rc = QX_OK;
    if (w < 0) {
        rc = (errno == EAGAIN || errno == EWOULDBLOCK) ? QX_ETIMEDOUT : from_errno(errno);
    } else {
        *count = static_cast<std::uint32_t>(w);
        if (static_cast<std::uint32_t>(w) < n) rc = QX_ECONNRESET;
    }
    q->last_write_error = rc;
    return rc;
}

void destroy(QxMsgQueue* q)
{
    if (q == nullptr) return;
    if (q->fd >= 0) ::close(q->fd);
    if (q->role == kRoleServer && !q->path.empty()) {
        // Remove the socket file only while it is still the one this server
        // bound (a newer server may have replaced it).
        struct stat sb{};
        if (::lstat(q->path.c_str(), &sb) == 0 && sb.st_ino == q->bound_inode && sb.st_dev == q->bound_dev)
            ::unlink(q->path.c_str());
    }
    vud_release(&q->ctx);
    q->os_name.assign(q->os_name.size(), '\0');
    delete q;
}

// Common set-up of create and open: names, flags, engine and its steps.
int setup(QxMsgQueue** out, const char* name, int flags, int role)
{
    *out = nullptr;
    if ((flags & QX_MSGQ_MAILSLOT) == 0) return QX_EINVAL;  // no stream transport here
    auto* q = new (std::nothrow) QxMsgQueue();
    if (q == nullptr) return QX_ENOMEM;
    q->role = role;
    int rc = QX_MsgQueueNames(name, &q->os_name, &q->path);
    if (rc == QX_OK) rc = vud_init(&q->ctx, 1);
    if (rc != QX_OK) {
        destroy(q);
        return rc;
    }
    q->ctx.user = q;
    q->typed = (flags & 0x41) == 0x41;
    q->st.join = (flags & 3) == 3 && !q->typed;
    q->st.split_allowed = (flags & 5) == 5 && !q->typed;
    q->st.maxrecv = QX_MSGQ_MAX_DATAGRAM;
    q->st.split_size = QX_MSGQ_MAX_DATAGRAM;
    rc = vud_set_wiping(&q->ctx, true);
    if (rc == QX_OK) rc = vud_set_raw_read(&q->ctx, raw_read);
    if (rc == QX_OK) rc = vud_set_raw_write(&q->ctx, raw_write);
    if (rc == QX_OK) rc = vud_dgram_install(&q->ctx, &q->st, q->typed);
    if (rc == QX_OK) rc = vud_start(&q->ctx);
    if (rc != QX_OK) {
        destroy(q);
        return rc;
    }
    *out = q;
    return QX_OK;
}

int new_socket(int* fd)
{
    *fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return *fd < 0 ? from_errno(errno) : QX_OK;
}

// True when a server is bound and reading at path.
bool server_alive(const sockaddr_un& addr)
{
    int probe = -1;
    if (new_socket(&probe) != QX_OK) return false;
    const bool alive = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    return alive;
}

}  // namespace

int QX_MsgQueueNames(const char* name, std::string* os_name, std::string* socket_path)
{
    if (name == nullptr || *name == '\0') return QX_EINVAL;
    const std::string_view n(name);
    if (n.find_first_of("<>\":|?*") != std::string_view::npos) return QX_EINVAL;
    std::string os = "\\\\.\\mailslot\\";
    os.append(n);
    if (os.size() > QX_MSGQ_OS_NAME_MAX) return QX_EINVAL;
    // Both separators name folders. Empty, "." and ".." components would
    // reach outside the queue folder or alias another queue: refused.
    std::string path = "mailslot";
    std::size_t start = 0;
    while (start <= n.size()) {
        std::size_t end = n.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = n.size();
        const std::string_view part = n.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return QX_EINVAL;
        path.push_back('/');
        path.append(part);
        start = end + 1;
    }
    for (char& c : os)
        if (c == '/') c = '\\';
    if (os_name != nullptr) *os_name = std::move(os);
    if (socket_path != nullptr) *socket_path = std::move(path);
    return QX_OK;
}

int QX_MsgQueueCreate(QX_MSGQUEUE* out, const char* name, int flags)
{
    if (out == nullptr) return QX_EINVAL;
    QxMsgQueue* q = nullptr;
    int rc = setup(&q, name, flags, kRoleServer);
    if (rc != QX_OK) return rc;

    sockaddr_un addr{};
    if (!fill_address(q->path, &addr)) rc = QX_ENAMETOOLONG;
    if (rc == QX_OK) rc = qx::make_dirs(q->path.substr(0, q->path.rfind('/')));
    if (rc == QX_OK) rc = new_socket(&q->fd);
    if (rc == QX_OK) {
        struct stat sb{};
        if (::lstat(q->path.c_str(), &sb) == 0) {
            // A socket file left by a server that ended is removed; a live
            // server keeps its queue, and anything else is not ours to delete.
            if (!S_ISSOCK(sb.st_mode)) rc = QX_EEXIST;
            else if (server_alive(addr)) rc = QX_EADDRINUSE;
            else if (::unlink(q->path.c_str()) != 0 && errno != ENOENT) rc = from_errno(errno);
        }
    }
    if (rc == QX_OK && ::bind(q->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        rc = from_errno(errno);
    if (rc == QX_OK) {
        struct stat sb{};
        if (::lstat(q->path.c_str(), &sb) == 0) {
            q->bound_inode = sb.st_ino;
            q->bound_dev = sb.st_dev;
        }
    }
    if (rc != QX_OK) {
        if (q->bound_inode == 0) q->path.clear();  // nothing of ours to remove
        destroy(q);
        return rc;
    }
    *out = q;
    return QX_OK;
}

int QX_MsgQueueOpen(QX_MSGQUEUE* out, const char* name, int flags)
{
    if (out == nullptr) return QX_EINVAL;
    QxMsgQueue* q = nullptr;
    int rc = setup(&q, name, flags, kRoleClient);
    if (rc != QX_OK) return rc;
    sockaddr_un addr{};
    if (!fill_address(q->path, &addr)) rc = QX_ENAMETOOLONG;
    if (rc == QX_OK) rc = new_socket(&q->fd);
    if (rc == QX_OK && ::connect(q->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        rc = from_errno(errno);
    if (rc == QX_OK) {
        timeval tv{};
        tv.tv_sec = kSendTimeoutSeconds;
        ::setsockopt(q->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (rc != QX_OK) {
        q->path.clear();
        destroy(q);
        return rc;
    }
    q->control_allowed = q->typed;
    *out = q;
    return QX_OK;
}

namespace {

// Waits in the kernel until a datagram is waiting or the handle is shut
// down (used after an interrupted receive).
int wait_readable(QxMsgQueue* q)
{
    for (;;) {
        if (q->shut.load()) return QX_ESHUTDOWN;
        pollfd fd = {q->fd, POLLIN, 0};
        const int n = ::poll(&fd, 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno(errno);
        }
        if (q->shut.load()) return QX_ESHUTDOWN;
        if ((fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) return QX_OK;
    }
}

}  // namespace

namespace {

int read_message(QX_MSGQUEUE h, void* buffer, std::uint32_t capacity, std::uint32_t* out_len, bool wait)
{
    std::uint32_t len_local = 0;
    if (out_len == nullptr) out_len = &len_local;
    *out_len = 0;
    if (h == nullptr) return QX_EINVAL;
    if (h->role != kRoleServer) return QX_EOPNOTSUPP;
    h->dont_wait = !wait;
    for (;;) {
        if (h->shut.load()) return QX_ESHUTDOWN;
        VudKind kind;
        std::uint32_t len = 0;
        h->last_read_error = 0;
        const int rc = vud_read(&h->ctx, &kind, &len, buffer, capacity);
        if (rc == QX_OK) {
            if (kind.kind == 2) continue;  // control 8192 is never returned
            *out_len = len;
            return kind.kind == 1 ? QX_NEGREQUEST : QX_OK;
        }
        if (rc == VUD_TRUNCATED) {
            if (buffer != nullptr && capacity != 0) qx::secure_zero(buffer, capacity);
            *out_len = capacity;
            return QX_EMSGSIZE;
        }
        if (rc == QX_EAGAIN) {
            if (!wait) return QX_EAGAIN;
            const int wrc = wait_readable(h);
            if (wrc != QX_OK) return wrc;
            continue;
        }
        if (rc == QX_EBADMSG || rc == QX_ENOMEM) return rc;
        if (rc == QX_ESHUTDOWN) return rc;
        return h->last_read_error != 0 ? h->last_read_error : rc;
    }
}

}  // namespace

int QX_MsgQueueRead(QX_MSGQUEUE h, void* buffer, std::uint32_t capacity, std::uint32_t* out_len)
{
    return read_message(h, buffer, capacity, out_len, true);
}

int QX_MsgQueueTryRead(QX_MSGQUEUE h, void* buffer, std::uint32_t capacity, std::uint32_t* out_len)
{
    return read_message(h, buffer, capacity, out_len, false);
}

namespace {

int write_kind(QxMsgQueue* q, const void* data, std::uint32_t length, std::uint32_t kind)
{
    for (;;) {
        VudKind k;
        k.kind = kind;
        q->last_write_error = 0;
        const int rc = vud_write(&q->ctx, &k, nullptr, data, length);
        if (rc == QX_OK || rc == QX_EAGAIN) return rc;
        const int werr = q->last_write_error;
        if (werr == 0) return rc;
        if (werr != QX_EMSGSIZE) return werr;
        if (q->st.split_size < 256) return QX_EMSGSIZE;
        // The datagrams cut at the old size must not go out: the message is
        // sent again, once, cut at the new size.
        vud_drop_pending_write(&q->ctx);
        q->st.split_size /= 2;
    }
}

}  // namespace

int QX_MsgQueueWrite(QX_MSGQUEUE h, const void* data, std::uint32_t length)
{
    if (h == nullptr || (data == nullptr && length != 0)) return QX_EINVAL;
    if (h->role != kRoleClient) return QX_EOPNOTSUPP;
    return write_kind(h, data, length, 0);
}

int QX_MsgQueueWriteControl(QX_MSGQUEUE h, const void* data, std::uint32_t length, int control)
{
    if (h == nullptr) return QX_EINVAL;
    if (h->role != kRoleClient) return QX_EOPNOTSUPP;
    std::uint32_t kind;
    if (control == QX_MSGQ_CONTROL_4096) kind = 1;
    else if (control == QX_MSGQ_CONTROL_8192) kind = 2;
    else return QX_EINVAL;
    if (!h->control_allowed) return QX_ENOSYS;
    if (data == nullptr) length = 0;
    return write_kind(h, data, length, kind);
}

void QX_MsgQueueClose(QX_MSGQUEUE* h)
{
    if (h == nullptr || *h == nullptr) return;
    destroy(*h);
    *h = nullptr;
}

void QX_MsgQueueShutdown(QX_MSGQUEUE h)
{
    if (h == nullptr) return;
    h->shut.store(true);
    // Wakes a receive blocked on the socket; it then returns no datagram.
    if (h->fd >= 0) ::shutdown(h->fd, SHUT_RD);
}

int QX_MsgQueueNativeHandle(QX_MSGQUEUE h)
{
    return h == nullptr ? -1 : h->fd;
}

std::uint32_t QX_MsgQueueSplitSize(QX_MSGQUEUE h)
{
    return h == nullptr ? 0 : h->st.split_size;
}

void QX_MsgQueueSetTrace(QX_MSGQUEUE h, VudTraceHook hook)
{
    if (h != nullptr) vud_set_trace(&h->ctx, std::move(hook));
}
