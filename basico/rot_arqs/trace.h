// Trace and audit calls. Every unit reports through these: a trace message
// (context name, function name, source file, line, text) goes to the
// process's trace handlers; the framework handler turns operator messages into
// message files for the switch's console and audit records into the module's
// audit file.
#pragma once

#include "qx_status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

// Level of the framework's own messages.
constexpr int kTraceLevel = 20;
// Texts are formatted into a 384-byte buffer: at most 383 characters.
constexpr std::size_t kTraceTextMax = 383;

// Audit record kinds.
enum AuditKind : int {
    kAuditText = 0,        // trace-and-audit text with its source suffix
    kAuditTraceLine = 48,  // '0': a trace line of the framework handler
    kAuditPdvReply = 49,   // '1': reply record sent to the PDV
    kAuditPdvRequest = 50, // '2': request received from the PDV
    kAuditHostSent = 51,   // '3': host message sent
    kAuditHostFrame = 52,  // '4': driver frame received from the host
};

struct MaskRange {
    std::uint16_t offset = 0;
    std::uint16_t length = 0;
};
constexpr std::size_t kMaxMaskRanges = 16;

// Component chain of a trace message.
enum class TraceTag {
    EscreveMensagem,  // "TRACE_ESCREVEMENSAGEM": operator message
    GravaAudit,       // "TRACE_GRAVAAUDIT": audit record
    Src,              // QX_TRACEMSG_SRC
    Alloc,            // QX_TRACEMSG_ALLOC
    Libc,             // QX_TRACEMSG_LIBC
    Win32,            // QX_TRACEMSG_WIN32 (system call and error code)
    Winsock,          // QX_TRACEMSG_WINSOCK
    Win32Exception,   // QX_TRACEMSG_WIN32EXCEPTION
};

struct TraceComponent {
    TraceTag tag = TraceTag::Src;
    // Src
    std::string context, function, file;
    int line = 0;
    // EscreveMensagem: the text; Libc/Win32/Winsock/Win32Exception: the
    // function or exception name.
    std::string text;
    // Alloc: size and old block (0 for a fresh allocation); Libc/Win32/
    // Winsock: error code; Win32Exception: address.
    std::uint64_t size = 0, old_block = 0;
    long code = 0;
    std::uint64_t address = 0;  // Win32Exception only
    // GravaAudit
    int audit_kind = 0;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    const MaskRange* ranges = nullptr;
    std::size_t range_count = 0;
};

struct TraceMessage {
    std::string context;
    int level = kTraceLevel;
    std::string text;
    std::string file;
    int line = 0;
    std::vector<TraceComponent> chain;
};

// A trace handler: returns a status (the audit record call reports the first
// handler's result for a "TRACE_GRAVAAUDIT" message).
using TraceCallback = std::function<int(const TraceMessage&)>;
using TraceFilter = std::function<bool(const TraceMessage&)>;

struct TraceHandler {
    TraceCallback callback;
    int console_threshold = 10;
    int audit_threshold = 10;
    int message_threshold = 10;
    TraceFilter filter;  // optional; returning false drops the message
};

constexpr std::size_t kMaxTraceHandlers = 16;

// Process-wide registry of at most 16 handlers. Handlers run on the calling
// thread; a thread already inside a handler does not re-enter (a message
// traced from within a handler is dropped).
//
// The registry only stores each handler's thresholds and filter; applying
// them is the handler's business (the framework handler applies them to
// messages that are neither operator messages nor audit records). A handler
// that is removed while another thread is running it finishes that call, so
// the object behind a callback must outlive every dispatch that may reach it.
class TraceRegistry {
public:
    static TraceRegistry& instance();
    // Returns an id (>= 0), or -1 when 16 handlers are registered or the
    // handler has no callback.
    int add(TraceHandler h);
    void remove(int id);
    // Removes every handler (tests).
    void reset();
    // Runs every handler in registration order and returns the first one's
    // result; QX_ENOENT when none is registered, QX_EBUSY when the calling
    // thread is already inside a handler (the message is dropped).
    int dispatch(const TraceMessage& m);
    // Snapshot of handler thresholds for a given id (framework handler uses them).
    bool thresholds(int id, int& console, int& audit, int& message) const;
    // False when handler id has a filter and the filter rejects m.
    bool filter_passes(int id, const TraceMessage& m) const;
    // Number of registered handlers.
    std::size_t size() const;

private:
    TraceRegistry() = default;
    struct Entry {
        int id = -1;
        TraceHandler handler;
    };
    using Table = std::vector<Entry>;
    std::shared_ptr<const Table> snapshot() const;
    std::shared_ptr<const Entry> find(int id) const;

