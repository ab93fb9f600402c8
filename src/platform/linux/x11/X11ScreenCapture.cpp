/*
 * Composes a display area from the pixmaps of the X server's windows, leaving out given windows,
 * and streams it as BGRA frames. X11ScreenCapture checks the request and makes a stream; starting
 * it runs a worker thread that owns a composer with its own X connection. The composer turns
 * damage and window events into changed rectangles; the worker gathers them and, at the configured
 * pace, composes the stale parts into a free pooled buffer and hands it to onSample on that
 * thread. stopCapture joins the worker, and must also come before a restart after an error.
 */
#include "platform/linux/x11/X11ScreenCapture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QGuiApplication>
#include <QScreen>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/OverlayLayers.h"

namespace orvo::desktop {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, &std::free);
}

CaptureError captureError(int code, std::string text) {
    return CaptureError{X11ScreenComposer::errorDomain, code, std::move(text)};
}

bool isEmpty(PixelRect r) {
    return r.width <= 0 || r.height <= 0;
}

Rect rectOf(PixelRect r) {
    return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

// Right and bottom edges are exclusive: 0..100 and 80..180 share 80..100, a width of 20.
// Rectangles that only touch or lie apart give the zero rectangle, which isEmpty recognises.
PixelRect intersection(PixelRect a, PixelRect b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// The text that names what a display lacks for capturing without the overlay.
std::string missingText(const std::vector<std::string>& missing) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    return "이 X 서버에는 " + names + " 확장이 없어서 돋보기가 자기 창을 빼고 화면을 받아올 수 없습니다";
}

}  // namespace

// Answers from a table keyed by the display pointer, so the server is asked once per display; a
// stored nullopt means nothing is missing. The lock is held through the probing, so a second
// caller waits for the first answer instead of probing again.
std::optional<std::string> captureMissing(_XDisplay* display) {
    if (!display) return std::string("X 디스플레이가 없어서 돋보기가 화면을 받아올 수 없습니다");
    static std::mutex mutex;
    static std::map<_XDisplay*, std::optional<std::string>> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(display); it != known.end()) return it->second;
    std::vector<std::string> missing;
    int opcode = 0, event = 0, error = 0;
    // NameWindowPixmap came with Composite 0.2.
    int major = 0, minor = 0;
    if (!XQueryExtension(display, "Composite", &opcode, &event, &error)) {
        missing.push_back("Composite");
    } else {
        // The version is asked over a short connection of its own, opened by the display's name.
        // If that fails, major and minor stay 0 and Composite 0.2 counts as missing.
        xcb_connection_t* probe = xcb_connect(DisplayString(display), nullptr);
        if (!xcb_connection_has_error(probe)) {
            auto version = reply(xcb_composite_query_version_reply(
                probe,
                xcb_composite_query_version(probe, XCB_COMPOSITE_MAJOR_VERSION, XCB_COMPOSITE_MINOR_VERSION),
                nullptr));
            if (version) {
                major = int(version->major_version);
                minor = int(version->minor_version);
            }
        }
        xcb_disconnect(probe);
        if (major == 0 && minor < 2) missing.push_back("Composite 0.2");
    }
    for (const char* name : {"RENDER", "DAMAGE", "XFIXES"}) {
        if (!XQueryExtension(display, name, &opcode, &event, &error)) missing.push_back(name);
    }
    std::optional<std::string> answer;
    if (!missing.empty()) answer = missingText(missing);
    known[display] = answer;
    return answer;
}

// ---------------------------------------------------------------------------------------------
// Composer

struct X11ScreenComposer::State {
    // One composed top-level window with the server resources made for it. They are plain ids,
    // released by dropWindows and not by a destructor.
    struct Window {
        xcb_window_t id = 0;
        PixelRect frame;  // outer frame, border included, in root pixels
        xcb_damage_damage_t damage = 0;
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        bool translucent = false;
    };

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    PixelRect area;  // root pixels
    std::vector<xcb_window_t> excluded;
    std::optional<CaptureError> error;

    std::map<xcb_visualid_t, xcb_render_pictformat_t> visualFormats;
    std::map<xcb_render_pictformat_t, bool> formatHasAlpha;
    xcb_render_pictformat_t argb32 = 0;
    std::uint8_t damageEvent = 0;

    xcb_pixmap_t target = 0;
    xcb_render_picture_t targetPicture = 0;
    // Set together with `shared`, and only after the server has attached the segment; compose
    // reads through it when it is non-zero and by plain replies otherwise.
    xcb_shm_seg_t segment = 0;
    std::uint8_t* shared = nullptr;
    std::vector<Window> windows;  // bottom to top, the ones composed
    bool stale = true;            // the window list must be read again

