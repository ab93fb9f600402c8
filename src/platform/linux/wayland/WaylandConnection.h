#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

struct wl_display;
struct wl_registry;
struct wl_compositor;
struct wl_shm;
struct wl_seat;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_layer_shell_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_screencopy_manager_v1;

namespace orvo::desktop {

// The receiver's own connection to the Wayland compositor, beside whatever Qt uses (Qt runs on X11
// through XWayland, and Debian's Qt cannot give its windows the roles the overlay needs). Events
// are read and dispatched from the Qt event loop through a socket notifier, and requests are
// flushed without blocking (a full socket is flushed again when it can take more). Only making the
// connection waits for the compositor: two round trips, so the globals and outputs are known before
// the platform chooses its backends.
class WaylandConnection {
public:
    // An output as the compositor lays them out: its name (xdg-output, e.g. "HEADLESS-1"), its
    // place in the compositor's logical space and its integer scale.
    struct Output {
        std::uint32_t globalName = 0;
        wl_output* output = nullptr;
        zxdg_output_v1* xdgOutput = nullptr;
        std::string name;
        Rect logical;
        std::int32_t scale = 1;
    };

    // Connects to `name` (a socket name or path; empty means $WAYLAND_DISPLAY); none when there is
    // no compositor to connect to.
    static std::unique_ptr<WaylandConnection> connect(const std::string& name = {});
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const { return display_; }
    wl_compositor* compositor() const { return compositor_; }
    wl_shm* shm() const { return shm_; }
    wl_seat* seat() const { return seat_; }
    zwlr_layer_shell_v1* layerShell() const { return layerShell_; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const { return virtualKeyboardManager_; }
    zwlr_virtual_pointer_manager_v1* virtualPointerManager() const { return virtualPointerManager_; }
    std::uint32_t virtualPointerManagerVersion() const { return virtualPointerManagerVersion_; }
    zwlr_screencopy_manager_v1* screencopyManager() const { return screencopyManager_; }

    // Every interface the compositor advertises, in the order it did.
    const std::vector<std::string>& interfaces() const { return interfaces_; }
    bool advertises(const std::string& interface) const;
    const std::vector<Output>& outputs() const { return outputs_; }
    // The output whose logical rectangle holds the centre of `frame` (else the one it overlaps
    // most, else the first); none while there is no output.
    const Output* outputFor(const Rect& frame) const;
    // The bounding box of all outputs in logical coordinates.
    Rect layoutBounds() const;

    // Sends the requests made so far. Never blocks; what the socket cannot take now goes later.
    void flush();
    // False once the compositor closed the connection or raised a protocol error.
    bool alive() const;

    // Called after outputs came or went or changed place, and once the connection is lost.
    std::function<void()> onOutputsChanged;
    std::function<void()> onLost;

private:
    explicit WaylandConnection(wl_display* display);
    bool roundtripAtStart();
    void readEvents();
    void lost();

    struct Listeners;
    struct Notifiers;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    wl_seat* seat_ = nullptr;
    zxdg_output_manager_v1* xdgOutputManager_ = nullptr;
    zwlr_layer_shell_v1* layerShell_ = nullptr;
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager_ = nullptr;
    zwlr_virtual_pointer_manager_v1* virtualPointerManager_ = nullptr;
    std::uint32_t virtualPointerManagerVersion_ = 0;
    zwlr_screencopy_manager_v1* screencopyManager_ = nullptr;
    std::vector<std::string> interfaces_;
    std::vector<Output> outputs_;
    std::unique_ptr<Notifiers> notifiers_;
    bool lost_ = false;
    void addOutput(std::uint32_t globalName, std::uint32_t version);
    void watchOutput(Output& output);
    friend struct Listeners;
};

}  // namespace orvo::desktop
