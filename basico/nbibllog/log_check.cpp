// Check values: a record whose bytes changed on disk is detected, never
// served as if intact.
//
// The log files' own layout is read by other programs of the switch and
// stays as it is; the check values live beside each main file, in its check
// file "<main file>.chk" (as the NSU mark lives in "<main file>.nsu").
//
// Layout (little-endian), in 32-byte entries; entry i lies at i x 32:
//   entry 0, the header, ties the check file to its main file with the
//   values of the main header that never change for the file's life:
//     0   8  "TQCHK003": its check values are CRC-32C ("TQCHK002": SHA-256)
//     8   8  identity of the check file: a random number drawn when the
//            check file is started, kept in the main file's NSU mark
//            (a check file copied from another log carries another one)
//    16   4  file flags of the main file
//    20   4  NSU offset of the main file
//    24   4  record size of the main file
//    28   4  record size of the complementary file (0 without one)
//   entry i (i >= 1), for the main slot i:
//     0   8  check value of the main record in slot i
//     8   8  its previous check value
//    16   8  check value of the complementary record it points to
//    24   8  its previous check value
//
// A check value covers the slot index of the record in its own file (le64)
// followed by the record's bytes as stored (those the log moves: min(the
// definition's size, the file's record size)); call these bytes m. The slot
// index is covered so that a record copied into another slot does not match
// there. A value of 0 is stored as 1, since 0 means "none".
//   "TQCHK003": the low 32 bits are CRC-32C of m; the high 32 bits are
//     CRC-32C of m with its 8-byte words in reverse order: first the bytes
//     after m's last whole word, then its whole words from the last to the
//     first. Each half alone finds every change of up to 4 consecutive
//     bytes; the second order makes the changes that one CRC misses a
//     different set from those the other misses. Computed with the
//     processor's crc32 instruction where it has one.
//   "TQCHK002" and "TQCHK001": the first 8 bytes of SHA-256 of m, read as
//     le64. Check files written so keep their kind for their life; new
//     check files are written with CRC-32C.
// Neither kind is a key: a check value finds accidental damage (a changed
// or lost sector, a write torn by a power cut, bytes of another slot or
// file) but not a deliberate change by someone who can also rewrite the
// check file.
//
// Writing: under the main file's lock, the entry is written before the
// records; a rewrite moves the current value to the previous one (when the
// value changes), so a rewrite cut short by a crash, which leaves the old
// record and the new entry, still reads back (as the old version). An insert
// writes a fresh entry (no previous values).
//
// Files written before check files had an identity carry "TQCHK001" and,
// at 8, the creation date of the main file ("DD/MM/YY" as in its header);
// they are read as before while their mark names no check file.
//
// Reading: a record is used only when its value is the current or the
// previous one of its entry. The NSU mark says from which main slot on the
// check file holds a value for every record (from the first slot for a main
// file started with its check file): there an entry with no value (zeros,
// or beyond the end of a check file that was cut) is damage, and so is
// every record when the check file is missing. Below that slot, or when the
// mark names no check file (a log written before check values existed), an
// entry with no value accepts the record, as before.
//
// A check file that is damaged or made for another log (its header or its
// identity differs) holds no value to trust: the records written so far are
// read unchecked, the operator is told once, and the first operation under
// the main file's lock starts the check file anew with a new identity,
// covering the records written from then on. A check file missing or cut
// inside its header where one is owed is started anew with the same
// identity: the records it covered stay without values, which is damage.
// So does the log when it starts a main file again without its records.
#include "nbibllog/log_internal.h"
#include "qx_crc32c.h"
#include "qx_file.h"

