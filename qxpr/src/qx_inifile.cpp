#include "qx_inifile.h"

#include "qx_file.h"
#include "qx_filelock.h"
#include "qx_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

namespace qx::ini {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The form a name is indexed under: blanks around it dropped, ASCII lower case.
std::string fold(std::string_view name)
{
    name = trim_blanks(name);
    std::string out(name.size(), '\0');
    std::transform(name.begin(), name.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

bool has_line_break_or_nul(std::string_view s)
{
    return s.find_first_of(std::string_view("\r\n\0", 3)) != npos;
}

// A value enclosed in double quotes (blanks after the closing quote allowed)
// reads without them.
std::string_view unquote(std::string_view v)
{
    std::string_view t = v;
    while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// IniDocument

IniDocument::IniDocument() { sections_.emplace_back(); }

IniDocument::~IniDocument() { wipe(); }

void IniDocument::wipe() noexcept
{
    for (Section& s : sections_)
        for (Line& l : s.lines) secure_zero(l.raw.data(), l.raw.size());
}

IniDocument& IniDocument::operator=(const IniDocument& other)
{
    if (this != &other) {
        IniDocument copy(other);
        *this = std::move(copy);
    }
    return *this;
}

IniDocument& IniDocument::operator=(IniDocument&& other) noexcept
{
    if (this != &other) {
        wipe();
        sections_ = std::move(other.sections_);
        index_ = std::move(other.index_);
    }
    return *this;
}

IniDocument::Line IniDocument::classify(std::string raw, bool first_line)
{
    Line line;
    line.raw = std::move(raw);
    std::string_view all(line.raw);
    std::size_t begin = 0;
    std::size_t end = all.size();
    if (end > 0 && all[end - 1] == '\n') --end;
    if (end > begin && all[end - 1] == '\r') --end;
    // A byte-order mark in front of the first line is not part of its text.
    if (first_line && all.substr(0, 3) == "\xEF\xBB\xBF") begin = std::min<std::size_t>(3, end);

    std::string_view text = all.substr(begin, end - begin);
    std::size_t lead = 0;
    while (lead < text.size() && is_blank(text[lead])) ++lead;
    if (lead == text.size()) return line;   // blank line
    const char first = text[lead];
    const bool unreadable = text.size() > kMaxLineLength || text.find('\0') != npos;

    if (first == '[') {
        // Always a section boundary, so the keys under a damaged header never
        // join the section above it; a damaged header just cannot be found.
        line.kind = LineKind::header;
        if (unreadable) return line;
        std::size_t close = text.find(']', lead + 1);
        if (close == npos) return line;
        std::string_view inner = text.substr(lead + 1, close - lead - 1);
        std::string_view name = trim_blanks(inner);
        if (name.empty()) return line;
        line.named = true;
        line.name_off = static_cast<std::uint32_t>(begin + static_cast<std::size_t>(name.data() - text.data()));
        line.name_len = static_cast<std::uint32_t>(name.size());
        return line;
    }
    if (first == ';' || unreadable) return line;   // comment or unreadable line

    std::size_t eq = text.find('=', lead);
    if (eq == npos) return line;
    std::string_view name = trim_blanks(text.substr(lead, eq - lead));
    if (name.empty()) return line;
    std::size_t v = eq + 1;
    while (v < text.size() && is_blank(text[v])) ++v;
    line.kind = LineKind::key;
    line.name_off = static_cast<std::uint32_t>(begin + static_cast<std::size_t>(name.data() - text.data()));
    line.name_len = static_cast<std::uint32_t>(name.size());
    line.value_off = static_cast<std::uint32_t>(begin + v);
    line.value_len = static_cast<std::uint32_t>(text.size() - v);
    return line;
}

IniDocument IniDocument::parse(std::string_view bytes)
{
    IniDocument doc;
    std::size_t pos = 0;
    bool first = true;
    while (pos < bytes.size()) {
        std::size_t nl = bytes.find('\n', pos);
        std::size_t end = nl == npos ? bytes.size() : nl + 1;
        Line line = classify(std::string(bytes.substr(pos, end - pos)), first);
        first = false;
        pos = end;
        if (line.kind == LineKind::header) doc.sections_.emplace_back();
        doc.sections_.back().lines.push_back(std::move(line));
    }
    for (Section& s : doc.sections_) doc.index_keys(s);
    doc.index_sections();
    return doc;
}

void IniDocument::index_keys(Section& s)
{
    s.keys.clear();
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const Line& l = s.lines[i];
        if (l.kind == LineKind::key) s.keys.try_emplace(fold(l.name()), i);
    }
}

void IniDocument::index_sections()
{
    index_.clear();
    // Section 0 holds the lines above the first header and has no name.
    for (std::size_t i = 1; i < sections_.size(); ++i) {
        const Line& h = sections_[i].lines.front();
        if (h.named) index_.try_emplace(fold(h.name()), i);
    }
}

std::size_t IniDocument::section_index(std::string_view section) const
{
    auto it = index_.find(fold(section));
    return it == index_.end() ? npos : it->second;
}

const IniDocument::Line* IniDocument::find_key_line(std::string_view section, std::string_view key) const
{
    std::size_t si = section_index(section);
    if (si == npos) return nullptr;
    const Section& s = sections_[si];
    auto it = s.keys.find(fold(key));
    return it == s.keys.end() ? nullptr : &s.lines[it->second];
}

std::optional<std::string_view> IniDocument::find(std::string_view section, std::string_view key) const
{
    const Line* l = find_key_line(section, key);
    if (!l) return std::nullopt;
    return unquote(l->value());
}

bool IniDocument::has_section(std::string_view section) const { return section_index(section) != npos; }

std::vector<std::string> IniDocument::section_names() const
{
    std::vector<std::string> out;
    for (std::size_t i = 1; i < sections_.size(); ++i) {
        const Line& h = sections_[i].lines.front();
        if (!h.named) continue;
        auto it = index_.find(fold(h.name()));
        if (it != index_.end() && it->second == i) out.emplace_back(h.name());
    }
    return out;
}

std::vector<std::string> IniDocument::key_names(std::string_view section) const
{
    std::vector<std::string> out;
    std::size_t si = section_index(section);
    if (si == npos) return out;
    const Section& s = sections_[si];
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const Line& l = s.lines[i];
        if (l.kind != LineKind::key) continue;
        auto it = s.keys.find(fold(l.name()));
        if (it != s.keys.end() && it->second == i) out.emplace_back(l.name());
    }
    return out;
}

// Gives the last line of the file the line end it lacks before a line is
// added below it. A lone CR already ending it becomes the CR of a CR LF.
void IniDocument::terminate(Line& line)
{
    if (line.terminated()) return;
    line.raw += (!line.raw.empty() && line.raw.back() == '\r') ? "\n" : "\r\n";
}

void IniDocument::terminate_last_line()
{
    for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
        if (it->lines.empty()) continue;
        terminate(it->lines.back());
        return;
    }
}

QxStatus IniDocument::set(std::string_view section, std::string_view key, std::string_view value)
{
    section = trim_blanks(section);
    key = trim_blanks(key);
    if (section.empty() || key.empty()) return QX_EINVAL;
    if (has_line_break_or_nul(section) || section.find(']') != npos) return QX_EINVAL;
    if (has_line_break_or_nul(key) || key.find('=') != npos || key.front() == ';' || key.front() == '[')
        return QX_EINVAL;
    if (has_line_break_or_nul(value)) return QX_EINVAL;
    if (section.size() + 2 > kMaxLineLength || key.size() + 1 + value.size() > kMaxLineLength) return QX_E2BIG;

    std::size_t si = section_index(section);
    if (si == npos) {
        if (sections_.empty()) sections_.emplace_back();   // a moved-from document
        terminate_last_line();
        Section s;
        std::string header;
        header.reserve(section.size() + 4);
        header.append("[").append(section).append("]\r\n");
        s.lines.push_back(classify(std::move(header), false));
        std::string kv;
        kv.reserve(key.size() + value.size() + 3);
        kv.append(key).append("=").append(value).append("\r\n");
        s.lines.push_back(classify(std::move(kv), false));
        s.keys.emplace(fold(key), 1);
        sections_.push_back(std::move(s));
        index_.emplace(fold(section), sections_.size() - 1);
        return QX_OK;
    }

    Section& s = sections_[si];
    auto it = s.keys.find(fold(key));
    if (it != s.keys.end()) {
        Line& l = s.lines[it->second];
        if (l.value() == value) return QX_OK;
        // Keep the key as written and the spacing up to the value.
        std::string raw = l.raw.substr(0, l.value_off);
        if (raw.size() + value.size() > kMaxLineLength) return QX_E2BIG;
        raw.append(value).append("\r\n");
        const bool first_line = si == 0 && it->second == 0;
        l = classify(std::move(raw), first_line);
        return QX_OK;
    }

    // A new key goes right after the section's last key (or its header), so
    // comments and blank lines that close the section stay below it. No key
    // lies past that point, so the key index keeps its positions.
    std::size_t at = 1;
    for (std::size_t i = s.lines.size(); i-- > 1;) {
        if (s.lines[i].kind == LineKind::key) {
            at = i + 1;
            break;
        }
    }
    terminate(s.lines[at - 1]);
    std::string kv;
    kv.reserve(key.size() + value.size() + 3);
    kv.append(key).append("=").append(value).append("\r\n");
    s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(at), classify(std::move(kv), false));
    s.keys.emplace(fold(key), at);
    return QX_OK;
}

