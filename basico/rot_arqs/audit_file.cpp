#include "rot_arqs/audit_file.h"

#include "qx_bytes.h"
#include "qx_file.h"
#include "qx_filelock.h"
#include "qx_inifile.h"
#include "qx_mask.h"
#include "rot_arqs/audit_reader.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace taq {

using qx::put_le16;

namespace {

// Two processes must not append to one audit file at the same time (a second
// instance of a module started within the same minute): the record offset
// feeds the cipher, so the end of the file is read and written under the
// first-byte lock.
constexpr int kLockAttempts = 100;
constexpr std::chrono::milliseconds kLockPause{10};

std::int64_t to_seconds(qx::TimePoint t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string mmdd_of(const std::tm& tm)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d%02d", (tm.tm_mon + 1) % 100, tm.tm_mday % 100);
    return buf;
}

std::string base_name_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string audit_source_suffix(const std::vector<TraceComponent>& chain)
{
    std::string out;
    auto add = [&out](char item, std::string_view value) {
        out += out.empty() ? '@' : ',';
        out += item;
        out += ':';
        out.append(value.data(), value.size());
    };
    const TraceComponent* prev = nullptr;
    for (const TraceComponent& c : chain) {
        if (c.tag != TraceTag::Src) continue;
        if (!c.context.empty() && (!prev || prev->context != c.context)) add('c', c.context);
        if (!c.file.empty() && (!prev || prev->file != c.file)) add('s', c.file);
        if (!c.function.empty() && (!prev || prev->function != c.function)) add('f', c.function);
        if (c.line != 0 && (!prev || prev->line != c.line)) add('l', std::to_string(c.line));
        prev = &c;
        if (out.size() > kAuditSuffixMax) break;
    }
    if (out.size() > kAuditSuffixMax) out.resize(kAuditSuffixMax);
    return out;
}

void audit_apply_ranges(std::uint8_t* data, std::size_t n, const MaskRange* ranges, std::size_t count)
{
    if (!data || !ranges) return;
    for (std::size_t r = 0; r < count; ++r) {
        std::size_t off = ranges[r].offset, len = ranges[r].length;
        if (off + len <= n) std::memset(data + off, '*', len);
    }
}

void audit_mask_card_data(std::uint8_t* d, std::size_t n)
{
    if (!d) return;
    char* c = reinterpret_cast<char*>(d);
    const long L = static_cast<long>(n);
    // Track 2: "<card number>=<YYMM><service code><discretionary>". The card
    // number keeps at most its first six and last four digits (qx_mask.h);
    // the six bytes after expiry and service code go too. Only the first
    // '=' that follows a card number is treated.
    for (long i = 10; i <= L - 15; ++i) {
        if (c[i] != '=' || !qx::mask_track_number(c, n, static_cast<std::size_t>(i))) continue;
        std::memset(d + i + 8, '*', 6);
        break;
    }
    // Track 1: "B<card number>^<name>^<YYMM>...". The card number as above,
    // then the middle of the name up to the next '^'.
    for (long i = 10; i <= L - 15; ++i) {
        if (c[i] != '^' || !qx::mask_track_number(c, n, static_cast<std::size_t>(i))) continue;
        for (long j = i + 1; j < L - 14; ++j) {
            if (d[j] != '^') continue;
            long k = j - i - 1;
            std::memset(d + j - 3 * (k / 4), 'n', static_cast<std::size_t>(k / 2));
            break;
        }
        break;
    }
}

AuditFile::AuditFile(const qx::Clock& clock, int module_number, AuditKey key)
    : clock_(clock), module_(module_number), key_(std::move(key))
{
}

AuditFile::~AuditFile() { close(); }

std::string AuditFile::path() const
{
    std::lock_guard<std::mutex> g(m_);
    return fd_ >= 0 ? path_ : std::string();
}

void AuditFile::close()
{
    stop_writer();
    std::lock_guard<std::mutex> g(m_);
    close_locked();
}

void AuditFile::close_locked()
{
    if (fd_ < 0) return;
    (void)qx::flush_to_disk(fd_);  // a later flush or the close tries again
    ::close(fd_);
    fd_ = -1;
    path_.clear();
    base_name_.clear();
    mmdd_.clear();
}

bool AuditFile::module_enabled() const
{
    const std::string ini = qx::framework_path(kAuditIniPath);
    int def = qx::ini::get_int(ini, "Geral", "EstadoPadraoAudit", 1);
    char key[16];
    std::snprintf(key, sizeof key, "%d", module_);
    return qx::ini::get_int(ini, "ControleAudit", key, def) != 0;
}

void AuditFile::emit(const Notes& notes)
{
    for (const Note& n : notes) {
        if (n.to_operator)
            qx_trace(kAuditContext, n.function, __FILE__, n.line, n.text);
        else
            qx_trace_plain(kTraceLevel, kAuditContext, n.function, __FILE__, n.line, n.text);
    }
}

QxStatus AuditFile::start(std::string_view directory)
{
    Notes notes;
    QxStatus rc;
    {
        std::lock_guard<std::mutex> g(m_);
        start_dir_ = std::string(directory);
        rc = open_locked(clock_.now(), notes);
    }
    emit(notes);
    return rc;
}

// CriaHandleAudit
QxStatus AuditFile::open_locked(qx::TimePoint now, Notes& notes)
{
    if (module_ < 0 || module_ > 999) return QX_EINVAL;
    if (!key_.valid()) {
        notes.push_back({"CriaHandleAudit", "Sem chave de audit.", __LINE__});
        return QX_EPERM;
    }
    attempted_ = true;
    last_attempt_ = to_seconds(now);

    const std::string ini = qx::framework_path(kAuditIniPath);
    const std::string dir =
        qx::framework_path(qx::ini::get_string(ini, "Geral", "DiretorioAudit", start_dir_, 1024));
    if (module_ != 0 && !module_enabled()) {
        close_locked();
        return QX_EACCES;
    }
    QxStatus made = qx::make_dirs(dir);
    close_locked();
    if (made != QX_OK) {
        notes.push_back({"CriaHandleAudit", "Nao conseguiu criar arquivo de audit.", __LINE__});
        return made;
    }

    std::tm tm = qx::local_time(now);
    std::string mmdd = mmdd_of(tm);
    char name[32];
    std::snprintf(name, sizeof name, "%s%02d%02d.%03d", mmdd.c_str(), tm.tm_hour % 100, tm.tm_min % 100, module_);
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;

    QxStatus opened = QX_OK;
    int fd = open_for_append(path, notes, opened);
    if (fd < 0) return opened;
    if (::lseek(fd, 0, SEEK_END) < 0) {
        QxStatus rc = qx_status_from_errno(errno);
        ::close(fd);
        notes.push_back({"CriaHandleAudit", "Nao conseguiu reposicionar arquivo de audit.", __LINE__});
        return rc;
    }
    fd_ = fd;
    path_ = path;
    base_name_ = base_name_of(path);
    mmdd_ = mmdd;
    last_flush_ = to_seconds(now);
    return QX_OK;
}

int AuditFile::open_for_append(const std::string& path, Notes& notes, QxStatus& rc)
{
    // A FIFO or a device under the audit file's name is refused: reading its
    // records back (below) would wait on it forever.
    int fd = qx::open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0640);
    if (fd < 0) {
        rc = qx::open_status(errno);
        const bool odd = rc == QX_EINVAL || rc == QX_EISDIR;
        notes.push_back({"CriaHandleAudit",
                         odd ? qx_fmt("Arquivo de audit %s nao e um arquivo comum: nada sera gravado nele. Remova-o",
                                      path.c_str())
                             : std::string("Nao conseguiu criar arquivo de audit."),
                         __LINE__, odd});
        return -1;
    }
    std::uint64_t stop = 0;
    std::string problem;
    if (audit_heads_reach_end(fd, stop, problem)) return fd;
    ::close(fd);

