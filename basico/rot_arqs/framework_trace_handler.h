// The framework's trace handler: operator messages become message files,
// audit records go to the audit file, and any other message at or below a
// threshold becomes a one-line text for the console, the audit file (kind
// 48) and the message files.
//
// The program's start builds the audit file and the message writer, then
// this handler over them, and registers it; it stays registered until the
// object goes away:
//
//   FrameworkTraceHandler handler(&audit, &messages);
//   handler.register_into(TraceRegistry::instance());
#pragma once

#include "rot_arqs/audit_file.h"
#include "rot_arqs/operator_message.h"
#include "rot_arqs/trace.h"

#include <cstdio>
#include <string>

namespace taq {

// The framework's thresholds for all three outputs.
constexpr int kFrameworkThreshold = 10;
// Trace lines are cut at this many characters.
constexpr std::size_t kTraceLineMax = 200;

// The one-line form of a message: "ctx:%s,lvl:%d", `,msg:"%s"` when there is
// a text, ",file:%s,line:%d" when there are both, then one item per
// allocation, C library, system, socket or exception component.
std::string trace_line(const TraceMessage& m);

class FrameworkTraceHandler {
public:
    // Either output may be null (it is then skipped); console defaults to
    // the standard error stream.
    FrameworkTraceHandler(AuditFile* audit, OperatorMessageWriter* messages, std::FILE* console = stderr);
    ~FrameworkTraceHandler();
    FrameworkTraceHandler(const FrameworkTraceHandler&) = delete;
    FrameworkTraceHandler& operator=(const FrameworkTraceHandler&) = delete;

    // Registers the handler with the given thresholds (no filter unless
    // given); returns the registry id, or -1 when the registry is full. A
    // handler registers once; a second call returns the first id.
    int register_into(TraceRegistry& registry, int console_threshold = kFrameworkThreshold,
                      int audit_threshold = kFrameworkThreshold, int message_threshold = kFrameworkThreshold,
                      TraceFilter filter = {});
    void unregister();

    // Handles one message; returns the status of the audit record or message
    // file it wrote (QX_OK when it had nothing to do).
    int handle(const TraceMessage& m);

private:
    AuditFile* audit_;
    OperatorMessageWriter* messages_;
    std::FILE* console_;
    TraceRegistry* registry_ = nullptr;
    int id_ = -1;
};

// What the program's start builds once the base directory is current: the
// installation's audit key (created on first use), the audit file, the
// operator message writer and the framework handler over them, registered
// with the framework's thresholds. Messages traced before it exists reach no
// output. Call start_audit with the audit directory to open the first file.
class FrameworkTrace {
public:
    FrameworkTrace(const qx::Clock& clock, int module_number, std::string identifier,
                   TraceRegistry& registry = TraceRegistry::instance());
    ~FrameworkTrace() = default;
    FrameworkTrace(const FrameworkTrace&) = delete;
    FrameworkTrace& operator=(const FrameworkTrace&) = delete;

    // Audit start: opens the first audit file.
    QxStatus start_audit(std::string_view directory = kAuditDefaultDir) { return audit_.start(directory); }
    // Status of loading or creating the audit key (QX_OK when the audit
    // file can encipher).
    QxStatus key_status() const { return key_status_; }
    AuditFile& audit() { return audit_; }
    OperatorMessageWriter& messages() { return messages_; }

private:
    static AuditKey load_key(QxStatus& status);

    QxStatus key_status_ = QX_OK;
    AuditFile audit_;
    OperatorMessageWriter messages_;
    FrameworkTraceHandler handler_;
};

}  // namespace taq
