#include "qx_sync_group.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

QxStatus sync_dir(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return qx_status_from_errno(errno);
    QxStatus s = QX_OK;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        s = qx_status_from_errno(errno);
        break;
    }
    ::close(fd);
    return s;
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
    QxStatus first = QX_OK;
    for (Noted& n : files) {
        const QxStatus s = sync_data(n.fd);
        if (s != QX_OK && first == QX_OK) first = s;
        ::close(n.fd);
        n.fd = -1;
    }
    // Directories after the data: a name made durable never names a file
    // whose data is not.
    for (const std::string& d : dirs) {
        const QxStatus s = sync_dir(d);
        if (s != QX_OK && first == QX_OK) first = s;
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
        const QxStatus synced = sync_all(files, dirs);
        if (status == QX_OK) status = synced;
        lk.lock();
        running_ = false;
        synced_ = upto;
        ++stats_.syncs;
        stats_.files += files.size();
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