    // Records appended after a damaged or cut record could never be read
    // back: keep the file as it is under another name, start the name anew.
    std::string aside;
    for (int i = 0; i < 100 && aside.empty(); ++i) {
        std::string candidate = path + ".danificado" + (i ? "." + std::to_string(i) : std::string());
        if (!qx::path_exists(candidate)) aside = std::move(candidate);
    }
    const std::string name = base_name_of(path);
    if (aside.empty() || ::rename(path.c_str(), aside.c_str()) != 0) {
        rc = aside.empty() ? QX_EEXIST : qx_status_from_errno(errno);
        notes.push_back({"CriaHandleAudit",
                         qx_fmt("Arquivo de audit %s danificado (%s) e nao foi possivel po-lo de lado (%s): nada "
                                "sera gravado nele. Mova-o para outro lugar",
                                path.c_str(), problem.c_str(), std::string(qx_status_name(rc)).c_str()),
                         __LINE__, true});
        return -1;
    }
    notes.push_back({"CriaHandleAudit",
                     qx_fmt("Arquivo de audit %s danificado (%s): posto de lado, intacto, como %s; os registros "
                            "seguem em um arquivo novo. Para le-lo: taqaudit --as %s",
                            path.c_str(), problem.c_str(), base_name_of(aside).c_str(), name.c_str()),
                     __LINE__, true});
    fd = qx::open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0640);
    if (fd < 0) {
        rc = qx_status_from_errno(errno);
        notes.push_back({"CriaHandleAudit", "Nao conseguiu criar arquivo de audit.", __LINE__});
    }
    return fd;
}

