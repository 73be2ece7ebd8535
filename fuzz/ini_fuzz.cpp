// INI reader and writer on arbitrary bytes. Besides not crashing, every
// document must keep its bytes, its index must agree with a fresh parse of
// those bytes after each change, and a write must change only what it names.
#include "qx_inifile.h"
#include "temp_dir.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

namespace ini = qx::ini;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "ini_fuzz: %s\n", what);
        std::abort();
    }
}

using Values = std::map<std::pair<std::string, std::string>, std::string>;

// Every reachable (section, key) with its value, by the document's own index.
Values reachable(const ini::IniDocument& doc)
{
    Values out;
    for (const std::string& s : doc.section_names()) {
        check(doc.has_section(s), "listed section not found");
        for (const std::string& k : doc.key_names(s)) {
            auto v = doc.find(s, k);
            check(v.has_value(), "listed key not found");
            check(v->find('\n') == std::string_view::npos && v->find('\0') == std::string_view::npos,
                  "value holds a line end or NUL");
            out[{s, k}] = std::string(*v);
        }
    }
    return out;
}

// The index kept up to date by the edits equals the one a new parse builds.
Values consistent(const ini::IniDocument& doc)
{
    const std::string bytes = doc.bytes();
    check(doc.same_bytes(bytes) && doc.byte_size() == bytes.size(), "bytes disagree");
    ini::IniDocument again = ini::IniDocument::parse(bytes);
    Values mine = reachable(doc);
    check(mine == reachable(again), "index differs from a fresh parse");
    check(doc.section_names() == again.section_names(), "section lists differ");
    return mine;
}

std::string fold(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string expected_read(std::string_view value)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::string_view t = value;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return std::string(t.substr(1, t.size() - 2));
    return std::string(value);
}

// Kept in plain storage so that the exit handler can still use it.
// In memory where the system offers it: every input is written to disk.
// The directory lives until the process ends.
const std::string& scratch_dir()
{
    static const testsupport::TempDir dir("ini_fuzz", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    check(!dir.path().empty(), "cannot create a scratch directory");
    return dir.path();
}

void exercise_file(const std::string& bytes, const std::string& sec, const std::string& key,
                   const std::string& value, bool write)
{
    const std::string path = scratch_dir() + "/f.ini";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0, "cannot write the scratch file");
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short write");
    ::close(fd);
    ini::clear_cache();

    (void)ini::get_string(path, sec, key, "def", 64);
    char buf[8];
    (void)ini::get_string(path, sec, key, "default", buf, sizeof(buf));
    (void)ini::get_int(path, sec, key, -1);
    for (const std::string& s : ini::section_names(path)) (void)ini::key_names(path, s);
    (void)ini::has_section(path, sec);
    if (write && ini::write_string(path, sec, key, value) == QX_OK) {
        ini::clear_cache();
        check(ini::get_string(path, sec, key, "", value.size() + 1) == expected_read(value),
              "written value does not read back from the file");
        (void)ini::delete_key(path, sec, key);
        (void)ini::delete_section(path, sec);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const std::string sec = fdp.ConsumeRandomLengthString(32);
    const std::string key = fdp.ConsumeRandomLengthString(32);
    const std::string value = fdp.ConsumeRandomLengthString(64);
    const std::uint8_t ops = fdp.ConsumeIntegral<std::uint8_t>();
    const std::string bytes = fdp.ConsumeRemainingBytesAsString();

    ini::IniDocument doc = ini::IniDocument::parse(bytes);
    check(doc.bytes() == bytes, "parse does not keep the bytes");
    const Values before = consistent(doc);
    (void)doc.find(sec, key);
    (void)doc.key_names(sec);

    QxStatus st = doc.set(sec, key, value);
    const Values after_set = consistent(doc);
    if (st == QX_OK) {
        auto v = doc.find(sec, key);
        check(v.has_value() && *v == expected_read(value), "set value does not read back");
        // Nothing else changed: every pair is still there, with its value
        // unless it is the pair written.
        for (const auto& [name, val] : before) {
            auto it = after_set.find(name);
            check(it != after_set.end(), "a write lost another key");
            if (fold(name.first) != fold(sec) || fold(name.second) != fold(key))
                check(it->second == val, "a write changed another key");
        }
    } else {
        check(doc.bytes() == bytes, "a refused write changed the document");
    }

    if (ops & 1) {
        doc.remove_key(sec, key);
        consistent(doc);
    }
    if (ops & 2) {
        doc.remove_section(sec);
        consistent(doc);
    }
    if (ops & 4) {
        // Another key in the same section, now that positions moved.
        if (doc.set(sec, key + "2", value) == QX_OK) consistent(doc);
    }

    // The path-based functions over the same bytes; writing costs a file
    // replacement, so only some inputs do it.
    exercise_file(bytes, sec, key, value, (ops & 0xF0) == 0);
    return 0;
}
