/*
 * Limits which parts of an X11 window show, through its bounding shape, and watches whether other
 * windows may have moved above it. The shape functions work on the caller's connection and flush
 * at once, so a change does not wait in the output buffer. The watcher opens a connection of its
 * own, which keeps its root window events out of the caller's queue; its descriptor can be polled,
 * othersChanged() drains what arrived, and isTopmost() asks the server for the current order.
 */
#include "platform/linux/x11/X11Shape.h"

// Xlib last: its macros clash with Qt names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <vector>

namespace orvo::desktop {

namespace {

std::vector<XRectangle> toX(std::span<const PixelRect> rects) {
    std::vector<XRectangle> out;
    out.reserve(rects.size());
    for (const PixelRect& r : rects) {
        // Tested before the casts: a width of -1 would become 65535 as an unsigned short.
        if (r.width <= 0 || r.height <= 0) continue;
        out.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                       static_cast<unsigned short>(r.height)});
    }
    return out;
}

void combine(Display* display, unsigned long window, std::span<const PixelRect> rects, int op) {
    std::vector<XRectangle> xRects = toX(rects);
    XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, xRects.data(),
                            static_cast<int>(xRects.size()), op, Unsorted);
}

}  // namespace

bool shapeExtensionAvailable(_XDisplay* display) {
    int eventBase = 0, errorBase = 0;
    return display && XShapeQueryExtension(display, &eventBase, &errorBase);
}

void setVisibleArea(_XDisplay* display, unsigned long window, std::span<const PixelRect> visible) {
    // An empty list hides the whole window, since the shape becomes an empty region.
    combine(display, window, visible, ShapeSet);
    XFlush(display);
}

void replaceVisibleArea(_XDisplay* display, unsigned long window, std::span<const PixelRect> area,
                        std::span<const PixelRect> visible) {
    // Subtract first: in the other order, the visible parts inside `area` would be cut away again.
    // The shape outside `area` is kept.
    combine(display, window, area, ShapeSubtract);
    combine(display, window, visible, ShapeUnion);
    XFlush(display);
}

void clearVisibleArea(_XDisplay* display, unsigned long window) {
    // A mask of None removes the shape, so the window gets its full default rectangle back.
    XShapeCombineMask(display, window, ShapeBounding, 0, 0, None, ShapeSet);
    XFlush(display);
}

std::string displayName(_XDisplay* display) {
    const char* name = display ? DisplayString(display) : nullptr;
    return name ? name : "";
}

StackingWatcher::StackingWatcher(const std::string& name) {
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display_) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
}

StackingWatcher::~StackingWatcher() {
    if (display_) XCloseDisplay(display_);
}

int StackingWatcher::fd() const {
    return display_ ? ConnectionNumber(display_) : -1;
}

bool StackingWatcher::othersChanged(unsigned long own) {
    if (!display_) return false;
    bool changed = false;
    // Empties the queue even after a match, so one call answers for a whole burst of events.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && event.xmap.window != own) changed = true;
        // Moves and resizes arrive here as well as restacking, so true means only that the order
        // may differ.
        if (event.type == ConfigureNotify && event.xconfigure.window != own) changed = true;
    }
    return changed;
}

bool StackingWatcher::isTopmost(unsigned long own) {
    if (!display_) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return true;
    // Children come bottom to top.
    bool topmost = count == 0 || children[count - 1] == own;
    if (children) XFree(children);
    return topmost;
}

}  // namespace orvo::desktop
