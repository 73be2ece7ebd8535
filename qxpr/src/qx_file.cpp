/*
 * Wraps POSIX file calls for the rest of the program, reporting QxStatus through errno_status, or
 * -1 with errno set where a descriptor is returned. Atomic replacement chains the pieces:
 * make_temp_file creates a random name beside the target, write_all, give_owner, fchmod and
 * flush_to_disk fill and persist it, rename swaps it in, and flush_directory makes the new entry
 * durable. FdGuard closes descriptors on every early return.
 */
#include "qx_file.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx {

namespace {

constexpr std::string_view kFrameworkPrefix = "/taqel/./";

// Only A-Z are folded to lower case; every other byte, including those above 127, must match
// exactly.
bool iequal_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

QxStatus errno_status(int err) { return qx_status_from_errno(err); }

// Closes a descriptor on scope exit unless released.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result of close.
    int close()
    {
        int fd = fd_;
        // Clearing fd_ first keeps the destructor from closing the same number again, after it may
        // have been reused.
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_;
};


// "a/b" gives "a", "/a" gives "/", a name without slash gives ".", and "a/" gives "a".
std::string parent_dir(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fills out with random characters [A-Za-z0-9] from the DRBG, without bias.
bool random_name_chars(char* out, std::size_t n)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kCount = sizeof(kAlphabet) - 1;           // 62
    // Bytes 248 to 255 are dropped: 248 is 4 x 62, so each of the 62 characters gets exactly four
    // byte values.
    constexpr unsigned kLimit = (256 / kCount) * kCount;         // 248: no modulo bias

    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static constexpr unsigned char kPers[] = "qx_temp_file";
    // A fresh entropy source and DRBG are seeded on each call, with the fixed string mixed into
    // the seed.
    bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPers, sizeof(kPers) - 1) == 0;
    std::size_t filled = 0;
    unsigned char buf[32];
    while (ok && filled < n) {
        if (mbedtls_ctr_drbg_random(&drbg, buf, sizeof(buf)) != 0) {
            ok = false;
            break;
        }
        for (unsigned char b : buf) {
            // A rejected byte fills nothing, so n characters may take more than one 32-byte draw.
            if (b >= kLimit) continue;
            out[filled++] = kAlphabet[b % kCount];
            if (filled == n) break;
        }
    }
    mbedtls_platform_zeroize(buf, sizeof(buf));
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return ok;
}

// Makes the directory entry of a rename durable.
void flush_directory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace

void sync_directory(const std::string& dir)
{
    flush_directory(dir);
}

void sync_parent_directory(const std::string& path)
{
    flush_directory(parent_dir(path));
}

std::vector<std::string> parent_directories(const std::string& path, int levels)
{
    std::vector<std::string> dirs;
    std::string at = path;
    for (int n = 0; n < levels; ++n) {
        std::string dir = parent_dir(at);
        // Stops at "." or "/", or when parent_dir makes no progress: "a/b/c" with 5 levels gives
        // "a/b", "a" and ".".
        const bool top = dir == "." || dir == "/" || dir == at;
        dirs.push_back(dir);
        if (top) break;
        at = std::move(dir);
    }
    return dirs;
}

void sync_directory_chain(const std::string& path, int levels)
{
    for (const std::string& dir : parent_directories(path, levels)) flush_directory(dir);
}

std::string framework_path(std::string_view path)
{
    if (path.size() >= kFrameworkPrefix.size() &&
        iequal_ascii(path.substr(0, kFrameworkPrefix.size()), kFrameworkPrefix)) {
        // Only the prefix is compared without regard to ASCII case; the rest is returned as a
        // relative path.
        std::string rest(path.substr(kFrameworkPrefix.size()));
        // "/taqel/./" alone names the base directory itself.
        return rest.empty() ? std::string(".") : rest;
    }
    return std::string(path);
}

QxStatus make_dirs(const std::string& dir)
{
    if (dir.empty()) return QX_EINVAL;
    struct stat st {};
    // An existing directory is success at once; an existing non-directory gives QX_EEXIST before
    // anything is created.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? QX_OK : QX_EEXIST;

    // Create each component in turn; components that exist are fine.
    std::string partial;
    partial.reserve(dir.size());
    std::size_t pos = 0;
    // Tries each prefix ending before a '/', then the whole path: for "a/b/c" it tries "a", "a/b"
    // and "a/b/c".
    while (pos <= dir.size()) {
        std::size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        partial.assign(dir, 0, next);
        pos = next + 1;
        if (partial.empty() || partial.back() == '/') continue;   // leading or doubled '/'
        if (::mkdir(partial.c_str(), 0777) == 0) continue;
        int err = errno;
        if (err == EEXIST) {
            // mkdir reports EEXIST for any kind of file, so stat checks that the entry really is a
            // directory.
            if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return QX_EEXIST;
        }
        // A parent we may not create but that exists (e.g. "/") is fine.
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // Reports the error of mkdir, not the errno left by the failed stat.
        return errno_status(err);
    }
    return QX_OK;
}

