/*
 * Keeps a copy of the callback record the host passes in and calls the notification routine it
 * names, converting each text to Latin-1 on the way out and back on return. HostBoxes forwards
 * each message box to a host routine as a kind number, an icon, Latin-1 strings and the focused
 * button. notify reaches the host only once CallBackInformacoes has run with a record; before that
 * it returns its text unchanged.
 */
#include "host_link.h"

#include "latin1.h"

#include <cstring>
#include <vector>

void HostLink::CallBackInformacoes(const unsigned char* record)
{
    if (!record) return;
    // Copies exactly the record's size, so the caller's buffer must be at least that long.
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
    const std::string sent = to_latin1(text);
    // The buffer holds the larger of room and the text's length, plus one byte. For example, "EMP"
    // with room 0 gets 4 bytes, and the host may write up to room bytes.
    std::vector<char> buf(std::max(room, sent.size()) + 1, '\0');
    std::memcpy(buf.data(), sent.data(), sent.size());
    routine_(0, code, buf.data());
    buf.back() = '\0';   // whatever the host wrote, the text ends in the buffer
    return from_latin1(buf.data());
}

std::int32_t HostBoxes::call(std::int32_t kind, BoxIcon icon, std::string_view title, std::string_view text,
                             std::string_view captions, std::int32_t focused)
{
    return routine_(kind, static_cast<std::int32_t>(icon), to_latin1(title).c_str(), to_latin1(text).c_str(),
                    to_latin1(captions).c_str(), focused);
}

void HostBoxes::show(std::string_view title, std::string_view text, BoxIcon icon)
{
    (void)call(0, icon, title, text, "", 0);
}

bool HostBoxes::ask(std::string_view title, std::string_view text, BoxIcon icon, bool default_yes)
{
    // default_yes focuses button 1 (Sim) or button 2 (Não); only a return of 1 counts as yes.
    return call(1, icon, title, text, "Sim\nNão", default_yes ? 1 : 2) == 1;
}

int HostBoxes::choose(std::string_view title, std::string_view text, const std::vector<std::string>& captions,
                      int focused)
{
    std::string joined;
    // Puts '\n' between captions with none at the end: {"Atual","Todas"} becomes "Atual\nTodas".
    for (const std::string& c : captions) joined += (joined.empty() ? "" : "\n") + c;
    return call(2, BoxIcon::none, title, text, joined, focused);
}
