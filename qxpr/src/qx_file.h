// Files and paths: directories, listings, renames, identity, temporary files.
#pragma once

#include "qx_status.h"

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

// Device and inode: two paths or descriptors name the same file when equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
QxStatus file_identity(const std::string& path, FileIdentity& out);
QxStatus file_identity(int fd, FileIdentity& out);

// Last-modification time in seconds since the epoch.
QxStatus last_modification(const std::string& path, std::time_t& out);

// Creates a new file dir/prefix + six random characters [A-Za-z0-9] + suffix,
// exclusively and readable only by its owner; returns its descriptor and sets
// path_out. Returns -1 (and leaves path_out empty) on failure, with errno set.
int make_temp_file(const std::string& dir, std::string_view prefix, std::string_view suffix,
                   std::string& path_out);

// Reads a whole file; false when it cannot be read.
bool read_file(const std::string& path, std::string& out);

// Writes data to path through a temporary file in the same directory,
// flushed and renamed over path, so readers see the old or the new content.
QxStatus write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Overwrites memory so that the compiler cannot drop the stores.
void secure_zero(void* p, std::size_t n);

}  // namespace qx
