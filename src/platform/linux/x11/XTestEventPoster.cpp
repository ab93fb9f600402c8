#include "platform/linux/x11/XTestEventPoster.h"

#include "platform/linux/x11/ScreenPixels.h"
#include "platform/linux/x11/X11ScreenCapture.h"
// Xlib last: its macros clash with Qt names.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvo::desktop {

namespace {

// What the receiver's system-defined events carry (see KeyInjector): subtype 8, the key number in
// the upper half of data1 and its state (0xA down, 0xB up) in the second byte.
constexpr std::int16_t mediaKeySubtype = 8;
constexpr std::int64_t mediaKeyDownState = 0xA;
constexpr std::int64_t mediaKeyUpState = 0xB;

// One request to the XTest extension, or a change of the locked layout group.
struct FakeInput {
    enum class Kind { key, motion, button, lockGroup } kind = Kind::key;
    unsigned keycode = 0;  // key: keycode; button: button number; lockGroup: the group
    bool press = false;
    int x = 0, y = 0;  // motion: root pixels
};

int toPixel(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// The server's keymap and layout group as they are now, read when a call first needs them (mouse
// events never do). Read afresh for every call: Xlib's own copy on Qt's connection is never brought
// up to date, because Qt, not Xlib, reads its events, and the user may switch layouts at any time.
class ServerKeys {
public:
    explicit ServerKeys(Display* display) : display_(display) {}
    ~ServerKeys() {
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }
    ServerKeys(const ServerKeys&) = delete;
    ServerKeys& operator=(const ServerKeys&) = delete;

    std::optional<XTestEventPoster::KeyPosition> find(KeySym keysym) {
        load();
        if (!xkb_) {
            // No XKB: the core keymap has no groups to choose from.
            const KeyCode keycode = XKeysymToKeycode(display_, keysym);
            if (keycode == 0) return std::nullopt;
            return XTestEventPoster::KeyPosition{keycode, 0, coreLevel(keycode, keysym)};
        }
        XkbDescPtr xkb = xkb_;
        XTestEventPoster::Keymap keymap{
            .minKeycode = xkb->min_key_code,
            .maxKeycode = xkb->max_key_code,
            .groupsOf = [xkb](unsigned keycode) { return int(XkbKeyNumGroups(xkb, keycode)); },
            .symbol = [xkb](unsigned keycode, int group, int level) -> unsigned long {
                if (group >= XkbKeyNumGroups(xkb, keycode) || level >= XkbKeyGroupWidth(xkb, keycode, group))
                    return NoSymbol;
                return XkbKeySymEntry(xkb, keycode, level, group);
            },
        };
        return XTestEventPoster::findKey(keymap, keysym, activeGroup_);
    }
    int activeGroup() {
        load();
        return activeGroup_;
    }
    int lockedGroup() {
        load();
        return lockedGroup_;
    }

private:
    void load() {
        if (loaded_) return;
        loaded_ = true;
        xkb_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        XkbStateRec state{};
        if (xkb_ && XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
            activeGroup_ = state.group;
            lockedGroup_ = state.locked_group;
        }
    }
    // Without XKB only the first level of the key and its shifted one are told apart.
    int coreLevel(KeyCode keycode, KeySym keysym) const {
        int count = 0;
        KeySym* syms = XGetKeyboardMapping(display_, keycode, 1, &count);
        int level = count > 1 && syms && syms[0] != keysym && syms[1] == keysym ? 1 : 0;
        if (syms) XFree(syms);
        return level;
    }

    Display* display_;
    bool loaded_ = false;
    XkbDescPtr xkb_ = nullptr;
    int activeGroup_ = 0;
    int lockedGroup_ = 0;
};

// Locks the group a key is on, unless it is locked already in this call (`group`, none before the
// call's first key).
void lockGroupFor(const XTestEventPoster::KeyPosition& position, ServerKeys& keys, std::optional<int>& group,
                  std::vector<FakeInput>& out) {
    if (!group) group = keys.activeGroup();
    if (position.group == *group) return;
    out.push_back({FakeInput::Kind::lockGroup, unsigned(position.group)});
    group = position.group;
}

// The requests for one event; false when the event cannot be made on this display. `group` is
// the layout group in force so far in this call.
bool describe(Display* display, ServerKeys& keys, std::optional<int>& group, const InputEvent& event,
              std::vector<FakeInput>& out) {
    if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
        const auto stroke = XTestEventPoster::keysymStroke(event);
        if (!stroke) return false;
        const auto position = keys.find(stroke->keysym);
        if (!position) return false;
        // A letter on the shifted level of its key (an upper-case letter) needs Shift held.
        const bool shifted = position->level == 1;
        KeyCode shift = shifted ? XKeysymToKeycode(display, XK_Shift_L) : 0;
        if (shifted && shift == 0) return false;
        lockGroupFor(*position, keys, group, out);
        if (shifted && key->keyDown) out.push_back({FakeInput::Kind::key, shift, true});
        out.push_back({FakeInput::Kind::key, position->keycode, key->keyDown});
        if (shifted && !key->keyDown) out.push_back({FakeInput::Kind::key, shift, false});
        return true;
    }
    if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
        Point pixels = pointToPixels(mouse->location);
        // Like the Mac's, a button event carries its location: the pointer goes there first.
        out.push_back({FakeInput::Kind::motion, 0, false, toPixel(pixels.x), toPixel(pixels.y)});
        if (mouse->kind != MouseEventKind::moved) {
            out.push_back({FakeInput::Kind::button, Button1, mouse->kind == MouseEventKind::leftDown});
        }
        return true;
    }
    const auto stroke = XTestEventPoster::keysymStroke(event);
    if (!stroke) return false;
    const auto position = keys.find(stroke->keysym);
    if (!position) return false;
    lockGroupFor(*position, keys, group, out);
    out.push_back({FakeInput::Kind::key, position->keycode, stroke->press});
    return true;
}

}  // namespace

