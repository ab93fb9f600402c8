#include "platform/linux/x11/XGrabHotKeys.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
// Xlib last: its macros clash with Qt names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <map>
#include <vector>

namespace orvo::desktop {

namespace {

// Mac virtual key codes of the ANSI letter and digit keys.
constexpr std::array<std::pair<std::uint16_t, char>, 36> macKeys{{
    {0, 'a'},  {1, 's'},  {2, 'd'},  {3, 'f'},  {4, 'h'},  {5, 'g'},  {6, 'z'},  {7, 'x'},  {8, 'c'},
    {9, 'v'},  {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'}, {15, 'r'}, {16, 'y'}, {17, 't'}, {18, '1'},
    {19, '2'}, {20, '3'}, {21, '4'}, {22, '6'}, {23, '5'}, {25, '9'}, {26, '7'}, {28, '8'}, {29, '0'},
    {31, 'o'}, {32, 'u'}, {34, 'i'}, {35, 'p'}, {37, 'l'}, {38, 'j'}, {40, 'k'}, {45, 'n'}, {46, 'm'},
}};

constexpr unsigned comparedModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Errors of the requests on our connection are caught here instead of reaching Xlib's default
// handler, which would end the process; errors of other connections pass on unchanged. Only used
// on the main thread, around a synchronous round trip, and never nested.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);  // earlier errors are not ours to catch
        trapped = display_;
        failed = false;
        previous = XSetErrorHandler(&ErrorTrap::handle);
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous);
        trapped = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // True when the requests made since construction all succeeded.
    bool succeeded() {
        XSync(display_, False);
        return !failed;
    }

private:
    static int handle(Display* d, XErrorEvent* event) {
        if (d == trapped) {
            failed = true;
            return 0;
        }
        return previous ? previous(d, event) : 0;
    }

    static inline Display* trapped = nullptr;
    static inline bool failed = false;
    static inline XErrorHandler previous = nullptr;

    Display* display_;
};

}  // namespace

struct XGrabHotKeys::State {
    struct Registration {
        std::uint16_t keyCode = 0;
        unsigned modifiers = 0;  // X mask
        KeyCode keycode = 0;     // 0 while the current keymap has no such key
    };

    Display* display = nullptr;
    Window root = 0;
    std::unique_ptr<QObject> context;
    std::unique_ptr<QSocketNotifier> notifier;
    std::map<std::uint32_t, Registration> registrations;
    std::function<void(std::uint32_t)> handler;
    KeyCode heldKeycode = 0;  // the key of a combination being held, to ignore its repeats

    // The lock modifiers' masks in the current modifier mapping: CapsLock, and whichever modifier
    // carries Num_Lock (Mod2 on most keymaps).
    std::vector<unsigned> lockCombinations() const {
        unsigned numLock = 0;
        if (XModifierKeymap* map = XGetModifierMapping(display)) {
            KeyCode numLockKey = XKeysymToKeycode(display, XK_Num_Lock);
            for (int mod = 0; mod < 8 && numLockKey != 0; ++mod) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    if (map->modifiermap[mod * map->max_keypermod + k] == numLockKey) numLock = 1u << mod;
                }
            }
            XFreeModifiermap(map);
        }
        std::vector<unsigned> masks{0, LockMask};
        if (numLock != 0 && numLock != LockMask) {
            masks.push_back(numLock);
            masks.push_back(numLock | LockMask);
        }
        return masks;
    }

    bool grab(Registration& r) {
        auto keysym = keysymForKeyCode(r.keyCode);
        r.keycode = keysym ? XKeysymToKeycode(display, *keysym) : 0;
        if (r.keycode == 0) return false;
        bool grabbed = false;
        {
            ErrorTrap trap(display);
            for (unsigned locks : lockCombinations()) {
                XGrabKey(display, r.keycode, r.modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
            }
            grabbed = trap.succeeded();
        }
        if (!grabbed) ungrab(r);
        return grabbed;
    }

    void ungrab(Registration& r) {
        if (r.keycode == 0) return;
        // Ungrabbing only ever releases this client's own grabs, so a combination someone else
        // holds is left alone.
        ErrorTrap trap(display);
        for (unsigned locks : lockCombinations()) XUngrabKey(display, r.keycode, r.modifiers | locks, root);
        r.keycode = 0;
    }

    void drainSoon() {
        // A round trip may have moved events into Xlib's queue, where the socket no longer shows them.
        QTimer::singleShot(0, context.get(), [this] { drain(); });
    }

    void drain() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                if (event.xmapping.request != MappingPointer) regrabAll();
                continue;
            }
            if (event.type == KeyRelease) {
                if (event.xkey.keycode == heldKeycode) heldKeycode = 0;
                continue;
            }
            if (event.type != KeyPress) continue;
            if (event.xkey.keycode == heldKeycode) continue;  // key repeat
            const unsigned modifiers = event.xkey.state & comparedModifiers;
            for (const auto& [id, r] : registrations) {
                if (r.keycode == event.xkey.keycode && r.modifiers == modifiers) {
                    heldKeycode = r.keycode;
                    // The handler may replace itself or change the registrations.
                    if (auto h = handler) h(id);
                    break;
                }
            }
        }
    }

    void regrabAll() {
        for (auto& [id, r] : registrations) {
            ungrab(r);
            grab(r);
        }
    }
};