    mutable std::mutex m_;
    // Replaced as a whole on every change, so a dispatch works on a stable
    // copy without holding the lock while handlers run.
    std::shared_ptr<const Table> table_ = std::make_shared<Table>();
    int next_id_ = 0;
};

// Formats into a 384-byte buffer (texts are cut at 383 characters).
std::string qx_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Context name of the audit service's own traces.
constexpr const char* kAuditContext = "AUDIT";

// Operator message at level 20 with a source component.
void qx_trace(std::string_view context, std::string_view function, std::string_view file, int line,
              std::string_view text);
// Kind-0 audit record with the text (and source suffix), then the trace call.
void qx_trace_audit(std::string_view context, std::string_view function, std::string_view file, int line,
                    std::string_view text);
// A message with only a source component; reaches outputs only through the
// handlers' level thresholds.
void qx_trace_plain(int level, std::string_view context, std::string_view function, std::string_view file,
                    int line, std::string_view text);
// Audit record of any kind; ranges are overwritten with '*' in the audit copy.
int qx_audit_record(int kind, const void* data, std::size_t length, const MaskRange* ranges,
                    std::size_t range_count, std::string_view context, std::string_view function,
                    std::string_view file, int line);

// Short forms: a record without ranges, and a kind-0 record of a text.
int qx_audit_record(int kind, std::size_t length, const void* data, std::string_view context,
                    std::string_view function, std::string_view file, int line);
int qx_audit_text(std::string_view text, std::string_view context, std::string_view function,
                  std::string_view file, int line);

// Masking ranges of the calling thread, per side (0 = PDV side, 1 = host
// side). add is ignored when field lies before start, when length is not
// positive, or when 16 ranges are held.
void audit_mask_reset(int side);
void audit_mask_add(int side, const void* start, const void* field, int length);
// The calling thread's ranges of a side.
std::vector<MaskRange> audit_mask_ranges(int side);
// Replaces the calling thread's ranges of a side (at most 16 are kept).
void audit_mask_set(int side, const std::vector<MaskRange>& ranges);

}  // namespace taq

// The source file and line of a call. A wrapper that traces on behalf of its
// caller takes `CallSite at = CallSite::here()` as its last parameter: the
// default is evaluated where the wrapper is called, so the trace names the
// caller's line, not the wrapper's.
struct CallSite {
    const char* file;
    int line;
    static constexpr CallSite here(const char* file = __builtin_FILE(), int line = __builtin_LINE())
    {
        return {file, line};
    }
};

// Short forms that supply the source file and line.
#define TQ_TRACE(ctx, func, text) ::taq::qx_trace((ctx), (func), __FILE__, __LINE__, (text))
#define TQ_TRACE_AUDIT(ctx, func, text) ::taq::qx_trace_audit((ctx), (func), __FILE__, __LINE__, (text))
#define TQ_TRACE_PLAIN(level, ctx, func, text) \
    ::taq::qx_trace_plain((level), (ctx), (func), __FILE__, __LINE__, (text))
// A kind-0 audit record of a text, without the operator message.
#define TQ_AUDIT_TEXT(ctx, func, text) ::taq::qx_audit_text((text), (ctx), (func), __FILE__, __LINE__)
