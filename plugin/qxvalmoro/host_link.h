// The plug-in's link to the administration tool: the copy of TTabCallBack
// that CallBackInformacoes received, and the notifications sent through the
// routine it names. Before CallBackInformacoes every notification is
// skipped.
#pragma once

#include "records.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class HostLink {
public:
    // Copies the whole record (rec::kCallback.size bytes).
    void CallBackInformacoes(const unsigned char* record);
    bool ready() const { return ready_; }
    std::int16_t level() const;

    // Sends a notification with text in a buffer of room bytes besides the
    // terminator (at least the text's length); the host may rewrite the
    // buffer within that room. Returns the buffer's text after the call, or
    // text unchanged when the notification was skipped.
    std::string notify(int code, std::string_view text, std::size_t room = 0) const;

private:
    std::array<unsigned char, rec::kCallback.size> record_{};
    NotifyRoutine routine_ = nullptr;
    bool ready_ = false;
};