bool IniDocument::remove_key(std::string_view section, std::string_view key)
{
    std::size_t si = section_index(section);
    if (si == npos) return false;
    Section& s = sections_[si];
    auto it = s.keys.find(fold(key));
    if (it == s.keys.end()) return false;
    s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(it->second));
    index_keys(s);
    return true;
}

bool IniDocument::remove_section(std::string_view section)
{
    std::size_t si = section_index(section);
    if (si == npos) return false;
    sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(si));
    index_sections();
    return true;
}

std::size_t IniDocument::byte_size() const
{
    std::size_t n = 0;
    for (const Section& s : sections_)
        for (const Line& l : s.lines) n += l.raw.size();
    return n;
}

std::string IniDocument::bytes() const
{
    std::string out;
    out.reserve(byte_size());
    for (const Section& s : sections_)
        for (const Line& l : s.lines) out += l.raw;
    return out;
}

bool IniDocument::same_bytes(std::string_view other) const
{
    std::size_t pos = 0;
    for (const Section& s : sections_) {
        for (const Line& l : s.lines) {
            if (other.substr(pos, l.raw.size()) != l.raw) return false;
            pos += l.raw.size();
        }
    }
    return pos == other.size();
}

// ---------------------------------------------------------------------------
// File cache

namespace {

// How long after its last modification a file's stamp is not trusted on its
// own: a change within the filesystem's timestamp granularity that keeps the
// size leaves the stamp as it was. Such entries are confirmed by comparing
// the bytes on every use until the file is older than this. Local Linux
// filesystems keep nanoseconds and step by the kernel's clock tick (at most
// 10 ms); a time with no nanoseconds suggests a filesystem that keeps whole
// (or even pairs of) seconds.
constexpr std::int64_t kRacyWindowNs = 100'000'000;
constexpr std::int64_t kRacyWindowCoarseNs = 2'000'000'000;
constexpr std::size_t kMaxCachedFiles = 512;

std::int64_t now_realtime_ns()
{
    // File times come from the kernel's real-time clock, so the comparison
    // uses it as well (not the business clock).
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool is_racy(const FileStamp& st, std::int64_t read_start_ns)
{
    std::int64_t mtime = st.mtime_sec * 1'000'000'000 + st.mtime_nsec;
    return mtime + (st.mtime_nsec == 0 ? kRacyWindowCoarseNs : kRacyWindowNs) > read_start_ns;
}

enum class ReadResult { ok, missing, unreadable };

ReadResult status_of_missing(int err)
{
    return (err == ENOENT || err == ENOTDIR) ? ReadResult::missing : ReadResult::unreadable;
}

// Reads the whole file and the stamp that goes with the bytes read. The
// stamp is taken before and after reading; when they differ the file was
// being changed, and the read is repeated.
ReadResult read_stamped(const std::string& path, std::string& bytes, FileStamp& stamp, int& err)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A FIFO put where a file should be is refused, never waited on.
        int fd = open_regular_file(path, O_RDONLY);
        if (fd < 0) {
            err = errno;
            return status_of_missing(err);
        }
        struct stat st {};
        FileStamp before;
        if (::fstat(fd, &st) != 0 || file_stamp(fd, before) != QX_OK) {
            err = errno;
            ::close(fd);
            return ReadResult::unreadable;
        }
        if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
            err = EFBIG;
            ::close(fd);
            return ReadResult::unreadable;
        }
        std::string data;
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        bool ok = true;
        for (;;) {
            if (got == data.size()) {
                // The file may have grown since fstat; keep reading in steps.
                if (data.size() >= kMaxFileSize + 1) break;
                data.resize(std::min(data.size() + 65536, kMaxFileSize + 1));
            }
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                ok = false;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        FileStamp after;
        const bool stamped = ok && file_stamp(fd, after) == QX_OK;
        ::close(fd);
        if (!ok || got > kMaxFileSize) {
            if (ok) err = EFBIG;
            secure_zero(data.data(), data.size());
            return ReadResult::unreadable;
        }
        data.resize(got);
        if (stamped && before == after && after.size == got) {
            bytes.swap(data);
            stamp = after;
            return ReadResult::ok;
        }
        if (attempt == 2) {
            // Still changing: use what was read, under a stamp that will not
            // match next time, so the file is read again then.
            bytes.swap(data);
            stamp = FileStamp{};
            return ReadResult::ok;
        }
        secure_zero(data.data(), data.size());
    }
    return ReadResult::unreadable;
}

