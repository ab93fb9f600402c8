#include "platform/linux/wayland/LayerShellOverlaySurface.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/render/OverlayCompositor.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace orvo::desktop {

namespace {

// One shared-memory buffer the size of the surface, and the view points the compositor has
// repainted since this buffer last received the picture.
struct ShmBuffer {
    wl_buffer* buffer = nullptr;
    std::uint8_t* pixels = nullptr;
    std::size_t bytes = 0;
    int width = 0, height = 0, stride = 0;
    bool busy = false;  // the compositor reads it until it releases it
    DirtyRegion missed;
    bool missesAll = true;

    ~ShmBuffer() {
        if (buffer) wl_buffer_destroy(buffer);
        if (pixels) ::munmap(pixels, bytes);
    }
};

}  // namespace

struct LayerShellOverlaySurface::State {
    explicit State(WaylandConnection& c) : connection(c) {}
    ~State() { destroySurface(); }

    void makeSurface();
    void destroySurface();
    void configured(std::uint32_t serial, std::uint32_t width, std::uint32_t height);
    void resizeBuffer();
    void scheduleFrame();
    void sendFrame();
    void sendEmpty();
    ShmBuffer* freeBuffer();
    std::unique_ptr<ShmBuffer> makeBuffer();

    WaylandConnection& connection;
    Rect frame;
    std::uint32_t outputName = 0;  // the output global the surface was made for
    std::int32_t scale = 1;
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layerSurface = nullptr;
    bool configuredOnce = false;
    int surfaceWidth = 0, surfaceHeight = 0;  // surface-local (logical) size from the compositor
    Image image;
    std::unique_ptr<OverlayCompositor> compositor;
    // Repaints not yet sent; all of the image after a new buffer size.
    DirtyRegion pending;
    bool pendingAll = true;
    std::vector<std::unique_ptr<ShmBuffer>> buffers;
    wl_callback* frameCallback = nullptr;
    bool frameQueued = false;
    QTimer sendSoon;
    std::size_t framesSent = 0;
    bool orderedFront = false;  // shown since orderFront: a surface is made again whenever one goes
    bool withheld = false;
    bool emptySent = false;  // the empty picture went out while withheld
    std::function<void()> presented;
    std::vector<PixelRect> lastDamage;
    static const wl_buffer_listener bufferListener;
    static const wl_callback_listener frameListener;
    static const zwlr_layer_surface_v1_listener layerListener;
};

const wl_buffer_listener LayerShellOverlaySurface::State::bufferListener = {
    [](void* data, wl_buffer*) { static_cast<ShmBuffer*>(data)->busy = false; },
};

const wl_callback_listener LayerShellOverlaySurface::State::frameListener = {
    [](void* data, wl_callback* callback, std::uint32_t) {
        State& s = *static_cast<State*>(data);
        wl_callback_destroy(callback);
        s.frameCallback = nullptr;
        if (s.withheld && s.emptySent && s.presented) {
            auto presented = std::move(s.presented);
            s.presented = nullptr;
            presented();
        }
        if (!s.pending.empty() || s.pendingAll || (s.withheld && !s.emptySent)) s.scheduleFrame();
    },
};

const zwlr_layer_surface_v1_listener LayerShellOverlaySurface::State::layerListener = {
    [](void* data, zwlr_layer_surface_v1*, std::uint32_t serial, std::uint32_t width, std::uint32_t height) {
        static_cast<State*>(data)->configured(serial, width, height);
    },
    [](void* data, zwlr_layer_surface_v1*) {
        // The output went away: the surface is made again when outputs settle (the next output
        // change, or setFrame).
        State& s = *static_cast<State*>(data);
        s.destroySurface();
    },
};

