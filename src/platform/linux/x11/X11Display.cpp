/*
 * Reaches Qt's own X connection, in its Xlib and XCB forms, and asks the server simple questions
 * over it. Both accessors go through the running QGuiApplication's native interface; the two
 * running checks share one selection lookup, and a null display gives false or no action.
 */
#include "platform/linux/x11/X11Display.h"

#include <QGuiApplication>
// Xlib last: its macros clash with Qt names.
#include <X11/Xlib.h>

#include <string>

namespace orvo::desktop {

_XDisplay* qtX11Display() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

xcb_connection_t* qtXcbConnection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

namespace {

bool screenSelectionOwned(_XDisplay* display, const char* prefix) {
    if (!display) return false;
    // The selections are named per screen: on screen 0 the prefix _NET_WM_CM_S gives
    // _NET_WM_CM_S0.
    std::string name = prefix + std::to_string(DefaultScreen(display));
    Atom selection = XInternAtom(display, name.c_str(), False);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}

}  // namespace

bool compositingManagerRunning(_XDisplay* display) {
    return screenSelectionOwned(display, "_NET_WM_CM_S");
}

void syncDisplay(_XDisplay* display) {
    if (display) XSync(display, False);
}

bool systemTrayRunning(_XDisplay* display) {
    return screenSelectionOwned(display, "_NET_SYSTEM_TRAY_S");
}

}  // namespace orvo::desktop
