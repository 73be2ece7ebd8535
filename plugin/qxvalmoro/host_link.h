// The plug-in's link to the administration tool: the copy of TTabCallBack
// that CallBackInformacoes received, and the notifications sent through the
// routine it names (before CallBackInformacoes every notification is
// skipped); and the message boxes a host may answer itself. Texts cross to
// the host in Latin-1.
#pragma once

#include "message_boxes.h"
#include "records.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class HostLink {
public:
    // Copies the whole record (rec::kCallback.size bytes).
    void CallBackInformacoes(const unsigned char* record);
    bool ready() const { return ready_; }
    std::int16_t level() const;

    // Sends a notification with text (in Latin-1) in a buffer of room bytes
    // besides the terminator (at least the text's length); the host may
    // rewrite the buffer within that room. Returns the buffer's text after
    // the call (read as Latin-1), or text unchanged when the notification
    // was skipped.
    std::string notify(int code, std::string_view text, std::size_t room = 0) const;

private:
    std::array<unsigned char, rec::kCallback.size> record_{};
    NotifyRoutine routine_ = nullptr;
    bool ready_ = false;
};

// Message boxes that the host answers through a routine of its own (the
// stand-in tool's command line): kind 0 a message, 1 a Sim/Não question
// (1 = Sim), 2 a choice among captions (the button's number); captions are
// separated by '\n'. Title, text and captions are Latin-1.
using HostBoxRoutine = std::int32_t (*)(std::int32_t kind, std::int32_t icon, const char* title, const char* text,
                                        const char* captions, std::int32_t focused);

class HostBoxes : public MessageBoxes {
public:
    explicit HostBoxes(HostBoxRoutine routine) : routine_(routine) {}
    void show(std::string_view title, std::string_view text, BoxIcon icon) override;
    bool ask(std::string_view title, std::string_view text, BoxIcon icon, bool default_yes) override;
    int choose(std::string_view title, std::string_view text, const std::vector<std::string>& captions,
               int focused) override;

private:
    std::int32_t call(std::int32_t kind, BoxIcon icon, std::string_view title, std::string_view text,
                      std::string_view captions, std::int32_t focused);
    HostBoxRoutine routine_;
};
