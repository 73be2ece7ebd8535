// The module's audit file: every message exchanged with the PDVs and the
// host, and the texts the operator must see, one record each, per module and
// per day.
//
// File name: "<dir>/MMDDhhmm.NNN": month, day, hour and minute at which the
// file was opened, module number. Files are only appended to. Records follow
// one another with no separator:
//
//   offset 0   2 bytes  little-endian record length minus 2 (= 9 + payload)
//   offset 2   8 bytes  local time "hh:mm:ss"
//   offset 10  1 byte   kind (AuditKind)
//   offset 11  n bytes  payload, enciphered (audit_cipher.h)
//
// A kind-0 payload is the text followed, when the trace carried source
// information, by a blank and the source suffix (audit_source_suffix).
//
// Configuration "/taqel/./config/audit.ini": [Geral] DiretorioAudit (default:
// the directory given to start), [Geral] EstadoPadraoAudit (default 1) and
// [ControleAudit] "<module number>" (default EstadoPadraoAudit; 0 turns
// auditing off for the module, read at each open and every 1000th record).
//
// Failures never reach the module's flow: the record is lost and a status is
// returned. A file that failed to open (or a module turned off) is tried
// again only when a record arrives 300 seconds or more after the last try.
#pragma once

#include "qx_clock.h"
#include "qx_status.h"
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/trace.h"

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace taq {

namespace auditrec {
constexpr std::size_t kLength = 0;   // 2 bytes, LE: record length - 2
constexpr std::size_t kTime = 2;     // 8 bytes "hh:mm:ss"
constexpr std::size_t kTimeSize = 8;
constexpr std::size_t kKind = 10;    // 1 byte
constexpr std::size_t kPayload = 11; // payload start
constexpr std::size_t kHeadSize = 11;
// The length field counts time, kind and payload.
constexpr std::size_t kMinLength = 9;
constexpr std::size_t kMaxPayload = 0xFFFF - kMinLength;
}  // namespace auditrec

// Framework path of the audit configuration and default audit directory.
constexpr const char* kAuditIniPath = "/taqel/./config/audit.ini";
constexpr const char* kAuditDefaultDir = "/taqel/./audit";
// Source suffixes are cut at this many characters.
constexpr std::size_t kAuditSuffixMax = 255;

// "@c:<context>,s:<file>,f:<function>,l:<line>" from the source components
// of a chain: each item only when present and different from the previous
// source component's; "@" before the first item, "," before the others; at
// most 255 characters; empty when there is nothing to say.
std::string audit_source_suffix(const std::vector<TraceComponent>& chain);

// Overwrites with '*' every range that lies wholly inside data[0, n).
void audit_apply_ranges(std::uint8_t* data, std::size_t n, const MaskRange* ranges, std::size_t count);

// Card-data masking of a message to the host (kind 51): the card number of
// the first track 2 and of the first track 1 keeps at most its first six and
// last four digits (qx_mask.h), the track-2 discretionary data that follows
// expiry and service code and the middle of the track-1 name are hidden.
void audit_mask_card_data(std::uint8_t* data, std::size_t n);

class AuditFile {
public:
    static constexpr int kRetrySeconds = 300;
    static constexpr unsigned kRecheckEvery = 1000;
    static constexpr int kFlushSeconds = 10;

    // The key enciphers the payloads; without a valid key no record is
    // written (QX_EPERM), since payloads must never reach the disk in clear.
    AuditFile(const qx::Clock& clock, int module_number, AuditKey key);
    ~AuditFile();
    AuditFile(const AuditFile&) = delete;
    AuditFile& operator=(const AuditFile&) = delete;

    // Audit start: remembers the default directory and opens the first file.
    QxStatus start(std::string_view directory = kAuditDefaultDir);

    // GravacaoRegistro: one record. ranges are offsets into data; suffix is
    // used for kind 0 only. QX_EINVAL for a kind outside 0-255 or a module
    // number above 999, QX_EACCES when auditing is off, QX_ETIMEDOUT while a
    // failed open is less than 300 s old, QX_EMSGSIZE when the record would
    // not fit its 16-bit length, QX_EFAULT when the file took only part of
    // the record (the part is cut off again), QX_ENOMEM.
    QxStatus write(int kind, const void* data, std::size_t length, const MaskRange* ranges,
                   std::size_t range_count, std::string_view suffix = {});

    // The record of a "TRACE_GRAVAAUDIT" message (its first component), with
    // the source suffix of the chain for kind 0.
    QxStatus write(const TraceMessage& m);

    // From now on write() builds the record (time, masking) and queues it;
    // a writer thread appends what gathered every `gather` at most, one
    // lock and one write per batch, so that callers on the transaction path
    // do not wait for the file. write() then reports only what it can tell
    // at once (QX_EINVAL, QX_EPERM, QX_EMSGSIZE, QX_ENOMEM, and QX_ENOBUFS
    // when the queue holds its limit of bytes: the record is lost).
    //
    // When the file cannot be opened or an append fails, the writer keeps
    // the records, in order, at the head of the queue and tries again every
    // retry pause; the first failure and the recovery are operator messages
    // (trace calls), and so is every count of records lost to the limit.
    // Records of a module whose auditing is turned off are lost, as in a
    // direct write.
    void start_writer(std::chrono::milliseconds gather = std::chrono::milliseconds(1));
    // Writes what is queued (one last attempt for kept records; what still
    // fails is reported lost) and ends the writer thread; write() is direct
    // again afterwards.
    void stop_writer();
    // Returns once every record queued before the call is in the file, was
    // lost, or was kept after a failed attempt made after the call.
    void drain();

    static constexpr std::size_t kQueueLimit = 8u << 20;   // bytes of queued records
    static constexpr std::chrono::milliseconds kRetryPause{1000};
    void set_queue_limit(std::size_t bytes);
    void set_retry_pause(std::chrono::milliseconds pause);
    // The write(2) of appends; tests make it fail.
    using WriteFunction = std::function<long(int fd, const void* data, std::size_t n)>;
    void set_write_function(WriteFunction fn);

    // Flushes and closes the open file, if any (queued records first).
    void close();

    // Path of the open file, empty when none is open.
    std::string path() const;
    int module_number() const { return module_; }

private:
    struct Note {
        const char* function;
        std::string text;
        int line;
        bool to_operator = false;  // an operator message, not only a trace line
    };
    using Notes = std::vector<Note>;

    // A built record waiting in a batch: bytes [start, start + size) of the
    // batch buffer, head in clear and payload not yet enciphered.
    struct Built {
        qx::TimePoint when;
        std::size_t start = 0;
        std::size_t size = 0;
    };

    QxStatus write_locked(int kind, const std::uint8_t* data, std::size_t length, const MaskRange* ranges,
                          std::size_t range_count, std::string_view suffix, Notes& notes);
    // Steps 1-3 of a record written at `now`: an open file for it, the
    // per-module switch, the day's file. before_change runs before any
    // file is closed or opened.
    QxStatus ready_locked(qx::TimePoint now, Notes& notes, const std::function<void()>& before_change);
    QxStatus open_locked(qx::TimePoint now, Notes& notes);
    // A file that already holds bytes is appended to only when its records
    // walk to its end; otherwise it is renamed aside (".danificado") and the
    // name starts a new file, so that no record lands where a reader cannot
    // reach it. Returns the descriptor to append to, or -1 with rc set.
    int open_for_append(const std::string& path, Notes& notes, QxStatus& rc);
    // Enciphers the records (each at the offset it will have) and appends
    // them with one write under the file's first-byte lock.
    QxStatus append_locked(std::uint8_t* base, const std::vector<Built>& records, Notes& notes);
    std::size_t write_batch_locked(std::vector<std::uint8_t>& bytes, const std::vector<Built>& records,
                                   Notes& notes, QxStatus& status);
    void write_batch(std::vector<std::uint8_t>& bytes, std::vector<Built>& records, bool keep_failed);
    void report_batch(std::size_t settled, std::size_t kept, bool keep_failed, QxStatus status);
    void writer_loop();
    void close_locked();
    bool module_enabled() const;
    static void emit(const Notes& notes);

    const qx::Clock& clock_;
    const int module_;
    AuditKey key_;

    mutable std::mutex m_;  // the audit mutex: everything below
    std::string start_dir_ = kAuditDefaultDir;
    int fd_ = -1;
    std::string path_;
    std::string base_name_;
    std::string mmdd_;
    bool attempted_ = false;
    std::int64_t last_attempt_ = 0;
    std::int64_t last_flush_ = 0;
    std::uint64_t records_ = 0;
    std::vector<std::uint8_t> buf_;  // record being built, wiped after use
    WriteFunction write_fn_;         // empty: write(2)
    std::atomic<int> last_errno_{0};  // of the last failed append

    // Queue of the writer thread.
    std::mutex qm_;
    std::condition_variable qcv_;
    std::condition_variable drained_;
    bool async_ = false;
    bool stopping_ = false;
    bool writer_idle_ = false;
    std::uint64_t queued_ = 0, written_ = 0;   // records handed over / settled by the writer
    std::uint64_t lost_ = 0, lost_reported_ = 0;   // records refused at the limit
    std::uint64_t batch_seq_ = 0, done_seq_ = 0;   // batches begun / the last one finished
    std::size_t queue_limit_ = kQueueLimit;
    std::chrono::milliseconds retry_pause_ = kRetryPause;
    bool failing_ = false;   // writer thread only: the last attempt failed
    std::chrono::milliseconds gather_{1};
    std::vector<std::uint8_t> queue_bytes_;
    std::vector<Built> queue_;
    std::thread writer_;
};

}  // namespace taq
