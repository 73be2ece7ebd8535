#include "runtime/outbox.h"

#include "qx_file.h"

#include <algorithm>

namespace taq {

void Outbox::hold()
{
    const auto me = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(m_);
    for (const Held& h : held_)
        if (h.thread == me) return;
    held_.push_back({me, {}});
}

bool Outbox::defer(bool to_host, std::uint8_t type, std::string_view header, std::span<const std::uint8_t> bytes)
{
    const auto me = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(m_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.thread == me; });
    if (it == held_.end()) return false;
    it->messages.push_back(
        {to_host, type, std::string(header), {bytes.begin(), bytes.end()}, audit_mask_ranges(to_host ? 1 : 0)});
    return true;
}

void Outbox::wait_for_disk()
{
    if (sync_ == nullptr) return;
    const QxStatus s = sync_->sync();
    if (s == QX_OK) return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(failure_m_);
        if (s == told_failure_ && now - told_at_ < std::chrono::minutes(1)) return;
        told_failure_ = s;
        told_at_ = now;
    }
    TQ_TRACE_AUDIT(kModuleContext, "Outbox",
                   "Erro ao gravar no disco (" + std::string(qx_status_name(s)) +
                       "): transacoes ja respondidas podem se perder numa queda de energia; verificar o disco");
}

void Outbox::release()
{
    const auto me = std::this_thread::get_id();
    std::vector<Pending> out;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.thread == me; });
        if (it == held_.end()) return;
        out.swap(it->messages);
        held_.erase(it);
    }
    if (out.empty()) return;
    // One sync for every message of the hold.
    wait_for_disk();
    // Each message is audited with the ranges it was sent with; the
    // thread's own ranges are left as the module set them last.
    const std::vector<MaskRange> pdv_ranges = audit_mask_ranges(0), host_ranges = audit_mask_ranges(1);
    for (Pending& p : out) {
        audit_mask_set(p.to_host ? 1 : 0, p.ranges);
        if (p.to_host)
            host_side_.real().send(p.type, p.header, p.bytes);
        else
            pdv_side_.real().send(p.bytes);
        qx::secure_zero(p.bytes.data(), p.bytes.size());
    }
    audit_mask_set(0, pdv_ranges);
    audit_mask_set(1, host_ranges);
}

}  // namespace taq
