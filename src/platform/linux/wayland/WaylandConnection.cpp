/*
 * Opens the link to a Wayland compositor, binds the globals the program uses and runs the link
 * from Qt's event loop. `connect` makes two round trips before handing the object out, so globals
 * and outputs are known by then; afterwards a socket notifier drives `readEvents`, which
 * dispatches into the static handlers of `Listeners`. Those handlers keep the output list current,
 * and `outputFor` and `layoutBounds` answer from it. Requests leave through `flush`, which waits
 * for a writable socket when the kernel buffer is full. A fatal error on either path ends in
 * `lost`, after which reading and flushing do nothing.
 */
#include "platform/linux/wayland/WaylandConnection.h"

#include <wayland-client.h>

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace orvo::desktop {

// Both watch the display's one socket: read stays on while the link lives, write is on only while
// requests are backed up.
struct WaylandConnection::Notifiers {
    QSocketNotifier read;
    QSocketNotifier write;
    Notifiers(int fd) : read(fd, QSocketNotifier::Read), write(fd, QSocketNotifier::Write) {}
};

// The C callbacks libwayland calls. Each gets the connection as `data`. Events that need no action
// still have an empty function, because libwayland aborts when an event arrives for a null slot.
struct WaylandConnection::Listeners {
    static WaylandConnection& self(void* data) { return *static_cast<WaylandConnection*>(data); }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        WaylandConnection& c = self(data);
        c.interfaces_.emplace_back(interface);
        const std::string_view i(interface);
        // Binding above the advertised version is a protocol error, and binding above `highest`
        // would bring events the listeners here have no slot for. With a cap of 4, a compositor
        // offering 6 is bound at 4 and one offering 3 at 3.
        auto bind = [&](const wl_interface* type, std::uint32_t highest) {
            return wl_registry_bind(registry, name, type, std::min(version, highest));
        };
        // The `!c.compositor_` test, repeated for the other single globals, keeps the first one
        // announced; binding a second would overwrite the pointer and leak the first proxy.
        // Outputs are the exception, as there may be several.
        if (i == wl_compositor_interface.name && !c.compositor_) {
            c.compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
        } else if (i == wl_shm_interface.name && !c.shm_) {
            c.shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
        } else if (i == wl_seat_interface.name && !c.seat_) {
            c.seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
        } else if (i == wl_output_interface.name) {
            c.addOutput(name, version);
        } else if (i == zxdg_output_manager_v1_interface.name && !c.xdgOutputManager_) {
            c.xdgOutputManager_ =
                static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 2));
            // Globals arrive in no fixed order. Outputs announced before this manager get their
            // xdg output here, later ones in `addOutput`.
            for (Output& output : c.outputs_) c.watchOutput(output);
        } else if (i == zwlr_layer_shell_v1_interface.name && !c.layerShell_) {
            c.layerShell_ = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 1));
        } else if (i == zwp_virtual_keyboard_manager_v1_interface.name && !c.virtualKeyboardManager_) {
            c.virtualKeyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        } else if (i == zwlr_screencopy_manager_v1_interface.name && !c.screencopyManager_) {
            c.screencopyManager_ =
                static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 1));
        } else if (i == zwlr_virtual_pointer_manager_v1_interface.name && !c.virtualPointerManager_) {
            // Kept beside the pointer because it may be 1 or 2, and requests added in version 2
            // must not be sent to a version 1 object.
            c.virtualPointerManagerVersion_ = std::min(version, 2u);
            c.virtualPointerManager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
                bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
        }
    }

    // The registry gives only the numeric name, so a removed global that is not an output matches
    // nothing and is ignored. The entry is erased before the callback runs, so `outputFor` can no
    // longer return the output that went away.
    static void globalRemove(void* data, wl_registry*, std::uint32_t name) {
        WaylandConnection& c = self(data);
        auto it = std::find_if(c.outputs_.begin(), c.outputs_.end(),
                               [name](const Output& o) { return o.globalName == name; });
        if (it == c.outputs_.end()) return;
        if (it->xdgOutput) zxdg_output_v1_destroy(it->xdgOutput);
        wl_output_destroy(it->output);
        c.outputs_.erase(it);
        if (c.onOutputsChanged) c.onOutputsChanged();
    }

    // Handlers look the entry up by its proxy instead of holding a pointer to it, since adding or
    // erasing outputs can move the entries.
    static Output* byOutput(WaylandConnection& c, wl_output* output) {
        for (Output& o : c.outputs_) {
            if (o.output == output) return &o;
        }
        return nullptr;
    }
    static Output* byXdg(WaylandConnection& c, zxdg_output_v1* xdg) {
        for (Output& o : c.outputs_) {
            if (o.xdgOutput == xdg) return &o;
        }
        return nullptr;
    }

    static void geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         std::int32_t, const char*, const char*, std::int32_t) {}
    static void mode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
    // Ends a batch of output events. Observers are told here and not in the single handlers, so
    // they don't see a new scale beside an old size. It can fire with nothing changed, so the
    // callback must bear repeated calls.
    static void outputDone(void* data, wl_output*) {
        WaylandConnection& c = self(data);
        if (c.onOutputsChanged) c.onOutputsChanged();
    }
    static void scale(void* data, wl_output* output, std::int32_t factor) {
        if (Output* o = byOutput(self(data), output)) o->scale = std::max(1, factor);
    }

    // Logical coordinates are those of the compositor's layout, after scaling; `outputFor` and
    // `layoutBounds` work in them.
    static void logicalPosition(void* data, zxdg_output_v1* xdg, std::int32_t x, std::int32_t y) {
        if (Output* o = byXdg(self(data), xdg)) {
            o->logical.x = x;
            o->logical.y = y;
        }
    }
    static void logicalSize(void* data, zxdg_output_v1* xdg, std::int32_t width, std::int32_t height) {
        if (Output* o = byXdg(self(data), xdg)) {
            o->logical.width = width;
            o->logical.height = height;
        }
    }
    static void xdgDone(void* data, zxdg_output_v1*) {
        WaylandConnection& c = self(data);
        if (c.onOutputsChanged) c.onOutputsChanged();
    }
    static void xdgName(void* data, zxdg_output_v1* xdg, const char* name) {
        if (Output* o = byXdg(self(data), xdg)) o->name = name;
    }
    static void xdgDescription(void*, zxdg_output_v1*, const char*) {}

    static constexpr wl_registry_listener registry = {&global, &globalRemove};
    // Outputs are bound at version 2 at most, and these two events came with version 4, so they
    // only fill their slots. The name comes from `xdgName`.
    static void outputName(void*, wl_output*, const char*) {}
    static void outputDescription(void*, wl_output*, const char*) {}

    static constexpr wl_output_listener output = {&geometry, &mode,       &outputDone,
                                                  &scale,    &outputName, &outputDescription};
    static constexpr zxdg_output_v1_listener xdgOutput = {&logicalPosition, &logicalSize, &xdgDone, &xdgName,
                                                          &xdgDescription};
};