std::optional<unsigned long> XTestEventPoster::keysymForKeyCode(std::uint16_t keyCode) {
    switch (keyCode) {
        case 121: return XK_Page_Down;
        case 116: return XK_Prior;  // Page Up
        case 124: return XK_Right;
        case 123: return XK_Left;
        case 11: return XK_b;
        default: return std::nullopt;
    }
}

std::optional<unsigned long> XTestEventPoster::keysymForMediaKey(std::int64_t key) {
    switch (key) {
        case 0: return XF86XK_AudioRaiseVolume;
        case 1: return XF86XK_AudioLowerVolume;
        default: return std::nullopt;
    }
}

unsigned long XTestEventPoster::keysymForLetter(char16_t letter) {
    // Latin-1 keysyms equal their code points.
    if ((letter >= 0x20 && letter <= 0x7e) || (letter >= 0xa0 && letter <= 0xff)) return letter;
    return 0x01000000 | KeySym(letter);
}

std::optional<XTestEventPoster::KeysymStroke> XTestEventPoster::keysymStroke(const InputEvent& event) {
    if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
        if (key->letter) return KeysymStroke{keysymForLetter(*key->letter), key->keyDown};
        if (auto keysym = keysymForKeyCode(key->keyCode)) return KeysymStroke{*keysym, key->keyDown};
        return std::nullopt;
    }
    const auto* media = std::get_if<MediaKeyEvent>(&event);
    if (!media || media->subtype != mediaKeySubtype) return std::nullopt;
    const std::int64_t state = (media->data1 >> 8) & 0xFF;
    if (state != mediaKeyDownState && state != mediaKeyUpState) return std::nullopt;
    auto keysym = keysymForMediaKey((media->data1 >> 16) & 0xFFFF);
    if (!keysym) return std::nullopt;
    return KeysymStroke{*keysym, state == mediaKeyDownState};
}

