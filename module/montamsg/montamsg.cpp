/*
 * Looks up a host-message template and runs it into m.out. Templates are found by transaction
 * code, by message type, or as the confirmation of a code. An overload without sources gathers
 * them from the module first. A missing template takes one shared path for every entry point:
 * m.out and audit mask 1 are cleared, the name of the missing kind is traced, and the caller's
 * error code is returned.
 */
#include "montamsg/montamsg.h"

#include "montamsg/builder.h"
#include "rot_aux/console.h"

namespace taq {

namespace {

int build(Module& m, const hostmsg::Template* t, const BuildSources& sources, const char* missing, int missing_code)
{
    if (t == nullptr) {
        m.out.clear();
        // Clearing mask 1 keeps no sensitive-data ranges from an earlier message pointing into the
        // now empty output.
        audit_mask_reset(1);
        if (m.env.console_trace) consistency_dump(missing, nullptr, 0, stdout);
        TQ_TRACE(kModuleContext, "montamsg", missing);
        return missing_code;
    }
    hostmsg::Build b(m, sources, *t);
    return hostmsg::run_template(b);
}

}  // namespace

BuildSources build_sources(const Module& m)
{
    BuildSources s;
    s.chip = &m.chip;
    // An unset or out-of-range current company leaves the working keys and page indicator empty
    // instead of failing.
    if (m.current_company && *m.current_company < m.companies.size()) {
        const CompanySlot& slot = m.companies.at(*m.current_company);
        s.working_keys = slot.working_keys;
        s.page_indicator = slot.page_indicator;
    }
    return s;
}

std::optional<std::string> establishment_last_summary(const Module& m, std::string_view establishment15)
{
    return m.last_transactions.summary(establishment15);
}

int montamsg(Module& m, std::uint8_t trn_code) { return montamsg(m, trn_code, build_sources(m)); }

int montamsg(Module& m, std::uint8_t trn_code, const BuildSources& sources)
{
    return build(m, hostmsg::find_template(trn_code), sources, "TRN INDEFINIDA", hostmsg::kUndefinedTransaction);
}

int montamsg(Module& m, std::string_view type) { return montamsg(m, type, build_sources(m)); }

int montamsg(Module& m, std::string_view type, const BuildSources& sources)
{
    return build(m, hostmsg::find_template(type), sources, "TRN INDEFINIDA", hostmsg::kUndefinedTransaction);
}

int montamsg_confirmacao(Module& m, std::uint8_t trn_code, const BuildSources& sources)
{
    return build(m, hostmsg::find_confirmation_template(trn_code), sources, "CONFIRMACAO INDEFINIDA",
                 hostmsg::kUndefinedConfirmation);
}

}  // namespace taq