    ~State() {
        if (!c) return;
        // The server frees what the connection made when it closes; these go first only so a
        // long-lived connection never would hold them.
        if (!xcb_connection_has_error(c)) {
            dropWindows();
            if (targetPicture) xcb_render_free_picture(c, targetPicture);
            if (target) xcb_free_pixmap(c, target);
            if (segment) xcb_shm_detach(c, segment);
            xcb_composite_unredirect_subwindows(c, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(c);
        }
        if (shared) shmdt(shared);
        xcb_disconnect(c);
    }

    // Keeps the first error, the cause, so that one that follows from it cannot cover it. The
    // error is never cleared: a composer that failed once stays failed.
    void fail(int code, std::string text) {
        if (!error) error = captureError(code, std::move(text));
    }

    bool checkConnection() {
        if (!error && xcb_connection_has_error(c))
            fail(connectionLost, "X 서버와의 연결이 끊겨서 돋보기가 화면을 받아올 수 없습니다");
        return !error;
    }

    // The order matters: connect, agree on extension versions, find the formats, resolve the
    // excluded windows, and only then redirect and make the target. A failure returns early with
    // the error set, and the destructor skips ids that are still 0.
    void setUp(const std::string& displayName, const std::vector<std::uint32_t>& excludedWindows) {
        int screenNumber = 0;
        c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
        if (xcb_connection_has_error(c)) {
            fail(noDisplay, "X 디스플레이에 연결하지 못해서 돋보기가 화면을 받아올 수 없습니다");
            return;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        root = it.data->root;

        std::vector<std::string> missing;
        auto present = [&](xcb_extension_t* extension, const char* name) {
            const auto* data = xcb_get_extension_data(c, extension);
            if (!data || !data->present) missing.push_back(name);
            return data && data->present;
        };
        const bool composite = present(&xcb_composite_id, "Composite");
        const bool render = present(&xcb_render_id, "RENDER");
        const bool damage = present(&xcb_damage_id, "DAMAGE");
        const bool xfixes = present(&xcb_xfixes_id, "XFIXES");
        if (composite) {
            // The version queries are more than a check: they tell the extension which version
            // this client speaks, which has to happen before its other requests are used.
            auto v =
                reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
            if (!v || (v->major_version == 0 && v->minor_version < 2)) missing.push_back("Composite 0.2");
        }
        if (damage) {
            auto v = reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
            damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
            if (!v) missing.push_back("DAMAGE");
        }
        if (xfixes) {
            auto v = reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
            if (!v || v->major_version < 2) missing.push_back("XFIXES 2");
        }
        if (render) {
            auto v = reply(xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
            if (!v) missing.push_back("RENDER");
        }
        if (!missing.empty()) {
            fail(missingExtension, missingText(missing));
            return;
        }

        if (!readFormats()) return;
        if (!resolveExcluded(excludedWindows)) return;

        // Gives every top-level window a pixmap of its own whether or not a compositing manager
        // redirected it already; released when this connection goes.
        xcb_composite_redirect_subwindows(c, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Selected before the first readWindows, which runs in compose, so a window that comes or
        // goes after the list is read sends an event and marks the list stale.
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);

        target = xcb_generate_id(c);
        xcb_create_pixmap(c, 32, target, root, std::uint16_t(area.width), std::uint16_t(area.height));
        targetPicture = xcb_generate_id(c);
        xcb_render_create_picture(c, targetPicture, target, argb32, 0, nullptr);
        attachSharedMemory();
        checkConnection();
    }

    // Learns the picture format of each visual and which formats carry alpha. A window's picture
    // needs its visual's format, so readWindows leaves out a window whose visual is not found
    // here.
    bool readFormats() {
        auto formats =
            reply(xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
        if (!formats) {
            fail(missingExtension, missingText({"RENDER"}));
            return false;
        }
        for (auto f = xcb_render_query_pict_formats_formats_iterator(formats.get()); f.rem;
             xcb_render_pictforminfo_next(&f)) {
            const auto& info = *f.data;
            formatHasAlpha[info.id] = info.direct.alpha_mask != 0;
            // Alpha at bit 24, red at 16, green at 8 and blue at 0 lie in little-endian memory as
            // the bytes B, G, R, A, which compose copies as they are.
            if (info.type == XCB_RENDER_PICT_TYPE_DIRECT && info.depth == 32 &&
                info.direct.alpha_shift == 24 && info.direct.alpha_mask == 0xFF &&
                info.direct.red_shift == 16 && info.direct.red_mask == 0xFF && info.direct.green_shift == 8 &&
                info.direct.blue_shift == 0) {
                argb32 = info.id;
            }
        }
        for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem;
             xcb_render_pictscreen_next(&s)) {
            for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem;
                 xcb_render_pictdepth_next(&d)) {
                for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem;
                     xcb_render_pictvisual_next(&v)) {
                    visualFormats[v.data->visual] = v.data->format;
                }
            }
        }
        if (!argb32) fail(missingExtension, missingText({"RENDER ARGB32"}));
        return argb32 != 0;
    }

    // The top-level window that holds `window`, or none.
    std::optional<xcb_window_t> topLevelOf(xcb_window_t window) {
        // A window manager usually puts a window inside a frame of its own, so the id may lie some
        // levels below the root: for client, frame, root the second turn returns the frame. The
        // root itself and a window that is gone give none.
        for (int depth = 0; depth < 64; ++depth) {
            auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
            if (!tree) return std::nullopt;
            if (window == root) return std::nullopt;
            if (tree->parent == root) return window;
            window = tree->parent;
        }
        return std::nullopt;
    }

    bool resolveExcluded(const std::vector<std::uint32_t>& ids) {
        for (std::uint32_t window : ids) {
            auto top = topLevelOf(window);
            if (!top) {
                // Whatever it is, the capture could not leave it out, so the lens could show itself.
                fail(overlayNotExcludable,
                     "돋보기 창을 화면에서 찾지 못해서 돋보기 없이 화면을 받아올 수 없습니다");
                return false;
            }
            excluded.push_back(*top);
        }
        return true;
    }

    // Shared memory is an option, not a need: on each early return segment stays 0 and compose
    // reads the pixels through the connection. That is the way for a server on another machine,
    // which cannot attach a local segment.
    void attachSharedMemory() {
        const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
        if (!shm || !shm->present) return;
        auto version = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        if (!version) return;
        const std::size_t size = std::size_t(area.width) * std::size_t(area.height) * 4;
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return;
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(c);
        // Checked, so that a refusal is known here and not later as an error event, and so that
        // the server has answered before the segment is marked for removal.
        auto attached = xcb_request_check(c, xcb_shm_attach_checked(c, seg, std::uint32_t(id), 0));
        // Marked for removal at once: the segment then goes when both sides detach, even if this
        // process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (attached) {
            std::free(attached);
            shmdt(address);
            return;
        }
        segment = seg;
        shared = static_cast<std::uint8_t*>(address);
    }

