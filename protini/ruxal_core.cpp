#include "ruxal_core.h"

#include "qx_file.h"
#include "qx_filelock.h"
#include "qx_inifile.h"
#include "qx_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace ruxal {

namespace {

constexpr int kReadAttempts = 3;
constexpr int kWriteAttempts = 9;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr unsigned kPlainMode = 0600;   // a plain copy holds what the protection hides

// Failures that may pass when tried again a little later.
bool passing(int err)
{
    return err == EINTR || err == EAGAIN || err == EBUSY || err == ETXTBSY || err == EMFILE || err == ENFILE ||
           err == ENOMEM;
}

// Plain content wiped when released.
struct WipedText {
    std::string text;
    ~WipedText() { qx::secure_zero(text.data(), text.size()); }
};

bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (qx::ascii_upper(a[i]) != qx::ascii_upper(b[i])) return false;
    return true;
}

// Splits content into lines without their line ends (LF, CR LF).
class Lines {
public:
    explicit Lines(std::string_view content) : rest_(content) {}
    bool next(std::string_view& line)
    {
        if (rest_.empty()) return false;
        auto lf = rest_.find('\n');
        line = rest_.substr(0, lf);
        rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    }

private:
    std::string_view rest_;
};

// "<dir>/<name>.<ext>" -> "<name><suffix>", in the current directory.
std::string output_name(const std::string& path, std::string_view suffix)
{
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name + std::string(suffix);
}

bool given(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

bool usable_key(const char* key) { return key != nullptr && std::strlen(key) >= kKeyLength; }

void apply(Transform t, std::span<unsigned char> bytes, const char* key)
{
    unsigned char prev = 0x0D;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto k = static_cast<unsigned char>(key[i % kKeyLength]);
        const unsigned char in = bytes[i];
        if (t == Transform::protect) {
            bytes[i] = static_cast<unsigned char>(((in ^ 0x53 ^ k) ^ prev) + 0x35);
            prev = bytes[i];
        } else {
            bytes[i] = static_cast<unsigned char>((static_cast<unsigned char>(in - 0x35) ^ 0x53 ^ k) ^ prev);
            prev = in;
        }
    }
}

bool is_ini_text(std::string_view content)
{
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    if (!content.empty() && content.back() == '\x1a') content.remove_suffix(1);
    Lines lines(content);
    std::string_view line;
    while (lines.next(line)) {
        for (const char ch : line) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;   // a CR here is not before LF
        }
        line = qx::trim_blanks(line);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            if (line.find(']') == std::string_view::npos) return false;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
    }
    return true;
}

namespace {

// Reads the open file whole (see read_whole).
ReadResult read_open_file(int fd, std::string& out)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::unreadable;
    if (st.st_size == 0) return ReadResult::empty;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return ReadResult::too_large;
    std::string data;
    const QxStatus s = qx::read_held_file(fd, kMaxFileSize, data);   // it may have grown meanwhile
    if (s == QX_EFBIG) return ReadResult::too_large;
    if (s != QX_OK) return ReadResult::unreadable;
    if (data.empty()) return ReadResult::empty;
    out.swap(data);
    return ReadResult::ok;
}

}  // namespace

ReadResult read_whole(const std::string& path, std::string& out, qx::FileIdentity* identity)
{
    int fd = -1;
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        // A FIFO in place of the file must not hold the caller (and the
        // library's lock) forever: it is refused, never waited on.
        fd = qx::open_regular_file(path, O_RDONLY);
        if (fd >= 0) break;
        const int err = errno;
        if (err == ENOENT) return ReadResult::missing;
        if (!passing(err) || attempt == kReadAttempts) return ReadResult::unreadable;
        std::this_thread::sleep_for(kRetryPause);
    }
    ReadResult r = read_open_file(fd, out);
    if (r == ReadResult::ok && identity && qx::file_identity(fd, *identity) != QX_OK) {
        qx::secure_zero(out.data(), out.size());
        r = ReadResult::unreadable;
    }
    ::close(fd);
    return r;
}

namespace {

// Replaces path atomically with data (new file, then rename), retrying a
// passing failure (9 attempts, 100 ms apart). true on success; on failure
// path is as it was.
bool replace_file(const std::string& path, std::string_view data, const qx::ReplaceOptions& options)
{
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        const QxStatus s = qx::write_file_atomic(path, data, options);
        if (s == QX_OK) return true;
        if (!passing(static_cast<int>(s)) || attempt == kWriteAttempts) return false;
        std::this_thread::sleep_for(kRetryPause);
    }
    return false;
}

