/*
 * Keeps each module's retries both on disk and in memory and runs them when due. Every
 * registration is an enciphered file named after its company, NSU and date, kept in the retry
 * folder or, while held back, in its pend subfolder, with an empty witness file beside it. Queued
 * registrations also have an Event in events_, ordered by due time in by_due_. initialize must
 * succeed first: it loads the installation key, reads the module's INI parameters, reloads the
 * folder and may start worker_loop. Both worker_loop and run_due_now drive run_next_due, which
 * pops the earliest due event, calls the callback without m_ held, then decrements, requeues or
 * deletes the file according to the result. m_ guards all shared state and is always taken after
 * run_m_, and files that are damaged, deleted or given up are moved aside or reported through
 * lost_ and the abandoned counts.
 */
#include "retry/retry_scheduler.h"

#include "qx_file.h"
#include "qx_inifile.h"
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>

namespace taq::retry {

namespace {

constexpr const char* kContext = "RETRY";
constexpr const char* kParamFile = "/taqel/./config/taqelrty.ini";
// Pause bounds in seconds used by clamp_parameters: one minute to one day.
constexpr long long kMinPauseSeconds = 60, kMaxPauseSeconds = 86400;
// Caps pause × cycles: cycles may be at most 259200 / pause, e.g. 72 at a 3600 s pause and 3 at
// 86400 s.
constexpr long long kMaxCycleSeconds = 259200;
// Longest single sleep of the worker: a wall clock that jumps is noticed
// within this time.
constexpr auto kMaxSleep = std::chrono::seconds(60);

// A file already gone counts as removed, so callers can clear both folders without checking first.
// Any other errno becomes a status.
QxStatus remove_file(const std::string& path)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return QX_OK;
    return qx_status_from_errno(errno);
}

// Reads a whole file of at most limit bytes: QX_EFBIG when it is larger.
QxStatus read_limited(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& out)
{
    // Never waits on a FIFO or a device put under a retry file's name.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    // With O_NOFOLLOW a symbolic link fails with ELOOP, which is reported as QX_EINVAL like any
    // non-regular file.
    if (fd < 0) return errno == ELOOP ? QX_EINVAL : qx_status_from_errno(errno);
    struct stat sb {};
    // Only a regular file is read; a directory, FIFO or device seen by fstat is refused.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return QX_EINVAL;
    }
    // One byte beyond the limit is read, so a larger file shows itself without being read in full.
    out.assign(limit + 1, 0);
    std::size_t got = 0;
    QxStatus st = QX_OK;
    while (got < out.size()) {
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0) {
            // A read interrupted by a signal is simply retried.
            if (errno == EINTR) continue;
            st = qx_status_from_errno(errno);
            break;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    // Reaching limit + 1 bytes means the file is too big. On any failure the output is left empty.
    if (st == QX_OK && got > limit) st = QX_EFBIG;
    out.resize(st == QX_OK ? got : 0);
    return st;
}

void trace(const char* function, const std::string& text, CallSite at = CallSite::here())
{
    qx_trace(kContext, function, at.file, at.line, text);
}

void trace_audit(const char* function, const std::string& text,
                 CallSite at = CallSite::here())
{
    qx_trace_audit(kContext, function, at.file, at.line, text);
}

// A retry that could not be queued again stays in its file and is taken up
// at the next start; the operator is told now.
void report_schedule(QxStatus st, const std::string& name)
{
    if (st != QX_OK)
        trace_audit("QX_SchedulerRetry", qx_fmt("Erro:(%s) ao reagendar %s; retomado no proximo inicio",
                                                std::string(qx_status_name(st)).c_str(), name.c_str()));
}

// The key a file name "COMPANY_NSU_MMDD.mr" forms; false when it forms none.
bool key_of_name(const std::string& name, RetryRecord& rec)
{
    // Splits at the last two underscores, so everything before the second-to-last one is the
    // company: "AB_12_1.mr" gives AB, 12 and 1.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".mr") != 0) return false;
    const std::string stem = name.substr(0, name.size() - 3);
    const auto b = stem.rfind('_');
    // When b is 0 there is no room for a company, and b - 1 would wrap.
    if (b == std::string::npos || b == 0) return false;
    const auto a = stem.rfind('_', b - 1);
    if (a == std::string::npos) return false;
    // The round trip through file_name rejects names that set_key would cut or change, such as a
    // 12-character company. Only names the scheduler itself could have written form a key.
    return set_key(rec, stem.substr(0, a), stem.substr(a + 1, b - a - 1), stem.substr(b + 1)) == QX_OK &&
           file_name(rec) == name;
}

std::int64_t seconds_of(qx::TimePoint t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Each input is held to its range on its own, except cycles, whose cap depends on the pause just
// computed.
RetryParameters clamp_parameters(long long attempts, long long minutes, long long cycles)
{
    RetryParameters p;
    // Below 2 gives 1, and 10 or more gives 10.
    p.attempts_per_cycle = attempts < 2 ? 1 : attempts >= 10 ? 10 : static_cast<int>(attempts);
    // Clamp the minutes first so that the product cannot overflow.
    long long m = std::clamp(minutes, 0LL, kMaxPauseSeconds / 60 + 1);
    p.pause_seconds = static_cast<int>(std::clamp(m * 60, kMinPauseSeconds, kMaxPauseSeconds));
    // With a 3600 s pause at most 72 cycles are kept, and zero or negative cycles give 1.
    p.cycles = static_cast<int>(std::clamp(cycles, 1LL, kMaxCycleSeconds / p.pause_seconds));
    return p;
}

// The module number is the section name. Absent keys default to 3 attempts, 60 minutes and 1 cycle
// before clamping.
RetryParameters read_parameters(const std::string& ini_path, int module_number)
{
    std::string section = std::to_string(module_number);
    return clamp_parameters(qx::ini::get_int(ini_path, section, "NumTentativas", 3),
                            qx::ini::get_int(ini_path, section, "NumMin", 60),
                            qx::ini::get_int(ini_path, section, "NumCiclos", 1));
}

RetryScheduler::RetryScheduler(qx::Clock& clock, int module_number, RetrySchedulerOptions options)
    : clock_(clock), module_number_(module_number), options_(std::move(options))
{
    char rel[64];
    // The module number is written with three digits, e.g. 52 as 052. Both folders are fixed here,
    // before initialize.
    std::snprintf(rel, sizeof rel, "/taqel/./tmp/%03d/retry", module_number_);
    retry_dir_ = in_base(rel);
    pending_dir_ = retry_dir_ + "/pend";
}

RetryScheduler::~RetryScheduler() { stop(); }

// A relative framework path is placed under options_.base_dir when one is set. An absolute path,
// or any path when no base is set, is returned unchanged.
std::string RetryScheduler::in_base(std::string_view framework) const
{
    std::string p = qx::framework_path(framework);
    if (options_.base_dir.empty() || (!p.empty() && p.front() == '/')) return p;
    return options_.base_dir + "/" + p;
}

QxStatus RetryScheduler::initialize(RetryCallback callback, std::size_t work_size)
{
    // A missing callback or a module number of zero or less is refused before any lock or file is
    // touched.
    if (module_number_ <= 0 || !callback) return QX_EINVAL;
    try {
        // run_m_ is held throughout, so run_next_due cannot start a callback until reload has
        // finished and the callback is in place.
        std::lock_guard run(run_m_);
        {
            std::lock_guard lk(m_);
            // A second call gives QX_EALREADY, and after stop the scheduler can no longer be
            // initialised.
            if (initialized_) return QX_EALREADY;
            if (stop_) return QX_EINVAL;
        }
        AuditKey key;
        // The installation key is loaded, or created when absent, and feeds the payload cipher.
        // Without it no retry file can be read or written, so initialization ends here.
        QxStatus st = AuditKey::load_or_create(in_base(kAuditKeyPath), key);
        if (st == QX_OK) st = cipher_.init(std::span<const std::uint8_t>(key.data(), kAuditKeySize));
        if (st != QX_OK) {
            trace_audit("QX_SchedulerInicializa",
                        qx_fmt("Erro:(%s) na chave da instalacao", std::string(qx_status_name(st)).c_str()));
            return st;
        }
        st = qx::make_dirs(pending_dir_);
        // Folders made now must outlive a power cut with the retry files
        // written into them.
        if (st == QX_OK) qx::sync_directory_chain(pending_dir_, 4);
        // Failing to create the folder is audited and returned before anything is marked
        // initialised.
        if (st != QX_OK) {
            trace_audit("QX_SchedulerInicializa", qx_fmt("Erro:(%s) ao criar %s",
                                                         std::string(qx_status_name(st)).c_str(),
                                                         pending_dir_.c_str()));
            return st;
        }
        callback_ = std::move(callback);
        work_.resize(work_size + 1);
        RetryParameters p = read_parameters(in_base(kParamFile), module_number_);
        {
            std::lock_guard lk(m_);
            params_ = p;
            // From here prepare and the other calls are accepted, while run_next_due still waits
            // on run_m_.
            initialized_ = true;
        }
        // Earlier give-ups are counted again from their modification times. The pattern "*.mr*"
        // also matches names with a numeric suffix added by move_into, which plain cuts off:
        // "AB_12_1.mr.2" becomes "AB_12_1.mr".
        for (const std::string& name : qx::list_wildcard(abandoned_dir(), "*.mr*")) {
            RetryRecord rec;
            std::time_t when = 0;
            std::string plain = name.substr(0, name.rfind(".mr") + 3);
            // A name that forms no key, or a file whose time cannot be read, is not counted.
            if (key_of_name(plain, rec) && qx::last_modification(abandoned_dir() + "/" + name, when) == QX_OK) {
                std::lock_guard lk(m_);
                abandoned_.emplace_back(rec.company, static_cast<std::int64_t>(when));
            }
        }
        // Loading before the worker starts means its first look at by_due_ already sees every
        // reloaded retry.
        reload();
        // With start_worker off, due retries run only through run_due_now.
        if (options_.start_worker) worker_ = std::thread([this] { worker_loop(); });
        return QX_OK;
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    } catch (const std::system_error&) {
        return QX_EAGAIN;
    }
}

QxStatus RetryScheduler::prepare(std::string_view company, std::string_view nsu, std::string_view date,
                                 std::span<const std::uint8_t> payload, int first_delay, bool pending)
{
    // Same as the overload below, with no sale mark.
    return prepare(company, nsu, date, payload, first_delay, pending, std::nullopt);
}

QxStatus RetryScheduler::prepare(std::string_view company, std::string_view nsu, std::string_view date,
                                 std::span<const std::uint8_t> payload, int first_delay, bool pending,
                                 const std::optional<SaleMark>& sale)
{
    try {
        RetryRecord rec;
        if (set_key(rec, company, nsu, date) != QX_OK) return QX_EINVAL;
        rec.sale = sale;
        if (payload.size() > kMaxPayload) return QX_EMSGSIZE;
        std::lock_guard lk(m_);
        if (!initialized_) return QX_EINVAL;
        RetryCounters c = clamp_request(first_delay, params_.attempts_per_cycle, params_.pause_seconds,
                                        params_.cycles);
        rec.short_delay = c.short_delay;
        rec.pause = c.pause;
        rec.attempts_per_cycle = c.attempts_per_cycle;
        rec.remaining = c.remaining;
        rec.payload.assign(payload);
        // With no attempt remaining, nothing is written or queued, yet the caller is told QX_OK.
        if (rec.remaining == 0) return QX_OK;

        // A new registration replaces any earlier one under the same key. Its queued event is
        // dropped, a callback running for it has its result ignored, and any finished entry is
        // forgotten.
        const std::string key = event_key(rec);
        remove_event_locked(key);
        supersede_in_flight_locked(key);
        finished_.erase(key);
        // The new file is written before the other folder's copy is removed, so a failure leaves
        // at least one file holding the retry.
        QxStatus st = write_record(rec, pending);
        if (st != QX_OK) {
            trace("QX_SchedulerRetryPrepare", qx_fmt("Erro:(%s) ao gravar %s",
                                                      std::string(qx_status_name(st)).c_str(),
                                                      file_name(rec).c_str()));
            return st;
        }
        // One file per key: a registration moved between the directories
        // must not leave its old file behind to be reloaded later.
        // A file that is not there is the usual case.
        (void)remove_file((pending ? retry_dir_ : pending_dir_) + "/" + file_name(rec));
        // The witness marks that this file should exist; reload uses it to notice a deletion made
        // while no process was running.
        witness_locked(file_name(rec), true);
        // A pending registration stays in the pend folder and is not queued. reload lists only the
        // retry folder.
        if (pending) return QX_OK;
        return schedule_locked(std::move(rec));
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    }
}

QxStatus RetryScheduler::cancel(std::string_view company, std::string_view nsu, std::string_view date)
{
    try {
        RetryRecord rec;
        if (set_key(rec, company, nsu, date) != QX_OK) return QX_EINVAL;
        std::lock_guard lk(m_);
        // Withdrawing also makes a callback already running for this key have its result
        // discarded.
        withdraw_locked(rec);
        // Both directories: the file may exist without a queued event (its
        // callback is running, or it was left by an earlier run).
        const std::string name = file_name(rec);
        witness_locked(name, false);
        QxStatus a = remove_file(retry_dir_ + "/" + name);
        QxStatus b = remove_file(pending_dir_ + "/" + name);
        // The first failure is reported. A file absent from a folder does not count as a failure.
        return a != QX_OK ? a : b;
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    }
}

QxStatus RetryScheduler::abandon(std::string_view company, std::string_view nsu, std::string_view date,
                                 std::string& kept_at)
{
    try {
        RetryRecord rec;
        if (set_key(rec, company, nsu, date) != QX_OK) return QX_EINVAL;
        std::lock_guard lk(m_);
        // Only a retry whose attempts ran out, held in finished_, can be given up; any other key
        // gives QX_ENOENT.
        if (finished_.erase(event_key(rec)) == 0) return QX_ENOENT;
        witness_locked(file_name(rec), false);
        // move_into picks a free name in the abandoned folder, adding .1, .2 and so on when
        // needed, and returns the path in kept_at.
        QxStatus st = move_into(abandoned_dir(), retry_dir_, file_name(rec), kept_at);
        if (st != QX_OK) return st;
        // Its time in the folder is the time it was given up: the count of
        // a later start reads it back.
        const std::int64_t now = seconds_of(clock_.now());
        const timespec times[2] = {{static_cast<time_t>(now), 0}, {static_cast<time_t>(now), 0}};
        (void)::utimensat(AT_FDCWD, kept_at.c_str(), times, 0);  // this run counts it below whatever happens
        // Both folders are synced so that the move survives a power cut.
        qx::sync_directory(abandoned_dir());
        qx::sync_directory(retry_dir_);
        abandoned_.emplace_back(rec.company, now);
        // abandoned_ holds every give-up with its time, including those read back at initialize.
        // abandoned_here_ counts, per company, only the give-ups made in this run.
        ++abandoned_here_[rec.company];
        return QX_OK;
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    }
}

std::map<std::string, std::uint64_t> RetryScheduler::abandoned_since(std::int64_t since) const
{
    std::lock_guard lk(m_);
    std::map<std::string, std::uint64_t> out;
    // Counts, per company, the give-ups at or after since, in the same seconds that abandon and
    // initialize store.
    for (const auto& [company, when] : abandoned_)
        if (when >= since) ++out[company];
    return out;
}

std::map<std::string, std::uint64_t> RetryScheduler::abandoned_here() const
{
    std::lock_guard lk(m_);
    return abandoned_here_;
}

std::vector<RetryScheduler::LostRetry> RetryScheduler::take_lost()
{
    std::lock_guard lk(m_);
    std::vector<LostRetry> out;
    // The swap hands over every lost retry once and leaves the list empty for the next call.
    out.swap(lost_);
    return out;
}

std::size_t RetryScheduler::drop_deleted()
{
    std::lock_guard lk(m_);
    std::vector<std::string> gone;
    // Keys are collected first and removed afterwards, because erasing from events_ inside this
    // loop would break the iteration.
    for (const auto& [key, ev] : events_) {
        const std::string name = file_name(ev.record);
        // Only ENOENT counts as deleted; any other access failure leaves the event queued.
        if (::access((retry_dir_ + "/" + name).c_str(), F_OK) != 0 && errno == ENOENT) gone.push_back(key);
    }
    for (const std::string& key : gone) {
        const std::string name = file_name(events_.at(key).record);
        remove_event_locked(key);
        TQ_AUDIT_TEXT(kContext, "QX_SchedulerRetry",
                      "Arquivo de retentativa apagado enquanto agendado: " + name + "; nada foi enviado");
        note_lost_locked(name, "retentativa apagada", {});
    }
    // Returns how many queued retries were dropped.
    return gone.size();
}

bool RetryScheduler::note_lost_locked(const std::string& name, std::string reason, std::string kept_at)
{
    RetryRecord rec;
    // A name that forms no key is not reported, and its witness is left as it is.
    if (!key_of_name(name, rec)) return false;
    witness_locked(name, false);
    lost_.push_back({rec.company, rec.nsu, rec.date, std::move(reason), std::move(kept_at)});
    return true;
}

void RetryScheduler::witness_locked(const std::string& name, bool present)
{
    // Witness files are empty; only their names in witness_dir matter.
    const std::string path = witness_dir() + "/" + name;
    if (!present) {
        (void)remove_file(path);  // a witness left behind is only a false alarm at the next start
        return;
    }
    if (qx::make_dirs(witness_dir()) != QX_OK) return;  // without it only a deletion while stopped goes unnoticed
    // Non-blocking: a FIFO under the witness's name must not hold the scheduler.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    // The file is only created, never written. An open failure is ignored like a folder failure.
    if (fd >= 0) ::close(fd);
}

QxStatus RetryScheduler::set_aside(std::string_view company, std::string_view nsu, std::string_view date,
                                   std::string_view reason)
{
    try {
        RetryRecord rec;
        if (set_key(rec, company, nsu, date) != QX_OK) return QX_EINVAL;
        std::lock_guard lk(m_);
        // The retry is withdrawn first, so neither the queue nor a running callback acts on the
        // file while it is moved.
        withdraw_locked(rec);
        const std::string name = file_name(rec);
        witness_locked(name, false);
        std::string moved_to;
        QxStatus st = move_aside(retry_dir_, name, moved_to);
        // The retry folder is tried first; the pend folder is tried only when the file is absent
        // there.
        if (st == QX_ENOENT) st = move_aside(pending_dir_, name, moved_to);
        if (st == QX_OK) {
            trace_audit("QX_SchedulerRetry",
                        qx_fmt("Retentativa posta de lado: empresa %s, NSU %s, data %s: %.*s. Nada foi enviado "
                               "ao autorizador; o arquivo foi movido para '%s'. Confira a transacao e, se o "
                               "estorno ainda for devido, faca-o manualmente.",
                               rec.company.c_str(), rec.nsu.c_str(), rec.date.c_str(),
                               static_cast<int>(reason.size()), reason.data(), moved_to.c_str()));
        } else {
            trace_audit("QX_SchedulerRetry",
                        qx_fmt("Erro:(%s) ao por de lado a retentativa %s (%.*s): o arquivo ficou onde estava "
                               "e nao sera mais tentado nesta execucao.",
                               std::string(qx_status_name(st)).c_str(), name.c_str(),
                               static_cast<int>(reason.size()), reason.data()));
        }
        // On failure the file stays where it was, but its event and finished entry are already
        // gone, so this run does not try it again.
        return st;
    } catch (const std::bad_alloc&) {
        return QX_ENOMEM;
    }
}

QxStatus RetryScheduler::move_aside(const std::string& dir, const std::string& name, std::string& moved_to)
{
    return move_into(side_dir(), dir, name, moved_to);
}

QxStatus RetryScheduler::move_into(const std::string& side, const std::string& dir, const std::string& name,
                                   std::string& moved_to)
{
    const std::string from = dir + "/" + name;
    // QX_ENOENT lets set_aside go on to the next folder.
    if (::access(from.c_str(), F_OK) != 0) return QX_ENOENT;
    QxStatus st = qx::make_dirs(side);
    if (st != QX_OK) return st;
    // Never over an earlier file set aside under the same name.
    for (int n = 0; n < 1000; ++n) {
        moved_to = side + "/" + name + (n ? "." + std::to_string(n) : std::string());
        st = qx::rename_no_replace(from, moved_to);
        if (st != QX_EEXIST) return st;
    }
    // Reached only when all 1000 names are taken.
    return QX_EEXIST;
}

void RetryScheduler::wake()
{
    std::lock_guard lk(m_);
    // Wakes the worker so that it re-reads the queue and the clock now instead of at the end of
    // its sleep.
    cv_.notify_all();
}

std::size_t RetryScheduler::run_due_now()
{
    // Counts every event taken off the queue, including those dropped because their file had
    // vanished.
    std::size_t n = 0;
    while (run_next_due()) ++n;
    return n;
}

void RetryScheduler::stop()
{
    {
        std::lock_guard lk(m_);
        // stop_ is set under m_, so the worker cannot miss the notification between its check and
        // its wait. The join waits until m_ is released, because the worker needs m_ to leave its
        // loop.
        stop_ = true;
        cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

RetryParameters RetryScheduler::parameters() const
{
    std::lock_guard lk(m_);
    return params_;
}

std::size_t RetryScheduler::queued() const
{
    std::lock_guard lk(m_);
    return events_.size();
}

std::vector<RetryScheduler::QueuedKey> RetryScheduler::queued_keys() const
{
    std::lock_guard lk(m_);
    std::vector<QueuedKey> out;
    out.reserve(events_.size());
    // Only the key fields are copied; payloads stay inside the scheduler.
    for (const auto& [key, e] : events_) out.push_back({e.record.company, e.record.nsu, e.record.date});
    return out;
}

std::vector<RetryScheduler::QueuedKey> RetryScheduler::finished_keys() const
{
    std::lock_guard lk(m_);
    std::vector<QueuedKey> out;
    out.reserve(finished_.size());
    for (const auto& [key, r] : finished_) out.push_back({r.company, r.nsu, r.date});
    return out;
}

bool RetryScheduler::due_time(std::string_view company, std::string_view nsu, std::string_view date,
                              qx::TimePoint& out) const
{
    RetryRecord rec;
    if (set_key(rec, company, nsu, date) != QX_OK) return false;
    std::lock_guard lk(m_);
    // A key whose callback is running is not found, because run_next_due has already taken its
    // event out of events_.
    auto it = events_.find(event_key(rec));
    if (it == events_.end()) return false;
    out = it->second.due;
    return true;
}

QxStatus RetryScheduler::write_record(const RetryRecord& rec, bool pending)
{
    std::string bytes;
    // Encoding needs the cipher set up by initialize.
    QxStatus st = encode_retry_file(rec, module_number_, cipher_, bytes);
    const std::string path = (pending ? pending_dir_ : retry_dir_) + "/" + file_name(rec);
    if (st == QX_OK) st = qx::write_file_atomic(path, bytes, 0600);
    // The encoded bytes are wiped whether or not the write succeeded.
    qx::secure_zero(bytes.data(), bytes.size());
    return st;
}

QxStatus RetryScheduler::load_file(const std::string& name, RetryRecord& out)
{
    std::vector<std::uint8_t> bytes;
    // A file larger than kMaxFileSize is treated as damaged rather than as a read error.
    QxStatus st = read_limited(retry_dir_ + "/" + name, kMaxFileSize, bytes);
    if (st == QX_EFBIG) st = QX_EINTEGRITY;
    if (st == QX_OK) st = decode_retry_file(bytes, module_number_, cipher_, out);
    qx::secure_zero(bytes.data(), bytes.size());
    // A file renamed or copied under another transaction's name is not that
    // transaction's retry.
    if (st == QX_OK && file_name(out) != name) st = QX_EINVAL;
    return st;
}

void RetryScheduler::reload()
{
    // Every ".mr" file, not only names of full width: a record whose key
    // fields are shorter than their width has a shorter name.
    for (const std::string& name : qx::list_wildcard(retry_dir_, "*.mr")) {
        RetryRecord rec;
        // load_file runs without m_; the lock is taken only to change shared state for each file.
        QxStatus st = load_file(name, rec);
        if (st != QX_OK) {
            // Whatever it held may be a reversal still owed: kept aside and
            // told, never dropped in silence. A name that forms a key goes to
            // the owner, who names the transaction to the operator; the audit
            // keeps the file's details.
            std::lock_guard lk(m_);
            std::string moved_to;
            const QxStatus mv = move_aside(retry_dir_, name, moved_to);
            const std::string what = std::string(qx_status_name(st));
            const std::string text =
                mv == QX_OK
                    ? qx_fmt("Arquivo de retentativa danificado (%s): '%s' movido para '%s'. Um estorno "
                             "pendente pode nao ter sido enviado: confira no log a transacao do nome do "
                             "arquivo (empresa_NSU_data) e, se o estorno ainda for devido, faca-o "
                             "manualmente.",
                             what.c_str(), name.c_str(), moved_to.c_str())
                    : qx_fmt("Arquivo de retentativa danificado (%s): '%s' nao pode ser movido (%s) e nao "
                             "sera tentado. Um estorno pendente pode nao ter sido enviado: confira no log a "
                             "transacao do nome do arquivo (empresa_NSU_data) e, se o estorno ainda for "
                             "devido, faca-o manualmente.",
                             what.c_str(), name.c_str(), std::string(qx_status_name(mv)).c_str());
            // The lost entry records the file's new place, or its old path when the move failed. A
            // name that forms no key gets only the audit trace.
            if (note_lost_locked(name, "retentativa danificada, " + what,
                                 mv == QX_OK ? moved_to : retry_dir_ + "/" + name))
                TQ_AUDIT_TEXT(kContext, "QX_SchedulerInicializa", text);
            else
                trace_audit("QX_SchedulerInicializa", text);
            continue;
        }
        std::lock_guard lk(m_);
        // Attempts run out before the stop: its last one can no longer be
        // answered, so the owner gives it up.
        if (rec.remaining == 0) {
            // Kept in finished_ rather than queued; abandon or a new prepare decides what happens
            // to it.
            finished_.emplace(event_key(rec), std::move(rec));
            continue;
        }
        st = schedule_locked(std::move(rec));
        // A scheduling failure is only traced, and the file stays for the next start.
        if (st != QX_OK)
            trace("QX_SchedulerInicializa", qx_fmt("Erro:(%s) ao agendar %s",
                                                   std::string(qx_status_name(st)).c_str(), name.c_str()));
    }
    // A witness without its file: the file was deleted from outside while
    // no process was there to notice.
    std::lock_guard lk(m_);
    // Witness names come from witness_dir. One with no file in either folder means the file was
    // deleted while stopped.
    for (const std::string& name : qx::list_wildcard(witness_dir(), "*.mr")) {
        if (qx::path_exists(retry_dir_ + "/" + name) || qx::path_exists(pending_dir_ + "/" + name)) continue;
        TQ_AUDIT_TEXT(kContext, "QX_SchedulerInicializa",
                      "Arquivo de retentativa apagado com o modulo parado: " + name + "; nada sera enviado");
        // note_lost_locked removes the witness itself. A witness whose name forms no key is
        // removed here, so it is not reported again.
        if (!note_lost_locked(name, "retentativa apagada", {})) witness_locked(name, false);
    }
}

QxStatus RetryScheduler::schedule_locked(RetryRecord rec)
{
    // With no attempt left the retry is over, so its file and witness are removed instead of being
    // queued.
    if (rec.remaining == 0) {
        witness_locked(file_name(rec), false);
        return remove_file(retry_dir_ + "/" + file_name(rec));
    }
    std::string key = event_key(rec);
    // Only one event per key is allowed; a second one is refused with QX_EEXIST.
    if (events_.count(key)) return QX_EEXIST;
    Event ev;
    ev.due = clock_.now() + std::chrono::seconds(next_delay_seconds(rec));
    // seq orders events with the same due time by when they were queued, and it makes each by_due_
    // entry unique.
    ev.seq = next_seq_++;
    ev.record = std::move(rec);
    // The worker is woken only when this event becomes the earliest, because only then is its
    // current sleep too long.
    bool earliest = by_due_.empty() || ev.due < std::get<0>(*by_due_.begin());
    by_due_.emplace(ev.due, ev.seq, key);
    events_.emplace(std::move(key), std::move(ev));
    if (earliest) cv_.notify_all();
    return QX_OK;
}

bool RetryScheduler::remove_event_locked(const std::string& key)
{
    auto it = events_.find(key);
    if (it == events_.end()) return false;
    // by_due_ is keyed by the whole (due, seq, key) tuple, which is why each event keeps its due
    // and seq.
    by_due_.erase({it->second.due, it->second.seq, key});
    events_.erase(it);
    return true;
}

void RetryScheduler::supersede_in_flight_locked(const std::string& key)
{
    // This only flags the key; run_next_due reads the flag after the callback and then drops its
    // result.
    if (in_flight_ && *in_flight_ == key) in_flight_superseded_ = true;
}

void RetryScheduler::withdraw_locked(const RetryRecord& rec)
{
    const std::string key = event_key(rec);
    remove_event_locked(key);
    supersede_in_flight_locked(key);
    finished_.erase(key);
}

bool RetryScheduler::run_next_due()
{
    // run_m_ allows one callback at a time. It is taken before m_, in the same order as in
    // initialize.
    std::lock_guard run(run_m_);
    Event ev;
    {
        std::lock_guard lk(m_);
        if (!initialized_ || by_due_.empty()) return false;
        auto first = by_due_.begin();
        // Nothing runs before its due time. Returning false here ends run_due_now's loop.
        if (std::get<0>(*first) > clock_.now()) return false;
        auto it = events_.find(std::get<2>(*first));
        ev = std::move(it->second);
        events_.erase(it);
        by_due_.erase(first);
        // A file deleted from outside while its retry was queued: whoever
        // deleted it took the retry away; nothing is sent and the owner
        // names the transaction to the operator.
        const std::string name = file_name(ev.record);
        // Only ENOENT counts as deleted. Returning true lets run_due_now go on to the next event.
        if (::access((retry_dir_ + "/" + name).c_str(), F_OK) != 0 && errno == ENOENT) {
            TQ_AUDIT_TEXT(kContext, "QX_SchedulerRetry",
                          "Arquivo de retentativa apagado enquanto agendado: " + name + "; nada foi enviado");
            note_lost_locked(name, "retentativa apagada", {});
            return true;
        }
        // While m_ is released, in_flight_ lets prepare, cancel and set_aside for this key mark
        // the outcome as superseded.
        in_flight_ = event_key(ev.record);
        in_flight_superseded_ = false;
    }

    int rc;
    try {
        const RetryRecord& r = ev.record;
        // The callback is called without m_, so it may call back into the scheduler; it writes
        // into the shared work_ buffer.
        rc = callback_(r.payload.span(), r, r.nsu, r.date, r.remaining, work_.span());
    } catch (...) {
        // Not attempted: keep the count and try again later.
        rc = QX_CONTINUE;
    }
    // The work buffer is wiped after every call, whatever the result.
    qx::secure_zero(work_.data(), work_.size());

    std::lock_guard lk(m_);
    const bool superseded = in_flight_superseded_;
    in_flight_.reset();
    in_flight_superseded_ = false;
    // The key was registered again or withdrawn during the callback. That call already dealt with
    // the file, so this result is dropped.
    if (superseded) return true;

    RetryRecord& rec = ev.record;
    const std::string name = file_name(rec);
    try {
        // A result of 0 uses up one attempt, and QX_CONTINUE requeues without using one. Any other
        // value ends the retry and deletes its file.
        if (rc == 0) {
            // For example, 3 remaining becomes 2, and that count is written to the file before the
            // record is requeued.
            --rec.remaining;
            // The last attempt's count is written too: a file that says no
            // attempt remains is a finished retry, also after a restart.
            QxStatus st = write_record(rec, false);
            if (st != QX_OK)
                trace_audit("QX_SchedulerRetry", qx_fmt("Erro:(%s) ao regravar %s",
                                                        std::string(qx_status_name(st)).c_str(), name.c_str()));
            // At zero the record waits in finished_ for abandon or a new prepare instead of being
            // queued.
            if (rec.remaining == 0) finished_.emplace(event_key(rec), std::move(rec));
            else report_schedule(schedule_locked(std::move(rec)), name);
        } else if (rc == QX_CONTINUE) {
            report_schedule(schedule_locked(std::move(rec)), name);
        } else {
            witness_locked(name, false);
            if (const QxStatus st = remove_file(retry_dir_ + "/" + name); st != QX_OK)
                trace_audit("QX_SchedulerRetry",
                            qx_fmt("Erro:(%s) ao apagar %s", std::string(qx_status_name(st)).c_str(), name.c_str()));
        }
    } catch (const std::bad_alloc&) {
        // The file still holds the retry: it is taken up again at the next start.
        trace_audit("QX_SchedulerRetry", "Erro:(QX_ENOMEM) ao reagendar " + name);
    }
    return true;
}

void RetryScheduler::worker_loop()
{
    std::unique_lock lk(m_);
    while (!stop_) {
        // With nothing queued, the worker sleeps until schedule_locked, wake or stop notifies it.
        if (by_due_.empty()) {
            cv_.wait(lk);
            continue;
        }
        auto due = std::get<0>(*by_due_.begin());
        auto now = clock_.now();
        if (due > now) {
            // Waits until the earliest due time, but never longer than kMaxSleep. An early or
            // spurious wake just loops and checks again.
            auto wait = std::min<std::chrono::nanoseconds>(due - now, kMaxSleep);
            cv_.wait_for(lk, wait);
            continue;
        }
        // m_ is released before run_next_due, which takes run_m_ and then m_ itself. Keeping m_
        // here would also block prepare and cancel for the whole callback.
        lk.unlock();
        run_next_due();
        lk.lock();
    }
}

// These entry points forward their arguments unchanged to the scheduler member of the same
// purpose.
QxStatus QX_SchedulerInicializa(RetryScheduler& scheduler, RetryCallback callback, std::size_t work_size)
{
    return scheduler.initialize(std::move(callback), work_size);
}

QxStatus QX_SchedulerRetryPrepare(RetryScheduler& scheduler, std::string_view company, std::string_view nsu,
                                  std::string_view date, std::span<const std::uint8_t> payload, int first_delay,
                                  bool pending)
{
    return scheduler.prepare(company, nsu, date, payload, first_delay, pending);
}

QxStatus QX_SchedulerRetryPrepare(RetryScheduler& scheduler, std::string_view company, std::string_view nsu,
                                  std::string_view date, std::span<const std::uint8_t> payload, int first_delay,
                                  bool pending, const std::optional<SaleMark>& sale)
{
    return scheduler.prepare(company, nsu, date, payload, first_delay, pending, sale);
}

QxStatus QX_SchedulerRetryCancel(RetryScheduler& scheduler, std::string_view company, std::string_view nsu,
                                 std::string_view date)
{
    return scheduler.cancel(company, nsu, date);
}

}  // namespace taq::retry