    // The requests are unchecked: for a window already destroyed, the server's error arrives as an
    // event of type 0, which takeChanges skips.
    void dropWindows() {
        for (const Window& w : windows) {
            if (w.damage) xcb_damage_destroy(c, w.damage);
            if (w.picture) xcb_render_free_picture(c, w.picture);
            if (w.pixmap) xcb_free_pixmap(c, w.pixmap);
        }
        windows.clear();
    }

    // The viewable windows below the excluded ones, bottom to top, each with its pixmap, picture
    // and damage.
    void readWindows() {
        // Everything is rebuilt, since a resized or newly mapped window gets a new pixmap and the
        // old name would keep showing the old content.
        dropWindows();
        stale = false;
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (!tree) return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        std::vector<xcb_get_geometry_cookie_t> geometries;
        int end = count;
        // Children come bottom to top. The list ends at the lowest excluded window, so whatever
        // lies above it is left out as well: with A, lens, B only A is composed.
        for (int i = 0; i < count; ++i) {
            if (std::find(excluded.begin(), excluded.end(), children[i]) != excluded.end()) {
                end = i;
                break;
            }
        }
        // The requests go out before the first reply is awaited, so the list costs about one round
        // trip instead of two per window.
        for (int i = 0; i < end; ++i) {
            attributes.push_back(xcb_get_window_attributes(c, children[i]));
            geometries.push_back(xcb_get_geometry(c, children[i]));
        }
        for (int i = 0; i < end; ++i) {
            auto a = reply(xcb_get_window_attributes_reply(c, attributes[std::size_t(i)], nullptr));
            auto g = reply(xcb_get_geometry_reply(c, geometries[std::size_t(i)], nullptr));
            if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE ||
                a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
                continue;
            auto format = visualFormats.find(a->visual);
            if (format == visualFormats.end()) continue;
            Window w;
            w.id = children[i];
            const int border = g->border_width;
            // x and y are the border's outer corner while width leaves the border out: 800 wide
            // with a border of 2 gives 804.
            w.frame = {g->x, g->y, g->width + 2 * border, g->height + 2 * border};
            w.translucent = formatHasAlpha[format->second];
            w.damage = xcb_generate_id(c);
            // Raw rectangles are reported at each drawing and not gathered, so the damage need not
            // be subtracted to get the next event. Created before the first composing, so later
            // drawing is not missed.
            xcb_damage_create(c, w.damage, w.id, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
            w.pixmap = xcb_generate_id(c);
            xcb_composite_name_window_pixmap(c, w.id, w.pixmap);
            w.picture = xcb_generate_id(c);
            // Children paint into the top level's pixmap, so they come along.
            const std::uint32_t includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
            xcb_render_create_picture(c, w.picture, w.pixmap, format->second, XCB_RENDER_CP_SUBWINDOW_MODE,
                                      &includeInferiors);
            // A shaped window shows only its shape; the pixmap starts at the border's corner.
            const xcb_xfixes_region_t shape = xcb_generate_id(c);
            xcb_xfixes_create_region_from_window(c, shape, w.id, XCB_SHAPE_SK_BOUNDING);
            // The region counts from the window's inner corner, so it is moved by the border: an
            // edge at -2 with a border of 2 lands on 0.
            xcb_xfixes_set_picture_clip_region(c, w.picture, shape, std::int16_t(border),
                                               std::int16_t(border));
            xcb_xfixes_destroy_region(c, shape);
            windows.push_back(w);
        }
    }

    // Empties the event queue without waiting and reports each change in pixels of the area, 0,0
    // being its top-left corner. One call can report many rectangles, and they may overlap.
    void takeChanges(const std::function<void(PixelRect)>& changed) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            auto event = reply(raw);
            const std::uint8_t type = event->response_type & 0x7F;
            if (type == 0) continue;  // an error for a window that went meanwhile: nothing to do
            if (damageEvent && type == damageEvent + XCB_DAMAGE_NOTIFY) {
                const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
                // Damage is relative to its window, and geometry places the window on the root.
                // With the area at x 1920, a window at 2000 and damage at 30, r.x is 2030 and the
                // reported x is 110.
                const PixelRect r{d->geometry.x + d->area.x, d->geometry.y + d->area.y, d->area.width,
                                  d->area.height};
                const PixelRect local = intersection(r, area);
                if (!isEmpty(local)) changed({local.x - area.x, local.y - area.y, local.width, local.height});
                continue;
            }
            switch (type) {
                case XCB_MAP_NOTIFY:
                case XCB_UNMAP_NOTIFY:
                case XCB_CONFIGURE_NOTIFY:
                case XCB_DESTROY_NOTIFY:
                case XCB_REPARENT_NOTIFY:
                case XCB_CIRCULATE_NOTIFY:
                case XCB_GRAVITY_NOTIFY:
                    // Something moved, came or went: read the windows again and compose it all.
                    stale = true;
                    changed({0, 0, area.width, area.height});
                    break;
                default: break;
            }
        }
        checkConnection();
    }

    // Redraws part on the server and copies it into image, which holds the pixels of imagePart;
    // both rectangles count from the area's corner. An empty overlap is a success. The image must
    // already have its stride and enough pixels, as nothing here resizes it.
    bool compose(PixelRect part, Image& image, PixelRect imagePart) {
        part = intersection(intersection(part, {0, 0, area.width, area.height}), imagePart);
        if (isEmpty(part)) return true;
        if (stale) readWindows();
        const xcb_rectangle_t fill{std::int16_t(part.x), std::int16_t(part.y), std::uint16_t(part.width),
                                   std::uint16_t(part.height)};
        // Where no window is, the desktop's background shows: black.
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, targetPicture,
                                   xcb_render_color_t{0, 0, 0, 0xFFFF}, 1, &fill);
        const PixelRect onRoot{area.x + part.x, area.y + part.y, part.width, part.height};
        for (const Window& w : windows) {
            const PixelRect r = intersection(w.frame, onRoot);
            if (isEmpty(r)) continue;
            // The source position counts from the window's corner, the target's from the area's.
            // With the area at x 1920, a window at 1900 and a part starting at 0, r.x is 1920:
            // source 20, target 0.
            xcb_render_composite(c, w.translucent ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC,
                                 w.picture, XCB_NONE, targetPicture, std::int16_t(r.x - w.frame.x),
                                 std::int16_t(r.y - w.frame.y), 0, 0, std::int16_t(r.x - area.x),
                                 std::int16_t(r.y - area.y), std::uint16_t(r.width), std::uint16_t(r.height));
        }
        const std::size_t rowBytes = std::size_t(part.width) * 4;
        const std::uint8_t* pixels = nullptr;
        Reply<xcb_get_image_reply_t> plain(nullptr, &std::free);
        // The read comes after the fill and the composites on the same connection, and the server
        // handles those in order, so the reply holds the finished picture.
        if (segment) {
            auto got = reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, target, std::int16_t(part.x), std::int16_t(part.y),
                                  std::uint16_t(part.width), std::uint16_t(part.height), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                nullptr));
            if (!got) return checkConnection();  // a refused read leaves the old pixels
            pixels = shared;
        } else {
            plain = reply(
                xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, std::int16_t(part.x),
                                                  std::int16_t(part.y), std::uint16_t(part.width),
                                                  std::uint16_t(part.height), ~0u),
                                    nullptr));
            if (!plain) return checkConnection();
            pixels = xcb_get_image_data(plain.get());
        }
        // From area pixels to image pixels: a part at 120,60 in an image that starts at 100,50
        // begins at x 20, row 10, which is byte 10 * stride + 80.
        const int x = part.x - imagePart.x, y0 = part.y - imagePart.y;
        for (int y = 0; y < part.height; ++y) {
            std::memcpy(
                image.pixels.data() + std::size_t(y0 + y) * std::size_t(image.stride) + std::size_t(x) * 4,
                pixels + std::size_t(y) * rowBytes, rowBytes);
        }
        return true;
    }
};

