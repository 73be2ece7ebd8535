// NSU marks: the evidence, kept beside each main file, of the NSUs already
// handed out from it.
//
// A main file alone cannot prove how many NSUs it gave: cut at a record
// boundary, emptied or deleted, it would simply hand them out again. The mark
// file "<main file>.nsu" keeps three indexes:
//
//   low   an index known to hold a record (the main file's last slot when
//         the mark was last written): a main file with fewer slots lost
//         records;
//   soft  an upper bound of every index handed out, moved forward in small
//         steps and written without a flush: it survives the death of any
//         process, not a crash of the system;
//   hard  an upper bound of every index handed out, moved forward in larger
//         blocks and flushed to disk before an index above the previous one
//         leaves the log: it survives a crash of the system.
//
// The next hard block is reserved ahead, once half of the current one is
// used: written under the main file's lock like every mark, and flushed by
// the definition's MarkFlusher thread, outside every lock and every insert.
// Until that flush is done the new block is not used: an insert that reaches
// it first (or meets a bound another process wrote) flushes the mark itself.
//
// An index is handed out only when it is covered by both bounds on disk. A
// process that meets a file for the first time starts above the bound that
// still holds (soft under the boot that wrote it, hard after a reboot), so it
// never reuses an NSU that another run may have handed out just before the
// main file lost its tail. That costs at most one soft step of unused NSUs
// per process start (up to two hard blocks after a reboot, the one in use
// and the one reserved ahead); those slots stay empty, as the slots skipped
// by the 1M mode do.
//
// Layout (little-endian):
//   0   8  "TQNSU002"
//   8   8  low
//  16   8  soft
//  24   8  hard
//  32  16  boot identity of the writer (first 16 characters, NUL-padded)
//  48   8  identity of the check file that holds the check values of the
//          main file's records (0: none promised)
//  56   8  first main slot those check values cover
//  64   8  FNV-1a 64 of bytes 0-63
// A mark "TQNSU001" (written before check values were promised) has only
// the first 48 bytes and its FNV-1a 64 at 48; it reads with no check file.
//
// Every write of a mark runs under the main file's lock: processes never
// write a mark at the same time (the flusher thread only flushes what was
// written so). The mark's mutex orders the threads of a process.
//
// A copy of the hard bound is kept outside the log folder, in a folder
// beside it named after it with "-nsu" ("<root>-nsu/<path below the
// root>.nsu"): the main file, its complementary file and its mark are lost
// together when the log folder is lost or restored from a backup, and the
// copy still tells how far the day's NSUs went. It is written whenever the
// hard bound moves and flushed with the mark, before an index above the
// previous bound leaves the log, so it costs one small write and one flush
// per hard block. Its own layout (little-endian):
//   0   8  "TQNSC001"
//   8   8  hard
//  16   8  date of the main file (YYYYMMDD as a number): a copy of last
//          year's file of the same name is not evidence
//  24   8  FNV-1a 64 of bytes 0-23
// A copy that cannot be written is told to the operator and does not stop
// the inserts: the mark beside the log still holds.
#include "nbibllog/log_internal.h"
#include "qx_file.h"
#include "qx_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

namespace taq::nbibllog {

struct NsuMark {
    std::mutex m;
    std::string path;
    int fd = -1;
    std::string copy_path;        // empty: no copy kept (a file outside the log root)
    int copy_fd = -1;
    bool loaded = false;          // read or rebuilt by this process
    std::uint64_t low = 0, soft = 0, hard = 0;
    std::string boot;             // boot identity stored with the bounds
    detail::CheckOrigin origin;   // stored with the bounds
    std::uint64_t seen = 0;       // highest main slot this process wrote or found
    std::uint64_t cmp_seen = 0;   // complementary slots this process wrote or found
    // The mark was written under another boot: records written just before
    // that system stopped and never synced may be missing from the end of
    // the files, as a power cut leaves them. Cleared by the first record
    // this process writes.
    bool after_reboot = false;
    // Whether the mark found by this process was written under another boot
    // (-1: not looked at yet). Unlike after_reboot it stays for the
    // process's life: records rewritten before that stop stay suspect.
    int found_after_reboot = -1;
    std::uint64_t block = 0;      // size of the last hard reservation
    std::int64_t hard_at = 0;     // when it was made (clock milliseconds)
    // Hard bound known to be on disk (flushed by this process since the mark
    // was loaded); indexes above it wait for a flush.
    std::uint64_t durable = 0;
    bool ahead_pending = false;   // a reservation ahead waits for its flush
    std::uint64_t epoch = 0;      // moves when the bounds in memory are reset
    // Clock second in which the exhaustion alert was last considered.
    std::atomic<std::int64_t> exhaustion_asked{-1};

