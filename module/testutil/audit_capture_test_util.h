// Collects the kind-0 audit texts that one function of the module writes
// while the object lives, with the source file and line of each.
#pragma once

#include "rot_arqs/trace.h"

#include <string>
#include <string_view>
#include <vector>

namespace taq::testing {

class AuditCapture {
public:
    explicit AuditCapture(std::string function, std::string context = "taqvalmoro")
        : function_(std::move(function)), context_(std::move(context))
    {
        TraceHandler h;
        h.callback = [this](const TraceMessage& m) {
            const TraceComponent* audit = nullptr;
            const TraceComponent* ours = nullptr;
            for (const TraceComponent& c : m.chain) {
                if (c.tag == TraceTag::GravaAudit && c.audit_kind == 0) audit = &c;
                if (c.tag == TraceTag::Src && c.context == context_ && c.function == function_) ours = &c;
            }
            if (audit && ours) {
                texts.emplace_back(reinterpret_cast<const char*>(audit->data), audit->length);
                sources.push_back({ours->file, ours->line});
            }
            return 0;
        };
        id_ = TraceRegistry::instance().add(std::move(h));
    }
    ~AuditCapture() { TraceRegistry::instance().remove(id_); }
    AuditCapture(const AuditCapture&) = delete;
    AuditCapture& operator=(const AuditCapture&) = delete;

    std::vector<std::string> texts;
    // Where each text was written, in the same order.
    struct Source {
        std::string file;
        int line = 0;
    };
    std::vector<Source> sources;

private:
    std::string function_;
    std::string context_;
    int id_ = -1;
};

}  // namespace taq::testing
