// The switch's transaction log: daily fixed-record files shared by every
// module process, one main record and one complementary record per NSU.
//
// A LogDefinition holds everything the log needs between calls: the record
// layout the module gave (QX_LogDefineTipo), the settings of "conflog.ini",
// the resolved-file cache, the open-file cache, the establishment-to-company
// map and the alert timers. The caller owns it and passes it to every call;
// it may be shared by any number of threads. Every operation returns 0 or a
// QX_ status; nothing throws.
//
// Files: slot 0 holds a 120-byte header (creation date, flags, NSU offset,
// index base, record size and a SHA-512 check value); the record with index
// i lies at i x record size. Every exclusive operation locks the first byte
// of the main file (then of the complementary file), so threads and processes
// of the switch serialise their inserts and rewrites.
#pragma once

#include "qx_clock.h"
#include "qx_file.h"
#include "qx_sync_group.h"
#include "qx_status.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace taq::nbibllog {

constexpr const char* kTraceContext = "NBIBLLOG";

// File flags, stored in each header.
enum FileFlags : std::uint32_t {
    kFlagCompany = 0x001,
    kFlagNumbered = 0x002,
    kFlagEstablishment = 0x004,
    kFlag500K = 0x010,
    kFlag1M = 0x020,
    kFlagTrunk = 0x100,
    kFlagSkipChrono = 0x200,
    kFlagParitySwap = 0x400,
};

// Header layout (slot 0 of every file).
namespace header {
constexpr std::size_t kDate = 0;          // "DD/MM/YY"
constexpr std::size_t kType = 9;          // "0200" ("0100" accepted)
constexpr std::size_t kMark1 = 14;        // "###" in 500K and 1M files
constexpr std::size_t kOffset = 17;       // "%06u" NSU offset and a 0 byte
constexpr std::size_t kMark2 = 24;        // "###"
constexpr std::size_t kVersion = 27;      // le32: 1
constexpr std::size_t kFlags = 31;        // le32
constexpr std::size_t kIndexBase = 35;    // le32
constexpr std::size_t kRecordSize = 39;   // le32
constexpr std::size_t kDigested = 100;    // bytes covered by the check value
constexpr std::size_t kDigest = 100;      // first 20 bytes of SHA-512
constexpr std::size_t kDigestSize = 20;
constexpr std::size_t kSize = 120;
}  // namespace header

// Main-record positions read when probing a general file (the switch's
// standard main record of 214 bytes).
namespace probe {
constexpr std::size_t kStep = 214;
constexpr std::size_t kNetworkByte = 140;
constexpr std::size_t kNetworkLe16 = 210;
constexpr std::size_t kCompany = 185;
}  // namespace probe

// Largest record size a header may announce; larger values mark the header
// as damaged.
constexpr std::uint32_t kMaxRecordSize = 1u << 20;

// NSUs are put on record as handed out in steps of this many (beside each
// main file, in "<main file>.nsu"); a process that meets a file for the
// first time starts above the step another run may have used, leaving at
// most this many less one slots empty.
constexpr std::uint64_t kNsuSoftStep = 16;

// Decides from a main record whether a complementary record belongs to it.
using HasComplement = std::function<bool(std::span<const std::uint8_t> main)>;

struct ExportRange {
    int offset = 0;
    int length = 0;
};
constexpr std::size_t kMaxExportRanges = 50;

// What the log hands to the mirror and export log after an insert or rewrite.
struct ExportOperation {
    bool insert = false;          // true for an insert, false for a rewrite
    std::uint32_t flags = 0;      // the caller's flags (bit 0: company file)
    int network = 0;
    std::string date;             // "YYYYMMDD"
    std::string company;          // 8 characters
    std::string nsu;              // 6 digits
    std::span<const std::uint8_t> main;
    std::span<const std::uint8_t> complement;   // empty without a complementary file
    std::span<const ExportRange> ranges;
};

// The mirror and export log, as the transaction log sees it. The result of
// export_pair is ignored: the log record stays written whatever happens.
class LogMirror {
public:
    virtual ~LogMirror() = default;
    // The company's group code (at most 6 characters), QX_ENODATA when none.
    virtual QxStatus group_of(int network, std::string_view company, std::string& group) = 0;
    virtual QxStatus export_pair(const ExportOperation& op) = 0;
};

