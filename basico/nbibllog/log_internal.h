// Pieces shared by the units of the transaction log.
#pragma once

#include "qx_bytes.h"
#include "nbibllog/nbibllog.h"
#include "qx_file.h"
#include "rot_arqs/trace.h"

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace taq::nbibllog::detail {

using qx::get_le16;
using qx::get_le32;
using qx::put_le32;

// Company or establishment code as the 8 characters the log uses (shorter
// codes are cut at their end; longer ones at 8).
std::string code8(std::string_view code);

// The moment an operation works on: the given "MMDD" (year chosen as the
// framework does) at the clock's time of day, or now.
struct OpTime {
    std::tm tm{};              // local broken-down time
    std::int64_t epoch = 0;    // seconds since the epoch
    std::int64_t now = 0;      // the clock's reading for the operation
    std::string yyyymmdd;
    std::string mmdd;
};
QxStatus op_time(const qx::Clock& clock, std::string_view mmdd, OpTime& out, LocalHourCache* hours = nullptr);

// Operation context handed between the units.
struct OpContext {
    std::string company;       // 8 characters, may be empty
    std::string establishment; // 8 characters, may be empty
    OpTime when;
    bool create = false;       // insert or write: the file may be created
    bool shared = false;       // read without lock (searches)
};

// Resolves the file pair of an operation (cache, probe, creation rules,
// header binding); type_bits as given by type_bits_for_flags.
QxStatus resolve_pair(LogDefinition& def, const OpContext& ctx, std::uint32_t type_bits, FilePair& out,
                      int depth = 0);
// The same, sharing the cached pair instead of copying it (the pair is never
// changed once cached; a change replaces it).
QxStatus resolve_shared(LogDefinition& def, const OpContext& ctx, std::uint32_t type_bits,
                        std::shared_ptr<const FilePair>& out, int depth = 0);

// Header written into a file found shorter than one slot: built from the
// pair's values when it is needed, none when pair is null.
struct HeaderSource {
    const FilePair* pair = nullptr;
    bool main = true;
};

// An open file for one operation: the descriptor, with the first-byte lock
// when exclusive. Releases both on destruction.
class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile() { close(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Creates the directory, takes a descriptor, locks when exclusive,
    // checks for external replacement, and writes the header when the file
    // is shorter than one slot (exclusive callers only). A kept descriptor
    // is checked against its path only when the folder watch reported a
    // change since the last look, or that look was in an earlier clock
    // second; otherwise only its size is asked of the descriptor.
    QxStatus open(LogDefinition& def, const std::string& path, bool create, bool exclusive,
                  std::uint32_t record_size, HeaderSource header, const OpTime& when);
    void close();
    int fd() const { return fd_; }
    // Slots of the file (size / record size rounded up, at least 1). Under
    // the lock the size is the one found at open (no one else may append
    // meanwhile), so the usual operation asks the system for it once.
    QxStatus slots(std::uint64_t& out) const;
    bool is_open() const { return fd_ >= 0; }
    // The operation wrote this file: on release it is noted with the
    // definition's group sync (with its directory when the file was new).
    void mark_written() { written_ = true; }
    // Size in bytes found at open (after a header written then).
    std::uint64_t size() const { return size_; }
    const std::string& path() const { return path_; }
    std::uint32_t record_size() const { return record_size_; }
    const qx::FileIdentity& identity() const { return identity_; }

private:
    // Takes the first-byte lock (300 attempts, 50 ms apart); on failure the
    // file is closed and the code returned. waited_: the first attempt
    // found the lock held.
    QxStatus lock();

    LogDefinition* def_ = nullptr;
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
    bool waited_ = false;
    qx::FileIdentity identity_{};
    std::uint64_t size_ = 0;     // size at open, with the header written then
    bool written_ = false;       // written during this operation
    bool fresh_ = false;         // empty at open: its name may be new too
    std::uint32_t record_size_ = 1;
    int keep_seconds_ = 30;
    std::int64_t now_ = 0;       // the operation's clock reading
    // 1 + the definition's identities_changes when this file's identity was
    // last found in its record of identities (0: not found yet).
    std::uint64_t identity_tag_ = 0;
    // The open-file cache's watch generation read before the path was last
    // seen to name this descriptor's file, and the clock second of that look
    // (see OpenFileCache::unchanged); 0: no watch covers the file.
    std::uint64_t watch_ = 0;
    std::int64_t seen_at_ = 0;
};

// Notes with the definition's group sync (when it has one) that fd, a
// descriptor of path, was written outside an OpenFile; with_dirs: the file
// may have been created, with its folders, so they are noted too.
void note_written(LogDefinition& def, int fd, const std::string& path, bool with_dirs);

// One transfer at an offset, retried 5 x 100 ms; a short transfer gives
// QX_EILSEQ.
QxStatus read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buf);
QxStatus write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> buf);

