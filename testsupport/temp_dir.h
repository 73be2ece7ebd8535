// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
public:
    // The name starts with prefix; parent defaults to the system's temporary
    // directory. path() is empty when the directory could not be made.
    explicit TempDir(std::string_view prefix = "taqtest", const std::filesystem::path& parent = {})
    {
        const std::filesystem::path where = parent.empty() ? std::filesystem::temp_directory_path() : parent;
        std::string tmpl = (where / (std::string(prefix) + "-XXXXXX")).string();
        char* p = mkdtemp(tmpl.data());
        if (p) path_ = p;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view rel) const { return path_ + "/" + std::string(rel); }

    // Writes bytes to a file below the directory, creating folders.
    std::string write(std::string_view rel, std::string_view bytes) const
    {
        std::string p = file(rel);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string read(std::string_view rel) const
    {
        std::ifstream in(file(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

// Makes a directory the working directory for a scope.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~ScopedChdir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

private:
    std::filesystem::path old_;
};

// A fresh temporary directory that is the working directory for a scope;
// the old working directory comes back before the directory is removed.
class TempWorkDir {
public:
    explicit TempWorkDir(std::string_view prefix = "taqtest", const std::filesystem::path& parent = {})
        : dir_(prefix, parent), cd_(dir_.path())
    {
    }
    const std::string& path() const { return dir_.path(); }
    std::string file(std::string_view rel) const { return dir_.file(rel); }

private:
    TempDir dir_;      // declared first: removed after the old directory is back
    ScopedChdir cd_;
};

}  // namespace testsupport
