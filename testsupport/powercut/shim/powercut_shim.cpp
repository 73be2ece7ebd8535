// The power-cut layer's preloaded library. Loaded with LD_PRELOAD into a
// process, it passes every file call on unchanged and, for the files below
// the directory named by TAQ_POWERCUT_DIR, appends to the journal named by
// TAQ_POWERCUT_JOURNAL what the call changed: names created, renamed and
// removed, data written, sizes set, and what each sync made durable (the
// bytes of the ranges written since the file's last sync, read back from the
// file; the entries of a synced directory). The rebuild then keeps only what
// was synced.
//
// The process that creates the journal first records the watched tree as it
// is (the "base" the run starts from); later processes append.
//
// It is plain C++ on libc, built without sanitizers, and calls the next
// definition of each function (dlsym RTLD_NEXT), so it also works under a
// program that carries its own interceptors. Writes through stdio buffers
// are not seen: a file opened with fopen or fdopen for writing is marked, and
// its sync records the whole file.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "journal.h"

using powercut::RecordBuilder;
using powercut::RecordType;

namespace {

// Looks up the definition of name that comes after this library in symbol search order, so each
// wrapper reaches the C library (or another interceptor loaded later) and never calls itself.
template <class F>
F next_fn(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Declares a function-local static pointer named real, resolved with next_fn on the first call
// only, so the lookup is paid once per wrapper; its type is built from the listed parameters, e.g.
// REAL(int, unlink, const char*) gives int (*real)(const char*).
#define REAL(ret, name, ...)                                                     \
    static ret (*real)(__VA_ARGS__) = next_fn<ret (*)(__VA_ARGS__)>(#name)

using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// State of one inode since its last recorded sync, keyed by device and inode rather than by path,
// so renames and extra links share it; record_file_sync reads dirty and low and then resets both.
struct InodeState {
    // Half-open byte ranges [start, end) written since the last sync; add_range keeps them
    // non-overlapping and non-touching, so writes covering 0..10 and then 10..20 leave the single
    // entry 0 -> 20.
    std::map<std::uint64_t, std::uint64_t> dirty;  // start -> end, merged
    // note_size lowers this with min for every size set, so after several truncations it holds the
    // smallest one; the sync record carries it and resets it to kNoTruncate.
    std::uint64_t low = powercut::kNoTruncate;     // lowest size set since the last sync
    // Set by tracked_fopen and fdopen; while set, a sync records the whole file from offset 0 to
    // its current size instead of the dirty ranges, since buffered stdio writes are not seen one
    // by one.
    bool untracked = false;                         // written through stdio
    // Set by watched_fd, tracked_open and tracked_fopen; record_sync_all reopens the inode through
    // it, so an inode with an empty path is skipped there.
    std::string path;                               // last known absolute path
};

// Cached per descriptor number: the inode it was last seen on and whether that lay below the root;
// watched_fd trusts the entry only while the number still names the same inode.
struct FdSeen {
    Key key;
    bool watched;
};

// The layer's single state, made once by make_shim; inodes, fds and journal are used by callers
// that hold lock through a Guard.
struct Shim {
    // Canonical absolute path from realpath; relative() compares other paths against it as a
    // prefix.
    std::string root;
    // Journal descriptor opened for append, or -1 once emit finds it no longer names the journal;
    // at -1 no record is written again for the rest of the process.
    int journal = -1;
    // Device and inode of the journal file, checked by emit before every record.
    Key journal_key;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // An ordered map, so record_sync_all visits inodes in key order.
    std::map<Key, InodeState> inodes;
    std::unordered_map<int, FdSeen> fds;
};

// Set while the layer itself is running on this thread: Guard then gives a null shim and
// tracked_data and the sync wrappers pass straight on, so a call made from inside never tries to
// take the non-recursive lock this thread already holds.
thread_local bool in_shim = false;

// Goes to the next write directly, not through this library's own write wrapper, so journal
// records and messages are neither journalled nor locked.
ssize_t raw_write(int fd, const void* p, size_t n)
{
    REAL(ssize_t, write, int, const void*, size_t);
    return real(fd, p, n);
}

// Same for open: reaches the next open, passing mode as its variadic argument.
int raw_open(const char* path, int flags, mode_t mode)
{
    REAL(int, open, const char*, int, ...);
    return real(path, flags, mode);
}

Key key_of(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Cleans an absolute path by its text alone, without following symlinks: empty and "." parts are
// dropped and ".." removes the part before it, never going above the root. Example:
// "/a//b/./c/../d" collects a, b, c, pops c at "..", then adds d, giving "/a/b/d"; "/.." gives
// "/".
std::string normalize(const std::string& abs)
{
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound includes size so the part after the last slash is handled; i = j + 1 then steps
    // past the slash, ending the loop once j reached the end.
    while (i <= abs.size()) {
        std::size_t j = abs.find('/', i);
        if (j == std::string::npos) j = abs.size();
        std::string part = abs.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The kernel's current path for the descriptor, read from its /proc/self/fd link; empty when
// readlink fails, and at most 4095 bytes.
std::string fd_path(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// Resolves path the way an *at call would, against the working directory or against the directory
// dirfd names, then normalizes it; an empty result from any failed step makes callers treat the
// path as outside the watched tree and just make the call.
std::string absolute_at(int dirfd, const char* path)
{
    if (!path) return {};
    if (path[0] == '/') return normalize(path);
    std::string base;
    if (dirfd == AT_FDCWD) {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) return {};
        base = buf;
    } else {
        base = fd_path(dirfd);
        if (base.empty()) return {};
    }
    return normalize(base + "/" + path);
}

// The path relative to the watched directory, or false when outside it.
bool relative(const Shim& s, const std::string& abs, std::string& rel)
{
    // The root itself maps to the empty relative path, which is also what scan_base uses for it.
    if (abs == s.root) {
        rel.clear();
        return true;
    }
    // The character after the prefix must be '/': with root "/tmp/w", "/tmp/w/a/b" gives "a/b" but
    // "/tmp/wx" is outside.
    if (abs.size() > s.root.size() && abs.compare(0, s.root.size(), s.root) == 0 &&
        abs[s.root.size()] == '/') {
        rel = abs.substr(s.root.size() + 1);
        return true;
    }
    return false;
}

// A path for a record: relative when inside, absolute (leading '/') when not.
std::string record_path(const Shim& s, const std::string& abs)
{
    // Lets rename and link records name an end outside the tree: such a path keeps its leading
    // '/', which a relative one never has.
    std::string rel;
    return relative(s, abs, rel) ? rel : abs;
}

void emit(Shim& s, RecordBuilder& b)
{
    // A program that closed the journal's descriptor may have reused its
    // number for a file of its own: never write there.
    struct stat st;
    // Checked before every record with fstat and a key compare; when it fails journal becomes -1,
    // so the message is printed once and every later emit returns at the first test.
    if (s.journal < 0 || fstat(s.journal, &st) != 0 || key_of(st) != s.journal_key) {
        if (s.journal >= 0) {
            static const char msg[] = "powercut: the journal's descriptor was closed; journalling stops\n";
            (void)!raw_write(2, msg, sizeof msg - 1);
        }
        s.journal = -1;
        return;
    }
    // finish gives the complete encoded record, written below in one call.
    const std::vector<std::uint8_t>& v = b.finish();
    // One write per record: a kill leaves whole records and at most one
    // partial tail, which the reader ignores.
    (void)!raw_write(s.journal, v.data(), v.size());
}

// Writes one base record per regular file or directory, depth first, each directory before its
// contents and siblings in sorted name order, so the same tree always gives the same base. lstat
// means symlinks are neither followed nor recorded; the root itself is recorded with the empty
// path.
void scan_base(Shim& s, const std::string& abs, const std::string& rel)
{
    struct stat st;
    if (lstat(abs.c_str(), &st) != 0) return;
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) return;
    RecordBuilder b(RecordType::base);
    b.u8(dir ? powercut::kKindDir : powercut::kKindFile).u64(st.st_dev).u64(st.st_ino).str(rel);
    emit(s, b);
    if (!dir) return;
    DIR* d = opendir(abs.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    // Example: root "/w" holding "a/x": records "", then "a" for "/w/a", then "a/x" for "/w/a/x".
    for (const std::string& n : names) scan_base(s, abs + "/" + n, rel.empty() ? n : rel + "/" + n);
}

// Returns null, leaving the layer off, when either variable is unset or empty, when the directory
// does not exist, when the journal path lies inside it, or when the journal cannot be opened or
// stat'ed.
Shim* make_shim()
{
    const char* dir = getenv("TAQ_POWERCUT_DIR");
    const char* journal = getenv("TAQ_POWERCUT_JOURNAL");
    if (!dir || !*dir || !journal || !*journal) return nullptr;
    char* real_dir = realpath(dir, nullptr);
    if (!real_dir) {
        static const char msg[] = "powercut: the watched directory does not exist; nothing is journalled\n";
        (void)!raw_write(2, msg, sizeof msg - 1);
        return nullptr;
    }
    auto* s = new Shim;
    s->root = real_dir;
    free(real_dir);
    std::string rel;
    // The journal path is made absolute against the starting working directory and checked with
    // relative() against the canonical root; a journal below the root is refused.
    const std::string jabs = absolute_at(AT_FDCWD, journal);
    if (relative(*s, jabs, rel)) {
        static const char msg[] = "powercut: the journal must be outside the watched directory\n";
        (void)!raw_write(2, msg, sizeof msg - 1);
        delete s;
        return nullptr;
    }
    // O_EXCL lets only one process create the journal, so among processes starting together
    // exactly one sees made true and writes the base.
    int fd = raw_open(journal, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool made = fd >= 0;
    // EEXIST means another process made the journal first: open it for appending without creating
    // it, and without scanning the base.
    if (!made && errno == EEXIST) fd = raw_open(journal, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        delete s;
        return nullptr;
    }
    // Out of the way of the low numbers a program uses.
    s->journal = fcntl(fd, F_DUPFD_CLOEXEC, 700);
    if (s->journal < 0) s->journal = fd;
    else close(fd);
    // Taken from the original descriptor; the duplicate refers to the same file, so emit's check
    // matches.
    s->journal_key = key_of(st);
    if (made) scan_base(*s, s->root, "");
    return s;
}

// A function-local static, so make_shim runs once even when several threads call here first.
Shim* shim()
{
    // Made once, on the first call, and kept to the end of the process:
    // files are written until the very last instant.
    static Shim* s = make_shim();
    return s;
}

// Set up when the library is loaded, before the program can change its
// working directory: relative paths in the variables are the starting one's.
__attribute__((constructor)) void set_up_at_load()
{
    // Any intercepted call made while the layer is being set up sees in_shim and passes straight
    // on instead of waiting for setup to finish.
    in_shim = true;
    Shim* s = shim();
    in_shim = false;
    if (!s) return;
    // A fork while another thread holds the lock would leave the child's
    // copy locked for ever: the forking thread takes it across the fork.
    pthread_atfork([] { pthread_mutex_lock(&shim()->lock); }, [] { pthread_mutex_unlock(&shim()->lock); },
                   [] { pthread_mutex_unlock(&shim()->lock); });
}

// Takes the layer's lock and marks the thread as inside the layer; a null
// shim (the layer is off, or the call came from inside it) means pass on.
class Guard {
public:
    // A nested call on the same thread returns with s_ null: it neither locks nor later clears
    // in_shim, which stays owned by the outer Guard.
    Guard()
    {
        if (in_shim) return;
        in_shim = true;  // also while the layer is first set up
        s_ = shim();
        // The layer is off: the flag is dropped again so later calls on this thread still check.
        if (!s_) {
            in_shim = false;
            return;
        }
        pthread_mutex_lock(&s_->lock);
    }
    // Only a Guard that took the lock releases it and clears in_shim.
    ~Guard()
    {
        if (!s_) return;
        pthread_mutex_unlock(&s_->lock);
        in_shim = false;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Shim* get() const { return s_; }

private:
    Shim* s_ = nullptr;
};

// Whether an open descriptor is a regular file or directory below the
// watched directory; st receives its status.
bool watched_fd(Shim& s, int fd, struct stat& st)
{
    // fstat comes first, so even a cached descriptor is checked against the inode it names now;
    // other file types return false without touching the cache.
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
    const Key k = key_of(st);
    auto it = s.fds.find(fd);
    // A cache hit needs the same number and the same inode; a reused number on a new file falls
    // through and is looked up by path again.
    if (it != s.fds.end() && it->second.key == k) return it->second.watched;
    const std::string abs = fd_path(fd);
    std::string rel;
    const bool w = !abs.empty() && relative(s, abs, rel);
    s.fds[fd] = FdSeen{k, w};
    // Records the path for record_sync_all, which has no descriptor of its own.
    if (w) s.inodes[k].path = abs;
    return w;
}

// Example: dirty {0 -> 10, 20 -> 30}, adding offset 8 length 14 (8..22): upper_bound(8) finds 20
// -> 30; the entry before it ends at 10 >= 8, so merging starts there; 0 -> 10 widens start to 0,
// 20 -> 30 (20 <= 22) widens end to 30; both are erased and 0 -> 30 is inserted.
void add_range(InodeState& in, std::uint64_t off, std::uint64_t len)
{
    std::uint64_t start = off, end = off + len;
    // The first range starting after start; the one before it may still reach start and must join
    // the merge.
    auto it = in.dirty.upper_bound(start);
    if (it != in.dirty.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) it = prev;
    }
    // The test is <= so a range that begins exactly where the new one ends is merged as well.
    while (it != in.dirty.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = in.dirty.erase(it);
    }
    in.dirty[start] = end;
}

// Records data now durable: the ranges written since the last sync (the
// whole file for one written through stdio), read back from fd.
void record_file_sync(Shim& s, int fd, const struct stat& st)
{
    // Ranges are clipped to the size at the sync: those starting at or past it are dropped, others
    // end at min(end, size). Example: size 100, dirty {40 -> 150, 120 -> 130} gives just 40 ->
    // 100.
    InodeState& in = s.inodes[key_of(st)];
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::map<std::uint64_t, std::uint64_t> ranges;
    if (in.untracked) {
        if (size) ranges[0] = size;
    } else {
        for (const auto& [a, b] : in.dirty) {
            if (a < size) ranges[a] = std::min(b, size);
        }
    }
    // The descriptor may be write-only: read through a second one.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // Opening the /proc/self/fd link makes a new open of the same file with its own read access;
    // the record holds the bytes as the file has them now, not as they were written.
    const int rfd = raw_open(link, O_RDONLY | O_CLOEXEC, 0);
    // Without the second descriptor pread goes through fd itself; if that read fails the range is
    // kept with no bytes.
    const int from = rfd >= 0 ? rfd : fd;
    RecordBuilder rec(RecordType::sync_file);
    rec.u64(st.st_dev).u64(st.st_ino).u64(size).u64(in.low).u32(static_cast<std::uint32_t>(ranges.size()));
    for (const auto& [a, b] : ranges) {
        rec.u64(a);
        // reserve_bytes takes room for the whole range; the loop fills it until done, end of file
        // or an error, and shrink_last cuts the range to the count read, so a file that shrank
        // meanwhile gives a shorter range.
        std::uint8_t* dst = rec.reserve_bytes(b - a);
        std::size_t got = 0;
        while (got < b - a) {
            const ssize_t n = pread(from, dst + got, b - a - got, static_cast<off_t>(a + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        rec.shrink_last(got);
    }
    if (rfd >= 0) close(rfd);
    emit(s, rec);
    // Everything up to now is durable, so the next sync starts from an empty set of ranges.
    in.dirty.clear();
    in.low = powercut::kNoTruncate;
}

// Lists the directory as it stands at the sync: each regular file and subdirectory entry with its
// device and inode, in readdir order; symlinks, other types and entries whose fstatat fails are
// left out.
void record_dir_sync(Shim& s, const std::string& abs, const struct stat& st)
{
    DIR* d = opendir(abs.c_str());
    if (!d) return;
    struct Entry {
        std::string name;
        std::uint8_t kind;
        struct stat st;
    };
    std::vector<Entry> entries;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat est;
        if (fstatat(dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(est.st_mode)) entries.push_back({e->d_name, powercut::kKindFile, est});
        else if (S_ISDIR(est.st_mode)) entries.push_back({e->d_name, powercut::kKindDir, est});
    }
    closedir(d);
    RecordBuilder rec(RecordType::sync_dir);
    // The directory's path is relative when inside the watched tree; entry names are plain names
    // within it.
    rec.u64(st.st_dev).u64(st.st_ino).str(record_path(s, abs)).u32(static_cast<std::uint32_t>(entries.size()));
    for (const Entry& e : entries) rec.str(e.name).u8(e.kind).u64(e.st.st_dev).u64(e.st.st_ino);
    emit(s, rec);
}

// fsync and fdatasync of a directory record its entries; of a regular file, its data; a descriptor
// outside the tree records nothing.
void record_sync_fd(Shim& s, int fd)
{
    struct stat st;
    if (!watched_fd(s, fd, st)) return;
    if (S_ISDIR(st.st_mode)) record_dir_sync(s, fd_path(fd), st);
    else record_file_sync(s, fd, st);
}

// sync and syncfs: every file with unsynced data, then every directory.
void record_sync_all(Shim& s)
{
    // Only inodes with data, a set size or stdio use since their last sync are recorded.
    for (auto& [k, in] : s.inodes) {
        if (in.dirty.empty() && in.low == powercut::kNoTruncate && !in.untracked) continue;
        if (in.path.empty()) continue;
        const int fd = raw_open(in.path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) continue;
        struct stat st;
        // Reopened by its last known path and recorded only if that path still names the same
        // inode, so a file renamed away, removed or replaced since is skipped.
        if (fstat(fd, &st) == 0 && key_of(st) == k) record_file_sync(s, fd, st);
        close(fd);
    }
    // A breadth-first walk from the root recording every directory; subdirectories are found from
    // d_type alone.
    std::vector<std::string> dirs{s.root};
    // Indexed rather than iterated, because push_back may move the vector's storage while it is
    // walked.
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        struct stat st;
        if (lstat(dirs[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        record_dir_sync(s, dirs[i], st);
        if (DIR* d = opendir(dirs[i].c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    dirs.push_back(dirs[i] + "/" + e->d_name);
            }
            closedir(d);
        }
    }
}

// The write record carries the data itself; the range then joins the dirty set so the next sync
// reads it back.
void note_write(Shim& s, int fd, const struct stat& st, std::uint64_t off, const void* data, std::size_t n)
{
    InodeState& in = s.inodes[key_of(st)];
    RecordBuilder rec(RecordType::write);
    rec.u64(st.st_dev).u64(st.st_ino).u64(off).bytes(data, n);
    emit(s, rec);
    add_range(in, off, n);
    // A descriptor opened O_SYNC or O_DSYNC makes the write durable when it returns, so a sync
    // record follows at once, built from a fresh fstat so its size includes the write.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & (O_SYNC | O_DSYNC))) {
        struct stat now;
        if (fstat(fd, &now) == 0) record_file_sync(s, fd, now);
    }
}

void note_size(Shim& s, const struct stat& before, std::uint64_t size)
{
    // Only device and inode of before are used, so the key matches even though the size changed.
    InodeState& in = s.inodes[key_of(before)];
    RecordBuilder rec(RecordType::truncate);
    rec.u64(before.st_dev).u64(before.st_ino).u64(size);
    emit(s, rec);
    in.low = std::min(in.low, size);
}

// Copies the first n bytes across the buffers, n being the count the call reported, so a partial
// write keeps only the prefix that went out. Example: lengths 4 and 6 with n = 7 take 4 bytes,
// then 3.
std::vector<std::uint8_t> gather(const struct iovec* iov, int cnt, std::size_t n)
{
    std::vector<std::uint8_t> buf;
    buf.reserve(n);
    for (int i = 0; i < cnt && buf.size() < n; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
        const std::size_t take = std::min(iov[i].iov_len, n - buf.size());
        buf.insert(buf.end(), p, p + take);
    }
    return buf;
}

// Opening with O_CREAT or O_TRUNC below the watched directory: a new file
// or a cut one.
template <class Call>
int tracked_open(int dirfd, const char* path, int flags, Call call)
{
    // Only opens that can make or cut a file are tracked; O_TMPFILE contains more than one flag
    // bit, so the whole mask is compared, and such an unnamed file passes untracked.
    if ((flags & (O_CREAT | O_TRUNC)) == 0 || (flags & O_TMPFILE) == O_TMPFILE) return call();
    Guard g;
    Shim* s = g.get();
    std::string abs, rel;
    if (!s || (abs = absolute_at(dirfd, path)).empty() || !relative(*s, abs, rel)) return call();
    struct stat before;
    // Taken before the call: whether the name existed, and which inode it named, decides below
    // between a new file and a cut one.
    const bool existed = lstat(abs.c_str(), &before) == 0;
    const int fd = call();
    // The lstat, fstat and emit calls after the open may change errno, so the open's own value is
    // put back before returning.
    const int saved = errno;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The descriptor is cached as watched right away, so writes through it skip the path
        // lookup in watched_fd.
        s->fds[fd] = FdSeen{key_of(st), true};
        // A name that did not exist, or that now names another inode, is a creation; a fresh
        // InodeState drops any state left from an earlier inode with the same number.
        if (!existed || key_of(before) != key_of(st)) {
            RecordBuilder rec(RecordType::create);
            rec.u64(st.st_dev).u64(st.st_ino).str(rel);
            emit(*s, rec);
            s->inodes[key_of(st)] = InodeState{};
        } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
            note_size(*s, st, 0);
        }
        s->inodes[key_of(st)].path = abs;
    }
    errno = saved;
    return fd;
}

// Any of 'w', 'a' or '+' lets the stream write: "rb" passes untracked, "r+" is tracked.
bool writes_stdio(const char* mode) { return mode && (strpbrk(mode, "wa+") != nullptr); }

// Like tracked_open, but every writable stream also marks the inode untracked, in memory and in
// the journal, because its data reaches the file through stdio buffers the layer does not see;
// only a mode with 'w' counts as cutting an existing file.
FILE* tracked_fopen(const char* path, const char* mode, FILE* (*call)(const char*, const char*))
{
    if (!writes_stdio(mode)) return call(path, mode);
    Guard g;
    Shim* s = g.get();
    std::string abs, rel;
    if (!s || (abs = absolute_at(AT_FDCWD, path)).empty() || !relative(*s, abs, rel)) return call(path, mode);
    struct stat before;
    const bool existed = lstat(abs.c_str(), &before) == 0;
    FILE* f = call(path, mode);
    const int saved = errno;
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        const Key k = key_of(st);
        s->fds[fileno(f)] = FdSeen{k, true};
        if (!existed || key_of(before) != k) {
            RecordBuilder rec(RecordType::create);
            rec.u64(st.st_dev).u64(st.st_ino).str(rel);
            emit(*s, rec);
            s->inodes[k] = InodeState{};
        } else if (strchr(mode, 'w')) {
            note_size(*s, st, 0);
        }
        InodeState& in = s->inodes[k];
        in.path = abs;
        in.untracked = true;
        RecordBuilder rec(RecordType::untracked);
        rec.u64(st.st_dev).u64(st.st_ino);
        emit(*s, rec);
    }
    errno = saved;
    return f;
}

// Before a name is removed or replaced: the inode it names and whether that
// was its last name.
struct Named {
    std::uint64_t dev = 0, ino = 0;
    bool last = false;
};

// last is true for a directory or for a file with at most one link, so the name being removed or
// replaced is the inode's last.
Named named(const std::string& abs)
{
    struct stat st;
    if (lstat(abs.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            S_ISDIR(st.st_mode) || st.st_nlink <= 1};
}

// Recorded when either end is inside the tree, so moves into and out of it are seen; the end
// outside is written as an absolute path.
template <class Call>
int tracked_rename(int olddir, const char* from, int newdir, const char* to, unsigned flags, Call call)
{
    Guard g;
    Shim* s = g.get();
    std::string rel;
    const std::string a = s ? absolute_at(olddir, from) : std::string();
    const std::string b = s ? absolute_at(newdir, to) : std::string();
    if (!s || a.empty() || b.empty() || (!relative(*s, a, rel) && !relative(*s, b, rel))) return call();
    // Taken before the call, since afterwards the target name names the moved inode; an exchange
    // replaces nothing, both inodes keep a name.
    const Named replaced = (flags & RENAME_EXCHANGE) ? Named{} : named(b);
    const int r = call();
    const int saved = errno;
    if (r == 0) {
        RecordBuilder rec(RecordType::rename);
        rec.str(record_path(*s, a)).str(record_path(*s, b)).u32(flags);
        rec.u64(replaced.dev).u64(replaced.ino).u8(replaced.last ? 1 : 0);
        emit(*s, rec);
    }
    errno = saved;
    return r;
}

// Serves unlink, unlinkat and rmdir alike; the inode is looked up before the call because the name
// is gone after it.
template <class Call>
int tracked_remove(int dirfd, const char* path, Call call)
{
    Guard g;
    Shim* s = g.get();
    std::string abs, rel;
    if (!s || (abs = absolute_at(dirfd, path)).empty() || !relative(*s, abs, rel)) return call();
    const Named gone = named(abs);
    const int r = call();
    const int saved = errno;
    if (r == 0) {
        RecordBuilder rec(RecordType::unlink);
        // The flags of unlinkat are not recorded; a directory is still told apart through named(),
        // which marks it as the last name.
        rec.str(rel).u64(gone.dev).u64(gone.ino).u8(gone.last ? 1 : 0);
        emit(*s, rec);
    }
    errno = saved;
    return r;
}

// After a successful mkdir, lstat of the same path gives the new directory's inode for the record.
template <class Call>
int tracked_mkdir(int dirfd, const char* path, Call call)
{
    Guard g;
    Shim* s = g.get();
    std::string abs, rel;
    if (!s || (abs = absolute_at(dirfd, path)).empty() || !relative(*s, abs, rel)) return call();
    const int r = call();
    const int saved = errno;
    struct stat st;
    if (r == 0 && lstat(abs.c_str(), &st) == 0) {
        RecordBuilder rec(RecordType::make_dir);
        rec.u64(st.st_dev).u64(st.st_ino).str(rel);
        emit(*s, rec);
    }
    errno = saved;
    return r;
}

// Recorded only when the new name is inside the tree; the existing name may be outside and is then
// written absolute.
template <class Call>
int tracked_link(int olddir, const char* from, int newdir, const char* to, Call call)
{
    Guard g;
    Shim* s = g.get();
    std::string rel;
    const std::string a = s ? absolute_at(olddir, from) : std::string();
    const std::string b = s ? absolute_at(newdir, to) : std::string();
    if (!s || a.empty() || b.empty() || !relative(*s, b, rel)) return call();
    const int r = call();
    const int saved = errno;
    if (r == 0) {
        RecordBuilder rec(RecordType::link);
        rec.str(record_path(*s, a)).str(rel);
        emit(*s, rec);
    }
    errno = saved;
    return r;
}

// A data call on a descriptor: the real call under the lock when the file
// is watched, so the journal's order is the files' order; note records what
// a successful call changed (given the call's result).
template <class Call, class Note>
ssize_t tracked_data(int fd, Call call, Note note)
{
    // Pipes and sockets pass without the lock: a write to them may block.
    struct stat pre;
    if (in_shim || fstat(fd, &pre) != 0 || !S_ISREG(pre.st_mode)) return call();
    Guard g;
    Shim* s = g.get();
    struct stat st;
    if (!s || !watched_fd(*s, fd, st) || !S_ISREG(st.st_mode)) return call();
    const ssize_t r = call();
    const int saved = errno;
    // Only a positive result is noted: a failed call or a zero-byte write records nothing.
    // ftruncate and fallocate map their 0 to 1 to pass this test.
    if (r > 0) note(*s, st, r);
    errno = saved;
    return r;
}

// The mode is read only when the flags say the caller passed one; reading a variadic argument that
// was not passed gives an undefined value.
mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The file position, read without moving it.
std::uint64_t current_offset(int fd) { return static_cast<std::uint64_t>(lseek(fd, 0, SEEK_CUR)); }

}  // namespace

extern "C" {

// ---- opening ---------------------------------------------------------------

#define OPEN_FN(name)                                                                         \
    int name(const char* path, int flags, ...)                                                \
    {                                                                                         \
        REAL(int, name, const char*, int, ...);                                               \
        va_list ap;                                                                           \
        va_start(ap, flags);                                                                  \
        const mode_t mode = mode_arg(flags, ap);                                              \
        va_end(ap);                                                                           \
        return tracked_open(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); }); \
    }
// Each open wrapper fetches the mode before tracked_open, then forwards it to the real call in a
// lambda so the call happens inside tracked_open's checks.
#define OPENAT_FN(name)                                                                      \
    int name(int dirfd, const char* path, int flags, ...)                                    \
    {                                                                                        \
        REAL(int, name, int, const char*, int, ...);                                         \
        va_list ap;                                                                          \
        va_start(ap, flags);                                                                 \
        const mode_t mode = mode_arg(flags, ap);                                             \
        va_end(ap);                                                                          \
        return tracked_open(dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); }); \
    }
// open64 and openat64 are separate symbols and each is wrapped.
OPEN_FN(open)
OPEN_FN(open64)
OPENAT_FN(openat)
OPENAT_FN(openat64)

int __open_2(const char* path, int flags)
{
    // The fortified entry points take no mode argument, so none is forwarded.
    REAL(int, __open_2, const char*, int);
    return tracked_open(AT_FDCWD, path, flags, [&] { return real(path, flags); });
}
int __open64_2(const char* path, int flags)
{
    REAL(int, __open64_2, const char*, int);
    return tracked_open(AT_FDCWD, path, flags, [&] { return real(path, flags); });
}
int __openat_2(int dirfd, const char* path, int flags)
{
    REAL(int, __openat_2, int, const char*, int);
    return tracked_open(dirfd, path, flags, [&] { return real(dirfd, path, flags); });
}
int __openat64_2(int dirfd, const char* path, int flags)
{
    REAL(int, __openat64_2, int, const char*, int);
    return tracked_open(dirfd, path, flags, [&] { return real(dirfd, path, flags); });
}
int creat(const char* path, mode_t mode)
{
    REAL(int, creat, const char*, mode_t);
    // The flags given to tracked_open are the ones creat implies, so it is tracked like the
    // matching open.
    return tracked_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, [&] { return real(path, mode); });
}
int creat64(const char* path, mode_t mode)
{
    REAL(int, creat64, const char*, mode_t);
    return tracked_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, [&] { return real(path, mode); });
}

FILE* fopen(const char* path, const char* mode)
{
    REAL(FILE*, fopen, const char*, const char*);
    return tracked_fopen(path, mode, real);
}
FILE* fopen64(const char* path, const char* mode)
{
    REAL(FILE*, fopen64, const char*, const char*);
    return tracked_fopen(path, mode, real);
}
// The descriptor already exists, so the real call comes first and no creation is recorded; a
// writable stream on a watched regular file marks its inode untracked.
FILE* fdopen(int fd, const char* mode)
{
    REAL(FILE*, fdopen, int, const char*);
    FILE* f = real(fd, mode);
    if (!f || !writes_stdio(mode)) return f;
    const int saved = errno;
    Guard g;
    struct stat st;
    if (Shim* s = g.get(); s && watched_fd(*s, fd, st) && S_ISREG(st.st_mode)) {
        s->inodes[key_of(st)].untracked = true;
        RecordBuilder rec(RecordType::untracked);
        rec.u64(st.st_dev).u64(st.st_ino);
        emit(*s, rec);
    }
    errno = saved;
    return f;
}

// ---- data ------------------------------------------------------------------

ssize_t write(int fd, const void* buf, size_t n)
{
    // before is read inside the call lambda, under the lock, just before the write, so no other
    // tracked call moves the position in between.
    REAL(ssize_t, write, int, const void*, size_t);
    std::uint64_t before = 0;
    return tracked_data(
        fd,
        [&] {
            before = current_offset(fd);
            return real(fd, buf, n);
        },
        [&](Shim& s, const struct stat& st, ssize_t r) {
            // With O_APPEND the data went to the end, wherever that was.
            const std::uint64_t off = (fcntl(fd, F_GETFL) & O_APPEND) ? current_offset(fd) - static_cast<std::uint64_t>(r) : before;
            note_write(s, fd, st, off, buf, static_cast<std::size_t>(r));
        });
}

// The offset is given explicitly and the file position is neither used nor moved.
#define PWRITE_FN(name, off_type)                                                         \
    ssize_t name(int fd, const void* buf, size_t n, off_type off)                         \
    {                                                                                     \
        REAL(ssize_t, name, int, const void*, size_t, off_type);                          \
        return tracked_data(                                                              \
            fd, [&] { return real(fd, buf, n, off); },                                    \
            [&](Shim& s, const struct stat& st, ssize_t r) {                              \
                note_write(s, fd, st, static_cast<std::uint64_t>(off), buf, static_cast<std::size_t>(r)); \
            });                                                                           \
    }
PWRITE_FN(pwrite, off_t)
PWRITE_FN(pwrite64, off64_t)

ssize_t writev(int fd, const struct iovec* iov, int cnt)
{
    // Same offset handling as write; the bytes are first gathered from the buffers into one block
    // for the record.
    REAL(ssize_t, writev, int, const struct iovec*, int);
    std::uint64_t before = 0;
    return tracked_data(
        fd,
        [&] {
            before = current_offset(fd);
            return real(fd, iov, cnt);
        },
        [&](Shim& s, const struct stat& st, ssize_t r) {
            const std::uint64_t off = (fcntl(fd, F_GETFL) & O_APPEND) ? current_offset(fd) - static_cast<std::uint64_t>(r) : before;
            const std::vector<std::uint8_t> data = gather(iov, cnt, static_cast<std::size_t>(r));
            note_write(s, fd, st, off, data.data(), data.size());
        });
}

#define PWRITEV_FN(name, off_type)                                                        \
    ssize_t name(int fd, const struct iovec* iov, int cnt, off_type off)                  \
    {                                                                                     \
        REAL(ssize_t, name, int, const struct iovec*, int, off_type);                     \
        return tracked_data(                                                              \
            fd, [&] { return real(fd, iov, cnt, off); },                                  \
            [&](Shim& s, const struct stat& st, ssize_t r) {                              \
                const std::vector<std::uint8_t> data = gather(iov, cnt, static_cast<std::size_t>(r)); \
                note_write(s, fd, st, static_cast<std::uint64_t>(off), data.data(), data.size()); \
            });                                                                           \
    }
PWRITEV_FN(pwritev, off_t)
PWRITEV_FN(pwritev64, off64_t)

ssize_t pwritev2(int fd, const struct iovec* iov, int cnt, off_t off, int flags)
{
    REAL(ssize_t, pwritev2, int, const struct iovec*, int, off_t, int);
    std::uint64_t before = 0;
    return tracked_data(
        fd,
        [&] {
            // An offset of -1 means the current position is used and advanced, so it is read
            // before the call.
            before = off == -1 ? current_offset(fd) : static_cast<std::uint64_t>(off);
            return real(fd, iov, cnt, off, flags);
        },
        [&](Shim& s, const struct stat& st, ssize_t r) {
            const std::vector<std::uint8_t> data = gather(iov, cnt, static_cast<std::size_t>(r));
            note_write(s, fd, st, before, data.data(), data.size());
        });
}

// tracked_data expects a byte count: success is mapped to 1 and failure to -1, then back to 0 or
// -1; the record holds the length asked for as the new size.
#define FTRUNCATE_FN(name, off_type)                                                      \
    int name(int fd, off_type len)                                                        \
    {                                                                                     \
        REAL(int, name, int, off_type);                                                   \
        return static_cast<int>(tracked_data(                                             \
            fd, [&] { return real(fd, len) == 0 ? ssize_t{1} : ssize_t{-1}; },            \
            [&](Shim& s, const struct stat& st, ssize_t) { note_size(s, st, static_cast<std::uint64_t>(len)); }) > 0 ? 0 : -1); \
    }
FTRUNCATE_FN(ftruncate, off_t)
FTRUNCATE_FN(ftruncate64, off64_t)

#define TRUNCATE_FN(name, off_type)                                                       \
    int name(const char* path, off_type len)                                              \
    {                                                                                     \
        REAL(int, name, const char*, off_type);                                           \
        Guard g;                                                                          \
        Shim* s = g.get();                                                                \
        std::string abs, rel;                                                             \
        if (!s || (abs = absolute_at(AT_FDCWD, path)).empty() || !relative(*s, abs, rel)) \
            return real(path, len);                                                       \
        const int r = real(path, len);                                                    \
        const int saved = errno;                                                          \
        struct stat st;                                                                   \
        if (r == 0 && stat(abs.c_str(), &st) == 0) note_size(*s, st, static_cast<std::uint64_t>(len)); \
        errno = saved;                                                                    \
        return r;                                                                         \
    }
TRUNCATE_FN(truncate, off_t)
TRUNCATE_FN(truncate64, off64_t)

// Space reserved with fallocate: a size that grows reads as zeros; a hole
// punched or a range zeroed is a write of zeros.
#define FALLOCATE_FN(name, off_type)                                                      \
    int name(int fd, int mode, off_type off, off_type len)                                \
    {                                                                                     \
        REAL(int, name, int, int, off_type, off_type);                                    \
        return static_cast<int>(tracked_data(                                             \
            fd, [&] { return real(fd, mode, off, len) == 0 ? ssize_t{1} : ssize_t{-1}; }, \
            [&](Shim& s, const struct stat& st, ssize_t) {                                \
                struct stat now;                                                          \
                if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {               \
                    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(len), 0); \
                    note_write(s, fd, st, static_cast<std::uint64_t>(off), zeros.data(), zeros.size()); \
                }                                                                         \
                if (fstat(fd, &now) == 0 && now.st_size > st.st_size)                     \
                    note_size(s, st, static_cast<std::uint64_t>(now.st_size));            \
            }) > 0 ? 0 : -1);                                                             \
    }
FALLOCATE_FN(fallocate, off_t)
FALLOCATE_FN(fallocate64, off64_t)

#define POSIX_FALLOCATE_FN(name, off_type)                                                \
    int name(int fd, off_type off, off_type len)                                          \
    {                                                                                     \
        REAL(int, name, int, off_type, off_type);                                         \
        int rc = 0;                                                                       \
        tracked_data(                                                                     \
            fd, [&] { rc = real(fd, off, len); return rc == 0 ? ssize_t{1} : ssize_t{-1}; }, \
            [&](Shim& s, const struct stat& st, ssize_t) {                                \
                struct stat now;                                                          \
                if (fstat(fd, &now) == 0 && now.st_size > st.st_size)                     \
                    note_size(s, st, static_cast<std::uint64_t>(now.st_size));            \
            });                                                                           \
        return rc;                                                                        \
    }
POSIX_FALLOCATE_FN(posix_fallocate, off_t)
POSIX_FALLOCATE_FN(posix_fallocate64, off64_t)

// ---- syncs -----------------------------------------------------------------

#define FSYNC_FN(name)                                                                    \
    int name(int fd)                                                                      \
    {                                                                                     \
        REAL(int, name, int);                                                             \
        struct stat pre;                                                                  \
        if (in_shim || fstat(fd, &pre) != 0 || !(S_ISREG(pre.st_mode) || S_ISDIR(pre.st_mode))) \
            return real(fd);                                                              \
        Guard g;                                                                          \
        const int r = real(fd);                                                           \
        const int saved = errno;                                                          \
        if (r == 0 && g.get()) record_sync_fd(*g.get(), fd);                              \
        errno = saved;                                                                    \
        return r;                                                                         \
    }
FSYNC_FN(fsync)
FSYNC_FN(fdatasync)

int syncfs(int fd)
{
    // The Guard is taken before the real call, so no tracked call runs between the sync and its
    // records; every watched file and directory is recorded, whatever filesystem fd belongs to.
    REAL(int, syncfs, int);
    Guard g;
    const int r = real(fd);
    const int saved = errno;
    if (r == 0 && g.get()) record_sync_all(*g.get());
    errno = saved;
    return r;
}

void sync(void)
{
    // sync returns nothing, so its records are always written.
    REAL(void, sync, void);
    Guard g;
    real();
    if (g.get()) record_sync_all(*g.get());
}

// ---- names -----------------------------------------------------------------

int rename(const char* from, const char* to)
{
    REAL(int, rename, const char*, const char*);
    // Plain rename is recorded with flags 0.
    return tracked_rename(AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return real(from, to); });
}
int renameat(int olddir, const char* from, int newdir, const char* to)
{
    REAL(int, renameat, int, const char*, int, const char*);
    return tracked_rename(olddir, from, newdir, to, 0, [&] { return real(olddir, from, newdir, to); });
}
int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags)
{
    REAL(int, renameat2, int, const char*, int, const char*, unsigned);
    // The flags go into the record, so the rebuild can tell an exchange from a replacing rename.
    return tracked_rename(olddir, from, newdir, to, flags, [&] { return real(olddir, from, newdir, to, flags); });
}
int link(const char* from, const char* to)
{
    REAL(int, link, const char*, const char*);
    return tracked_link(AT_FDCWD, from, AT_FDCWD, to, [&] { return real(from, to); });
}
int linkat(int olddir, const char* from, int newdir, const char* to, int flags)
{
    REAL(int, linkat, int, const char*, int, const char*, int);
    // linkat's own flags are passed to the real call but not recorded.
    return tracked_link(olddir, from, newdir, to, [&] { return real(olddir, from, newdir, to, flags); });
}
int unlink(const char* path)
{
    REAL(int, unlink, const char*);
    return tracked_remove(AT_FDCWD, path, [&] { return real(path); });
}
int unlinkat(int dirfd, const char* path, int flags)
{
    REAL(int, unlinkat, int, const char*, int);
    // Covers both files and, with AT_REMOVEDIR, directories.
    return tracked_remove(dirfd, path, [&] { return real(dirfd, path, flags); });
}
int rmdir(const char* path)
{
    REAL(int, rmdir, const char*);
    return tracked_remove(AT_FDCWD, path, [&] { return real(path); });
}
int mkdir(const char* path, mode_t mode)
{
    REAL(int, mkdir, const char*, mode_t);
    // mkdir and mkdirat both record the new directory's inode under its relative path.
    return tracked_mkdir(AT_FDCWD, path, [&] { return real(path, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode)
{
    REAL(int, mkdirat, int, const char*, mode_t);
    return tracked_mkdir(dirfd, path, [&] { return real(dirfd, path, mode); });
}

}  // extern "C"
