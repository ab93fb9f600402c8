/*
 * Shows a modal question on a message box that lives for one call, and turns the button that
 * closed it into an index into the caller's list.
 */
#include "platform/linux/QtAlerts.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <vector>

namespace orvo::desktop {

namespace {

QString qstr(std::string_view text) {
    // The length is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

std::size_t QtAlerts::runModal(std::string_view message, std::string_view informative,
                               std::span<const std::string> buttons) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Orvo"));
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull()) {
        box.setIconPixmap(appIcon.pixmap(64));
    } else {
        box.setIcon(QMessageBox::Question);
    }
    box.setTextFormat(Qt::PlainText);
    box.setText(qstr(message));
    box.setInformativeText(qstr(informative));
    // The informative label guesses the format by itself and would open links.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }

    std::vector<QPushButton*> added;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // Roles tell the desktop's style where to place a button; the answer is found by pointer
        // further down, so a layout that swaps the buttons does not change the index returned.
        const QMessageBox::ButtonRole role = i == 0   ? QMessageBox::AcceptRole
                                             : i == 1 ? QMessageBox::RejectRole
                                                      : QMessageBox::ActionRole;
        added.push_back(box.addButton(qstr(buttons[i]), role));
    }
    // An alert always answers one of its buttons.
    if (added.empty()) added.push_back(box.addButton(QMessageBox::Ok));
    box.setDefaultButton(added.front());
    box.setEscapeButton(added.size() > 1 ? added[1] : added.front());

    // The zero timer fires once an event loop runs, which exec() starts after showing the box;
    // activating it earlier would act on a hidden window.
    QTimer::singleShot(0, &box, [&box] {
        box.raise();
        box.activateWindow();
    });
    box.exec();

    // Escape and the window's close button count as a click on the escape button, so the loop
    // finds their index too.
    const auto* clicked = box.clickedButton();
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (added[i] == clicked) return i;
    }
    // Closed without a button (the application quitting under it): as Escape would.
    return added.size() > 1 ? 1 : 0;
}

}  // namespace orvo::desktop
