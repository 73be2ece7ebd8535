/*
 * Gathers the module's state into a ModuleStatus and writes it to the status file. collect()
 * copies the company slots and the host timeout figures under the module lock. Once the lock is
 * released it adds the day tally's figures, the retry scheduler's owed and abandoned reversals,
 * the host link alarm and the disk watch. A company seen only in the tally, the host figures or
 * the retry keys gets an entry of its own, and the list is sorted by code. beat() and stopped()
 * both go through write(), which reports each distinct failure once.
 */
#include "status/status_reporter.h"

#include "core/version.h"
#include "rot_arqs/trace.h"
#include "status/link_watch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace taq::status {

// The disk watch looks at the working directory against the configured minimum. started_ is read
// once, here, so every file of this run carries the same start time.
StatusReporter::StatusReporter(Module& m, ReporterParts parts)
    : m_(m), parts_(std::move(parts)), disk_(".", parts_.disk_min), started_(m.env.clock.seconds())
{
}

namespace {

// The company's entry of s, added when it has none yet.
CompanyStatus& company_of(ModuleStatus& s, const std::string& code)
{
    // A linear search by code. A reference it returns is good only until the next call adds an
    // entry, because push_back may move the vector.
    auto it = std::find_if(s.companies.begin(), s.companies.end(), [&](const CompanyStatus& c) { return c.code == code; });
    if (it != s.companies.end()) return *it;
    s.companies.push_back({});
    s.companies.back().code = code;
    return s.companies.back();
}

}  // namespace