XGrabHotKeys::XGrabHotKeys(const std::string& display) : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!state_->display) return;
    state_->root = DefaultRootWindow(state_->display);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(state_->display, True, &supported);
    state_->context = std::make_unique<QObject>();
    state_->notifier =
        std::make_unique<QSocketNotifier>(ConnectionNumber(state_->display), QSocketNotifier::Read);
    QObject::connect(state_->notifier.get(), &QSocketNotifier::activated, state_->context.get(),
                     [s = state_.get()] { s->drain(); });
}

XGrabHotKeys::~XGrabHotKeys() {
    if (!state_->display) return;
    state_->notifier.reset();
    state_->context.reset();
    for (auto& [id, r] : state_->registrations) state_->ungrab(r);
    XCloseDisplay(state_->display);
}

bool XGrabHotKeys::connected() const {
    return state_->display != nullptr;
}

bool XGrabHotKeys::registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t modifiers) {
    unregisterHotKey(id);
    auto mask = x11Modifiers(modifiers);
    if (!state_->display || !mask || !keysymForKeyCode(keyCode)) return false;
    State::Registration r{keyCode, *mask, 0};
    bool grabbed = state_->grab(r);
    if (grabbed) state_->registrations[id] = r;
    state_->drainSoon();
    return grabbed;
}

void XGrabHotKeys::unregisterHotKey(std::uint32_t id) {
    auto it = state_->registrations.find(id);
    if (it == state_->registrations.end()) return;
    state_->ungrab(it->second);
    state_->registrations.erase(it);
    state_->drainSoon();
}

void XGrabHotKeys::setOnPressed(std::function<void(std::uint32_t id)> handler) {
    state_->handler = std::move(handler);
}

std::optional<unsigned long> XGrabHotKeys::keysymForKeyCode(std::uint16_t keyCode) {
    for (const auto& [code, key] : macKeys) {
        // Latin-1 keysyms of letters and digits equal their characters.
        if (code == keyCode) return static_cast<unsigned long>(key);
    }
    return std::nullopt;
}

std::optional<unsigned> XGrabHotKeys::x11Modifiers(std::uint32_t modifiers) {
    if (modifiers & ~(commandKey | shiftKey | optionKey | controlKey)) return std::nullopt;
    unsigned mask = 0;
    if (modifiers & controlKey) mask |= ControlMask;
    if (modifiers & optionKey) mask |= Mod1Mask;
    if (modifiers & shiftKey) mask |= ShiftMask;
    if (modifiers & commandKey) mask |= Mod4Mask;
    return mask;
}

}  // namespace orvo::desktop
