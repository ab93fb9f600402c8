/*
 * Types and points through the compositor's virtual keyboard and virtual pointer. The constructor
 * makes both devices, uploads a US keymap and asks for a sync; key events are refused until its
 * answer sets keymapTaken_, which needs the connection's events to be dispatched. uploadKeymap
 * also fills keys_, the table that post uses to go from a keysym to a key and its shift level.
 * post first translates a batch of events into a list of requests and then issues them with one
 * flush. problem_ keeps the first reason found for a device that could not be set up.
 */
#include "platform/linux/wayland/WlrVirtualInput.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/x11/XTestEventPoster.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace orvo::desktop {

namespace {

// evdev keycodes are XKB keycodes less 8.
constexpr std::uint32_t xkbToEvdev = 8;

}  // namespace

// The round trip after the keymap: once it is back, the compositor has taken the keymap.
struct WlrVirtualInput::Sync {
    WlrVirtualInput& owner;
    wl_callback* callback = nullptr;
    static const wl_callback_listener listener;
    // The compositor handles requests in order, so its answer to a sync made after the keymap
    // shows that the keymap has been dealt with.
    explicit Sync(WlrVirtualInput& o, wl_display* display) : owner(o), callback(wl_display_sync(display)) {
        wl_callback_add_listener(callback, &listener, this);
    }
    ~Sync() {
        // Still set only while the answer is outstanding; destroying it keeps the listener from
        // being called with a Sync that is gone.
        if (callback) wl_callback_destroy(callback);
    }
};

const wl_callback_listener WlrVirtualInput::Sync::listener = {
    [](void* data, wl_callback* callback, std::uint32_t) {
        auto& sync = *static_cast<Sync*>(data);
        wl_callback_destroy(callback);
        // Cleared so that the destructor does not destroy the callback a second time.
        sync.callback = nullptr;
        sync.owner.keymapTaken_ = true;
    },
};

WlrVirtualInput::WlrVirtualInput(WaylandConnection& connection) : connection_(connection) {
    // Both devices belong to a seat, so without one neither is made and ready stays false.
    if (!connection.seat()) {
        problem_ = "the compositor offers no seat";
        return;
    }
    if (connection.virtualKeyboardManager()) {
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
            connection.virtualKeyboardManager(), connection.seat());
        // On failure uploadKeymap has set problem_, and the keyboard is dropped: the protocol does
        // not allow keys on a keyboard that has no keymap.
        if (!uploadKeymap()) {
            zwp_virtual_keyboard_v1_destroy(keyboard_);
            keyboard_ = nullptr;
        } else {
            sync_ = std::make_unique<Sync>(*this, connection.display());
        }
    } else {
        problem_ = "the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)";
    }
    // Tried even when the keyboard failed, since post can still serve mouse events with the
    // pointer alone. An earlier problem is kept and not overwritten.
    if (connection.virtualPointerManager()) {
        pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(connection.virtualPointerManager(),
                                                                          connection.seat());
    } else if (problem_.empty()) {
        problem_ = "the compositor offers no virtual pointer (zwlr_virtual_pointer_manager_v1)";
    }
    connection.flush();
}

WlrVirtualInput::~WlrVirtualInput() {
    // Goes first because a pending Sync refers to this object.
    sync_.reset();
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    // Sends the destroy requests now; the connection is not owned here and must outlive this
    // object.
    connection_.flush();
}

bool WlrVirtualInput::uploadKeymap() {
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context_) {
        problem_ = "xkbcommon could not start";
        return false;
    }
    const xkb_rule_names names{
        .rules = "evdev", .model = "pc105", .layout = "us", .variant = "", .options = ""};
    keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap_) {
        problem_ = "no US keymap could be made (is xkb-data installed?)";
        return false;
    }
    // The first key of each keysym on the first two levels of the first group.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= xkb_keymap_max_keycode(keymap_);
         ++code) {
        // Level 0 is the plain key and level 1 the one with Shift. Higher levels would need
        // modifiers that post does not set.
        for (int level = 0; level < 2; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap_, code, 0,
                                                               static_cast<xkb_level_index_t>(level), &syms);
            for (int i = 0; i < count; ++i) {
                // try_emplace keeps the first key found for a keysym. With the US layout, "a" is
                // XKB key 38 on level 0 and is stored as evdev 30; "A" is stored as the same key
                // on level 1.
                keys_.try_emplace(syms[i], Key{code - xkbToEvdev, level});
            }
        }
    }
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
    // Turns the modifier's index into a bit: index 0 gives mask 1. A keymap without Shift gives 0,
    // so no modifier is set.
    shiftMask_ = shift == XKB_MOD_INVALID ? 0 : (1u << shift);

    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) {
        problem_ = "the keymap could not be written";
        return false;
    }
    // The terminating zero is counted, written and included in the size that the compositor is
    // told.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = ::memfd_create("orvo-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && ::write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
        if (fd >= 0) ::close(fd);
        problem_ = "the keymap could not be handed to the compositor";
        return false;
    }
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    ::close(fd);  // the request carries its own copy of the descriptor
    // Starts with no modifier held and in the first group, the one that keys_ was read from.
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    return true;
}