X11ScreenComposer::X11ScreenComposer(const std::string& displayName, PixelRect area,
                                     const std::vector<std::uint32_t>& excludedWindows)
    : state_(std::make_unique<State>()) {
    state_->area = area;
    // X carries positions as signed 16-bit numbers, so sides up to 32767 keep positions inside the
    // target from wrapping in the casts of compose. On failure setUp is not run and the connection
    // stays null.
    if (isEmpty(area) || area.width > 0x7FFF || area.height > 0x7FFF) {
        state_->fail(noDisplay, "돋보기가 받아올 화면의 크기가 맞지 않습니다");
        return;
    }
    state_->setUp(displayName, excludedWindows);
}

X11ScreenComposer::~X11ScreenComposer() = default;

std::optional<CaptureError> X11ScreenComposer::error() const {
    return state_->error;
}

int X11ScreenComposer::fileDescriptor() const {
    return state_->c ? xcb_get_file_descriptor(state_->c) : -1;
}

// Does nothing once an error is set, so the caller has to ask error() or it would wait for changes
// that never come.
void X11ScreenComposer::takeChanges(const std::function<void(PixelRect)>& changed) {
    if (!state_->error) state_->takeChanges(changed);
}

bool X11ScreenComposer::compose(PixelRect part, Image& image) {
    return compose(part, image, {0, 0, state_->area.width, state_->area.height});
}

