// The log type definition: creation, QX_LogDefineTipo with "conflog.ini",
// export ranges, log type flags, the establishment-to-company map and the
// open-file cache.
#include "nbibllog/log_internal.h"
#include "nbibllog/log_watch.h"
#include "qx_file.h"
#include "qx_inifile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace taq::nbibllog {

// ---- open-file cache -----------------------------------------------------

OpenFileCache::OpenFileCache(const qx::Clock& clock) : clock_(clock), watch_(std::make_unique<FolderWatch>()) {}

// Closes every idle descriptor still held, through clear().
OpenFileCache::~OpenFileCache() { clear(); }

std::uint64_t OpenFileCache::watch(const std::string& path) { return watch_->watch(path); }

void OpenFileCache::catch_up() { watch_->catch_up(); }

// A note counts as unchanged only if it carries a nonzero watch generation, was seen in this same
// second, and the folder watch's generation still equals it. A zero watch never counts.
bool OpenFileCache::unchanged(const KeptNote& note, std::int64_t now) const
{
    return note.watch != 0 && note.seen_at == now && watch_->generation() == note.watch;
}

std::size_t OpenFileCache::watched_folders() const { return watch_->folders(); }

// Caller must hold m_. Entries whose expiry is at or before now are closed and dropped. For
// example, one released at 100 with a keep of 5 expires at 105 and is closed when now is 105.
void OpenFileCache::close_expired_locked(std::int64_t now)
{
    auto it = std::remove_if(idle_.begin(), idle_.end(), [&](const Idle& i) {
        if (i.expires > now) return false;
        ::close(i.fd);
        return true;
    });
    idle_.erase(it, idle_.end());
}

// Reuses an idle descriptor for the same path if it still refers to the file now at that path, and
// otherwise opens the path. On failure fd is left at -1 and the last error is returned.
QxStatus OpenFileCache::acquire(const std::string& path, bool create, int& fd)
{
    fd = -1;
    // The path's identity is read before taking the lock. If the path no longer exists, every idle
    // entry for it is closed.
    qx::FileIdentity at_path{};
    const bool exists = qx::file_identity(path, at_path) == QX_OK;
    {
        std::lock_guard lk(m_);
        close_expired_locked(clock_.seconds());
        // Nonmatching entries for this path are closed and erased, and the loop goes on, so stale
        // duplicates are cleared until one matches.
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (it->path != path) {
                ++it;
                continue;
            }
            qx::FileIdentity mine = it->identity;
            // A descriptor of a file that was deleted or replaced would write
            // where nobody reads: drop it and open the file at the path. (An
            // open descriptor keeps its inode, so the number cannot be reused.)
            if (!exists || (!it->identity_known && qx::file_identity(it->fd, mine) != QX_OK) || !(mine == at_path)) {
                ::close(it->fd);
                it = idle_.erase(it);
                continue;
            }
            // The reused descriptor leaves the idle list. The caller holds it until it is handed
            // back through release.
            fd = it->fd;
            idle_.erase(it);
            return QX_OK;
        }
    }
    // Only regular files, opened without waiting: a FIFO or a device put
    // where a log file should be is refused instead of holding the caller
    // (and every thread waiting for the module lock) forever.
    int flags = O_RDWR;
    if (create) flags |= O_CREAT;
    fd = qx::open_regular_file(path, flags, 0644);
    // Falls back to read-only only when not creating and the read-write open was refused with
    // EACCES.
    if (fd < 0 && !create && errno == EACCES) fd = qx::open_regular_file(path, O_RDONLY);
    if (fd < 0) return qx_status_last_error();
    return QX_OK;
}

// Unlike acquire, no identity check against the path is made here. Only entries released with an
// identity qualify, and the stored identity and note are returned so the caller can verify. The
// path is moved out into kept_path when requested.
bool OpenFileCache::take_idle(const std::string& path, int& fd, qx::FileIdentity& identity, std::string* kept_path,
                              KeptNote* note)
{
    // Expired descriptors are closed by release; one taken here is in use
    // again, which is what keeping it open is for.
    std::lock_guard lk(m_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->path != path || !it->identity_known) continue;
        fd = it->fd;
        identity = it->identity;
        if (kept_path) *kept_path = std::move(it->path);
        if (note) *note = it->note;
        idle_.erase(it);
        return true;
    }
    return false;
}

