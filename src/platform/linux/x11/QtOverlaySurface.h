#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Image.h"
#include "platform/OverlaySurface.h"

class QWidget;

namespace orvo::desktop {

// The overlay as a Qt window on X11: frameless, translucent, input-transparent, never focused,
// bypassing the window manager and raised again whenever another window is mapped or restacked
// above it. Each commit paints the layers with the application's compositor into a buffer of the
// screen's device pixels, only inside the damaged rectangles, and sends just those to the window
// before commit returns: straight onto the X window while a compositing manager runs, else through
// Qt's repaint. Exposures, the first showing and resizes always go through Qt's repaint. Where the
// damaged rectangles hold only sprites (the laser dot), the X server draws them itself from copies
// uploaded once, and the buffer is painted a few milliseconds later, before anything reads it.
//
// Translucent pixels need a compositing manager; without one they would show over black and the
// window would black out the screen. The surface therefore watches for one and, while there is
// none, limits the window's visible area (X Shape extension) to the pixels the pointer paints
// (nearly) opaque: the dot's core, the magnifier's picture and ring. The rest of the desktop stays
// visible; the dot's glow and the spotlight's dimming then do not show, and a warning says why.
class QtOverlaySurface : public OverlaySurface {
public:
    QtOverlaySurface();
    ~QtOverlaySurface() override;
    QtOverlaySurface(const QtOverlaySurface&) = delete;
    QtOverlaySurface& operator=(const QtOverlaySurface&) = delete;

    void setFrame(const Rect& frame) override;
    void orderFront() override;
    void commit(const LayerTree& tree, std::span<const Rect> dirty) override;

    // Said (once per change) when the display has no compositing manager.
    static constexpr const char* compositorNeededMessage =
        "Orvo: no compositing manager runs on this display, so the overlay shows only the solid part of "
        "the pointer (no glow, spotlight dimming or translucency). Start one, for example picom or "
        "xcompmgr, to see the whole pointer.";
    // Pixels at least this opaque (94 %) stay visible without a compositing manager: the
    // magnifier's ring (95 %) does, the spotlight's dimming (at most 92 %) does not.
    static constexpr std::uint8_t opaqueAlpha = 240;

    // Where the display server may not honour an empty input shape (XWayland), the X window
    // should hold no pixel it does not show: with this on, the window is mapped only while a layer
    // shows and is no larger than the painted layers' bounds, following them as they move (a
    // spotlight covers the screen, so it holds clicks while it shows). Its pixels then go through
    // Qt's repaint only. Off by default; set before the first frame. (XWayland on mutter 43: see
    // the comment at fitWindow in the source.)
    void setFitsContent(bool fits);
    bool fitsContent() const;
    // While withheld, a fitted window stays unmapped (gone from the display server when this
    // returns), so a capture of the whole screen does not contain it; commits go on and the window
    // shows again, where its layers are then, when released. Nothing for an unfitted window.
    void withhold(bool withheld);
    // The window's place on the screen (global points) and whether it is mapped.
    Rect windowGeometry() const;
    bool windowMapped() const;

    // False while the display has no compositing manager (checked on every frame change and
    // ordering front, and at most once a second while committing).
    bool compositorAvailable() const;
    // Called with the new answer whenever it changes, and when first known.
    std::function<void(bool available)> onCompositorChange;

    // The X window's id, which a screen capture leaves out so the magnifier never shows the
    // overlay itself (the platform's overlay window number); 0 off X11.
    std::int64_t windowNumber() const;

    QWidget* widget() const;
    // The device pixels the window shows, as last composited.
    const Image& buffer() const;
    double scale() const;
    // The rectangles (view points) that the last paint of the window covered, and how many
    // paints there were, so tests can tell a partial repaint from a full one.
    std::vector<Rect> lastPaintedRects() const;
    std::size_t paintCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvo::desktop
