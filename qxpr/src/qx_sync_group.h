// Group commit of file writes: the files written since the last sync are
// brought to the disk together, and whoever needs what it wrote to be on
// disk waits for the one sync that covers it.
//
// A writer notes each file it wrote (written()); a reader of the promise
// calls sync(), which returns once every write noted before the call is on
// disk. Callers that arrive while a sync runs wait for it and then share the
// next one, so under load one sync covers many writes and the cost per write
// falls as the load rises.
//
// A round syncs the data of a file noted alone, or the whole file system
// when several files (or a folder with them) are involved: one file system
// sync costs about what one file's sync costs.
//
// The group keeps its own duplicate of each descriptor noted, so a file
// closed (or its descriptor number reused) between the write and the sync is
// still synced. A group that is off notes nothing and its sync() returns at
// once: the writes then reach the disk when the system decides.
#pragma once

#include "qx_file.h"
#include "qx_status.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qx {

class SyncGroup {
public:
    explicit SyncGroup(bool enabled = true) : enabled_(enabled) {}
    // Syncs what is still noted and closes the duplicates.
    ~SyncGroup();
    SyncGroup(const SyncGroup&) = delete;
    SyncGroup& operator=(const SyncGroup&) = delete;

    bool enabled() const { return enabled_; }

    // fd (a descriptor of the file identified by id) was written. dir, when
    // not empty, is a directory whose entries changed with it (a file just
    // created there): it is synced with the data.
    void written(int fd, const FileIdentity& id, const std::string& dir = {});
    // A directory whose entries changed (a name created, renamed or removed).
    void directory_changed(const std::string& dir);

    // Returns once everything noted before the call is on disk: QX_OK, or the
    // error of the sync that covered it (the data may then be lost).
    [[nodiscard]] QxStatus sync();

    struct Stats {
        std::uint64_t syncs = 0;       // rounds that synced something
        std::uint64_t files = 0;       // files synced, over all rounds
        std::uint64_t waits = 0;       // calls of sync() that had something to wait for
        std::uint64_t failures = 0;    // rounds with an error
        std::uint64_t round_us = 0;    // time spent in rounds, over all rounds
    };
    Stats stats() const;

private:
    struct Noted {
        FileIdentity id;
        int fd = -1;
    };
    // Syncs files and directories outside the mutex: the first error, or QX_OK.
    static QxStatus sync_all(std::vector<Noted>& files, const std::vector<std::string>& dirs);

    const bool enabled_;
    mutable std::mutex m_;
    std::condition_variable done_;
    std::vector<Noted> files_;         // noted since the last round started
    std::vector<std::string> dirs_;
    QxStatus dup_failure_ = QX_OK;     // a descriptor that could not be kept: the round fails
    std::uint64_t noted_ = 0;          // notes so far
    std::uint64_t synced_ = 0;         // notes covered by finished rounds
    // The last rounds that failed: notes from+1 .. upto.
    struct Failed {
        std::uint64_t from = 0, upto = 0;
        QxStatus status = QX_OK;
    };
    static constexpr std::size_t kFailedKept = 16;
    std::vector<Failed> failed_;
    bool running_ = false;
    Stats stats_;
};

}  // namespace qx
