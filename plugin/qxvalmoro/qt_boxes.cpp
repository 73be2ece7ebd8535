/*
 * Implements the message-box interface on Qt Widgets. show and ask build a QMessageBox parented to
 * the active window, while choose builds the dialog made by CaixaDlgMensagemEx and returns its
 * exec() result. Every entry point first calls no_screen, which prints the text and stops early
 * when the running application is not a QApplication. ask labels its buttons from the message
 * table it holds by reference, so that table must outlive the object. CaixaDlgMensagemEx places
 * the label and up to three buttons at fixed pixel positions, and each button ends the dialog with
 * its own 1-based number.
 */
#include "qt_boxes.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <cstdio>

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QMessageBox::Icon qt_icon(BoxIcon icon)
{
    switch (icon) {
    case BoxIcon::information: return QMessageBox::Information;
    case BoxIcon::warning: return QMessageBox::Warning;
    case BoxIcon::error: return QMessageBox::Critical;
    case BoxIcon::question: return QMessageBox::Question;
    case BoxIcon::none: break;
    }
    return QMessageBox::NoIcon;
}

// Without a widget application there is nobody to answer a box: the text
// goes to standard error and every question is answered No.
bool no_screen(std::string_view title, std::string_view text)
{
    // qobject_cast gives null both when no application object exists and when it is only a
    // QCoreApplication, so either case takes the console path.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    std::fprintf(stderr, "%.*s: %.*s\n", int(title.size()), title.data(), int(text.size()), text.data());
    return true;
}

}  // namespace

void QtMessageBoxes::show(std::string_view title, std::string_view text, BoxIcon icon)
{
    if (no_screen(title, text)) return;
    QMessageBox box(qt_icon(icon), qs(title), qs(text), QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

bool QtMessageBoxes::ask(std::string_view title, std::string_view text, BoxIcon icon, bool default_yes)
{
    if (no_screen(title, text)) return false;
    QMessageBox box(qt_icon(icon), qs(title), qs(text), QMessageBox::NoButton, QApplication::activeWindow());
    QPushButton* yes = box.addButton(QString::fromStdString(messages_.LeMensagens(msg::kSim)), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QString::fromStdString(messages_.LeMensagens(msg::kNao)), QMessageBox::NoRole);
    // default_yes only changes which button Enter presses, while Escape is tied to No in both
    // cases.
    box.setDefaultButton(default_yes ? yes : no);
    box.setEscapeButton(no);
    box.exec();
    // The result compares pointers, so Escape, closing the window or pressing No all give false.
    return box.clickedButton() == yes;
}

int QtMessageBoxes::choose(std::string_view title, std::string_view text, const std::vector<std::string>& captions,
                           int focused)
{
    // Returning 0 matches what the dialog's exec gives when it is closed without a button, so
    // callers see "no choice" in both cases.
    if (no_screen(title, text)) return 0;
    QDialog* d = CaixaDlgMensagemEx(QApplication::activeWindow(), title, text, captions, focused);
    const int r = d->exec();
    // The caller owns the dialog made with new, and deleting it also frees the label and buttons
    // parented to it.
    delete d;
    return r;
}

QDialog* CaixaDlgMensagemEx(QWidget* parent, std::string_view title, std::string_view text,
                            const std::vector<std::string>& captions, int focused)
{
    constexpr int kWidth = 400, kHeight = 150, kButton = 75, kGap = 8, kMargin = 10;
    auto* d = new QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    d->setObjectName("CaixaDlgMensagemEx");
    d->setWindowTitle(qs(title));
    d->setFixedSize(kWidth, kHeight);
    d->setModal(true);
    auto* label = new QLabel(qs(text), d);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The label is 380 x 95 at (10, 10), which leaves the bottom strip free for the 25-pixel-high
    // buttons.
    label->setGeometry(kMargin, kMargin, kWidth - 2 * kMargin, kHeight - 3 * kMargin - 25);
    // Captions past the third are dropped, and with no captions no button is made and the focus
    // block below is skipped.
    const int count = static_cast<int>(std::min<std::size_t>(captions.size(), 3));
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < count; ++i) {
        auto* b = new QPushButton(qs(captions[static_cast<std::size_t>(i)]), d);
        b->setObjectName(QString("Botao%1").arg(i + 1));
        // The first caption takes the rightmost place.
        b->setGeometry(kWidth - kMargin - (i + 1) * kButton - i * kGap, kHeight - kMargin - 25, kButton, 25);
        // i is captured by value, so each button ends exec with its own number (1 for the first
        // caption), keeping 0 for a dialog closed otherwise.
        QObject::connect(b, &QPushButton::clicked, d, [d, i] { d->done(i + 1); });
        buttons.push_back(b);
    }
    // Tab order runs from the focused button on.
    if (count > 0) {
        // focused is 1-based and falls back to the first button when out of range; for example,
        // with count 3 and focused 2, first is 1 and the tab chain runs 1 to 2, then 2 to 0.
        const int first = (focused >= 1 && focused <= count) ? focused - 1 : 0;
        for (int k = 1; k < count; ++k)
            QWidget::setTabOrder(buttons[std::size_t((first + k - 1) % count)], buttons[std::size_t((first + k) % count)]);
        buttons[std::size_t(first)]->setDefault(true);
        buttons[std::size_t(first)]->setFocus();
    }
    // Without a primary screen, the dialog keeps the position the window system gives it.
    if (QScreen* s = QApplication::primaryScreen()) d->move(s->geometry().center() - d->rect().center());
    return d;
}
