// The one way the plug-in talks to the operator in boxes. The Qt form
// supplies real message boxes, the stand-in administration tool's command
// line prints them and answers from its options, and tests script the
// answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class BoxIcon { none, information, warning, error, question };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // A message with an OK button.
    virtual void show(std::string_view title, std::string_view text, BoxIcon icon) = 0;
    // A question with the buttons "Sim" and "Não"; true for "Sim".
    virtual bool ask(std::string_view title, std::string_view text, BoxIcon icon, bool default_yes) = 0;
    // A dialog with up to three buttons laid out from the right in the order
    // given; the number (1-based) of the button pressed, 0 when closed
    // otherwise. focused is the number of the button that takes the focus.
    virtual int choose(std::string_view title, std::string_view text, const std::vector<std::string>& captions,
                       int focused) = 0;
};