// A plain copy is made fresh: readable by its owner only, and a file or
// symbolic link of that name is replaced, never written through.
bool write_plain(const std::string& path, std::string_view data)
{
    qx::ReplaceOptions fresh;
    fresh.mode = kPlainMode;
    fresh.follow_link = false;
    return replace_file(path, data, fresh);
}

// Replaces a protected file under the lock on its first byte, so that a
// value written meanwhile by another process is not lost in between; an
// existing file keeps its owner, group and mode, a new one is 0644.
bool write_protected(const std::string& path, std::string_view data)
{
    qx::FileUpdateLock held;
    if (held.acquire(path, true) != QX_OK) return false;
    if (replace_file(path, data, held.keep_attributes())) return true;
    held.remove_created();
    return false;
}

// Whether path names the file of identity (so writing it would overwrite it).
bool names_file(const std::string& path, const qx::FileIdentity& identity)
{
    qx::FileIdentity other;
    return qx::file_identity(path, other) == QX_OK && other == identity;
}

}  // namespace

int find_value(std::string_view content, std::string_view section, std::string_view name, char* out,
               std::size_t out_size)
{
    out[0] = '\0';
    Lines lines(content);
    std::string_view line;
    bool in_section = false;
    while (lines.next(line)) {
        line = qx::trim_blanks(line);
        if (!in_section) {
            in_section = line.size() == section.size() + 2 && line.front() == '[' && line.back() == ']' &&
                         iequal(line.substr(1, section.size()), section);
            continue;
        }
        if (!line.empty() && line.front() == '[') return 0;
        if (!line.empty() && line.front() == ';') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || !iequal(line.substr(0, eq), name)) continue;
        std::string_view value = qx::trim_blanks_left(line.substr(eq + 1));
        value = value.substr(0, value.find_first_of(std::string_view("\r\n\x1a\0", 4)));
        const std::size_t n = std::min({value.size(), kMaxValueLength, out_size - 1});
        std::memcpy(out, value.data(), n);
        out[n] = '\0';
        return static_cast<int>(n);
    }
    return 0;
}

int list_sections(std::string_view content, char* out, std::size_t out_size)
{
    std::memset(out, 0, out_size);
    int count = 0;
    std::size_t used = 0;
    std::size_t pos = 0;
    while ((pos = content.find('[', pos)) != std::string_view::npos) {
        // A name ends at ']' on its line; one holding a NUL could not be told
        // apart from two names in the list, so it is not a name.
        const auto close = content.find_first_of(std::string_view("]\r\n\0", 4), pos + 1);
        if (close == std::string_view::npos) break;
        if (content[close] != ']') {
            pos = close;
            continue;
        }
        const std::string_view name = content.substr(pos + 1, close - pos - 1);
        // The name, its NUL and the list's final NUL must fit.
        if (used + name.size() + 2 > out_size) break;
        std::memcpy(out + used, name.data(), name.size());
        used += name.size() + 1;
        ++count;
        pos = close + 1;
    }
    return count;
}

Library::OpenFile::~OpenFile() { qx::secure_zero(content.data(), content.size()); }

Library::Library() = default;

Library::~Library()
{
    std::unique_lock<std::shared_mutex> g(slots_lock_);
    for (auto& slot : slots_) slot.reset();
}

