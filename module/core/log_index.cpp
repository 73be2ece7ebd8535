// The in-memory index of the transaction log's day files (see log_index.h).
#include "core/log_index.h"

#include "core/codes.h"
#include "core/txrec.h"
#include "qx_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace taq {

namespace nl = nbibllog;

// Left-pads a host NSU with '0' to 9 characters, e.g. "123" gives "000000123". A value longer than
// 9 gives an empty string, which ref_of takes as having no reference key.
std::string aligned_document(std::string_view v)
{
    if (v.size() > 9) return {};
    return std::string(9 - v.size(), '0') + std::string(v);
}

namespace {

// Value of a record's module-number byte that marks the record as this module's. Records with any
// other value get neither an NSU nor a reference key in the index.
constexpr std::uint8_t kOurModule = 52;

// 64-bit FNV-1a over a, a 0xff separator and b, folded to 32 bits by XOR of its halves. A result
// of 0 becomes 1, because 0 marks an empty PosTable cell and a record with no reference key.
std::uint32_t hash32(std::string_view a, std::string_view b)
{
    std::uint64_t h = 1469598103934665603ull;   // FNV-1a over a, a separator, b
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : a) mix(static_cast<unsigned char>(c));
    mix(0xff);
    for (char c : b) mix(static_cast<unsigned char>(c));
    const auto r = static_cast<std::uint32_t>(h ^ (h >> 32));
    return r == 0 ? 1 : r;
}

std::string term_key(std::string_view company, std::string_view terminal)
{
    std::string k(company);
    k += '|';
    k += terminal;
    return k;
}

bool is_mmdd(std::string_view v)
{
    return v.size() == 4 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// NSU + 1 of a record of this module (6 digits), 0 otherwise.
std::uint32_t nsu_of(std::span<const std::uint8_t> main)
{
    // NSU "000123" gives 124. The +1 keeps NSU 000000 apart from 0, which means the record is not
    // this module's or its NSU is not six digits.
    if (txrec::byte(main, txrec::module_number) != kOurModule) return 0;
    const std::string_view t = txrec::text(main, txrec::nsu);
    if (t.size() != 6) return 0;
    std::uint32_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n + 1;
}

// The key of the cancellation lookup: this module's records only.
std::uint32_t ref_of(std::span<const std::uint8_t> main)
{
    // This is the same key that referred builds from its company and document arguments, so a
    // record is found under the reference it carries.
    if (txrec::byte(main, txrec::module_number) != kOurModule) return 0;
    const std::string doc9 = aligned_document(txrec::text(main, txrec::host_nsu));
    if (doc9.empty()) return 0;
    return hash32(txrec::text(main, txrec::company), doc9);
}

std::string nsu_text(std::uint32_t nsu_plus_one)
{
    char b[8];
    // Undoes the +1 from nsu_of: 124 gives "000123".
    std::snprintf(b, sizeof b, "%06u", static_cast<unsigned>(nsu_plus_one - 1));
    return b;
}

}  // namespace

// ---- PosTable ---------------------------------------------------------------

std::size_t LogIndex::PosTable::home(std::uint32_t key) const
{
    // Multiplicative hashing on the high 32 bits of the 64-bit product. The mask needs a
    // power-of-two size, which grow keeps by starting at 1024 and doubling.
    std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & (cells_.size() - 1);
}

void LogIndex::PosTable::grow()
{
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(old.empty() ? 1024 : old.size() * 2, Cell{});
    count_ = 0;
    for (const Cell& c : old)
        if (c.key != 0) insert(c.key, c.pos);
}

void LogIndex::PosTable::insert(std::uint32_t key, std::uint32_t pos)
{
    // Keeps the load at or below three quarters, so probing always reaches an empty cell. On an
    // empty table, 4 > 0 forces the first grow, to 1024 cells.
    if ((count_ + 1) * 4 > cells_.size() * 3) grow();
    const std::size_t mask = cells_.size() - 1;
    // Linear probing with no duplicate check: several cells may hold the same key, one per
    // position.
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
        if (cells_[i].key == 0) {
            cells_[i] = {key, pos};
            ++count_;
            return;
        }
    }
}

