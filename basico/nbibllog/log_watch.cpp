// The folder watch of the open-file cache (see log_watch.h).
#include "nbibllog/log_watch.h"
#include "qx_file.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace taq::nbibllog {

namespace {

constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Deepest file name followed (folders from the file's own to the top).
constexpr int kMaxDepth = 32;

// File systems on which every change of a folder's names is made by this
// machine's kernel, and so reported: local disks and memory. Others (network
// file systems, user-space ones) may change without a word here.
bool reports_every_change(const std::string& dir)
{
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:      // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1ul:          // zfs
        return true;
    default:
        errno = EXDEV;
        return false;
    }
}

std::string_view last_name(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file name whose folders are named plainly: no ".", ".." or empty
// component on the way (the names the log builds), so that the folders
// above it are the prefixes of its name.
bool plain_name(std::string_view file)
{
    std::size_t at = file.size() > 0 && file[0] == '/' ? 1 : 0;
    while (at <= file.size()) {
        const std::size_t end = std::min(file.find('/', at), file.size());
        const std::string_view part = file.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

FolderWatch::~FolderWatch()
{
    if (inotify_ >= 0) ::close(inotify_);
}

std::size_t FolderWatch::folders() const
{
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (const auto& [wd, d] : dirs_) n += d.whole ? 1 : 0;
    return n;
}

bool FolderWatch::start_locked()
{
    if (broken_) return false;
    if (inotify_ >= 0) return true;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
        // No instance left (the user's limit): the callers look at the
        // paths, as they would without a watch.
        broken_ = true;
        return false;
    }
    started_.store(true, std::memory_order_release);
    return true;
}

int FolderWatch::add_locked(const std::string& dir)
{
    if (auto it = by_path_.find(dir); it != by_path_.end()) return it->second;
    if (by_path_.size() >= kMaxFolders) {
        errno = ENOSPC;
        return -1;
    }
    if (!reports_every_change(dir)) return -1;
    const int wd = ::inotify_add_watch(inotify_, dir.c_str(), kEvents);
    if (wd < 0) return -1;
    auto [it, fresh] = dirs_.try_emplace(wd);
    // The same folder under another name (a symbolic link on the way): what
    // the names below it are is no longer told apart, so every name counts.
    if (!fresh) it->second.whole = true;
    by_path_.emplace(dir, wd);
    return wd;
}

std::uint64_t FolderWatch::watch(const std::string& file)
{
    if (!plain_name(file)) return 0;
    // The file's folder first, then each folder above it.
    const std::vector<std::string> dirs = qx::parent_directories(file, kMaxDepth);
    if (dirs.empty() || dirs.size() >= static_cast<std::size_t>(kMaxDepth)) return 0;
    std::lock_guard lk(m_);
    if (auto it = by_path_.find(dirs[0]); it != by_path_.end() && dirs_[it->second].whole) return generation();
    if (refused_.count(dirs[0]) != 0 || !start_locked()) return 0;
    // From the top down, so that a folder is watched before any name on the
    // way to it can change unseen.
    for (std::size_t k = dirs.size(); k-- > 0;) {
        const int wd = add_locked(dirs[k]);
        if (wd < 0) {
            // A folder not made yet is watched when it exists; any other
            // refusal stands until the watches are made again.
            if (errno != ENOENT) refused_.insert(dirs[0]);
            return 0;
        }
        Dir& d = dirs_[wd];
        if (k == 0) d.whole = true;
        else d.children.emplace(last_name(dirs[k - 1]));
    }
    return generation();
}

void FolderWatch::drop_all_locked()
{
    for (const auto& [wd, d] : dirs_) (void)::inotify_rm_watch(inotify_, wd);
    dirs_.clear();
    by_path_.clear();
    refused_.clear();
}

void FolderWatch::handle_locked(int wd, std::uint32_t mask, std::string_view name)
{
    if (mask & IN_Q_OVERFLOW) {
        // Events were lost: any folder may have changed in any way.
        drop_all_locked();
        changed();
        return;
    }
    const auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;   // a watch dropped before (its removal's own notice)
    // A watched folder moved, deleted or gone with its file system: the
    // watch follows the folder, not its name. A folder on the way to a
    // watched one renamed: the names below it now lead elsewhere.
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) ||
        it->second.children.find(name) != it->second.children.end()) {
        drop_all_locked();
        changed();
        return;
    }
    if (it->second.whole) changed();
}

void FolderWatch::catch_up()
{
    if (!started_.load(std::memory_order_acquire)) return;
    // Held while the events are read and handled: a caller that returns
    // from here has seen every change reported before it came.
    std::lock_guard lk(m_);
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) {
                // The instance no longer reads: nothing it said is trusted,
                // and no watch is made again.
                drop_all_locked();
                broken_ = true;
                changed();
            }
            return;
        }
        std::size_t at = 0;
        while (at + sizeof(struct inotify_event) <= static_cast<std::size_t>(n)) {
            struct inotify_event ev {};
            std::memcpy(&ev, buf + at, sizeof ev);
            const std::size_t len = std::min<std::size_t>(ev.len, static_cast<std::size_t>(n) - at - sizeof ev);
            std::string_view name(buf + at + sizeof ev, len);
            name = name.substr(0, name.find('\0'));
            handle_locked(ev.wd, ev.mask, name);
            at += sizeof ev + ev.len;
        }
    }
}

}  // namespace taq::nbibllog