QxStatus AuditFile::write(const TraceMessage& m)
{
    if (m.chain.empty() || m.chain.front().tag != TraceTag::GravaAudit) return QX_EINVAL;
    const TraceComponent& rec = m.chain.front();
    std::string suffix;
    if (rec.audit_kind == kAuditText) suffix = audit_source_suffix(m.chain);
    return write(rec.audit_kind, rec.data, rec.length, rec.ranges, rec.range_count, suffix);
}

namespace {

// Appends one record (head in clear, payload not yet enciphered) at the end
// of out: length, time, kind, data, the source suffix of kind 0, the
// masking ranges, and card-data masking of messages to the host.
void build_record(std::vector<std::uint8_t>& out, const std::tm& tm, int kind, const std::uint8_t* data,
                  std::size_t length, const MaskRange* ranges, std::size_t range_count, std::string_view suffix,
                  std::size_t payload)
{
    const std::size_t at = out.size();
    out.resize(at + auditrec::kHeadSize + payload);
    std::uint8_t* b = out.data() + at;
    put_le16(b, auditrec::kLength, static_cast<std::uint16_t>(auditrec::kMinLength + payload));
    char time8[16];
    std::snprintf(time8, sizeof time8, "%02d:%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);
    std::memcpy(b + auditrec::kTime, time8, auditrec::kTimeSize);
    b[auditrec::kKind] = static_cast<std::uint8_t>(kind);
    std::uint8_t* p = b + auditrec::kPayload;
    if (length > 0) std::memcpy(p, data, length);
    if (payload > length) {
        p[length] = ' ';
        std::memcpy(p + length + 1, suffix.data(), suffix.size());
    }
    audit_apply_ranges(p, length, ranges, range_count);
    if (kind == kAuditHostSent) audit_mask_card_data(p, payload);
}

std::size_t payload_size(int kind, std::size_t length, std::string_view suffix)
{
    const bool with_suffix = kind == kAuditText && !suffix.empty();
    return length + (with_suffix ? 1 + suffix.size() : 0);
}

}  // namespace

QxStatus AuditFile::write(int kind, const void* data, std::size_t length, const MaskRange* ranges,
                          std::size_t range_count, std::string_view suffix)
{
    if (kind < 0 || kind > 255 || (length > 0 && data == nullptr)) return QX_EINVAL;
    {
        std::unique_lock<std::mutex> q(qm_);
        if (async_) {
            if (!key_.valid()) return QX_EPERM;
            const std::size_t payload = payload_size(kind, length, suffix);
            if (payload > auditrec::kMaxPayload) return QX_EMSGSIZE;
            const qx::TimePoint now = clock_.now();
            if (queue_bytes_.size() + auditrec::kHeadSize + payload > queue_limit_) {
                // The file has not taken what is queued: this record is
                // lost, counted and reported by the writer.
                ++lost_;
                ++queued_;
                if (writer_idle_) qcv_.notify_one();
                return QX_ENOBUFS;
            }
            try {
                const std::size_t start = queue_bytes_.size();
                build_record(queue_bytes_, qx::local_time(now), kind, static_cast<const std::uint8_t*>(data), length,
                             ranges, range_count, suffix, payload);
                queue_.push_back({now, start, queue_bytes_.size() - start});
            } catch (const std::bad_alloc&) {
                q.unlock();
                qx_trace_plain(kTraceLevel, kAuditContext, "GravacaoRegistro", __FILE__, __LINE__, "Sem memoria.");
                return QX_ENOMEM;
            }
            ++queued_;
            // The writer is woken only from its idle wait; while records keep
            // coming it gathers them on its own.
            if (writer_idle_) qcv_.notify_one();
            return QX_OK;
        }
    }
    Notes notes;
    QxStatus rc;
    {
        std::lock_guard<std::mutex> g(m_);
        rc = write_locked(kind, static_cast<const std::uint8_t*>(data), length, ranges, range_count, suffix, notes);
    }
    emit(notes);
    return rc;
}

// Steps 1-3 of GravacaoRegistro.
QxStatus AuditFile::ready_locked(qx::TimePoint now, Notes& notes, const std::function<void()>& before_change)
{
    const std::int64_t secs = to_seconds(now);
    // 1. No open file: try again only when the last attempt is old enough
    // (a clock that went back does not hold the retry off).
    if (fd_ < 0) {
        if (attempted_ && secs >= last_attempt_ && secs - last_attempt_ < kRetrySeconds) return QX_ETIMEDOUT;
        QxStatus rc = open_locked(now, notes);
        if (rc != QX_OK) return rc;
    }
    // 2. The per-module switch, every 1000th record.
    if (module_ != 0 && ++records_ % kRecheckEvery == 0 && !module_enabled()) {
        before_change();
        close_locked();
        attempted_ = true;
        last_attempt_ = secs;
        return QX_EACCES;
    }
    // 3. A new day starts a new file.
    if (mmdd_of(qx::local_time(now)) != mmdd_) {
        before_change();
        QxStatus rc = open_locked(now, notes);
        if (rc != QX_OK) return rc;
    }
    return QX_OK;
}

// GravacaoRegistro
QxStatus AuditFile::write_locked(int kind, const std::uint8_t* data, std::size_t length, const MaskRange* ranges,
                                 std::size_t range_count, std::string_view suffix, Notes& notes)
{
    const qx::TimePoint now = clock_.now();
    if (!key_.valid()) return QX_EPERM;
    QxStatus rc = ready_locked(now, notes, [] {});
    if (rc != QX_OK) return rc;

    // 4. The record.
    const std::size_t payload = payload_size(kind, length, suffix);
    if (payload > auditrec::kMaxPayload) return QX_EMSGSIZE;
    try {
        buf_.clear();
        build_record(buf_, qx::local_time(now), kind, data, length, ranges, range_count, suffix, payload);
    } catch (const std::bad_alloc&) {
        notes.push_back({"GravacaoRegistro", "Sem memoria.", __LINE__});
        return QX_ENOMEM;
    }
    // 5-6. Encipher and append.
    rc = append_locked(buf_.data(), {Built{now, 0, buf_.size()}}, notes);
    qx::secure_zero(buf_.data(), buf_.size());
    return rc;
}

QxStatus AuditFile::append_locked(std::uint8_t* base, const std::vector<Built>& records, Notes& notes)
{
    if (records.empty()) return QX_OK;
    // The records of one append lie one after the other in base.
    const std::size_t total = records.back().start + records.back().size - records.front().start;
    std::uint8_t* b = base + records.front().start;
    {
        qx::FirstByteLock lock;
        if (lock.acquire(fd_, kLockAttempts, kLockPause) != QX_OK) {
            notes.push_back({"GravacaoRegistro", "Arquivo de audit bloqueado.", __LINE__});
            return QX_EACCES;
        }
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) {
            notes.push_back({"GravacaoRegistro", "Nao conseguiu reposicionar arquivo de audit.", __LINE__});
            return QX_EFAULT;
        }
        // The cipher depends on where a record lands: applied again with the
        // same inputs it restores the clear payload, so that records kept
        // after a failed append can be placed elsewhere later.
        auto crypt_all = [&](std::size_t count) {
            QxStatus rc = QX_OK;
            for (std::size_t i = 0; i < count && rc == QX_OK; ++i) {
                const Built& r = records[i];
                std::uint8_t* rec = base + r.start;
                const std::uint64_t at = static_cast<std::uint64_t>(end) + (r.start - records.front().start);
                const std::string_view time8(reinterpret_cast<const char*>(rec + auditrec::kTime),
                                             auditrec::kTimeSize);
                rc = audit_crypt(key_, base_name_, at, time8, rec + auditrec::kPayload, r.size - auditrec::kHeadSize);
            }
            return rc;
        };
        QxStatus rc = crypt_all(records.size());
        if (rc != QX_OK) return rc;
        std::size_t done = 0;
        int err = 0;
        while (done < total) {
            ssize_t w = write_fn_ ? write_fn_(fd_, b + done, total - done) : ::write(fd_, b + done, total - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err = w < 0 ? errno : 0;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (done < total) {
            // A partial record would make every later record unreadable: the
            // file is cut back to where the records started.
            if (done > 0 && ::ftruncate(fd_, end) != 0) {
                notes.push_back({"GravacaoRegistro", "Registro de audit incompleto.", __LINE__});
            }
            (void)crypt_all(records.size());   // same inputs as above: cannot fail now
            last_errno_ = err;
            return QX_EFAULT;
        }
    }
    const std::int64_t secs = to_seconds(records.back().when);
    if (secs < last_flush_ || secs - last_flush_ >= kFlushSeconds) {
        (void)qx::flush_to_disk(fd_);  // as above
        last_flush_ = secs;
    }
    return QX_OK;
}

// The writer's share of a batch: the records go, in order, into runs of
// neighbours in bytes that share a file; each run is one append. Records of
// a module switched off (or without a key) are lost, as in a direct write;
// when a file cannot be had or an append fails, that record and every later
// one are kept, in order, for the next attempt. Returns how many records,
// from the first, were settled (written or lost); status is the failure
// that stopped the batch, QX_OK when none did.
std::size_t AuditFile::write_batch_locked(std::vector<std::uint8_t>& bytes, const std::vector<Built>& records,
                                          Notes& notes, QxStatus& status)
{
    status = QX_OK;
    std::vector<Built> run;
    std::size_t settled = 0, run_from = 0;
    auto append_run = [&] {
        if (!run.empty() && status == QX_OK) {
            const QxStatus rc = append_locked(bytes.data(), run, notes);
            if (rc == QX_OK) settled = run_from + run.size();
            else status = rc;
        }
        run.clear();
    };
    for (std::size_t i = 0; i < records.size() && status == QX_OK; ++i) {
        const Built& r = records[i];
        const QxStatus ready = key_.valid() ? ready_locked(r.when, notes, append_run) : QX_EPERM;
        if (status != QX_OK) break;
        if (ready == QX_EACCES || ready == QX_EPERM) {   // auditing off: this record is lost
            append_run();
            if (status == QX_OK) settled = i + 1;
            continue;
        }
        if (ready != QX_OK) {
            append_run();
            if (status == QX_OK) status = ready;
            break;
        }
        if (!run.empty() && run.back().start + run.back().size != r.start) append_run();
        if (status != QX_OK) break;
        if (run.empty()) run_from = i;
        run.push_back(r);
    }
    append_run();
    return settled;
}

// Writes a batch taken from the queue; what could not be written is put
// back at the head of the queue, the rest is wiped.
void AuditFile::write_batch(std::vector<std::uint8_t>& bytes, std::vector<Built>& records, bool keep_failed)
{
    Notes notes;
    QxStatus status = QX_OK;
    std::size_t settled = records.size();
    try {
        std::lock_guard<std::mutex> g(m_);
        settled = write_batch_locked(bytes, records, notes, status);
    } catch (const std::bad_alloc&) {
        notes.push_back({"GravacaoRegistro", "Sem memoria.", __LINE__});
        status = QX_ENOMEM;
        settled = 0;
    }
    emit(notes);
    const std::size_t kept = records.size() - settled;
    if (kept > 0 && keep_failed) {
        // The kept records go before whatever was queued meanwhile.
        const std::size_t from = records[settled].start;
        std::lock_guard<std::mutex> q(qm_);
        std::vector<std::uint8_t> merged(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
        std::vector<Built> order(records.begin() + static_cast<std::ptrdiff_t>(settled), records.end());
        for (Built& r : order) r.start -= from;
        const std::size_t shift = merged.size();
        merged.insert(merged.end(), queue_bytes_.begin(), queue_bytes_.end());
        for (Built r : queue_) {
            r.start += shift;
            order.push_back(r);
        }
        qx::secure_zero(queue_bytes_.data(), queue_bytes_.size());
        queue_bytes_.swap(merged);
        queue_.swap(order);
        qx::secure_zero(merged.data(), merged.size());
    }
    report_batch(settled, kept, keep_failed, status);
    qx::secure_zero(bytes.data(), bytes.size());
    bytes.clear();
    records.clear();
}

// Operator messages of the writer: the first failure of a run of failures,
// the recovery, records lost to the queue bound or at the end.
void AuditFile::report_batch(std::size_t settled, std::size_t kept, bool keep_failed, QxStatus status)
{
    std::uint64_t lost = 0;
    std::size_t held = 0;
    {
        std::lock_guard<std::mutex> q(qm_);
        written_ += settled;
        lost = lost_ - lost_reported_;
        lost_reported_ = lost_;
        held = queue_.size();
    }
    const int err = last_errno_;
    if (kept > 0 && !keep_failed) {
        qx_trace(kAuditContext, "GravacaoRegistro", __FILE__, __LINE__,
                 qx_fmt("Erro na gravacao do audit (%s): %zu registros de audit perdidos no encerramento",
                        std::string(qx_status_name(status)).c_str(), kept));
    } else if (kept > 0 && !failing_) {
        failing_ = true;
        qx_trace(kAuditContext, "GravacaoRegistro", __FILE__, __LINE__,
                 qx_fmt("Erro na gravacao do audit (%s%s%s): %zu registros retidos; nova tentativa a cada %lld ms. "
                        "Verifique o disco e as permissoes do diretorio de audit",
                        std::string(qx_status_name(status)).c_str(), err ? ", " : "", err ? std::strerror(err) : "",
                        held, static_cast<long long>(retry_pause_.count())));
    } else if (kept == 0 && failing_) {
        failing_ = false;
        qx_trace(kAuditContext, "GravacaoRegistro", __FILE__, __LINE__,
                 "Gravacao do audit restabelecida; registros retidos gravados");
    }
    if (lost > 0) {
        qx_trace(kAuditContext, "GravacaoRegistro", __FILE__, __LINE__,
                 qx_fmt("Fila de audit cheia: %llu registros de audit perdidos",
                        static_cast<unsigned long long>(lost)));
    }
}

void AuditFile::writer_loop()
{
    std::vector<std::uint8_t> bytes;
    std::vector<Built> records;
    for (;;) {
        std::uint64_t seq;
        {
            std::unique_lock<std::mutex> q(qm_);
            while (queue_.empty() && !stopping_ && lost_ == lost_reported_) {
                writer_idle_ = true;
                qcv_.wait(q);
                writer_idle_ = false;
            }
            if (queue_.empty() && stopping_) return;   // stopping with nothing left
            bytes.swap(queue_bytes_);
            records.swap(queue_);
            seq = ++batch_seq_;
        }
        write_batch(bytes, records, true);
        bool stopping;
        {
            std::lock_guard<std::mutex> q(qm_);
            done_seq_ = seq;
            stopping = stopping_;
        }
        drained_.notify_all();
        if (stopping) return;   // stop_writer writes what is left
        // After a failure the kept records wait for the retry pause (a
        // stop cuts it short).
        std::unique_lock<std::mutex> q(qm_);
        if (failing_) qcv_.wait_for(q, retry_pause_, [&] { return stopping_; });
        else {
            q.unlock();
            std::this_thread::sleep_for(gather_);
        }
    }
}

void AuditFile::start_writer(std::chrono::milliseconds gather)
{
    std::lock_guard<std::mutex> q(qm_);
    if (async_) return;
    gather_ = gather;
    stopping_ = false;
    async_ = true;
    writer_ = std::thread([this] { writer_loop(); });
}

void AuditFile::set_queue_limit(std::size_t bytes)
{
    std::lock_guard<std::mutex> q(qm_);
    queue_limit_ = bytes;
}

void AuditFile::set_retry_pause(std::chrono::milliseconds pause)
{
    std::lock_guard<std::mutex> q(qm_);
    retry_pause_ = pause;
}

void AuditFile::set_write_function(WriteFunction fn)
{
    std::lock_guard<std::mutex> g(m_);
    write_fn_ = std::move(fn);
}

void AuditFile::drain()
{
    std::unique_lock<std::mutex> q(qm_);
    const std::uint64_t target = queued_;
    const std::uint64_t seq = batch_seq_;
    if (!async_) return;
    if (writer_idle_) qcv_.notify_one();
    // Every record queued before the call is written, lost, or kept after a
    // failed attempt by a batch that began after the call.
    drained_.wait(q, [&] { return written_ + lost_ >= target || done_seq_ > seq || !async_; });
}

void AuditFile::stop_writer()
{
    {
        std::lock_guard<std::mutex> q(qm_);
        if (!async_) return;
        stopping_ = true;
    }
    qcv_.notify_one();
    if (writer_.joinable()) writer_.join();
    // Records queued while the writer was ending, or kept after a failure,
    // get one last attempt here.
    std::vector<std::uint8_t> bytes;
    std::vector<Built> records;
    {
        std::lock_guard<std::mutex> q(qm_);
        async_ = false;
        stopping_ = false;
        bytes.swap(queue_bytes_);
        records.swap(queue_);
    }
    if (!records.empty()) write_batch(bytes, records, false);
    std::lock_guard<std::mutex> q(qm_);
    written_ = queued_;
    drained_.notify_all();
}

}  // namespace taq
