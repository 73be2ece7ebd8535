// The module object: its records and buffers and the counters it keeps.
#include "core/module.h"

#include "qx_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace taq {

void TxRecordPair::clear()
{
    qx::secure_zero(main.data(), main.size());
    qx::secure_zero(extra.data(), extra.size());
}

void OutgoingHostMessage::clear()
{
    qx::secure_zero(bytes.data(), bytes.size());
    length = 0;
    nsu_pos = time_pos = date_pos = 0;
}

void ModuleLock::lock()
{
    mutex_.lock();
#ifndef NDEBUG
    // Stored only after the mutex is taken, so the owner never names a thread that has not yet
    // acquired the lock.
    owner_.store(std::this_thread::get_id());
#endif
}

bool ModuleLock::try_lock()
{
    if (!mutex_.try_lock()) return false;
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id());
#endif
    return true;
}

void ModuleLock::unlock()
{
#ifndef NDEBUG
    // Cleared before the mutex is released: clearing after would race the next holder's store and
    // could erase its id.
    owner_.store(std::thread::id());
#endif
    mutex_.unlock();
}

void ModuleLock::assert_held() const
{
#ifndef NDEBUG
    // An unheld lock holds the default id, which matches no running thread, so touching state with
    // no holder aborts as well.
    if (owner_.load() != std::this_thread::get_id()) {
        std::fputs("taqvalmoro: the module's state was touched without the module lock\n", stderr);
        std::abort();
    }
#endif
}

// env is declared first in Module, so timeouts and log_index receive a reference into an already
// constructed env.
Module::Module(Environment e) : env(e), timeouts(&env.clock), log_index(env.clock) {}

void set_reversal_counter(Module& m, const std::string& mark_path)
{
    m.reversal_counter = m.reversal_numbers.start(m.env.clock.local(), mark_path);
}

std::optional<std::uint32_t> next_reversal_nsu(Module& m)
{
    return m.reversal_numbers.next(m.reversal_counter, m.env.clock.local(), m.env.sync);
}

TimeoutEntry make_timeout_entry(std::span<const std::uint8_t> rec, const CompanySlot& slot, const qx::Clock& clock)
{
    TimeoutEntry e;
    e.terminal = std::string(txrec::text(rec, txrec::terminal));
    e.nsu = std::string(txrec::text(rec, txrec::nsu));
    e.company = std::string(txrec::text(rec, txrec::company));
    e.date = std::string(txrec::text(rec, txrec::date));
    e.establishment = std::string(txrec::text(rec, txrec::establishment));
    e.trn_code = txrec::byte(rec, txrec::trn_code);
    // Absolute deadline in clock seconds: at seconds() = 1000 with a host time-out of 30, expiry
    // is 1030.
    e.expiry = clock.seconds() + host_timeout(slot);
    return e;
}

void clear_after_message(Module& m)
{
    // Wipes only the bytes used, capped at the buffer size so an oversized host_length cannot
    // overrun the buffer.
    qx::secure_zero(m.host_message.data(), std::min<std::size_t>(m.host_length, m.host_message.size()));
    m.host_length = 0;
    m.request.clear();
    m.reply.clear();
    m.ctx.clear();
    m.chip.clear();
    m.current.clear();
    m.undo.clear();
    m.cancelled.clear();
    m.out.clear();
    // Reset so the next message starts bound to no company.
    m.current_company.reset();
}

}  // namespace taq
