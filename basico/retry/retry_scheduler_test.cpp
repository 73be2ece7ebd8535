/*
 * Tests drive a RetryScheduler built without a worker thread, over a temporary installation and a
 * ManualClock, so each test moves the clock itself and runs due events with run_due_now(). The
 * fixture's callback records every attempt in calls, returns result, and runs during_call while
 * the attempt is still in progress, so a test can cancel, re-register or set aside from inside the
 * callback. Retry files are decoded again with the installation's key to check what was written,
 * and trace messages are captured to check what the operator is told. One test starts the worker
 * and wakes it after moving the clock.
 */
#include "retry/retry_scheduler.h"

#include "qx_file.h"
#include "qx_inifile.h"
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/trace.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace taq::retry {
namespace {

using std::chrono::seconds;

// Views the string's own bytes without copying, so the span is valid only while the string lives.
std::span<const std::uint8_t> bytes_of(std::string_view s)
{
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// One callback invocation as the test saw it, copied out so it stays valid after the callback
// returns.
struct Call {
    std::string company, nsu, date, payload;
    int remaining = 0;
    std::size_t work_size = 0;
    // Stays true only when every byte of the work buffer was zero on entry.
    bool work_was_zero = true;
    // Whole seconds between the fixture's start time t0 and the moment of the call, so expected
    // due times are plain numbers such as 3600.
    long long at = 0;  // seconds since the test's start
};

// Every scheduler made here uses module 52, so its files live under "tmp/052/retry" of the
// temporary directory.
class RetrySchedulerTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // A fixed, non-zero starting point, so every due time is exact and the same in each run.
    qx::ManualClock clock{qx::TimePoint{} + seconds(1'800'000'000)};
    const qx::TimePoint t0 = clock.now();
    std::vector<Call> calls;
    // What the recording callback returns: 0 counts the attempt, QX_CONTINUE retries later without
    // counting, and anything else ends the retry.
    int result = 0;
    // When set, it runs inside the callback after the call is recorded, while the attempt is still
    // in progress.
    std::function<void()> during_call;

    // Clears the INI cache so that parameters written by an earlier test are not reused.
    void SetUp() override { qx::ini::clear_cache(); }

    // The cache is cleared after writing, so the next initialize() reads this body and not an
    // earlier cached one.
    void write_parameters(std::string_view body)
    {
        dir.write("config/taqelrty.ini", body);
        qx::ini::clear_cache();
    }

    // No worker by default: only run_due_now() runs events, on the test's own thread. The work
    // size asked for is 10 bytes.
    std::unique_ptr<RetryScheduler> make(bool worker = false)
    {
        auto s = std::make_unique<RetryScheduler>(clock, 52, RetrySchedulerOptions{dir.path(), worker});
        EXPECT_EQ(s->initialize(callback(), 10), QX_OK);
        return s;
    }

    // Each call writes 0xAA over the work buffer, so the next call can show whether the scheduler
    // wiped it in between.
    RetryCallback callback()
    {
        return [this](std::span<const std::uint8_t> payload, const RetryRecord& rec, std::string_view nsu,
                      std::string_view date, int remaining, std::span<std::uint8_t> work) {
            Call c;
            c.company = rec.company;
            c.nsu = std::string(nsu);
            c.date = std::string(date);
            c.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
            c.remaining = remaining;
            c.work_size = work.size();
            for (auto b : work) c.work_was_zero = c.work_was_zero && b == 0;
            std::fill(work.begin(), work.end(), 0xAA);  // must not leak into the next call
            c.at = std::chrono::duration_cast<seconds>(clock.now() - t0).count();
            calls.push_back(c);
            if (during_call) during_call();
            return result;
        };
    }

    // Module 52 gives the directory "052"; pending files go in its "pend" subfolder.
    std::string retry_file(std::string_view name) const { return dir.file("tmp/052/retry/" + std::string(name)); }
    std::string pending_file(std::string_view name) const
    {
        return dir.file("tmp/052/retry/pend/" + std::string(name));
    }

    // The record stored in a retry file, read with the installation's key.
    QxStatus stored(const std::string& path, RetryRecord& out)
    {
        AuditKey key;
        QxStatus st = AuditKey::load(dir.file("config/audit.key"), key);
        if (st != QX_OK) return st;
        PayloadCipher cipher;
        EXPECT_EQ(QX_OK, cipher.init(std::span<const std::uint8_t>(key.data(), kAuditKeySize)));
        std::string b;
        // An unreadable file counts as QX_ENOENT. Otherwise the decode status is returned, so a
        // test can tell a damaged record from a missing file.
        if (!qx::read_file(path, b)) return QX_ENOENT;
        return decode_retry_file(bytes_of(b), 52, cipher, out);
    }

    // Collects the text of every trace until the handler is removed.
    static int capture_traces(std::vector<std::string>& out)
    {
        TraceHandler h;
        h.callback = [&out](const TraceMessage& m) {
            out.push_back(m.text);
            return 0;
        };
        // The returned id is what the test passes to remove() to stop collecting.
        return TraceRegistry::instance().add(std::move(h));
    }

    // Moves the clock to the next due event and runs it; false when none is queued.
    bool run_next(RetryScheduler& s, std::string_view company, std::string_view nsu, std::string_view date)
    {
        // Returns false once nothing is queued for the key, so a loop over run_next stops when the
        // attempts run out or the retry ends.
        qx::TimePoint due;
        if (!s.due_time(company, nsu, date, due)) return false;
        // Checks that nothing runs one second before the due time and exactly one event runs at
        // it. For a due time of t0+3600, that means nothing at 3599 and one event at 3600.
        clock.set(due - seconds(1));
        EXPECT_EQ(s.run_due_now(), 0u) << "ran a second early";
        clock.set(due);
        EXPECT_EQ(s.run_due_now(), 1u);
        return true;
    }
};

// Failed start-up calls must leave the object usable: after a null callback is refused, a valid
// initialize() still succeeds once.
TEST_F(RetrySchedulerTest, InitializeRefusesBadArgumentsAndCreatesItsDirectories)
{
    // Module number 0 is refused even through the framework entry point.
    RetryScheduler zero(clock, 0, {dir.path(), false});
    EXPECT_EQ(QX_SchedulerInicializa(zero, callback(), 0), QX_EINVAL);
    RetryScheduler s(clock, 52, {dir.path(), false});
    // prepare() refuses work until initialize() has succeeded.
    EXPECT_EQ(s.prepare("EMP00001", "123456", "0131", {}, 30, false), QX_EINVAL) << "before start-up";
    EXPECT_EQ(s.initialize(nullptr, 0), QX_EINVAL);
    ASSERT_EQ(QX_SchedulerInicializa(s, callback(), 0), QX_OK);
    EXPECT_EQ(s.initialize(callback(), 0), QX_EALREADY);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("tmp/052/retry/pend")));
    // Start-up created the installation key file at 32 bytes; it did not exist before.
    EXPECT_EQ(std::filesystem::file_size(dir.file("config/audit.key")), 32u);
}

// Which second after the prepare each attempt falls due.
TEST_F(RetrySchedulerTest, AttemptsFallDueByTheDelayRule)
{
    struct Case {
        const char* ini;
        int first_delay;
        std::vector<long long> due;
    };
    // Traced case by case: with defaults (3 attempts, 3600 s pause, 1 cycle) the first attempt
    // waits the full pause, then comes one short delay per attempt: 3600, 3630, 3660. With 3
    // attempts, 60 min and 2 cycles, the second cycle starts one pause after the last attempt:
    // 3690+3600 = 7290. A first delay of 90 is held to 60: 60, 120.
    const Case cases[] = {
        {"", 30, {3600, 3630, 3660}},
        {"[52]\nNumTentativas=1\nNumMin=1\nNumCiclos=3\n", 30, {60, 120, 180}},
        {"[52]\nNumTentativas=2\nNumMin=1\nNumCiclos=2\n", 30, {60, 90, 150, 180}},
        {"[52]\nNumTentativas=3\nNumMin=60\nNumCiclos=2\n", 45, {3600, 3645, 3690, 7290, 7335, 7380}},
        {"[52]\nNumTentativas=2\nNumMin=1\n", 90, {60, 120}},
    };
    // Each case starts from t0 with a new scheduler, so files left by the previous case are
    // reloaded. Each case ends with its retry finished and not queued.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        write_parameters(c.ini);
        clock.set(t0);
        calls.clear();
        auto s = make();
        ASSERT_EQ(QX_SchedulerRetryPrepare(*s, "EMP00001", "123456", "0131", {}, c.first_delay, false), QX_OK);
        // Each pass moves the clock to the next due time and checks it to the second.
        while (run_next(*s, "EMP00001", "123456", "0131")) {
        }
        std::vector<long long> at;
        for (const Call& call : calls) at.push_back(call.at);
        EXPECT_EQ(at, c.due);
        EXPECT_EQ(s->queued(), 0u);
        // Attempts ran out: the file stays, saying so, until it is given up.
        RetryRecord rec;
        // The finished retry's file stays on disk with remaining 0 and is listed by
        // finished_keys() until abandon() is called.
        ASSERT_EQ(stored(retry_file("EMP00001_123456_0131.mr"), rec), QX_OK);
        EXPECT_EQ(rec.remaining, 0);
        ASSERT_EQ(s->finished_keys().size(), 1u);
        EXPECT_EQ(s->finished_keys()[0].nsu, "123456");
    }
}

// The first attempt runs at 3600 s with 3 remaining. What happens next depends only on the
// callback's return value.
TEST_F(RetrySchedulerTest, CallbackResultDecidesTheNextStep)
{
    struct Case {
        int result;
        bool file_kept;
        int remaining_after;
        long long next_due;  // seconds after the attempt; -1: nothing queued
    };
    // 0 counts the attempt (3 to 2) and the next one is a short delay away (30 s). QX_CONTINUE
    // keeps 3 and waits a full pause (3600 s). Any other value, positive or negative, deletes the
    // file and queues nothing.
    const Case cases[] = {
        {0, true, 2, 30},
        {QX_CONTINUE, true, 3, 3600},
        {QX_FINISHED, false, 0, -1},
        {1, false, 0, -1},
        {-1, false, 0, -1},
    };
    const std::string name = "EMP00001_123456_0131.mr";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        clock.set(t0);
        calls.clear();
        result = c.result;
        auto s = make();
        ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", bytes_of("abc"), 30, false), QX_OK);
        clock.advance(seconds(3600));
        ASSERT_EQ(s->run_due_now(), 1u);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].company, "EMP00001");
        EXPECT_EQ(calls[0].nsu, "123456");
        EXPECT_EQ(calls[0].date, "0131");
        EXPECT_EQ(calls[0].payload, "abc");
        EXPECT_EQ(calls[0].remaining, 3);
        // The callback sees an 11-byte buffer although 10 was requested at start-up.
        EXPECT_EQ(calls[0].work_size, 11u);
        EXPECT_EQ(qx::path_exists(retry_file(name)), c.file_kept);
        if (c.file_kept) {
            RetryRecord rec;
            ASSERT_EQ(stored(retry_file(name), rec), QX_OK);
            EXPECT_EQ(rec.remaining, c.remaining_after);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.payload.data()), rec.payload.size()), "abc");
        }
        qx::TimePoint due;
        EXPECT_EQ(s->due_time("EMP00001", "123456", "0131", due), c.next_due >= 0);
        if (c.next_due >= 0) EXPECT_EQ(due, clock.now() + seconds(c.next_due));
        // The work buffer is wiped between calls.
        if (c.next_due >= 0) {
            // Runs the rescheduled attempt to see whether the 0xAA written by the first call was
            // wiped before this one.
            clock.set(due);
            ASSERT_EQ(s->run_due_now(), 1u);
            EXPECT_TRUE(calls.back().work_was_zero);
        }
    }
}