// A negative fd is ignored. Expiry is the time plus keep_seconds, where the time is the caller's
// now or else the clock. Without an identity the entry is skipped by take_idle, and acquire reads
// its identity from the descriptor. Several entries may share one path.
void OpenFileCache::release(std::string path, int fd, int keep_seconds, const qx::FileIdentity* identity,
                            std::optional<std::int64_t> now, const KeptNote& note)
{
    if (fd < 0) return;
    const std::int64_t t = now ? *now : clock_.seconds();
    std::lock_guard lk(m_);
    close_expired_locked(t);
    idle_.push_back(
        {std::move(path), fd, t + keep_seconds, identity != nullptr, identity ? *identity : qx::FileIdentity{}, note});
}

void OpenFileCache::clear()
{
    std::lock_guard lk(m_);
    // Closes all idle descriptors regardless of expiry.
    for (auto& i : idle_) ::close(i.fd);
    idle_.clear();
}

std::size_t OpenFileCache::idle_count() const
{
    std::lock_guard lk(m_);
    return idle_.size();
}

// ---- definition ------------------------------------------------------------

std::tm LocalHourCache::to_local(std::time_t now)
{
    // 900 seconds is one quarter hour. start is now rounded down to a quarter boundary. For now =
    // -100, -100 % 900 is -100, so start becomes 0 and is then corrected to -900.
    constexpr std::time_t kQuarter = 900;
    std::time_t start = now - now % kQuarter;
    if (now % kQuarter < 0) start -= kQuarter;
    std::tm out{};
    {
        std::lock_guard lk(m_);
        if (quarter_known_ && start == quarter_) {
            out = quarter_tm_;
        } else {
            std::tm q{};
            // The quarter is cached only if its local time falls on second 0 of minute 0, 15, 30
            // or 45. Otherwise the cache is reset and each call does a full localtime_r.
            if (localtime_r(&start, &q) != nullptr && q.tm_sec == 0 && q.tm_min % 15 == 0) {
                quarter_known_ = true;
                quarter_ = start;
                quarter_tm_ = q;
                out = q;
            } else {
                quarter_known_ = false;
                localtime_r(&now, &out);
                return out;
            }
        }
    }
    // The quarter starts at minute 0, 15, 30 or 45: adding less than 900
    // seconds stays within its hour.
    const auto d = static_cast<int>(now - start);
    // For now = start + 437, seven minutes are added to the quarter's minute and tm_sec becomes
    // 17.
    out.tm_min += d / 60;
    out.tm_sec = d % 60;
    return out;
}

// Converts local time to epoch, caching the mktime result per minute. In-range times reuse it and
// add the seconds. t is overwritten with the normalised fields.
bool LocalHourCache::to_epoch(std::tm& t, std::time_t& out)
{
    const int minute = t.tm_min, second = t.tm_sec;
    if (minute < 0 || minute > 59 || second < 0 || second > 59) {
        // Out-of-range fields are left to mktime's own normalisation.
        t.tm_isdst = -1;
        out = std::mktime(&t);
        return out != static_cast<std::time_t>(-1);
    }
    std::lock_guard lk(m_);
    // The cache key is year, month, day, hour and minute. Seconds are excluded so a whole minute
    // shares one mktime call.
    if (!known_ || t.tm_year != year_ || t.tm_mon != mon_ || t.tm_mday != mday_ || t.tm_hour != hour_ ||
        minute != min_) {
        std::tm h = t;
        // For 10:07:42, mktime runs on 10:07:00, and 42 is added below.
        h.tm_sec = 0;
        h.tm_isdst = -1;
        const std::time_t e = std::mktime(&h);
        if (e == static_cast<std::time_t>(-1)) return false;
        known_ = true;
        year_ = t.tm_year;
        mon_ = t.tm_mon;
        mday_ = t.tm_mday;
        hour_ = t.tm_hour;
        min_ = minute;
        epoch_ = e;
        normalised_ = h;
    }
    out = epoch_ + second;
    t = normalised_;
    t.tm_sec = second;
    return true;
}