bool X11ScreenComposer::compose(PixelRect part, Image& image, PixelRect imagePart) {
    return !state_->error && state_->compose(part, image, imagePart);
}

bool X11ScreenComposer::usesSharedMemory() const {
    return state_->segment != 0;
}

PixelRect X11ScreenComposer::area() const {
    return state_->area;
}

// ---------------------------------------------------------------------------------------------
// Streams

namespace {

// The frames a stream hands out, reused once nobody holds them. Each remembers what changed on
// the screen since it was last filled.
struct FramePool {
    // `out` is true from the moment a frame is handed over until its last holder lets go. `stale`
    // lists, in picture pixels, what must be composed before the image is current.
    struct Slot {
        Image image;
        DirtyRegion stale;
        bool out = false;
    };
    std::mutex mutex;
    // Sized once before the first frame and not resized after, because frames and their deleters
    // point into it.
    std::vector<Slot> slots;
};

// Runs one worker thread between startCapture and stopCapture. onSample and onStopped are called
// on that thread, the start's completion on the run loop. startCapture and stopCapture use worker_
// without a lock, so they belong to one owner thread and not to a handler, since a thread cannot
// join itself.
class X11CaptureStream : public CaptureStream {
public:
    X11CaptureStream(RunLoop& runLoop, std::string displayName, PixelRect area,
                     std::vector<std::uint32_t> excluded, StreamConfiguration configuration,
                     CaptureHandlers handlers)
        : runLoop_(runLoop),
          displayName_(std::move(displayName)),
          area_(area),
          excluded_(std::move(excluded)),
          configuration_(configuration),
          handlers_(std::move(handlers)),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~X11CaptureStream() override {
        stopCapture();
        if (wake_ >= 0) close(wake_);
    }