void LogIndex::PosTable::erase(std::uint32_t key, std::uint32_t pos)
{
    if (cells_.empty()) return;
    const std::size_t mask = cells_.size() - 1;
    std::size_t i = home(key);
    for (; cells_[i].key != 0; i = (i + 1) & mask)
        if (cells_[i].key == key && cells_[i].pos == pos) break;
    if (cells_[i].key == 0) return;
    // Backward shift: every later cell of the cluster that may move closer
    // to its home moves into the hole.
    std::size_t hole = i;
    // Probing stops at the first empty cell, so just emptying the found cell would cut later cells
    // of the cluster off from their homes.
    for (std::size_t j = (i + 1) & mask; cells_[j].key != 0; j = (j + 1) & mask) {
        const std::size_t h = home(cells_[j].key);
        // A cell may fill the hole only when its home does not lie cyclically in (hole, j]. With
        // no wrap, that is h <= hole or h > j. When j has wrapped, it is h <= hole and h > j. With
        // 8 cells, hole 6, j 1 and home 7, the home lies in between, so the cell stays.
        const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
        if (movable) {
            cells_[hole] = cells_[j];
            hole = j;
        }
    }
    cells_[hole] = Cell{};
    --count_;
}

void LogIndex::PosTable::collect(std::uint32_t key, std::vector<std::uint32_t>& out) const
{
    if (cells_.empty()) return;
    const std::size_t mask = cells_.size() - 1;
    // Equal keys can come from different reference texts, so callers check each position they get.
    for (std::size_t i = home(key); cells_[i].key != 0; i = (i + 1) & mask)
        if (cells_[i].key == key) out.push_back(cells_[i].pos);
}

// ---- Days -------------------------------------------------------------------

namespace {

// Steps t back days_back days by lowering tm_mday and letting mktime normalise, so 1 March minus 1
// gives the last day of February. Setting noon keeps a daylight-saving change from moving the
// date. tm_isdst -1 lets mktime decide whether daylight saving applies.
void mmdd_of(std::tm t, int days_back, char out[8])
{
    t.tm_mday -= days_back;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::mktime(&t);
    std::snprintf(out, 8, "%02d%02d", t.tm_mon + 1, t.tm_mday);
}

}  // namespace

LogIndex::Day* LogIndex::day_for_write(std::string_view mmdd)
{
    if (auto it = days_.find(mmdd); it != days_.end()) return &it->second;
    // A write to a day not held starts it only for today and yesterday; the
    // other days are read from their files when looked up.
    const std::tm now = clock_.local();
    char today[8], yesterday[8];
    mmdd_of(now, 0, today);
    mmdd_of(now, 1, yesterday);
    // For any other day, nullptr is returned, and record_inserted leaves the record out of the
    // index.
    if (mmdd != today && mmdd != yesterday) return nullptr;
    return &day_for_lookup(mmdd);
}

LogIndex::Day& LogIndex::day_for_lookup(std::string_view mmdd)
{
    auto it = days_.find(mmdd);
    if (it == days_.end()) {
        // The victim is the day with the smallest last_use among days other than today and
        // yesterday. When only those two are held, the first day of the map goes.
        if (days_.size() >= kMaxDays) {
            // The day used longest ago goes, unless it is today or yesterday.
            const std::tm now = clock_.local();
            char today[8], yesterday[8];
            mmdd_of(now, 0, today);
            mmdd_of(now, 1, yesterday);
            auto victim = days_.end();
            for (auto d = days_.begin(); d != days_.end(); ++d) {
                if (d->first == today || d->first == yesterday) continue;
                if (victim == days_.end() || d->second.last_use < victim->second.last_use) victim = d;
            }
            if (victim == days_.end()) victim = days_.begin();
            days_.erase(victim);
        }
        it = days_.emplace(std::string(mmdd), Day{}).first;
    }
    it->second.last_use = ++uses_;
    return it->second;
}

void LogIndex::forget(std::string_view mmdd)
{
    // A dropped day is rebuilt from its file by the next lookup. This is why lookups forget a day
    // whose result was unsure.
    if (auto it = days_.find(mmdd); it != days_.end()) days_.erase(it);
}

void LogIndex::clear()
{
    std::lock_guard lk(m_);
    days_.clear();
}

LogIndex::Figures LogIndex::figures() const
{
    std::lock_guard lk(m_);
    Figures f;
    f.days = days_.size();
    for (const auto& [mmdd, d] : days_) {
        f.records += d.recs.size();
        f.bytes += d.recs.capacity() * sizeof(Rec) + d.by_ref.bytes();
        for (const auto& [k, t] : d.terms) f.bytes += t.pos.capacity() * sizeof(std::uint32_t) + k.capacity() + 64;
        for (const auto& [c, v] : d.pending) f.bytes += v.capacity() * sizeof(std::uint32_t);
        for (const FileCover& fc : d.files) f.bytes += fc.ahead.capacity() * sizeof(std::uint64_t);
    }
    return f;
}