// How the check values of a check file are computed (its header tells).
enum class CheckKind : std::uint8_t {
    sha256,   // the first 8 bytes of SHA-256 (check files "TQCHK001" and "TQCHK002")
    crc32c    // two CRC-32C over the bytes in two orders (check files "TQCHK003")
};

// The check value of a record read, of the kind its check file holds.
struct StoredCheck {
    CheckKind kind = CheckKind::crc32c;
    std::uint64_t value = 0;
};

// Record transfer with the scrambled region of the definition (main or
// complementary); only min(size, file record size) bytes move, the rest of
// a read buffer is zeroed. check, when given, receives the check value (of
// its kind) of the bytes read (as stored).
QxStatus read_record(const LogDefinition& def, bool main, int fd, std::uint64_t index, std::uint32_t file_size,
                     std::span<std::uint8_t> out, StoredCheck* check = nullptr);
QxStatus write_record(const LogDefinition& def, bool main, int fd, std::uint64_t index, std::uint32_t file_size,
                      std::span<const std::uint8_t> rec);

// The creation date "DD/MM/YY" of a header's bytes.
std::string created_of(std::span<const std::uint8_t> header_bytes);

// Header of a pair's file built from the pair's values.
std::vector<std::uint8_t> header_for(const FilePair& p, bool main, const OpTime& when);

// Next index an insert would take in a main file of size slots.
std::uint64_t next_index(const FilePair& p, std::uint64_t slots);

// Key of the resolved-file cache, built on the stack: every operation
// makes one.
struct CacheKey {
    char text[40];
    std::size_t size = 0;
    std::string_view view() const { return {text, size}; }
};
CacheKey cache_key(const LogDefinition& def, const OpContext& ctx);

// Every main record has this many bytes for the definition's layout.
inline bool all_zero(std::span<const std::uint8_t> b)
{
    for (auto c : b)
        if (c) return false;
    return true;
}

class CheckFile;

// Under the main file's lock (mf): writes the pair into the slot of index,
// its check values first; the complementary record goes where the main
// record points (cf opened and locked for it unless it is already). nsu
// names the record to the mirror. cmp_as_read: cmp holds the bytes read
// from its slot under this same hold of the locks; when its check value is
// the entry's current one, it is on disk already and is not written again.
QxStatus write_locked(LogDefinition& def, const OpContext& ctx, const FilePair& p, OpenFile& mf, OpenFile& cf,
                      CheckFile& checks, std::uint64_t index, std::span<const std::uint8_t> main,
                      std::span<const std::uint8_t> cmp, std::string_view nsu, std::uint32_t flags,
                      bool cmp_as_read = false);

// ---- NSU marks (log_nsu_mark.cpp) ----------------------------------------
//
// Beside each main file lies its mark file (the main file's name and
// ".nsu"): the evidence of the NSUs already handed out from that file, so
// that a main file that is cut, emptied, replaced or deleted never makes the
// log hand out one of them again.

// A file name as the operator can find it: relative names are completed
// with the working directory (the base directory of the switch).
std::string shown(const std::string& path);
// An operator message (and its audit record) of the log.
inline void operator_message(const char* function, const std::string& text)
{
    TQ_TRACE_AUDIT(kTraceContext, function, text);
}
// A write of file that the system refused with status s (no permission, a
// read-only or full file system, an I/O error...), the system's reason read
// from errno: the operator and the audit hear the file and the reason once
// per file and reason, until that file takes a write again (accepted).
// Returns s.
QxStatus refused(LogDefinition& def, const char* function, const std::string& file, QxStatus s);
// The files of p (the main and complementary files, the check file and the
// NSU mark) took a write: a later refusal of one of them is told again.
void accepted(LogDefinition& def, const FilePair& p);
// True the first time file is found refused with status s (and true again
// once accepted cleared it): a refusal that every request would meet is
// told to the operator once, not once per request.
bool first_refusal(LogDefinition& def, const std::string& file, QxStatus s);
// One write at an offset, not retried: the check file and the NSU mark are
// written under the main file's lock, and a refusal there (no permission, a
// full disk, an I/O error) is not fixed by waiting; a short write is
// QX_EILSEQ.
QxStatus write_once(int fd, std::uint64_t offset, std::span<const std::uint8_t> buf);
// The NSU of slot index of p's main file on the given day of the month, or
// "(indice N)" when the slot forms none.
std::string slot_nsu_text(const FilePair& p, int day_of_month, std::uint64_t index);

