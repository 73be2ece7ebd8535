// The free space of the base's file system against the configured minimum:
// one operator message when it falls below, one when it is back above (with
// a margin, so that a level hovering at the minimum does not repeat them).
#pragma once

#include <cstdint>
#include <string>

namespace taq::status {

// config/taqel.ini [Gravacao] EspacoLivreMinimoMB: the free space, in MB,
// below which the operator is warned; 0 turns the check off. Default 1024.
constexpr int kDefaultDiskMinMb = 1024;
std::uint64_t disk_min_free_setting();

// Bytes available to the module on the file system of path; false when the
// system does not tell.
bool free_bytes(const std::string& path, std::uint64_t& out);

class DiskSpaceWatch {
public:
    // min_bytes 0: never low.
    DiskSpaceWatch(std::string path, std::uint64_t min_bytes) : path_(std::move(path)), min_(min_bytes) {}
    // Takes the free space now (statvfs) and tells the operator of a change.
    void check();
    // The same with a given figure (tests).
    void check(std::uint64_t free_bytes);

    std::uint64_t free() const { return free_; }
    std::uint64_t minimum() const { return min_; }
    bool low() const { return low_; }

private:
    std::string path_;
    std::uint64_t min_;
    std::uint64_t free_ = 0;
    bool low_ = false;
};

}  // namespace taq::status