// Re-registering a key after one attempt starts it over: the count goes back to 3, the payload is
// replaced, and the due time is one full pause from the new prepare.
TEST_F(RetrySchedulerTest, PrepareWritesTheFileAndReplacesAnEarlierRegistration)
{
    auto s = make();
    const std::string name = "EMP00001_123456_0131.mr";
    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", {}, 30, false), QX_OK);
    qx::TimePoint first;
    ASSERT_TRUE(s->due_time("EMP00001", "123456", "0131", first));
    // The first attempt of a new registration waits a full pause, not the first delay.
    EXPECT_EQ(first, t0 + seconds(3600));
    clock.advance(seconds(3600));
    ASSERT_EQ(s->run_due_now(), 1u);  // remaining now 2 on disk

    clock.advance(seconds(10));
    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", bytes_of("new"), 30, false), QX_OK);
    EXPECT_EQ(s->queued(), 1u);
    qx::TimePoint due;
    ASSERT_TRUE(s->due_time("EMP00001", "123456", "0131", due));
    EXPECT_EQ(due, clock.now() + seconds(3600));
    RetryRecord rec;
    ASSERT_EQ(stored(retry_file(name), rec), QX_OK);
    // Back to the full 3 attempts, although the earlier registration had used one of them.
    EXPECT_EQ(rec.remaining, 3);
    EXPECT_EQ(rec.payload.size(), 3u);

    // Unusable keys and oversized payloads leave nothing behind.
    EXPECT_EQ(s->prepare("EMP/0001", "123456", "0131", {}, 30, false), QX_EINVAL);
    // One byte over the limit, so the size check is exercised and not the key check.
    std::vector<std::uint8_t> big(kMaxPayload + 1);
    EXPECT_EQ(s->prepare("EMP00002", "123456", "0131", big, 30, false), QX_EMSGSIZE);
    EXPECT_FALSE(qx::path_exists(retry_file("EMP00002_123456_0131.mr")));
    EXPECT_EQ(s->queued(), 1u);
}