    void startCapture(std::function<void(std::optional<CaptureError>)> completion) override {
        // joinable stays true after the worker ended on an error, so a new start needs stopCapture
        // first.
        if (worker_.joinable()) return;
        stopping_ = false;
        {
            // A new worker starts from the latest request.
            std::lock_guard lock(regionMutex_);
            regionRequested_ = true;
        }
        std::uint64_t drained = 0;
        // Wakes left from the previous run are drained, or the first poll would return at once.
        // The descriptor is non-blocking, so the read does not hold up the start when there are
        // none.
        if (wake_ >= 0) [[maybe_unused]]
            auto got = read(wake_, &drained, sizeof drained);
        worker_ = std::thread([this, completion = Completion{alive_, std::move(completion)}]() mutable {
            run(std::move(completion));
        });
    }

    void stopCapture() override {
        if (!worker_.joinable()) return;
        // Set before the wake, so that the worker, roused from poll, sees it in the loop
        // condition. After the join the worker calls no handler any more, but frames already
        // handed out stay valid.
        stopping_ = true;
        wake();
        worker_.join();
    }

    void setRegionOfInterest(std::optional<PixelRect> region) override {
        {
            std::lock_guard lock(regionMutex_);
            requestedRegion_ = region;
            regionRequested_ = true;
        }
        wake();
    }

private:
    // The start's completion, which runs on the loop only while the stream lives.
    struct Completion {
        std::weak_ptr<const char> alive;
        std::function<void(std::optional<CaptureError>)> fn;
    };

    void wake() {
        const std::uint64_t one = 1;
        if (wake_ >= 0) [[maybe_unused]]
            auto written = write(wake_, &one, sizeof one);
    }

    // The part of the picture frames hold from now on, when a request came since the last look:
    // the requested region clipped to the picture, or all of it.
    std::optional<PixelRect> takeRegionRequest(PixelRect frameArea) {
        // nullopt means no new request; the whole picture comes back as frameArea. On a picture of
        // 1920 x 1080 a request of 1900,0,100,50 gives 1900,0,20,50.
        std::lock_guard lock(regionMutex_);
        if (!regionRequested_) return std::nullopt;
        regionRequested_ = false;
        regionSet_ = requestedRegion_.has_value();
        if (!requestedRegion_) return frameArea;
        const PixelRect clipped = intersection(*requestedRegion_, frameArea);
        // A region wholly off the picture has nothing to show: the whole picture stands in.
        return isEmpty(clipped) ? frameArea : clipped;
    }

    // Calls back through the loop and not directly, since this runs on the worker. Clearing fn
    // makes a second call do nothing.
    void finish(Completion& completion, std::optional<CaptureError> error) {
        if (!completion.fn) return;
        runLoop_.post([alive = completion.alive, fn = std::move(completion.fn), error = std::move(error)] {
            if (alive.lock()) fn(error);
        });
        completion.fn = nullptr;
    }

    void run(Completion completion) {
        // Made here, so connecting does not hold up the caller of startCapture and the connection
        // is used by this thread alone. It closes when run returns.
        X11ScreenComposer composer(displayName_, area_, excluded_);
        if (auto error = composer.error()) {
            finish(completion, error);
            return;
        }
        finish(completion, std::nullopt);

        const PixelRect frameArea{0, 0, configuration_.width, configuration_.height};
        PixelRect region = frameArea;
        if (auto requested = takeRegionRequest(frameArea)) region = *requested;
        auto pool = std::make_shared<FramePool>();
        pool->slots.resize(std::size_t(std::max(configuration_.queueDepth, 2)));
        for (auto& slot : pool->slots) slot.stale.add(rectOf(region));

        using Clock = std::chrono::steady_clock;
        // Value over timescale is the shortest time between frames in seconds: 1 over 60 gives
        // about 16.7 ms. A timescale of 0 or less sets no limit.
        const auto interval = configuration_.minimumFrameIntervalTimescale > 0
                                  ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                        double(configuration_.minimumFrameIntervalValue) /
                                        configuration_.minimumFrameIntervalTimescale))
                                  : Clock::duration::zero();
        auto lastFrame = Clock::now() - interval;
        // What changed since the last frame went out. produce passes it on to every buffer's
        // `stale`, and it is cleared only when a frame was made.
        DirtyRegion pending;
        pending.add(rectOf(region));

