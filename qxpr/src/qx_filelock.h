// Lock on the first byte of a file, shared by the processes of the switch.
// Open-file-description locks: two descriptors of one process exclude each
// other like two processes do, so threads that open the file separately are
// serialised as well.
#pragma once

#include "qx_file.h"
#include "qx_status.h"

#include <chrono>
#include <string>

namespace qx {

// One attempt: QX_OK, or QX_EACCES when another descriptor holds the lock.
QxStatus lock_first_byte(int fd, bool exclusive = true);
QxStatus unlock_first_byte(int fd);

// Repeated attempts with a sleep between them (the transaction log uses
// 300 x 50 ms); QX_EACCES when every attempt failed.
QxStatus lock_first_byte_retry(int fd, int attempts, std::chrono::milliseconds pause, bool exclusive = true);

// Holds the lock for a scope.
class FirstByteLock {
public:
    FirstByteLock() = default;
    FirstByteLock(const FirstByteLock&) = delete;
    FirstByteLock& operator=(const FirstByteLock&) = delete;
    ~FirstByteLock() { release(); }
    QxStatus acquire(int fd, int attempts, std::chrono::milliseconds pause, bool exclusive = true);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Holds the file a path names for one read-modify-write that ends by
// renaming a new file over the path (write_file_atomic): the file is opened
// and locked on its first byte, waiting (about 20 s at most) while another
// process, or another descriptor of this one, holds it.
//
// The rename gives the path a new file while the writer still holds the old
// one. A process that waited on the old file gets its lock once the writer
// is done, sees that the path now names another file, and locks that one
// instead; one that opens the path after the rename finds the new file
// already complete. So the holder always holds the file the path names, and
// writers that replace it under this lock follow one another, each starting
// from what the one before wrote. Readers need no lock: they see the old file
// or the new one, never a mixture.
class FileUpdateLock {
public:
    FileUpdateLock() = default;
    FileUpdateLock(const FileUpdateLock&) = delete;
    FileUpdateLock& operator=(const FileUpdateLock&) = delete;
    ~FileUpdateLock() { release(); }

    // QX_OK with the file held. With create, a missing file is made empty
    // (mode 0644) to be held, and created() tells so. Otherwise: QX_ENOENT
    // missing; QX_EACCES no permission to write the file, or still busy after
    // the wait; QX_EISDIR a directory; QX_EINVAL anything else that is not a
    // regular file (never opened for reading, so a FIFO does not block).
    QxStatus acquire(const std::string& path, bool create);
    void release();

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool created() const { return created_; }
    // Size of the held file when it was locked.
    std::uint64_t size() const { return size_; }
    // For the file that replaces the held one: its mode, owner and group.
    ReplaceOptions keep_attributes() const;
    // Deletes the file acquire made when nothing was written into it, so a
    // write that did not happen leaves no empty file behind.
    void remove_created();

private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    std::uint64_t size_ = 0;
    unsigned mode_ = 0;
    std::int64_t owner_ = -1;
    std::int64_t group_ = -1;
};

// Reads the whole held file from its start into out; QX_EFBIG when it holds
// more than max_size bytes.
QxStatus read_held_file(int fd, std::size_t max_size, std::string& out);

}  // namespace qx