// A pending registration is stored but not scheduled. Cancelling it removes it from the pending
// directory.
TEST_F(RetrySchedulerTest, PendingRegistrationIsKeptButNotScheduled)
{
    auto s = make();
    const std::string name = "EMP00001_123456_0131.mr";
    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", {}, 30, false), QX_OK);
    // Registering the same key as pending replaces the scheduled one: its event is withdrawn and
    // its file moves to pend.
    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", {}, 30, true), QX_OK);
    EXPECT_EQ(s->queued(), 0u);
    EXPECT_TRUE(qx::path_exists(pending_file(name)));
    // The scheduled copy is gone, so at most one file exists per transaction.
    EXPECT_FALSE(qx::path_exists(retry_file(name))) << "one file per transaction";
    clock.advance(seconds(100000));
    EXPECT_EQ(s->run_due_now(), 0u);
    EXPECT_EQ(s->cancel("EMP00001", "123456", "0131"), QX_OK);
    EXPECT_FALSE(qx::path_exists(pending_file(name)));
}

// The parameters are clamped at start-up, and each registration then limits the pause further in
// its record.
TEST_F(RetrySchedulerTest, RetryLimitsThePauseTakenAtStartUp)
{
    write_parameters("[52]\nNumMin=2000\nNumCiclos=100\n");
    auto s = make();
    RetryParameters p = s->parameters();
    // NumMin=2000 is 120000 s, held to 86400. Cycles are then limited to 259200 / 86400 = 3, down
    // from 100.
    EXPECT_EQ(p.pause_seconds, 86400);
    EXPECT_EQ(p.cycles, 3);
    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", {}, 30, false), QX_OK);
    RetryRecord rec;
    ASSERT_EQ(stored(retry_file("EMP00001_123456_0131.mr"), rec), QX_OK);
    // The record's pause is held to 14400 s. Cycles stay at 3 (the limit 259200 / 14400 = 18 does
    // not cut them), so remaining = 3 attempts × 3 cycles = 9.
    EXPECT_EQ(rec.pause, 14400);
    EXPECT_EQ(rec.remaining, 9);
}