// Positions of a main record that let the log check that a record belongs
// to the operation's network and company; a negative offset disables a check.
struct StandardFields {
    int network_offset = -1;   // network: 1 byte, or 2 bytes little-endian
    int network_length = 1;
    int company_offset = -1;   // company code, up to 8 characters
    int company_length = 8;
};

// Settings read from "conflog.ini" when the type is defined.
struct LogSettings {
    int tipo_log = 1;
    std::string root = "log";          // PathLogsTaqel, resolved
    bool offset_enabled = false;       // HabilitaOffsetNsu
    std::string offset_valid_date;     // DataVigenciaOffsetNsu, YYYYMMDD or empty
    int offset_nsu = 15000;            // OffsetNsu
    int offset_nsu_500k = 0;           // OffsetNsu500K
    std::uint32_t mode_bits = kFlagTrunk;   // 0x10, 0x20, 0x100, 0x200, 0x400
    int skip_interval_hours = 1;       // IntervaloHorasSkipCronico
    bool dump_indexes = false;         // HabilitaDumpIndicesUsados
    bool compare_after_write = false;  // ComparaRegistroGravado
};

struct NsuMark;
struct CheckFileState;

// Brings the NSU marks' reservations made ahead of need to the disk on a
// thread of its own, so that no insert waits for the disk while the next
// block is still unused (see log_nsu_mark.cpp). The thread starts with the
// first request and ends with the object, after the requests made.
class MarkFlusher {
public:
    MarkFlusher() = default;
    ~MarkFlusher();
    MarkFlusher(const MarkFlusher&) = delete;
    MarkFlusher& operator=(const MarkFlusher&) = delete;
    // Flushes fd (a descriptor of mark's file, closed afterwards) and then
    // counts mark's hard bound up to target as on disk, unless the mark was
    // reset since (epoch). May be called with the mark's mutex held. False
    // (fd closed) when no thread can be started. copy_fd, when not -1, is a
    // descriptor of the mark's copy outside the log folder, flushed (and
    // closed) with it.
    bool request(std::shared_ptr<NsuMark> mark, int fd, std::uint64_t target, std::uint64_t epoch,
                 int copy_fd = -1);
    // Returns once every request made so far was carried out.
    void wait_idle();

private:
    struct Job {
        std::shared_ptr<NsuMark> mark;
        int fd = -1;
        int copy_fd = -1;
        std::uint64_t target = 0, epoch = 0;
    };
    void run();
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Job> jobs_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// State of a resolved file pair.
struct FilePair {
    std::string main_name;
    std::string complement_name;       // empty without a complementary file
    std::uint32_t flags = 0;
    std::uint32_t nsu_offset = 0;
    std::uint32_t index_base = 0;
    std::uint32_t main_size = 0;       // record size of the main file
    std::uint32_t complement_size = 0; // record size of the complementary file
    std::string date;                  // "YYYYMMDD" of the operation that resolved it
    std::string created;               // creation date "DD/MM/YY" of the main file's header
    // Evidence of the NSUs handed out from the main file (shared by every
    // pair of this process that names the same main file).
    std::shared_ptr<NsuMark> mark;
    // What this process knows of the check file beside the main file (see
    // log_check.cpp), shared like the mark.
    std::shared_ptr<CheckFileState> checks;
    // Set when a file that holds records has a header that cannot be read:
    // what to tell the operator. Inserts into such a pair are refused (its
    // header is left as found, for analysis).
    std::string damaged_header;
};

class FolderWatch;

// What the open-file cache keeps beside an idle descriptor for the caller
// that released it, handed back by take_idle.
struct KeptNote {
    std::uint64_t tag = 0;       // the caller's own note (0: none)
    // The watch generation (see OpenFileCache::watch) read before the path
    // was last seen to name this descriptor's file, and the clock second of
    // that look; 0: no watch covers the file.
    std::uint64_t watch = 0;
    std::int64_t seen_at = 0;
};

// One descriptor taken out of the open-file cache; it goes back (and stays
// open for the keep-open time) when released.
class OpenFileCache {
public:
    explicit OpenFileCache(const qx::Clock& clock);
    ~OpenFileCache();
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // A descriptor of path for this caller alone: an idle cached one whose
    // file is still the one at path, or a new one (created when create).
    QxStatus acquire(const std::string& path, bool create, int& fd);
    // An idle descriptor of path whose identity was given when it was
    // released, without asking the system anything: the caller checks that
    // it still names the file at path. False when there is none.
    // The name kept with it moves to *kept_path when given (no copy).
    // note: what was given with it to release.
    bool take_idle(const std::string& path, int& fd, qx::FileIdentity& identity, std::string* kept_path = nullptr,
                   KeptNote* note = nullptr);
    // Returns fd to the cache; it stays open for keep_seconds. identity, when
    // the caller knows it, spares a look at the descriptor when it is taken
    // again. now: the caller's clock reading, read from the clock when absent.
    // note: the caller's note about the descriptor, handed back by take_idle.
    void release(std::string path, int fd, int keep_seconds, const qx::FileIdentity* identity = nullptr,
                 std::optional<std::int64_t> now = std::nullopt, const KeptNote& note = {});
    // Closes every idle descriptor.
    void clear();
    std::size_t idle_count() const;

