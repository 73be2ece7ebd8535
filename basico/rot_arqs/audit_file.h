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
#include <mutex>
#include <string>
#include <string_view>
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

// Card-data masking of a message to the host (kind 51): the middle digits
// of a track-2 or track-1 card number, the track-2 discretionary data that
// follows expiry and service code, and the middle of a track-1 name.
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

    // Flushes and closes the open file, if any.
    void close();

    // Path of the open file, empty when none is open.
    std::string path() const;
    int module_number() const { return module_; }

private:
    struct Note {
        const char* function;
        const char* text;
        int line;
    };
    using Notes = std::vector<Note>;

    QxStatus write_locked(int kind, const std::uint8_t* data, std::size_t length, const MaskRange* ranges,
                          std::size_t range_count, std::string_view suffix, Notes& notes);
    QxStatus open_locked(qx::TimePoint now, Notes& notes);
    QxStatus append_locked(std::string_view time8, Notes& notes);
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
};

}  // namespace taq
