// File pairs: names, the probe of existing files, the creation rules,
// header binding (DefineCorrente / CallbackDefinicaoLog), opening with the
// first-byte lock and record transfers.
#include "nbibllog/log_internal.h"
#include "qx_file.h"
#include "qx_filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <thread>

namespace taq::nbibllog::detail {

namespace {

constexpr int kTransferAttempts = 5;
constexpr auto kTransferPause = std::chrono::milliseconds(100);
constexpr int kLockAttempts = 300;
constexpr auto kLockPause = std::chrono::milliseconds(50);

// A code that names a directory must stay inside the log root.
bool safe_path_code(std::string_view c)
{
    if (c.empty() || c == "." || c == "..") return false;
    for (char ch : c)
        if (ch == '/' || ch == '\\' || ch == '\0') return false;
    return true;
}

std::string dir_of(const std::string& path)
{
    auto p = path.rfind('/');
    return p == std::string::npos ? std::string(".") : path.substr(0, p);
}

// Names of a family for the file flags.
QxStatus names_for(const LogDefinition& def, std::uint32_t flags, const OpContext& ctx, const std::string& group,
                   std::string& main, std::string& cmp)
{
    const std::string& root = def.settings.root;
    const std::string& mmdd = ctx.when.mmdd;
    char net[8];
    std::snprintf(net, sizeof net, "%03d", def.network);
    std::string dir, ext;
    const bool numbered = flags & kFlagNumbered;
    if (flags & kFlagEstablishment) {
        if (!safe_path_code(ctx.company) || !safe_path_code(ctx.establishment)) return QX_EINVAL;
        dir = root + "/empresas/" + ctx.company + "/" + ctx.establishment;
    } else if (flags & kFlagTrunk) {
        if (!safe_path_code(group)) return QX_EINVAL;
        dir = root + "/grupos/" + group.substr(0, 6);
    } else if (flags & kFlagCompany) {
        if (!safe_path_code(ctx.company)) return QX_EINVAL;
        dir = root + "/empresas/" + ctx.company;
    } else {
        dir = root;
    }
    const bool net_ext = !(flags & kFlagEstablishment) && (numbered || (flags & kFlagTrunk));
    main = dir + "/LOG_" + mmdd + "." + (net_ext ? std::string(net) : def.main_ext);
    cmp = def.complement_size > 0 ? dir + "/EXT_" + mmdd + "." + net : std::string();
    return QX_OK;
}

bool record_network_is(const LogDefinition& def, std::span<const std::uint8_t> r)
{
    int net = r[probe::kNetworkByte];
    if (net == 0) net = get_le16(r, probe::kNetworkLe16);
    return net == def.network;
}

bool record_company_is(std::span<const std::uint8_t> r, const std::string& company)
{
    return !company.empty() && std::memcmp(r.data() + probe::kCompany, company.data(), company.size()) == 0;
}

// Walks a file in steps of the standard main record and returns true at the
// first record that passes match.
template <class Match>
bool probe_file(const std::string& path, Match match)
{
    int fd = qx::open_regular_file(path, O_RDONLY);
    if (fd < 0) return false;
    std::vector<std::uint8_t> buf(probe::kStep * 256);
    bool found = false;
    std::uint64_t pos = probe::kStep;   // slot 0 is the header
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t whole = static_cast<std::size_t>(n) / probe::kStep;
        for (std::size_t k = 0; k < whole && !found; ++k)
            found = match(std::span<const std::uint8_t>(buf.data() + k * probe::kStep, probe::kStep));
        if (found || whole == 0) break;
        pos += whole * probe::kStep;
    }
    ::close(fd);
    qx::secure_zero(buf.data(), buf.size());
    return found;
}

std::uint32_t seconds_of_day(const OpTime& t)
{
    return static_cast<std::uint32_t>(t.tm.tm_hour * 3600 + t.tm.tm_min * 60 + t.tm.tm_sec);
}

std::uint32_t chrono_position(const OpTime& t)
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds_of_day(t)) * 500000u / 86400u);
}

// Whole days from the epoch to noon of the operation date.
std::int64_t days_to_noon(const OpTime& t)
{
    std::tm noon = t.tm;
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_sec = 0;
    noon.tm_isdst = -1;
    const std::time_t e = std::mktime(&noon);
    return static_cast<std::int64_t>(e) / 86400;
}

