#pragma once

// Xlib's display type, without pulling Xlib's macros (None, Bool, KeyPress, ...) into every file.
struct _XDisplay;
struct xcb_connection_t;

namespace orvo::desktop {

// Qt's own Xlib connection while the application runs on X11 (the xcb platform); null before the
// application exists or on another platform. Requests made on it stay in order with Qt's.
_XDisplay* qtX11Display();
// The same connection as XCB sees it; null where qtX11Display() is.
xcb_connection_t* qtXcbConnection();

// Whether a compositing manager runs for the display's default screen: the owner of the selection
// _NET_WM_CM_S<screen>. Without one, translucent pixels of a window show over black.
bool compositingManagerRunning(_XDisplay* display);

// Whether a system tray of the legacy X11 protocol runs for the display's default screen: the owner
// of the selection _NET_SYSTEM_TRAY_S<screen>.
bool systemTrayRunning(_XDisplay* display);
// Sends what is queued and waits until the server has handled it.
void syncDisplay(_XDisplay* display);

}  // namespace orvo::desktop