ModuleStatus StatusReporter::collect()
{
    ModuleStatus s;
    const std::int64_t now = m_.env.clock.seconds();
    s.pid = static_cast<std::int64_t>(::getpid());
    s.started = started_;
    s.beat = now;
    s.module_version = kModuleVersion;
    s.build = parts_.build;
    // The requests that wait for a silent host are the alarm's evidence.
    const std::int64_t last_answer = parts_.link != nullptr ? parts_.link->snapshot().last_answer : 0;
    WaitingForHost waiting;
    std::map<std::string, TimeoutTable::HostFigures> host;
    {
        // Only what belongs to the module is copied under the lock. The tally, the retry
        // scheduler, the link and the disk are read after the lock is released.
        std::lock_guard g(m_.lock);
        s.host_waiting = m_.timeouts.size();
        host = m_.timeouts.figures();
        if (parts_.link != nullptr) waiting = waiting_for_host(m_, last_answer);
        for (std::size_t i = 0; i < m_.companies.size(); ++i) {
            const CompanySlot& slot = m_.companies.at(i);
            CompanyStatus c;
            c.code = slot.code;
            c.state = slot.state;
            c.open = slot.state == kCompanyOpen;
            c.tables = slot.tables ? slot.tables->table_version : std::string();
            c.load_state = slot.load_state;
            s.companies.push_back(std::move(c));
        }
    }
    // open_since_ keeps the beat at which each company was first seen open. try_emplace leaves an
    // existing time alone, and a company seen closed is erased, so its next opening starts a new
    // time. Open at beats 100 and 101, closed at 102, open at 105: open_since reads 100, 100, 0,
    // 105.
    for (CompanyStatus& c : s.companies) {
        if (!c.open) {
            open_since_.erase(c.code);
            continue;
        }
        c.open_since = open_since_.try_emplace(c.code, now).first->second;
    }
    // The day's figures, also of companies the module has not opened since
    // it started.
    for (const auto& [code, f] : parts_.tally.figures()) {
        CompanyStatus& c = company_of(s, code);
        c.today = f.today;
        c.since_start = f.since_start;
        c.unconfirmed = f.unconfirmed;
        c.unconfirmed_oldest = f.unconfirmed_oldest;
        c.host_answer = f.host_answer;
        c.log_refusing = f.log_refusing;
        c.log_error = f.log_error;
    }
    for (const auto& [code, h] : host) {
        CompanyStatus& c = company_of(s, code);
        c.answer_times = h.answers;
        c.reversals_sent = h.reversals_sent;
        c.reversals_acknowledged = h.reversals_acknowledged;
    }
    if (m_.env.retry != nullptr) {
        const std::tm today = m_.env.clock.local();
        // A reversal whose attempts ran out is owed until it is given up.
        std::vector<retry::RetryScheduler::QueuedKey> owed = m_.env.retry->queued_keys();
        for (auto& k : m_.env.retry->finished_keys()) owed.push_back(std::move(k));
        for (const auto& k : owed) {
            CompanyStatus& c = company_of(s, k.company);
            // The tally gives the record's time when it knows it. Otherwise the time is the start
            // of the record's day, built from its date with the time 000000.
            std::int64_t t = parts_.tally.time_of(k.company, k.date, k.nsu);
            if (t == 0) t = record_time(k.date, "000000", today);
            ++c.reversals_owed;
            // reversals_oldest is the smallest known time. 0 means none yet, so a time of 0 is
            // never taken.
            if (t != 0 && (c.reversals_oldest == 0 || t < c.reversals_oldest)) c.reversals_oldest = t;
        }
        char mmdd[8];
        // Month and day as four digits (tm_mon 2 and tm_mday 5 give "0305"). This becomes today's
        // midnight, so abandoned_since counts only today's give-ups.
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", today.tm_mon + 1, today.tm_mday);
        for (const auto& [code, n] : m_.env.retry->abandoned_since(record_time(mmdd, "000000", today)))
            company_of(s, code).reversals_abandoned = n;
        // reversals_given_up comes from abandoned_here with no day bound, unlike
        // reversals_abandoned above.
        for (const auto& [code, n] : m_.env.retry->abandoned_here()) company_of(s, code).reversals_given_up = n;
    }
    // Sorting by code keeps the companies in the same order in the file from beat to beat,
    // whatever order the sources gave them in.
    std::sort(s.companies.begin(), s.companies.end(),
              [](const CompanyStatus& a, const CompanyStatus& b) { return a.code < b.code; });
    // Without a link the host fields keep the ModuleStatus defaults: host_up true and every time
    // and count 0.
    if (parts_.link != nullptr) {
        // The waiting figures gathered under the lock go to the alarm before its snapshot is taken
        // for the file.
        parts_.link->waiting(waiting.count, waiting.oldest, waiting.company, waiting.nsu);
        const HostLinkAlarm::Snapshot l = parts_.link->snapshot();
        s.host_up = l.up;
        s.host_since = l.since;
        s.host_answer = l.last_answer;
        // Any cause other than the two named ones is written as an empty text.
        s.host_lost_cause = l.cause == HostLinkAlarm::Cause::kNoAnswer      ? "no-answer"
                            : l.cause == HostLinkAlarm::Cause::kUndelivered ? "undelivered"
                                                                            : "";
        s.host_lost_company = l.company;
        s.host_lost_nsu = l.nsu;
        s.host_undelivered = l.undelivered;
        s.host_unanswered = l.unanswered;
    }
    if (parts_.frames_waiting) s.frames_waiting = parts_.frames_waiting();
    disk_.check();
    s.disk_free = disk_.free();
    s.disk_min = disk_.minimum();
    s.disk_low = disk_.low();
    return s;
}

void StatusReporter::write(const ModuleStatus& s)
{
    std::string why;
    // On success the remembered error is cleared, so a failure that comes back later is reported
    // again.
    if (replace_file(parts_.path, format_status(s), why)) {
        write_error_.clear();
        return;
    }
    // Told once per cause, not every second.
    if (why == write_error_) return;
    write_error_ = why;
    TQ_TRACE_AUDIT(kModuleContext, "StatusReporter", "Arquivo de estado do modulo nao gravado: " + why);
}

void StatusReporter::beat()
{
    // The watchdog is pinged even when the write failed, since write() reports its own failures
    // and returns nothing.
    write(collect());
    if (parts_.notifier != nullptr) parts_.notifier->beat();
}

void StatusReporter::stopped()
{
    // The final write is marked stopped and sends no watchdog ping.
    ModuleStatus s = collect();
    s.stopped = true;
    write(s);
}

}  // namespace taq::status