std::uint32_t LogIndex::add(Day& d, std::span<const std::uint8_t> main)
{
    Rec r;
    r.nsu = nsu_of(main);
    r.ref = ref_of(main);
    r.passed_over = passed_over_by_undo(txrec::byte(main, txrec::trn_code));
    const auto pos = static_cast<std::uint32_t>(d.recs.size());
    d.recs.push_back(r);
    // Positions enter the terminal's list in arrival order; sort_terms puts them in slot order
    // when a lookup needs it.
    d.terms[term_key(txrec::text(main, txrec::company), txrec::text(main, txrec::terminal))].pos.push_back(pos);
    if (r.ref != 0) d.by_ref.insert(r.ref, pos);
    return pos;
}

void LogIndex::record_inserted(std::span<const std::uint8_t> main)
{
    // Records that are too short or not this module's are ignored, as are records whose date is
    // not four digits.
    if (main.size() < txrec::kSize || nsu_of(main) == 0) return;
    const std::string_view mmdd = txrec::text(main, txrec::date);
    if (!is_mmdd(mmdd)) return;
    std::lock_guard lk(m_);
    Day* d = day_for_write(mmdd);
    if (d == nullptr) return;
    const std::uint32_t pos = add(*d, main);
    // The record's slot in the log file is still unknown. It waits under its company until
    // place_pending finds the slot from the NSU.
    d->pending[std::string(txrec::text(main, txrec::company))].push_back(pos);
}

void LogIndex::record_rewritten(std::span<const std::uint8_t> main)
{
    if (main.size() < txrec::kSize) return;
    const std::uint32_t nsu = nsu_of(main);
    const std::string_view mmdd = txrec::text(main, txrec::date);
    if (nsu == 0 || !is_mmdd(mmdd)) return;
    std::lock_guard lk(m_);
    auto it = days_.find(mmdd);
    // A day that is not held has nothing to update; a later lookup reads the rewritten record from
    // the file.
    if (it == days_.end()) return;
    Day& d = it->second;
    auto t = d.terms.find(term_key(txrec::text(main, txrec::company), txrec::text(main, txrec::terminal)));
    if (t != d.terms.end()) {
        // Rewrites are mostly of the terminal's latest records.
        for (auto p = t->second.pos.rbegin(); p != t->second.pos.rend(); ++p) {
            Rec& r = d.recs[*p];
            if (r.nsu != nsu) continue;
            const std::uint32_t ref = ref_of(main);
            // When the reference key changes, the by_ref entry moves to the new key, so referred
            // stops finding the record under the old one.
            if (ref != r.ref) {
                if (r.ref != 0) d.by_ref.erase(r.ref, *p);
                if (ref != 0) d.by_ref.insert(ref, *p);
                r.ref = ref;
            }
            r.passed_over = passed_over_by_undo(txrec::byte(main, txrec::trn_code));
            return;
        }
    }
    // Not known under this terminal: taken as a record to place; when its
    // slot is known already (its terminal or company changed), the day is
    // read again.
    const std::uint32_t pos = add(d, main);
    d.pending[std::string(txrec::text(main, txrec::company))].push_back(pos);
}

void LogIndex::sort_terms(Day& d, TermList& t)
{
    // t.sorted counts the leading positions already in slot order; only the tail added since then
    // is sorted.
    if (t.sorted == t.pos.size()) return;
    auto by_slot = [&d](std::uint32_t a, std::uint32_t b) { return d.recs[a].slot < d.recs[b].slot; };
    const auto mid = t.pos.begin() + static_cast<std::ptrdiff_t>(t.sorted);
    // With sorted slots 3, 5, 9 and new slots 12, 10, the tail becomes 10, 12 and no merge is
    // needed. A new slot 4 would trigger the merge, giving 3, 4, 5, 9.
    std::sort(mid, t.pos.end(), by_slot);
    // Records arrive in slot order as a rule: the new ones then follow.
    if (t.sorted != 0 && by_slot(*mid, *(mid - 1))) std::inplace_merge(t.pos.begin(), mid, t.pos.end(), by_slot);
    t.sorted = t.pos.size();
}

// ---- Lookups ----------------------------------------------------------------

