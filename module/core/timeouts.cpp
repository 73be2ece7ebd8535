/*
 * Keeps the requests waiting for the host in a vector of at most 2000 entries, with per-company
 * figures in a map. insert() stamps and appends an entry. find_terminal() and find_nsu() scan from
 * the front and return the index of the first match. answered() has to use that index before
 * remove(), because removal shifts the later entries down and the index then names a different
 * entry.
 */
#include "core/timeouts.h"

namespace taq {

namespace {
// Fixed-width comparison: the stored text and the key are compared over n
// characters, a shorter text counting as padded with zeros.
bool same_field(std::string_view a, std::string_view b, std::size_t n)
{
    // A stored "T1" matches the key "T1" padded with zero bytes, and only the first n characters
    // count, so longer texts that share those characters also match.
    for (std::size_t i = 0; i < n; ++i) {
        char x = i < a.size() ? a[i] : '\0';
        char y = i < b.size() ? b[i] : '\0';
        if (x != y) return false;
    }
    return true;
}
}  // namespace

bool TimeoutTable::insert(TimeoutEntry e)
{
    if (entries_.size() >= kCapacity) return false;
    // The full capacity is reserved once, so later appends do not reallocate.
    if (entries_.capacity() < kCapacity) entries_.reserve(kCapacity);
    if (clock_ != nullptr) e.sent = clock_->now();
    // The company's figures are created the first time they are touched.
    if (e.reversal != 0) ++figures_[e.company].reversals_sent;
    entries_.push_back(std::move(e));
    return true;
}

void TimeoutTable::answered(std::size_t i)
{
    if (i >= entries_.size()) return;
    const TimeoutEntry& e = entries_[i];
    HostFigures& f = figures_[e.company];
    if (e.reversal != 0) ++f.reversals_acknowledged;
    // A zero send time means there was no clock at insert, so no answer time is counted.
    if (clock_ != nullptr && e.sent != qx::TimePoint{})
        f.answers.add(std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - e.sent));
}

std::optional<std::size_t> TimeoutTable::find_terminal(std::string_view terminal, std::string_view company) const
{
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (same_field(entries_[i].terminal, terminal, 8) && same_field(entries_[i].company, company, 8)) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeoutTable::find_nsu(std::string_view nsu, std::string_view establishment) const
{
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (same_field(entries_[i].nsu, nsu, 6) && same_field(entries_[i].establishment, establishment, 15)) return i;
    }
    return std::nullopt;
}

void TimeoutTable::remove(std::size_t index)
{
    if (index < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace taq
