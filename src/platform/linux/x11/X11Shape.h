#pragma once

#include <span>
#include <string>

#include "platform/Geometry.h"
#include "platform/linux/x11/X11Display.h"

// The few raw X11 requests the overlay window needs beyond Qt: its visible area (the Shape
// extension) and watching the stacking of the root window's children.
namespace orvo::desktop {

bool shapeExtensionAvailable(_XDisplay* display);
// Makes exactly `visible` of the window appear on the screen; an empty list hides all of it.
void setVisibleArea(_XDisplay* display, unsigned long window, std::span<const PixelRect> visible);
// Inside `area` only, makes exactly `visible` appear; the rest of the visible area stays.
void replaceVisibleArea(_XDisplay* display, unsigned long window, std::span<const PixelRect> area,
                        std::span<const PixelRect> visible);
// Makes the whole window appear again.
void clearVisibleArea(_XDisplay* display, unsigned long window);

// The display's name, for opening another connection to it.
std::string displayName(_XDisplay* display);

// A connection of its own that hears when windows are mapped or restacked on the root window
// (selecting that on Qt's connection would replace Qt's own choice of root events).
class StackingWatcher {
public:
    explicit StackingWatcher(const std::string& displayName);
    ~StackingWatcher();
    StackingWatcher(const StackingWatcher&) = delete;
    StackingWatcher& operator=(const StackingWatcher&) = delete;

    // The connection's socket, to watch for reading; -1 without a connection.
    int fd() const;
    // Reads everything that arrived; true when a window other than `own` was mapped or moved in
    // the stacking order.
    bool othersChanged(unsigned long own);
    // Whether `own` is the topmost child of the root window.
    bool isTopmost(unsigned long own);

private:
    _XDisplay* display_ = nullptr;
};

}  // namespace orvo::desktop