using DocPtr = std::shared_ptr<const IniDocument>;

struct Snapshot {
    FileStamp stamp;
    DocPtr doc;
    bool racy = false;
};

class Cache {
public:
    // The document of path; null with missing/unreadable status otherwise.
    DocPtr load(const std::string& path, ReadResult& result, int& err)
    {
        result = ReadResult::ok;
        FileStamp current;
        if (file_stamp(path, current) != QX_OK) {
            err = errno;
            result = status_of_missing(err);
            if (result == ReadResult::missing) forget(path);   // a deleted file's contents go at once
            return nullptr;
        }
        DocPtr candidate;
        {
            std::lock_guard lk(m_);
            auto it = entries_.find(path);
            if (it != entries_.end() && it->second.snap.stamp == current) {
                it->second.last_use = ++tick_;
                if (!it->second.snap.racy) return it->second.snap.doc;
                candidate = it->second.snap.doc;
            } else if (current != FileStamp{}) {
                // The same file may be cached under another name (a file
                // written under a temporary name and renamed into place).
                for (auto& [other_path, e] : entries_) {
                    if (!e.snap.racy && e.snap.stamp == current) {
                        Snapshot copy = e.snap;
                        put_locked(path, copy);
                        return copy.doc;
                    }
                }
            }
        }

        const std::int64_t read_start = now_realtime_ns();
        std::string bytes;
        FileStamp stamp;
        result = read_stamped(path, bytes, stamp, err);
        if (result != ReadResult::ok) return nullptr;
        DocPtr doc;
        if (candidate && candidate->same_bytes(bytes))
            doc = candidate;
        else
            doc = std::make_shared<const IniDocument>(IniDocument::parse(bytes));
        secure_zero(bytes.data(), bytes.size());
        Snapshot snap{stamp, doc, is_racy(stamp, read_start)};
        if (stamp != FileStamp{}) {
            std::lock_guard lk(m_);
            put_locked(path, snap);
        }
        return doc;
    }