int Library::convert_file(const char* path, const char* key, Transform t)
{
    if (!given(path) || !usable_key(key)) return 0;
    std::lock_guard<std::mutex> g(lock_);
    try {
        WipedText data;
        qx::FileIdentity source;
        if (read_whole(path, data.text, &source) != ReadResult::ok) return 0;
        const bool protect = t == Transform::protect;
        const std::string out = output_name(path, protect ? ".bin" : ".ini");
        // Run in the file's own directory, the output may be the input itself.
        if (names_file(out, source)) return 0;
        auto* bytes = reinterpret_cast<unsigned char*>(data.text.data());
        if (protect) {
            // Only INI text is protected (not a file protected already, say).
            if (!is_ini_text(data.text)) return 0;
            apply(Transform::protect, {bytes, data.text.size()}, key);
            return write_protected(out, data.text) ? 1 : 0;
        }
        apply(Transform::unprotect, {bytes, data.text.size()}, key);
        // A wrong key decodes into bytes that are not INI text: nothing is written.
        if (!is_ini_text(data.text)) return 0;
        return write_plain(out, data.text) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int Library::protect_file(const char* plain_path, const char* key)
{
    return convert_file(plain_path, key, Transform::protect);
}

int Library::unprotect_file(const char* protected_path, const char* key)
{
    return convert_file(protected_path, key, Transform::unprotect);
}

int Library::write_value(const char* protected_path, const char* key, const char* section, const char* name,
                         const char* value)
{
    if (!given(protected_path) || !usable_key(key) || !section || !name || !value) return 0;
    std::lock_guard<std::mutex> g(lock_);
    try {
        // The file stays locked from the read to the rename: a writer in
        // another process waits, and then starts from this one's result.
        qx::FileUpdateLock held;
        if (held.acquire(protected_path, false) != QX_OK) return 0;
        WipedText data;
        if (read_open_file(held.fd(), data.text) != ReadResult::ok) return 0;
        auto* bytes = reinterpret_cast<unsigned char*>(data.text.data());
        apply(Transform::unprotect, {bytes, data.text.size()}, key);
        // Under a wrong key (or in a damaged file) the text is not INI text;
        // bytes inserted into it would shift the key stream of everything
        // after them, and the rest of the file would be lost.
        if (!is_ini_text(data.text)) return 0;
        // The change is made on the plain text in memory, with the same
        // rules as the INI files of the rest of the system.
        qx::ini::IniDocument doc = qx::ini::IniDocument::parse(data.text);
        if (doc.set(section, name, value) != QX_OK) return 0;
        WipedText changed{doc.bytes()};
        if (changed.text.size() > kMaxFileSize) return 0;
        apply(Transform::protect, {reinterpret_cast<unsigned char*>(changed.text.data()), changed.text.size()},
              key);
        return replace_file(protected_path, changed.text, held.keep_attributes()) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

short Library::open(const char* protected_path, const char* key)
{
    std::lock_guard<std::mutex> g(lock_);
    int free_slot = -1;
    {
        std::shared_lock<std::shared_mutex> r(slots_lock_);
        for (int i = 0; i < kSlotCount && free_slot < 0; ++i)
            if (!slots_[static_cast<std::size_t>(i)]) free_slot = i;
    }
    if (free_slot < 0) return -1;
    if (!given(protected_path) || !usable_key(key)) return -2;
    std::unique_ptr<OpenFile> file;
    try {
        file = std::make_unique<OpenFile>();
        file->path = protected_path;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (read_whole(protected_path, file->content) != ReadResult::ok) return -2;
    apply(Transform::unprotect,
          {reinterpret_cast<unsigned char*>(file->content.data()), file->content.size()}, key);
    std::unique_lock<std::shared_mutex> w(slots_lock_);
    slots_[static_cast<std::size_t>(free_slot)] = std::move(file);
    ++open_count_;
    return static_cast<short>(free_slot);
}

short Library::close(short slot)
{
    if (slot < 0 || slot >= kSlotCount) return -1;
    std::lock_guard<std::mutex> g(lock_);
    std::unique_lock<std::shared_mutex> w(slots_lock_);
    auto& entry = slots_[static_cast<std::size_t>(slot)];
    if (entry) {
        entry.reset();
        --open_count_;
    }
    return 0;
}

int Library::read_value(short slot, const char* section, const char* name, char* out, int out_size) const
{
    if (!out || out_size < 1) return -1;
    out[0] = '\0';
    if (slot < 0 || slot >= kSlotCount || !section || !name) return -1;
    std::shared_lock<std::shared_mutex> r(slots_lock_);
    const auto& entry = slots_[static_cast<std::size_t>(slot)];
    if (!entry) return -1;
    return find_value(entry->content, section, name, out, static_cast<std::size_t>(out_size));
}

int Library::read_sections(short slot, char* out, unsigned short out_size) const
{
    if (slot < 0 || slot >= kSlotCount || !out || out_size == 0) return -1;
    std::shared_lock<std::shared_mutex> r(slots_lock_);
    const auto& entry = slots_[static_cast<std::size_t>(slot)];
    if (!entry) {
        std::memset(out, 0, out_size);
        return -1;
    }
    return list_sections(entry->content, out, out_size);
}

int Library::open_count() const
{
    std::shared_lock<std::shared_mutex> r(slots_lock_);
    return open_count_;
}

}  // namespace ruxal