// Cancelling one key leaves the other key's file and event alone. Cancelling a key that does not
// exist succeeds, while an unusable key is refused.
TEST_F(RetrySchedulerTest, CancelRemovesEventAndFile)
{
    auto s = make();
    const std::string name = "EMP00001_123456_0131.mr";
    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", {}, 30, false), QX_OK);
    ASSERT_EQ(s->prepare("EMP00001", "654321", "0131", {}, 30, false), QX_OK);
    EXPECT_EQ(QX_SchedulerRetryCancel(*s, "EMP00001", "123456", "0131"), QX_OK);
    EXPECT_FALSE(qx::path_exists(retry_file(name)));
    EXPECT_EQ(s->queued(), 1u);
    EXPECT_TRUE(qx::path_exists(retry_file("EMP00001_654321_0131.mr")));
    EXPECT_EQ(s->cancel("EMP00001", "123456", "0131"), QX_OK) << "nothing left to cancel";
    // A key with no file and no event also returns QX_OK.
    EXPECT_EQ(s->cancel("NOFILE01", "000001", "0101"), QX_OK);
    // An NSU with a letter in it is refused.
    EXPECT_EQ(s->cancel("EMP00001", "12x456", "0131"), QX_EINVAL);

    clock.advance(seconds(3600));
    EXPECT_EQ(s->run_due_now(), 1u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].nsu, "654321");
}

// The host's answer may arrive while the attempt for the same transaction is
// being made; the answer wins.
TEST_F(RetrySchedulerTest, CancelOrPrepareDuringTheAttemptWins)
{
    // The callback of the first attempt itself calls cancel() or prepare(); the scheduler's work
    // after that attempt must not override what the callback did.
    const std::string name = "EMP00001_123456_0131.mr";
    auto s = make();
    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", {}, 30, false), QX_OK);
    // Cancelling inside the callback: after it returns, the attempt neither writes the file back
    // nor reschedules it.
    during_call = [&] { EXPECT_EQ(s->cancel("EMP00001", "123456", "0131"), QX_OK); };
    clock.advance(seconds(3600));
    ASSERT_EQ(s->run_due_now(), 1u);
    EXPECT_FALSE(qx::path_exists(retry_file(name)));
    EXPECT_EQ(s->queued(), 0u);

    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", {}, 30, false), QX_OK);
    // Re-registering inside the callback: the new record (2-byte payload, 3 remaining, due a full
    // pause later) is kept and the running attempt is not counted against it.
    during_call = [&] { EXPECT_EQ(s->prepare("EMP00001", "123456", "0131", bytes_of("xy"), 30, false), QX_OK); };
    clock.advance(seconds(3600));
    ASSERT_EQ(s->run_due_now(), 1u);
    RetryRecord rec;
    ASSERT_EQ(stored(retry_file(name), rec), QX_OK);
    EXPECT_EQ(rec.remaining, 3);
    EXPECT_EQ(rec.payload.size(), 2u);
    qx::TimePoint due;
    ASSERT_TRUE(s->due_time("EMP00001", "123456", "0131", due));
    EXPECT_EQ(due, clock.now() + seconds(3600));
}

