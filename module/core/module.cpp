// The module object: its records and buffers and the counters it keeps.
#include "core/module.h"

#include "qx_file.h"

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

Module::Module(Environment e) : env(e), log_index(env.clock) {}

void set_reversal_counter(Module& m)
{
    std::tm tm = m.env.clock.local();
    m.reversal_counter = static_cast<std::uint32_t>(980000 + 60 * tm.tm_hour + tm.tm_min);
}

std::uint32_t next_reversal_nsu(Module& m)
{
    std::uint32_t nsu = m.reversal_counter;
    ++m.reversal_counter;
    if (m.reversal_counter > 999999) m.reversal_counter = 980000;
    return nsu;
}

void clear_after_message(Module& m)
{
    m.request.clear();
    m.reply.clear();
    m.ctx.clear();
    m.chip.clear();
    m.current.clear();
    m.undo.clear();
    m.cancelled.clear();
    m.spare.clear();
    m.out.clear();
    m.current_company.reset();
}

}  // namespace taq