    // Watches the folder of the file at path, and the folders above it, for
    // names created, deleted or moved; returns the generation to note with
    // a look at the path made after this call (0 when no watch can cover
    // the file: the caller looks at the path every time).
    std::uint64_t watch(const std::string& path);
    // Reads the changes the watch reported so far: every operation calls it
    // before it takes its first kept descriptor.
    void catch_up();
    // True when note's look at the path still holds without looking again:
    // it was made in the clock second now and no watched folder changed
    // since, as far as the last catch_up read.
    bool unchanged(const KeptNote& note, std::int64_t now) const;
    // Folders watched at present (for tests).
    std::size_t watched_folders() const;

private:
    struct Idle {
        std::string path;
        int fd = -1;
        std::int64_t expires = 0;
        bool identity_known = false;
        qx::FileIdentity identity{};
        KeptNote note{};
    };
    void close_expired_locked(std::int64_t now);
    const qx::Clock& clock_;
    mutable std::mutex m_;
    std::vector<Idle> idle_;
    std::unique_ptr<FolderWatch> watch_;
};

// mktime of local times, remembered for the minute they fall in: every
// operation of the module names its date, and mktime costs more than the
// rest of an operation's arithmetic. A time zone's offset changes on a
// whole minute (on the half hour in some zones), so the seconds are added
// to the epoch of the minute.
class LocalHourCache {
public:
    // Like std::mktime on t with tm_isdst = -1: t is normalised, out gets
    // the epoch; false when the time cannot be represented.
    bool to_epoch(std::tm& t, std::time_t& out);
    // Like localtime_r on now. Offsets change on whole quarter hours of
    // UTC, so within one quarter hour the local time is the quarter's start
    // plus the seconds since; a zone whose offset is not a whole number of
    // quarter hours is asked every time.
    std::tm to_local(std::time_t now);

private:
    std::mutex m_;
    bool known_ = false;
    int year_ = 0, mon_ = 0, mday_ = 0, hour_ = 0, min_ = 0;
    std::time_t epoch_ = 0;
    std::tm normalised_{};
    bool quarter_known_ = false;
    std::time_t quarter_ = 0;   // start of the remembered quarter hour (UTC multiple of 900 s)
    std::tm quarter_tm_{};      // its local time
};

class LogDefinition {
public:
    explicit LogDefinition(const qx::Clock& clock);
    ~LogDefinition();
    LogDefinition(const LogDefinition&) = delete;
    LogDefinition& operator=(const LogDefinition&) = delete;

    const qx::Clock& clock;

    // Layout given by QX_LogDefineTipo.
    bool defined = false;
    int network = 0;
    std::string main_ext;
    int main_size = 0;
    std::string complement_ext;
    int complement_size = 0;
    int complement_index_pos = 0;
    HasComplement has_complement;
    int main_scramble_offset = 0, main_scramble_length = 0;
    int cmp_scramble_offset = 0, cmp_scramble_length = 0;
    std::uint32_t type_bits = 0;       // from IdentificaLogPreferida
    StandardFields standard;
    LogSettings settings;
    std::vector<ExportRange> export_ranges;
    std::shared_ptr<LogMirror> mirror;   // none by default

    OpenFileCache files;
    LocalHourCache hours;
    // Where the files written are noted for the process's group sync (their
    // records are on disk before a peer hears of them); none: nothing is
    // synced but the NSU marks. Set before the first operation.
    qx::SyncGroup* sync = nullptr;