// The first block leaves four valid files, each with 2 remaining, and ends that scheduler.
// Damaged, unnamed and special files are then planted before a second start.
TEST_F(RetrySchedulerTest, RestartReloadsGoodFilesAndSetsDamagedOnesAsideForTheOwnerToTell)
{
    {
        auto s = make();
        ASSERT_EQ(s->prepare("EMP00001", "000001", "0131", bytes_of("p1"), 30, false), QX_OK);
        ASSERT_EQ(s->prepare("EMP00001", "000002", "0131", {}, 30, false), QX_OK);
        ASSERT_EQ(s->prepare("AB", "3", "0201", {}, 30, false), QX_OK);
        ASSERT_EQ(s->prepare("EMP00002", "000004", "0131", {}, 30, false), QX_OK);
        clock.advance(seconds(3600));
        result = 0;
        // All four are due at once, since they were registered at the same time with the same
        // parameters.
        ASSERT_EQ(s->run_due_now(), 4u);  // every file now says 2 remaining
    }
    std::string good;
    ASSERT_TRUE(qx::read_file(retry_file("EMP00002_000004_0131.mr"), good));
    // Deleting the file leaves its witness behind, so the next start reports this retry as
    // deleted.
    std::filesystem::remove(retry_file("EMP00002_000004_0131.mr"));
    std::string bad_digest = good;
    bad_digest.back() ^= 1;
    std::string flipped = good;
    // Corrupts eight bytes inside the file, not at its end, so this differs from the bad_digest
    // case.
    for (std::size_t k = 20; k < 28; ++k) flipped[k] = static_cast<char>(~flipped[k]);
    std::string junk = good;
    std::fill(junk.begin(), junk.begin() + 64, 'j');
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"EMP00003_000005_0131.mr", bad_digest},
        {"EMP00003_000006_0131.mr", good.substr(0, good.size() / 2)},   // cut in half
        {"EMP00003_000007_0131.mr", good},                              // a valid record under another name
        {"EMP00003_000008_0131.mr", ""},                                // emptied
        {"EMP00003_000009_0131.mr", std::string(good.size(), '\0')},   // zeroed
        {"EMP00003_000010_0131.mr", flipped},                           // 8 bytes flipped
        {"EMP00003_000011_0131.mr", junk},                              // first 64 bytes junk
    };
    for (const auto& [n, b] : damaged) dir.write("tmp/052/retry/" + n, b);
    // A file set aside earlier under the same name is never replaced.
    dir.write("tmp/052/retry/rejeitados/EMP00003_000005_0131.mr", "earlier");
    // Names that form no transaction's key, and a FIFO that must not make
    // the start-up wait.
    dir.write("tmp/052/retry/junk.mr", good);
    dir.write("tmp/052/retry/EMP 0003_0000x1_0131.mr", good);
    // A FIFO opened for reading could block, so a start-up that tried to read it would hang here.
    ASSERT_EQ(::mkfifo(retry_file("EMP00003_000012_0131.mr").c_str(), 0600), 0);

    std::vector<std::string> audit;
    const int handler = capture_traces(audit);
    // Loaded retries take their next due time from the restart time, not from the time they were
    // written.
    clock.advance(seconds(500));
    const qx::TimePoint restart = clock.now();
    calls.clear();
    auto s = make();
    TraceRegistry::instance().remove(handler);
    // Only the three intact files are scheduled again: 000001, 000002 and AB 3.
    EXPECT_EQ(s->queued(), 3u);
    for (const auto& [name, b] : damaged) {
        const std::string n = name;
        SCOPED_TRACE(n);
        EXPECT_FALSE(std::filesystem::exists(retry_file(n)));
        // The earlier "rejeitados/EMP00003_000005_0131.mr" is kept, so the new copy gets the
        // suffix ".1". Every set-aside file keeps its exact bytes.
        const std::string aside = n == "EMP00003_000005_0131.mr" ? "rejeitados/" + n + ".1" : "rejeitados/" + n;
        EXPECT_EQ(dir.read("tmp/052/retry/" + aside), b);
    }
    // Each one whose name forms a key goes to the owner, who names the
    // transaction to the operator; the others are told by the scheduler.
    std::vector<std::string> lost;
    for (const auto& l : s->take_lost()) {
        if (l.nsu == "000004") {
            // The file taken away above: deleted while no scheduler ran.
            EXPECT_EQ(l.reason, "retentativa apagada");
            lost.push_back(l.nsu);
            continue;
        }
        EXPECT_EQ(l.reason.rfind("retentativa danificada, QX_", 0), 0u) << l.reason;
        EXPECT_NE(l.kept_at.find("/rejeitados/" + l.company + "_" + l.nsu + "_" + l.date + ".mr"), std::string::npos);
        lost.push_back(l.nsu);
    }
    // Damaged files are reported in name order, 000005 to 000012 including the FIFO, and the
    // deleted 000004 comes last.
    EXPECT_EQ(lost, (std::vector<std::string>{"000005", "000006", "000007", "000008", "000009", "000010", "000011",
                                              "000012", "000004"}));
    EXPECT_TRUE(s->take_lost().empty());
    // Names that form no key cannot be reported through take_lost(). Each is set aside and the
    // scheduler itself writes exactly one audit message about it.
    for (const char* n : {"junk.mr", "EMP 0003_0000x1_0131.mr"}) {
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("tmp/052/retry/rejeitados/") + n))) << n;
        const auto told = std::count_if(audit.begin(), audit.end(), [&](const std::string& t) {
            return t.find("Arquivo de retentativa danificado") == 0 && t.find(std::string("'") + n + "' movido para '") != t.npos &&
                   t.find("faca-o manualmente") != t.npos;
        });
        EXPECT_EQ(told, 1) << n << ::testing::PrintToString(audit);
    }
    EXPECT_EQ(dir.read("tmp/052/retry/rejeitados/EMP00003_000005_0131.mr"), "earlier");
    qx::TimePoint due;
    ASSERT_TRUE(s->due_time("AB", "3", "0201", due));
    // With 2 of 3 attempts left, the next one is a short delay (30 s) away, not a full pause.
    EXPECT_EQ(due, restart + seconds(30)) << "2 of 3 left: within the cycle, from the load time";

    clock.advance(seconds(30));
    // All three reloaded retries run together, and payloads such as "p1" survive the restart.
    ASSERT_EQ(s->run_due_now(), 3u);
    ASSERT_EQ(calls.size(), 3u);
    for (const Call& c : calls) {
        EXPECT_EQ(c.remaining, 2);
        if (c.nsu == "000001") EXPECT_EQ(c.payload, "p1");
    }
}

