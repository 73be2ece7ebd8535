#include "tabempresa/company_slots.h"

#include "rot_arqs/trace.h"

namespace taq::tabempresa_detail {

void trace_not_initialised(const char* function)
{
    TQ_TRACE_AUDIT(kTabEmpresaContext, function, "Nao inicializado");
}

void trace_no_memory(const char* function)
{
    TQ_TRACE_AUDIT(kTabEmpresaContext, function, "Nao conseguiu alocar memoria");
}

void trace_new_limit(std::size_t capacity)
{
    TQ_TRACE_AUDIT(kTabEmpresaContext, "AumentaMemTabEmpresaSeNecessario",
                   qx_fmt("Novo limite de empresas: %zu", capacity));
}

}  // namespace taq::tabempresa_detail