    // Resolved-file cache: key "%.8s%.8s%.8s%04d". An entry is never
    // changed in place: a pair whose values change is replaced by a new one,
    // so an operation keeps a consistent pair without copying it.
    std::mutex cache_m;
    std::map<std::string, std::shared_ptr<const FilePair>, std::less<>> cache;
    std::int64_t last_purge = 0;
    std::atomic<std::uint64_t> insert_count{0};

    // Establishment (15 digits) to company (8 characters).
    std::mutex probe_m;
    std::map<std::string, std::string> establishments;

    // Alert suppression: key -> time of the last alert.
    std::mutex alert_m;
    std::map<std::string, std::int64_t> alerts;
    // Writes the system refused, told once each: "file|status", until the
    // file takes a write again (under alert_m).
    std::set<std::string> refusals;
    std::atomic<bool> any_refusal{false};
    // File name -> identity seen last (device, inode).
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> identities;
    // Moves on every change of identities (a name added or a new identity
    // recorded): an idle descriptor whose identity was recorded while this
    // held the same value is still the one identities names.
    std::atomic<std::uint64_t> identities_changes{0};

    // Check files by main file name (see log_check.cpp).
    std::mutex checks_m;
    std::map<std::string, std::shared_ptr<CheckFileState>, std::less<>> checks;

    // NSU marks by main file name (see log_nsu_mark.cpp).
    std::mutex marks_m;
    std::map<std::string, std::shared_ptr<NsuMark>, std::less<>> marks;
    // Identity of the running system boot: NSUs reserved under another boot
    // may have been handed out by records that a crash took with it.
    // Read from the system by QX_LogInicializa; tests may set it.
    std::string boot_id;
    // Inserts that had to wait for an NSU mark to reach the disk (the
    // reservation ahead was not there in time, or another process made it).
    std::atomic<std::uint64_t> nsu_mark_waits{0};
    // Kept descriptors checked against their path by a look-up: the folder
    // watch could not vouch for them (see OpenFileCache::unchanged).
    std::atomic<std::uint64_t> kept_path_looks{0};
    // Declared after the marks: ends (and finishes its requests) first.
    MarkFlusher mark_flusher;
    // Where the log looks for the day's NSUs when a main file, its mark and
    // the mark's copy are all gone (the log folder and the folder of the
    // copies lost together): the highest index of main_name reserved on
    // date (YYYYMMDD) that the installation's audit files still name (see
    // reservation_audit_text); 0 for none. Unset: nothing is looked for.
    std::function<std::uint64_t(const std::string& main_name, std::string_view date)> lost_floor;

    // Dump of used indexes.
    std::mutex dump_m;
    std::string dump_date;
    std::uint64_t dump_index = 0;