std::vector<std::string> list_wildcard(const std::string& dir, std::string_view pattern)
{
    std::vector<std::string> names;
    // An empty dir lists the working directory; a directory that can't be opened gives an empty
    // list.
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return names;
    std::string pat(pattern);
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(pat.c_str(), e->d_name, 0) == 0) names.emplace_back(name);
    }
    ::closedir(d);
    // readdir order depends on the filesystem; sorting gives the same order on every run.
    std::sort(names.begin(), names.end());
    return names;
}

QxStatus rename_no_replace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return QX_OK;
    int err = errno;
    // Only errors meaning the flag or call is unsupported fall through to the link fallback; any
    // other error, EEXIST included, is returned.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return errno_status(err);

    // The filesystem cannot rename without replacing: a hard link claims the
    // new name atomically (failing when it exists), then the old name goes.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno_status(errno);
    if (S_ISDIR(st.st_mode)) return QX_ERROR_GENERIC;
    if (::link(from.c_str(), to.c_str()) != 0) return errno_status(errno);
    if (::unlink(from.c_str()) != 0) {
        err = errno;
        ::unlink(to.c_str());   // undo, so the file keeps its one old name
        return errno_status(err);
    }
    return QX_OK;
}

QxStatus flush_to_disk(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return errno_status(errno);
    }
    return QX_OK;
}

bool path_exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string find_file_nocase(const std::string& path)
{
    // A path that exists as written, or ends in '/', is returned unchanged, so the directory is
    // scanned only on a miss.
    if (path.empty() || path.back() == '/' || path_exists(path)) return path;
    const auto slash = path.find_last_of('/');
    // For "/x" the directory is "/", not the empty string.
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return path;
    std::string best;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view entry = e->d_name;
        // Among names differing only in case, the byte-wise smallest wins, so the result does not
        // depend on readdir order.
        if (iequal_ascii(entry, name) && (best.empty() || entry < best)) best = entry;
    }
    ::closedir(d);
    if (best.empty()) return path;
    return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + best;
}

QxStatus file_identity(const std::string& path, FileIdentity& out)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_status(errno);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return QX_OK;
}

QxStatus file_identity(int fd, FileIdentity& out)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_status(errno);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return QX_OK;
}

QxStatus last_modification(const std::string& path, std::time_t& out)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_status(errno);
    out = st.st_mtime;
    return QX_OK;
}

