// Retry scheduler: repeats a transaction's host message until the host
// acknowledges it, the attempts run out or the module cancels it.
//
// Each pending retry is a record on disk (retry_file.h) in
// "<base>/tmp/NNN/retry" (NNN the module number) and a timed event in
// memory. When an event falls due the worker thread calls the module's
// callback, counts the attempt, rewrites the file and schedules the next
// attempt: quick attempts within a cycle, a longer pause before each cycle.
// At start-up every file of the retry directory is loaded and scheduled
// afresh; a file that cannot be loaded (damaged, undecipherable) is set
// aside into "<retry dir>/rejeitados" with an operator message: a pending
// reversal is never dropped without one.
//
// A retry whose attempts have run out is not deleted: its file stays in the
// retry directory with a remaining count of 0 (finished_keys()) until the
// owner, who knows whether the last attempt may still be answered, calls
// abandon(), which moves it into "<retry dir>/abandonados" where the
// operator finds it; a finished file found at start-up is finished again.
// A retry lost otherwise (its file deleted, or damaged at start-up and set
// aside) is handed to the owner by take_lost(), so that the owner can name
// the transaction to the operator. So that a file deleted while the process
// is stopped is noticed too, each registration leaves an empty witness of
// the same name in "<retry dir>/devidos", removed before its file whenever
// the scheduler itself ends the retry; a witness without its file at
// start-up is a retry deleted from outside.
//
// The module's callback checks that the transaction in the log is the one
// the retry names (record.sale, when present); when it is not, or when the
// record is missing, it calls set_aside() and returns: the file is kept in
// the side folder and the operator is told, nothing is sent.
//
// Parameters, read once by initialize() from "<base>/config/taqelrty.ini",
// section "<module number>":
//   NumTentativas  attempts per cycle, default 3; below 2 -> 1, from 10 -> 10
//   NumMin         pause in minutes, default 60; held to 60-86400 seconds
//   NumCiclos      cycles, default 1; at least 1, at most 259200 / pause
// A retry then holds the pause to 14400 s and the cycles to 259200 / pause.
//
// Timing. All times come from the injected clock. The worker sleeps on a
// condition variable until the earliest due time (at most 60 s at a time, so
// a wall clock that jumps is noticed). A test that moves a ManualClock calls
// wake() to have the worker look at the clock again, or builds the
// scheduler without a worker (start_worker = false) and calls run_due_now()
// to run the due events on its own thread, deterministically.
//
// Callback contract: the callback gets the payload, the record, NSU, date,
// the remaining attempts and the work buffer (zeroed after every call). It
// returns 0 (attempt made: counted), QX_CONTINUE (not attempted now: same
// count, scheduled again) or anything else (finished: the file is deleted).
// Callbacks run one at a time, never with a scheduler lock held, so a
// callback may take the module lock and the module may call prepare() and
// cancel() while holding it.
//
// A prepare() or cancel() of a key whose callback is running at that moment
// wins: the running attempt neither rewrites nor reschedules nor deletes
// anything afterwards.
#pragma once

#include "retry/retry_file.h"

#include "qx_clock.h"
#include "qx_status.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace taq::retry {

// Event type of a retry in the timed-event queue.
constexpr int kRetryEventType = 5;
// Fixed first-attempt delay the module asks for.
constexpr int kDefaultFirstDelay = 30;

using RetryCallback =
    std::function<int(std::span<const std::uint8_t> payload, const RetryRecord& record, std::string_view nsu,
                      std::string_view date, int remaining, std::span<std::uint8_t> work)>;

struct RetryParameters {
    int attempts_per_cycle = 3;
    int pause_seconds = 3600;
    int cycles = 1;
};

// The parameters from their raw INI values, held to their ranges.
RetryParameters clamp_parameters(long long attempts, long long minutes, long long cycles);
// Reads "NumTentativas", "NumMin" and "NumCiclos" of section "<module>" of
// the file (defaults 3, 60, 1 when missing).
RetryParameters read_parameters(const std::string& ini_path, int module_number);

struct RetrySchedulerOptions {
    // Base directory of the installation; empty: the working directory (the
    // process makes the base directory current at start-up).
    std::string base_dir;
    // false: no worker thread; due events run only through run_due_now().
    bool start_worker = true;
};