    // The document of bytes just read from path: the cached one when it holds
    // the same bytes, else a new parse.
    DocPtr parsed(const std::string& path, std::string_view bytes)
    {
        {
            std::lock_guard lk(m_);
            auto it = entries_.find(path);
            if (it != entries_.end() && it->second.snap.doc->same_bytes(bytes)) return it->second.snap.doc;
        }
        return std::make_shared<const IniDocument>(IniDocument::parse(bytes));
    }

    // Records a document this process has just written; its bytes are known,
    // so the stamp is trusted at once.
    void store_written(const std::string& path, const FileStamp& stamp, DocPtr doc)
    {
        std::lock_guard lk(m_);
        put_locked(path, Snapshot{stamp, std::move(doc), false});
    }

    void forget(const std::string& path)
    {
        std::lock_guard lk(m_);
        entries_.erase(path);
    }

    void clear()
    {
        std::lock_guard lk(m_);
        entries_.clear();
    }

private:
    struct Entry {
        Snapshot snap;
        std::uint64_t last_use = 0;
    };

    void put_locked(const std::string& path, Snapshot snap)
    {
        auto& e = entries_[path];
        e.snap = std::move(snap);
        e.last_use = ++tick_;
        if (entries_.size() > kMaxCachedFiles) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.last_use < oldest->second.last_use) oldest = it;
            entries_.erase(oldest);
        }
    }

    std::mutex m_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t tick_ = 0;
};