int make_temp_file(const std::string& dir, std::string_view prefix, std::string_view suffix,
                   std::string& path_out)
{
    path_out.clear();
    std::string base = dir.empty() ? std::string(".") : dir;
    if (base.back() != '/') base += '/';
    base += prefix;
    // The six 'X' placeholders sit right after the prefix and are overwritten with random
    // characters on each try.
    const std::size_t rand_at = base.size();
    std::string candidate = base + "XXXXXX" + std::string(suffix);

    constexpr int kAttempts = 100;
    for (int i = 0; i < kAttempts; ++i) {
        if (!random_name_chars(candidate.data() + rand_at, 6)) {
            errno = EIO;
            return -1;
        }
        // O_EXCL makes open fail with EEXIST when the name is taken, so a clash leads to another
        // try instead of opening an existing file; mode 0600 leaves the new file to its owner
        // only.
        int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path_out = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    // After 100 taken names the call gives up with EEXIST.
    errno = EEXIST;
    return -1;
}

int open_regular_file(const std::string& path, int flags, unsigned mode)
{
    // O_NONBLOCK keeps open from waiting on a FIFO and O_NOCTTY keeps a terminal from becoming the
    // controlling one; the file type is checked only after opening.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);   // a regular file ignores it anyway
    return fd;
}

QxStatus open_status(int err)
{
    switch (err) {
    case EISDIR: return QX_EISDIR;
    case EINVAL: return QX_EINVAL;
    default: return errno_status(err);
    }
}

std::string open_problem_text(QxStatus s)
{
    switch (s) {
    case QX_OK: return "readable";
    case QX_ENOENT: return "no such file";
    case QX_EACCES: return "permission denied";
    case QX_EISDIR: return "a directory, not a file";
    case QX_EINVAL: return "not a regular file (a FIFO, a device or a socket)";
    case QX_EFBIG: return "too large";
    default: return std::string(qx_status_name(s));
    }
}

QxStatus read_regular_file(const std::string& path, std::size_t max_size, std::string& out)
{
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return open_status(errno);
    FdGuard guard(fd);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // The partial contents are wiped before the string releases them.
            secure_zero(data.data(), data.size());
            return errno_status(err);
        }
        if (n == 0) break;
        // The check comes before append, so data never exceeds max_size: with max_size 10 and
        // reads of 8 and 4 bytes, the second read gives QX_EFBIG.
        if (data.size() + static_cast<std::size_t>(n) > max_size) {
            secure_zero(data.data(), data.size());
            secure_zero(buf, sizeof buf);
            return QX_EFBIG;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    secure_zero(buf, sizeof buf);
    // out is replaced only on success; on failure it keeps its old contents.
    out.swap(data);
    return QX_OK;
}

bool read_file(const std::string& path, std::string& out)
{
    return read_regular_file(path, static_cast<std::size_t>(-1), out) == QX_OK;
}

namespace {

void fill_stamp(const struct stat& st, FileStamp& out)
{
    out.identity.device = static_cast<std::uint64_t>(st.st_dev);
    out.identity.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // Nanoseconds of the modification time are kept too, so two writes in the same second can
    // still differ where the filesystem records them.
    out.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

// Gives the new file the owner and group asked for (-1: leave it), changing
// only what differs, so that a writer may keep a group it is not a member of.
QxStatus give_owner(int fd, std::int64_t owner, std::int64_t group)
{
    if (owner < 0 && group < 0) return QX_OK;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_status(errno);
    const auto keep_uid = static_cast<uid_t>(-1);
    const auto keep_gid = static_cast<gid_t>(-1);
    const uid_t u = owner >= 0 && static_cast<uid_t>(owner) != st.st_uid ? static_cast<uid_t>(owner) : keep_uid;
    const gid_t g = group >= 0 && static_cast<gid_t>(group) != st.st_gid ? static_cast<gid_t>(group) : keep_gid;
    // When both already match, fchown is not called at all, so a no-op needs no privilege.
    if (u == keep_uid && g == keep_gid) return QX_OK;
    return ::fchown(fd, u, g) == 0 ? QX_OK : errno_status(errno);
}

QxStatus write_atomic(const std::string& path, std::string_view data, const ReplaceOptions& options,
                      FileStamp* written)
{
    if (path.empty()) return QX_EINVAL;

    // Replace the file a symbolic link points to, not the link itself.
    std::string target = path;
    struct stat lst {};
    // A link is resolved only with follow_link set; if realpath fails, the link path itself is
    // replaced.
    if (options.follow_link && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved) {
            target = resolved;
            std::free(resolved);
        }
    }

    const std::string dir = parent_dir(target);
    std::string tmp;
    // The temporary name is ".<base>.XXXXXX.tmp" in the target's own directory, so rename stays
    // within one filesystem.
    std::string prefix = ".";
    prefix += base_name(target);
    prefix += '.';
    int fd = make_temp_file(dir, prefix, ".tmp", tmp);
    if (fd < 0) return errno_status(errno);
    FdGuard guard(fd);

    QxStatus st = QX_OK;
    if (!write_all(fd, data.data(), data.size())) st = errno_status(errno);
    // Owner before mode: a change of owner clears the set-id bits.
    if (st == QX_OK) st = give_owner(fd, options.owner, options.group);
    if (st == QX_OK && ::fchmod(fd, static_cast<mode_t>(options.mode & 07777)) != 0) st = errno_status(errno);
    if (st == QX_OK) st = flush_to_disk(fd);
    if (st == QX_OK && written) {
        struct stat fst {};
        // The stamp is taken from the open temporary file after fsync; rename keeps its device and
        // inode, so it describes the file that ends up at target.
        if (::fstat(fd, &fst) == 0)
            fill_stamp(fst, *written);
        else
            st = errno_status(errno);
    }
    // A failing close also fails the write, but an earlier error is kept.
    if (guard.close() != 0 && st == QX_OK) st = errno_status(errno);
    // rename replaces target in one step, so readers see either the old file or the whole new one.
    if (st == QX_OK && ::rename(tmp.c_str(), target.c_str()) != 0) st = errno_status(errno);
    // On any failure the temporary file is removed; rename is the last step, so target is
    // untouched.
    if (st != QX_OK) {
        ::unlink(tmp.c_str());
        return st;
    }
    // A failed directory sync is not reported; the contents were already flushed before rename.
    flush_directory(dir);
    return QX_OK;
}

}  // namespace

namespace {

ReplaceOptions with_mode(unsigned mode)
{
    ReplaceOptions o;
    o.mode = mode;
    return o;
}

}  // namespace

QxStatus write_file_atomic(const std::string& path, std::string_view data, unsigned mode)
{
    return write_atomic(path, data, with_mode(mode), nullptr);
}

QxStatus write_file_atomic(const std::string& path, std::string_view data, unsigned mode,
                           FileStamp& written)
{
    return write_atomic(path, data, with_mode(mode), &written);
}

QxStatus write_file_atomic(const std::string& path, std::string_view data, const ReplaceOptions& options,
                           FileStamp* written)
{
    return write_atomic(path, data, options, written);
}

QxStatus file_stamp(const std::string& path, FileStamp& out)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_status(errno);
    fill_stamp(st, out);
    return QX_OK;
}

QxStatus file_stamp(int fd, FileStamp& out)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_status(errno);
    fill_stamp(st, out);
    return QX_OK;
}

void secure_zero(void* p, std::size_t n)
{
    // Null or zero length is a no-op; the library's zeroize is used so the wipe is not optimised
    // away.
    if (p && n) mbedtls_platform_zeroize(p, n);
}

bool write_all(int fd, const void* data, std::size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes ends the loop with false instead of retrying forever.
        if (w == 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace qx
