/*
 * Keeps per-company counts of this module's transactions by day and outcome, fed from stored
 * transaction records and read back as figures for status reporting. Each record is tracked under
 * a key of company, MMDD and NSU, so that a record stored again moves its count from its old
 * outcome to its new one instead of being counted twice. All state is guarded by m_. The link
 * callback is made after the lock is released. Until serving() is called, records add only to the
 * day counts, not to since_start, and a timeout sends no no_answer. Days other than today and
 * yesterday are dropped lazily when figures() sees a new date.
 */
#include "status/day_tally.h"

#include "core/codes.h"
#include "core/module.h"
#include "core/txrec.h"
#include "qx_status.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace taq::status {

namespace {

bool digits(std::string_view v, std::size_t n)
{
    if (v.size() != n) return false;
    for (const char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

// The caller must have already checked both characters with digits.
int two(std::string_view v, std::size_t at) { return (v[at] - '0') * 10 + (v[at + 1] - '0'); }

std::string mmdd_of(const std::tm& t)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d", t.tm_mon + 1, t.tm_mday);
    return b;
}

std::string yesterday_of(std::tm t)
{
    // A day of 0 is allowed here, because mktime normalizes it; on the 1st of a month this gives
    // the last day of the month before.
    t.tm_mday -= 1;
    t.tm_hour = 12;  // clear of any change of the clocks
    t.tm_isdst = -1;
    std::mktime(&t);
    return mmdd_of(t);
}

}  // namespace

std::optional<DayOutcome> outcome_of(std::span<const std::uint8_t> main)
{
    if (main.size() < txrec::kSize || txrec::byte(main, txrec::module_number) != kModuleNumber) return std::nullopt;
    const std::uint8_t code = txrec::byte(main, txrec::trn_code);
    // Records whose transaction code opens_company accepts are left out of every count.
    if (opens_company(code)) return std::nullopt;
    // Approval is judged by the response code alone, and it only matters for the statuses that
    // finish a transaction.
    const bool approved = txrec::text(main, txrec::response_code) == "00";
    switch (txrec::byte(main, txrec::status)) {
    case txrec::kStatusPending: return DayOutcome::kPending;
    case txrec::kStatusAwaitingConfirmation: return DayOutcome::kUnconfirmed;
    case txrec::kStatusFinal:
    case txrec::kStatusPendingConfirmed:
    case txrec::kStatus15: return approved ? DayOutcome::kApproved : DayOutcome::kDenied;
    case txrec::kStatusTimedOut: return DayOutcome::kTimedOut;
    case txrec::kStatusUndone:
    case txrec::kStatusPendingUndone: return DayOutcome::kUndone;
    case txrec::kStatusCancelled: return DayOutcome::kCancelled;
    // An unknown status gives no outcome, and in record_stored that removes the record from
    // whatever count it was in.
    default: return std::nullopt;
    }
}

std::int64_t record_time(std::string_view mmdd, std::string_view hhmmss, const std::tm& today,
                         nbibllog::LocalHourCache* cache)
{
    // 0 stands for no usable time, for a malformed date or time and also when the conversion
    // fails.
    if (!digits(mmdd, 4) || !digits(hhmmss, 6)) return 0;
    std::tm t{};
    t.tm_mon = two(mmdd, 0) - 1;
    t.tm_mday = two(mmdd, 2);
    t.tm_hour = two(hhmmss, 0);
    t.tm_min = two(hhmmss, 2);
    t.tm_sec = two(hhmmss, 4);
    // A seconds value of 60 is accepted, which allows for a leap second.
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 60)
        return 0;
    t.tm_year = today.tm_year;
    // MMDD has no year, so a date later than today's is taken to be from last year; on 0105 a
    // record dated 1231 belongs to the year before.
    if (t.tm_mon > today.tm_mon || (t.tm_mon == today.tm_mon && t.tm_mday > today.tm_mday)) t.tm_year -= 1;
    t.tm_isdst = -1;
    std::time_t v = static_cast<std::time_t>(-1);
    // The cache's conversion is used when one is given, otherwise mktime, which fails with -1.
    const bool ok = cache != nullptr ? cache->to_epoch(t, v) : (v = std::mktime(&t)) != static_cast<std::time_t>(-1);
    return ok ? static_cast<std::int64_t>(v) : 0;
}

DayTally::Key DayTally::key(std::string_view company, std::string_view mmdd, std::string_view nsu)
{
    // The layout is 8 company characters, 4 of MMDD, '|' and 6 of NSU, padded with spaces; copy
    // truncates longer values to each field's width.
    Key k;
    k.fill(' ');
    company.copy(k.data(), 8);
    mmdd.copy(k.data() + 8, 4);
    k[12] = '|';
    nsu.copy(k.data() + 13, 6);
    return k;
}