QxStatus previous_day(const OpTime& t, OpTime& out)
{
    std::tm p = t.tm;
    p.tm_mday -= 1;
    p.tm_isdst = -1;
    const std::time_t e = std::mktime(&p);
    if (e == static_cast<std::time_t>(-1)) return QX_EINVAL;
    out.tm = p;
    out.epoch = e;
    out.now = t.now;
    char b[16];
    std::snprintf(b, sizeof b, "%04d%02d%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
    out.yyyymmdd = b;
    out.mmdd = out.yyyymmdd.substr(4, 4);
    return QX_OK;
}

// The NSU the previous day's file would give to its next record; 0 when
// that file is absent.
std::uint32_t previous_day_next_nsu(LogDefinition& def, const OpContext& ctx, std::uint32_t type_bits, int depth)
{
    if (depth > 0) return 0;   // one day back is enough; older days are not chained
    OpContext prev = ctx;
    prev.create = false;
    prev.shared = true;
    if (previous_day(ctx.when, prev.when) != QX_OK) return 0;
    FilePair p;
    if (resolve_pair(def, prev, type_bits, p, depth + 1) != QX_OK) return 0;
    int fd = -1;
    if (def.files.acquire(p.main_name, false, fd) != QX_OK) return 0;
    struct stat st {};
    std::uint64_t slots = 1;
    if (::fstat(fd, &st) == 0 && p.main_size > 0)
        slots = std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(st.st_size) + p.main_size - 1) / p.main_size);
    def.files.release(p.main_name, fd, 30);
    std::uint64_t idx = next_index(p, slots);
    std::string nsu;
    QxStatus s;
    while ((s = nsu_for_index(p.flags, idx, p.nsu_offset, prev.when.tm.tm_mday, nsu)) == QX_EAGAIN) ++idx;
    return static_cast<std::uint32_t>(std::strtoul(nsu.c_str(), nullptr, 10));
}

void new_file_values(LogDefinition& def, const OpContext& ctx, std::uint32_t type_bits, std::uint32_t flags,
                     FilePair& p, int depth)
{
    const LogSettings& s = def.settings;
    p.flags = flags;
    const bool skip500 = (flags & (kFlag500K | kFlagSkipChrono)) == (kFlag500K | kFlagSkipChrono);
    if (skip500 || !s.offset_enabled || (!s.offset_valid_date.empty() && s.offset_valid_date != ctx.when.yyyymmdd))
        p.index_base = 0;
    else if ((flags & (kFlag500K | kFlag1M)) && s.offset_nsu_500k != 0)
        p.index_base = static_cast<std::uint32_t>(s.offset_nsu_500k);
    else
        p.index_base = static_cast<std::uint32_t>(s.offset_nsu);
    if (flags & kFlag1M) {
        p.nsu_offset = previous_day_next_nsu(def, ctx, type_bits, depth);
    } else if (flags & kFlag500K) {
        const std::uint32_t a = (flags & kFlagSkipChrono) ? chrono_position(ctx.when) : 0;
        const bool odd = (days_to_noon(ctx.when) % 2) != 0;
        const bool swapped = flags & kFlagParitySwap;
        const std::uint32_t h = (odd != swapped) ? 500000 : 0;
        p.nsu_offset = a + h;
    } else {
        p.nsu_offset = 0;
    }
    p.main_size = static_cast<std::uint32_t>(def.main_size);
    p.complement_size = static_cast<std::uint32_t>(def.complement_size);
}

QxStatus read_header_slot(int fd, std::vector<std::uint8_t>& out)
{
    out.assign(header::kSize, 0);
    for (;;) {
        ssize_t n = ::pread(fd, out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(header::kSize)) out.clear();   // short: empty header
        return QX_OK;
    }
}

int keep_seconds(const OpTime& when)
{
    const std::int64_t age = when.now - when.epoch;
    return age < 86400 ? 3600 : 30;
}

}  // namespace

CacheKey cache_key(const LogDefinition& def, const OpContext& ctx)
{
    // "%-8.8s%-8.8s%.8s%04d", built by hand.
    CacheKey k;
    auto append = [&k](std::string_view v) {
        std::memcpy(k.text + k.size, v.data(), v.size());
        k.size += v.size();
    };
    auto code = [&](const std::string& c) {
        const std::string_view v = std::string_view(c).substr(0, std::min(c.find('\0'), std::size_t{8}));
        append(v);
        std::memset(k.text + k.size, ' ', 8 - v.size());
        k.size += 8 - v.size();
    };
    code(ctx.company);
    code(ctx.establishment);
    append(std::string_view(ctx.when.yyyymmdd).substr(0, 8));
    // The network is below 1000 (the definition refuses others): 4 digits.
    const int net = std::clamp(def.network, 0, 9999);
    for (int d = 1000; d > 0; d /= 10) k.text[k.size++] = static_cast<char>('0' + net / d % 10);
    return k;
}

std::uint64_t next_index(const FilePair& p, std::uint64_t slots)
{
    return std::max<std::uint64_t>(slots, static_cast<std::uint64_t>(p.index_base) + 1);
}

std::string created_of(std::span<const std::uint8_t> header_bytes)
{
    const auto d = header_bytes.subspan(header::kDate, 8);
    return std::string(d.begin(), d.end());
}

std::vector<std::uint8_t> header_for(const FilePair& p, bool main, const OpTime& when)
{
    return build_header(p.flags, p.nsu_offset, p.index_base, main ? p.main_size : p.complement_size, when.tm);
}