struct LogIndex::Prepared {
    // The search opened by prepare and reused by read_slot, with the day and file it was prepared
    // on.
    nl::LogSearchPtr search;
    Day* day = nullptr;
    std::uint16_t file = 0;
    std::string file_name;
};

bool LogIndex::place_pending(Day& d, const std::string& company, std::uint16_t file, nl::LogSearch& s,
                             std::uint64_t last, std::vector<std::uint64_t>& slots)
{
    auto p = d.pending.find(company);
    if (p == d.pending.end()) return true;
    FileCover& fc = d.files[file];
    for (std::uint32_t pos : p->second) {
        Rec& r = d.recs[pos];
        if (r.slot != 0) continue;
        std::uint64_t slot = 0;
        // The NSU's slot must lie above the part of the file already read, where the record would
        // have been seen, and not past the file's last slot. Any other answer, or a slot too large
        // for Rec, fails the placement.
        if (nl::search_slot_of(s, nsu_text(r.nsu), slot) != QX_OK || slot <= fc.covered || slot > last ||
            slot > UINT32_MAX)
            return false;
        r.slot = static_cast<std::uint32_t>(slot);
        r.file = file;
        slots.push_back(slot);
    }
    // The company's list is dropped only after every one of its records is placed.
    d.pending.erase(p);
    return true;
}

// A record read from the file at a slot the index did not know. A record of
// this module of a company whose file was not known yet tells that file:
// the company's records waiting for their slots get them (more receives
// those above slot).
bool LogIndex::note_read(Day& d, std::uint16_t file, nl::LogSearch& s, std::uint64_t slot,
                         std::span<const std::uint8_t> main, std::uint64_t last, std::vector<std::uint64_t>& more)
{
    if (slot > UINT32_MAX) return false;
    const std::string company(txrec::text(main, txrec::company));
    // A company's pending records can be placed only once its file is known. Reading one of its
    // records here binds the company to this file; an existing binding to another file fails.
    if (nsu_of(main) != 0 && d.pending.count(company) != 0) {
        if (auto f = d.file_of.find(company); f != d.file_of.end() && f->second != file) return false;
        d.file_of[company] = file;
        std::vector<std::uint64_t> slots;
        // With covered left as it is, place_pending would reject any pending slot at or below it,
        // including the slot just read. The saved value is restored after the placement.
        const std::uint64_t below = d.files[file].covered;
        d.files[file].covered = 0;   // the company's slots may lie anywhere above the part read before
        const bool placed = place_pending(d, company, file, s, last, slots);
        d.files[file].covered = below;
        if (!placed) return false;
        bool this_one = false;
        // A placed slot equal to the one read means this record was pending and is already
        // indexed. A lower slot was read past without meeting the company's record, so false is
        // returned. Higher slots go back to catch_up as known.
        for (std::uint64_t k : slots) {
            if (k == slot) this_one = true;
            else if (k < slot) return false;   // a slot passed over without this company's record
            else more.push_back(k);
        }
        if (this_one) return true;
    }
    const std::uint32_t pos = add(d, main);
    d.recs[pos].slot = static_cast<std::uint32_t>(slot);
    d.recs[pos].file = file;
    return true;
}

bool LogIndex::catch_up(Day& d, std::uint16_t file, nl::LogSearch& s, std::uint64_t last)
{
    // Slots placed from NSUs are taken out. A slot listed twice means two records claim it, and
    // that fails.
    std::vector<std::uint64_t> ahead = std::move(d.files[file].ahead);
    d.files[file].ahead.clear();
    std::sort(ahead.begin(), ahead.end());
    if (std::adjacent_find(ahead.begin(), ahead.end()) != ahead.end()) return false;
    std::uint64_t cur = d.files[file].covered;
    std::size_t i = 0;
    // Moves cur over known slots that follow it without a gap: cur 10 with ahead 11, 12, 15 gives
    // cur 12, with 15 still ahead.
    auto skip_known = [&] {
        while (i < ahead.size() && ahead[i] <= cur + 1) {
            cur = std::max(cur, ahead[i]);
            ++i;
        }
    };
    skip_known();
    std::array<std::uint8_t, txrec::kSize> main{};
    std::array<std::uint8_t, txrec::kExtraSize> extra{};
    bool ok = true;
    while (ok && cur < last) {
        // Each turn reads the first record the search returns after cur; its slot may jump past
        // slots the search skips.
        if (nl::search_resume_after(s, cur) != QX_OK) {
            ok = false;
            break;
        }
        const QxStatus st = nl::QX_LogLeBusca(&s, main, extra);
        if (st == QX_FINISHED) {
            cur = last;   // the rest holds no record a search returns
            break;
        }
        if (st != QX_OK) {
            ok = false;
            break;
        }
        const std::uint64_t slot = nl::search_place(s).slot;
        while (i < ahead.size() && ahead[i] < slot) ++i;
        if (i < ahead.size() && ahead[i] == slot) {
            ++i;
        } else {
            std::vector<std::uint64_t> more;
            if (!note_read(d, file, s, slot, main, last, more)) {
                ok = false;
                break;
            }
            if (!more.empty()) {
                // Slots learned from note_read join the rest of ahead and are sorted; a duplicate
                // fails as above.
                more.insert(more.end(), ahead.begin() + static_cast<std::ptrdiff_t>(i), ahead.end());
                std::sort(more.begin(), more.end());
                if (std::adjacent_find(more.begin(), more.end()) != more.end()) {
                    ok = false;
                    break;
                }
                ahead = std::move(more);
                i = 0;
            }
        }
        cur = slot;
        skip_known();
    }
    qx::secure_zero(main.data(), main.size());
    qx::secure_zero(extra.data(), extra.size());
    if (!ok) return false;
    // covered moves to the file's last slot only when every record up to it is accounted for; on
    // failure the caller forgets the day.
    d.files[file].covered = last;
    return true;
}

