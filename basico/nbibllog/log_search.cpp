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
    std::uint64_t last = 0;       // last slot
    std::uint64_t cursor = 0;     // index of the record last read (or the start position)
    bool have_record = false;
    bool at_damaged = false;      // the cursor's record failed its check value
    bool return_damaged = false;
    bool unverified = false;      // the cursor's record was accepted without its check value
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
        if (!check_file_matches(*s.def, p, s.kfd, true) && s.kfd >= 0) {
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
    std::uint64_t value = 0;
    QxStatus st = read_record(def, true, s.fd, s.cursor, s.pair.main_size, main.first(msize), &value);
    if (st != QX_OK) return st;
    // A slot never written (an NSU that was skipped) is a hole of zeros.
    if (all_zero(main.first(msize))) return QX_OK;
    // Checked before the record is taken for another network's or
    // company's: a changed byte there must not hide it.
    const CheckEntry entry = s.kfd >= 0 ? read_check_entry(s.kfd, s.cursor) : CheckEntry{};
    if (!check_accepts(entry.main, entry.main_previous, value)) {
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
                    if (!check_accepts(entry.cmp, entry.cmp_previous, value)) {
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
        s->unverified = false;
        if (v != Verdict::intact && unsynced_rewrite_plausible(def, s->pair, s->cursor, s->last + 1)) {
            // A rewrite cut short by the system's stop: accepted; a scan
            // writes it back, which makes its check value again.
            report_unsynced_rewrite(def, s->pair, s->when.tm.tm_mday, s->cursor, "QX_LogLeBusca");
            v = Verdict::intact;
            s->unverified = true;
        }
        if (v != Verdict::intact) {
            qx::secure_zero(main.data(), main.size());
            qx::secure_zero(cmp.data(), cmp.size());
            ++s->damaged;
            s->have_record = false;
            (void)report_mismatch(def, s->pair, s->when.tm.tm_mday, s->cursor, v == Verdict::cmp_fails,
                                  "QX_LogLeBusca");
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

void scan_days(LogDefinition* def, int days, const ScanCallback& cb, std::uint64_t* damaged)
{
    std::vector<std::uint8_t> main(static_cast<std::size_t>(def->main_size));
    std::vector<std::uint8_t> cmp(static_cast<std::size_t>(def->complement_size));
    OpTime day;
    if (op_time(def->clock, "", day) != QX_OK) return;
    for (int k = 0; k <= days; ++k) {
        std::tm t = day.tm;
        t.tm_mday -= k;
        t.tm_hour = 12;
        t.tm_isdst = -1;
        std::mktime(&t);
        char mmdd[8];
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", t.tm_mon + 1, t.tm_mday);
        LogSearchPtr s;
        if (QX_LogIniciaBusca(def, s, "", "", mmdd, "", true, false) != QX_OK) continue;
        for (;;) {
            const QxStatus st = QX_LogLeBusca(s.get(), main, cmp);
            if (st == QX_FINISHED) break;
            // An unreadable record (a torn last slot) must not hide the rest
            // of the day: the search has already stepped past it.
            if (st != QX_OK) continue;
            const int r = cb(main, cmp, mmdd);
            if (((r & kScanRewrite) || s->unverified) && QX_LogGravaBusca(s.get(), main, cmp, 0) != QX_OK)
                LOG_TRACE("QX_LogVarreTudo", "Erro ao regravar registro na varredura");
            if (r & kScanStopDay) break;
        }
        // Records that fail their check value were passed over (each one
        // reported by the search): counted for the caller.
        if (damaged) *damaged += search_damaged_count(*s);
        (void)QX_LogFinalizaBusca(s);  // ends the search; nothing is left to report
    }
    qx::secure_zero(main.data(), main.size());
    qx::secure_zero(cmp.data(), cmp.size());
}

}  // namespace

QxStatus QX_LogVarreTudo(LogDefinition* def, int days, ScanCallback callback, std::thread* thread_out,
                         std::uint64_t* damaged)
{
    if (!def || !def->defined || days < 0 || !callback) return QX_EINVAL;
    if (damaged) *damaged = 0;
    if (thread_out) {
        *thread_out = std::thread([def, days, cb = std::move(callback), damaged] { scan_days(def, days, cb, damaged); });
        return QX_OK;
    }
    scan_days(def, days, callback, damaged);
    return QX_OK;
}

}  // namespace taq::nbibllog