// ---- record transfers ----------------------------------------------------

QxStatus read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buf)
{
    QxStatus last = QX_EILSEQ;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        if (attempt) std::this_thread::sleep_for(kTransferPause);
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n == static_cast<ssize_t>(buf.size())) return QX_OK;
        last = n < 0 ? qx_status_from_errno(errno) : QX_EILSEQ;
    }
    return last;
}

QxStatus write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> buf)
{
    QxStatus last = QX_EILSEQ;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        if (attempt) std::this_thread::sleep_for(kTransferPause);
        ssize_t n = ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n == static_cast<ssize_t>(buf.size())) return QX_OK;
        last = n < 0 ? qx_status_from_errno(errno) : QX_EILSEQ;
    }
    return last;
}

namespace {

struct Region {
    std::size_t offset = 0, length = 0;
};
Region region_of(const LogDefinition& def, bool main)
{
    if (main) return {static_cast<std::size_t>(def.main_scramble_offset), static_cast<std::size_t>(def.main_scramble_length)};
    return {static_cast<std::size_t>(def.cmp_scramble_offset), static_cast<std::size_t>(def.cmp_scramble_length)};
}

}  // namespace

QxStatus read_record(const LogDefinition& def, bool main, int fd, std::uint64_t index, std::uint32_t file_size,
                     std::span<std::uint8_t> out, StoredCheck* check)
{
    const std::size_t dsize = static_cast<std::size_t>(main ? def.main_size : def.complement_size);
    const std::size_t n = std::min({dsize, static_cast<std::size_t>(file_size), out.size()});
    std::fill(out.begin(), out.end(), 0);
    QxStatus s = read_at(fd, index * file_size, out.first(n));
    if (s != QX_OK) {
        qx::secure_zero(out.data(), out.size());
        return s;
    }
    if (check) check->value = check_value(check->kind, index, out.first(n));
    const Region r = region_of(def, main);
    if (r.length > 0 && r.offset + r.length <= n) unscramble_region(out.subspan(r.offset, r.length));
    return QX_OK;
}

namespace {

// The bytes of rec as a file of record size file_size stores them (scrambled
// region scrambled), in small when they fit, else in large.
std::span<std::uint8_t> stored_form(const LogDefinition& def, bool main, std::uint32_t file_size,
                                    std::span<const std::uint8_t> rec, std::span<std::uint8_t> small,
                                    std::vector<std::uint8_t>& large)
{
    const std::size_t dsize = static_cast<std::size_t>(main ? def.main_size : def.complement_size);
    const std::size_t n = std::min({dsize, static_cast<std::size_t>(file_size), rec.size()});
    std::span<std::uint8_t> tmp;
    if (n <= small.size()) {
        tmp = small.first(n);
    } else {
        large.resize(n);
        tmp = large;
    }
    std::copy_n(rec.begin(), n, tmp.begin());
    const Region r = region_of(def, main);
    if (r.length > 0 && r.offset + r.length <= n) scramble_region(tmp.subspan(r.offset, r.length));
    return tmp;
}

}  // namespace

QxStatus write_record(const LogDefinition& def, bool main, int fd, std::uint64_t index, std::uint32_t file_size,
                      std::span<const std::uint8_t> rec)
{
    // Records of the usual sizes stay on the stack.
    std::uint8_t small[512];
    std::vector<std::uint8_t> large;
    const std::span<std::uint8_t> tmp = stored_form(def, main, file_size, rec, small, large);
    QxStatus s = write_at(fd, index * file_size, tmp);
    qx::secure_zero(tmp.data(), tmp.size());
    return s;
}

std::uint64_t stored_check_value(const LogDefinition& def, CheckKind kind, bool main, std::uint64_t index,
                                 std::uint32_t file_size, std::span<const std::uint8_t> rec)
{
    std::uint8_t small[512];
    std::vector<std::uint8_t> large;
    const std::span<std::uint8_t> tmp = stored_form(def, main, file_size, rec, small, large);
    const std::uint64_t v = check_value(kind, index, tmp);
    qx::secure_zero(tmp.data(), tmp.size());
    return v;
}

// ---- open files --------------------------------------------------------------

void note_written(LogDefinition& def, int fd, const std::string& path, bool with_dirs)
{
    if (!def.sync || fd < 0) return;
    qx::FileIdentity id;
    if (qx::file_identity(fd, id) != QX_OK) return;
    if (!with_dirs) {
        def.sync->written(fd, id);
        return;
    }
    // The file's folder and the folders above it that the operation may
    // have made (a new day's or a new company's folder).
    def.sync->written(fd, id);
    for (const std::string& dir : qx::parent_directories(path, 4)) def.sync->directory_changed(dir);
}

