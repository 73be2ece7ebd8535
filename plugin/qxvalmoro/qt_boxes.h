// Message boxes on Qt Widgets: QMessageBox with the buttons "Sim"/"Não" of
// the message table, and CaixaDlgMensagemEx, a fixed 400 x 150 dialog with
// up to three buttons of width 75 laid out from the right.
#pragma once

#include "message_boxes.h"
#include "msg_table.h"

#include <string>
#include <vector>

class QDialog;
class QWidget;

class QtMessageBoxes : public MessageBoxes {
public:
    explicit QtMessageBoxes(const MessageTable& messages) : messages_(messages) {}
    void show(std::string_view title, std::string_view text, BoxIcon icon) override;
    bool ask(std::string_view title, std::string_view text, BoxIcon icon, bool default_yes) override;
    int choose(std::string_view title, std::string_view text, const std::vector<std::string>& captions,
               int focused) override;

private:
    const MessageTable& messages_;
};

// Builds the CaixaDlgMensagemEx dialog; exec() returns the number of the
// button pressed (1-based), 0 when closed otherwise. The caller owns it.
QDialog* CaixaDlgMensagemEx(QWidget* parent, std::string_view title, std::string_view text,
                            const std::vector<std::string>& captions, int focused);
