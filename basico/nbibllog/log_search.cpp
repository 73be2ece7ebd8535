// Searches over the files of one day and the scan of recent days.
#include "nbibllog/log_internal.h"
#include "qx_file.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <cstring>

namespace taq::nbibllog {

using namespace detail;

struct LogSearch {
    LogDefinition* def = nullptr;
    std::vector<std::string> companies;
    std::size_t next_company = 0;
    bool single_company = false;
    std::string establishment;
    std::string mmdd;
    OpTime when;
    bool backward = true;
    std::set<std::string> visited;

    // Current file.
    bool open = false;
    std::string company;
    FilePair pair;
    int fd = -1;
    int cfd = -1;
    int kfd = -1;                 // check file, when it belongs to the main file
    // First slot whose record must have a check value (UINT64_MAX: none).
    std::uint64_t required_from = UINT64_MAX;
    CheckKind kind = CheckKind::crc32c;   // of the check file's values
    bool missing = false;         // the record read last has no value owed to it
    std::uint64_t last = 0;       // last slot
    std::uint64_t cursor = 0;     // index of the record last read (or the start position)
    bool have_record = false;
    bool at_damaged = false;      // the cursor's record failed its check value
    bool return_damaged = false;
    std::uint64_t damaged = 0;

    ~LogSearch() { close_file(); }

    void close_file()
    {
        if (fd >= 0) def->files.release(pair.main_name, fd, 30);
        if (cfd >= 0) def->files.release(pair.complement_name, cfd, 30);
        if (kfd >= 0) def->files.release(pair.main_name + ".chk", kfd, 30);
        fd = cfd = kfd = -1;
        open = false;
        have_record = false;
        at_damaged = false;
    }
};

void LogSearchDeleter::operator()(LogSearch* s) const { delete s; }

namespace {

std::uint64_t file_slots(int fd, std::uint32_t record_size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || record_size == 0) return 1;
    return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(st.st_size) + record_size - 1) / record_size);
}

// Opens the next company's file that was not visited yet. Files without a
// record above the index base are passed over; empty_seen tells the caller
// that one was found.
QxStatus open_next(LogSearch& s, bool& empty_seen)
{
    s.close_file();
    while (s.next_company < s.companies.size()) {
        OpContext ctx;
        ctx.company = code8(s.companies[s.next_company++]);
        ctx.establishment = s.establishment;
        ctx.when = s.when;
        ctx.shared = true;
        FilePair p;
        if (resolve_pair(*s.def, ctx, s.def->type_bits, p) != QX_OK) continue;
        if (!s.visited.insert(p.main_name).second) continue;
        int fd = -1;
        if (s.def->files.acquire(p.main_name, false, fd) != QX_OK) continue;
        const std::uint64_t slots = file_slots(fd, p.main_size);
        if (slots - 1 <= p.index_base) {
            s.def->files.release(p.main_name, fd, 30);
            empty_seen = true;
            continue;
        }
        s.pair = p;
        s.company = ctx.company;
        s.fd = fd;
        // Without a lock the check file is only read: one that is missing
        // or does not belong to the main file is told, and the records are
        // read unchecked.
        if (s.def->files.acquire(p.main_name + ".chk", false, s.kfd) != QX_OK) s.kfd = -1;
        if (!check_file_matches(*s.def, p, s.kfd, true, s.required_from, s.kind) && s.kfd >= 0) {
            s.def->files.release(p.main_name + ".chk", s.kfd, 30);
            s.kfd = -1;
        }
        s.last = slots - 1;
        s.cursor = s.backward ? slots : p.index_base;
        s.open = true;
        return QX_OK;
    }
    return QX_FINISHED;
}

// Reads the record at the search's cursor (and its complementary record)
// into main and cmp and checks it.
enum class Verdict { intact, skip, main_fails, cmp_fails };
constexpr int kDamagedRereads = 3;
constexpr auto kDamagedPause = std::chrono::milliseconds(10);