std::optional<XTestEventPoster::KeyPosition> XTestEventPoster::findKey(const Keymap& keymap,
                                                                       unsigned long keysym,
                                                                       int activeGroup) {
    if (keysym == NoSymbol) return std::nullopt;
    auto search = [&](auto groupOf) -> std::optional<KeyPosition> {
        for (int level = 0; level < 2; ++level) {
            for (unsigned keycode = keymap.minKeycode; keycode <= keymap.maxKeycode; ++keycode) {
                const std::optional<int> group = groupOf(keycode);
                if (group && keymap.symbol(keycode, *group, level) == keysym)
                    return KeyPosition{keycode, *group, level};
            }
        }
        return std::nullopt;
    };
    // What each key types now: the active group, wrapped round the key's own groups.
    if (auto found = search([&](unsigned keycode) -> std::optional<int> {
            const int groups = keymap.groupsOf(keycode);
            if (groups <= 0) return std::nullopt;
            return std::max(activeGroup, 0) % groups;
        })) {
        found->group = activeGroup;
        return found;
    }
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
        if (group == activeGroup) continue;
        if (auto found = search([&](unsigned keycode) -> std::optional<int> {
                if (keymap.groupsOf(keycode) <= group) return std::nullopt;
                return group;
            }))
            return found;
    }
    return std::nullopt;
}

bool XTestEventPoster::post(std::span<const InputEvent> events) {
    if (!display_) return false;
    // Every event is made before any is sent, so a failure never leaves a key or button down.
    ServerKeys keys(display_);
    std::optional<int> group;
    std::vector<FakeInput> inputs;
    for (const InputEvent& event : events) {
        if (!describe(display_, keys, group, event, inputs)) return false;
    }
    // The user's layout comes back once the keys are typed.
    if (group && *group != keys.activeGroup())
        inputs.push_back({FakeInput::Kind::lockGroup, unsigned(keys.lockedGroup())});
    bool sent = true;
    for (const FakeInput& input : inputs) {
        switch (input.kind) {
            case FakeInput::Kind::lockGroup:
                sent = XkbLockGroup(display_, XkbUseCoreKbd, input.keycode) != 0 && sent;
                break;
            case FakeInput::Kind::key:
                sent = XTestFakeKeyEvent(display_, input.keycode, input.press, CurrentTime) != 0 && sent;
                break;
            case FakeInput::Kind::motion:
                sent = XTestFakeMotionEvent(display_, -1, input.x, input.y, CurrentTime) != 0 && sent;
                break;
            case FakeInput::Kind::button:
                sent = XTestFakeButtonEvent(display_, input.keycode, input.press, CurrentTime) != 0 && sent;
                break;
        }
    }
    // Processed by the server before returning, so a cursor read or the next post sees them.
    XSync(display_, False);
    return sent;
}

std::optional<Point> XTestEventPoster::cursorLocation() const {
    if (!display_) return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &windowX,
                       &windowY, &mask)) {
        return std::nullopt;  // on another X screen
    }
    return pixelsToPoint({double(rootX), double(rootY)});
}

bool XTestEventPoster::ready() const {
    return XTestPermissions(display_).accessibilityTrusted();
}

std::string XTestEventPoster::problem() const {
    if (!display_) return "no X display";
    return ready() ? std::string() : "the X server has no XTest extension";
}

bool XTestPermissions::accessibilityTrusted() const {
    if (!display_) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor) != 0;
}

std::string XTestPermissions::inputProblem() const {
    if (accessibilityTrusted()) return {};
    return display_ ? "이 X 서버에는 XTEST 확장이 없어서 키 입력을 보낼 수 없습니다"
                    : "X 디스플레이가 없어서 키 입력을 보낼 수 없습니다";
}

bool XTestPermissions::screenCaptureAllowed() const {
    return !captureMissing(display_);
}

std::string XTestPermissions::screenCaptureUnavailableReason() const {
    return captureMissing(display_).value_or("");
}

}  // namespace orvo::desktop