// Serialises the writers of one path inside the process, so concurrent
// read-modify-write cycles do not lose each other's changes.
class PathLocks {
    struct Slot {
        std::mutex m;
        int users = 0;
    };

public:
    class Hold {
    public:
        Hold(PathLocks& owner, const std::string& path) : owner_(owner), path_(path)
        {
            {
                std::lock_guard lk(owner_.m_);
                auto& slot = owner_.slots_[path_];
                if (!slot) slot = std::make_unique<Slot>();
                ++slot->users;
                slot_ = slot.get();
            }
            slot_->m.lock();
        }
        ~Hold()
        {
            slot_->m.unlock();
            std::lock_guard lk(owner_.m_);
            if (--slot_->users == 0) owner_.slots_.erase(path_);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        PathLocks& owner_;
        std::string path_;
        Slot* slot_ = nullptr;
    };

private:
    std::mutex m_;
    std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;
};

// The process-wide file cache and writer locks; clear_cache() resets the cache.
Cache& cache()
{
    static Cache c;
    return c;
}

PathLocks& path_locks()
{
    static PathLocks l;
    return l;
}

DocPtr load_doc(const std::string& path)
{
    ReadResult result;
    int err = 0;
    return cache().load(path, result, err);
}

std::size_t copy_cut(std::string_view text, char* out, std::size_t size)
{
    if (!out || size == 0) return 0;
    std::size_t n = std::min(text.size(), size - 1);
    if (n) std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

}  // namespace

std::string get_string(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view def, std::size_t size)
{
    if (size == 0) return {};
    try {
        std::string_view text = def;
        DocPtr doc = load_doc(path);
        std::optional<std::string_view> v;
        if (doc) v = doc->find(section, key);
        if (v) text = *v;
        return std::string(text.substr(0, size - 1));
    } catch (...) {
        return {};
    }
}

std::size_t get_string(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view def, char* out, std::size_t size)
{
    if (!out || size == 0) return 0;
    try {
        DocPtr doc = load_doc(path);
        std::optional<std::string_view> v;
        if (doc) v = doc->find(section, key);
        return copy_cut(v ? *v : def, out, size);
    } catch (...) {
        out[0] = '\0';
        return 0;
    }
}

int parse_int(std::optional<std::string_view> value, int def)
{
    if (!value) return def;
    std::string_view s = *value;
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return def;
    long long n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        n = n * 10 + (s[i] - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<int>(-n);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int get_int(const std::string& path, std::string_view section, std::string_view key, int def)
{
    try {
        DocPtr doc = load_doc(path);
        if (!doc) return def;
        return parse_int(doc->find(section, key), def);
    } catch (...) {
        return def;
    }
}

std::vector<std::string> section_names(const std::string& path)
{
    try {
        DocPtr doc = load_doc(path);
        return doc ? doc->section_names() : std::vector<std::string>{};
    } catch (...) {
        return {};
    }
}

std::vector<std::string> key_names(const std::string& path, std::string_view section)
{
    try {
        DocPtr doc = load_doc(path);
        return doc ? doc->key_names(section) : std::vector<std::string>{};
    } catch (...) {
        return {};
    }
}

bool has_section(const std::string& path, std::string_view section)
{
    try {
        DocPtr doc = load_doc(path);
        return doc && doc->has_section(section);
    } catch (...) {
        return false;
    }
}

QxStatus update(const std::string& path, const std::function<QxStatus(IniDocument&)>& edit)
{
    if (path.empty()) return QX_EINVAL;
    struct Wipe {
        std::string& b;
        ~Wipe() { secure_zero(b.data(), b.size()); }
    };
    try {
        // Threads of this process queue here; other processes (the tools, the
        // plug-in, the module) are kept out by the lock on the file itself,
        // held from the read to the rename, so no writer's change is lost.
        PathLocks::Hold hold(path_locks(), path);
        FileUpdateLock held;
        QxStatus st = held.acquire(path, true);
        if (st != QX_OK) return st;
        // Never replace a file that could not be read whole: its contents would be lost.
        if (held.size() > kMaxFileSize) return QX_EFBIG;
        std::string old_bytes;
        Wipe wipe_old{old_bytes};
        st = read_held_file(held.fd(), kMaxFileSize, old_bytes);
        if (st != QX_OK) return st;

        DocPtr current = held.created() ? nullptr : cache().parsed(path, old_bytes);
        auto next = std::make_shared<IniDocument>(current ? *current : IniDocument());
        st = edit(*next);
        std::string bytes = st == QX_OK ? next->bytes() : std::string();
        Wipe wipe{bytes};
        const bool unchanged = current ? current->same_bytes(bytes) : bytes.empty();
        if (st != QX_OK || unchanged || bytes.size() > kMaxFileSize) {
            held.remove_created();   // a file made only to be locked goes again
            if (st != QX_OK) return st;
            return unchanged ? QX_OK : QX_EFBIG;
        }

        // The new file keeps the old one's owner, group and mode.
        FileStamp written;
        st = write_file_atomic(path, bytes, held.keep_attributes(), &written);
        if (st != QX_OK) {
            held.remove_created();
            return st;
        }
        cache().store_written(path, written, std::move(next));
        return QX_OK;
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    } catch (...) {
        return QX_ERROR_GENERIC;
    }
}

QxStatus write_string(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value)
{
    return update(path, [&](IniDocument& doc) { return doc.set(section, key, value); });
}

QxStatus delete_key(const std::string& path, std::string_view section, std::string_view key)
{
    return update(path, [&](IniDocument& doc) {
        doc.remove_key(section, key);
        return QX_OK;
    });
}

QxStatus delete_section(const std::string& path, std::string_view section)
{
    return update(path, [&](IniDocument& doc) {
        doc.remove_section(section);
        return QX_OK;
    });
}

void clear_cache() { cache().clear(); }

}  // namespace qx::ini