QxStatus OpenFile::lock()
{
    QxStatus s = qx::lock_first_byte(fd_);
    waited_ = s == QX_EACCES;
    if (waited_) {
        std::this_thread::sleep_for(kLockPause);
        s = qx::lock_first_byte_retry(fd_, kLockAttempts - 1, kLockPause);
    }
    if (s != QX_OK) {
        close();
        return s;
    }
    locked_ = true;
    return QX_OK;
}

QxStatus OpenFile::open(LogDefinition& def, const std::string& path, bool create, bool exclusive,
                        std::uint32_t record_size, HeaderSource header, const OpTime& when)
{
    close();
    def_ = &def;
    identity_ = {};
    written_ = false;
    fresh_ = false;
    record_size_ = record_size ? record_size : 1;
    keep_seconds_ = keep_seconds(when);
    now_ = when.now;
    QxStatus s = QX_OK;

    // Fast path: a descriptor kept open since the last operation. Once it is
    // locked, it is known to still name the file at path when the folder
    // watch reported no change since the path was last looked at, in this
    // clock second; else one look at the path tells both that and how long
    // the file is.
    //
    // What this leaves open: the watch's changes are read when the
    // operation starts (resolve_shared) and after a lock it had to wait
    // for, so a file moved aside, deleted or replaced while an operation
    // runs otherwise may still be written by that operation, through the
    // kept descriptor; the next one writes the file at the path. (A look at
    // the path leaves the time between the look and the write.) What no
    // watch reports is seen within the clock second.
    int fd = -1;
    qx::FileIdentity kept{};
    bool vanished = false;   // the kept descriptor no longer names the file at path
    bool confirmed = false;  // the identity record still names this descriptor's file
    KeptNote note;
    identity_tag_ = 0;
    watch_ = 0;
    seen_at_ = now_;
    waited_ = false;
    if (def.files.take_idle(path, fd, kept, &path_, &note)) {
        fd_ = fd;
        identity_ = kept;   // a descriptor's identity never changes
        if (exclusive && (s = lock()) != QX_OK) return s;
        // A lock waited for (another process held the file, for as long as
        // a scan may take): what changed meanwhile is read now, not at the
        // operation's start.
        if (waited_) def.files.catch_up();
        bool same = false;
        if (def.files.unchanged(note, now_)) {
            // The size, under the lock when there is one, from the
            // descriptor: a file cut or written in place keeps its name.
            const off_t end = ::lseek(fd_, 0, SEEK_END);
            if (end >= 0) {
                size_ = static_cast<std::uint64_t>(end);
                watch_ = note.watch;
                same = true;
            }
        }
        if (!same) {
            // The generation is read before the look, so that a change
            // after the look moves it.
            const std::uint64_t generation = def.files.watch(path);
            def.kept_path_looks.fetch_add(1, std::memory_order_relaxed);
            struct stat st {};
            const bool seen = ::stat(path.c_str(), &st) == 0;
            const int stat_error = seen ? 0 : errno;
            if (seen && kept == qx::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                 static_cast<std::uint64_t>(st.st_ino)}) {
                size_ = static_cast<std::uint64_t>(st.st_size);
                watch_ = generation;
                same = true;
            } else {
                // Deleted or replaced behind our back: this descriptor writes
                // where nobody reads. Drop it and open the file at the path.
                // The descriptor is closed next, which releases the lock anyway.
                if (locked_) (void)qx::unlock_first_byte(fd_);
                locked_ = false;
                ::close(fd_);
                fd_ = -1;
                identity_ = {};
                vanished = seen || stat_error == ENOENT;
            }
        }
        if (same) {
            // The record of identities has not changed since this
            // descriptor's identity was found in it: it still names this
            // file, and the look-up below would find nothing new.
            confirmed = note.tag != 0 && def.identities_changes.load(std::memory_order_acquire) + 1 == note.tag;
            if (confirmed) identity_tag_ = note.tag;
        }
    }

    if (fd_ < 0) {
        path_ = path;
        // Read before the file is opened by its name (see above).
        const std::uint64_t generation = def.files.watch(path);
        s = def.files.acquire(path, create, fd);
        if (s == QX_ENOENT && create) {
            // The directory is made only when the file cannot be opened without it.
            s = qx::make_dirs(dir_of(path));
            if (s == QX_OK) s = def.files.acquire(path, create, fd);
        }
        if (s != QX_OK) return s;
        fd_ = fd;
        if (exclusive && (s = lock()) != QX_OK) return s;
        // One look at the file under the lock gives its identity and its size.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            s = qx_status_last_error();
            close();
            return s;
        }
        identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        size_ = static_cast<std::uint64_t>(st.st_size);
        watch_ = generation;
    }
    // DetectaMudancasFileIndex: a different identity under the same name
    // means someone outside the switch replaced the file.
    bool replaced = false;
    if (!confirmed) {
        std::lock_guard lk(def.alert_m);
        auto [it, fresh] = def.identities.try_emplace(path, identity_.device, identity_.inode);
        // A new file may get the inode number of the one deleted: the kept
        // descriptor that vanished tells it apart.
        if (!fresh && (vanished || it->second != std::make_pair(identity_.device, identity_.inode))) {
            replaced = true;
            it->second = {identity_.device, identity_.inode};
        }
        if (fresh || replaced) def.identities_changes.fetch_add(1, std::memory_order_acq_rel);
        identity_tag_ = def.identities_changes.load(std::memory_order_acquire) + 1;
    }
    if (replaced) {
        if (def.alert_due("sobrescrito:" + path, 60)) {
            char b[400];
            std::snprintf(b, sizeof b, "ALERTA: Arquivo '%s' foi sobrescrito por um processo externo ao Taqel",
                          path.c_str());
            LOG_TRACE("DetectaMudancasFileIndex", b);
        }
        // Values cached for the old file no longer hold: resolve anew next time.
        std::lock_guard lk(def.cache_m);
        for (auto it = def.cache.begin(); it != def.cache.end();)
            it = (it->second->main_name == path || it->second->complement_name == path) ? def.cache.erase(it)
                                                                                          : std::next(it);
    }
    fresh_ = size_ == 0;
    if (exclusive && header.pair && size_ < record_size_) {
        written_ = true;
        const auto hdr = header_for(*header.pair, header.main, when);
        const std::size_t n = std::min<std::size_t>({record_size_, header::kSize, hdr.size()});
        s = write_at(fd_, 0, std::span(hdr).first(n));
        if (s != QX_OK) {
            close();
            return s;
        }
        size_ = std::max<std::uint64_t>(size_, n);
    }
    return QX_OK;
}

