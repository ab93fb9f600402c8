#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Image.h"
#include "platform/OverlaySurface.h"

namespace orvo::desktop {

class WaylandConnection;

// The overlay as a layer-shell surface (wlroots compositors, KWin): on the overlay layer of the
// output that holds the frame, anchored to all four edges over the whole output (panels
// included), with an empty input region (every click goes to the windows below) and no keyboard
// focus. Commits are painted by the application's compositor into a buffer of the output's
// pixels at once; the damaged rectangles go to the compositor in shared-memory buffers, one
// attach per frame: while the compositor has not yet asked for the next frame (its frame
// callback), later commits only add to the damage, so a burst of moves shows as its last state.
// A buffer the compositor still reads is never written; the one written next first takes the
// damage it missed. A layer surface cannot change outputs: moving the frame to another output
// makes a new surface there.
class LayerShellOverlaySurface : public OverlaySurface {
public:
    // `connection` outlives the surface.
    explicit LayerShellOverlaySurface(WaylandConnection& connection);
    ~LayerShellOverlaySurface() override;
    LayerShellOverlaySurface(const LayerShellOverlaySurface&) = delete;
    LayerShellOverlaySurface& operator=(const LayerShellOverlaySurface&) = delete;

    void setFrame(const Rect& frame) override;
    void orderFront() override;
    void commit(const LayerTree& tree, std::span<const Rect> dirty) override;

    // The device pixels the surface shows, as last composited.
    const Image& buffer() const;
    // How many buffers went to the compositor, and the pixels of the last one's damage, so tests
    // and benchmarks can tell partial updates from whole ones.
    std::size_t framesSent() const;
    std::vector<PixelRect> lastDamage() const;
    // True once the compositor configured the surface and it shows.
    bool mapped() const;

    // Shows nothing for a while, so that a still of the output can be taken without the overlay
    // in it: `presented` runs once the compositor has shown the empty surface (at once when the
    // surface is not mapped). Commits meanwhile are painted and shown once `release` is called.
    void withhold(std::function<void()> presented);
    void release();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvo::desktop
