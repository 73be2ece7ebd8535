// The export log's appends.
#include "espelho/export_log.h"

#include "espelho/export_record.h"
#include "qx_file.h"
#include "qx_filelock.h"
#include "qx_inifile.h"
#include "rot_arqs/trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace taq::espelho {

namespace {

// Passed with each descriptor that append hands back to the open-file cache.
constexpr int kKeepOpenSeconds = 30;

// Named errno values map to their statuses; any other errno from 1 to 122 becomes the status of
// the same number, and anything else, including 0, becomes QX_ERROR_GENERIC.
QxStatus errno_status(int e)
{
    switch (e) {
    case ENOENT: return QX_ENOENT;
    case EACCES: case EPERM: return QX_EACCES;
    case ENOMEM: return QX_ENOMEM;
    case ENOSPC: return QX_ENOSPC;
    case EBADF: return QX_EBADF;
    default: return e > 0 && e <= 122 ? static_cast<QxStatus>(e) : QX_ERROR_GENERIC;
    }
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string export_file_name(const std::string& dir, const std::string& yyyymmdd, int network)
{
    char ext[8] = "log";
    // Network 112 gives "<dir>/20190604.112"; network 52 gives "<dir>/20190604.log".
    if (network == 112 || network == 125 || network == 901) std::snprintf(ext, sizeof ext, "%03d", network);
    return dir + "/" + yyyymmdd + "." + ext;
}

ExportLog::ExportLog(const qx::Clock& clock, ExportSettings settings)
    : clock_(clock), settings_(std::move(settings)), directory_(settings_.config_dir, settings_.root, &clock_), files_(clock)
{
}

ExportLog::~ExportLog() = default;

bool ExportLog::enabled()
{
    // The ini file is read at most once for each ExportLog. A directory that cannot be created is
    // only traced, and the later open reports the failure.
    std::call_once(read_once_, [this] {
        enabled_ = qx::ini::get_int(settings_.config_dir + "/taqel.ini", "EspelhoLog", "GeraEspelhoLog", 0) != 0;
        if (enabled_) {
            const QxStatus rc = qx::make_dirs(settings_.export_dir);
            if (rc != QX_OK)
                qx_trace(kEspelhoContext, "InsereLogTransferencia", __FILE__, __LINE__,
                         qx_fmt("Erro %s ao criar o diretorio %s", std::string(qx_status_name(rc)).c_str(),
                                settings_.export_dir.c_str()));
        }
    });
    return enabled_;
}

QxStatus ExportLog::group_of(int network, std::string_view company, std::string& group)
{
    return directory_.group_of(network, company, group);
}

QxStatus ExportLog::export_pair(const nbibllog::ExportOperation& op)
{
    if (!enabled()) return QX_OK;
    const qx::TimePoint now = clock_.now();
    const std::tm local = qx::local_time(now);
    std::string who(op.company);
    // Any result other than QX_OK, including QX_EAGAIN, QX_ENODATA, QX_ENOENT and QX_EINVAL,
    // leaves the company code in the record.
    if (!(op.flags & 1)) {
        std::string group;
        if (directory_.group_of(op.network, op.company, group) == QX_OK) who = group;
    }
    const std::vector<std::uint8_t> record = build_export_record(op, local, who);
    char day[16];
    // The file's day comes from the clock's local time, not from op.date, so an export just after
    // midnight goes to the new day's file.
    std::snprintf(day, sizeof day, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return append(export_file_name(settings_.export_dir, day, op.network), record);
}

QxStatus ExportLog::append(const std::string& path, std::span<const std::uint8_t> record)
{
    int kind = kAuditExportMessage;
    const char* message = nullptr;
    QxStatus rc = QX_OK;
    int fd = -1;
    // 1. Open (an idle descriptor of the open-file cache, or a new one).
    for (int i = 0; i < settings_.open_attempts; ++i) {
        rc = files_.acquire(path, true, fd);
        if (rc == QX_OK) break;
        // No pause follows the last attempt.
        if (i + 1 < settings_.open_attempts) pause(settings_.pause_ms);
    }
    if (rc != QX_OK) {
        message = "Erro %s na abertura de log exportacao";
    } else {
        // 2. Lock the first byte.
        rc = qx::lock_first_byte_retry(fd, settings_.lock_attempts, std::chrono::milliseconds(settings_.pause_ms));
        if (rc != QX_OK) {
            kind = kAuditExportLock;
            message = "Erro %s lock log exportacao";
        } else {
            // 3. The file's size is where the record goes.
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                rc = errno_status(errno);
                kind = kAuditExportSize;
                message = "Erro %s seek log exportacao";
            } else {
                // 4. Write it whole; a short write counts as QX_EBADF.
                const off_t at = st.st_size;
                for (int i = 0; i < settings_.write_attempts; ++i) {
                    const ssize_t n = pwrite(fd, record.data(), record.size(), at);
                    if (n == static_cast<ssize_t>(record.size())) {
                        rc = QX_OK;
                        break;
                    }
                    rc = n < 0 ? errno_status(errno) : QX_EBADF;
                    // Nothing of a failed attempt stays: the next record must
                    // start where this one would have.
                    if (n > 0 && ftruncate(fd, at) != 0) break;
                    if (i + 1 < settings_.write_attempts) pause(settings_.pause_ms);
                }
                if (rc != QX_OK) {
                    kind = kAuditExportWrite;
                    message = "Erro %s write log exportacao";
                }
            }
            // 5. Unlock.
            if (const QxStatus urc = qx::unlock_first_byte(fd); urc != QX_OK && !message) {
                rc = urc;
                kind = kAuditExportUnlock;
                message = "Erro %s unlock log exportacao";
            }
        }
        // The descriptor goes back to the cache whether the lock and write succeeded or not.
        files_.release(path, fd, kKeepOpenSeconds);
    }
    if (!message) return QX_OK;
    const std::string text = qx_fmt(message, std::string(qx_status_name(rc)).c_str());
    // The audit file reports its own write failures; the trace below remains.
    (void)qx_audit_record(kAuditExportMessage, text.size(), text.data(), kEspelhoContext, "InsereLogTransferencia",
                          __FILE__, __LINE__);
    (void)qx_audit_record(kind, record.size(), record.data(), kEspelhoContext, "InsereLogTransferencia", __FILE__,
                          __LINE__);
    qx_trace(kEspelhoContext, "InsereLogTransferencia", __FILE__, __LINE__, text);
    return rc;
}

}  // namespace taq::espelho
