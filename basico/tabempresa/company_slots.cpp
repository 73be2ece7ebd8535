/*
 * Trace-and-audit helpers of the company slot table. Each sends a fixed or formatted text under
 * the "tabempresa" context, with the caller's file and line taken from CallSite.
 */
#include "tabempresa/company_slots.h"

#include "rot_arqs/trace.h"

namespace taq::tabempresa_detail {

void trace_not_initialised(const char* function, CallSite at)
{
    qx_trace_audit(kTabEmpresaContext, function, at.file, at.line, "Nao inicializado");
}

void trace_no_memory(const char* function, CallSite at)
{
    qx_trace_audit(kTabEmpresaContext, function, at.file, at.line, "Nao conseguiu alocar memoria");
}

void trace_new_limit(std::size_t capacity, CallSite at)
{
    // The function name is fixed, because only growth reports a new limit.
    qx_trace_audit(kTabEmpresaContext, "AumentaMemTabEmpresaSeNecessario", at.file, at.line,
                   qx_fmt("Novo limite de empresas: %zu", capacity));
}

}  // namespace taq::tabempresa_detail