LogDefinition::LogDefinition(const qx::Clock& c) : clock(c), files(c) {}

LogDefinition::~LogDefinition()
{
    files.clear();
}

// Rate limit per key. Returns true and records now when there is no earlier alert, the period has
// passed, or the clock went backwards. With period 60 and last 100: now 130 gives false, now 160
// gives true, and now 90 gives true.
bool LogDefinition::alert_due(const std::string& key, int period_seconds)
{
    const std::int64_t now = clock.seconds();
    std::lock_guard lk(alert_m);
    auto it = alerts.find(key);
    if (it != alerts.end() && now - it->second < period_seconds && now >= it->second) return false;
    alerts[key] = now;
    return true;
}

QxStatus QX_LogInicializa(const qx::Clock& clock, std::unique_ptr<LogDefinition>& out)
{
    // Creates the definition and records the system boot id. This path returns QX_OK.
    out = std::make_unique<LogDefinition>(clock);
    out->boot_id = detail::system_boot_id();
    return QX_OK;
}

QxStatus QX_LogFinaliza(std::unique_ptr<LogDefinition>& def)
{
    // A null definition is rejected. Otherwise it is destroyed and the pointer left empty.
    if (!def) return QX_EINVAL;
    def.reset();
    return QX_OK;
}

std::uint32_t IdentificaLogPreferida(int tipo_log)
{
    // tipo_log values 2 to 5 map to type bits. Any other value gives 0.
    switch (tipo_log) {
    case 2: return 0x2;
    case 3: return 0x1;
    case 4: return 0x3;
    case 5: return 0x5;
    default: return 0;
    }
}

QxStatus type_bits_for_flags(const LogDefinition& def, std::uint32_t flags, std::uint32_t& bits)
{
    // Only five flag bits are accepted. Anything from 32 up is traced and refused.
    if (flags >= 32) {
        char b[96];
        std::snprintf(b, sizeof b, "Flags invalidas para tipo de Log. Encontrou 0x%08x", flags);
        LOG_TRACE("IdentificaLogPreferida", b);
        return QX_EINVAL;
    }
    // Zero means use the definition's type bits. 0x10 wins over all others, giving 0x5. Both low
    // bits give 0x3, and bit 0x1 alone gives 0x1. Anything else, such as 0x4 or 0x8, gives 0x2. So
    // 0x12 gives 0x5 and 0x5 gives 0x1.
    if (flags == 0) bits = def.type_bits;
    else if (flags & 0x10) bits = 0x5;
    else if ((flags & 0x3) == 0x3) bits = 0x3;
    else if (flags & 0x1) bits = 0x1;
    else bits = 0x2;
    return QX_OK;
}