void LayerShellOverlaySurface::State::makeSurface() {
    const WaylandConnection::Output* output = connection.outputFor(frame);
    if (!output || !connection.compositor() || !connection.layerShell() || !connection.shm()) return;
    outputName = output->globalName;
    scale = std::max(1, output->scale);
    surface = wl_compositor_create_surface(connection.compositor());
    // No input region at all: pointer and touch go to whatever lies below, everywhere.
    wl_region* none = wl_compositor_create_region(connection.compositor());
    wl_surface_set_input_region(surface, none);
    wl_region_destroy(none);
    wl_surface_set_buffer_scale(surface, scale);
    layerSurface = zwlr_layer_shell_v1_get_layer_surface(connection.layerShell(), surface, output->output,
                                                         ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "orvo-overlay");
    zwlr_layer_surface_v1_add_listener(layerSurface, &layerListener, this);
    zwlr_layer_surface_v1_set_anchor(
        layerSurface, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                          ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    zwlr_layer_surface_v1_set_size(layerSurface, 0, 0);
    // Over panels too, and never pushed aside by their exclusive zones.
    zwlr_layer_surface_v1_set_exclusive_zone(layerSurface, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layerSurface, 0);
    configuredOnce = false;
    wl_surface_commit(surface);  // the first commit, without a buffer, asks for a configure
    connection.flush();
}

void LayerShellOverlaySurface::State::destroySurface() {
    if (frameCallback) wl_callback_destroy(frameCallback);
    frameCallback = nullptr;
    buffers.clear();
    if (layerSurface) zwlr_layer_surface_v1_destroy(layerSurface);
    if (surface) wl_surface_destroy(surface);
    layerSurface = nullptr;
    surface = nullptr;
    configuredOnce = false;
    outputName = 0;
    connection.flush();
}

void LayerShellOverlaySurface::State::configured(std::uint32_t serial, std::uint32_t width,
                                                 std::uint32_t height) {
    zwlr_layer_surface_v1_ack_configure(layerSurface, serial);
    const int w = static_cast<int>(width ? width : static_cast<std::uint32_t>(std::lround(frame.width)));
    const int h = static_cast<int>(height ? height : static_cast<std::uint32_t>(std::lround(frame.height)));
    configuredOnce = true;
    if (w != surfaceWidth || h != surfaceHeight || image.width != w * scale || image.height != h * scale) {
        surfaceWidth = w;
        surfaceHeight = h;
        resizeBuffer();
    }
    pendingAll = true;
    scheduleFrame();
}

void LayerShellOverlaySurface::State::resizeBuffer() {
    Image next = Image::blank(surfaceWidth * scale, surfaceHeight * scale);
    // The layers stay where they are: carry over what fits, at the same scale.
    if (!image.empty() && !next.empty() && compositor && compositor->scale() == scale) {
        const int rows = std::min(image.height, next.height);
        const std::size_t rowBytes = static_cast<std::size_t>(std::min(image.width, next.width)) * 4;
        for (int y = 0; y < rows; ++y) {
            std::memcpy(next.pixels.data() + static_cast<std::size_t>(y) * next.stride,
                        image.pixels.data() + static_cast<std::size_t>(y) * image.stride, rowBytes);
        }
    }
    compositor.reset();
    image = std::move(next);
    if (!image.empty()) compositor = std::make_unique<OverlayCompositor>(image, scale);
    buffers.clear();
    pendingAll = true;
}

std::unique_ptr<ShmBuffer> LayerShellOverlaySurface::State::makeBuffer() {
    auto b = std::make_unique<ShmBuffer>();
    b->width = image.width;
    b->height = image.height;
    b->stride = image.width * 4;
    b->bytes = static_cast<std::size_t>(b->stride) * static_cast<std::size_t>(b->height);
    const int fd = ::memfd_create("orvo-overlay", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(b->bytes)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* memory = ::mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    b->pixels = static_cast<std::uint8_t*>(memory);
    wl_shm_pool* pool = wl_shm_create_pool(connection.shm(), fd, static_cast<std::int32_t>(b->bytes));
    // The image's words are 0xAARRGGBB, premultiplied, native-endian: the ARGB8888 shm format.
    b->buffer = wl_shm_pool_create_buffer(pool, 0, b->width, b->height, b->stride, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    wl_buffer_add_listener(b->buffer, &bufferListener, b.get());
    return b;
}

ShmBuffer* LayerShellOverlaySurface::State::freeBuffer() {
    for (auto& b : buffers) {
        if (!b->busy) return b.get();
    }
    // Two are enough while the compositor releases the last one in time; a third covers a
    // compositor that keeps one until the next frame is shown.
    if (buffers.size() >= 3) return nullptr;
    auto made = makeBuffer();
    if (!made) return nullptr;
    buffers.push_back(std::move(made));
    return buffers.back().get();
}

void LayerShellOverlaySurface::State::scheduleFrame() {
    if (frameQueued || frameCallback || !configuredOnce) return;
    frameQueued = true;
    // Later in this pass of the run loop, so commits made in a row go out as one frame.
    sendSoon.start(0);
}

void LayerShellOverlaySurface::State::sendFrame() {
    frameQueued = false;
    if (!surface || !configuredOnce || image.empty() || frameCallback) return;
    if (withheld) {
        if (!emptySent) sendEmpty();
        return;
    }
    if (pending.empty() && !pendingAll) return;
    ShmBuffer* b = freeBuffer();
    if (!b) {
        // Every buffer is still the compositor's: try again once it lets one go.
        frameQueued = true;
        sendSoon.start(4);
        return;
    }
    // What this buffer lacks: its own missed damage plus this frame's.
    std::vector<PixelRect> copy;
    std::vector<PixelRect> damage;
    if (b->missesAll || pendingAll) {
        copy.push_back({0, 0, image.width, image.height});
    } else {
        DirtyRegion both = b->missed;
        for (const Rect& r : pending.rects()) both.add(r);
        copy = compositor->pixelBoxes(both.rects());
    }
    if (pendingAll) {
        damage.push_back({0, 0, image.width, image.height});
    } else {
        damage = compositor->pixelBoxes(pending.rects());
    }
    for (const PixelRect& r : copy) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            std::memcpy(
                b->pixels + static_cast<std::size_t>(y) * b->stride + static_cast<std::size_t>(r.x) * 4,
                image.pixels.data() + static_cast<std::size_t>(y) * image.stride +
                    static_cast<std::size_t>(r.x) * 4,
                static_cast<std::size_t>(r.width) * 4);
        }
    }
    b->missed.clear();
    b->missesAll = false;
    for (auto& other : buffers) {
        if (other.get() == b) continue;
        if (pendingAll) {
            other->missesAll = true;
        } else {
            for (const Rect& r : pending.rects()) other->missed.add(r);
        }
    }

    wl_surface_attach(surface, b->buffer, 0, 0);
    for (const PixelRect& r : damage) wl_surface_damage_buffer(surface, r.x, r.y, r.width, r.height);
    frameCallback = wl_surface_frame(surface);
    wl_callback_add_listener(frameCallback, &frameListener, this);
    wl_surface_commit(surface);
    b->busy = true;
    pending.clear();
    pendingAll = false;
    lastDamage = std::move(damage);
    ++framesSent;
    connection.flush();
}

// A fully transparent picture, all of it damaged; the buffer no longer holds the image.
void LayerShellOverlaySurface::State::sendEmpty() {
    ShmBuffer* b = freeBuffer();
    if (!b) {
        frameQueued = true;
        sendSoon.start(4);
        return;
    }
    std::memset(b->pixels, 0, b->bytes);
    b->missed.clear();
    b->missesAll = true;
    wl_surface_attach(surface, b->buffer, 0, 0);
    wl_surface_damage_buffer(surface, 0, 0, b->width, b->height);
    frameCallback = wl_surface_frame(surface);
    wl_callback_add_listener(frameCallback, &frameListener, this);
    wl_surface_commit(surface);
    b->busy = true;
    emptySent = true;
    ++framesSent;
    connection.flush();
}

LayerShellOverlaySurface::LayerShellOverlaySurface(WaylandConnection& connection)
    : state_(std::make_unique<State>(connection)) {
    State& s = *state_;
    s.sendSoon.setSingleShot(true);
    QObject::connect(&s.sendSoon, &QTimer::timeout, [&s] { s.sendFrame(); });
    connection.onOutputsChanged = [&s] {
        if (s.orderedFront && !s.surface) s.makeSurface();
    };
}

LayerShellOverlaySurface::~LayerShellOverlaySurface() {
    state_->connection.onOutputsChanged = nullptr;
}

void LayerShellOverlaySurface::setFrame(const Rect& frame) {
    State& s = *state_;
    s.frame = frame;
    const WaylandConnection::Output* output = s.connection.outputFor(frame);
    // The compositor sizes the surface to its output; until it does, draw at the frame's size so
    // commits are never lost.
    if (output && output->globalName == s.outputName && s.surface) return;
    s.destroySurface();
    s.surfaceWidth = static_cast<int>(std::lround(std::clamp(frame.width, 0.0, 32767.0)));
    s.surfaceHeight = static_cast<int>(std::lround(std::clamp(frame.height, 0.0, 32767.0)));
    s.scale = output ? std::max(1, output->scale) : 1;
    s.resizeBuffer();
    // Moved to another output while shown: shown there at once.
    if (s.orderedFront) s.makeSurface();
}

void LayerShellOverlaySurface::orderFront() {
    State& s = *state_;
    // The overlay layer is above every window already; showing means having a surface.
    s.orderedFront = true;
    if (!s.surface) s.makeSurface();
}

void LayerShellOverlaySurface::commit(const LayerTree& tree, std::span<const Rect> dirty) {
    State& s = *state_;
    if (!s.compositor) return;
    s.compositor->render(tree, dirty);
    const Rect view{0, 0, static_cast<double>(s.surfaceWidth), static_cast<double>(s.surfaceHeight)};
    for (const Rect& r : dirty) s.pending.add(intersectionOf(r, view));
    s.scheduleFrame();
}

const Image& LayerShellOverlaySurface::buffer() const {
    return state_->image;
}

std::size_t LayerShellOverlaySurface::framesSent() const {
    return state_->framesSent;
}

std::vector<PixelRect> LayerShellOverlaySurface::lastDamage() const {
    return state_->lastDamage;
}

bool LayerShellOverlaySurface::mapped() const {
    return state_->configuredOnce && state_->framesSent > 0;
}

void LayerShellOverlaySurface::withhold(std::function<void()> presented) {
    State& s = *state_;
    if (!s.surface || !s.configuredOnce) {
        if (presented) presented();
        return;
    }
    s.withheld = true;
    s.emptySent = false;
    s.presented = std::move(presented);
    if (s.frameCallback) return;  // sent when the compositor asks for the next frame
    s.frameQueued = false;
    s.sendFrame();
}

void LayerShellOverlaySurface::release() {
    State& s = *state_;
    if (!s.withheld) return;
    s.withheld = false;
    s.emptySent = false;
    s.presented = nullptr;
    s.pendingAll = true;
    s.scheduleFrame();
}

}  // namespace orvo::desktop
