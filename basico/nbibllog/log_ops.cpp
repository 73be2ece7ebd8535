// Record operations: insert with NSU allocation, read, rewrite, compare
// after write, the dump of used indexes and the exhaustion alert.
#include "nbibllog/log_internal.h"
#include "qx_file.h"
#include "qx_inifile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

namespace taq::nbibllog {

using namespace detail;

namespace {

// Accepts only output codes 1 to 21; code 0 ends the list and is handled by the callers before
// this check.
bool valid_output_code(int code) { return code >= 1 && code <= 21; }

// Packs two decimal digits into one byte with the tens in the high nibble, so bcd(0, 7) is 0x07;
// digits outside 0 to 9 are not checked.
std::uint8_t bcd(int tens, int units) { return static_cast<std::uint8_t>((tens << 4) | units); }

void put_bcd_digits(std::uint8_t* dest, std::string_view digits)
{
    // Writes one byte per pair of digits and drops an odd last digit, so "070001" becomes the
    // three bytes 07 00 01.
    for (std::size_t k = 0; k + 1 < digits.size(); k += 2)
        dest[k / 2] = bcd(digits[k] - '0', digits[k + 1] - '0');
}

// Writes each listed output into its caller-supplied buffer, which must hold the text plus one
// byte for the NUL on the codes that add one. Each buffer is written with no size information.
void fill_outputs(std::span<const LogOutput> outputs, const std::string& nsu, const OpTime& when,
                  const qx::Clock& clock)
{
    // Texts built by hand ("%02d" pieces): every insert fills the list.
    auto two = [](char* at, int v) {
        // Keeps only the last two decimal digits of v, so 7 gives "07" and 2026 gives "26".
        at[0] = static_cast<char>('0' + v / 10 % 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    // The UTC buffers start zeroed because two() never writes a terminator, so utc_hms and utc_md
    // stay NUL-terminated after six and four digits.
    char ymd[16], hms[8], utc_hms[8] = {}, utc_md[8] = {}, b36[8];
    // A date text shorter than eight characters is padded with '0' up to eight, so ymd always
    // holds exactly eight characters and a NUL.
    const std::size_t ymd_len = std::min<std::size_t>(when.yyyymmdd.size(), 8);
    std::memcpy(ymd, when.yyyymmdd.data(), ymd_len);
    std::memset(ymd + ymd_len, '0', 8 - ymd_len);
    ymd[8] = 0;
    two(hms, when.tm.tm_hour);
    two(hms + 2, when.tm.tm_min);
    two(hms + 4, when.tm.tm_sec);
    hms[6] = 0;
    // The clock is read and converted to UTC only when some output wants codes 13 to 15. The UTC
    // text comes from the clock's current seconds, not from when: 10:00 local in the tests gives
    // 13:00 UTC.
    const bool wants_utc = std::any_of(outputs.begin(), outputs.end(), [](const LogOutput& o) {
        return o.code >= 13 && o.code <= 15;
    });
    if (wants_utc) {
        const std::time_t now = static_cast<std::time_t>(clock.seconds());
        std::tm u{};
        gmtime_r(&now, &u);
        two(utc_hms, u.tm_hour);
        two(utc_hms + 2, u.tm_min);
        two(utc_hms + 4, u.tm_sec);
        // tm_mon counts months from 0, hence the +1.
        two(utc_md, u.tm_mon + 1);
        two(utc_md + 2, u.tm_mday);
    }
    const bool wants_b36 = std::any_of(outputs.begin(), outputs.end(), [](const LogOutput& o) {
        return o.code == 20 || o.code == 21;
    });
    if (wants_b36) {
        // The NSU is parsed as decimal and written as four base-36 digits, high digit first: 70001
        // gives "1I0H". Values above 36^4 - 1 keep only their low four digits.
        unsigned v = static_cast<unsigned>(std::strtoul(nsu.c_str(), nullptr, 10));
        static constexpr char kDigits36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (int k = 3; k >= 0; --k) {
            b36[k] = kDigits36[v % 36];
            v /= 36;
        }
        b36[4] = 0;
    }
    // A std::string copy of mmdd, so code 11 can join it to hms with +.
    const std::string mmdd = when.mmdd;
    for (const auto& o : outputs) {
        // Entries after the first code 0 are never written.
        if (o.code == 0) break;
        auto* d = static_cast<std::uint8_t*>(o.dest);
        auto put = [&](std::string_view text, bool nul) {
            std::memcpy(d, text.data(), text.size());
            if (nul) d[text.size()] = 0;
        };
        switch (o.code) {
        case 1: put(nsu, false); break;
        case 2: put(nsu, true); break;
        case 3: put(mmdd, false); break;
        case 4: put(mmdd, true); break;
        // ymd + 2 skips the century, so "20260307" gives "260307"; code 12 takes the first four
        // characters, the year.
        case 5: put(std::string_view(ymd + 2, 6), false); break;
        case 6: put(std::string_view(ymd + 2, 6), true); break;
        case 7: put(std::string_view(ymd, 8), false); break;
        case 8: put(std::string_view(ymd, 8), true); break;
        case 9: put(hms, false); break;
        case 10: put(hms, true); break;
        // Code 11 is MMDD followed by HHMMSS with a NUL, for example "0307100000".
        case 11: put(mmdd + hms, true); break;
        case 12: put(std::string_view(ymd, 4), false); break;
        case 13: put(utc_hms, false); break;
        case 14: put(utc_hms, true); break;
        case 15: put(std::string(utc_md) + utc_hms, false); break;
        // BCD codes write half as many bytes as digits: 3 for the NSU, 2 for MMDD, 3 for HHMMSS.
        case 16: put_bcd_digits(d, nsu); break;
        case 17: put_bcd_digits(d, mmdd); break;
        case 18: put_bcd_digits(d, hms); break;
        // MMDD packs into 2 bytes and HHMMSS into the next 3, giving 03 07 10 00 00 at 10:00 on 7
        // March.
        case 19:
            put_bcd_digits(d, mmdd);
            put_bcd_digits(d + 2, hms);
            break;
        case 20: put(b36, false); break;
        case 21: put(b36, true); break;
        default: break;
        }
    }
}

// The 1M flag is checked first, so it wins when both mode flags are set; files with neither flag
// have 90000 NSUs.
std::uint64_t exhaustion_total(std::uint32_t flags)
{
    if (flags & kFlag1M) return 1000000;
    if (flags & kFlag500K) return 500000;
    return 90000;
}
// Alerts start at 80% of the total in the 1M and 500K modes, but at 30000 of 90000 in the default
// mode.
std::uint64_t exhaustion_threshold(std::uint32_t flags)
{
    if (flags & kFlag1M) return 800000;
    if (flags & kFlag500K) return 400000;
    return 30000;
}

// MensagemEsgotamento: at most once per 15 minutes per file.
void exhaustion_alert(LogDefinition& def, const FilePair& p, std::uint64_t index)
{
    // Three gates in order: the threshold, the file's own due check, then the per-file 15-minute
    // limit keyed by the main file name.
    if (index < exhaustion_threshold(p.flags)) return;
    if (!exhaustion_due_now(p, def.clock.seconds())) return;
    if (!def.alert_due("esgotamento:" + p.main_name, 15 * 60)) return;
    const std::uint64_t total = exhaustion_total(p.flags);
    // Remaining is clamped at 0. With the default total, index 89999 gives "Restam 1/90000
    // (0.0%)", and an index at or past 90000 gives 0.
    const std::uint64_t remaining = index >= total ? 0 : total - index;
    char b[400];
    std::snprintf(b, sizeof b, "ALERTA: Restam %zu/%zu (%.1f%%) NSUs no arquivo '%s'", static_cast<std::size_t>(remaining),
                  static_cast<std::size_t>(total), 100.0 * static_cast<double>(remaining) / static_cast<double>(total),
                  p.main_name.c_str());
    LOG_TRACE("MensagemEsgotamento", b);
}

// Records in root/indexes.log, under a section named after the network (52 gives LogFlex_052), the
// highest index handed out on the operation's day, in steps of more than 50.
void dump_index(LogDefinition& def, const FilePair& p, const OpTime& when, std::uint64_t index)
{
    if (!def.settings.dump_indexes) return;
    const std::string path = def.settings.root + "/indexes.log";
    char section[32];
    std::snprintf(section, sizeof section, "LogFlex_%03d", def.network);
    // dump_m serializes the date, the last dumped index and the ini writes between threads sharing
    // the definition.
    std::lock_guard lk(def.dump_m);
    // The first dump of a new date, or the first since the definition was made, writes the date
    // and restarts the step count from 0.
    if (when.yyyymmdd != def.dump_date) {
        // The dump is a diagnostic aid: a folder or file that cannot be
        // written loses the dump, never the insert.
        (void)qx::make_dirs(def.settings.root);
        (void)qx::ini::write_string(path, section, "DataVigenciaOffsetNsu", when.yyyymmdd);
        def.dump_date = when.yyyymmdd;
        def.dump_index = 0;
    }
    // An index is written only when it passes the last one written by more than 50. Starting from
    // 0, the 51st index is the first written, so 52 inserts leave OffsetNsu=51. From 999999 on,
    // the limit is fixed at 1000049.
    const std::uint64_t limit = def.dump_index >= 999999 ? 1000049 : def.dump_index + 50;
    if (index > limit) {
        // Files in 500K or 1M mode use a separate key from default-mode files.
        const char* key = (p.flags & (kFlag500K | kFlag1M)) ? "OffsetNsu500K" : "OffsetNsu";
        (void)qx::ini::write_string(path, section, key, std::to_string(index));  // diagnostic aid, as above
        def.dump_index = index;
    }
}

// With no mirror set, nothing is built. The operation carries spans over the caller's buffers,
// trimmed to the defined record sizes.
void hand_to_mirror(LogDefinition& def, bool insert, std::uint32_t flags, const OpContext& ctx, const std::string& nsu,
                    std::span<const std::uint8_t> main, std::span<const std::uint8_t> cmp)
{
    if (!def.mirror) return;
    ExportOperation op;
    op.insert = insert;
    op.flags = flags;
    op.network = def.network;
    op.date = ctx.when.yyyymmdd;
    op.company = ctx.company;
    op.nsu = nsu;
    // first() needs main to be at least main_size long; insert and bad_pair_buffers check that
    // before any file is touched.
    op.main = main.first(static_cast<std::size_t>(def.main_size));
    // A complementary buffer shorter than the defined size is not exported; the complement span
    // stays empty.
    if (def.complement_size > 0 && cmp.size() >= static_cast<std::size_t>(def.complement_size))
        op.complement = cmp.first(static_cast<std::size_t>(def.complement_size));
    op.ranges = def.export_ranges;
    // The mirror reports its own failures (audit); the log's operation stands.
    (void)def.mirror->export_pair(op);
}

// ComparaRegistroRecemGravado: reads back what was just written.
QxStatus compare_written(LogDefinition& def, const FilePair& p, int mfd, std::uint64_t index, int cfd,
                         std::uint64_t cindex, std::span<const std::uint8_t> main, std::span<const std::uint8_t> cmp,
                         const char* word)
{
    // word ("inseridos" or "gravados") fills the %s of each message before it is traced.
    auto msg = [&](const char* fmt) {
        char b[200];
        std::snprintf(b, sizeof b, fmt, word);
        LOG_TRACE("ComparaRegistroRecemGravado", b);
    };
    std::vector<std::uint8_t> back;
    try {
        // One buffer, sized for the larger of the two records, serves both read-backs.
        back.assign(static_cast<std::size_t>(std::max(def.main_size, def.complement_size)), 0);
    } catch (const std::bad_alloc&) {
        msg("Comparacao de registros %s falhou por falta de memoria");
        return QX_ENOMEM;
    }
    // Only the shorter of the defined size and the file pair's record size is compared.
    const std::size_t mn = std::min<std::size_t>(static_cast<std::size_t>(def.main_size), p.main_size);
    QxStatus s = read_record(def, true, mfd, index, p.main_size, std::span(back).first(static_cast<std::size_t>(def.main_size)));
    if (s != QX_OK) {
        msg("Comparacao de registros %s falhou na leitura Log principal");
        return s;
    }
    const bool main_diff = std::memcmp(back.data(), main.data(), mn) != 0;
    bool cmp_diff = false;
    // The complementary record is compared only when its file is open, it has an index and data
    // was given. write_locked passes index 0 when it left that record unwritten.
    if (cfd >= 0 && cindex != 0 && !cmp.empty()) {
        const std::size_t cn = std::min<std::size_t>(static_cast<std::size_t>(def.complement_size), p.complement_size);
        s = read_record(def, false, cfd, cindex, p.complement_size,
                        std::span(back).first(static_cast<std::size_t>(def.complement_size)));
        if (s != QX_OK) {
            // The read-back may hold record data, so it is zeroed on every path after a read.
            qx::secure_zero(back.data(), back.size());
            msg("Comparacao de registros %s falhou na leitura Log complementar");
            return s;
        }
        cmp_diff = std::memcmp(back.data(), cmp.data(), cn) != 0;
    }
    qx::secure_zero(back.data(), back.size());
    if (main_diff && cmp_diff) msg("Comparacao de registros %s das duas Logs falharam por estarem diferentes");
    else if (main_diff) msg("Comparacao de registros %s da Log principal falhou por estarem diferentes");
    else if (cmp_diff) msg("Comparacao de registros %s da Log complementar falhou por estarem diferentes");
    // Either difference gives QX_EFAULT. The records stay written, and a later read returns them.
    return (main_diff || cmp_diff) ? QX_EFAULT : QX_OK;
}

// Runs its check only on every 1000th insert and at most once every 28800 seconds (8 hours). It
// then drops each cache entry whose date is not the operation's date.
void purge_cache(LogDefinition& def, const OpTime& when)
{
    const std::uint64_t n = ++def.insert_count;
    if (n % 1000 != 0) return;
    const std::int64_t now = def.clock.seconds();
    std::lock_guard lk(def.cache_m);
    if (now - def.last_purge < 28800) return;
    def.last_purge = now;
    for (auto it = def.cache.begin(); it != def.cache.end();)
        it = it->second->date != when.yyyymmdd ? def.cache.erase(it) : std::next(it);
}

// Turns an allocation failure inside an operation into QX_ENOMEM: no
// exception leaves the log.
template <class F>
QxStatus guarded(F&& f)
{
    // Statuses returned by f pass through unchanged; only exceptions are turned into statuses.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    } catch (...) {
        return QX_ERROR_GENERIC;
    }
}

// Compares the record's network and company fields with the definition and the key. A field with a
// negative offset, or one reaching past the record, is not checked, and an empty company skips the
// company check.
bool standard_fields_match(const LogDefinition& def, std::span<const std::uint8_t> rec, const std::string& company)
{
    const StandardFields& f = def.standard;
    const auto size = static_cast<int>(rec.size());
    if (f.network_offset >= 0 && f.network_offset + f.network_length <= size) {
        int net = rec[static_cast<std::size_t>(f.network_offset)];
        // A network field of two or more bytes is read as little-endian 16 bits; a one-byte field
        // uses that byte.
        if (f.network_length >= 2) net = get_le16(rec, static_cast<std::size_t>(f.network_offset));
        if (net != def.network) return false;
    }
    if (f.company_offset >= 0 && !company.empty() && f.company_offset + f.company_length <= size) {
        // Compares up to the shorter of the company code and the field length.
        const std::size_t n = std::min<std::size_t>(company.size(), static_cast<std::size_t>(f.company_length));
        if (std::memcmp(rec.data() + f.company_offset, company.data(), n) != 0) return false;
    }
    return true;
}

// Whether an index names a record of the file. Normally the records lie
// above the index base; in skip-chronological files the base moves forward
// during the day, and the records written before the move stay reachable
// (a slot below the base that was never written is refused).
QxStatus check_index(const LogDefinition& def, const FilePair& p, int fd, std::uint64_t index, std::uint64_t slots)
{
    // Index 0 is refused; in the tests the first record lies one record size into the file, after
    // the header. An index at or past the slot count is past the end of the file.
    if (index == 0 || index >= slots) return QX_EACCES;
    // An index above the base is accepted without reading the file.
    if (index > p.index_base) return QX_OK;
    // Indexes at or below the base are considered only in files that carry both the 500K and
    // skip-chronological flags.
    if ((p.flags & (kFlag500K | kFlagSkipChrono)) != (kFlag500K | kFlagSkipChrono)) return QX_EACCES;
    std::vector<std::uint8_t> slot(static_cast<std::size_t>(def.main_size));
    const QxStatus s = read_record(def, true, fd, index, p.main_size, slot);
    // A slot that cannot be read, or that reads as all zero, counts as never written. The tests
    // get QX_EACCES for an NSU that was skipped over.
    const bool hole = s != QX_OK || all_zero(slot);
    qx::secure_zero(slot.data(), slot.size());
    return hole ? QX_EACCES : QX_OK;
}

// Normalizes the company and establishment codes with code8 and fills the operation time from
// date, or from the clock when date is empty. An invalid date such as "1399" makes op_time fail,
// and its status is returned.
QxStatus make_context(LogDefinition& def, std::string_view company, std::string_view establishment,
                      std::string_view date, bool create, OpContext& ctx)
{
    ctx.company = code8(company);
    ctx.establishment = code8(establishment);
    ctx.create = create;
    ctx.shared = false;
    return op_time(def.clock, date, ctx.when, &def.hours);
}

QxStatus insert(LogDefinition& def, std::string_view company, std::string_view establishment,
                std::span<std::uint8_t> main, std::span<const std::uint8_t> cmp, std::string_view date,
                std::uint32_t flags, std::span<const LogOutput> outputs)
{
    // Every check here runs before any file is opened.
    if (!def.defined || company.empty() || main.size() < static_cast<std::size_t>(def.main_size)) return QX_EINVAL;
    if (!cmp.empty() && def.complement_size > 0 && cmp.size() < static_cast<std::size_t>(def.complement_size))
        return QX_EINVAL;
    // The whole output list is checked up front, so an unknown code such as 22 fails with nothing
    // written.
    for (const auto& o : outputs) {
        if (o.code == 0) break;
        if (!valid_output_code(o.code) || !o.dest) return QX_EINVAL;
    }
    std::uint32_t bits = 0;
    QxStatus s = type_bits_for_flags(def, flags, bits);
    if (s != QX_OK) return s;
    OpContext ctx;
    if ((s = make_context(def, company, establishment, date, true, ctx)) != QX_OK) return s;
    std::shared_ptr<const FilePair> pp;
    if ((s = resolve_shared(def, ctx, bits, pp)) != QX_OK) return s;

    OpenFile mf;
    static constexpr const char* kInsert = "QX_LogInsereCacheV";
    if ((s = mf.open(def, pp->main_name, true, true, pp->main_size, HeaderSource{pp.get(), true}, ctx.when)) != QX_OK)
        return refused(def, kInsert, pp->main_name, s);
    std::uint64_t slots = 0;
    if ((s = mf.slots(slots)) != QX_OK) return s;
    // The index comes from the pair's state and the file's slot count, and guard_insert may raise
    // it.
    std::uint64_t index = next_index(*pp, slots);
    // Never an index that may have been handed out before, whatever
    // happened to the file (a file started again gets a new pair).
    if ((s = guard_insert(def, ctx, pp, mf, index)) != QX_OK) return s;
    const FilePair& p = *pp;
    dump_index(def, p, ctx.when, index);
    exhaustion_alert(def, p, index);
    std::string nsu;
    while ((s = nsu_for_index(p.flags, index, p.nsu_offset, ctx.when.tm.tm_mday, nsu)) == QX_EAGAIN) ++index;
    if (s != QX_OK) return s;

    OpenFile cf;
    std::uint64_t cindex = 0, cmin = 1;
    // The complementary file is opened only when the definition has a complement size, the pair
    // names a complementary file, and a complementary record was given.
    if (def.complement_size > 0 && !p.complement_name.empty() && !cmp.empty()) {
        s = cf.open(def, p.complement_name, true, true, p.complement_size, HeaderSource{&p, false}, ctx.when);
        if (s != QX_OK) return refused(def, kInsert, p.complement_name, s);
        if ((s = check_complement(def, p, cf, cmin)) != QX_OK) return s;
    }
    CheckFile checks;
    if ((s = checks.open(def, p, ctx, mf, true)) != QX_OK) return s;
    // The NSU is on record as handed out before it leaves the log.
    if ((s = reserve_index(def, p, ctx, index)) != QX_OK) return s;
    // Outputs are filled after the reservation but before the records are written, so a failed
    // write still leaves the NSU in the caller's outputs.
    fill_outputs(outputs, nsu, ctx.when, def.clock);

    // With a complementary file defined, the index field in the caller's main record is always
    // set, to 0 when no complementary record was given. It is written into the caller's buffer:
    // the tests see main[209] change.
    if (def.complement_size > 0 && !p.complement_name.empty()) {
        if (!cmp.empty()) {
            if ((s = cf.slots(cindex)) != QX_OK) return s;
            // The next complementary slot is at least cmin. An index that does not fit the 32-bit
            // field fails with QX_ENOBUFS before anything is written.
            cindex = std::max(cmin, cindex);
            if (cindex > 0xFFFFFFFFull) return QX_ENOBUFS;
        }
        put_le32(main, static_cast<std::size_t>(def.complement_index_pos), static_cast<std::uint32_t>(cindex));
    }
    // The check values reach the file before the records they cover.
    CheckEntry entry;
    entry.main = stored_check_value(def, checks.kind(), true, index, p.main_size, main);
    if (cindex != 0) entry.cmp = stored_check_value(def, checks.kind(), false, cindex, p.complement_size, cmp);
    if ((s = checks.put(index, entry)) != QX_OK) return s;
    // The complementary record is written before the main record that carries its index, so a main
    // record on disk never points at a slot not yet written.
    if (cindex != 0) {
        cf.mark_written();
        if ((s = write_record(def, false, cf.fd(), cindex, p.complement_size, cmp)) != QX_OK)
            return refused(def, kInsert, p.complement_name, s);
    }
    mf.mark_written();
    if ((s = write_record(def, true, mf.fd(), index, p.main_size, main)) != QX_OK)
        return refused(def, kInsert, p.main_name, s);
    // Everything after the main write (acceptance, issue note, mirror, comparison) runs only once
    // both records are on disk.
    accepted(def, p);
    note_issued(p, index, cindex);
    hand_to_mirror(def, true, flags, ctx, nsu, main, cmp);
    // With comparing enabled, its status becomes the insert's result: QX_EFAULT even though the
    // records stay written.
    if (def.settings.compare_after_write)
        s = compare_written(def, p, mf.fd(), index, cf.is_open() ? cf.fd() : -1, cindex, main, cmp, "inseridos");
    mf.close();
    cf.close();
    // Runs for every insert that reaches this point, whatever the comparison returned.
    purge_cache(def, ctx.when);
    return s;
}

// Under the main file's lock (mf): the record of index into main and, when
// it has one, its complementary record into cmp (cf opened and locked for
// it). The record must be there: a slot never written (an NSU skipped) or one
// of another network or company holds no record of this key. A record that
// fails its check value gives QX_EINTEGRITY (reported under function).
QxStatus read_locked(LogDefinition& def, const OpContext& ctx, const FilePair& p, const OpenFile& mf, OpenFile& cf,
                     CheckFile& checks, std::uint64_t index, std::span<std::uint8_t> main,
                     std::span<std::uint8_t> cmp, const char* function)
{
    std::uint64_t slots = 0;
    QxStatus s = mf.slots(slots);
    if (s != QX_OK) return s;
    // Range and hole checks come before the read, so a slot past the end gives QX_EACCES rather
    // than a short read.
    if ((s = check_index(def, p, mf.fd(), index, slots)) != QX_OK) return s;
    const auto msize = static_cast<std::size_t>(def.main_size);
    StoredCheck value{checks.kind()};
    if ((s = read_record(def, true, mf.fd(), index, p.main_size, main.first(msize), &value)) != QX_OK) return s;
    // An all-zero main record is a slot never written and gives QX_ENOENT.
    if (all_zero(main.first(msize))) return QX_ENOENT;
    const CheckEntry entry = checks.entry(index);
    // A rewrite cut short by the system's stop: accepted, its check value
    // made again below.
    CheckEntry remade = entry;
    bool remake = false;
    // A value the entry does not accept is an error unless a rewrite cut short is plausible; then
    // the value read is taken into the remade entry.
    if (!check_accepts_main(entry, value.value)) {
        if (!unsynced_rewrite_plausible(def, p, index, slots))
            return report_mismatch(def, p, ctx.when.tm.tm_mday, index, false, function, check_missing(entry, false));
        check_rewrite(remade, value.value, 0);
        remake = true;
    }
    // The company is checked after the check value, so another company's record gives QX_ENOENT,
    // as the tests expect.
    if (!standard_fields_match(def, main.first(msize), ctx.company)) return QX_ENOENT;
    // The complementary record is read only when the record's predicate says it has one and the
    // record carries a nonzero index.
    if (!cmp.empty() && def.complement_size > 0 && !p.complement_name.empty() && def.has_complement &&
        def.has_complement(main.first(msize))) {
        const std::uint32_t cindex = get_le32(main, static_cast<std::size_t>(def.complement_index_pos));
        if (cindex != 0) {
            if ((s = cf.open(def, p.complement_name, false, true, p.complement_size, {}, ctx.when)) != QX_OK) return s;
            std::uint64_t cslots = 0;
            if ((s = cf.slots(cslots)) != QX_OK) return s;
            // An index taken from the record that points past the complementary file is refused.
            if (cindex >= cslots) return QX_EACCES;
            s = read_record(def, false, cf.fd(), cindex, p.complement_size,
                            cmp.first(static_cast<std::size_t>(def.complement_size)), &value);
            if (s != QX_OK) return s;
            if (!check_accepts_cmp(entry, value.value)) {
                if (!unsynced_rewrite_plausible(def, p, index, slots))
                    return report_mismatch(def, p, ctx.when.tm.tm_mday, index, true, function,
                                           check_missing(entry, true));
                // remade.main keeps either the entry's value or the one remade above, so both
                // remakes can add up.
                check_rewrite(remade, remade.main, value.value);
                remake = true;
            }
        }
    }
    // The entry is written back only when one of the two values was remade; a check file that
    // fails is not reported here.
    if (remake) {
        report_unsynced_rewrite(def, p, ctx.when.tm.tm_mday, index, function);
        (void)checks.put(index, remade);   // a failure is told by the check file; the record stands
    }
    return QX_OK;
}

}  // namespace

namespace detail {

QxStatus write_locked(LogDefinition& def, const OpContext& ctx, const FilePair& p, OpenFile& mf, OpenFile& cf,
                      CheckFile& checks, std::uint64_t index, std::span<const std::uint8_t> main,
                      std::span<const std::uint8_t> cmp, std::string_view nsu, std::uint32_t flags, bool cmp_as_read)
{
    static constexpr const char* kRewrite = "QX_LogGravaCache";
    QxStatus s = QX_OK;
    std::uint32_t cindex = 0;
    // The complementary index comes from the caller's main record, not from the stored one.
    if (!cmp.empty() && def.complement_size > 0 && !p.complement_name.empty()) {
        cindex = get_le32(main, static_cast<std::size_t>(def.complement_index_pos));
        if (cindex != 0) {
            // update_pair passes the file opened by read_locked, still held; other callers open it
            // here.
            if (!cf.is_open()) {
                s = cf.open(def, p.complement_name, true, true, p.complement_size, HeaderSource{&p, false}, ctx.when);
                if (s != QX_OK) return refused(def, kRewrite, p.complement_name, s);
            }
            std::uint64_t cslots = 0;
            if ((s = cf.slots(cslots)) != QX_OK) return s;
            // The index comes from the caller's record: one that points past
            // the complementary file would write where no record lives.
            if (cindex >= cslots) return QX_EACCES;
        }
    }
    // The check values reach the file before the records they cover; the
    // previous ones stay valid for a rewrite cut short.
    CheckEntry entry = checks.entry(index);
    // 0 stands for no complementary record in the entry.
    const std::uint64_t cmp_value =
        cindex != 0 ? stored_check_value(def, checks.kind(), false, cindex, p.complement_size, cmp) : 0;
    // The host's answer changes the main record only: its complementary
    // record, read under this hold and covered by the entry's current value,
    // is left where it is (one write and one inode update fewer). A record
    // on disk that only the previous value covers is written again, so
    // that the entry keeps describing the disk.
    const bool write_cmp = cindex != 0 && !(cmp_as_read && entry.cmp == cmp_value);
    // The new values go into the entry together with the previous ones, so a rewrite cut short
    // still validates (see check_accepts_main in read_locked).
    check_rewrite(entry, stored_check_value(def, checks.kind(), true, index, p.main_size, main), cmp_value);
    if ((s = checks.put(index, entry)) != QX_OK) return s;
    if (write_cmp) {
        cf.mark_written();
        if ((s = write_record(def, false, cf.fd(), cindex, p.complement_size, cmp)) != QX_OK)
            return refused(def, kRewrite, p.complement_name, s);
    }
    mf.mark_written();
    if ((s = write_record(def, true, mf.fd(), index, p.main_size, main)) != QX_OK)
        return refused(def, kRewrite, p.main_name, s);
    accepted(def, p);
    // The mirror gets only the first six characters of the caller's NSU.
    hand_to_mirror(def, false, flags, ctx, std::string(nsu.substr(0, 6)), main, cmp);
    if (def.settings.compare_after_write)
        s = compare_written(def, p, mf.fd(), index, cf.is_open() ? cf.fd() : -1, write_cmp ? cindex : 0, main, cmp,
                            "gravados");
    return s;
}

}  // namespace detail

namespace {

// True for a call that must fail with QX_EINVAL: no definition, empty company or NSU, a short main
// buffer, or a short complementary buffer when one is given.
bool bad_pair_buffers(const LogDefinition& def, std::string_view company, std::string_view nsu,
                      std::span<const std::uint8_t> main, std::span<const std::uint8_t> cmp)
{
    return !def.defined || company.empty() || nsu.empty() || main.size() < static_cast<std::size_t>(def.main_size) ||
           (!cmp.empty() && def.complement_size > 0 && cmp.size() < static_cast<std::size_t>(def.complement_size));
}

// The steps every operation on an existing NSU starts with: the files of
// the key resolved, the main file open and locked, the NSU's index.
struct RecordAt {
    // Key, time and creation flag of the operation.
    OpContext ctx;
    // Files resolved for the key; held shared, so the pair stays alive for the operation.
    std::shared_ptr<const FilePair> pair;
    // The main file, open and locked.
    OpenFile main;
    // The check file opened against the main file.
    CheckFile checks;
    // The NSU's index, set by index_for_nsu.
    std::uint64_t index = 0;
};

// create: the main file may be created (and its header written); writes:
// records are written (their check values must be kept).
QxStatus open_record(LogDefinition& def, std::string_view company, std::string_view establishment,
                     std::string_view nsu, std::string_view date, std::uint32_t flags, bool create, bool writes,
                     RecordAt& at)
{
    std::uint32_t bits = 0;
    QxStatus s = type_bits_for_flags(def, flags, bits);
    if (s != QX_OK) return s;
    if ((s = make_context(def, company, establishment, date, create, at.ctx)) != QX_OK) return s;
    if ((s = resolve_shared(def, at.ctx, bits, at.pair)) != QX_OK) return s;
    const FilePair& p = *at.pair;
    // A header is written only for a file created here; otherwise the source is empty.
    const HeaderSource header = create ? HeaderSource{&p, true} : HeaderSource{};
    if ((s = at.main.open(def, p.main_name, create, true, p.main_size, header, at.ctx.when)) != QX_OK)
        return writes ? refused(def, "QX_LogGravaCache", p.main_name, s) : s;
    if ((s = at.checks.open(def, p, at.ctx, at.main, writes)) != QX_OK) return s;
    // An NSU that does not parse for the file's mode, such as "07A001", fails here.
    return index_for_nsu(p.flags, nsu, p.nsu_offset, at.ctx.when.tm.tm_mday, at.index);
}

QxStatus read(LogDefinition& def, std::string_view company, std::string_view establishment,
              std::span<std::uint8_t> main, std::span<std::uint8_t> cmp, std::string_view nsu, std::string_view date)
{
    if (bad_pair_buffers(def, company, nsu, main, cmp)) return QX_EINVAL;
    RecordAt at;
    // Flags 0: the type bits come from the definition's settings. Nothing is created, and no check
    // values are to be written.
    QxStatus s = open_record(def, company, establishment, nsu, date, 0, false, false, at);
    if (s != QX_OK) return s;
    OpenFile cf;
    return read_locked(def, at.ctx, *at.pair, at.main, cf, at.checks, at.index, main, cmp, "QX_LogLeCache");
}

QxStatus write_pair(LogDefinition& def, std::string_view company, std::string_view establishment,
                    std::span<const std::uint8_t> main, std::span<const std::uint8_t> cmp, std::string_view nsu,
                    std::string_view date, std::uint32_t flags)
{
    if (bad_pair_buffers(def, company, nsu, main, cmp)) return QX_EINVAL;
    RecordAt at;
    QxStatus s = open_record(def, company, establishment, nsu, date, flags, true, true, at);
    if (s != QX_OK) return s;
    std::uint64_t slots = 0;
    if ((s = at.main.slots(slots)) != QX_OK) return s;
    // write_locked does not check the main index, so an NSU past the last record (QX_EACCES) or a
    // never-written hole is refused here.
    if ((s = check_index(def, *at.pair, at.main.fd(), at.index, slots)) != QX_OK) return s;
    OpenFile cf;
    return write_locked(def, at.ctx, *at.pair, at.main, cf, at.checks, at.index, main, cmp, nsu, flags);
}

// Read, change and rewrite under one hold of the files' locks: no other
// process or thread can change the record between the read and the write.
// read_done tells the caller whether the record was read (and update asked).
QxStatus update_pair(LogDefinition& def, std::string_view company, std::string_view establishment,
                     std::span<std::uint8_t> main, std::span<std::uint8_t> cmp, std::string_view nsu,
                     std::string_view date, std::uint32_t flags, const RecordUpdate& update, bool& read_done)
{
    read_done = false;
    // An empty update callable is refused like a bad buffer.
    if (bad_pair_buffers(def, company, nsu, main, cmp) || !update) return QX_EINVAL;
    RecordAt at;
    // The record must exist: nothing is created for it.
    QxStatus s = open_record(def, company, establishment, nsu, date, flags, false, true, at);
    if (s != QX_OK) return s;
    OpenFile cf;
    if ((s = read_locked(def, at.ctx, *at.pair, at.main, cf, at.checks, at.index, main, cmp, "QX_LogAtualizaCache")) !=
        QX_OK)
        return s;
    read_done = true;
    // The complementary record as read, to tell whether the update left it
    // alone (it may hold card data: zeroed after).
    std::array<std::uint8_t, 512> as_read{};
    // Complementary records longer than 512 bytes are not kept. kept then differs from the size,
    // cmp_same is false, and the record is always rewritten.
    const std::size_t kept = cmp.size() <= as_read.size() ? cmp.size() : 0;
    std::copy_n(cmp.begin(), kept, as_read.begin());
    const bool changed = update(main, cmp);
    const bool cmp_same = kept == cmp.size() && std::equal(cmp.begin(), cmp.end(), as_read.begin());
    qx::secure_zero(as_read.data(), kept);
    // A declining update writes nothing; the buffers keep the record as read and the status is
    // QX_OK.
    if (!changed) return QX_OK;
    return write_locked(def, at.ctx, *at.pair, at.main, cf, at.checks, at.index, main, cmp, nsu, flags, cmp_same);
}

}  // namespace

QxStatus QX_LogInsereCacheV(LogDefinition* def, std::string_view company, std::string_view establishment,
                            std::span<std::uint8_t> main, std::span<const std::uint8_t> complement,
                            std::string_view date, std::uint32_t flags, std::span<const LogOutput> outputs)
{
    if (!def) return QX_EINVAL;
    // guarded turns any exception from the insert into a status.
    return guarded([&] { return insert(*def, company, establishment, main, complement, date, flags, outputs); });
}

QxStatus QX_LogLeCache(LogDefinition* def, std::string_view company, std::string_view establishment,
                       std::span<std::uint8_t> main, std::span<std::uint8_t> complement, std::string_view nsu,
                       std::string_view date)
{
    QxStatus s = def ? guarded([&] { return read(*def, company, establishment, main, complement, nsu, date); })
                     : QX_EINVAL;
    // Any failure, including a null definition, leaves both buffers zeroed.
    if (s != QX_OK) {
        qx::secure_zero(main.data(), main.size());
        qx::secure_zero(complement.data(), complement.size());
    }
    return s;
}

QxStatus QX_LogAtualizaCache(LogDefinition* def, std::string_view company, std::string_view establishment,
                             std::span<std::uint8_t> main, std::span<std::uint8_t> complement, std::string_view nsu,
                             std::string_view date, std::uint32_t flags, const RecordUpdate& update)
{
    bool read_done = false;
    QxStatus s = def ? guarded([&] {
        return update_pair(*def, company, establishment, main, complement, nsu, date, flags, update, read_done);
    })
                     : QX_EINVAL;
    // Buffers are zeroed only when the record was never read. After a read they keep the record,
    // as read or as changed, even when the rewrite fails.
    if (!read_done) {
        qx::secure_zero(main.data(), main.size());
        qx::secure_zero(complement.data(), complement.size());
    }
    return s;
}

QxStatus QX_LogLeCacheViaEstab(LogDefinition* def, std::string_view establishment, std::span<std::uint8_t> main,
                               std::span<std::uint8_t> complement, std::string_view nsu, std::string_view date)
{
    std::string company;
    // Looks up the establishment's company; on failure the buffers are zeroed as QX_LogLeCache
    // does.
    QxStatus s = QX_SondaObtemEmpresaViaEstab(def, company, establishment);
    if (s != QX_OK) {
        qx::secure_zero(main.data(), main.size());
        qx::secure_zero(complement.data(), complement.size());
        return s;
    }
    // The company found is the key; the establishment is passed empty.
    return QX_LogLeCache(def, company, "", main, complement, nsu, date);
}

QxStatus QX_LogGravaCache(LogDefinition* def, std::string_view company, std::string_view establishment,
                          std::span<const std::uint8_t> main, std::span<const std::uint8_t> complement,
                          std::string_view nsu, std::string_view date, std::uint32_t flags)
{
    // Unlike the read and update calls, a failure leaves the caller's buffers as they were; they
    // are read-only spans here.
    if (!def) return QX_EINVAL;
    return guarded([&] { return write_pair(*def, company, establishment, main, complement, nsu, date, flags); });
}

}  // namespace taq::nbibllog
