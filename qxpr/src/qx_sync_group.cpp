#include "qx_sync_group.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>

namespace qx {

namespace {

QxStatus sync_data(int fd)
{
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR) continue;
        return qx_status_from_errno(errno);
    }
    return QX_OK;
}

}  // namespace

SyncGroup::~SyncGroup()
{
    if (!enabled_) return;
    (void)sync();  // at the end of the process nobody is left to tell of a failure
}

void SyncGroup::written(int fd, const FileIdentity& id, const std::string& dir)
{
    if (!enabled_ || fd < 0) return;
    std::lock_guard lk(m_);
    ++noted_;
    if (!dir.empty() && std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(dir);
    for (const Noted& n : files_)
        if (n.id == id) return;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        // Without a descriptor of its own the group cannot promise this
        // write: the round that covers it reports the failure.
        dup_failure_ = qx_status_from_errno(errno);
        return;
    }
    files_.push_back({id, copy});
}

void SyncGroup::directory_changed(const std::string& dir)
{
    if (!enabled_ || dir.empty()) return;
    std::lock_guard lk(m_);
    ++noted_;
    if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(dir);
}

QxStatus SyncGroup::sync_all(std::vector<Noted>& files, const std::vector<std::string>& dirs)
{
    // One file alone: its data. Several files (a log record and its
    // complementary record, their check values) or a folder on one file
    // system: one sync of that file system, which costs about what one file's
    // sync costs, instead of one per file and folder.
    struct Device {
        std::uint64_t id = 0;
        int fd = -1;
        int files = 0;
        bool whole = false;   // synced as a whole file system
    };
    std::vector<Device> devices;
    for (const Noted& n : files) {
        auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == n.id.device; });
        if (it == devices.end()) devices.push_back({n.id.device, n.fd, 1, false});
        else ++it->files;
    }
    std::vector<std::pair<int, std::uint64_t>> dir_fds;   // descriptor, device
    QxStatus first = QX_OK;
    for (const std::string& d : dirs) {
        const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FileIdentity id;
        if (fd < 0 || file_identity(fd, id) != QX_OK) {
            if (fd >= 0) ::close(fd);
            if (first == QX_OK) first = qx_status_from_errno(errno ? errno : EIO);
            continue;
        }
        dir_fds.emplace_back(fd, id.device);
        auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& x) { return x.id == id.device; });
        if (it != devices.end()) it->files = 2;   // a folder with the files: the file system as a whole
    }
    for (Device& d : devices) {
        QxStatus s = QX_OK;
        if (d.files == 1) {
            s = sync_data(d.fd);
        } else {
            d.whole = true;
            if (::syncfs(d.fd) != 0) s = qx_status_from_errno(errno);
        }
        if (s != QX_OK && first == QX_OK) first = s;
    }
    for (Noted& n : files) {
        ::close(n.fd);
        n.fd = -1;
    }
    // Folders after the data: a name made durable never names a file whose
    // data is not. A folder on a file system synced as a whole is done.
    for (const auto& [fd, device] : dir_fds) {
        const std::uint64_t dev = device;
        const bool done =
            std::any_of(devices.begin(), devices.end(), [dev](const Device& d) { return d.id == dev && d.whole; });
        if (!done) {
            while (::fsync(fd) != 0) {
                if (errno == EINTR) continue;
                if (first == QX_OK) first = qx_status_from_errno(errno);
                break;
            }
        }
        ::close(fd);
    }
    return first;
}

QxStatus SyncGroup::sync()
{
    if (!enabled_) return QX_OK;
    std::unique_lock lk(m_);
    const std::uint64_t target = noted_;
    if (synced_ < target) ++stats_.waits;
    while (synced_ < target) {
        if (running_) {
            // A round is running: it may not cover this caller's writes
            // (they may have been noted after it started); wait and look again.
            done_.wait(lk);
            continue;
        }
        running_ = true;
        const std::uint64_t from = synced_;
        std::vector<Noted> files;
        files.swap(files_);
        std::vector<std::string> dirs;
        dirs.swap(dirs_);
        QxStatus status = dup_failure_;
        dup_failure_ = QX_OK;
        const std::uint64_t upto = noted_;
        lk.unlock();
        const auto started = std::chrono::steady_clock::now();
        const QxStatus synced = sync_all(files, dirs);
        const auto took = std::chrono::steady_clock::now() - started;
        if (status == QX_OK) status = synced;
        lk.lock();
        running_ = false;
        synced_ = upto;
        ++stats_.syncs;
        stats_.files += files.size();
        stats_.round_us += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        if (status != QX_OK) {
            ++stats_.failures;
            // Kept for the callers this round covered that are still to wake.
            if (failed_.size() == kFailedKept) failed_.erase(failed_.begin());
            failed_.push_back({from, upto, status});
        }
        done_.notify_all();
    }
    // The round that covered this caller's last write failed: its data may
    // not be on disk. A later success does not make up for it.
    for (const Failed& f : failed_)
        if (target > f.from && target <= f.upto) return f.status;
    return QX_OK;
}

SyncGroup::Stats SyncGroup::stats() const
{
    std::lock_guard lk(m_);
    return stats_;
}

}  // namespace qx