// Brings the day's index up to the file's current end. It opens a search and identifies the file
// by name, device and inode, then binds the company to the file. Next it places the waiting
// records of the companies bound to this file and reads any record still unknown. record means the
// index covers the file up to its last slot.
LogIndex::Found LogIndex::prepare(nl::LogDefinition* log, std::string_view company, std::string_view establishment,
                                  std::string_view mmdd, Prepared& p)
{
    // An establishment log keeps a company's records in several files.
    if (log == nullptr || (log->type_bits & nl::kFlagEstablishment) != 0 || !is_mmdd(mmdd)) return Found::unsure;
    if (nl::QX_LogIniciaBusca(log, p.search, company, establishment, mmdd, "", false, false) != QX_OK)
        return Found::none;   // no file, or one without records: a search finds nothing either
    const nl::SearchPlace place = nl::search_place(*p.search);
    std::uint64_t device = 0, inode = 0;
    if (nl::search_file_identity(*p.search, device, inode) != QX_OK) return Found::unsure;
    Day& d = day_for_lookup(mmdd);
    p.day = &d;
    p.file_name = place.file;
    std::uint16_t file = 0;
    while (file < d.files.size() && d.files[file].name != place.file) ++file;
    if (file == d.files.size()) {
        if (d.files.size() >= UINT16_MAX) return Found::unsure;
        FileCover fc;
        fc.name = place.file;
        d.files.push_back(std::move(fc));
    }
    p.file = file;
    FileCover& fc = d.files[file];
    if (!fc.started) {
        fc.started = true;
        // When a file is first seen, reading starts after place.index_base, and its device and
        // inode are kept so the file is recognised later.
        fc.covered = place.index_base;
        fc.device = device;
        fc.inode = inode;
    }
    // A file that shrank or was replaced is not the one indexed.
    if (place.last < fc.covered || device != fc.device || inode != fc.inode) return Found::unsure;
    const std::string company8(company.substr(0, 8));
    // A company already met in another file of the same day makes the result unsure.
    if (auto f = d.file_of.find(company8); f != d.file_of.end() && f->second != file) return Found::unsure;
    d.file_of[company8] = file;
    // The records written since of every company of this file get their
    // slots from their NSUs.
    std::vector<std::uint64_t> slots;
    std::vector<std::string> companies;
    // Only companies already bound to this file are placed now; the others wait until their file
    // is known.
    for (const auto& [c, list] : d.pending)
        if (auto f = d.file_of.find(c); f != d.file_of.end() && f->second == file) companies.push_back(c);
    for (const std::string& c : companies)
        if (!place_pending(d, c, file, *p.search, place.last, slots)) return Found::unsure;
    fc.ahead.insert(fc.ahead.end(), slots.begin(), slots.end());
    if (!catch_up(d, file, *p.search, place.last)) return Found::unsure;
    return Found::record;
}