        while (!stopping_) {
            if (auto requested = takeRegionRequest(frameArea); requested && *requested != region) {
                region = *requested;
                // Every buffer shows another part now; what changed outside the old region was
                // never noted, so nothing of a buffer can be kept.
                std::lock_guard lock(pool->mutex);
                for (auto& slot : pool->slots) {
                    slot.stale.clear();
                    slot.stale.add(rectOf(region));
                }
                pending.clear();
                pending.add(rectOf(region));
            }
            composer.takeChanges([&](PixelRect r) {
                const PixelRect inside = intersection(r, region);
                if (!isEmpty(inside)) pending.add(rectOf(inside));
            });
            if (auto error = composer.error()) {
                if (handlers_.onStopped) handlers_.onStopped(*error);
                return;
            }
            int timeout = -1;
            if (!pending.empty()) {
                const auto due = lastFrame + interval;
                const auto now = Clock::now();
                if (now >= due) {
                    if (produce(pool, composer, pending, region)) {
                        pending.clear();
                        lastFrame = now;
                        // Back to takeChanges without polling: while it waited for the pixels, XCB
                        // may have read events into its own queue, and the descriptor would not
                        // signal those.
                        continue;
                    }
                    if (auto error = composer.error()) {
                        if (handlers_.onStopped) handlers_.onStopped(*error);
                        return;
                    }
                    // Every buffer is still held: look again in a frame's time.
                    timeout = 16;
                } else {
                    // Rounded down and then raised by one: 4.7 ms left gives 5. With 4, poll would
                    // return too early and the loop would turn again for nothing.
                    timeout =
                        int(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) + 1;
                }
            }
            pollfd fds[2] = {{composer.fileDescriptor(), POLLIN, 0}, {wake_, POLLIN, 0}};
            poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                std::uint64_t drained = 0;
                [[maybe_unused]] auto got = read(wake_, &drained, sizeof drained);
            }
        }
    }

    // Brings a free buffer up to date with `region` of the picture and hands it out; false when
    // none is free or composing failed.
    bool produce(const std::shared_ptr<FramePool>& pool, X11ScreenComposer& composer,
                 const DirtyRegion& pending, PixelRect region) {
        FramePool::Slot* slot = nullptr;
        {
            std::lock_guard lock(pool->mutex);
            for (auto& s : pool->slots) {
                if (s.out) continue;
                slot = &s;
                break;
            }
            if (!slot) return false;
            // Each buffer gets the change, not just the one filled now. With buffers A and B,
            // change 1 composed into A stays in B's `stale`, so when B is used for change 2 it
            // catches up on both.
            for (const Rect& r : pending.rects()) {
                for (auto& s : pool->slots) s.stale.add(r);
            }
        }
        // A slot that is not out is touched by this thread only. A buffer of another size keeps
        // its memory when it shrinks; its whole region is stale then anyway.
        Image& image = slot->image;
        if (image.width != region.width || image.height != region.height) {
            image.width = region.width;
            image.height = region.height;
            image.stride = region.width * 4;
            image.pixels.resize(std::size_t(image.stride) * std::size_t(image.height));
        }
        for (const Rect& r : slot->stale.rects()) {
            // Rounded outwards, so that a part of a pixel counts whole: 10.5 to 20.2 becomes 10 to
            // 21.
            const int x0 = int(std::floor(r.x)), y0 = int(std::floor(r.y));
            const int x1 = int(std::ceil(r.x + r.width)), y1 = int(std::ceil(r.y + r.height));
            // On failure `stale` is not cleared and `out` stays false, so the buffer is still free
            // and still marked for this work.
            if (!composer.compose(intersection({x0, y0, x1 - x0, y1 - y0}, region), image, region))
                return false;
        }
        {
            std::lock_guard lock(pool->mutex);
            slot->stale.clear();
            slot->out = true;
        }
        // The last holder gives the buffer back; the pool lives as long as any of its frames.
        std::shared_ptr<const Image> frame(&slot->image, [pool, slot](const Image*) {
            // The deleter frees no memory. It can run on whichever thread drops the last
            // reference, hence the lock.
            std::lock_guard lock(pool->mutex);
            slot->out = false;
        });
        // Tells the receiver where the frame sits in the picture; empty when no region was asked
        // for and the frame is the whole picture.
        std::optional<PixelRect> held;
        if (regionSet_) held = region;
        if (handlers_.onSample)
            handlers_.onSample(CaptureSample{CaptureOutputType::screen, std::move(frame), held});
        return true;
    }

    RunLoop& runLoop_;
    std::string displayName_;
    PixelRect area_;
    std::vector<std::uint32_t> excluded_;
    StreamConfiguration configuration_;
    CaptureHandlers handlers_;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    // The owner's latest request, for the worker to pick up.
    std::mutex regionMutex_;
    std::optional<PixelRect> requestedRegion_;
    bool regionRequested_ = false;
    bool regionSet_ = false;  // the worker's alone: whether frames hold a requested region
    std::thread worker_;
    // Only its lifetime counts, not its value: a completion still queued when the stream goes
    // finds its weak pointer expired and is dropped.
    std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');
};

}  // namespace