// The running boot's identity ("" when the system does not tell).
std::string system_boot_id();

// The mark of a main file, shared by every pair of the definition that
// names it.
std::shared_ptr<NsuMark> mark_for(LogDefinition& def, const std::string& main_name);

// What a main file's mark says of its check values: the identity of the
// check file that holds them (0: the log promised none, as for a file
// written before check values existed) and the first main slot they cover.
// Every record in a slot from `from` on has its check value in that check
// file: one without is damage, never a record written before the check file.
struct CheckOrigin {
    std::uint64_t id = 0;
    std::uint64_t from = 0;
};
// The origin kept in p's mark (in memory once this process loaded the mark,
// else read from disk without creating anything).
CheckOrigin check_origin(LogDefinition& def, const FilePair& p);
// Under the main file's lock: records the origin in p's mark and flushes it
// to disk. A mark not loaded by this process keeps the bounds it holds on
// disk (a missing or damaged one gets last, the main file's last slot).
QxStatus set_check_origin(LogDefinition& def, const FilePair& p, CheckOrigin origin, std::uint64_t last);
// True when the main file's NSU mark was last written under another boot
// of the system: records written then may have reached the disk without
// their check values (or the other way round) when the system stopped.
bool written_under_another_boot(LogDefinition& def, const std::string& main_name);
// How far back from the end of a main file a record may have been rewritten
// just before the system stopped: the transactions still in flight are
// among the latest (the time-out table holds at most 2000).
constexpr std::uint64_t kRecentSlots = 4000;
// A record of one of the last kRecentSlots slots of a file found written
// under another boot: a rewrite cut short by the system's stop may have
// left its new bytes on disk without their new check value (records are
// synced before anyone hears of them, so no answer depended on it). Such a
// record that fails its check is accepted as it stands and told to the
// operator (report_unsynced_rewrite), its check value made again.
bool unsynced_rewrite_plausible(LogDefinition& def, const FilePair& p, std::uint64_t index, std::uint64_t slots);
void report_unsynced_rewrite(LogDefinition& def, const FilePair& p, int day_of_month, std::uint64_t index,
                             const char* function);

// Under the main file's lock, before an NSU is formed: checks the main file
// against the evidence and positions index (the next free slot) so that it
// lies above every index handed out before. A file found damaged is refused
// with QX_EINTEGRITY and an operator message; a file that lost all its
// records starts again above the evidence (its header is rewritten with the
// new index base, p follows). cmp: the complementary file when open.
QxStatus guard_insert(LogDefinition& def, const OpContext& ctx, std::shared_ptr<const FilePair>& p,
                      const OpenFile& mf, std::uint64_t& index);
// Makes sure index is covered by the marks on disk (written, and synced
// where the reservation grows) before its NSU leaves the log.
QxStatus reserve_index(LogDefinition& def, const FilePair& p, const OpContext& ctx, std::uint64_t index);
// False when the exhaustion alert of p's main file was already considered
// in the clock second now (a file near its end asks at most once a second).
bool exhaustion_due_now(const FilePair& p, std::int64_t now);
// After the records of index (and cmp_index, 0 for none) were written.
void note_issued(const FilePair& p, std::uint64_t index, std::uint64_t cmp_index);
// The complementary file of an insert: a torn last record or fewer slots
// than this process saw in it is damage (QX_EINTEGRITY, operator message).
// min_index: the lowest complementary index the insert may take (above the
// slots of a file that lost all its records).
QxStatus check_complement(LogDefinition& def, const FilePair& p, const OpenFile& cf, std::uint64_t& min_index);

// ---- check values (log_check.cpp) -----------------------------------------
//
// Beside each main file lies its check file (the main file's name and
// ".chk"): one entry per main slot with the check values of the record in
// that slot and of its complementary record.

// The check values of one main slot; 0 is "none".
struct CheckEntry {
    std::uint64_t main = 0, main_previous = 0;
    std::uint64_t cmp = 0, cmp_previous = 0;
    // The slot lies where the log keeps check values for every record: a
    // record without one (an entry of zeros, or beyond the end of a check
    // file that was cut) is damage. Not stored.
    bool required = false;
};

