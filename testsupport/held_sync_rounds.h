// A group sync whose rounds each wait for the test's word, then end with
// the status the test gives: rounds can be held running and made to end in
// any order, without touching the disk.
#pragma once

#include "qx_sync_group.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class HeldRounds : public qx::SyncGroup {
public:
    explicit HeldRounds(unsigned rounds = 2) : SyncGroup(true, rounds) {}
    // Waits until round n (from 1) has begun; the files and folders it holds.
    std::pair<std::size_t, std::size_t> begun(int n)
    {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return begun_ >= n; });
        return held_[n];
    }
    int rounds_begun()
    {
        std::lock_guard lk(m_);
        return begun_;
    }
    // Lets round n end with status s.
    void end(int n, QxStatus s = QX_OK)
    {
        std::lock_guard lk(m_);
        ends_[n] = s;
        cv_.notify_all();
    }

protected:
    QxStatus sync_round(const std::vector<Noted>& files, const std::vector<std::string>& dirs) override
    {
        std::unique_lock lk(m_);
        const int me = ++begun_;
        held_[me] = {files.size(), dirs.size()};
        cv_.notify_all();
        cv_.wait(lk, [&] { return ends_.count(me) > 0; });
        return ends_[me];
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int begun_ = 0;
    std::map<int, std::pair<std::size_t, std::size_t>> held_;
    std::map<int, QxStatus> ends_;
};

}  // namespace testsupport
