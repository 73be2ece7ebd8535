/*
 * Turns trace messages into bounded one-line text and routes them. The handler gets each message
 * through its registry callback. Operator-message and audit-record chains go straight to their
 * writer. Any other message is checked against the registry's filter and then goes to each of the
 * console, audit file and message files whose threshold its level meets. FrameworkTrace owns the
 * audit file, the message writer and the handler, and wires them together at construction, loading
 * the installation key first.
 */
#include "rot_arqs/framework_trace_handler.h"

#include "rot_arqs/installation_key.h"

#include "qx_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace taq {

namespace {

// Appends printf output to a line that may not grow past kTraceLineMax.
void append(std::string& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Output past the limit is dropped: vsnprintf writes at most kTraceLineMax characters and the line
// is then cut back to kTraceLineMax. A line at 190 characters that gets 50 more ends at 200.
void append(std::string& line, const char* fmt, ...)
{
    if (line.size() >= kTraceLineMax) return;
    char buf[kTraceLineMax + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A negative n is a format error and zero means nothing to add; both leave the line unchanged.
    if (n <= 0) return;
    line.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
    if (line.size() > kTraceLineMax) line.resize(kTraceLineMax);
}

// Lets the stored 64-bit block and address values print through %p.
void* as_pointer(std::uint64_t v) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v)); }

}  // namespace

std::string trace_line(const TraceMessage& m)
{
    std::string line;
    line.reserve(kTraceLineMax);
    append(line, "ctx:%s,lvl:%d", m.context.c_str(), m.level);
    if (!m.text.empty()) append(line, ",msg:\"%s\"", m.text.c_str());
    if (m.line != 0 && !m.file.empty()) append(line, ",file:%s,line:%d", m.file.c_str(), m.line);
    for (const TraceComponent& c : m.chain) {
        switch (c.tag) {
        case TraceTag::Alloc:
            // An old block of 0 marks a fresh allocation; any other value marks a reallocation of
            // that block.
            if (c.old_block == 0) {
                append(line, ",malloc(%" PRIu64 ")", c.size);
            } else {
                append(line, ",realloc(%p,%" PRIu64 ")", as_pointer(c.old_block), c.size);
            }
            break;
        case TraceTag::Libc:
            append(line, ",libc:%s:%d", c.text.c_str(), static_cast<int>(c.code));
            break;
        case TraceTag::Win32:
            append(line, ",w32:%s:%lu", c.text.c_str(), static_cast<unsigned long>(c.code));
            break;
        case TraceTag::Winsock:
            append(line, ",winsock:%s:%d", c.text.c_str(), static_cast<int>(c.code));
            break;
        case TraceTag::Win32Exception:
            append(line, ",win32exc:%s:%p", c.text.c_str(), as_pointer(c.address));
            break;
        // These kinds add no item to the line.
        case TraceTag::EscreveMensagem:
        case TraceTag::GravaAudit:
        case TraceTag::Src:
            break;
        }
    }
    return line;
}

FrameworkTraceHandler::FrameworkTraceHandler(AuditFile* audit, OperatorMessageWriter* messages, std::FILE* console)
    : audit_(audit), messages_(messages), console_(console)
{
}

FrameworkTraceHandler::~FrameworkTraceHandler() { unregister(); }

int FrameworkTraceHandler::register_into(TraceRegistry& registry, int console_threshold, int audit_threshold,
                                         int message_threshold, TraceFilter filter)
{
    // A handler that is already registered keeps its id, so a second call changes neither the
    // thresholds nor the filter.
    if (id_ >= 0) return id_;
    TraceHandler h;
    // The callback captures this, so the handler must leave the registry before it is destroyed;
    // the destructor does that through unregister.
    h.callback = [this](const TraceMessage& m) { return handle(m); };
    h.console_threshold = console_threshold;
    h.audit_threshold = audit_threshold;
    h.message_threshold = message_threshold;
    h.filter = std::move(filter);
    id_ = registry.add(std::move(h));
    // registry_ is kept only on success. With a full registry the handler stays unregistered, and
    // handle then falls back to the default thresholds and applies no filter.
    if (id_ >= 0) registry_ = &registry;
    return id_;
}

void FrameworkTraceHandler::unregister()
{
    if (registry_ && id_ >= 0) registry_->remove(id_);
    registry_ = nullptr;
    // Clearing both makes later calls do nothing and lets register_into register again.
    id_ = -1;
}

int FrameworkTraceHandler::handle(const TraceMessage& m)
{
    // 1-2. Operator messages and audit records, whatever their level.
    if (!m.chain.empty()) {
        // Only the first component decides. An operator message or an audit record goes to its
        // writer regardless of level and filter, and gets QX_ENOENT when that writer is null.
        const TraceComponent& first = m.chain.front();
        if (first.tag == TraceTag::EscreveMensagem) {
            return messages_ ? messages_->write(first.text) : QX_ENOENT;
        }
        if (first.tag == TraceTag::GravaAudit) {
            return audit_ ? audit_->write(m) : QX_ENOENT;
        }
    }
    // 3. Any other message goes only where its level reaches.
    int console = kFrameworkThreshold, audit = kFrameworkThreshold, message = kFrameworkThreshold;
    // Thresholds are read from the registry on every call. A lower level is more important, and an
    // output takes the message when its level is at or below that output's threshold. With
    // thresholds of 30, 5 and 5, level 20 reaches only the console.
    if (registry_) registry_->thresholds(id_, console, audit, message);
    if (m.level > console && m.level > audit && m.level > message) return QX_OK;
    // 4. The filter, when one is registered.
    if (registry_ && !registry_->filter_passes(id_, m)) return QX_OK;
    // 5-6.
    const std::string line = trace_line(m);
    if (m.level <= console && console_) {
        std::fprintf(console_, "%s\n", line.c_str());
        std::fflush(console_);
    }
    // The audit status takes precedence: a message-file status is returned only when the audit
    // write succeeded or was skipped.
    int rc = QX_OK;
    if (m.level <= audit && audit_) rc = audit_->write(kAuditTraceLine, line.data(), line.size(), nullptr, 0);
    if (m.level <= message && messages_) {
        int mrc = messages_->write(line);
        if (rc == QX_OK) rc = mrc;
    }
    return rc;
}

AuditKey FrameworkTrace::load_key(QxStatus& status)
{
    AuditKey key;
    // A key is made only for a fresh installation (installation_key.h).
    status = load_installation_key(installation_key_paths(), key).status;
    return key;
}

// key_status_ is declared before audit_, so it is initialised before load_key writes to it from
// audit_'s initialiser. handler_ comes last because it points at the other two members.
FrameworkTrace::FrameworkTrace(const qx::Clock& clock, int module_number, std::string identifier,
                               TraceRegistry& registry)
    : audit_(clock, module_number, load_key(key_status_)), messages_(clock, module_number, std::move(identifier)),
      handler_(&audit_, &messages_)
{
    // The handler is registered even when the key failed to load. The key trace comes after
    // registration, so this handler receives it.
    handler_.register_into(registry);
    if (key_status_ != QX_OK) {
        qx_trace(kAuditContext, "FrameworkTrace", __FILE__, __LINE__,
                 qx_fmt("Chave de audit indisponivel (%s)", std::string(qx_status_name(key_status_)).c_str()));
    }
}

}  // namespace taq
