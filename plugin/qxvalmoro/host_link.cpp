#include "host_link.h"

#include <cstring>
#include <vector>

void HostLink::CallBackInformacoes(const unsigned char* record)
{
    if (!record) return;
    std::memcpy(record_.data(), record, record_.size());
    routine_ = reinterpret_cast<NotifyRoutine>(rec::get_address(record_.data(), rec::kCallback.notify));
    ready_ = true;
}

std::int16_t HostLink::level() const
{
    return static_cast<std::int16_t>(rec::get16(record_.data(), rec::kCallback.level));
}

std::string HostLink::notify(int code, std::string_view text, std::size_t room) const
{
    if (!ready_ || !routine_) return std::string(text);
    std::vector<char> buf(std::max(room, text.size()) + 1, '\0');
    std::memcpy(buf.data(), text.data(), text.size());
    routine_(0, code, buf.data());
    buf.back() = '\0';   // whatever the host wrote, the text ends in the buffer
    return std::string(buf.data());
}
