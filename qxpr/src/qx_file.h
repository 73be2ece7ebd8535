// Files and paths: directories, listings, renames, identity, temporary files.
#pragma once

#include "qx_status.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// A framework path written "/taqel/./x" names "x" relative to the base
// directory, which start-up makes the working directory. Any other path is
// returned unchanged. The prefix is matched without regard to case.
std::string framework_path(std::string_view path);

// Creates the directory and every missing parent; an existing directory is
// success.
QxStatus make_dirs(const std::string& dir);

// Names (without directory) of the entries of dir matching a shell wildcard
// pattern ('*' and '?'), sorted; an unreadable directory gives an empty list.
std::vector<std::string> list_wildcard(const std::string& dir, std::string_view pattern);

// Renames from to to; never replaces: an existing target gives QX_EEXIST.
QxStatus rename_no_replace(const std::string& from, const std::string& to);

// Writes the file's data to disk.
QxStatus flush_to_disk(int fd);

// True when path exists (any kind of entry).
bool path_exists(const std::string& path);

// The name under which the file of path is found when its last component is
// compared without regard to ASCII case: path itself when that entry exists,
// else the first entry of its directory (in sorted order) whose name differs
// only in case, else path unchanged, so that a writer creates the file under
// the name it gives. Readers and writers of one file that spell it
// differently ("Valmoro.ini", "valmoro.ini") thus meet on one file.
std::string find_file_nocase(const std::string& path);

// Device and inode: two paths or descriptors name the same file when equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
QxStatus file_identity(const std::string& path, FileIdentity& out);
QxStatus file_identity(int fd, FileIdentity& out);

// Identity, size and modification time (with nanoseconds) of a file: when two
// stamps of one path are equal, the file was most likely not changed between
// them. A change made within the filesystem's timestamp granularity that keeps
// the size is not visible in the stamp; callers that cache contents must
// allow for that with recently modified files.
struct FileStamp {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
QxStatus file_stamp(const std::string& path, FileStamp& out);
QxStatus file_stamp(int fd, FileStamp& out);

// Last-modification time in seconds since the epoch.
QxStatus last_modification(const std::string& path, std::time_t& out);

// Creates a new file dir/prefix + six random characters [A-Za-z0-9] + suffix,
// exclusively and readable only by its owner; returns its descriptor and sets
// path_out. Returns -1 (and leaves path_out empty) on failure, with errno set.
int make_temp_file(const std::string& dir, std::string_view prefix, std::string_view suffix,
                   std::string& path_out);

// Writes all n bytes, going on after interrupted or partial writes; false on
// the first failure (errno tells why).
bool write_all(int fd, const void* data, std::size_t n);

// Opens path (flags: O_RDONLY or O_RDWR; O_CLOEXEC is added) only when it
// names a regular file, without ever blocking: the open is non-blocking and
// the kind of file is checked on the descriptor, so a FIFO or a device put
// where a file should be is refused instead of holding the caller forever.
// The descriptor is left blocking, as an ordinary open gives it. Returns the
// descriptor, or -1 with errno set: the open's own error (ENOENT, EACCES
// ...), EISDIR for a directory, EINVAL for anything else that is not a
// regular file. With O_CREAT in flags, a file made is given mode.
int open_regular_file(const std::string& path, int flags, unsigned mode = 0);

// The status of an errno of open_regular_file: QX_ENOENT, QX_EACCES,
// QX_EISDIR, QX_EINVAL (not a regular file), else qx_status_from_errno.
QxStatus open_status(int err);

// What a status of open_status or read_regular_file says of a file, for an
// operator: "no such file", "permission denied", "not a regular file (a
// FIFO, a device or a socket)" ...
std::string open_problem_text(QxStatus s);

// Reads a whole regular file (open_regular_file) of at most max_size bytes:
// QX_OK, a status of open_status, QX_EFBIG when it holds more, or the status
// of a read that failed.
QxStatus read_regular_file(const std::string& path, std::size_t max_size, std::string& out);

// Reads a whole regular file; false when it cannot be read (missing, no
// permission, not a regular file).
bool read_file(const std::string& path, std::string& out);

// Writes data to path through a temporary file in the same directory,
// flushed and renamed over path, so readers see the old or the new content.
// A symbolic link at path is followed: the file it points to is replaced.
// The new file belongs to the writer; to keep an existing file's owner and
// group, give them in ReplaceOptions (FileUpdateLock::keep_attributes).
QxStatus write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// The same, also giving the stamp of the new file as it was renamed into place.
QxStatus write_file_atomic(const std::string& path, std::string_view data, unsigned mode,
                           FileStamp& written);

// How write_file_atomic makes the file that replaces path.
struct ReplaceOptions {
    unsigned mode = 0644;   // permission bits of the new file
    // Owner and group of the new file; -1 leaves the writer's. A file that
    // cannot be given them (QX_EACCES: only root may give a file away) is not
    // renamed into place, so path stays as it was.
    std::int64_t owner = -1;
    std::int64_t group = -1;
    // A symbolic link at path: replace the file it points to (true), or the
    // link itself, without following it (false).
    bool follow_link = true;
};
QxStatus write_file_atomic(const std::string& path, std::string_view data, const ReplaceOptions& options,
                           FileStamp* written = nullptr);

// Makes the entries of a directory durable (after a rename into it); a
// directory that cannot be opened or synced is left as it is.
void sync_directory(const std::string& dir);
// The same for the directory that holds path (a file just renamed or linked
// into place).
void sync_parent_directory(const std::string& path);
// The folder that holds path, then the folders above it: at most levels
// of them, ending at "." or "/".
std::vector<std::string> parent_directories(const std::string& path, int levels);
// Makes durable the entry of path in its folder and the entries of the
// folders above, up to levels folders (after make_dirs, which may have made
// any of them): each of parent_directories(path, levels) synced.
void sync_directory_chain(const std::string& path, int levels);

// Overwrites memory so that the compiler cannot drop the stores.
void secure_zero(void* p, std::size_t n);

}  // namespace qx
