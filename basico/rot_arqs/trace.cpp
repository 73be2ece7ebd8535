/*
 * Carries every trace and audit call to the process's registered handlers. Each call builds a
 * TraceMessage whose component chain holds the operator text or audit record first and the source
 * component last, then hands it to the registry. The registry's handler table is copied on every
 * change and read through a shared snapshot, so dispatch runs handlers without holding the lock. A
 * thread-local flag drops messages traced from inside a handler. Separate thread-local lists hold
 * each thread's audit masking ranges for the PDV side and the host side.
 */
#include "rot_arqs/trace.h"

#include "qx_mask.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <exception>

namespace taq {

namespace {

// Set while the calling thread runs a handler: a message traced from inside
// a handler is dropped instead of re-entering the handlers (which could
// recurse without end or wait on a lock the thread already holds).
thread_local bool t_inside_handler = false;

// Sets the thread's flag for the life of one dispatch loop; the destructor clears it when dispatch
// returns, so the next message on this thread is delivered again.
class InsideHandler {
public:
    InsideHandler() { t_inside_handler = true; }
    ~InsideHandler() { t_inside_handler = false; }
    InsideHandler(const InsideHandler&) = delete;
    InsideHandler& operator=(const InsideHandler&) = delete;
};

// The text as traced: cut at 383 characters, track card numbers masked
// (a bare run of digits in a trace is more likely an establishment code).
std::string cut_text(std::string_view text)
{
    // Takes at most 383 bytes into a new string, so the caller's text is never touched.
    std::string out(text.substr(0, kTraceTextMax));
    // Masking works on the copy's buffer; the test file shows a track's card digits reduced to the
    // first six and last four while a bare establishment code stays readable.
    qx::mask_track_numbers(out.data(), out.size());
    return out;
}

// Every call appends this component last in its chain, so handlers find the source at
// chain.back().
TraceComponent source_component(std::string_view context, std::string_view function, std::string_view file,
                                int line)
{
    TraceComponent c;
    c.tag = TraceTag::Src;
    c.context = std::string(context);
    c.function = std::string(function);
    c.file = std::string(file);
    c.line = line;
    return c;
}

// Only the fields common to every call; text and chain are filled by each caller.
TraceMessage base_message(int level, std::string_view context, std::string_view file, int line)
{
    TraceMessage m;
    m.context = std::string(context);
    m.level = level;
    m.file = std::string(file);
    m.line = line;
    return m;
}

// Masking ranges of one side of the calling thread.
struct MaskList {
    std::array<MaskRange, kMaxMaskRanges> ranges{};
    // Number of entries of ranges in use; entries past it are stale and are never reported.
    std::size_t count = 0;
};
// Index 0 is the PDV side and index 1 the host side; each thread starts with both lists empty.
thread_local std::array<MaskList, 2> t_masks;

MaskList* mask_list(int side)
{
    // Any other side yields nullptr, which every mask call treats as "ignore" or "empty".
    if (side != 0 && side != 1) return nullptr;
    return &t_masks[static_cast<std::size_t>(side)];
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

TraceRegistry& TraceRegistry::instance()
{
    // A function-local static, built on first use; the constructor is private, so this is the only
    // registry.
    static TraceRegistry registry;
    return registry;
}

int TraceRegistry::add(TraceHandler h)
{
    // Rejected before locking, so a handler without a callback never enters the table.
    if (!h.callback) return -1;
    std::lock_guard<std::mutex> g(m_);
    if (table_->size() >= kMaxTraceHandlers) return -1;
    // Copy-on-write: a dispatch already holding the old table keeps iterating it unchanged while
    // the new one is installed.
    auto next = std::make_shared<Table>(*table_);
    Entry e;
    // Ids only grow, so a removed handler's id is never handed out again (for example, after
    // removing id 3 the next add gets 16).
    e.id = next_id_++;
    e.handler = std::move(h);
    next->push_back(std::move(e));
    table_ = std::move(next);
    return table_->back().id;
}

void TraceRegistry::remove(int id)
{
    std::lock_guard<std::mutex> g(m_);
    // Rebuilds the table without the id; an unknown id leaves the same entries. A dispatch in
    // another thread that holds the old snapshot still calls the removed handler.
    auto next = std::make_shared<Table>();
    next->reserve(table_->size());
    for (const Entry& e : *table_) {
        if (e.id != id) next->push_back(e);
    }
    table_ = std::move(next);
}

void TraceRegistry::reset()
{
    std::lock_guard<std::mutex> g(m_);
    table_ = std::make_shared<Table>();
}

std::size_t TraceRegistry::size() const { return snapshot()->size(); }

std::shared_ptr<const TraceRegistry::Table> TraceRegistry::snapshot() const
{
    std::lock_guard<std::mutex> g(m_);
    // Copies the pointer under the lock; readers then use the table without the lock, and it lives
    // as long as any copy does.
    return table_;
}

std::shared_ptr<const TraceRegistry::Entry> TraceRegistry::find(int id) const
{
    std::shared_ptr<const Table> t = snapshot();
    for (const Entry& e : *t) {
        // Aliasing constructor: the entry pointer shares ownership of its whole table, so it stays
        // valid even if the handler is removed meanwhile.
        if (e.id == id) return std::shared_ptr<const Entry>(t, &e);
    }
    return nullptr;
}

int TraceRegistry::dispatch(const TraceMessage& m)
{
    // Checked before taking a snapshot: a nested message is dropped and no handler runs.
    if (t_inside_handler) return QX_EBUSY;
    std::shared_ptr<const Table> t = snapshot();
    // With no handlers the guard is never set and ENOENT is returned.
    if (t->empty()) return QX_ENOENT;
    // Covers the whole loop, so any handler tracing from within is dropped.
    InsideHandler guard;
    int first = QX_OK;
    bool have_first = false;
    for (const Entry& e : *t) {
        int rc;
        try {
            // A throwing handler counts as QX_ERROR_GENERIC and the loop goes on to the rest.
            rc = e.handler.callback(m);
        } catch (...) {
            // A handler must not take the caller down with it.
            rc = QX_ERROR_GENERIC;
        }
        // Only the first handler's status is kept. Handlers returning EACCES, throwing, then OK
        // give EACCES; a lone throwing handler gives QX_ERROR_GENERIC.
        if (!have_first) {
            first = rc;
            have_first = true;
        }
    }
    return first;
}

bool TraceRegistry::thresholds(int id, int& console, int& audit, int& message) const
{
    std::shared_ptr<const Entry> e = find(id);
    // An unregistered id returns false and leaves the three outputs as they were.
    if (!e) return false;
    console = e->handler.console_threshold;
    audit = e->handler.audit_threshold;
    message = e->handler.message_threshold;
    return true;
}

bool TraceRegistry::filter_passes(int id, const TraceMessage& m) const
{
    std::shared_ptr<const Entry> e = find(id);
    // No such handler or no filter means the message passes.
    if (!e || !e->handler.filter) return true;
    try {
        return e->handler.filter(m);
    } catch (...) {
        // A throwing filter also lets the message pass rather than losing it.
        return true;
    }
}

// ---------------------------------------------------------------------------
// Trace calls

std::string qx_fmt(const char* fmt, ...)
{
    // 384 bytes: up to 383 characters plus the terminating NUL.
    char buf[kTraceTextMax + 1];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf stops writing at the buffer's end, so a 500-character argument gives 383
    // characters.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A formatting failure gives an empty string.
    if (n < 0) return std::string();
    return std::string(buf);
}

void qx_trace(std::string_view context, std::string_view function, std::string_view file, int line,
              std::string_view text)
{
    TraceMessage m = base_message(kTraceLevel, context, file, line);
    m.text = cut_text(text);
    TraceComponent msg;
    msg.tag = TraceTag::EscreveMensagem;
    // The cut text is stored twice: as the message text and as the operator-message component that
    // handlers turn into console output.
    msg.text = m.text;
    m.chain.push_back(std::move(msg));
    m.chain.push_back(source_component(context, function, file, line));
    // The dispatch status is not returned to the caller.
    TraceRegistry::instance().dispatch(m);
}

void qx_trace_audit(std::string_view context, std::string_view function, std::string_view file, int line,
                    std::string_view text)
{
    // The text is cut and masked once, so the audit record and the operator message carry the same
    // bytes.
    const std::string cut = cut_text(text);
    qx_audit_record(kAuditText, cut.data(), cut.size(), nullptr, 0, context, function, file, line);
    // Runs after the audit record, so handlers see two messages in that order; cutting again
    // inside is a no-op for an already cut text.
    qx_trace(context, function, file, line, cut);
}

void qx_trace_plain(int level, std::string_view context, std::string_view function, std::string_view file,
                    int line, std::string_view text)
{
    // Only the level given here decides whether the handlers' thresholds let this message through.
    TraceMessage m = base_message(level, context, file, line);
    m.text = cut_text(text);
    m.chain.push_back(source_component(context, function, file, line));
    TraceRegistry::instance().dispatch(m);
}

int qx_audit_record(int kind, const void* data, std::size_t length, const MaskRange* ranges,
                    std::size_t range_count, std::string_view context, std::string_view function,
                    std::string_view file, int line)
{
    // Null data with a positive length is refused before any handler runs; null data with length 0
    // is accepted.
    if (length > 0 && data == nullptr) return QX_EINVAL;
    TraceMessage m = base_message(kTraceLevel, context, file, line);
    TraceComponent rec;
    rec.tag = TraceTag::GravaAudit;
    rec.audit_kind = kind;
    // Points at the caller's buffer and is valid only during the dispatch; a handler that keeps
    // the bytes must copy them.
    rec.data = static_cast<const std::uint8_t*>(data);
    rec.length = length;
    rec.ranges = ranges;
    // Without an array the count is forced to 0, so handlers never walk a null range list.
    rec.range_count = ranges ? range_count : 0;
    m.chain.push_back(std::move(rec));
    m.chain.push_back(source_component(context, function, file, line));
    // Returns the first handler's status, or ENOENT or EBUSY from dispatch.
    return TraceRegistry::instance().dispatch(m);
}

int qx_audit_record(int kind, std::size_t length, const void* data, std::string_view context,
                    std::string_view function, std::string_view file, int line)
{
    // Same record as the full form, with length before data in the argument list and no ranges.
    return qx_audit_record(kind, data, length, nullptr, 0, context, function, file, line);
}

int qx_audit_text(std::string_view text, std::string_view context, std::string_view function,
                  std::string_view file, int line)
{
    // The whole text is masked but not cut to 383 characters, unlike qx_trace_audit.
    std::string masked(text);
    qx::mask_track_numbers(masked.data(), masked.size());
    return qx_audit_record(kAuditText, masked.data(), masked.size(), nullptr, 0, context, function, file, line);
}

// ---------------------------------------------------------------------------
// Masking ranges

void audit_mask_reset(int side)
{
    // Only the count is cleared; old entries stay in the array but are no longer reported.
    if (MaskList* l = mask_list(side)) l->count = 0;
}

void audit_mask_add(int side, const void* start, const void* field, int length)
{
    MaskList* l = mask_list(side);
    if (!l || start == nullptr || field == nullptr) return;
    auto s = reinterpret_cast<std::uintptr_t>(start);
    auto f = reinterpret_cast<std::uintptr_t>(field);
    // A field before start, a length of zero or less, or a full list of 16 leaves the list
    // unchanged.
    if (f < s || length <= 0 || l->count >= kMaxMaskRanges) return;
    // Offsets and lengths are 16-bit: a range that cannot be written as such
    // lies beyond any audited message and would be ignored anyway.
    if (f - s > 0xFFFF || length > 0xFFFF) return;
    // The offset is counted from start: start msg, field msg+10, length 4 gives {10, 4}.
    l->ranges[l->count++] = MaskRange{static_cast<std::uint16_t>(f - s), static_cast<std::uint16_t>(length)};
}

void audit_mask_set(int side, const std::vector<MaskRange>& ranges)
{
    MaskList* l = mask_list(side);
    if (!l) return;
    // Replaces, not appends; entries past the 16th are dropped (20 given keeps the first 16), and
    // entries are stored as given.
    l->count = 0;
    for (const MaskRange& r : ranges) {
        if (l->count >= kMaxMaskRanges) break;
        l->ranges[l->count++] = r;
    }
}

std::vector<MaskRange> audit_mask_ranges(int side)
{
    const MaskList* l = mask_list(side);
    if (!l) return {};
    // A copy of the first count entries, so later adds do not change a list already returned.
    return std::vector<MaskRange>(l->ranges.begin(), l->ranges.begin() + static_cast<std::ptrdiff_t>(l->count));
}

}  // namespace taq
