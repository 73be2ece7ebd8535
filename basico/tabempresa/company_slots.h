// Storage for the module's per-company slots: a contiguous array that starts
// with room for 2000 companies, grows in steps of 2000 and can be compacted
// to drop the slots the caller no longer wants. The table knows nothing of a
// slot's content; the caller supplies the slot type and the predicates.
//
// Slots 0 .. count() - 1 are live; every other slot holds a value-initialised
// Slot (the "zero" slot). Growth moves the slots, so neither a reference nor a
// pointer into the table may be kept across a call that can grow or compact.
// No lock of its own: callers serialise (the module lock).
#pragma once

#include "rot_arqs/trace.h"

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace taq {

constexpr const char* kTabEmpresaContext = "tabempresa";
constexpr std::size_t kCompanySlotStep = 2000;

namespace tabempresa_detail {
// Trace-and-audit entries of the table (context "tabempresa").
// Each traces with the file and line of its caller.
void trace_not_initialised(const char* function, CallSite at = CallSite::here());
void trace_no_memory(const char* function, CallSite at = CallSite::here());
void trace_new_limit(std::size_t capacity, CallSite at = CallSite::here());
}  // namespace tabempresa_detail

template <class Slot>
class CompanySlotTable {
public:
    // max_capacity bounds the memory the table may take: an allocation past
    // it fails like an allocation failure.
    explicit CompanySlotTable(std::size_t max_capacity = std::numeric_limits<std::size_t>::max() / sizeof(Slot))
        : max_capacity_(max_capacity)
    {
    }
    CompanySlotTable(const CompanySlotTable&) = delete;
    CompanySlotTable& operator=(const CompanySlotTable&) = delete;

    // Allocates the first 2000 slots; count 0. False (after a trace-and-audit
    // "Nao conseguiu alocar memoria") when the memory cannot be had: the
    // caller ends the process with exit code 1. A second call starts over.
    bool InicializaTabEmpresas()
    {
        std::unique_ptr<Slot[]> slots;
        if (kCompanySlotStep <= max_capacity_) slots = allocate(kCompanySlotStep);
        if (!slots) {
            tabempresa_detail::trace_no_memory("InicializaTabEmpresas");
            return false;
        }
        slots_ = std::move(slots);
        capacity_ = kCompanySlotStep;
        count_ = 0;
        return true;
    }

    bool initialised() const { return slots_ != nullptr; }
    std::size_t count() const { return count_; }
    std::size_t capacity() const { return capacity_; }

    // True when there is room for one more slot, growing the table by 2000
    // slots when it is full ("Novo limite de empresas: %d"). False when the
    // table is not initialised or cannot grow; the slots stay as they were.
    bool AumentaMemTabEmpresaSeNecessario()
    {
        static constexpr const char* kFn = "AumentaMemTabEmpresaSeNecessario";
        if (!slots_) {
            tabempresa_detail::trace_not_initialised(kFn);
            return false;
        }
        if (count_ < capacity_) return true;
        const std::size_t grown = capacity_ + kCompanySlotStep;
        std::unique_ptr<Slot[]> slots;
        if (grown <= max_capacity_ && grown > capacity_) slots = allocate(grown);
        if (!slots) {
            tabempresa_detail::trace_no_memory(kFn);
            return false;
        }
        for (std::size_t i = 0; i < count_; ++i) slots[i] = std::move(slots_[i]);
        slots_ = std::move(slots);
        capacity_ = grown;
        tabempresa_detail::trace_new_limit(capacity_);
        return true;
    }

    // Stores slot in the next free position and returns its index; nothing
    // when the table is full (ask AumentaMemTabEmpresaSeNecessario first) or
    // not initialised.
    std::optional<std::size_t> add(Slot slot)
    {
        if (!slots_ || count_ >= capacity_) return std::nullopt;
        slots_[count_] = std::move(slot);
        return count_++;
    }

    // Drops every slot that keep rejects: release (when given) sees each
    // rejected slot, in order, before it is reset to the zero slot; kept
    // slots move down and keep their relative order. Nothing changes when
    // the table is not initialised.
    void CompactaTabEmpresas(const std::function<bool(const Slot&)>& keep,
                             const std::function<void(Slot&)>& release = {})
    {
        if (!slots_) {
            tabempresa_detail::trace_not_initialised("CompactaTabEmpresas");
            return;
        }
        // Every answer is had before anything moves, so a predicate that
        // looks at other slots sees the table as it was.
        std::vector<char> kept;
        try {
            kept.resize(count_);
        } catch (const std::bad_alloc&) {
            tabempresa_detail::trace_no_memory("CompactaTabEmpresas");
            return;
        }
        for (std::size_t i = 0; i < count_; ++i) kept[i] = keep(slots_[i]) ? 1 : 0;

        std::size_t next = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            if (!kept[i]) {
                if (release) release(slots_[i]);
                slots_[i] = Slot{};
            } else if (i != next) {
                slots_[next] = std::move(slots_[i]);
                slots_[i] = Slot{};
                ++next;
            } else {
                ++next;
            }
        }
        count_ = next;
    }

    // Index of the first live slot that matches.
    std::optional<std::size_t> find_if(const std::function<bool(const Slot&)>& match) const
    {
        for (std::size_t i = 0; i < count_; ++i)
            if (match(slots_[i])) return i;
        return std::nullopt;
    }

    // Any slot below the capacity (live or zero); i must be below capacity().
    Slot& operator[](std::size_t i) { return slots_[i]; }
    const Slot& operator[](std::size_t i) const { return slots_[i]; }

    Slot* begin() { return slots_.get(); }
    Slot* end() { return slots_.get() + count_; }
    const Slot* begin() const { return slots_.get(); }
    const Slot* end() const { return slots_.get() + count_; }

private:
    static std::unique_ptr<Slot[]> allocate(std::size_t n)
    {
        return std::unique_ptr<Slot[]>(new (std::nothrow) Slot[n]());
    }

    std::unique_ptr<Slot[]> slots_;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    std::size_t max_capacity_;
};

}  // namespace taq