#include <mbedtls/sha256.h>

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace taq::nbibllog {

// What a process knows of one check file: the header found in it last, on
// which file, so that an operation on a known file reads no header.
struct CheckFileState {
    std::mutex m;
    std::string path;
    bool verified = false;
    qx::FileIdentity identity{};
    std::array<std::uint8_t, 32> header{};
    std::uint64_t required_from = UINT64_MAX;   // of the origin verified
    detail::CheckKind kind = detail::CheckKind::crc32c;   // of the header verified
};

namespace detail {

namespace {

constexpr std::size_t kEntrySize = 32;
constexpr char kMagic[8] = {'T', 'Q', 'C', 'H', 'K', '0', '0', '3'};     // CRC-32C values
constexpr char kMagicV2[8] = {'T', 'Q', 'C', 'H', 'K', '0', '0', '2'};   // SHA-256 values
constexpr char kMagicV1[8] = {'T', 'Q', 'C', 'H', 'K', '0', '0', '1'};
// One operator message per record that fails its check, per this time.
constexpr int kRecordAlertSeconds = 24 * 3600;
// A check file that cannot be used: told once per this time.
constexpr int kFileAlertSeconds = 3600;

using Header = std::array<std::uint8_t, kEntrySize>;

using qx::get_le64;
using qx::put_le64;

// The header of p's check file of identity id whose values are of kind;
// with id 0, the header of a check file written before identities (its
// values are SHA-256).
Header header_of(const FilePair& p, std::uint64_t id, CheckKind kind = CheckKind::crc32c)
{
    Header h{};
    if (id != 0) {
        std::memcpy(h.data(), kind == CheckKind::crc32c ? kMagic : kMagicV2, sizeof kMagic);
        put_le64(h.data(), 8, id);
    } else {
        std::memcpy(h.data(), kMagicV1, sizeof kMagicV1);
        std::memcpy(h.data() + 8, p.created.data(), std::min<std::size_t>(p.created.size(), 8));
    }
    put_le32(h.data(), 16, p.flags);
    put_le32(h.data(), 20, p.nsu_offset);
    put_le32(h.data(), 24, p.main_size);
    put_le32(h.data(), 28, p.complement_name.empty() ? 0 : p.complement_size);
    return h;
}

// The kind of values a check file's header announces.
CheckKind kind_of(std::span<const std::uint8_t> header)
{
    return header.size() >= sizeof kMagic && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0
               ? CheckKind::crc32c
               : CheckKind::sha256;
}

CheckEntry decode(const std::uint8_t* b)
{
    return {get_le64(b), get_le64(b + 8), get_le64(b + 16), get_le64(b + 24), false};
}

// The check file cannot be trusted: its records are read without check.
void tell_unusable(LogDefinition& def, const FilePair& p, const std::string& path, const std::string& why,
                   bool restarted)
{
    if (!def.alert_due("verificacao:" + path, kFileAlertSeconds)) return;
    operator_message("DefineCorrente",
                     "ALERTA: Arquivo de verificacao '" + shown(path) + "' " + why + ": os registros de '" +
                         shown(p.main_name) + "' gravados ate agora sao lidos sem verificacao" +
                         (restarted ? std::string("; o arquivo de verificacao foi recomecado e cobre os registros "
                                                  "gravados a partir de agora.")
                                    : std::string(".")));
}

// The check file that the mark promises is gone or cut: the records it
// covered cannot be verified and are not used.
void tell_lost(LogDefinition& def, const std::string& path, const char* why)
{
    if (!def.alert_due("verificacao:" + path, kFileAlertSeconds)) return;
    // What to do first, the paths last: a message cut to its stored length
    // keeps the instruction.
    operator_message("DefineCorrente",
                     std::string("ALERTA: registros da Log sem verificacao possivel sao tratados como danificados "
                                 "(nao sao usados): restaure o arquivo de verificacao de uma copia, se houver, e "
                                 "confira essas transacoes com o autorizador. Arquivo de verificacao ") +
                         why + ": '" + shown(path) + "'");
}

// The check file could not be kept: what the operator does about it. Once
// per file and cause (whether a read or a write met it first), until the
// file takes a write again.
void tell_not_kept(LogDefinition& def, const std::string& path, QxStatus s, bool)
{
    if (!first_refusal(def, path, s)) return;
    operator_message("DefineCorrente",
                     "Nao foi possivel gravar o arquivo de verificacao '" + shown(path) + "' (" +
                         std::string(qx_status_name(s)) +
                         "): gravacoes no log recusadas ate que volte a ser gravado. Verifique o espaco em disco e "
                         "as permissoes da pasta de log.");
}

QxStatus start_anew(OpenFile& f, const Header& h)
{
    if (::ftruncate(f.fd(), 0) != 0) return qx_status_last_error();
    const QxStatus s = write_once(f.fd(), 0, h);
    f.mark_written();
    return s;
}

void remember(CheckFileState& st, const qx::FileIdentity& id, const Header& h, std::uint64_t required_from)
{
    std::lock_guard lk(st.m);
    st.verified = true;
    st.identity = id;
    st.header = h;
    st.required_from = required_from;
    st.kind = kind_of(h);
}

}  // namespace

std::uint64_t new_check_id()
{
    std::uint64_t v = 0;
    std::uint8_t b[8];
    if (::getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) v = get_le64(b);
    if (v == 0) {
        // No entropy from the system: the time and the process are unique enough
        // to tell two logs apart.
        v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    return v == 0 ? 1 : v;
}

namespace {

// What the first bytes of a check file say of it, against the origin kept
// in the mark.
enum class Found {
    matches,    // the header of the origin (or of a file before identities)
    adoptable,  // a header of this main file with an identity the mark lost
    lost,       // nothing, or the start of the header only: the file was cut
    foreign     // damaged, or made for another log
};

// got: the first bytes of the check file; a header found is of either kind
// (the kind it names is the kind of its values).
Found classify(const FilePair& p, const CheckOrigin& origin, std::span<const std::uint8_t> got)
{
    const Header want = header_of(p, origin.id, kind_of(got));
    if (got.size() == kEntrySize && std::equal(got.begin(), got.end(), want.begin())) return Found::matches;
    if (got.size() < kEntrySize && std::equal(got.begin(), got.end(), want.begin())) return Found::lost;
    if (origin.id == 0 && got.size() == kEntrySize) {
        const std::uint64_t id = get_le64(got.data() + 8);
        if (id != 0 && std::equal(got.begin(), got.end(), header_of(p, id, kind_of(got)).begin()))
            return Found::adoptable;
    }
    return Found::foreign;
}

std::uint64_t slots_of(const OpenFile& main, const FilePair& p)
{
    const std::uint64_t rs = p.main_size ? p.main_size : 1;
    return std::max<std::uint64_t>(1, (main.size() + rs - 1) / rs);
}

}  // namespace

namespace {

// The two CRC-32C of the index and the stored bytes (see the layout above).
std::uint64_t crc_pair(const std::uint8_t (&slot)[8], std::span<const std::uint8_t> stored)
{
    const std::uint32_t forward = qx::crc32c(qx::crc32c(0, slot), stored);
    // m = slot, stored: its bytes after the last whole word, then its words
    // backwards, the slot's word last; gathered a block at a time.
    const std::size_t tail = stored.size() % 8;
    std::uint32_t backward = qx::crc32c(0, stored.last(tail));
    std::size_t words = stored.size() / 8;
    std::uint8_t block[256];
    while (words > 0) {
        const std::size_t n = std::min<std::size_t>(words, sizeof block / 8);
        for (std::size_t i = 0; i < n; ++i) std::memcpy(block + 8 * i, stored.data() + 8 * (words - 1 - i), 8);
        backward = qx::crc32c(backward, std::span<const std::uint8_t>(block, 8 * n));
        words -= n;
    }
    backward = qx::crc32c(backward, slot);
    qx::secure_zero(block, sizeof block);
    return std::uint64_t{backward} << 32 | forward;
}

}  // namespace

std::uint64_t check_value(CheckKind kind, std::uint64_t index, std::span<const std::uint8_t> stored)
{
    std::uint8_t slot[8];
    put_le64(slot, index);
    if (kind == CheckKind::crc32c) {
        const std::uint64_t v = crc_pair(slot, stored);
        return v == 0 ? 1 : v;
    }
    std::uint8_t digest[32];
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    // SHA-256 over memory cannot fail: its results are not looked at.
    (void)mbedtls_sha256_starts_ret(&c, 0);
    (void)mbedtls_sha256_update_ret(&c, slot, sizeof slot);
    (void)mbedtls_sha256_update_ret(&c, stored.data(), stored.size());
    (void)mbedtls_sha256_finish_ret(&c, digest);
    mbedtls_sha256_free(&c);
    const std::uint64_t v = get_le64(digest);
    return v == 0 ? 1 : v;
}

void check_rewrite(CheckEntry& e, std::uint64_t main_value, std::uint64_t cmp_value)
{
    if (e.main != main_value) {
        e.main_previous = e.main;
        e.main = main_value;
    }
    if (cmp_value != 0 && e.cmp != cmp_value) {
        e.cmp_previous = e.cmp;
        e.cmp = cmp_value;
    }
}

std::shared_ptr<CheckFileState> checks_for(LogDefinition& def, const std::string& main_name)
{
    std::lock_guard lk(def.checks_m);
    auto it = def.checks.find(main_name);
    if (it != def.checks.end()) return it->second;
    auto st = std::make_shared<CheckFileState>();
    st->path = main_name + ".chk";
    def.checks.emplace(main_name, st);
    return st;
}

QxStatus CheckFile::open(LogDefinition& def, const FilePair& p, const OpContext& ctx, const OpenFile& main,
                         bool for_write)
{
    def_ = &def;
    pair_ = &p;
    trusted_ = false;
    required_from_ = UINT64_MAX;
    if (!p.checks) return QX_OK;
    CheckFileState& st = *p.checks;
    QxStatus s = file_.open(def, st.path, true, false, kEntrySize, {}, ctx.when);
    if (s != QX_OK) {
        tell_not_kept(def, st.path, s, for_write);
        // Values owed but out of reach: the records are neither used
        // unchecked nor called damaged; the operation fails with the cause.
        if (const CheckOrigin origin = check_origin(def, p); origin.id != 0) {
            required_from_ = origin.from;
            return s;
        }
        return for_write ? s : QX_OK;
    }
    {
        std::lock_guard lk(st.m);
        trusted_ = st.verified && st.identity == file_.identity() && file_.size() >= kEntrySize;
        required_from_ = st.required_from;
        kind_ = st.kind;
    }
    size_ = file_.size();
    if (trusted_) return QX_OK;
    required_from_ = UINT64_MAX;
    // A main file whose header cannot be read: the pair's values are
    // guesses, and the check file is left as it is for analysis.
    if (!p.damaged_header.empty()) return QX_OK;
    CheckOrigin origin = check_origin(def, p);
    Header got{};
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(file_.size(), kEntrySize));
    if (have > 0 && read_at(file_.fd(), 0, std::span(got).first(have)) != QX_OK) return for_write ? QX_EIO : QX_OK;
    const Found found = classify(p, origin, std::span<const std::uint8_t>(got).first(have));
    const bool main_has_records = main.size() > p.main_size;
    const std::uint64_t last = slots_of(main, p) - 1;
    // A header found keeps the kind of values it names.
    Header want = header_of(p, origin.id, kind_of(std::span<const std::uint8_t>(got).first(have)));
    if (found == Found::adoptable) {
        // The mark was lost and made again: the check file still tells its
        // identity, and covers the file from its start.
        origin = {get_le64(got.data() + 8), 1};
        if ((s = set_check_origin(def, p, origin, last)) != QX_OK && for_write) return s;
        want = header_of(p, origin.id, kind_of(got));
    } else if (found != Found::matches) {
        const bool owed = main_has_records && origin.id != 0;
        if (found == Found::lost && owed) {
            // Started again under the same identity: the entries it lost stay
            // without values, and their records read as damaged.
            tell_lost(def, st.path, file_.size() == 0 ? "ausente" : "cortado");
        } else {
            // A new file, a log from before check values, or a check file of
            // something else: the records so far are read unchecked, the
            // values cover what is written from now on.
            origin = {new_check_id(), main_has_records ? last + 1 : 1};
            if ((s = set_check_origin(def, p, origin, last)) != QX_OK) return for_write ? s : QX_OK;
            if (main_has_records || file_.size() > 0)
                tell_unusable(def, p, st.path,
                              file_.size() == 0 ? "ausente" : "danificado ou de outro arquivo de log", true);
        }
        want = header_of(p, origin.id);
        if ((s = start_anew(file_, want)) != QX_OK) {
            tell_not_kept(def, st.path, s, for_write);
            if (origin.id != 0) required_from_ = origin.from;
            return for_write ? s : QX_OK;
        }
        size_ = kEntrySize;
    }
    const std::uint64_t required = origin.id != 0 ? origin.from : UINT64_MAX;
    remember(st, file_.identity(), want, required);
    required_from_ = required;
    kind_ = kind_of(want);
    trusted_ = true;
    return QX_OK;
}

CheckEntry CheckFile::entry(std::uint64_t index) const
{
    // Written only under the main file's lock, which this operation holds:
    // the size known here is the file's.
    CheckEntry e{};
    if (trusted_ && (index + 1) * kEntrySize <= size_) {
        if (!have_last_ || last_index_ != index) {
            last_ = read_check_entry(file_.fd(), index);
            last_index_ = index;
            have_last_ = true;
        }
        e = last_;
    }
    e.required = index >= required_from_;
    return e;
}

QxStatus CheckFile::put(std::uint64_t index, const CheckEntry& e)
{
    if (!trusted_) return QX_OK;
    std::uint8_t b[kEntrySize];
    put_le64(b, e.main);
    put_le64(b + 8, e.main_previous);
    put_le64(b + 16, e.cmp);
    put_le64(b + 24, e.cmp_previous);
    const QxStatus s = write_once(file_.fd(), index * kEntrySize, std::span<const std::uint8_t>(b, sizeof b));
    file_.mark_written();
    size_ = std::max<std::uint64_t>(size_, (index + 1) * kEntrySize);
    last_ = e;
    last_index_ = index;
    have_last_ = s == QX_OK;
    if (s != QX_OK) {
        tell_not_kept(*def_, pair_->checks->path, s, true);
        return s;
    }
    return QX_OK;
}

void restart_checks(LogDefinition& def, const FilePair& p, const OpContext& ctx, const CheckOrigin& origin)
{
    if (!p.checks) return;
    CheckFileState& st = *p.checks;
    OpenFile f;
    const Header h = header_of(p, origin.id);
    QxStatus s = f.open(def, st.path, true, false, kEntrySize, {}, ctx.when);
    if (s == QX_OK) s = start_anew(f, h);
    if (s != QX_OK) {
        // The next operation tries again: the header it finds is not this one.
        std::lock_guard lk(st.m);
        st.verified = false;
        tell_not_kept(def, st.path, s, false);
        return;
    }
    remember(st, f.identity(), h, origin.from);
}

std::string slot_nsu_text(const FilePair& p, int day_of_month, std::uint64_t index)
{
    std::string nsu;
    if (nsu_for_index(p.flags, index, p.nsu_offset, day_of_month, nsu) != QX_OK) nsu = "(indice " + std::to_string(index) + ")";
    return nsu;
}

QxStatus report_mismatch(LogDefinition& def, const FilePair& p, int day_of_month, std::uint64_t index, bool cmp,
                         const char* function, bool missing)
{
    const std::string nsu = slot_nsu_text(p, day_of_month, index);
    if (missing) {
        // A check file cut or lost: one message for the file, every record
        // without its value traced.
        const std::string text = "Registro " + nsu + " do arquivo '" + shown(p.main_name) +
                                 "' sem valor de verificacao";
        // The same key as the check file's own alert: one message per file.
        if (def.alert_due("verificacao:" + p.main_name + ".chk", kFileAlertSeconds))
            operator_message(function, "Registros do arquivo '" + shown(p.main_name) +
                                           "' sem valor de verificacao (o primeiro encontrado, NSU " + nsu +
                                           "): o arquivo de verificacao '" + shown(p.main_name) +
                                           ".chk' foi cortado ou apagado. Esses registros nao sao usados; "
                                           "confira suas transacoes com o autorizador.");
        LOG_TRACE(function, text);
        return QX_EINTEGRITY;
    }
    const std::string& file = cmp ? p.complement_name : p.main_name;
    const std::string text = "Registro " + nsu + " do arquivo '" + shown(file) + "' nao confere com seu valor de verificacao";
    if (def.alert_due("verificacao-registro:" + file + ":" + nsu, kRecordAlertSeconds))
        operator_message(function, text + ": seus bytes mudaram no disco e ele nao e usado. Guarde o arquivo para "
                                          "analise e confira a transacao do NSU " + nsu + " com o autorizador.");
    else
        LOG_TRACE(function, text);
    return QX_EINTEGRITY;
}

bool unsynced_rewrite_plausible(LogDefinition& def, const FilePair& p, std::uint64_t index, std::uint64_t slots)
{
    return index + kRecentSlots >= slots && written_under_another_boot(def, p.main_name);
}

void report_unsynced_rewrite(LogDefinition& def, const FilePair& p, int day_of_month, std::uint64_t index,
                             const char* function)
{
    const std::string nsu = slot_nsu_text(p, day_of_month, index);
    if (def.alert_due("regravacao-interrompida:" + p.main_name + ":" + nsu, 24 * 3600))
        operator_message(function, "Registro " + nsu + " do arquivo '" + shown(p.main_name) +
                                       "' nao conferia com seu valor de verificacao depois da parada do sistema: "
                                       "sua ultima gravacao nao chegou inteira ao disco (nenhuma resposta dependia "
                                       "dela). Aceito como esta; confira a transacao do NSU " + nsu + ".");
}

bool check_file_matches(LogDefinition& def, const FilePair& p, int fd, bool main_has_records,
                        std::uint64_t& required_from, CheckKind& kind)
{
    required_from = UINT64_MAX;
    kind = CheckKind::crc32c;
    if (!p.checks) return false;
    const CheckOrigin origin = check_origin(def, p);
    Header got{};
    ssize_t n = -1;
    if (fd >= 0) {
        do n = ::pread(fd, got.data(), got.size(), 0);
        while (n < 0 && errno == EINTR);
    }
    const std::size_t have = n > 0 ? static_cast<std::size_t>(n) : 0;
    const Found found = classify(p, origin, std::span<const std::uint8_t>(got).first(have));
    if (found == Found::matches || found == Found::adoptable) {
        kind = kind_of(std::span<const std::uint8_t>(got).first(have));
        if (origin.id != 0) required_from = origin.from;
        else if (found == Found::adoptable) required_from = 1;
        return true;
    }
    if (!p.damaged_header.empty()) return false;
    if (found == Found::lost && main_has_records && origin.id != 0) {
        // Without a lock nothing is started again: the values owed are not
        // there, and every record they covered reads as damaged.
        required_from = origin.from;
        tell_lost(def, p.checks->path, have == 0 ? "ausente" : "cortado");
        return false;
    }
    if (have > 0 || main_has_records)
        tell_unusable(def, p, p.checks->path, have > 0 ? "danificado ou de outro arquivo de log" : "ausente", false);
    return false;
}

CheckEntry read_check_entry(int fd, std::uint64_t index, std::uint64_t required_from)
{
    CheckEntry e{};
    e.required = index >= required_from;
    if (fd < 0) return e;
    std::uint8_t b[kEntrySize];
    ssize_t n;
    do n = ::pread(fd, b, sizeof b, static_cast<off_t>(index * kEntrySize));
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof b)) return e;
    e = decode(b);
    e.required = index >= required_from;
    return e;
}

}  // namespace detail

}  // namespace taq::nbibllog