// The module's retry action finds that the log record is not the sale the
// retry was registered for: it sets the retry aside from the callback; the
// file is kept in the side folder, nothing is rescheduled or deleted.
TEST_F(RetrySchedulerTest, RetryOfAnotherSaleIsSetAsideFromTheCallback)
{
    // The sale mark is built from an identifier string and stored with the retry. The callback
    // would find it in record.sale.
    auto s = make();
    const std::string id = "T0000001 0131 101500 000000001500";
    const SaleMark mark = sale_mark_of(bytes_of(id));
    ASSERT_EQ(s->prepare("EMP00001", "000001", "0131", {}, 30, false, mark), QX_OK);
    // The second retry is registered 60 s later, so it falls due later and run_next runs only the
    // first.
    clock.advance(seconds(60));
    ASSERT_EQ(s->prepare("EMP00001", "000002", "0131", {}, 30, false), QX_OK);

    std::vector<std::string> audit;
    const int handler = capture_traces(audit);
    RetryScheduler* sched = s.get();
    // Only the attempt for 000001 is set aside from inside the callback. The callback still
    // returns 0, and that must not count the attempt.
    during_call = [&] {
        if (calls.back().nsu != "000001") return;
        EXPECT_EQ(sched->set_aside("EMP00001", "000001", "0131", "o registro do log e de outra venda"), QX_OK);
    };
    result = 0;
    ASSERT_TRUE(run_next(*s, "EMP00001", "000001", "0131"));
    TraceRegistry::instance().remove(handler);

    EXPECT_FALSE(std::filesystem::exists(retry_file("EMP00001_000001_0131.mr")));
    RetryRecord kept;
    ASSERT_EQ(stored(dir.file("tmp/052/retry/rejeitados/EMP00001_000001_0131.mr"), kept), QX_OK);
    ASSERT_TRUE(kept.sale.has_value());
    EXPECT_EQ(*kept.sale, mark);
    // Still 3 remaining: set_aside() during the attempt stops the count and the rewrite.
    EXPECT_EQ(kept.remaining, 3);   // the attempt was not counted
    qx::TimePoint due;
    EXPECT_FALSE(s->due_time("EMP00001", "000001", "0131", due));
    EXPECT_TRUE(s->due_time("EMP00001", "000002", "0131", due));   // the other one goes on
    const std::string told =
        "Retentativa posta de lado: empresa EMP00001, NSU 000001, data 0131: o registro do log e de outra venda. "
        "Nada foi enviado ao autorizador; o arquivo foi movido para '" +
        dir.file("tmp/052/retry/rejeitados/EMP00001_000001_0131.mr") +
        "'. Confira a transacao e, se o estorno ainda for devido, faca-o manualmente.";
    EXPECT_EQ(std::count(audit.begin(), audit.end(), told), 1) << ::testing::PrintToString(audit);
    // Nothing left to set aside: said so, nothing moved.
    EXPECT_EQ(s->set_aside("EMP00001", "000001", "0131", "x"), QX_ENOENT);
    EXPECT_EQ(s->set_aside("EMP/0001", "000001", "0131", "x"), QX_EINVAL);
}