std::optional<WlrVirtualInput::Key> WlrVirtualInput::keyFor(std::uint32_t keysym) const {
    auto it = keys_.find(keysym);
    // A keysym outside those two levels has no entry, and post then refuses the whole batch.
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t WlrVirtualInput::now() const {
    using namespace std::chrono;
    // Cut to the protocol's 32 bits, so the value wraps after about 49.7 days. The steady clock
    // does not jump when the system time is set.
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool WlrVirtualInput::ready() const {
    // Asks for both devices, so this can be false while post would still accept mouse events.
    return keyboard_ && pointer_ && keymapTaken_ && connection_.alive();
}

std::string WlrVirtualInput::problem() const {
    // A lost connection outranks the rest, then comes a lasting setup problem; the missing keymap
    // answer is last, as it may still arrive.
    if (!connection_.alive()) return "the connection to the compositor was lost";
    if (!problem_.empty()) return problem_;
    if (!keymapTaken_) return "the compositor has not yet taken the keyboard's keymap";
    return {};
}

bool WlrVirtualInput::post(std::span<const InputEvent> events) {
    if (!connection_.alive()) return false;
    // Every event is turned into requests first; nothing is sent when one cannot be.
    struct Request {
        // code depends on the kind: an evdev code for a key or button, the whole modifier mask for
        // modifiers, and unused for motion.
        enum class Kind { key, modifiers, motion, button } kind;
        std::uint32_t code = 0;
        bool press = false;
        Point at;
    };
    std::vector<Request> out;
    for (const InputEvent& event : events) {
        if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
            if (!pointer_) return false;
            // Like the Mac's, a button event carries its location: the pointer goes there first.
            out.push_back({Request::Kind::motion, 0, false, mouse->location});
            if (mouse->kind != MouseEventKind::moved) {
                // A press at a new place thus becomes a motion and then a button; a plain move
                // adds no button.
                out.push_back({Request::Kind::button, BTN_LEFT, mouse->kind == MouseEventKind::leftDown, {}});
            }
            continue;
        }
        if (!keyboard_ || !keymapTaken_) return false;
        // Keysym numbers are the same for X11 and xkbcommon, so the X11 poster's translation
        // serves here too.
        const auto stroke = XTestEventPoster::keysymStroke(event);
        if (!stroke) return false;
        const auto found = keyFor(static_cast<std::uint32_t>(stroke->keysym));
        if (!found) return false;
        // A letter on the shifted level of its key (an upper-case letter) needs Shift held.
        const bool shifted = found->level == 1;
        // Shift goes down before the key and comes up after it. Pressing and releasing "A" gives
        // modifiers with shiftMask_, key 30 down, key 30 up, modifiers 0; in another order the
        // letter could arrive in lower case.
        if (shifted && stroke->press) out.push_back({Request::Kind::modifiers, shiftMask_, false, {}});
        out.push_back({Request::Kind::key, found->evdevCode, stroke->press, {}});
        if (shifted && !stroke->press) out.push_back({Request::Kind::modifiers, 0, false, {}});
    }

    const bool slideKey = std::any_of(events.begin(), events.end(), [](const InputEvent& event) {
        const auto* key = std::get_if<KeyboardEvent>(&event);
        // Only the release counts, so a press and its release do not report the same key twice.
        return key && !key->keyDown && (key->letter || key->keyCode != 0);
    });
    const Rect layout = connection_.layoutBounds();
    // One time serves the whole batch; the order of the requests keeps the events apart.
    const std::uint32_t time = now();
    for (const Request& r : out) {
        switch (r.kind) {
            case Request::Kind::key:
                zwp_virtual_keyboard_v1_key(
                    keyboard_, time, r.code,
                    r.press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
                break;
            case Request::Kind::modifiers:
                zwp_virtual_keyboard_v1_modifiers(keyboard_, r.code, 0, 0, 0);
                break;
            case Request::Kind::motion: {
                if (layout.width < 1 || layout.height < 1) return false;
                auto clampTo = [](double v, double extent) {
                    // NaN and infinity have no usable rounding, so they become 0. Other values
                    // stay inside the layout: with an extent of 1920, 2500 becomes 1919 and -5
                    // becomes 0.
                    if (!std::isfinite(v)) return 0u;
                    return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, extent - 1)));
                };
                const auto width = static_cast<std::uint32_t>(std::lround(layout.width));
                const auto height = static_cast<std::uint32_t>(std::lround(layout.height));
                // Positions are sent relative to the layout's corner, together with its size. With
                // a layout from x = -1920 and 3840 wide, x = 0 is sent as 1920 of 3840.
                zwlr_virtual_pointer_v1_motion_absolute(
                    pointer_, time, clampTo(r.at.x - layout.x, layout.width),
                    clampTo(r.at.y - layout.y, layout.height), width, height);
                zwlr_virtual_pointer_v1_frame(pointer_);
                cursor_ = r.at;
                break;
            }
            case Request::Kind::button:
                zwlr_virtual_pointer_v1_button(
                    pointer_, time, r.code,
                    r.press ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
                // A frame closes each group of pointer events, so the motion before a click is
                // complete before the button.
                zwlr_virtual_pointer_v1_frame(pointer_);
                break;
        }
    }
    connection_.flush();
    // Called after the flush, so a delay that the callback starts does not begin before the key
    // was handed over.
    if (slideKey && onSlideKeySent) onSlideKeySent();
    // Checked again because the loss may only show when flushing; true does not mean that the
    // compositor has acted on the events.
    return connection_.alive();
}

std::optional<Point> WlrVirtualInput::cursorLocation() const {
    // This is the last location posted here; movements by a real mouse are not seen. Before the
    // first post the middle of the first output stands in: 960, 540 for 1920 by 1080 at the
    // origin.
    if (cursor_) return cursor_;
    const auto& outputs = connection_.outputs();
    if (outputs.empty()) return std::nullopt;
    const Rect& r = outputs.front().logical;
    return Point{r.x + r.width / 2, r.y + r.height / 2};
}

}  // namespace orvo::desktop
