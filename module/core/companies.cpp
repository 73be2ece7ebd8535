// The company table of the module and what a slot reads from the
// installation's files.
#include "core/companies.h"

#include "qx_file.h"
#include "rot_arqs/trace.h"

#include <algorithm>
#include <stdexcept>

namespace taq {

namespace {

constexpr const char* kCtx = "taqvalmoro";

// Cuts the code to 8 characters and pads it with spaces, so "AB" becomes "AB" plus six spaces and
// "ABCDEFGHIJ" becomes "ABCDEFGH". find and add both pass codes through it, so stored codes and
// lookup keys compare in one form.
std::string code8_of(std::string_view code)
{
    std::string c(code.substr(0, 8));
    c.resize(8, ' ');
    return c;
}

}  // namespace

std::int64_t host_timeout(const CompanySlot& slot)
{
    // Both the configuration and its registro member must be present; if either is missing the
    // result is 0.
    return slot.config && slot.config->registro ? slot.config->registro->host_timeout() : 0;
}

CompanySlot make_company_slot(std::string_view code, int state, std::uint16_t header_version)
{
    CompanySlot s;
    s.code = code8_of(code);
    s.state = state;
    s.header_version = header_version;
    return s;
}

CompanyTable::CompanyTable(std::size_t max_capacity) : slots_(max_capacity)
{
    slots_.InicializaTabEmpresas();
}

std::optional<std::size_t> CompanyTable::find(std::string_view code) const
{
    const std::string key = code8_of(code);
    return slots_.find_if([&](const CompanySlot& s) { return s.code == key; });
}

std::optional<std::size_t> CompanyTable::add(CompanySlot slot)
{
    // When the growth call reports no room, the slot is not stored and the caller gets no index.
    if (!slots_.AumentaMemTabEmpresaSeNecessario()) return std::nullopt;
    slot.code = code8_of(slot.code);
    return slots_.add(std::move(slot));
}

CompanySlot& CompanyTable::at(std::size_t i)
{
    // The bound is the number of slots held, not the capacity; an index at or past size() throws
    // std::out_of_range.
    if (i >= slots_.count()) throw std::out_of_range("company slot");
    return slots_[i];
}

const CompanySlot& CompanyTable::at(std::size_t i) const
{
    if (i >= slots_.count()) throw std::out_of_range("company slot");
    return slots_[i];
}

bool CompanyTable::make_room(const std::function<bool(const CompanySlot&)>& in_use)
{
    // Compaction runs only when growth fails and the table was initialised. Slots that in_use
    // rejects are released through release_company_slot. The result says whether a free slot
    // remains.
    if (slots_.AumentaMemTabEmpresaSeNecessario()) return true;
    if (!slots_.initialised()) return false;
    TQ_TRACE(kCtx, "abre_pdv", "Compactando tabela empresas...");
    slots_.CompactaTabEmpresas(in_use, release_company_slot);
    return slots_.count() < slots_.capacity();
}

void CompanyTable::drop_if(const std::function<bool(const CompanySlot&)>& match)
{
    // The compaction keeps what its predicate accepts, so match is negated to drop the matching
    // slots.
    slots_.CompactaTabEmpresas([&match](const CompanySlot& s) { return !match(s); }, release_company_slot);
}

void release_company_slot(CompanySlot& slot)
{
    slot.establishment.reset();
    slot.config.reset();
    // The buffer is zeroed before it is freed, so table-load data does not stay in released
    // memory.
    if (slot.load_buffer) qx::secure_zero(slot.load_buffer->data(), slot.load_buffer->size());
    slot.load_buffer.reset();
    slot.tables.reset();
}

}  // namespace taq