TEST_F(RetrySchedulerTest, FinishedRecordFoundAtStartUpWaitsToBeGivenUp)
{
    { make(); }
    // The make() above created the installation key. The test then writes its own finished record
    // (remaining 0) with that key, as a finished retry left by an earlier run.
    AuditKey key;
    ASSERT_EQ(AuditKey::load(dir.file("config/audit.key"), key), QX_OK);
    PayloadCipher cipher;
    ASSERT_EQ(cipher.init(std::span<const std::uint8_t>(key.data(), kAuditKeySize)), QX_OK);
    RetryRecord r;
    ASSERT_EQ(set_key(r, "EMP00001", "123456", "0131"), QX_OK);
    r.short_delay = 30;
    r.pause = 3600;
    r.attempts_per_cycle = 3;
    r.remaining = 0;
    std::string b;
    ASSERT_EQ(encode_retry_file(r, 52, cipher, b), QX_OK);
    dir.write("tmp/052/retry/EMP00001_123456_0131.mr", b);
    // One given up on an earlier day and one today, kept from earlier runs.
    dir.write("tmp/052/retry/abandonados/EMP00002_000001_0130.mr", b);
    dir.write("tmp/052/retry/abandonados/EMP00001_000002_0131.mr", b);
    const std::int64_t now_s = std::chrono::duration_cast<seconds>(clock.now().time_since_epoch()).count();
    // Sets the modification times of the abandoned files to one day and one minute before the
    // clock's now. abandoned_since() counts these times for files found at start-up.
    for (const auto& [name, age] : {std::pair{"EMP00002_000001_0130.mr", 86400}, std::pair{"EMP00001_000002_0131.mr", 60}}) {
        const timespec times[2] = {{now_s - age, 0}, {now_s - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(std::string("tmp/052/retry/abandonados/") + name).c_str(), times, 0), 0);
    }
    auto s = make();
    EXPECT_EQ(s->queued(), 0u);
    EXPECT_TRUE(qx::path_exists(retry_file("EMP00001_123456_0131.mr"))) << "kept for the owner to give up";
    ASSERT_EQ(s->finished_keys().size(), 1u);
    // Only the file aged 60 s falls within the last hour; the one aged 86400 s does not.
    EXPECT_EQ((std::map<std::string, std::uint64_t>{{"EMP00001", 1}}), s->abandoned_since(now_s - 3600));
    EXPECT_TRUE(s->abandoned_here().empty()) << "files of earlier runs are not given up by this one";

    std::string kept;
    ASSERT_EQ(s->abandon("EMP00001", "123456", "0131", kept), QX_OK);
    EXPECT_EQ(kept, dir.file("tmp/052/retry/abandonados/EMP00001_123456_0131.mr"));
    EXPECT_FALSE(qx::path_exists(retry_file("EMP00001_123456_0131.mr")));
    RetryRecord rec;
    ASSERT_EQ(stored(kept, rec), QX_OK);
    EXPECT_EQ(rec.remaining, 0) << "the file says its attempts ran out";
    EXPECT_TRUE(s->finished_keys().empty());
    // Now 2: the file found at start-up plus the one abandoned here, both at or after the cutoff.
    EXPECT_EQ((std::map<std::string, std::uint64_t>{{"EMP00001", 2}}), s->abandoned_since(now_s - 3600));
    EXPECT_EQ(s->abandon("EMP00001", "123456", "0131", kept), QX_ENOENT) << "given up once";
    EXPECT_EQ((std::map<std::string, std::uint64_t>{{"EMP00001", 1}}), s->abandoned_here());
    // Not reloaded: an abandoned retry is the operator's now.
    s.reset();
    s = make();
    EXPECT_EQ(s->queued(), 0u);
    EXPECT_TRUE(s->finished_keys().empty());
}