QxStatus read_at_cursor(LogSearch& s, std::span<std::uint8_t> main, std::span<std::uint8_t> cmp, Verdict& v)
{
    LogDefinition& def = *s.def;
    const auto msize = static_cast<std::size_t>(def.main_size);
    const auto csize = static_cast<std::size_t>(def.complement_size);
    v = Verdict::skip;
    StoredCheck value{s.kind};
    QxStatus st = read_record(def, true, s.fd, s.cursor, s.pair.main_size, main.first(msize), &value);
    if (st != QX_OK) return st;
    // A slot never written (an NSU that was skipped) is a hole of zeros.
    if (all_zero(main.first(msize))) return QX_OK;
    // Checked before the record is taken for another network's or
    // company's: a changed byte there must not hide it.
    const CheckEntry entry = read_check_entry(s.kfd, s.cursor, s.required_from);
    s.missing = false;
    if (!check_accepts_main(entry, value.value)) {
        s.missing = check_missing(entry, false);
        v = Verdict::main_fails;
        return QX_OK;
    }
    const StandardFields& f = def.standard;
    if (f.network_offset >= 0 && f.network_offset + f.network_length <= def.main_size) {
        int net = main[static_cast<std::size_t>(f.network_offset)];
        if (f.network_length >= 2) net = get_le16(main, static_cast<std::size_t>(f.network_offset));
        if (net != def.network) return QX_OK;
    }
    if (s.single_company && f.company_offset >= 0 && f.company_offset + f.company_length <= def.main_size) {
        const std::size_t n = std::min<std::size_t>(s.company.size(), static_cast<std::size_t>(f.company_length));
        if (std::memcmp(main.data() + f.company_offset, s.company.data(), n) != 0) return QX_OK;
    }
    if (!cmp.empty()) {
        std::fill(cmp.begin(), cmp.end(), 0);
        if (csize > 0 && !s.pair.complement_name.empty() && def.has_complement &&
            def.has_complement(main.first(msize))) {
            const std::uint32_t cindex = get_le32(main, static_cast<std::size_t>(def.complement_index_pos));
            if (cindex != 0) {
                if (s.cfd < 0 && def.files.acquire(s.pair.complement_name, false, s.cfd) != QX_OK) s.cfd = -1;
                if (s.cfd >= 0 && cindex < file_slots(s.cfd, s.pair.complement_size)) {
                    st = read_record(def, false, s.cfd, cindex, s.pair.complement_size, cmp.first(csize), &value);
                    if (st != QX_OK) return st;
                    if (!check_accepts_cmp(entry, value.value)) {
                        s.missing = check_missing(entry, true);
                        v = Verdict::cmp_fails;
                        return QX_OK;
                    }
                }
            }
        }
    }
    v = Verdict::intact;
    return QX_OK;
}

}  // namespace

QxStatus QX_LogIniciaBusca(LogDefinition* def, LogSearchPtr& search, std::string_view company,
                           std::string_view establishment, std::string_view date, std::string_view start_nsu,
                           bool backward, bool skip_start)
{
    search.reset();
    if (!def || !def->defined) return QX_EINVAL;
    try {
        LogSearchPtr s(new LogSearch);
        s->def = def;
        s->establishment = code8(establishment);
        QxStatus st = op_time(def->clock, date, s->when);
        if (st != QX_OK) return st;
        if (!company.empty()) {
            s->companies.emplace_back(company);
            s->single_company = true;
        } else {
            for (const auto& name : qx::list_wildcard(qx::framework_path("/taqel/./config"), "????????.cnf"))
                s->companies.push_back(name.substr(0, 8));
        }
        s->backward = start_nsu.empty() ? backward : false;
        bool empty_seen = false;
        st = open_next(*s, empty_seen);
        if (st == QX_FINISHED) {
            if (empty_seen) return QX_ENODATA;
            return s->single_company ? QX_ENOENT : QX_FINISHED;
        }
        if (!start_nsu.empty()) {
            std::uint64_t index = 0;
            st = index_for_nsu(s->pair.flags, start_nsu, s->pair.nsu_offset, s->when.tm.tm_mday, index);
            if (st != QX_OK) return st;
            // The first Next steps once forward from the cursor.
            std::uint64_t first = skip_start ? index + 1 : index;
            s->cursor = std::max<std::uint64_t>(first, static_cast<std::uint64_t>(s->pair.index_base) + 1) - 1;
        }
        search = std::move(s);
        return QX_OK;
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    }
}