namespace {

// Reads the record of a slot through the search as a search of the day reads
// it: 1 read, 0 passed over (it failed its check value, or holds nothing),
// -1 a read failed.
int read_slot(nl::LogDefinition* log, std::string_view company, std::string_view establishment,
              std::string_view mmdd, const std::string& file, nl::LogSearchPtr& s, std::uint64_t slot,
              std::span<std::uint8_t> main, std::span<std::uint8_t> extra)
{
    // Without a search open on a file, a new one is started, and it must land on the same file
    // that prepare indexed.
    if (!s || nl::search_place(*s).file.empty()) {
        if (nl::QX_LogIniciaBusca(log, s, company, establishment, mmdd, "", false, false) != QX_OK) return -1;
        if (nl::search_place(*s).file != file) return -1;
    }
    // Resuming after slot - 1 makes the next read the record at slot or a later one. A later one
    // means slot was passed over, which gives 0. Callers never pass slot 0.
    if (nl::search_resume_after(*s, slot - 1) != QX_OK) return -1;
    const QxStatus st = nl::QX_LogLeBusca(s.get(), main, extra);
    if (st == QX_FINISHED) return 0;
    if (st != QX_OK) return -1;
    return nl::search_place(*s).slot == slot ? 1 : 0;
}

}  // namespace

LogIndex::Found LogIndex::last_of_terminal(nl::LogDefinition* log, std::string_view company,
                                           std::string_view terminal, std::string_view mmdd,
                                           std::span<std::uint8_t> main, std::span<std::uint8_t> extra)
{
    std::lock_guard lk(m_);
    Prepared p;
    // An unsure preparation drops the day so the next call rebuilds it; none is returned
    // unchanged.
    if (const Found f = prepare(log, company, "", mmdd, p); f != Found::record) {
        if (f == Found::unsure) forget(mmdd);
        return f;
    }
    Day& d = *p.day;
    auto t = d.terms.find(term_key(company, terminal));
    if (t == d.terms.end()) return Found::none;
    sort_terms(d, t->second);
    // Newest slot first. Each candidate is read again and must still carry this terminal and
    // company and not be flagged by passed_over_by_undo. On record, main and extra hold the record
    // found.
    const std::vector<std::uint32_t>& list = t->second.pos;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const Rec& r = d.recs[*it];
        if (r.passed_over || r.slot == 0 || r.file != p.file) continue;
        const int got = read_slot(log, company, "", mmdd, p.file_name, p.search, r.slot, main, extra);
        if (got < 0) {
            forget(mmdd);
            return Found::unsure;
        }
        if (got == 1 && txrec::text(main, txrec::terminal) == terminal &&
            txrec::text(main, txrec::company) == company &&
            !passed_over_by_undo(txrec::byte(main, txrec::trn_code)))
            return Found::record;
    }
    return Found::none;
}

LogIndex::Found LogIndex::referred(nl::LogDefinition* log, std::string_view company, std::string_view establishment,
                                   std::string_view mmdd, std::string_view doc9, std::span<std::uint8_t> main,
                                   std::span<std::uint8_t> extra)
{
    std::lock_guard lk(m_);
    Prepared p;
    if (const Found f = prepare(log, company, establishment, mmdd, p); f != Found::record) {
        if (f == Found::unsure) forget(mmdd);
        return f;
    }
    Day& d = *p.day;
    const std::string_view company8 = company.substr(0, 8);
    // Same key as ref_of: the company cut to 8 characters and the 9-digit document, e.g. host NSU
    // "123" is looked up as "000000123".
    const std::uint32_t key = hash32(company8, doc9);
    std::vector<std::uint32_t> cands;
    d.by_ref.collect(key, cands);
    std::erase_if(cands, [&](std::uint32_t pos) {
        const Rec& r = d.recs[pos];
        return r.ref != key || r.slot == 0 || r.file != p.file;
    });
    // Highest slot first, so the latest record referring to the document is returned.
    std::sort(cands.begin(), cands.end(), [&d](std::uint32_t a, std::uint32_t b) { return d.recs[a].slot > d.recs[b].slot; });
    for (std::uint32_t pos : cands) {
        const int got = read_slot(log, company, establishment, mmdd, p.file_name, p.search, d.recs[pos].slot, main,
                                  extra);
        if (got < 0) {
            forget(mmdd);
            return Found::unsure;
        }
        // A hash match is confirmed on the record read: it must be this module's and carry the
        // same company and the same aligned host NSU.
        if (got == 1 && txrec::byte(main, txrec::module_number) == kOurModule &&
            txrec::text(main, txrec::company) == company8 &&
            aligned_document(txrec::text(main, txrec::host_nsu)) == doc9)
            return Found::record;
    }
    return Found::none;
}

}  // namespace taq