class RetryScheduler {
public:
    RetryScheduler(qx::Clock& clock, int module_number, RetrySchedulerOptions options = {});
    ~RetryScheduler();
    RetryScheduler(const RetryScheduler&) = delete;
    RetryScheduler& operator=(const RetryScheduler&) = delete;

    // Start-up: refuses module number 0 (or negative) and an empty callback
    // with QX_EINVAL, a second call with QX_EALREADY. Loads or creates the
    // installation key, creates the directories, reads the parameters,
    // reloads the retry files and starts the worker.
    QxStatus initialize(RetryCallback callback, std::size_t work_size);

    // Registers a transaction. Key fields as in set_key (QX_EINVAL when
    // unusable), payload up to kMaxPayload (QX_EMSGSIZE), first_delay is the
    // short delay (held to 30-60 s). A previous registration of the same key
    // is replaced. pending: the file goes to the pending directory and
    // nothing is scheduled. QX_EINVAL before initialize().
    QxStatus prepare(std::string_view company, std::string_view nsu, std::string_view date,
                     std::span<const std::uint8_t> payload, int first_delay, bool pending);
    // The same, with the mark of the sale the retry is for (sale_mark_of);
    // the callback finds it in record.sale.
    QxStatus prepare(std::string_view company, std::string_view nsu, std::string_view date,
                     std::span<const std::uint8_t> payload, int first_delay, bool pending,
                     const std::optional<SaleMark>& sale);

    // Takes a retry out of service without losing it: its queued event is
    // removed and its file moved (never replaced, never deleted) into the
    // side folder "<retry dir>/rejeitados"; the operator gets reason in an
    // audit message with the file's new place. May be called from the
    // callback (the running attempt then neither rewrites, reschedules nor
    // deletes anything). QX_ENOENT when there was no file; QX_EINVAL for
    // unusable key fields.
    QxStatus set_aside(std::string_view company, std::string_view nsu, std::string_view date,
                       std::string_view reason);
    std::string side_dir() const { return retry_dir_ + "/rejeitados"; }

    // Removes the queued event and the file (in either directory). 0 also
    // when nothing was registered; QX_EINVAL for unusable key fields.
    QxStatus cancel(std::string_view company, std::string_view nsu, std::string_view date);

    // Gives up a finished retry (attempts run out): its file is moved, never
    // over another one, into abandoned_dir() (the new path in kept_at) and
    // counted as abandoned now. QX_ENOENT when the key is not finished (or
    // its file is gone: the key is then forgotten); another status when the
    // file could not be moved (it stays where it was; the key is forgotten
    // until the next start).
    QxStatus abandon(std::string_view company, std::string_view nsu, std::string_view date, std::string& kept_at);
    std::string abandoned_dir() const { return retry_dir_ + "/abandonados"; }
    // Abandoned retries by company, counting those abandoned at or after
    // since (seconds of the clock; at start-up the files' modification times).
    std::map<std::string, std::uint64_t> abandoned_since(std::int64_t since) const;
    // Retries this scheduler gave up (abandon()) by company, since it was
    // made: a count that only grows, unlike abandoned_since(), which also
    // reads the abandoned files found at start-up.
    std::map<std::string, std::uint64_t> abandoned_here() const;

    // A retry that ended without the owner's word: what the operator must hear.
    struct LostRetry {
        std::string company, nsu, date;  // the key, from the file's name
        std::string reason;              // why it is no longer tried
        std::string kept_at;             // where its file is now (empty: gone)
    };
    // The retries lost since the last call, oldest first.
    std::vector<LostRetry> take_lost();
    // Looks for the file of every queued retry: one deleted from outside
    // ends its retry at once (take_lost() names it) instead of when it falls
    // due. Returns how many ended.
    std::size_t drop_deleted();

    // Makes the worker look at the clock again (after a test moved it).
    void wake();
    // Runs, on the calling thread, every event due by the clock now; returns
    // how many ran. Never overlaps with the worker's callbacks.
    std::size_t run_due_now();
    // Ends the worker after its current callback; queued events are dropped
    // (their files stay for the next start). Called by the destructor.
    void stop();