QxStatus QX_LogLeBusca(LogSearch* s, std::span<std::uint8_t> main, std::span<std::uint8_t> cmp)
{
    if (!s) return QX_EINVAL;
    LogDefinition& def = *s->def;
    const auto msize = static_cast<std::size_t>(def.main_size);
    const auto csize = static_cast<std::size_t>(def.complement_size);
    if (main.size() < msize || (!cmp.empty() && cmp.size() < csize)) return QX_EINVAL;
    for (;;) {
        if (!s->open) return QX_FINISHED;
        bool stepped = false;
        if (s->backward) {
            if (s->cursor > static_cast<std::uint64_t>(s->pair.index_base) + 1) {
                --s->cursor;
                stepped = true;
            }
        } else if (s->cursor < s->last) {
            ++s->cursor;
            stepped = true;
        }
        if (!stepped) {
            bool empty_seen = false;
            if (open_next(*s, empty_seen) != QX_OK) return QX_FINISHED;
            continue;
        }
        Verdict v = Verdict::intact;
        QxStatus st = read_at_cursor(*s, main, cmp, v);
        // A writer (another process, or a thread of this one) may be
        // between a record's check value and its bytes: read it again
        // before calling it damaged.
        for (int again = 0; st == QX_OK && (v == Verdict::main_fails || v == Verdict::cmp_fails) &&
                            again < kDamagedRereads;
             ++again) {
            std::this_thread::sleep_for(kDamagedPause);
            st = read_at_cursor(*s, main, cmp, v);
        }
        if (st != QX_OK) return st;
        if (v == Verdict::skip) continue;
        s->at_damaged = false;
        if (v != Verdict::intact && unsynced_rewrite_plausible(def, s->pair, s->cursor, s->last + 1)) {
            // A rewrite cut short by the system's stop: accepted as it
            // stands; a locked read or the scan makes its check value again.
            report_unsynced_rewrite(def, s->pair, s->when.tm.tm_mday, s->cursor, "QX_LogLeBusca");
            v = Verdict::intact;
        }
        if (v != Verdict::intact) {
            qx::secure_zero(main.data(), main.size());
            qx::secure_zero(cmp.data(), cmp.size());
            ++s->damaged;
            s->have_record = false;
            (void)report_mismatch(def, s->pair, s->when.tm.tm_mday, s->cursor, v == Verdict::cmp_fails,
                                  "QX_LogLeBusca", s->missing);
            if (!s->return_damaged) continue;
            s->at_damaged = true;
            return QX_EINTEGRITY;
        }
        s->have_record = true;
        return QX_OK;
    }
}

std::string search_current_nsu(const LogSearch& s)
{
    if (!s.have_record && !s.at_damaged) return "";
    std::string nsu;
    if (nsu_for_index(s.pair.flags, s.cursor, s.pair.nsu_offset, s.when.tm.tm_mday, nsu) != QX_OK) return "";
    return nsu;
}

void search_return_damaged(LogSearch& search, bool on) { search.return_damaged = on; }

std::uint64_t search_damaged_count(const LogSearch& search) { return search.damaged; }

SearchPlace search_place(const LogSearch& s)
{
    if (!s.open) return {};
    return {s.pair.main_name, s.cursor, s.last, s.pair.index_base};
}

QxStatus search_file_identity(const LogSearch& s, std::uint64_t& device, std::uint64_t& inode)
{
    struct stat st {};
    if (!s.open || ::fstat(s.fd, &st) != 0) return QX_EINVAL;
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return QX_OK;
}

QxStatus search_slot_of(const LogSearch& s, std::string_view nsu, std::uint64_t& slot)
{
    if (!s.open) return QX_EINVAL;
    return index_for_nsu(s.pair.flags, nsu, s.pair.nsu_offset, s.when.tm.tm_mday, slot);
}

QxStatus search_resume_after(LogSearch& s, std::uint64_t slot)
{
    if (!s.open) return QX_EINVAL;
    s.backward = false;
    s.cursor = std::max<std::uint64_t>(slot, s.pair.index_base);
    s.have_record = false;
    s.at_damaged = false;
    return QX_OK;
}

QxStatus QX_LogGravaBusca(LogSearch* s, std::span<const std::uint8_t> main, std::span<const std::uint8_t> cmp,
                          std::uint32_t flags)
{
    if (!s || !s->have_record) return QX_EINVAL;
    const std::string nsu = search_current_nsu(*s);
    if (nsu.empty()) return QX_EINVAL;
    return QX_LogGravaCache(s->def, s->company, s->establishment, main, cmp, nsu, s->when.mmdd, flags);
}