void DayTally::record_stored(std::span<const std::uint8_t> main)
{
    if (main.size() < txrec::kSize || txrec::byte(main, txrec::module_number) != kModuleNumber) return;
    const std::string company(txrec::text(main, txrec::company));
    const std::string mmdd(txrec::text(main, txrec::date));
    const std::string nsu(txrec::text(main, txrec::nsu));
    const std::uint8_t status = txrec::byte(main, txrec::status);
    const std::optional<DayOutcome> outcome = outcome_of(main);
    bool unanswered = false;
    std::int64_t sent = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        const Key k = key(company, mmdd, nsu);
        Entry& e = records_[k];
        Company& c = companies_[company];
        // The time is taken from the first store of a record only, so later stores keep the
        // original time, which is also the key of its unconfirmed entry.
        if (e.time == 0) e.time = record_time(mmdd, txrec::text(main, txrec::time), clock_.local(), &minutes_);
        if (e.outcome != outcome) {
            if (e.outcome) {
                std::uint64_t& n = c.by_day[mmdd][static_cast<std::size_t>(*e.outcome)];
                // The guard stops a count from wrapping below zero.
                if (n > 0) --n;
                if (*e.outcome == DayOutcome::kUnconfirmed) c.unconfirmed.erase({e.time, k});
            }
            if (outcome) {
                ++c.by_day[mmdd][static_cast<std::size_t>(*outcome)];
                // since_start only ever grows, so a record that moves between outcomes while
                // serving is counted under each of them.
                if (serving_) ++c.since_start[static_cast<std::size_t>(*outcome)];
                // The set is ordered by (time, key), so its first element is the oldest
                // unconfirmed record.
                if (*outcome == DayOutcome::kUnconfirmed) c.unconfirmed.insert({e.time, k});
            }
        }
        // Only a record that was pending before this store can mark a host answer or a timeout.
        if (e.status == txrec::kStatusPending) {
            if (status == txrec::kStatusAwaitingConfirmation || status == txrec::kStatusFinal)
                c.host_answer = clock_.seconds();
            unanswered = status == txrec::kStatusTimedOut && serving_;
            sent = e.time;
        }
        e.outcome = outcome;
        e.status = status;
        // Any successful store ends a refusal reported by record_refused.
        c.log_refusing = false;
        c.log_error.clear();
    }
    // The callback is made outside the lock, so link_ is never called while m_ is held.
    if (unanswered && link_ != nullptr) link_->no_answer(company, nsu, sent);
}

void DayTally::record_refused(std::span<const std::uint8_t> main, QxStatus status)
{
    // Only the company is taken from the record, and the refusal is recorded against it with the
    // status name until the next successful store.
    const std::string company(txrec::text(main, txrec::company));
    std::lock_guard<std::mutex> g(m_);
    Company& c = companies_[company];
    c.log_refusing = true;
    c.log_error = std::string(qx_status_name(status));
}

void DayTally::serving()
{
    std::lock_guard<std::mutex> g(m_);
    serving_ = true;
}

// Expects m_ to be held, as it is in figures(). The date sits at key offset 8, so every record,
// day count and unconfirmed entry not dated today or yesterday is dropped.
void DayTally::forget_old_days(const std::tm& now)
{
    const std::string today = mmdd_of(now), yesterday = yesterday_of(now);
    auto old = [&](std::string_view mmdd) { return mmdd != today && mmdd != yesterday; };
    for (auto it = records_.begin(); it != records_.end();) {
        if (old(std::string_view(it->first.data() + 8, 4))) it = records_.erase(it);
        else ++it;
    }
    for (auto& [code, c] : companies_) {
        std::erase_if(c.by_day, [&](const auto& d) { return old(d.first); });
        std::erase_if(c.unconfirmed, [&](const auto& u) { return old(std::string_view(u.second.data() + 8, 4)); });
    }
    today_ = today;
}

std::map<std::string, DayTally::CompanyFigures> DayTally::figures()
{
    const std::tm now = clock_.local();
    std::lock_guard<std::mutex> g(m_);
    // Old days are pruned here only when the local date differs from today_, so the first call of
    // each day does the pruning.
    if (mmdd_of(now) != today_) forget_old_days(now);
    std::map<std::string, CompanyFigures> out;
    for (const auto& [code, c] : companies_) {
        CompanyFigures& f = out[code];
        if (const auto d = c.by_day.find(today_); d != c.by_day.end()) f.today = d->second;
        f.since_start = c.since_start;
        f.unconfirmed = c.unconfirmed.size();
        // The oldest time is 0 when nothing is unconfirmed.
        f.unconfirmed_oldest = c.unconfirmed.empty() ? 0 : c.unconfirmed.begin()->first;
        f.host_answer = c.host_answer;
        f.log_refusing = c.log_refusing;
        f.log_error = c.log_error;
    }
    return out;
}

std::int64_t DayTally::time_of(std::string_view company, std::string_view mmdd, std::string_view nsu)
{
    std::lock_guard<std::mutex> g(m_);
    const auto it = records_.find(key(company, mmdd, nsu));
    // 0 means the record is unknown, or that its time could not be read.
    return it == records_.end() ? 0 : it->second.time;
}

std::string DayTally::company_of_nsu(std::string_view nsu)
{
    std::lock_guard<std::mutex> g(m_);
    // The wanted NSU is padded the same way as the keys so that the two can be compared.
    const Key wanted = key("", "", nsu);
    const std::string_view wanted_nsu(wanted.data() + 13, 6);
    std::vector<std::string> waiting, any;
    for (const auto& [k, e] : records_) {
        // An NSU longer than 6 characters never matches.
        if (std::string_view(k.data() + 13, 6) != wanted_nsu || nsu.size() > 6) continue;
        std::string company(k.data(), 8);
        while (!company.empty() && company.back() == ' ') company.pop_back();
        if (e.status == txrec::kStatusPending) waiting.push_back(company);
        any.push_back(std::move(company));
    }
    // A single pending record with this NSU wins. Failing that, the NSU must belong to exactly one
    // record of any status. Otherwise the result is an empty string.
    if (waiting.size() == 1) return waiting.front();
    return any.size() == 1 ? any.front() : std::string();
}

}  // namespace taq::status