// The check value of a record's bytes as stored in the slot index of its
// file; never 0.
std::uint64_t check_value(CheckKind kind, std::uint64_t index, std::span<const std::uint8_t> stored);
// The check value of the record rec (as the caller holds it) once
// write_record has stored it in the slot index.
std::uint64_t stored_check_value(const LogDefinition& def, CheckKind kind, bool main, std::uint64_t index,
                                 std::uint32_t file_size, std::span<const std::uint8_t> rec);
// Whether a record whose check value is v may be used: the entry holds no
// value for it, or v is its current or previous value.
inline bool check_accepts(std::uint64_t current, std::uint64_t previous, std::uint64_t v, bool required)
{
    return (current == 0 && previous == 0 && !required) || v == current || v == previous;
}
inline bool check_accepts_main(const CheckEntry& e, std::uint64_t v)
{
    return check_accepts(e.main, e.main_previous, v, e.required);
}
inline bool check_accepts_cmp(const CheckEntry& e, std::uint64_t v)
{
    return check_accepts(e.cmp, e.cmp_previous, v, e.required);
}
// Moves the current values to the previous ones where they change: what a
// rewrite of main (and of cmp, unless cmp_value is 0) stores before the
// records are written, so that a rewrite cut short still reads back.
void check_rewrite(CheckEntry& e, std::uint64_t main_value, std::uint64_t cmp_value);

// The check file of one exclusive operation, opened under the main file's
// lock. A check file missing, damaged or made for another main file is told
// to the operator and started anew (its entries from then on); until then,
// and when it cannot be opened, records are read without check.
class CheckFile {
public:
    // for_write: the operation writes records, and refuses to go on when
    // their check values cannot be kept (the status is returned, the
    // operator told). Reads never fail here.
    QxStatus open(LogDefinition& def, const FilePair& p, const OpContext& ctx, const OpenFile& main, bool for_write);
    // The entry of index (zeros when the file is not in use or too short).
    CheckEntry entry(std::uint64_t index) const;
    // Writes the entry of index before its records are written.
    QxStatus put(std::uint64_t index, const CheckEntry& e);
    // How this check file's values are computed.
    CheckKind kind() const { return kind_; }

private:
    LogDefinition* def_ = nullptr;
    const FilePair* pair_ = nullptr;
    OpenFile file_;
    std::uint64_t size_ = 0;
    bool trusted_ = false;
    CheckKind kind_ = CheckKind::crc32c;
    // First slot whose record must have a check value (UINT64_MAX: none).
    std::uint64_t required_from_ = UINT64_MAX;
    // The entry last read or written (an update reads it once).
    mutable bool have_last_ = false;
    mutable std::uint64_t last_index_ = 0;
    mutable CheckEntry last_{};   // its header is the main file's: entries are read and written
};

// The check file of p started anew (under the main file's lock) with the
// origin the caller put in p's mark, when the log starts p's main file again
// without its records.
void restart_checks(LogDefinition& def, const FilePair& p, const OpContext& ctx, const CheckOrigin& origin);
// A new identity for a check file: never 0.
std::uint64_t new_check_id();

// The state shared by the pairs of one main file.
std::shared_ptr<CheckFileState> checks_for(LogDefinition& def, const std::string& main_name);

// A record (complementary when cmp) of the slot index that failed its
// check: traced, and told to the operator once per record. Returns
// QX_EINTEGRITY.
// missing: the record has no check value where one is owed (the check
// file was cut or lost), told once per file.
QxStatus report_mismatch(LogDefinition& def, const FilePair& p, int day_of_month, std::uint64_t index, bool cmp,
                         const char* function, bool missing = false);
// The entry owes a value and holds none.
inline bool check_missing(const CheckEntry& e, bool cmp)
{
    return e.required && (cmp ? e.cmp == 0 && e.cmp_previous == 0 : e.main == 0 && e.main_previous == 0);
}

// Searches (no lock): whether the check file open on fd belongs to p's main
// file (told once when not; fd -1 is a missing file), and the entry of index.
// required_from: the first slot whose record must have a check value
// (UINT64_MAX: none must), whether or not the check file can be used; kind:
// how its values are computed.
bool check_file_matches(LogDefinition& def, const FilePair& p, int fd, bool main_has_records,
                        std::uint64_t& required_from, CheckKind& kind);
CheckEntry read_check_entry(int fd, std::uint64_t index, std::uint64_t required_from = UINT64_MAX);

}  // namespace taq::nbibllog::detail

#define LOG_TRACE(func, text) TQ_TRACE(::taq::nbibllog::kTraceContext, (func), (text))
