#include "libcomdrivers/host_link.h"

#include "libcomdrivers/driver_channels.h"
#include "rot_arqs/trace.h"

namespace taq {

namespace {

// Printable text of a peer's field for a message (control bytes become '?').
std::string shown(std::string_view v, const char* empty)
{
    if (v.empty()) return empty;
    std::string out(v.substr(0, 16));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return out;
}

}  // namespace

const char* HostLinkAlarm::cause_text(Cause c)
{
    switch (c) {
    case Cause::kNoAnswer: return "sem resposta do Host no tempo limite";
    case Cause::kUndelivered: return "quadro para o Host nao entregue ao driver";
    case Cause::kNone: break;
    }
    return "";
}

void HostLinkAlarm::lost(Cause cause, std::string_view company, std::string_view nsu)
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_);
        if (cause == Cause::kUndelivered) ++s_.undelivered;
        else ++s_.unanswered;
        if (!s_.up) return;
        s_.up = false;
        s_.since = clock_.seconds();
        s_.cause = cause;
        s_.company = shown(company, "?");
        s_.nsu = shown(nsu, "?");
        text = qx_fmt("ALERTA: ligacao com o Host perdida (link lost): empresa %s, NSU %s, %s", s_.company.c_str(),
                      s_.nsu.c_str(), cause_text(cause));
    }
    TQ_TRACE_AUDIT(kDriverContext, "HostLinkAlarm", text);
}

void HostLinkAlarm::answered()
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_);
        const std::int64_t now = clock_.seconds();
        s_.last_answer = now;
        if (s_.up) return;
        const long long lasted = now - s_.since;
        text = qx_fmt("Ligacao com o Host restabelecida apos %lld s (perdida na empresa %s, NSU %s): %llu quadros "
                      "descartados sem entrega, %llu transacoes sem resposta",
                      lasted, s_.company.c_str(), s_.nsu.c_str(), static_cast<unsigned long long>(s_.undelivered),
                      static_cast<unsigned long long>(s_.unanswered));
        s_.up = true;
        s_.since = now;
        s_.undelivered = 0;
        s_.unanswered = 0;
    }
    TQ_TRACE_AUDIT(kDriverContext, "HostLinkAlarm", text);
}

HostLinkAlarm::Snapshot HostLinkAlarm::snapshot() const
{
    std::lock_guard<std::mutex> g(m_);
    return s_;
}

}  // namespace taq
