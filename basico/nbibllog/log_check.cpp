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
//     0   8  "TQCHK001"
//     8   8  creation date of the main file, "DD/MM/YY" as in its header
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
// A check value is the first 8 bytes of SHA-256 over the slot index of the
// record in its own file (le64) followed by the record's bytes as stored
// (those the log moves: min(definition's size, file's record size)), read
// as le64; a value of 0 is
// stored as 1, since 0 means "none". The slot index is hashed so that a
// record copied into another slot does not match there.
//
// Writing: under the main file's lock, the entry is written before the
// records; a rewrite moves the current value to the previous one (when the
// value changes), so a rewrite cut short by a crash, which leaves the old
// record and the new entry, still reads back (as the old version). An insert
// writes a fresh entry (no previous values).
//
// Reading: a record is used only when its value is the current or the
// previous one of its entry. An entry with no value (zeros, or beyond the end
// of the check file) accepts the record: records written before the check
// file existed, or by a writer that keeps none, are read as before.
//
// A check file that is missing, damaged or made for another main file (its
// header differs) holds no value to trust: the records are read unchecked,
// the operator is told, and the first operation under the main file's lock
// starts the check file anew (header only; entries as records are written).
// So does the log when it starts a main file again without its records.
#include "nbibllog/log_internal.h"
#include "qx_file.h"

#include <mbedtls/sha256.h>

#include <unistd.h>

#include <array>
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
};

