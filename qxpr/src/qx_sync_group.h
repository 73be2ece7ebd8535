// Group commit of file writes: the files written since the last round
// started are brought to the disk together, and whoever needs what it wrote
// to be on disk waits for the rounds that cover it.
//
// A writer notes each file it wrote (written()); a reader of the promise
// calls sync(), which returns once every write noted before the call is on
// disk. Under load one round covers many writes, so the cost per write falls
// as the load rises.
//
// Rounds may overlap: a caller whose writes are not yet in any round starts
// one at once, even while an earlier round still runs (up to a set number of
// rounds at a time), so it waits for one round that started after its
// writes rather than for the rest of the one running and then its own. A
// round covers only the notes made since the last round started; a caller is
// released once the round holding its notes and every round started before
// it have finished, since its earlier writes may be in those. A round that
// holds folders starts only when no other round runs: the data a new name
// refers to is on disk before the name.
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
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qx {

class SyncGroup {
public:
    // rounds: how many rounds may run at once (1: a round starts only once
    // the one running has finished).
    explicit SyncGroup(bool enabled = true, unsigned rounds = 2)
        : enabled_(enabled), max_rounds_(rounds == 0 ? 1 : rounds)
    {
    }
    // Syncs what is still noted and closes the duplicates.
    virtual ~SyncGroup();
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
    // error of the round that held the last note before the call (the data
    // may then be lost). Each failed round is reported to the callers whose
    // last note it held, and to no other.
    [[nodiscard]] QxStatus sync();

    struct Stats {
        std::uint64_t syncs = 0;       // rounds that synced something
        std::uint64_t files = 0;       // files synced, over all rounds
        std::uint64_t waits = 0;       // calls of sync() that had something to wait for
        std::uint64_t failures = 0;    // rounds with an error
        std::uint64_t round_us = 0;    // time spent in rounds, over all rounds
        std::uint64_t overlapped = 0;  // rounds started while another ran
        std::uint64_t waiting = 0;     // callers asleep now, waiting for a round to end
    };
    Stats stats() const;

protected:
    struct Noted {
        FileIdentity id;
        int fd = -1;   // the group's own duplicate
    };
    // Brings one round's files, then its folders, to the disk: the first
    // error, or QX_OK. Runs outside the group's lock, possibly beside another
    // round; the group closes the duplicates afterwards. Tests replace it to
    // hold a round back or make it fail.
    virtual QxStatus sync_round(const std::vector<Noted>& files, const std::vector<std::string>& dirs);

private:
    // Whether a round may start now (the lock held).
    bool may_start() const;

    const bool enabled_;
    const unsigned max_rounds_;
    mutable std::mutex m_;
    std::condition_variable done_;
    std::vector<Noted> files_;         // noted since the last round started
    std::vector<std::string> dirs_;
    QxStatus dup_failure_ = QX_OK;     // a descriptor that could not be kept: the round fails
    std::uint64_t noted_ = 0;          // notes so far
    std::uint64_t started_ = 0;        // notes covered by rounds started
    // Notes covered by finished rounds, every round started before them
    // finished too: everything up to it is on disk.
    std::uint64_t synced_ = 0;
    // The last rounds that failed: notes from+1 .. upto.
    struct Failed {
        std::uint64_t from = 0, upto = 0;
        QxStatus status = QX_OK;
    };
    static constexpr std::size_t kFailedKept = 16;
    std::vector<Failed> failed_;
    // Rounds started and not yet counted in synced_, oldest first: notes
    // from+1 .. upto, finished or not.
    struct Round {
        std::uint64_t from = 0, upto = 0;
        bool finished = false;
    };
    std::deque<Round> rounds_;
    unsigned running_ = 0;             // rounds running now
    Stats stats_;
};

}  // namespace qx