namespace {

// Reads conflog.ini into def.settings. INT_MIN marks an absent integer so the per-network section
// can fall back to [Log].
void read_settings(LogDefinition& def)
{
    const std::string ini = qx::framework_path("/taqel/./config/conflog.ini");
    LogSettings& s = def.settings;
    char rede[32], flex[32];
    // Network 7 gives "LogRede_007". QX_LogDefineTipo keeps network within 0 to 999, so three
    // digits fit.
    std::snprintf(rede, sizeof rede, "LogRede_%03d", def.network);
    std::snprintf(flex, sizeof flex, "LogFlex_%03d", def.network);

    int tipo = qx::ini::get_int(ini, rede, "TipoLog", INT_MIN);
    if (tipo == INT_MIN) tipo = qx::ini::get_int(ini, "Log", "TipoLog", 1);
    s.tipo_log = tipo;
    // Trailing slashes are trimmed, but a lone "/" stays.
    s.root = qx::framework_path(qx::ini::get_string(ini, "Log", "PathLogsTaqel", "/taqel/./log", 260));
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
    s.offset_enabled = qx::ini::get_int(ini, "Log", "HabilitaOffsetNsu", 0) > 0;

    // [LogFlex_nnn] first, then [Log].
    auto flex_string = [&](const char* key, const char* def_value) {
        // The sentinel tells a missing key apart from one set to an empty string, so an empty
        // value in [LogFlex_nnn] still overrides [Log].
        static constexpr const char* kAbsent = "\x01";
        std::string v = qx::ini::get_string(ini, flex, key, kAbsent, 64);
        if (v == kAbsent) v = qx::ini::get_string(ini, "Log", key, def_value, 64);
        return v;
    };
    auto flex_int = [&](const char* key, int def_value) {
        int v = qx::ini::get_int(ini, flex, key, INT_MIN);
        if (v == INT_MIN) v = qx::ini::get_int(ini, "Log", key, def_value);
        return v;
    };
    s.offset_valid_date = flex_string("DataVigenciaOffsetNsu", "");
    while (!s.offset_valid_date.empty() && s.offset_valid_date.back() == ' ') s.offset_valid_date.pop_back();
    // Negative offsets from the file are raised to 0.
    s.offset_nsu = std::max(0, flex_int("OffsetNsu", 15000));
    s.offset_nsu_500k = std::max(0, flex_int("OffsetNsu500K", 0));

    s.mode_bits = 0;
    // The 500K mode default is on only for networks above 314. The value 2 also adds the parity
    // swap flag.
    const int m500 = qx::ini::get_int(ini, "LogFlex", "HabilitaModo500K", def.network > 314 ? 1 : 0);
    if (m500 == 1) s.mode_bits |= kFlag500K;
    if (m500 == 2) s.mode_bits |= kFlag500K | kFlagParitySwap;
    if (qx::ini::get_int(ini, "LogFlex", "HabilitaModoTronco", 1) == 1) s.mode_bits |= kFlagTrunk;
    if (qx::ini::get_int(ini, "LogFlex", "HabilitaModo1M", 0) == 1) s.mode_bits |= kFlag1M;
    if (qx::ini::get_int(ini, "LogFlex", "HabilitaSkipCronico", 0) == 1) s.mode_bits |= kFlagSkipChrono;
    // Values outside 1 to 12 hours are clamped into that range.
    s.skip_interval_hours = std::clamp(qx::ini::get_int(ini, "LogFlex", "IntervaloHorasSkipCronico", 1), 1, 12);
    s.dump_indexes = qx::ini::get_int(ini, "LogFlex", "HabilitaDumpIndicesUsados", 0) > 0;
    s.compare_after_write = qx::ini::get_int(ini, "Geral", "ComparaRegistroGravado", 0) > 0;
    // Type bits are derived from tipo_log only after it has been read.
    def.type_bits = IdentificaLogPreferida(s.tipo_log);
}

}  // namespace

// Defines the record layout once per definition; a second call returns QX_EEXIST. Nothing is
// stored unless every argument passes validation.
QxStatus QX_LogDefineTipo(LogDefinition* def, std::string_view main_ext, int main_size,
                          std::string_view complement_ext, int complement_size, int complement_index_pos,
                          HasComplement has_complement, int network, int main_scramble_offset,
                          int main_scramble_length, int cmp_scramble_offset, int cmp_scramble_length)
{
    if (!def) return QX_EINVAL;
    if (def->defined) return QX_EEXIST;
    if (main_ext.size() != 3 || main_size <= 0 || network < 0 || network >= 1000) return QX_EINVAL;
    if (complement_size < 0) return QX_EINVAL;
    if (complement_size > 0) {
        // complement_index_pos must leave four bytes inside the main record. For main_size 100 the
        // highest allowed value is 96.
        if (complement_ext.size() != 3 || complement_index_pos < 0 || complement_index_pos > main_size - 4 ||
            !has_complement)
            return QX_EINVAL;
    }
    // Scrambled regions must lie inside their records.
    main_scramble_length = std::min(main_scramble_length, 20);
    cmp_scramble_length = std::min(cmp_scramble_length, 20);
    if (main_scramble_length > 0 &&
        (main_scramble_offset < 0 || main_scramble_offset > main_size - main_scramble_length))
        return QX_EINVAL;
    if (complement_size > 0 && cmp_scramble_length > 0 &&
        (cmp_scramble_offset < 0 || cmp_scramble_offset > complement_size - cmp_scramble_length))
        return QX_EINVAL;

    def->network = network;
    def->main_ext = std::string(main_ext);
    def->main_size = main_size;
    char net[8];
    std::snprintf(net, sizeof net, "%03d", network);
    def->complement_size = complement_size;
    // The stored complement extension is the network number in three digits, for example 42 gives
    // "042".
    def->complement_ext = complement_size > 0 ? net : "";
    def->complement_index_pos = complement_size > 0 ? complement_index_pos : 0;
    def->has_complement = complement_size > 0 ? std::move(has_complement) : HasComplement{};
    def->main_scramble_offset = main_scramble_length > 0 ? main_scramble_offset : 0;
    def->main_scramble_length = std::max(0, main_scramble_length);
    def->cmp_scramble_offset = complement_size > 0 && cmp_scramble_length > 0 ? cmp_scramble_offset : 0;
    def->cmp_scramble_length = complement_size > 0 ? std::max(0, cmp_scramble_length) : 0;
    def->export_ranges.clear();
    // By default one export range covers the whole complement record.
    if (complement_size > 0) def->export_ranges.push_back({0, complement_size});
    // read_settings needs def->network set first, because it names the per-network sections.
    read_settings(*def);
    def->defined = true;
    return QX_OK;
}