    ~NsuMark()
    {
        if (fd >= 0) ::close(fd);
        if (copy_fd >= 0) ::close(copy_fd);
    }
};

namespace detail {

namespace {

constexpr char kMagic[8] = {'T', 'Q', 'N', 'S', 'U', '0', '0', '2'};
constexpr char kMagicV1[8] = {'T', 'Q', 'N', 'S', 'U', '0', '0', '1'};
constexpr std::size_t kBootSize = 16;
constexpr std::size_t kCheckV1 = 48;
constexpr std::size_t kMarkSizeV1 = 56;
constexpr std::size_t kCheck = 64;
constexpr std::size_t kMarkSize = 72;
constexpr std::uint64_t kSoftStep = kNsuSoftStep;
// A hard block covers about this many seconds of inserts at the rate the
// last block was used (each block costs a flush; after a reboot its unused
// part is skipped), between the smallest size and half the file.
constexpr std::uint64_t kMinHardBlock = 64;
constexpr std::uint64_t kHardBlockMillis = 10000;

using qx::get_le64;
using qx::put_le64;

std::string boot16(std::string_view id) { return std::string(id.substr(0, kBootSize)); }

// Indexes a file of these flags can give.
std::uint64_t capacity(std::uint32_t flags)
{
    if (flags & kFlag1M) return 1000000;
    if (flags & kFlag500K) return 500000;
    return 90000;
}

std::string nsu_text(const FilePair& p, const OpContext& ctx, std::uint64_t index)
{
    std::string nsu;
    if (nsu_for_index(p.flags, index, p.nsu_offset, ctx.when.tm.tm_mday, nsu) == QX_ENOBUFS) return "(esgotado)";
    return nsu;
}

enum class MarkState { missing, damaged, valid };

// Opens the mark file at its path; with check, again when it was deleted
// or replaced since it was opened.
QxStatus open_mark(NsuMark& k, bool check = true)
{
    if (k.fd >= 0 && !check) return QX_OK;
    if (k.fd >= 0) {
        struct stat a {}, b {};
        if (::fstat(k.fd, &a) == 0 && ::stat(k.path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            return QX_OK;
        ::close(k.fd);
        k.fd = -1;
    }
    k.fd = qx::open_regular_file(k.path, O_RDWR | O_CREAT, 0644);
    return k.fd < 0 ? qx_status_last_error() : QX_OK;
}

// The values of a mark file's bytes.
MarkState decode_mark(const std::uint8_t (&b)[kMarkSize], ssize_t n, std::uint64_t& low, std::uint64_t& soft, std::uint64_t& hard,
                      std::string& boot, CheckOrigin* origin)
{
    if (n == 0) return MarkState::missing;
    const bool v2 = n == static_cast<ssize_t>(kMarkSize) && std::memcmp(b, kMagic, sizeof kMagic) == 0 &&
                    get_le64(b, kCheck) == qx::fnv1a64(std::span(b, kCheck));
    const bool v1 = !v2 && n == static_cast<ssize_t>(kMarkSizeV1) && std::memcmp(b, kMagicV1, sizeof kMagicV1) == 0 &&
                    get_le64(b, kCheckV1) == qx::fnv1a64(std::span(b, kCheckV1));
    if (!v1 && !v2) return MarkState::damaged;
    low = get_le64(b, 8);
    soft = get_le64(b, 16);
    hard = get_le64(b, 24);
    const char* id = reinterpret_cast<const char*>(b + 32);
    boot.assign(id, ::strnlen(id, kBootSize));
    if (!(low <= soft && soft <= hard)) return MarkState::damaged;
    if (origin) *origin = v2 ? CheckOrigin{get_le64(b, 48), get_le64(b, 56)} : CheckOrigin{};
    return MarkState::valid;
}

ssize_t read_mark_bytes(int fd, std::uint8_t (&b)[kMarkSize])
{
    ssize_t n;
    do n = ::pread(fd, b, sizeof b, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

// Reads the bounds on disk into the given values.
MarkState read_mark(NsuMark& k, std::uint64_t& low, std::uint64_t& soft, std::uint64_t& hard, std::string& boot,
                    bool check = true, CheckOrigin* origin = nullptr)
{
    if (open_mark(k, check) != QX_OK) return MarkState::missing;
    std::uint8_t b[kMarkSize];
    return decode_mark(b, read_mark_bytes(k.fd, b), low, soft, hard, boot, origin);
}

// check: open the file at the path again when it was deleted or replaced
// (done whenever the hard bound moves).
QxStatus write_mark_values(NsuMark& k, std::uint64_t low, std::uint64_t soft, std::uint64_t hard,
                           const std::string& boot, const CheckOrigin& origin, bool flush, bool check)
{
    QxStatus s = open_mark(k, check);
    if (s != QX_OK) return s;
    std::uint8_t b[kMarkSize] = {};
    std::memcpy(b, kMagic, sizeof kMagic);
    put_le64(b, 8, low);
    put_le64(b, 16, soft);
    put_le64(b, 24, hard);
    std::memcpy(b + 32, boot.data(), std::min(boot.size(), kBootSize));
    put_le64(b, 48, origin.id);
    put_le64(b, 56, origin.from);
    put_le64(b, kCheck, qx::fnv1a64(std::span(b, kCheck)));
    s = write_once(k.fd, 0, std::span<const std::uint8_t>(b, sizeof b));
    if (s == QX_OK && flush) s = qx::flush_to_disk(k.fd);
    return s;
}

QxStatus write_mark(NsuMark& k, bool flush, bool check)
{
    return write_mark_values(k, k.low, k.soft, k.hard, k.boot, k.origin, flush, check);
}

constexpr char kCopyMagic[8] = {'T', 'Q', 'N', 'S', 'C', '0', '0', '1'};
constexpr std::size_t kCopyCheck = 24;
constexpr std::size_t kCopySize = 32;

std::uint64_t date_number(std::string_view yyyymmdd)
{
    std::uint64_t v = 0;
    for (char c : yyyymmdd) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Writes the hard bound to the copy outside the log folder (opened again
// when it was deleted or replaced, its folder made when missing); with
// flush, to the disk.
QxStatus write_copy(NsuMark& k, std::string_view date, bool flush)
{
    if (k.copy_path.empty()) return QX_OK;
    if (k.copy_fd >= 0) {
        struct stat a {}, b {};
        if (::fstat(k.copy_fd, &a) != 0 || ::stat(k.copy_path.c_str(), &b) != 0 || a.st_dev != b.st_dev ||
            a.st_ino != b.st_ino) {
            ::close(k.copy_fd);
            k.copy_fd = -1;
        }
    }
    if (k.copy_fd < 0) {
        const auto slash = k.copy_path.rfind('/');
        if (slash != std::string::npos && slash > 0) (void)qx::make_dirs(k.copy_path.substr(0, slash));
        k.copy_fd = qx::open_regular_file(k.copy_path, O_RDWR | O_CREAT, 0644);
        if (k.copy_fd < 0) return qx_status_last_error();
        // The copy's name, and the folders made for it, outlive a power cut.
        qx::sync_directory_chain(k.copy_path, 4);
    }
    std::uint8_t b[kCopySize] = {};
    std::memcpy(b, kCopyMagic, sizeof kCopyMagic);
    put_le64(b, 8, k.hard);
    put_le64(b, 16, date_number(date));
    put_le64(b, kCopyCheck, qx::fnv1a64(std::span(b, kCopyCheck)));
    QxStatus s = write_once(k.copy_fd, 0, std::span<const std::uint8_t>(b, sizeof b));
    if (s == QX_OK && flush) s = qx::flush_to_disk(k.copy_fd);
    return s;
}

// The hard bound of the copy of the mark when the copy holds one for this
// date; 0 otherwise.
std::uint64_t read_copy(const NsuMark& k, std::string_view date)
{
    if (k.copy_path.empty()) return 0;
    const int fd = qx::open_regular_file(k.copy_path, O_RDONLY);
    if (fd < 0) return 0;
    std::uint8_t b[kCopySize];
    ssize_t n;
    do n = ::pread(fd, b, sizeof b, 0);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof b) || std::memcmp(b, kCopyMagic, sizeof kCopyMagic) != 0 ||
        get_le64(b, kCopyCheck) != qx::fnv1a64(std::span(b, kCopyCheck)) || get_le64(b, 16) != date_number(date))
        return 0;
    return get_le64(b, 8);
}

// Where the copy of a main file's mark goes: beside the log root, under the
// same path (none for a file outside the root).
std::string copy_path_for(const std::string& root, const std::string& main_name)
{
    if (root.empty() || root == "/" || main_name.size() <= root.size() + 1 ||
        main_name.compare(0, root.size(), root) != 0 || main_name[root.size()] != '/')
        return {};
    return root + "-nsu" + main_name.substr(root.size()) + ".nsu";
}

// Takes the bounds on disk when they are further than the ones in memory
// (another process moved them); a damaged or missing mark keeps memory's.
void refresh(NsuMark& k, bool check)
{
    std::uint64_t low = 0, soft = 0, hard = 0;
    std::string boot;
    CheckOrigin origin;
    if (read_mark(k, low, soft, hard, boot, check, &origin) != MarkState::valid) return;
    // Written only under the main file's lock, as this process's: the disk's
    // origin is the latest.
    if (origin.id != 0) k.origin = origin;
    k.low = std::max(k.low, low);
    k.soft = std::max(k.soft, soft);
    if (hard > k.hard) {
        k.hard = hard;
        k.boot = boot;
    }
}

}  // namespace

std::string shown(const std::string& path)
{
    if (!path.empty() && path.front() == '/') return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

namespace {

QxStatus refuse(LogDefinition& def, const std::string& file, const std::string& what, const FilePair& p)
{
    if (def.alert_due("danificado:" + file, 60)) {
        std::string text = "Arquivo de log '" + shown(file) + "' danificado: " + what +
                           ". Insercoes nele recusadas para nao repetir NSU. Mova '" + shown(p.main_name) + "'";
        if (!p.complement_name.empty()) text += " e '" + shown(p.complement_name) + "'";
        text += " para outra pasta e guarde-os para analise (nao apague '" + shown(p.main_name) +
                ".nsu'); o log abre arquivos novos cujos NSUs continuam apos os ja emitidos.";
        operator_message("QX_LogInsereCacheV", text);
    }
    // Resolved again by the next operation: the files may be set aside by then.
    std::lock_guard lk(def.cache_m);
    for (auto it = def.cache.begin(); it != def.cache.end();)
        it = it->second->main_name == p.main_name ? def.cache.erase(it) : std::next(it);
    return QX_EINTEGRITY;
}

std::string count_text(std::uint64_t v) { return std::to_string(v); }

// A main file without records whose mark says NSUs were handed out: they
// are lost; the file starts again above them, with that index base in its
// header.
// source: where the bound came from, when not the file's own mark (told to
// the operator).
QxStatus rebase(LogDefinition& def, const OpContext& ctx, std::shared_ptr<const FilePair>& pp, const OpenFile& mf,
                NsuMark& k, std::uint64_t upper, std::uint64_t& index, const std::string& source = {})
{
    const std::uint32_t base = static_cast<std::uint32_t>(std::min<std::uint64_t>(upper, 0xFFFFFFFEull));
    const auto h = build_header(pp->flags, pp->nsu_offset, base, pp->main_size, ctx.when.tm);
    const QxStatus s = write_at(mf.fd(), 0, std::span(h).first(std::min<std::size_t>(pp->main_size, header::kSize)));
    note_written(def, mf.fd(), pp->main_name, false);
    if (s != QX_OK) return s;
    // Cached pairs are never changed in place: each one of this file is
    // replaced by a copy with the new base, and so is the operation's.
    const std::string created = created_of(h);
    auto with_base = [base, &created](const FilePair& from) {
        auto to = std::make_shared<FilePair>(from);
        to->index_base = base;
        to->created = created;
        return std::shared_ptr<const FilePair>(std::move(to));
    };
    pp = with_base(*pp);
    const FilePair& p = *pp;
    {
        std::lock_guard lk(def.cache_m);
        for (auto& [key, pair] : def.cache)
            if (pair->main_name == p.main_name) pair = with_base(*pair);
    }
    index = std::max<std::uint64_t>(index, static_cast<std::uint64_t>(base) + 1);
    k.seen = base;
    // The check values of the records lost go with them: a new identity
    // covers the file from its first slot, kept in the mark (written again,
    // with the bounds, before the next NSU leaves the log).
    k.origin = {new_check_id(), 1};
    (void)write_mark(k, true, true);
    restart_checks(def, p, ctx, k.origin);
    if (def.alert_due("reinicio:" + p.main_name, 60)) {
        operator_message("QX_LogInsereCacheV",
                         "ALERTA: Arquivo de log '" + shown(p.main_name) +
                             "' sem registros, mas NSUs ate " + nsu_text(p, ctx, base) +
                             " ja foram emitidos nele" + source +
                             ": os registros desses NSUs se perderam (restaure-os de uma "
                             "copia, se houver). O arquivo continua a partir do NSU " +
                             nsu_text(p, ctx, index) + ".");
    }
    return QX_OK;
}

// The complementary records the last main record points to: a
// complementary file with fewer lost records.
void note_complements_of(const LogDefinition& def, const FilePair& p, const OpenFile& mf, std::uint64_t last,
                         NsuMark& k)
{
    if (def.complement_size <= 0 || !def.has_complement || last == 0) return;
    std::vector<std::uint8_t> rec(static_cast<std::size_t>(def.main_size));
    if (read_record(def, true, mf.fd(), last, p.main_size, rec) == QX_OK && !all_zero(rec) &&
        def.has_complement(rec)) {
        // Each record has at most one complementary record: an index above
        // the main record's own is a damaged field, not evidence.
        const std::uint64_t cindex = get_le32(rec, static_cast<std::size_t>(def.complement_index_pos));
        if (cindex <= last) k.cmp_seen = std::max(k.cmp_seen, cindex + 1);
    }
    qx::secure_zero(rec.data(), rec.size());
}

}  // namespace

std::string system_boot_id()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

bool written_under_another_boot(LogDefinition& def, const std::string& main_name)
{
    const std::string_view boot = std::string_view(def.boot_id).substr(0, kBootSize);
    if (boot.empty()) return false;
    NsuMark& k = *mark_for(def, main_name);
    std::lock_guard lk(k.m);
    if (k.found_after_reboot < 0) {
        std::uint64_t low = 0, soft = 0, hard = 0;
        std::string stored;
        k.found_after_reboot =
            read_mark(k, low, soft, hard, stored) == MarkState::valid && !stored.empty() && stored != boot ? 1 : 0;
    }
    return k.found_after_reboot == 1;
}

std::shared_ptr<NsuMark> mark_for(LogDefinition& def, const std::string& main_name)
{
    std::lock_guard lk(def.marks_m);
    auto it = def.marks.find(main_name);
    if (it != def.marks.end()) return it->second;
    auto k = std::make_shared<NsuMark>();
    k->path = main_name + ".nsu";
    k->copy_path = copy_path_for(def.settings.root, main_name);
    def.marks.emplace(main_name, k);
    return k;
}

// A last record cut short (size not a whole number of records). A process
// killed inside its write leaves one: the partial bytes are discarded and the
// operator told, and size becomes the whole records. When fewer than
// needed_slots complete slots (header included) remain, records known to be
// in the file are gone as well: the file was cut, and it is refused.
QxStatus drop_torn_tail(LogDefinition& def, const FilePair& p, const std::string& file, int fd, std::uint64_t rs,
                        std::uint64_t needed_slots, std::uint64_t& size, const char* alert_end)
{
    if (size / rs < needed_slots || ::ftruncate(fd, static_cast<off_t>(size - size % rs)) != 0)
        return refuse(def, file,
                      "o ultimo registro esta incompleto (" + count_text(size) + " bytes, registros de " +
                          count_text(rs) + ")",
                      p);
    if (def.alert_due("incompleto:" + file, 60))
        operator_message("QX_LogInsereCacheV", "ALERTA: Arquivo de log '" + shown(file) +
                                                   "': o ultimo registro estava incompleto (gravacao "
                                                   "interrompida) e foi descartado" + alert_end);
    size -= size % rs;
    return QX_OK;
}

QxStatus guard_insert(LogDefinition& def, const OpContext& ctx, std::shared_ptr<const FilePair>& pp,
                      const OpenFile& mf, std::uint64_t& index)
{
    const FilePair& p = *pp;
    if (!p.damaged_header.empty()) return refuse(def, p.main_name, p.damaged_header, p);
    NsuMark& k = p.mark ? *p.mark : *mark_for(def, p.main_name);
    std::lock_guard lk(k.m);
    const std::uint64_t rs = mf.record_size();
    std::uint64_t size = mf.size();
    if (size > rs && size % rs != 0) {
        std::uint64_t known = k.loaded ? k.seen : 0;
        if (!k.loaded) {
            std::uint64_t low = 0, soft = 0, hard = 0;
            std::string stored_boot;
            if (read_mark(k, low, soft, hard, stored_boot) == MarkState::valid) known = low;
        }
        // Its NSU was put on record before the write: never handed out again.
        if (const QxStatus s = drop_torn_tail(def, p, p.main_name, mf.fd(), rs, known + 1, size,
                                              "; seu NSU nao sera emitido de novo.");
            s != QX_OK)
            return s;
    }
    const std::uint64_t last = std::max<std::uint64_t>(1, (size + rs - 1) / rs) - 1;
    // Nothing but a header: a new file, or one emptied or cut inside its
    // header (which the open has written again).
    const bool has_records = size > header::kSize;
    const bool skip_chrono = (p.flags & (kFlag500K | kFlagSkipChrono)) == (kFlag500K | kFlagSkipChrono);

    // Bytes past the header that no record slot above the index base holds:
    // the header's record size or index base does not describe the data.
    // (Skip-chronological files move their base past their records.)
    if (has_records && last <= p.index_base && !skip_chrono)
        return refuse(def, p.main_name,
                      "o cabecalho aponta alem dos dados (registros de " + count_text(rs) + " bytes, base " +
                          count_text(p.index_base) + ", arquivo de " + count_text(size) + " bytes)",
                      p);
    const std::string_view boot = std::string_view(def.boot_id).substr(0, kBootSize);
    if (!k.loaded) {
        std::uint64_t low = 0, soft = 0, hard = 0;
        std::string stored_boot;
        CheckOrigin origin;
        const MarkState st = read_mark(k, low, soft, hard, stored_boot, true, &origin);
        k.loaded = true;
        k.origin = origin;
        if (st != MarkState::valid) {
            // Files written before marks existed, or a mark lost: the main
            // file is all there is to go by.
            if (st == MarkState::damaged && def.alert_due("marca:" + k.path, 60))
                operator_message("QX_LogInsereCacheV", "ALERTA: Arquivo de marca de NSU '" + shown(k.path) +
                                                           "' danificado: refeito a partir de '" +
                                                           shown(p.main_name) + "'.");
            k.low = k.soft = k.hard = has_records ? last : p.index_base;
            // Derived from the main file: no index above it was promised.
            k.durable = k.hard;
            k.boot = boot;
            k.seen = last;
            if (has_records) note_complements_of(def, p, mf, last, k);
            // The copy outside the log folder may know more: the mark went
            // with the records it guarded (a log folder lost or restored).
            std::uint64_t copied = read_copy(k, p.date);
            std::string source = " (segundo a copia da marca de NSU '" + shown(k.copy_path) + "'; a marca '" +
                                 shown(k.path) + "' tambem se perdeu)";
            if (copied == 0 && def.lost_floor && !k.copy_path.empty() &&
                ::access((def.settings.root + "-nsu").c_str(), F_OK) != 0) {
                // The folder of the copies is gone too: the audit files of
                // the day still name the reservations.
                copied = def.lost_floor(p.main_name, p.date);
                source = " (segundo os arquivos de audit do dia; a marca '" + shown(k.path) + "' e sua copia '" +
                         shown(k.copy_path) + "' tambem se perderam)";
            }
            if (copied <= k.hard) return QX_OK;
            k.soft = k.hard = copied;
            // The mark beside the log is written and flushed again by the
            // first index handed out.
            k.durable = 0;
            if (!has_records) return rebase(def, ctx, pp, mf, k, copied, index, source);
            if (index <= copied) index = copied + 1;
            if (def.alert_due("reinicio:" + p.main_name, 60))
                operator_message("QX_LogInsereCacheV",
                                 "ALERTA: Arquivo de log '" + shown(p.main_name) + "' tem registros ate o NSU " +
                                     nsu_text(p, ctx, last) + ", mas NSUs ate " + nsu_text(p, ctx, copied) +
                                     " podem ter sido emitidos nele" + source + ". O arquivo continua a partir do NSU " +
                                     nsu_text(p, ctx, index) + ".");
            return QX_OK;
        }
        k.low = low;
        k.soft = soft;
        k.hard = hard;
        // Another process may have written this bound without its flush
        // yet: the first index handed out flushes the mark.
        k.durable = 0;
        k.boot = stored_boot;
        k.after_reboot = !boot.empty() && !stored_boot.empty() && stored_boot != boot;
        if (k.found_after_reboot < 0) k.found_after_reboot = k.after_reboot ? 1 : 0;
        if (has_records && last < low) {
            // Under the same boot the records were taken away; after a
            // reboot they were written and never reached the disk (a power
            // cut or a crash of the system): nobody was told of them when
            // records are synced before any message leaves. Their NSUs stay
            // issued either way (the bounds below).
            if (!k.after_reboot)
                return refuse(def, p.main_name,
                              "tem " + count_text(last) + " posicoes de registro, mas ja teve " + count_text(low) +
                                  " (registros perdidos)",
                              p);
            if (def.alert_due("queda:" + p.main_name, 60))
                operator_message("QX_LogInsereCacheV",
                                 "ALERTA: Arquivo de log '" + shown(p.main_name) + "': " + count_text(low - last) +
                                     " registro(s) do fim do arquivo nao chegaram ao disco antes da parada do "
                                     "sistema (NSUs ate " + nsu_text(p, ctx, low) + " continuam emitidos).");
        }
        // Under the boot that wrote it the soft bound holds; after a reboot
        // only the flushed one does.
        std::uint64_t upper = (!boot.empty() && stored_boot == boot) ? soft : hard;
        // A copy outside the log folder further than the mark: the folder
        // was restored from an older backup, mark included.
        std::string source;
        if (const std::uint64_t copied = read_copy(k, p.date); copied > hard) {
            source = " (segundo a copia da marca de NSU '" + shown(k.copy_path) + "'; a marca '" + shown(k.path) +
                     "' e mais antiga)";
            k.soft = k.hard = upper = copied;
            if (has_records && def.alert_due("reinicio:" + p.main_name, 60))
                operator_message("QX_LogInsereCacheV",
                                 "ALERTA: Arquivo de log '" + shown(p.main_name) + "': NSUs ate " +
                                     nsu_text(p, ctx, copied) + " podem ter sido emitidos nele" + source +
                                     ". O arquivo continua a partir do NSU " +
                                     nsu_text(p, ctx, std::max(index, copied + 1)) + ".");
        }
        if (!has_records && upper > p.index_base) return rebase(def, ctx, pp, mf, k, upper, index, source);
        if (index <= upper) index = upper + 1;
        k.seen = std::max(k.seen, last);
        note_complements_of(def, p, mf, last, k);
        return QX_OK;
    }
    if (!has_records && k.seen > p.index_base) {
        refresh(k, true);
        const std::uint64_t upper = std::max({k.seen, (!boot.empty() && k.boot == boot) ? k.soft : k.hard});
        return rebase(def, ctx, pp, mf, k, upper, index);
    }
    if (last < k.seen)
        return refuse(def, p.main_name,
                      "tem " + count_text(last) + " posicoes de registro, mas ja teve " + count_text(k.seen) +
                          " (registros perdidos)",
                      p);
    k.seen = last;
    return QX_OK;
}

namespace {

// Size of the next hard block: about kHardBlockMillis of inserts at the rate
// the last block was used, between the smallest size and cap.
std::uint64_t next_block(NsuMark& k, std::int64_t now, std::uint64_t cap)
{
    if (k.block == 0) return kMinHardBlock;
    const auto used_in = static_cast<std::uint64_t>(std::max<std::int64_t>(1, now - k.hard_at));
    return std::clamp(k.block * kHardBlockMillis / used_in, kMinHardBlock, cap);
}

// The copy of a mark could not be written: the mark beside the log still
// holds, so the insert goes on; the operator is told.
void copy_not_written(LogDefinition& def, const NsuMark& k, QxStatus s)
{
    if (def.alert_due("marca-copia:" + k.copy_path, 60))
        operator_message("QX_LogInsereCacheV",
                         "Nao foi possivel gravar a copia da marca de NSU '" + shown(k.copy_path) + "' (" +
                             std::string(qx_status_name(s)) +
                             "): se a pasta de log se perder, os NSUs do dia nao poderao ser continuados a partir "
                             "dela. Verifique o espaco em disco e as permissoes da pasta.");
}

std::int64_t clock_millis(const LogDefinition& def)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(def.clock.now().time_since_epoch()).count();
}

// The reservation on record in the audit file too: what is left of the
// day's NSUs when the log folder and the folder of the copies are lost.
void audit_reservation(const FilePair& p, const NsuMark& k)
{
    TQ_AUDIT_TEXT(kTraceContext, "QX_LogInsereCacheV", reservation_audit_text(p.main_name, p.date, k.hard));
}

// Once half of the hard block is used, writes the next one (under the main
// file's lock, as every mark) and hands its flush to the flusher thread.
// Nothing is lost when this fails: the block is then reserved and flushed
// by the insert that needs it.
void reserve_ahead(LogDefinition& def, const FilePair& p, NsuMark& k, std::uint64_t index)
{
    if (k.ahead_pending || k.durable < k.hard || k.block == 0 || index + k.block / 2 <= k.hard) return;
    const std::uint64_t cap = capacity(p.flags) / 2;
    const std::uint64_t before = k.hard;
    const std::int64_t now = clock_millis(def);
    k.block = next_block(k, now, cap);
    k.hard_at = now;
    k.hard = before + k.block;
    const std::string boot_before = k.boot;
    k.boot = boot16(def.boot_id);
    int fd = -1;
    if (write_mark(k, false, true) != QX_OK || (fd = ::fcntl(k.fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        // What the disk holds is at least the old bound (or damaged, and
        // rebuilt by the next process from the main file).
        k.hard = before;
        k.boot = boot_before;
        return;
    }
    audit_reservation(p, k);
    int copy_fd = -1;
    if (const QxStatus cs = write_copy(k, p.date, false); cs != QX_OK) copy_not_written(def, k, cs);
    else if (k.copy_fd >= 0) copy_fd = ::fcntl(k.copy_fd, F_DUPFD_CLOEXEC, 0);
    // Without a flusher thread the block waits for the insert that needs it.
    k.ahead_pending = def.mark_flusher.request(p.mark, fd, k.hard, k.epoch, copy_fd);
}

}  // namespace

QxStatus reserve_index(LogDefinition& def, const FilePair& p, const OpContext& ctx, std::uint64_t index)
{
    NsuMark& k = *p.mark;
    std::lock_guard lk(k.m);
    if (index <= k.soft && index <= k.durable) {
        reserve_ahead(def, p, k, index);
        return QX_OK;
    }
    // A mark deleted or replaced is noticed when the hard bound moves.
    refresh(k, index > k.hard);
    if (index <= k.soft && index <= k.durable) {
        reserve_ahead(def, p, k, index);
        return QX_OK;
    }
    const bool grow = index > k.hard;
    if (grow) {
        const std::int64_t now = clock_millis(def);
        k.block = next_block(k, now, capacity(p.flags) / 2);
        k.hard_at = now;
        k.hard = index + k.block - 1;
        k.boot = boot16(def.boot_id);
    }
    // An index above the bound known on disk waits for the flush.
    const bool flush = index > k.durable;
    k.low = std::max(k.low, k.seen);
    k.soft = std::min(std::max(k.soft, index + kSoftStep - 1), k.hard);
    const QxStatus s = write_mark(k, flush, flush);
    if (s != QX_OK) {
        // Not on disk: the next insert tries again from what the disk holds.
        k.loaded = false;
        k.low = k.soft = k.hard = k.durable = 0;
        ++k.epoch;
        // Every insert into the file meets the same refusal: told once per
        // file and cause, again only after the mark took a write.
        if (first_refusal(def, k.path, s))
            operator_message("QX_LogInsereCacheV",
                             "Nao foi possivel gravar o arquivo de marca de NSU '" + shown(k.path) + "' (" +
                                 std::string(qx_status_name(s)) + "): insercoes nele recusadas (a primeira, NSU " +
                                 nsu_text(p, ctx, index) +
                                 ", nao emitido) ate que volte a ser gravado. Verifique o espaco em disco e as "
                                 "permissoes da pasta de log.");
        return s;
    }
    if (grow) audit_reservation(p, k);
    if (flush) {
        // The copy outside the log folder follows the bound before an index
        // above it leaves.
        if (const QxStatus cs = write_copy(k, p.date, true); cs != QX_OK) copy_not_written(def, k, cs);
        k.durable = k.hard;
        def.nsu_mark_waits.fetch_add(1, std::memory_order_relaxed);
    }
    reserve_ahead(def, p, k, index);
    return s;
}

CheckOrigin check_origin(LogDefinition& def, const FilePair& p)
{
    NsuMark& k = p.mark ? *p.mark : *mark_for(def, p.main_name);
    std::lock_guard lk(k.m);
    if (k.loaded || k.origin.id != 0) return k.origin;
    // Read without creating the mark: a reader (a search, the operator's
    // tool) leaves the folder as it found it.
    const int fd = qx::open_regular_file(k.path, O_RDONLY);
    if (fd < 0) return {};
    std::uint8_t b[kMarkSize];
    const ssize_t n = read_mark_bytes(fd, b);
    ::close(fd);
    std::uint64_t low = 0, soft = 0, hard = 0;
    std::string boot;
    CheckOrigin origin;
    if (decode_mark(b, n, low, soft, hard, boot, &origin) != MarkState::valid) return {};
    return origin;
}

QxStatus set_check_origin(LogDefinition& def, const FilePair& p, CheckOrigin origin, std::uint64_t last)
{
    NsuMark& k = p.mark ? *p.mark : *mark_for(def, p.main_name);
    std::lock_guard lk(k.m);
    QxStatus s = QX_OK;
    if (k.loaded) {
        const CheckOrigin before = k.origin;
        k.origin = origin;
        s = write_mark(k, true, true);
        if (s != QX_OK) k.origin = before;
    } else {
        std::uint64_t low = 0, soft = 0, hard = 0;
        std::string boot;
        if (const MarkState found = read_mark(k, low, soft, hard, boot); found != MarkState::valid) {
            // Made again from the main file here, as the first insert would
            // (which also weighs the copy outside the log folder).
            if (found == MarkState::damaged && def.alert_due("marca:" + k.path, 60))
                operator_message("QX_LogInsereCacheV", "ALERTA: Arquivo de marca de NSU '" + shown(k.path) +
                                                           "' danificado: refeito a partir de '" +
                                                           shown(p.main_name) + "'.");
            low = soft = hard = std::max<std::uint64_t>(last, p.index_base);
            boot = boot16(def.boot_id);
        }
        s = write_mark_values(k, low, soft, hard, boot, origin, true, true);
        if (s == QX_OK) k.origin = origin;
    }
    if (s != QX_OK && first_refusal(def, k.path, s))
        operator_message("DefineCorrente", "Nao foi possivel gravar o arquivo de marca de NSU '" + shown(k.path) +
                                               "' (" + std::string(qx_status_name(s)) +
                                               "): insercoes nele recusadas ate que volte a ser gravado. Verifique "
                                               "o espaco em disco e as permissoes da pasta de log.");
    return s;
}

bool exhaustion_due_now(const FilePair& p, std::int64_t now)
{
    if (!p.mark) return true;
    return p.mark->exhaustion_asked.exchange(now, std::memory_order_relaxed) != now;
}

void note_issued(const FilePair& p, std::uint64_t index, std::uint64_t cmp_index)
{
    NsuMark& k = *p.mark;
    std::lock_guard lk(k.m);
    k.seen = std::max(k.seen, index);
    if (cmp_index) k.cmp_seen = std::max(k.cmp_seen, cmp_index + 1);
    k.after_reboot = false;
}

QxStatus check_complement(LogDefinition& def, const FilePair& p, const OpenFile& cf, std::uint64_t& min_index)
{
    NsuMark& k = p.mark ? *p.mark : *mark_for(def, p.main_name);
    std::lock_guard lk(k.m);
    const std::uint64_t rs = cf.record_size();
    std::uint64_t size = cf.size();
    if (size > rs && size % rs != 0) {
        if (const QxStatus s = drop_torn_tail(def, p, p.complement_name, cf.fd(), rs, k.cmp_seen, size, ".");
            s != QX_OK)
            return s;
    }
    const std::uint64_t slots = std::max<std::uint64_t>(1, (size + rs - 1) / rs);
    min_index = 1;
    if (slots <= 1 && k.cmp_seen > 1) {
        // Emptied, deleted or set aside: new complementary records go above
        // the slots the main records already point to.
        if (def.alert_due("reinicio:" + p.complement_name, 60))
            operator_message("QX_LogInsereCacheV", "ALERTA: Arquivo de log '" + shown(p.complement_name) +
                                                       "' sem registros: os registros complementares ja gravados "
                                                       "se perderam (restaure-os de uma copia, se houver).");
        min_index = k.cmp_seen;
        return QX_OK;
    }
    if (slots < k.cmp_seen && k.after_reboot) {
        // The last main records were synced, or written back by the system,
        // without their complementary records before the system stopped:
        // new complementary records go above the indexes they point to.
        if (def.alert_due("queda:" + p.complement_name, 60))
            operator_message("QX_LogInsereCacheV", "ALERTA: Arquivo de log '" + shown(p.complement_name) + "': " +
                                                       count_text(k.cmp_seen - slots) +
                                                       " registro(s) complementar(es) do fim do arquivo nao chegaram "
                                                       "ao disco antes da parada do sistema.");
        min_index = k.cmp_seen;
        return QX_OK;
    }
    if (slots < k.cmp_seen)
        return refuse(def, p.complement_name,
                      "tem " + count_text(slots - 1) + " posicoes de registro, mas ja teve " +
                          count_text(k.cmp_seen - 1) + " (registros perdidos)",
                      p);
    k.cmp_seen = slots;
    return QX_OK;
}

}  // namespace detail

namespace {
constexpr std::string_view kReservationHead = "Marca de NSU '";
constexpr std::string_view kReservationDate = "' de ";
constexpr std::string_view kReservationUpTo = ": reservados ate o indice ";
}  // namespace

std::string reservation_audit_text(const std::string& main_name, std::string_view date, std::uint64_t hard)
{
    return std::string(kReservationHead) + main_name + std::string(kReservationDate) + std::string(date) +
           std::string(kReservationUpTo) + std::to_string(hard);
}

bool read_reservation_audit_text(std::string_view text, std::string& main_name, std::string& date,
                                 std::uint64_t& hard)
{
    if (text.substr(0, kReservationHead.size()) != kReservationHead) return false;
    text.remove_prefix(kReservationHead.size());
    const auto up_to = text.rfind(kReservationUpTo);
    if (up_to == std::string_view::npos) return false;
    const std::string_view digits = text.substr(up_to + kReservationUpTo.size());
    text = text.substr(0, up_to);
    const auto at = text.rfind(kReservationDate);
    if (at == std::string_view::npos || digits.empty() || digits.size() > 10) return false;
    hard = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        hard = hard * 10 + static_cast<std::uint64_t>(c - '0');
    }
    main_name.assign(text.substr(0, at));
    date.assign(text.substr(at + kReservationDate.size()));
    return date.size() == 8;
}

MarkFlusher::~MarkFlusher()
{
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool MarkFlusher::request(std::shared_ptr<NsuMark> mark, int fd, std::uint64_t target, std::uint64_t epoch,
                          int copy_fd)
{
    {
        std::lock_guard lk(m_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                ::close(fd);
                if (copy_fd >= 0) ::close(copy_fd);
                return false;
            }
        }
        jobs_.push_back({std::move(mark), fd, copy_fd, target, epoch});
    }
    cv_.notify_all();
    return true;
}

void MarkFlusher::wait_idle()
{
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return jobs_.empty() && !busy_; });
}

void MarkFlusher::run()
{
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;   // stopped, every request carried out
        std::vector<Job> batch;
        batch.swap(jobs_);
        busy_ = true;
        lk.unlock();
        for (Job& j : batch) {
            const bool ok = qx::flush_to_disk(j.fd) == QX_OK &&
                            (j.copy_fd < 0 || qx::flush_to_disk(j.copy_fd) == QX_OK);
            ::close(j.fd);
            if (j.copy_fd >= 0) ::close(j.copy_fd);
            NsuMark& k = *j.mark;
            std::lock_guard mk(k.m);
            // A mark reset meanwhile (a failed write) starts again from disk;
            // a failed flush leaves the block to the insert that needs it.
            if (ok && k.epoch == j.epoch) k.durable = std::max(k.durable, std::min(j.target, k.hard));
            k.ahead_pending = false;
        }
        batch.clear();
        lk.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace taq::nbibllog