namespace detail {

namespace {

constexpr std::size_t kEntrySize = 32;
constexpr char kMagic[8] = {'T', 'Q', 'C', 'H', 'K', '0', '0', '1'};
// One operator message per record that fails its check, per this time.
constexpr int kRecordAlertSeconds = 24 * 3600;
// A check file that cannot be used: told once per this time.
constexpr int kFileAlertSeconds = 3600;

using Header = std::array<std::uint8_t, kEntrySize>;

using qx::get_le64;
using qx::put_le64;

Header header_of(const FilePair& p)
{
    Header h{};
    std::memcpy(h.data(), kMagic, sizeof kMagic);
    std::memcpy(h.data() + 8, p.created.data(), std::min<std::size_t>(p.created.size(), 8));
    put_le32(h.data(), 16, p.flags);
    put_le32(h.data(), 20, p.nsu_offset);
    put_le32(h.data(), 24, p.main_size);
    put_le32(h.data(), 28, p.complement_name.empty() ? 0 : p.complement_size);
    return h;
}

CheckEntry decode(const std::uint8_t* b)
{
    return {get_le64(b), get_le64(b + 8), get_le64(b + 16), get_le64(b + 24)};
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

// The check file could not be kept: what the operator does about it.
void tell_not_kept(LogDefinition& def, const std::string& path, QxStatus s, bool refused)
{
    if (!def.alert_due(std::string(refused ? "verificacao-recusada:" : "verificacao-gravacao:") + path, 60)) return;
    operator_message("DefineCorrente",
                     "Nao foi possivel gravar o arquivo de verificacao '" + shown(path) + "' (" +
                         std::string(qx_status_name(s)) + ")" +
                         (refused ? std::string(": gravacao no log recusada") : std::string()) +
                         ". Verifique o espaco em disco e as permissoes da pasta de log.");
}

QxStatus start_anew(OpenFile& f, const Header& h)
{
    if (::ftruncate(f.fd(), 0) != 0) return qx_status_last_error();
    const QxStatus s = write_at(f.fd(), 0, h);
    f.mark_written();
    return s;
}

void remember(CheckFileState& st, const qx::FileIdentity& id, const Header& h)
{
    std::lock_guard lk(st.m);
    st.verified = true;
    st.identity = id;
    st.header = h;
}

}  // namespace

std::uint64_t check_value(std::uint64_t index, std::span<const std::uint8_t> stored)
{
    std::uint8_t slot[8];
    put_le64(slot, index);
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
    if (!p.checks) return QX_OK;
    CheckFileState& st = *p.checks;
    const Header want = header_of(p);
    QxStatus s = file_.open(def, st.path, true, false, kEntrySize, {}, ctx.when);
    if (s != QX_OK) {
        tell_not_kept(def, st.path, s, for_write);
        return for_write ? s : QX_OK;
    }
    {
        std::lock_guard lk(st.m);
        trusted_ = st.verified && st.identity == file_.identity() && st.header == want && file_.size() >= kEntrySize;
    }
    size_ = file_.size();
    if (trusted_) return QX_OK;
    Header got{};
    const bool same = file_.size() >= kEntrySize && read_at(file_.fd(), 0, got) == QX_OK && got == want;
    if (!same) {
        // A main file whose header cannot be read: the pair's values are
        // guesses, and the check file is left as it is for analysis.
        if (!p.damaged_header.empty()) return QX_OK;
        // A new main file gets its check file without a word; records
        // without check values, or a check file of something else, are told.
        const bool main_has_records = main.size() > p.main_size;
        const char* why = file_.size() == 0 ? "ausente" : "danificado ou de outro arquivo de log";
        s = start_anew(file_, want);
        if (file_.size() > 0 || main_has_records) tell_unusable(def, p, st.path, why, s == QX_OK);
        if (s != QX_OK) {
            tell_not_kept(def, st.path, s, for_write);
            return for_write ? s : QX_OK;
        }
        size_ = kEntrySize;
    }
    remember(st, file_.identity(), want);
    trusted_ = true;
    return QX_OK;
}

CheckEntry CheckFile::entry(std::uint64_t index) const
{
    // Written only under the main file's lock, which this operation holds:
    // the size known here is the file's.
    if (!trusted_ || (index + 1) * kEntrySize > size_) return {};
    if (!have_last_ || last_index_ != index) {
        last_ = read_check_entry(file_.fd(), index);
        last_index_ = index;
        have_last_ = true;
    }
    return last_;
}

QxStatus CheckFile::put(std::uint64_t index, const CheckEntry& e)
{
    if (!trusted_) return QX_OK;
    std::uint8_t b[kEntrySize];
    put_le64(b, e.main);
    put_le64(b + 8, e.main_previous);
    put_le64(b + 16, e.cmp);
    put_le64(b + 24, e.cmp_previous);
    const QxStatus s = write_at(file_.fd(), index * kEntrySize, std::span<const std::uint8_t>(b, sizeof b));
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

void restart_checks(LogDefinition& def, const FilePair& p, const OpContext& ctx)
{
    if (!p.checks) return;
    CheckFileState& st = *p.checks;
    OpenFile f;
    const Header h = header_of(p);
    QxStatus s = f.open(def, st.path, true, false, kEntrySize, {}, ctx.when);
    if (s == QX_OK) s = start_anew(f, h);
    if (s != QX_OK) {
        // The next operation tries again: the header it finds is not this one.
        std::lock_guard lk(st.m);
        st.verified = false;
        tell_not_kept(def, st.path, s, false);
        return;
    }
    remember(st, f.identity(), h);
}

std::string slot_nsu_text(const FilePair& p, int day_of_month, std::uint64_t index)
{
    std::string nsu;
    if (nsu_for_index(p.flags, index, p.nsu_offset, day_of_month, nsu) != QX_OK) nsu = "(indice " + std::to_string(index) + ")";
    return nsu;
}

QxStatus report_mismatch(LogDefinition& def, const FilePair& p, int day_of_month, std::uint64_t index, bool cmp,
                         const char* function)
{
    const std::string nsu = slot_nsu_text(p, day_of_month, index);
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

bool check_file_matches(LogDefinition& def, const FilePair& p, int fd, bool main_has_records)
{
    if (!p.checks) return false;
    Header got{};
    ssize_t n = -1;
    if (fd >= 0) {
        do n = ::pread(fd, got.data(), got.size(), 0);
        while (n < 0 && errno == EINTR);
    }
    if (n == static_cast<ssize_t>(got.size()) && got == header_of(p)) return true;
    if (p.damaged_header.empty() && (n > 0 || main_has_records))
        tell_unusable(def, p, p.checks->path, n > 0 ? "danificado ou de outro arquivo de log" : "ausente", false);
    return false;
}

CheckEntry read_check_entry(int fd, std::uint64_t index)
{
    std::uint8_t b[kEntrySize];
    ssize_t n;
    do n = ::pread(fd, b, sizeof b, static_cast<off_t>(index * kEntrySize));
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof b)) return {};
    return decode(b);
}

}  // namespace detail

}  // namespace taq::nbibllog