// A retry file deleted while its retry is queued: nothing is sent, the retry
// is not written back, and the owner hears of it. A finished retry that the
// host acknowledges after all is cancelled like any other.
TEST_F(RetrySchedulerTest, DeletedFileEndsItsRetryAndFinishedOnesCanBeCancelled)
{
    // One attempt per cycle with a 60 s pause, so each retry here finishes after its single
    // attempt at 60 s.
    write_parameters("[52]\nNumTentativas=1\nNumMin=1\n");
    auto s = make();
    // Looked for before it falls due: ended at once.
    ASSERT_EQ(s->prepare("EMP00001", "000009", "0131", {}, 30, false), QX_OK);
    std::filesystem::remove(retry_file("EMP00001_000009_0131.mr"));
    // drop_deleted() checks files before they fall due: the retry ends, is reported once, and a
    // second check finds nothing.
    EXPECT_EQ(s->drop_deleted(), 1u);
    EXPECT_EQ(s->queued(), 0u);
    ASSERT_EQ(s->take_lost().size(), 1u);
    EXPECT_EQ(s->drop_deleted(), 0u);

    ASSERT_EQ(s->prepare("EMP00001", "000001", "0131", {}, 30, false), QX_OK);
    ASSERT_EQ(s->prepare("EMP00001", "000002", "0131", {}, 30, false), QX_OK);
    std::filesystem::remove(retry_file("EMP00001_000001_0131.mr"));
    clock.advance(seconds(60));
    result = 0;
    // Both events run, but the callback is called only for the one whose file still exists.
    ASSERT_EQ(s->run_due_now(), 2u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].nsu, "000002");
    EXPECT_FALSE(qx::path_exists(retry_file("EMP00001_000001_0131.mr"))) << "not written back";
    const auto lost = s->take_lost();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].company + lost[0].nsu + lost[0].date, "EMP000010000010131");
    EXPECT_EQ(lost[0].reason, "retentativa apagada");
    EXPECT_TRUE(lost[0].kept_at.empty());

    // 000002 used its only attempt and now waits to be abandoned. A cancel() removes it like any
    // other registration, so abandon() then finds nothing.
    ASSERT_EQ(s->finished_keys().size(), 1u);
    EXPECT_EQ(s->cancel("EMP00001", "000002", "0131"), QX_OK);
    EXPECT_TRUE(s->finished_keys().empty());
    EXPECT_FALSE(qx::path_exists(retry_file("EMP00001_000002_0131.mr")));
    std::string kept;
    EXPECT_EQ(s->abandon("EMP00001", "000002", "0131", kept), QX_ENOENT);

    // Deleted while no process runs: the next start names it; what the
    // scheduler ended itself (cancelled, lost, given up) is not named again.
    ASSERT_EQ(s->prepare("EMP00001", "000003", "0131", {}, 30, false), QX_OK);
    ASSERT_EQ(s->prepare("EMP00001", "000004", "0131", {}, 30, true), QX_OK);
    ASSERT_EQ(s->prepare("EMP00001", "000005", "0131", {}, 30, false), QX_OK);
    s.reset();
    // These deletions happen while no scheduler runs. Only the witnesses left in "devidos" can
    // show they were registered.
    std::filesystem::remove(retry_file("EMP00001_000003_0131.mr"));
    std::filesystem::remove(pending_file("EMP00001_000004_0131.mr"));
    s = make();
    std::vector<std::string> named;
    for (const auto& l : s->take_lost()) named.push_back(l.nsu + " " + l.reason);
    // A deleted pending file is reported too. 000005 is intact, and retries ended by the scheduler
    // earlier (cancelled, lost, given up) are not reported again.
    EXPECT_EQ(named, (std::vector<std::string>{"000003 retentativa apagada", "000004 retentativa apagada"}));
    s.reset();
    s = make();
    EXPECT_TRUE(s->take_lost().empty()) << "named once";
    // The witnesses of the reported retries were removed at the previous start, so only the intact
    // 000005 remains, queued.
    EXPECT_EQ(s->queued(), 1u);
}

// The worker sleeps until the earliest due time. After the test moves the clock, wake() makes it
// read the clock again.
TEST_F(RetrySchedulerTest, WorkerRunsDueEventsWhenWokenAndStopsCleanly)
{
    std::mutex m;
    std::condition_variable cv;
    int seen = 0;
    // The callback signals the test through its own mutex and condition variable, because it runs
    // on the worker thread.
    auto s = std::make_unique<RetryScheduler>(clock, 52, RetrySchedulerOptions{dir.path(), true});
    ASSERT_EQ(s->initialize(
                  [&](std::span<const std::uint8_t>, const RetryRecord&, std::string_view, std::string_view, int,
                      std::span<std::uint8_t>) {
                      std::lock_guard lk(m);
                      ++seen;
                      cv.notify_all();
                      return 0;
                  },
                  0),
              QX_OK);
    ASSERT_EQ(s->prepare("EMP00001", "123456", "0131", {}, 30, false), QX_OK);
    clock.advance(seconds(3599));
    s->wake();
    {
        std::unique_lock lk(m);
        // At 3599 s nothing is due. The 200 ms wait shows that the worker does not run the event
        // early.
        EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return seen > 0; })) << "not yet due";
    }
    clock.advance(seconds(1));
    s->wake();
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen > 0; }));
    }
    // stop() returns only after the running attempt is counted, so the file already shows 2
    // remaining.
    s->stop();  // waits for the attempt to be counted
    EXPECT_EQ(seen, 1);
    RetryRecord rec;
    ASSERT_EQ(stored(retry_file("EMP00001_123456_0131.mr"), rec), QX_OK);
    EXPECT_EQ(rec.remaining, 2);
    s.reset();
    // Stopping drops the queued event but leaves its file, so the next start loads it again.
    EXPECT_TRUE(qx::path_exists(retry_file("EMP00001_123456_0131.mr"))) << "kept for the next start";
}

}  // namespace
}  // namespace taq::retry