void OpenFile::close()
{
    if (fd_ < 0) return;
    // A failed unlock leaves the lock to the descriptor's close.
    const bool known = identity_.inode != 0 || identity_.device != 0;
    // Noted before the lock goes: the next writer of the file cannot make
    // this operation's data wait for a later round.
    if (written_ && def_->sync) {
        if (known)
            def_->sync->written(fd_, identity_, fresh_ ? dir_of(path_) : std::string());
        else
            note_written(*def_, fd_, path_, fresh_);
    }
    written_ = false;
    if (locked_) (void)qx::unlock_first_byte(fd_);
    locked_ = false;
    def_->files.release(std::move(path_), fd_, keep_seconds_, known ? &identity_ : nullptr, now_,
                        known ? KeptNote{identity_tag_, watch_, seen_at_} : KeptNote{});
    path_.clear();
    fd_ = -1;
}

QxStatus OpenFile::slots(std::uint64_t& out) const
{
    std::uint64_t size = size_;
    if (!locked_) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return qx_status_last_error();
        size = static_cast<std::uint64_t>(st.st_size);
    }
    out = std::max<std::uint64_t>(1, (size + record_size_ - 1) / record_size_);
    return QX_OK;
}

// ---- refusals ------------------------------------------------------------------

// A write the system refused (no permission, a read-only or full file
// system, an I/O error, a folder where the file should be...): the operator
// and the audit hear the file and the system's reason once per file and
// reason, until that file takes a write again. Returns s.
QxStatus refused(LogDefinition& def, const char* function, const std::string& file, QxStatus s)
{
    // The system's reason is the error of the call that failed just before.
    const int err = errno;
    static constexpr int kSystemReasons[] = {EPERM,  EACCES, EROFS,  ENOSPC, EDQUOT,       EIO,   EFBIG,
                                             ENOTDIR, EISDIR, EMFILE, ENFILE, ENAMETOOLONG, ELOOP, ENOENT};
    // Only the statuses a refused system call gives (a lock held by another
    // process is no refusal: its error is not among the reasons).
    const bool system_status = s == QX_EACCES || s == QX_ENOENT || s == QX_ERROR_GENERIC || s == QX_EIO;
    if (!system_status || (err == ENOENT && s != QX_ENOENT) ||
        std::find(std::begin(kSystemReasons), std::end(kSystemReasons), err) == std::end(kSystemReasons))
        return s;
    {
        std::lock_guard lk(def.alert_m);
        if (!def.refusals.insert(file + "|" + std::to_string(err)).second) return s;
        def.any_refusal = true;
    }
    operator_message(function, "Log recusa gravacao no arquivo '" + shown(file) + "': " + std::strerror(err) +
                                   ". Transacoes nao sao registradas enquanto durar.");
    return s;
}

bool first_refusal(LogDefinition& def, const std::string& file, QxStatus s)
{
    std::lock_guard lk(def.alert_m);
    if (!def.refusals.insert(file + "|s" + std::to_string(static_cast<int>(s))).second) return false;
    def.any_refusal = true;
    return true;
}

QxStatus write_once(int fd, std::uint64_t offset, std::span<const std::uint8_t> buf)
{
    ssize_t n;
    do n = ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(buf.size())) return QX_OK;
    return n < 0 ? qx_status_from_errno(errno) : QX_EILSEQ;
}

