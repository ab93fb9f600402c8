/*
 * Brings the program's ordinary windows forward and ends its event loops through Qt's static
 * application functions, holding no state of its own.
 */
#include "platform/linux/QtApplication.h"

#include <QApplication>
#include <QWidget>

namespace orvo::desktop {

void QtApplication::activateIgnoringOtherApps() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) continue;
        const Qt::WindowType type = widget->windowType();
        // windowType() yields one value, not a set of flags, so the exact comparison leaves out
        // popups, tooltips, tool windows and splash screens.
        if (type != Qt::Window && type != Qt::Dialog) continue;
        const Qt::WindowFlags flags = widget->windowFlags();
        if (flags.testFlag(Qt::WindowDoesNotAcceptFocus) || flags.testFlag(Qt::X11BypassWindowManagerHint))
            continue;
        if (widget->isMinimized()) widget->showNormal();
        widget->raise();
        widget->activateWindow();
    }
}

void QtApplication::terminate() {
    // Queued: exit() only reaches loops that run, and this may be called before exec().
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
}

}  // namespace orvo::desktop