    // True when the alert of key may be given now (at most once per period).
    bool alert_due(const std::string& key, int period_seconds);
};

// The audit record (kind 0) the log writes whenever the NSU mark of a main
// file reserves indexes up to hard on date (YYYYMMDD), and its reading back:
// false for any other text.
std::string reservation_audit_text(const std::string& main_name, std::string_view date, std::uint64_t hard);
bool read_reservation_audit_text(std::string_view text, std::string& main_name, std::string& date,
                                 std::uint64_t& hard);

// Creates a definition with its caches (QX_EINVAL when out is null).
QxStatus QX_LogInicializa(const qx::Clock& clock, std::unique_ptr<LogDefinition>& out);
// Releases it: closes the cached files and wipes the maps.
QxStatus QX_LogFinaliza(std::unique_ptr<LogDefinition>& def);

// Configures the definition once (a second call gives QX_EEXIST) and reads
// "conflog.ini". The complementary extension must be 3 characters, but the
// files always carry the network number "%03d". A complementary size of 0
// means no complementary file. Sets one export range over the whole
// complementary record.
QxStatus QX_LogDefineTipo(LogDefinition* def, std::string_view main_ext, int main_size,
                          std::string_view complement_ext, int complement_size, int complement_index_pos,
                          HasComplement has_complement, int network, int main_scramble_offset,
                          int main_scramble_length, int cmp_scramble_offset, int cmp_scramble_length);

// Export ranges: (0, min(first_length, complementary size)) then each pair
// inside the complementary record; a pair with offset 0 and length 0 ends the
// list.
QxStatus QX_LogDefineExportacaoV(LogDefinition* def, int first_length, std::span<const ExportRange> pairs);

// Type bits of "TipoLog": 2 -> 0x2, 3 -> 0x1, 4 -> 0x3, 5 -> 0x5, else 0.
std::uint32_t IdentificaLogPreferida(int tipo_log);
// Type bits for a call: 0 uses the definition's preferred type; explicit
// flags below 32 give 0x5 (bit 0x10), 0x3, 0x1 or 0x2; 32 and above are
// refused with QX_EINVAL (traced).
QxStatus type_bits_for_flags(const LogDefinition& def, std::uint32_t flags, std::uint32_t& bits);

// Output list of an insert: each destination receives the value its code
// names (see log_ops.cpp); code 0 ends the list.
struct LogOutput {
    int code = 0;
    void* dest = nullptr;
};

// Inserts a record pair under a new NSU. main must hold at least the main
// record size; the complementary index is written into it. complement may be
// empty (no complementary record is written and the index is 0). date is
// "MMDD" or empty for today.
QxStatus QX_LogInsereCacheV(LogDefinition* def, std::string_view company, std::string_view establishment,
                            std::span<std::uint8_t> main, std::span<const std::uint8_t> complement,
                            std::string_view date, std::uint32_t flags, std::span<const LogOutput> outputs);

// Beside each main file lies its check file ("<main file>.chk") with a
// check value of every record written since it exists. A record that does
// not match its check value (its bytes changed on disk) is never returned as
// if intact: reads and updates fail with QX_EINTEGRITY, searches and scans
// pass over it; each such record is traced and told to the operator.
// Records without a check value (written before the check file existed, or
// by a writer that keeps none) are read as they are.

// Reads the pair of an NSU; both buffers are zeroed on failure.
QxStatus QX_LogLeCache(LogDefinition* def, std::string_view company, std::string_view establishment,
                       std::span<std::uint8_t> main, std::span<std::uint8_t> complement, std::string_view nsu,
                       std::string_view date);

// Reads the pair of an NSU of the company mapped to establishment.
QxStatus QX_LogLeCacheViaEstab(LogDefinition* def, std::string_view establishment, std::span<std::uint8_t> main,
                               std::span<std::uint8_t> complement, std::string_view nsu, std::string_view date);

// Changes the pair of an existing NSU in place: reads it (with every check
// of QX_LogLeCache) into main and complement, calls update with them and,
// when update returns true, writes them back (with every check of
// QX_LogGravaCache), all under one hold of the files' locks, so that the
// record cannot change between the read and the write. The write goes to
// the slot read. update runs under the locks: it must not call the log.
// Both buffers are zeroed when the record could not be read (update is then
// not called); a status other than QX_OK after update was called is the
// write's.
using RecordUpdate = std::function<bool(std::span<std::uint8_t> main, std::span<std::uint8_t> complement)>;
QxStatus QX_LogAtualizaCache(LogDefinition* def, std::string_view company, std::string_view establishment,
                             std::span<std::uint8_t> main, std::span<std::uint8_t> complement, std::string_view nsu,
                             std::string_view date, std::uint32_t flags, const RecordUpdate& update);

// Rewrites the pair of an existing NSU.
QxStatus QX_LogGravaCache(LogDefinition* def, std::string_view company, std::string_view establishment,
                          std::span<const std::uint8_t> main, std::span<const std::uint8_t> complement,
                          std::string_view nsu, std::string_view date, std::uint32_t flags);

// Establishment-to-company map. Keys are normalised: blanks dropped, then
// right-aligned over '0' to 15 characters, so "1234" followed by blanks and
// "000000000001234" name the same establishment.
QxStatus QX_SondaInsereEmpresaEstab(LogDefinition* def, std::string_view company, std::string_view establishment);
QxStatus QX_SondaObtemEmpresaViaEstab(LogDefinition* def, std::string& company, std::string_view establishment);
// The normalised key, or "" when the code is empty or longer than 15 digits.
std::string normalise_establishment(std::string_view establishment);

// A search over the files of one day.
struct LogSearch;
struct LogSearchDeleter {
    void operator()(LogSearch* s) const;
};
using LogSearchPtr = std::unique_ptr<LogSearch, LogSearchDeleter>;
QxStatus QX_LogIniciaBusca(LogDefinition* def, LogSearchPtr& search, std::string_view company,
                           std::string_view establishment, std::string_view date, std::string_view start_nsu,
                           bool backward, bool skip_start);
QxStatus QX_LogLeBusca(LogSearch* search, std::span<std::uint8_t> main, std::span<std::uint8_t> complement);
QxStatus QX_LogGravaBusca(LogSearch* search, std::span<const std::uint8_t> main,
                          std::span<const std::uint8_t> complement, std::uint32_t flags);
QxStatus QX_LogFinalizaBusca(LogSearchPtr& search);
// NSU of the record last read by the search ("" before the first), or of
// the record QX_LogLeBusca last refused with QX_EINTEGRITY.
std::string search_current_nsu(const LogSearch& search);
// Records that fail their check value are passed over by QX_LogLeBusca
// (each one traced and told to the operator, and counted). With on, each
// one is returned instead as QX_EINTEGRITY, both buffers zeroed; the next
// call goes on after it. It cannot be rewritten through the search.
void search_return_damaged(LogSearch& search, bool on);
// Records of the search that failed their check value so far.
std::uint64_t search_damaged_count(const LogSearch& search);
// Where a search stands, for a caller that keeps its own index of the
// files it reads: the current file's main file name (empty once the search
// has no file open), the slot of the record last read (or of the start
// position), the file's last slot when it was opened, and its index base.
struct SearchPlace {
    std::string file;
    std::uint64_t slot = 0;
    std::uint64_t last = 0;
    std::uint64_t index_base = 0;
};
SearchPlace search_place(const LogSearch& search);
// The identity (device, inode) of the search's current main file; QX_EINVAL
// without a file open.
QxStatus search_file_identity(const LogSearch& search, std::uint64_t& device, std::uint64_t& inode);
// Slot of an NSU in the search's current file; QX_EACCES when the NSU cannot
// be one of that file's, QX_EINVAL without a file open.
QxStatus search_slot_of(const LogSearch& search, std::string_view nsu, std::uint64_t& slot);
// Makes the search run forward in its current file, its next record being
// the first after slot (never below the index base). QX_EINVAL without a
// file open.
QxStatus search_resume_after(LogSearch& search, std::uint64_t slot);

// Callback of a scan: bit 0x8000 of the result rewrites the record (with the
// buffers as the callback left them), bit 0 stops the scan of that day.
using ScanCallback = std::function<int(std::span<std::uint8_t> main, std::span<std::uint8_t> complement,
                                       std::string_view mmdd)>;
constexpr int kScanRewrite = 0x8000;
constexpr int kScanStopDay = 0x0001;
// Scans today and the given number of previous days, newest first, every
// company, backward within each file. Each file is read and its records
// rewritten under one hold of its lock (other writers wait for the end of
// the file): the callback runs under it and must not use the log. A file
// whose lock another holder keeps past the usual wait is left out, traced,
// and its status returned once the rest was scanned. With thread_out the
// scan runs on that thread (the definition must outlive it) and the call
// returns at once. Records that fail their check value never reach the
// callback; damaged, when given, receives their number (and must outlive
// the thread).
QxStatus QX_LogVarreTudo(LogDefinition* def, int days, ScanCallback callback, std::thread* thread_out = nullptr,
                         std::uint64_t* damaged = nullptr);

// ---- Pieces exposed for tests and tools -------------------------------

// Scrambles / unscrambles a region in place.
void scramble_region(std::span<std::uint8_t> region);
void unscramble_region(std::span<std::uint8_t> region);

// NSU of a record index. Returns QX_OK, or QX_ENOBUFS with the exhausted
// text in nsu. In 1M files an index whose NSU would be "000000" gives
// QX_EAGAIN: the caller takes the next index.
QxStatus nsu_for_index(std::uint32_t flags, std::uint64_t index, std::uint32_t offset, int day_of_month,
                       std::string& nsu);
// Record index of an NSU (without the bounds of a file); QX_EACCES when the
// NSU cannot belong to the file of that day.
QxStatus index_for_nsu(std::uint32_t flags, std::string_view nsu, std::uint32_t offset, int day_of_month,
                       std::uint64_t& index);

// Header bytes for a file; record_size is the file's record size.
std::vector<std::uint8_t> build_header(std::uint32_t flags, std::uint32_t nsu_offset, std::uint32_t index_base,
                                       std::uint32_t record_size, const std::tm& created);
enum class HeaderState { empty, valid, old_format, damaged };
struct HeaderInfo {
    HeaderState state = HeaderState::empty;
    std::uint32_t flags = 0, nsu_offset = 0, index_base = 0, record_size = 0;
};
// Interprets up to 120 bytes of a header slot (fewer bytes read as empty).
HeaderInfo parse_header(std::span<const std::uint8_t> bytes);

}  // namespace taq::nbibllog