std::unique_ptr<WaylandConnection> WaylandConnection::connect(const std::string& name) {
    // Given null, libwayland takes the display from the environment (WAYLAND_DISPLAY), or its
    // default socket name.
    wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    // Owned from here on, so a failed start also disconnects the display through the destructor.
    std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display));
    if (!connection->roundtripAtStart()) return nullptr;
    return connection;
}

WaylandConnection::WaylandConnection(wl_display* display) : display_(display) {}

bool WaylandConnection::roundtripAtStart() {
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &Listeners::registry, this);
    // Globals first, then what the bound outputs say about themselves.
    if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0) return false;
    notifiers_ = std::make_unique<Notifiers>(wl_display_get_fd(display_));
    // A socket is writable nearly all the time, so an enabled write notifier would wake the event
    // loop without pause.
    notifiers_->write.setEnabled(false);
    QObject::connect(&notifiers_->read, &QSocketNotifier::activated, [this] { readEvents(); });
    QObject::connect(&notifiers_->write, &QSocketNotifier::activated, [this] {
        // Switched off first, because `flush` turns it on again if the socket fills up once more.
        notifiers_->write.setEnabled(false);
        flush();
    });
    return true;
}

WaylandConnection::~WaylandConnection() {
    // The notifiers go before the disconnect closes the descriptor they watch, and the proxies
    // before the display they belong to.
    notifiers_.reset();
    for (Output& o : outputs_) {
        if (o.xdgOutput) zxdg_output_v1_destroy(o.xdgOutput);
        wl_output_destroy(o.output);
    }
    if (screencopyManager_) zwlr_screencopy_manager_v1_destroy(screencopyManager_);
    if (virtualPointerManager_) zwlr_virtual_pointer_manager_v1_destroy(virtualPointerManager_);
    if (virtualKeyboardManager_) zwp_virtual_keyboard_manager_v1_destroy(virtualKeyboardManager_);
    if (layerShell_) zwlr_layer_shell_v1_destroy(layerShell_);
    if (xdgOutputManager_) zxdg_output_manager_v1_destroy(xdgOutputManager_);
    if (seat_) wl_seat_destroy(seat_);
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    // Sends the destroy requests queued above. Calling libwayland directly keeps `onLost` from
    // running during destruction.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

void WaylandConnection::addOutput(std::uint32_t globalName, std::uint32_t version) {
    Output output;
    output.globalName = globalName;
    output.output = static_cast<wl_output*>(
        wl_registry_bind(registry_, globalName, &wl_output_interface, std::min(version, 2u)));
    wl_output_add_listener(output.output, &Listeners::output, this);
    outputs_.push_back(output);
    // Passes the stored entry, not the local copy, so the xdg output handle lands in the list.
    if (xdgOutputManager_) watchOutput(outputs_.back());
}

void WaylandConnection::watchOutput(Output& output) {
    if (output.xdgOutput) return;
    output.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager_, output.output);
    zxdg_output_v1_add_listener(output.xdgOutput, &Listeners::xdgOutput, this);
}