// ---------------------------------------------------------------------------------------------

X11ScreenCapture::X11ScreenCapture(RunLoop& runLoop, std::string displayName, DisplayArea area,
                                   DisplayNumbers displays)
    : runLoop_(runLoop),
      displayName_(std::move(displayName)),
      area_(std::move(area)),
      displays_(std::move(displays)) {
    // A function given by the caller is kept. The default takes an id as a 1-based place in Qt's
    // screen list, the same numbers the default displays_ gives, so the two must change together.
    // 0 or an id beyond the list gives none.
    if (!area_) {
        area_ = [](std::uint32_t id) -> std::optional<PixelRect> {
            if (!qGuiApp || id == 0) return std::nullopt;
            const auto screens = QGuiApplication::screens();
            if (qsizetype(id) > screens.size()) return std::nullopt;
            const QScreen* screen = screens[qsizetype(id) - 1];
            // On X11 a screen's top-left corner is the same in points and pixels.
            const QRect g = screen->geometry();
            const double scale = screen->devicePixelRatio();
            // Only the size is scaled: 1280 x 720 points at a ratio of 1.5 gives 1920 x 1080
            // pixels.
            return PixelRect{g.x(), g.y(), int(g.width() * scale), int(g.height() * scale)};
        };
    }
    if (!displays_) {
        displays_ = [] {
            std::vector<std::uint32_t> ids;
            if (qGuiApp) {
                for (qsizetype i = 0; i < QGuiApplication::screens().size(); ++i)
                    ids.push_back(std::uint32_t(i + 1));
            }
            return ids;
        };
    }
}

// Asks the server over a connection of its own that ends with the call. The two flags are not
// used: the windows listed are the viewable direct children of the root. The call waits for the
// server's replies, and the result is then posted to the loop.
void X11ScreenCapture::shareableContent(bool, bool, std::function<void(ShareableContentResult)> completion) {
    if (!completion) return;
    ShareableContentResult result = ShareableContent{};
    xcb_connection_t* c = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        result = captureError(X11ScreenComposer::noDisplay,
                              "X 디스플레이에 연결하지 못해서 돋보기가 화면을 받아올 수 없습니다");
    } else {
        auto& content = std::get<ShareableContent>(result);
        for (std::uint32_t id : displays_()) content.displays.push_back({id});
        const xcb_window_t rootWindow = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, rootWindow), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            const int count = xcb_query_tree_children_length(tree.get());
            std::vector<xcb_get_window_attributes_cookie_t> cookies;
            for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
            for (int i = 0; i < count; ++i) {
                auto a = reply(xcb_get_window_attributes_reply(c, cookies[std::size_t(i)], nullptr));
                if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) content.windows.push_back({children[i]});
            }
        }
    }
    xcb_disconnect(c);
    runLoop_.post(lifetime_.guard([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
    }));
}

// Checks only what needs no server. Connecting and finding the excluded windows happen on the
// worker and fail through startCapture's completion. The queue label is not used, since the stream
// has its own thread.
CaptureStreamResult X11ScreenCapture::makeStream(const ContentFilter& filter,
                                                 const StreamConfiguration& configuration,
                                                 CaptureHandlers handlers, const std::string&) {
    // The composer yields 4-byte B, G, R, A pixels and nothing converts them, so another format is
    // refused.
    if (configuration.pixelFormat != pixelFormatBGRA || configuration.width <= 0 || configuration.height <= 0)
        return captureError(X11ScreenComposer::noDisplay, "돋보기가 받아올 화면의 형식이 맞지 않습니다");
    const auto area = area_(filter.display.displayID);
    if (!area) return captureError(X11ScreenComposer::noDisplay, "화면을 찾지 못했습니다");
    std::vector<std::uint32_t> excluded;
    for (const auto& window : filter.excludingWindows) excluded.push_back(window.windowID);
    // The display gives the corner and the configuration the size, so pixels are taken one to one
    // and not scaled: 800 x 600 on a display at 1920,0 captures 1920..2720 by 0..600.
    return std::make_unique<X11CaptureStream>(
        runLoop_, displayName_, PixelRect{area->x, area->y, configuration.width, configuration.height},
        std::move(excluded), configuration, std::move(handlers));
}

}  // namespace orvo::desktop