    // Inspection (reports, tests).
    RetryParameters parameters() const;
    std::size_t queued() const;
    // The key of every queued retry: company, NSU and date (MMDD).
    struct QueuedKey {
        std::string company, nsu, date;
    };
    std::vector<QueuedKey> queued_keys() const;
    // The key of every finished retry not abandoned yet.
    std::vector<QueuedKey> finished_keys() const;
    // Due time of the queued event of a key; false when none is queued.
    bool due_time(std::string_view company, std::string_view nsu, std::string_view date, qx::TimePoint& out) const;
    std::string retry_dir() const { return retry_dir_; }
    std::string pending_dir() const { return pending_dir_; }

private:
    struct Event {
        qx::TimePoint due;
        std::uint64_t seq = 0;
        int type = kRetryEventType;
        RetryRecord record;
    };
    using DueIndex = std::set<std::tuple<qx::TimePoint, std::uint64_t, std::string>>;

    std::string in_base(std::string_view framework_path) const;
    QxStatus write_record(const RetryRecord& rec, bool pending);
    QxStatus load_file(const std::string& name, RetryRecord& out);
    // Moves dir/name into the side folder; the new path in moved_to.
    QxStatus move_aside(const std::string& dir, const std::string& name, std::string& moved_to);
    // Moves dir/name into folder, never over a file already there.
    QxStatus move_into(const std::string& folder, const std::string& dir, const std::string& name,
                       std::string& moved_to);
    // Under m_: a lost retry of the file name, when the name forms a key.
    bool note_lost_locked(const std::string& name, std::string reason, std::string kept_at);
    // Under m_: the witness of a registration (see above), made or removed.
    void witness_locked(const std::string& name, bool present);
    std::string witness_dir() const { return retry_dir_ + "/devidos"; }
    void reload();
    // Under m_.
    QxStatus schedule_locked(RetryRecord rec);
    bool remove_event_locked(const std::string& key);
    void supersede_in_flight_locked(const std::string& key);
    // Removes the queued event of rec and wins over its running attempt.
    void withdraw_locked(const RetryRecord& rec);
    // Runs the earliest event when it is due; false when none was due.
    bool run_next_due();
    void worker_loop();

    qx::Clock& clock_;
    const int module_number_;
    const RetrySchedulerOptions options_;
    std::string retry_dir_, pending_dir_;

    mutable std::mutex m_;  // queue, in-flight state, files, stop flag
    std::condition_variable cv_;
    std::map<std::string, Event> events_;
    DueIndex by_due_;
    std::map<std::string, RetryRecord> finished_;   // by event key
    std::vector<LostRetry> lost_;
    std::vector<std::pair<std::string, std::int64_t>> abandoned_;  // company, when
    std::map<std::string, std::uint64_t> abandoned_here_;          // by abandon(), by company
    std::uint64_t next_seq_ = 0;
    std::optional<std::string> in_flight_;
    bool in_flight_superseded_ = false;
    bool stop_ = false;
    bool initialized_ = false;
    RetryParameters params_;

    std::mutex run_m_;  // one callback at a time
    RetryCallback callback_;
    SecretBytes work_;
    PayloadCipher cipher_;
    std::thread worker_;
};

// The framework's entry points over a scheduler object.
QxStatus QX_SchedulerInicializa(RetryScheduler& scheduler, RetryCallback callback, std::size_t work_size);
QxStatus QX_SchedulerRetryPrepare(RetryScheduler& scheduler, std::string_view company, std::string_view nsu,
                                  std::string_view date, std::span<const std::uint8_t> payload, int first_delay,
                                  bool pending);
QxStatus QX_SchedulerRetryPrepare(RetryScheduler& scheduler, std::string_view company, std::string_view nsu,
                                  std::string_view date, std::span<const std::uint8_t> payload, int first_delay,
                                  bool pending, const std::optional<SaleMark>& sale);
QxStatus QX_SchedulerRetryCancel(RetryScheduler& scheduler, std::string_view company, std::string_view nsu,
                                 std::string_view date);

}  // namespace taq::retry
