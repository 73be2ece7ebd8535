// Notice of changes to the names in the folders of the files the log keeps
// open, so that a kept descriptor can be used again without looking its
// path up each time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace taq::nbibllog {

// A watch (inotify) on the folder of each file the open-file cache keeps
// open and on the folders above it. Every name created, deleted or moved in
// such a folder, every move or deletion of one of these folders, and every
// change of a name on the way to them moves the generation, once catch_up
// has read it: a descriptor whose path was seen to name its file after a
// generation was read still names that file while the generation stays.
//
// The events are read by catch_up, which every operation of the log calls
// first: a change made before an operation starts is seen by it; one made
// while it runs may be seen by the next one only. Callers also trust a
// generation only within the clock second of their last look at the path,
// which bounds what no watch reports (a file system mounted over a folder).
//
// Where no watch can cover a file (no inotify instance or watch left, a
// folder the process may not read, a file system on which changes made
// elsewhere are not reported, such as a network one, or too many folders),
// watch gives 0 and the caller looks at the path every time. A structural
// change (a watched folder moved or deleted, a folder on the way to one
// renamed, an overflow of the event queue) drops every watch; they are made
// again as files are looked at.
class FolderWatch {
public:
    FolderWatch() = default;
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the folder of file and the folders above it (up to "/" or the
    // working directory), then returns the generation; 0 when no watch
    // covers file.
    std::uint64_t watch(const std::string& file);
    // Reads the changes reported so far (without waiting for any).
    void catch_up();
    // Moves on every change read; starts at 1.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Folders watched at present.
    std::size_t folders() const;

    // Most folders one watch covers: a log of many companies' folders
    // beyond this looks at the paths of the rest.
    static constexpr std::size_t kMaxFolders = 1024;

private:
    struct Dir {
        bool whole = false;   // holds watched files: any name counts
        // Names on the way from this folder to watched folders below it.
        std::set<std::string, std::less<>> children;
    };
    bool start_locked();
    // The watch descriptor of folder dir, made when needed; -1 (errno set)
    // when it cannot be watched.
    int add_locked(const std::string& dir);
    void drop_all_locked();
    void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }
    void handle_locked(int wd, std::uint32_t mask, std::string_view name);

    mutable std::mutex m_;
    int inotify_ = -1;
    std::atomic<bool> started_{false};   // inotify_ is open
    bool broken_ = false;   // no inotify instance could be made: not tried again
    std::map<int, Dir> dirs_;                         // by watch descriptor
    std::map<std::string, int, std::less<>> by_path_;  // folder name -> watch descriptor
    std::set<std::string, std::less<>> refused_;      // folders no watch covers (until the next drop)
    std::atomic<std::uint64_t> generation_{1};
};

}  // namespace taq::nbibllog