QxStatus QX_LogDefineExportacaoV(LogDefinition* def, int first_length, std::span<const ExportRange> pairs)
{
    // The first range starts at 0 and is cut to the complement size. Pairs are read up to an
    // offset of 0, and invalid pairs are skipped.
    if (!def || first_length <= 0 || def->complement_size <= 0) return QX_EINVAL;
    std::vector<ExportRange> r;
    r.push_back({0, std::min(first_length, def->complement_size)});
    for (const auto& p : pairs) {
        if (p.offset == 0) break;
        if (p.offset < 0 || p.offset >= def->complement_size || p.length <= 0) continue;
        // On overflow QX_ENOBUFS is returned and the existing ranges stay untouched.
        if (r.size() >= kMaxExportRanges) return QX_ENOBUFS;
        // Lengths are clipped to the record. With complement size 200, {150,100} becomes {150,50}.
        r.push_back({p.offset, std::min(p.length, def->complement_size - p.offset)});
    }
    def->export_ranges = std::move(r);
    return QX_OK;
}

// ---- establishment-to-company map -----------------------------------------

std::string normalise_establishment(std::string_view e)
{
    // Spaces, tabs and NULs are removed anywhere in the value, which is then left-padded with
    // zeros to 15. "12 34" gives "000000000001234". An empty value or one over 15 characters gives
    // "".
    std::string s;
    for (char c : e)
        if (c != ' ' && c != '\t' && c != '\0') s.push_back(c);
    if (s.empty() || s.size() > 15) return "";
    return std::string(15 - s.size(), '0') + s;
}

namespace {

std::string normalise_company(std::string_view c)
{
    // Only trailing spaces and NULs are trimmed, then the value is padded to 8. "AB " gives
    // "000000AB".
    std::string s(c);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    if (s.empty() || s.size() > 8) return "";
    return std::string(8 - s.size(), '0') + s;
}

}  // namespace

QxStatus QX_SondaInsereEmpresaEstab(LogDefinition* def, std::string_view company, std::string_view establishment)
{
    if (!def) return QX_EINVAL;
    const std::string key = normalise_establishment(establishment);
    const std::string value = normalise_company(company);
    if (key.empty() || value.empty()) return QX_EINVAL;
    std::lock_guard lk(def->probe_m);
    // A new key, or an identical existing value, returns QX_OK. A different existing company is
    // overwritten and reported with QX_EEXIST.
    auto [it, inserted] = def->establishments.try_emplace(key, value);
    if (inserted || it->second == value) return QX_OK;
    it->second = value;
    return QX_EEXIST;
}

QxStatus QX_SondaObtemEmpresaViaEstab(LogDefinition* def, std::string& company, std::string_view establishment)
{
    // Cleared first, so every failure leaves company empty.
    company.clear();
    if (!def) return QX_EINVAL;
    const std::string key = normalise_establishment(establishment);
    if (key.empty()) return QX_EINVAL;
    std::lock_guard lk(def->probe_m);
    auto it = def->establishments.find(key);
    if (it == def->establishments.end()) return QX_ENOENT;
    company = it->second;
    return QX_OK;
}

}  // namespace taq::nbibllog