// Covers every interface announced, including those this class doesn't bind.
bool WaylandConnection::advertises(const std::string& interface) const {
    return std::find(interfaces_.begin(), interfaces_.end(), interface) != interfaces_.end();
}

// The output holding the frame's centre wins, otherwise the one with the largest overlap. With
// outputs at 0 to 1920 and 1920 to 3840, a frame at x 1800 and 400 wide has its centre at 2000 and
// gets the second. The pointer leads into the list, so it must not be kept across output changes.
const WaylandConnection::Output* WaylandConnection::outputFor(const Rect& frame) const {
    if (outputs_.empty()) return nullptr;
    const double cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
    const Output* best = &outputs_.front();
    double bestArea = -1;
    for (const Output& o : outputs_) {
        const Rect& r = o.logical;
        // Right and bottom edges are excluded, so a centre on a shared border belongs to one
        // output only. An output whose logical size is still zero never matches.
        if (cx >= r.x && cx < r.x + r.width && cy >= r.y && cy < r.y + r.height) return &o;
        const double w = std::min(frame.x + frame.width, r.x + r.width) - std::max(frame.x, r.x);
        const double h = std::min(frame.y + frame.height, r.y + r.height) - std::max(frame.y, r.y);
        const double area = w > 0 && h > 0 ? w * h : 0;
        // Starting from -1 and comparing strictly, a frame that touches no output gets the first
        // one, and ties go to the earlier.
        if (area > bestArea) {
            bestArea = area;
            best = &o;
        }
    }
    return best;
}

// Outputs may lie left of or above the origin: one 1280 wide at x -1280 beside one 1920 wide at 0
// gives left -1280 and width 3200.
Rect WaylandConnection::layoutBounds() const {
    if (outputs_.empty()) return {};
    double left = outputs_.front().logical.x, top = outputs_.front().logical.y;
    double right = left + outputs_.front().logical.width, bottom = top + outputs_.front().logical.height;
    for (const Output& o : outputs_) {
        left = std::min(left, o.logical.x);
        top = std::min(top, o.logical.y);
        right = std::max(right, o.logical.x + o.logical.width);
        bottom = std::max(bottom, o.logical.y + o.logical.height);
    }
    return Rect{left, top, right - left, bottom - top};
}

void WaylandConnection::flush() {
    if (lost_) return;
    if (wl_display_flush(display_) < 0) {
        if (errno == EAGAIN) {
            // The unsent requests stay in libwayland's buffer and go out when the socket turns
            // writable. During the round trips at start there is no notifier yet.
            if (notifiers_) notifiers_->write.setEnabled(true);
        } else {
            lost();
        }
    }
}

bool WaylandConnection::alive() const {
    // The display's own error also counts, as it can be set before a read or flush here has
    // noticed it.
    return !lost_ && wl_display_get_error(display_) == 0;
}

void WaylandConnection::readEvents() {
    if (lost_) return;
    // Events already queued (by the round trips at start, say) go first; reading never blocks, as
    // libwayland reads the socket without waiting.
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return lost();
    }
    if (wl_display_read_events(display_) < 0 && errno != EAGAIN) return lost();
    if (wl_display_dispatch_pending(display_) < 0) return lost();
    // Handlers may have queued requests, such as binds for new globals, which would otherwise wait
    // for the next flush.
    flush();
}

void WaylandConnection::lost() {
    if (lost_) return;
    // Set before the callback, so a `flush` made from within `onLost` returns at once and the
    // callback runs only once.
    lost_ = true;
    if (notifiers_) {
        // A closed socket stays readable, so the notifier would otherwise fire endlessly.
        notifiers_->read.setEnabled(false);
        notifiers_->write.setEnabled(false);
    }
    if (onLost) onLost();
}

}  // namespace orvo::desktop