QxStatus QX_LogFinalizaBusca(LogSearchPtr& search)
{
    if (!search) return QX_EINVAL;
    search.reset();
    return QX_OK;
}

namespace {

// One file pair of a scan, read newest first and rewritten where the
// callback asks, all under one hold of the main file's lock (and of the
// complementary file's, once a record needs it): no writer of this or
// another process changes a record between its read and its rewrite, and a
// rewrite goes through the descriptors the scan read with. A slot that
// cannot be read (a torn last one) or that fails its check value is passed
// over, so that it never hides the rest of the file; the latter are
// counted in damaged. stop_day: the callback asked to end the day.
QxStatus scan_pair(LogDefinition& def, const OpContext& ctx, const FilePair& p, const ScanCallback& cb,
                   std::span<std::uint8_t> main, std::span<std::uint8_t> cmp, std::uint64_t& damaged, bool& stop_day)
{
    static constexpr const char* kScan = "QX_LogVarreTudo";
    OpenFile mf;
    QxStatus s = mf.open(def, p.main_name, false, true, p.main_size, {}, ctx.when);
    if (s == QX_ENOENT) return QX_OK;   // no file, no records
    if (s != QX_OK) return s;
    std::uint64_t slots = 0;
    if ((s = mf.slots(slots)) != QX_OK) return s;
    if (slots - 1 <= p.index_base) return QX_OK;
    // Records are read unchecked when the check file cannot be kept; they
    // are then not rewritten either (a rewrite must keep its check values).
    CheckFile checks;
    const QxStatus checks_kept = checks.open(def, p, ctx, mf, true);
    // Check values owed but out of reach: the file is not scanned (traced by
    // the caller) rather than its records called damaged or used unchecked.
    if (checks_kept != QX_OK && checks.entry(p.index_base + 1).required) return checks_kept;
    OpenFile cf;
    bool cf_tried = false;
    const StandardFields& f = def.standard;
    const int day = ctx.when.tm.tm_mday;
    for (std::uint64_t index = slots - 1; index > p.index_base && !stop_day; --index) {
        StoredCheck value{checks.kind()};
        if (read_record(def, true, mf.fd(), index, p.main_size, main, &value) != QX_OK) continue;
        // A slot never written (an NSU that was skipped) is a hole of zeros.
        if (all_zero(main)) continue;
        std::fill(cmp.begin(), cmp.end(), 0);
        // A record that fails its check value is passed over, unless it may
        // be a rewrite cut short by the system's stop: that one is accepted
        // and written back below, which makes its check value again. The
        // check comes before the network's: a changed byte there must not
        // hide it.
        bool unverified = false, cmp_fails = false;
        const CheckEntry entry = checks.entry(index);
        auto accepted_unverified = [&] { return unverified = unsynced_rewrite_plausible(def, p, index, slots); };
        bool missing = check_missing(entry, false);
        bool intact = check_accepts_main(entry, value.value) || accepted_unverified();
        if (intact && f.network_offset >= 0 && f.network_offset + f.network_length <= def.main_size) {
            int net = main[static_cast<std::size_t>(f.network_offset)];
            if (f.network_length >= 2) net = get_le16(main, static_cast<std::size_t>(f.network_offset));
            if (net != def.network) continue;
        }
        if (intact && !cmp.empty() && !p.complement_name.empty() && def.has_complement && def.has_complement(main)) {
            const std::uint32_t cindex = get_le32(main, static_cast<std::size_t>(def.complement_index_pos));
            if (cindex != 0 && !cf_tried) {
                cf_tried = true;
                // Without the complementary file the main records still
                // reach the callback, their complementary records zeroed.
                (void)cf.open(def, p.complement_name, false, true, p.complement_size, {}, ctx.when);
            }
            std::uint64_t cslots = 0;
            if (cindex != 0 && cf.is_open() && cf.slots(cslots) == QX_OK && cindex < cslots) {
                if (read_record(def, false, cf.fd(), cindex, p.complement_size, cmp, &value) != QX_OK) continue;
                cmp_fails = !check_accepts_cmp(entry, value.value);
                if (cmp_fails) missing = check_missing(entry, true);
                intact = !cmp_fails || unverified || accepted_unverified();
            }
        }
        if (!intact) {
            qx::secure_zero(main.data(), main.size());
            qx::secure_zero(cmp.data(), cmp.size());
            ++damaged;
            (void)report_mismatch(def, p, day, index, cmp_fails, kScan, missing);   // told; the scan goes on
            continue;
        }
        if (unverified) report_unsynced_rewrite(def, p, day, index, kScan);
        const int r = cb(main, cmp, ctx.when.mmdd);
        if ((r & kScanRewrite) || unverified) {
            std::string nsu;
            QxStatus w = checks_kept;
            if (w == QX_OK) w = nsu_for_index(p.flags, index, p.nsu_offset, day, nsu);
            if (w == QX_OK) w = write_locked(def, ctx, p, mf, cf, checks, index, main, cmp, nsu, 0);
            if (w != QX_OK) LOG_TRACE(kScan, "Erro ao regravar registro na varredura");
        }
        if (r & kScanStopDay) stop_day = true;
    }
    return QX_OK;
}

// The pairs of one day, every company's, each file once. A file that could
// not be scanned (its lock not had) is traced and its status returned once
// the others were scanned.
QxStatus scan_day(LogDefinition& def, std::string_view mmdd, const ScanCallback& cb, std::span<std::uint8_t> main,
                  std::span<std::uint8_t> cmp, std::uint64_t& damaged)
{
    OpContext ctx;
    // Resolved as a search does: a scan writes no header.
    ctx.shared = true;
    QxStatus result = op_time(def.clock, mmdd, ctx.when);
    if (result != QX_OK) return result;
    std::set<std::string> visited;
    bool stop_day = false;
    for (const auto& name : qx::list_wildcard(qx::framework_path("/taqel/./config"), "????????.cnf")) {
        if (stop_day) break;
        ctx.company = code8(name.substr(0, 8));
        FilePair p;
        if (resolve_pair(def, ctx, def.type_bits, p) != QX_OK) continue;
        if (!visited.insert(p.main_name).second) continue;
        if (const QxStatus s = scan_pair(def, ctx, p, cb, main, cmp, damaged, stop_day); s != QX_OK) {
            LOG_TRACE("QX_LogVarreTudo", "Arquivo '" + shown(p.main_name) + "' nao varrido: " +
                                             std::string(qx_status_name(s)));
            result = s;
        }
    }
    return result;
}

QxStatus scan_days(LogDefinition* def, int days, const ScanCallback& cb, std::uint64_t* damaged)
{
    try {
        std::vector<std::uint8_t> main(static_cast<std::size_t>(def->main_size));
        std::vector<std::uint8_t> cmp(static_cast<std::size_t>(def->complement_size));
        OpTime today;
        QxStatus result = op_time(def->clock, "", today);
        if (result != QX_OK) return result;
        for (int k = 0; k <= days; ++k) {
            std::tm t = today.tm;
            t.tm_mday -= k;
            t.tm_hour = 12;
            t.tm_isdst = -1;
            std::mktime(&t);
            char mmdd[8];
            std::snprintf(mmdd, sizeof mmdd, "%02d%02d", t.tm_mon + 1, t.tm_mday);
            std::uint64_t day_damaged = 0;
            // Every day is scanned; the status is that of a file left out.
            if (const QxStatus s = scan_day(*def, mmdd, cb, main, cmp, day_damaged); s != QX_OK) result = s;
            if (damaged) *damaged += day_damaged;
        }
        qx::secure_zero(main.data(), main.size());
        qx::secure_zero(cmp.data(), cmp.size());
        return result;
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    }
}

}  // namespace

QxStatus QX_LogVarreTudo(LogDefinition* def, int days, ScanCallback callback, std::thread* thread_out,
                         std::uint64_t* damaged)
{
    if (!def || !def->defined || days < 0 || !callback) return QX_EINVAL;
    if (damaged) *damaged = 0;
    if (thread_out) {
        *thread_out = std::thread([def, days, cb = std::move(callback), damaged] {
            (void)scan_days(def, days, cb, damaged);   // each file not scanned was traced
        });
        return QX_OK;
    }
    return scan_days(def, days, callback, damaged);
}

}  // namespace taq::nbibllog