// The files of a pair took a write: a later refusal is told again.
void accepted(LogDefinition& def, const FilePair& p)
{
    if (!def.any_refusal.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(def.alert_m);
    for (const std::string& file : {p.main_name, p.complement_name, p.main_name + ".chk", p.main_name + ".nsu"})
        for (auto it = def.refusals.lower_bound(file + "|"); it != def.refusals.end() && it->rfind(file + "|", 0) == 0;)
            it = def.refusals.erase(it);
    def.any_refusal = !def.refusals.empty();
}

// ---- resolution ----------------------------------------------------------------

namespace {

// DefineCorrente with CallbackDefinicaoLog: reads the headers of the pair
// and fills p; writes them when they are new, damaged or old (exclusive
// callers only).
QxStatus define_corrente(LogDefinition& def, const OpContext& ctx, std::uint32_t type_bits, std::uint32_t flags,
                         FilePair& p, int depth, bool& provisional)
{
    provisional = false;
    const bool exclusive = !ctx.shared;
    int mfd = -1;
    QxStatus s = QX_OK;
    static constexpr const char* kFn = "DefineCorrente";
    if (ctx.create) {
        s = qx::make_dirs(dir_of(p.main_name));
        if (s != QX_OK) return refused(def, kFn, dir_of(p.main_name), s);
    }
    s = def.files.acquire(p.main_name, ctx.create, mfd);
    if (s != QX_OK) return ctx.create ? refused(def, kFn, p.main_name, s) : s;
    qx::FirstByteLock mlock;
    if (exclusive) {
        s = mlock.acquire(mfd, kLockAttempts, kLockPause);
        if (s != QX_OK) {
            def.files.release(p.main_name, mfd, keep_seconds(ctx.when));
            return s;
        }
    }
    std::vector<std::uint8_t> mh, ch;
    // An unreadable header parses as no header: the checks below refuse it.
    (void)read_header_slot(mfd, mh);
    const HeaderInfo mi = parse_header(mh);

    int cfd = -1;
    qx::FirstByteLock cmp_lock;
    HeaderInfo ci;
    if (!p.complement_name.empty()) {
        if (def.files.acquire(p.complement_name, ctx.create, cfd) == QX_OK) {
            if (exclusive && cmp_lock.acquire(cfd, kLockAttempts, kLockPause) != QX_OK) {
                def.files.release(p.complement_name, cfd, keep_seconds(ctx.when));
                cfd = -1;
            } else {
                (void)read_header_slot(cfd, ch);  // as for the main header
                ci = parse_header(ch);
            }
        }
    }

    // A header that cannot be read over a file that holds records: the
    // records' places are unknown, so nothing is written into the pair.
    auto holds_records = [](int fd, std::uint32_t record_size) {
        struct stat st {};
        return fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > std::max<std::uint32_t>(record_size, header::kSize);
    };
    // (A header whose date and type still read but whose check value fails
    // is rewritten below, as before: the records' places follow from the
    // definition. One whose date or type is gone is not a header at all.)
    const bool unreadable = mi.state == HeaderState::empty;
    // A complementary record (42 bytes) holds only the head of a header:
    // its date and type, which must read as the writer left them.
    auto head_readable = [](int fd) {
        std::uint8_t h[header::kType + 4] = {};
        if (fd < 0 || ::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
        auto dig = [&h](std::size_t k) { return h[k] >= '0' && h[k] <= '9'; };
        return dig(0) && dig(1) && h[2] == '/' && dig(3) && dig(4) && h[5] == '/' && dig(6) && dig(7) &&
               (std::memcmp(h + header::kType, "0200", 4) == 0 || std::memcmp(h + header::kType, "0100", 4) == 0);
    };
    const bool cmp_unreadable = !head_readable(cfd);
    p.damaged_header.clear();
    if (unreadable && holds_records(mfd, static_cast<std::uint32_t>(def.main_size)))
        p.damaged_header = "o cabecalho nao pode ser lido e o arquivo tem registros";
    else if (cmp_unreadable && holds_records(cfd, static_cast<std::uint32_t>(def.complement_size)))
        p.damaged_header = "o cabecalho do arquivo complementar '" + p.complement_name +
                           "' nao pode ser lido e ele tem registros";

    bool write_main = false, write_cmp = false;
    switch (mi.state) {
    case HeaderState::empty:
        new_file_values(def, ctx, type_bits, flags, p, depth);
        provisional = !exclusive;
        write_main = write_cmp = true;
        break;
    case HeaderState::valid:
        p.flags = mi.flags;
        p.index_base = mi.index_base;
        p.nsu_offset = mi.nsu_offset;
        p.main_size = mi.record_size;
        p.complement_size = static_cast<std::uint32_t>(def.complement_size);
        if (ci.state == HeaderState::valid) p.complement_size = ci.record_size;
        else if (ci.state != HeaderState::empty) write_cmp = true;
        break;
    case HeaderState::damaged: {
        char b[400];
        std::snprintf(b, sizeof b, "Arquivo '%s' com cabecalho corrompido", p.main_name.c_str());
        LOG_TRACE("CallbackDefinicaoLog", b);
        new_file_values(def, ctx, type_bits, flags, p, depth);
        // A reader without lock may not repair it: not cached, so that the
        // first exclusive caller of this process binds it again and rewrites.
        provisional = !exclusive;
        write_main = write_cmp = true;
        break;
    }
    case HeaderState::old_format:
        p.flags = mi.flags;
        p.nsu_offset = mi.nsu_offset;
        p.index_base = 0;
        p.main_size = static_cast<std::uint32_t>(def.main_size);
        p.complement_size = static_cast<std::uint32_t>(def.complement_size);
        provisional = !exclusive;
        write_main = write_cmp = true;
        break;
    }
    if (!p.damaged_header.empty()) write_main = write_cmp = false;
    // The creation date that ties the check file to this main file: the
    // header's own, or the one written now.
    if (mi.state == HeaderState::valid)
        p.created.assign(mh.begin() + header::kDate, mh.begin() + header::kDate + 8);
    else
        p.created = created_of(build_header(p.flags, p.nsu_offset, p.index_base, p.main_size, ctx.when.tm));
    if (exclusive) {
        if (write_main) {
            const auto h = build_header(p.flags, p.nsu_offset, p.index_base, p.main_size, ctx.when.tm);
            s = write_at(mfd, 0, std::span(h).first(std::min<std::size_t>(p.main_size, header::kSize)));
            if (s != QX_OK) (void)refused(def, kFn, p.main_name, s);   // told; the trace below follows
            note_written(def, mfd, p.main_name, true);
        }
        if (s == QX_OK && write_cmp && cfd >= 0 && p.complement_size > 0) {
            const auto h = build_header(p.flags, p.nsu_offset, p.index_base, p.complement_size, ctx.when.tm);
            s = write_at(cfd, 0, std::span(h).first(std::min<std::size_t>(p.complement_size, header::kSize)));
            if (s != QX_OK) (void)refused(def, kFn, p.complement_name, s);   // as above
            note_written(def, cfd, p.complement_name, true);
        }
    }
    cmp_lock.release();
    if (cfd >= 0) def.files.release(p.complement_name, cfd, keep_seconds(ctx.when));
    mlock.release();
    def.files.release(p.main_name, mfd, keep_seconds(ctx.when));
    if (s != QX_OK) {
        char b[400];
        std::snprintf(b, sizeof b, "Erro ao manipular o cabecalho do arquivo '%s'", p.main_name.c_str());
        LOG_TRACE("DefineCorrente", b);
    }
    return s;
}

// Files with 500K and skip-chronological: after a pause longer than the
// configured hours, NSUs resume at the position of the current time of day.
void reevaluate_skip(LogDefinition& def, const OpContext& ctx, FilePair& p)
{
    std::time_t mtime = 0;
    if (qx::last_modification(p.main_name, mtime) != QX_OK) return;
    const std::int64_t t = static_cast<std::int64_t>(mtime) + def.settings.skip_interval_hours * 3600ll;
    if (ctx.when.epoch <= t || ctx.shared) return;
    const std::int64_t base =
        static_cast<std::int64_t>(chrono_position(ctx.when)) - static_cast<std::int64_t>(p.nsu_offset % 500000);
    const auto nb = static_cast<std::uint32_t>(std::max<std::int64_t>(0, base));
    if (nb == p.index_base) return;
    p.index_base = nb;
    p.created = created_of(build_header(p.flags, p.nsu_offset, p.index_base, p.main_size, ctx.when.tm));
    for (int which = 0; which < 2; ++which) {
        const std::string& name = which == 0 ? p.main_name : p.complement_name;
        const std::uint32_t size = which == 0 ? p.main_size : p.complement_size;
        if (name.empty() || size == 0) continue;
        OpenFile f;
        if (f.open(def, name, false, true, size, {}, ctx.when) != QX_OK) continue;
        const auto h = build_header(p.flags, p.nsu_offset, p.index_base, size, ctx.when.tm);
        f.mark_written();
        if (const QxStatus s = write_at(f.fd(), 0, std::span(h).first(std::min<std::size_t>(size, header::kSize)));
            s != QX_OK)
            LOG_TRACE("QX_LogInsereCacheV", "Erro (" + std::string(qx_status_name(s)) + ") ao regravar o cabecalho de " + name);
    }
}

}  // namespace

QxStatus resolve_pair(LogDefinition& def, const OpContext& ctx, std::uint32_t type_bits, FilePair& out, int depth)
{
    std::shared_ptr<const FilePair> p;
    const QxStatus s = resolve_shared(def, ctx, type_bits, p, depth);
    if (s == QX_OK) out = *p;
    return s;
}

QxStatus resolve_shared(LogDefinition& def, const OpContext& ctx, std::uint32_t type_bits,
                        std::shared_ptr<const FilePair>& out, int depth)
{
    // Files moved, deleted or replaced before this operation are known to
    // the open-file cache before it hands out a kept descriptor.
    def.files.catch_up();
    const CacheKey ck = cache_key(def, ctx);
    const std::string_view key = ck.view();
    out.reset();
    {
        std::lock_guard lk(def.cache_m);
        auto it = def.cache.find(key);
        if (it != def.cache.end() && !it->second->main_name.empty()) out = it->second;
    }
    if (!out) {
        FilePair p;
        p.date = ctx.when.yyyymmdd;
        std::uint32_t chosen = 0;
        bool found = false;
        std::string group;
        if (type_bits & kFlagEstablishment) {
            if (ctx.establishment.empty() || ctx.company.empty()) return QX_ENOENT;
            chosen = 7;
            QxStatus s = names_for(def, chosen, ctx, group, p.main_name, p.complement_name);
            if (s != QX_OK) return s;
            found = ctx.create || qx::path_exists(p.main_name);
            if (!found) return QX_ENOENT;
        } else {
            if (def.mirror && !ctx.company.empty()) {
                if (def.mirror->group_of(def.network, ctx.company, group) != QX_OK) group.clear();
                group = group.substr(0, 6);
            }
            auto try_family = [&](std::uint32_t flags, auto test) {
                if (found) return;
                std::string m, c;
                if (names_for(def, flags, ctx, group, m, c) != QX_OK) return;
                if (test(m)) {
                    found = true;
                    chosen = flags;
                    p.main_name = m;
                    p.complement_name = c;
                }
            };
            if (!ctx.company.empty() && safe_path_code(ctx.company)) {
                const std::string& co = ctx.company;
                try_family(0, [&](const std::string& m) {
                    return probe_file(m, [&](auto r) { return record_network_is(def, r) && record_company_is(r, co); });
                });
                try_family(kFlagNumbered, [&](const std::string& m) {
                    return probe_file(m, [&](auto r) { return record_company_is(r, co); });
                });
                try_family(kFlagCompany, [&](const std::string& m) {
                    return probe_file(m, [&](auto r) { return record_network_is(def, r); });
                });
                try_family(kFlagCompany | kFlagNumbered, [&](const std::string& m) { return qx::path_exists(m); });
                if (!group.empty())
                    try_family(kFlagTrunk | kFlagCompany | kFlagNumbered,
                               [&](const std::string& m) { return qx::path_exists(m); });
            }
            if (!found) {
                if (!ctx.create) return QX_ENOENT;
                const std::uint32_t cur = type_bits | def.settings.mode_bits;
                const bool has_co = !ctx.company.empty();
                if ((cur & 0x100) && (cur & 0x010) && !group.empty()) chosen = 0x113;
                else if ((cur & 0x100) && !group.empty()) chosen = 0x103;
                else if ((cur & 0x020) && has_co) chosen = 0x023;
                else if ((cur & 0x400) && has_co) chosen = 0x413;
                else if ((cur & 0x200) && has_co) chosen = 0x213;
                else if ((cur & 0x010) && has_co) chosen = 0x013;
                else if ((cur & 0x003) == 0x003 && has_co) chosen = 0x003;
                else if ((cur & 0x001) && has_co) chosen = 0x001;
                else if (cur & 0x002) chosen = 0x002;
                else chosen = 0;
                QxStatus s = names_for(def, chosen, ctx, group, p.main_name, p.complement_name);
                if (s != QX_OK) return s;
            }
        }
        bool provisional = false;
        QxStatus s = define_corrente(def, ctx, type_bits, chosen, p, depth, provisional);
        if (s != QX_OK) return s;
        p.mark = mark_for(def, p.main_name);
        p.checks = checks_for(def, p.main_name);
        auto made = std::make_shared<const FilePair>(std::move(p));
        out = made;
        // A shared resolution of a file without a header is not kept: the
        // first exclusive caller writes the real values.
        if (!provisional) {
            std::lock_guard lk(def.cache_m);
            def.cache.insert_or_assign(std::string(key), std::move(made));
        }
    }
    if ((out->flags & (kFlag500K | kFlagSkipChrono)) == (kFlag500K | kFlagSkipChrono)) {
        FilePair moved = *out;
        reevaluate_skip(def, ctx, moved);
        if (moved.index_base != out->index_base) {
            auto made = std::make_shared<const FilePair>(std::move(moved));
            out = made;
            std::lock_guard lk(def.cache_m);
            def.cache.insert_or_assign(std::string(key), std::move(made));
        }
    }
    return QX_OK;
}

}  // namespace taq::nbibllog::detail
