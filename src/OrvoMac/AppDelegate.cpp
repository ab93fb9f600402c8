#include "OrvoMac/AppDelegate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "OrvoCore/TextSearch.h"

namespace orvo {

namespace {

constexpr double demoTickInterval = 1.0 / 60;
constexpr double demoQuitDelay = 0.5;
constexpr double demoReferenceYaw = 100;

constexpr std::string_view pointingStarted = "가리키기 시작";
constexpr std::string_view pointingEnded = "가리키기 끝";

constexpr std::string_view newScreenQuestion = "이 화면에 레이저를 띄울까요?";
constexpr std::string_view showHereButton = "여기에 띄우기";
constexpr std::string_view keepScreenButton = "지금 화면 유지";

std::string newScreenInformative(std::string_view name) {
    std::string text = "새 화면 ";
    text += name;
    text += "이(가) 연결됐습니다. 프로젝터나 발표용 모니터라면 여기에 레이저를 띄우세요.";
    return text;
}

// Hundredths of a degree as the demo sends them: truncated toward zero (unlike the controllers'
// encoder, which rounds), kept inside the signed 16-bit range.
std::int16_t demoHundredths(double degrees) {
    double value = std::trunc(degrees * 100);
    if (!(value >= -32768.0)) value = -32768.0;
    if (value > 32767.0) value = 32767.0;
    return static_cast<std::int16_t>(value);
}

// The demo's packets: [kind, sequence, yaw, pitch], angles little-endian; the sequence counts
// from 1 and wraps.
struct DemoPackets {
    std::uint8_t counter = 0;

    Bytes make(std::uint8_t kind, double yaw, double pitch) {
        ++counter;
        auto y = static_cast<std::uint16_t>(demoHundredths(yaw));
        auto p = static_cast<std::uint16_t>(demoHundredths(pitch));
        return {kind,
                counter,
                static_cast<std::uint8_t>(y & 0xFF),
                static_cast<std::uint8_t>(y >> 8),
                static_cast<std::uint8_t>(p & 0xFF),
                static_cast<std::uint8_t>(p >> 8)};
    }
};

double clampedSensitivity(int percent) {
    return std::clamp(percent, 0, 100);
}

}  // namespace

AppDelegate::AppDelegate(const Platform& platform, LaunchOptions launchOptions)
    : options(std::move(launchOptions)),
      registry(platform.defaults),
      settings(platform.defaults),
      screenOverride(options.screenName),
      eventLog(
          platform.clock, platform.logFolder, [this] { return pointer.has_value(); },
          [this] { return lastPointerInput; }),
      keyInjector(platform.eventPoster, platform.permissions),
      platform_(platform) {}

AppDelegate::~AppDelegate() {
    // The screens service outlives us; its callback must not.
    platform_.screens.setOnParametersChange({});
}

// ---------------------------------------------------------------------------------------------
// Launch

void AppDelegate::applicationDidFinishLaunching() {
    // 1. Window placement ("--windows-on") joins here with the windows.

    // 2-3.
    adoptScreenDefaults();
    appliedScreenName = settings.screenName();
    appliedMode = settings.pointerMode();

    // 4. With no screen at all the overlay starts over nothing and follows the first screen that
    // appears.
    overlay.emplace(resolveScreen().value_or(ScreenRecord{}), platform_.overlaySurface);
    overlay->orderFrontRegardless();

    // 5. buildStatusItem() joins here with the status menu.

    // 6.
    applySettings();

    // 7. The demo starts nothing else: no link, no observation, no window.
    if (options.demoSeconds) {
        runDemo(*options.demoSeconds, /*quitWhenDone=*/true);
        return;
    }

    // 8. The signal fires before the new value is stored, so apply on a later turn.
    subscriptions.push_back(
        settings.observe([this] { platform_.runLoop.post(lifetime_.guard([this] { applySettings(); })); }));

    // 9.
    platform_.screens.setOnParametersChange([this] {
        askAboutNewScreens();
        applySettings();
    });

    // 10. Once, after launch has finished.
    platform_.runLoop.post(lifetime_.guard([this] { askAboutNewScreens(); }));

    // 11-15. The registry's callbacks and the links (legacy peripheral unless "--wifi-only",
    // BLE central, Wi-Fi) and the buds session are wired and started here once they exist.

    // 16.
    if (options.buds) settings.setBudsEnabled(true);

    // 17-21. Buds guide, buds edges, buds start, the calibration notification and hot key join
    // here with the buds control.
    // 22. The update checker joins here.
    // 23. The 2-second permission poll joins here with the status menu.
    // 24-25. The settings window and the first-run guide open here once they exist.
}

void AppDelegate::runDemo(double seconds, bool quitWhenDone) {
    if (demoTimer.isValid()) return;
    const double start = platform_.clock.uptime();
    auto packets = std::make_shared<DemoPackets>();
    // Started before the press is dispatched, so that the press already counts as the demo's:
    // it neither passes the first-run guide's pointer test nor enters the link statistics.
    demoTimer = platform_.runLoop.every(demoTickInterval, [this, start, seconds, quitWhenDone, packets] {
        const double t = platform_.clock.uptime() - start;
        if (t >= seconds) {
            demoTimer.invalidate();
            dispatchDemoPacket({3, 0});
            if (quitWhenDone) {
                demoQuit_ =
                    platform_.runLoop.after(demoQuitDelay, [this] { platform_.application.terminate(); });
            }
            return;
        }
        dispatchDemoPacket(
            packets->make(2, demoReferenceYaw + 12 * std::sin(1.6 * t), 4 * std::sin(3.2 * t)));
    });
    dispatchDemoPacket(packets->make(1, demoReferenceYaw, 0));
}

void AppDelegate::dispatchDemoPacket(const Bytes& bytes) {
    // Decoded like a controller's packet, but never noted in the link statistics.
    if (auto packet = InputPacket::decode(bytes)) handle(*packet);
}

// ---------------------------------------------------------------------------------------------
// Input dispatch

void AppDelegate::handle(const InputPacket& packet) {
    // Before launch there is no overlay and no mapper to point with; nothing is wired yet anyway.
    if (!overlay || !mapper) return;

    const bool isPress = packet.as<InputPacket::PointerDown>() != nullptr;
    const bool isMove = packet.as<InputPacket::PointerMove>() != nullptr;
    if (!inputFromBuds) {
        if (isPress || isMove) controllerPointing = true;
        if (packet.as<InputPacket::PointerUp>()) controllerPointing = false;
    }

    if (auto* down = packet.as<InputPacket::PointerDown>()) {
        log(pointingStarted);
        if (onboardingVisible && !demoTimer.isValid() && !status.testSawPointer())
            status.setTestSawPointer(true);
        pointer = begin(down->yaw, down->pitch);
        show(*pointer);
    } else if (auto* move = packet.as<InputPacket::PointerMove>()) {
        if (settings.pointerMode() == PointerMode::mouse && pointer) {
            const double now = platform_.clock.uptime();
            switch (touchSteadier.move(move->yaw, move->pitch, now)) {
                case TouchSteadier::Decision::hold:
                    // The cursor stays where the touch began, and the session stays alive.
                    lastPointerInput = now;
                    return;
                case TouchSteadier::Decision::release:
                    pointer = activeMapper().begin(move->yaw, move->pitch,
                                                   touchSteadier.anchorX() - mouseScreenOrigin.x,
                                                   touchSteadier.anchorY() - mouseScreenOrigin.y);
                    show(*pointer);
                    return;
                case TouchSteadier::Decision::follow:
                    break;
            }
        }
        pointer =
            pointer ? activeMapper().update(*pointer, move->yaw, move->pitch) : begin(move->yaw, move->pitch);
        show(*pointer);
    } else if (packet.as<InputPacket::PointerUp>()) {
        endPointing();
    } else if (auto* key = packet.as<InputPacket::Key>()) {
        const SlideKey k = key->key;
        if (onboardingVisible && (k == SlideKey::next || k == SlideKey::previous) &&
            !status.testSawSlideKey()) {
            status.setTestSawSlideKey(true);
        }
        if (k == SlideKey::click) {
            if (settings.pointerMode() != PointerMode::mouse) return;
            // A click right after the press lands where the press began, not where the hand drifted.
            if (auto at = touchSteadier.clickPoint(platform_.clock.uptime())) {
                if (!keyInjector.click(Point{at->x, at->y})) platform_.systemLog.write(clickFailedMessage);
                return;
            }
        }
        if (!keyInjector.press(k)) platform_.systemLog.write(keyPressFailedMessage);
    } else if (auto* setting = packet.as<InputPacket::Setting>()) {
        apply(setting->setting);
    }
}

void AppDelegate::handleBudsPacket(const InputPacket& packet) {
    // A phone or watch that is pointing always wins.
    if (controllerPointing) {
        budsNeedsResync = true;
        return;
    }
    inputFromBuds = true;
    if (packet.as<InputPacket::PointerDown>()) {
        budsNeedsResync = false;
        handle(packet);
    } else if (packet.as<InputPacket::PointerMove>() && budsNeedsResync) {
        // The buds' angles are relative to their own centre, so the new session's reference is
        // (0, 0) and the pointer restarts from the middle.
        budsNeedsResync = false;
        handle(InputPacket::pointerDown(0, 0));
        handle(packet);
    } else {
        handle(packet);
    }
    inputFromBuds = false;
}

PointerState AppDelegate::begin(double yaw, double pitch) {
    if (settings.pointerMode() != PointerMode::mouse) return mapper->begin(yaw, pitch);

    const Point cursor = platform_.eventPoster.cursorLocation().value_or(Point{});
    const Rect bounds =
        platform_.screens.displayBoundsContaining(cursor).value_or(platform_.screens.mainDisplayBounds());
    mouseScreenOrigin = {bounds.x, bounds.y};
    // One less than the size, so the cursor stays on the display.
    mouseMapper.emplace(PointerConfig{settings.degreesAcrossWidth(), settings.smoothing()}, bounds.width - 1,
                        bounds.height - 1);
    touchSteadier.begin(yaw, pitch, cursor.x, cursor.y, platform_.clock.uptime());
    return mouseMapper->begin(yaw, pitch, cursor.x - mouseScreenOrigin.x, cursor.y - mouseScreenOrigin.y);
}

void AppDelegate::show(const PointerState& state) {
    const double now = platform_.clock.uptime();
    if (!demoTimer.isValid()) eventLog.measure(now);
    lastPointerInput = now;
    // seeker.setScanPaused(!inputFromBuds) joins here with the BLE central link.

    switch (settings.pointerMode()) {
        case PointerMode::mouse:
            // Without the permission the move is skipped silently; the menu shows what is missing.
            if (platform_.permissions.accessibilityTrusted()) {
                platform_.eventPoster.post(MouseEvent{
                    MouseEventKind::moved, {mouseScreenOrigin.x + state.x, mouseScreenOrigin.y + state.y}});
            }
            break;
        case PointerMode::magnify:
            // startScreenFeedIfNeeded() joins here with the screen feed.
            [[fallthrough]];
        case PointerMode::laser:
        case PointerMode::spotlight:
            overlay->laserView.show({state.x, state.y});
            break;
    }

    if (!watchdog.isValid()) {
        watchdog = platform_.runLoop.every(watchdogInterval, [this] {
            if (platform_.clock.uptime() - lastPointerInput > watchdogSilence) endPointing();
        });
    }
}

void AppDelegate::endPointing() {
    if (pointer) log(pointingEnded);
    controllerPointing = false;
    pointer.reset();
    watchdog.invalidate();
    // Statistics windows never span two sessions.
    eventLog.statCount = 0;
    eventLog.lastArrival = 0;
    // seeker.setScanPaused(false) joins here with the BLE central link.
    if (overlay) overlay->laserView.hide();
    // scheduleScreenFeedStop() joins here with the screen feed.
}

const PointerMapper& AppDelegate::activeMapper() const {
    if (settings.pointerMode() == PointerMode::mouse && mouseMapper) return *mouseMapper;
    return *mapper;
}

void AppDelegate::rebuildMapper() {
    const Rect frame = overlay ? overlay->frame() : Rect{};
    mapper.emplace(PointerConfig{settings.degreesAcrossWidth(), settings.smoothing()}, frame.width,
                   frame.height);
}

void AppDelegate::apply(const RemoteSetting& setting) {
    if (auto* mode = std::get_if<RemoteSetting::PointerModeChange>(&setting.value)) {
        if (mode->mode != settings.pointerMode()) settings.setPointerMode(mode->mode);
    } else if (auto* sensitivity = std::get_if<RemoteSetting::Sensitivity>(&setting.value)) {
        // 100 % is 20 degrees across the width, 0 % is 80.
        if (sensitivity->percent != settings.sensitivityPercent()) {
            settings.setDegreesAcrossWidth(80 - clampedSensitivity(sensitivity->percent) / 100 * 60);
        }
    }
}

void AppDelegate::broadcastState(bool force) {
    const ReceiverState state(settings.pointerMode(), std::clamp(settings.sensitivityPercent(), 0, 100));
    if (!force && lastSentState == state) return;
    lastSentState = state;
    const Bytes data = state.data();
    if (onBroadcast) onBroadcast(data);
}

void AppDelegate::applySettings() {
    // 1. Any screen choice ends the command line's override for good.
    if (settings.screenName() != appliedScreenName) {
        appliedScreenName = settings.screenName();
        screenOverride.reset();
    }

    // 2. With no screen connected the overlay stays where it is.
    if (overlay) {
        if (auto screen = resolveScreen(); screen && overlay->frame() != screen->frame) {
            endPointing();
            overlay->setFrame(screen->frame);
        }
    }

    // 3.
    if (settings.pointerMode() != appliedMode) {
        appliedMode = settings.pointerMode();
        endPointing();
        // Stopping the screen feed (and its pending stop), and asking for the screen-capture
        // permission on the way into magnify, join here with the screen feed.
    }

    // 4-7.
    rebuildMapper();
    if (overlay) overlay->laserView.setStyle(settings.pointerStyle());
    keyInjector.style = settings.slideKeys();
    broadcastState(/*force=*/false);

    // 8-9. Unless in demo mode, the Wi-Fi link follows wifiEnabled; the buds session follows
    // budsEnabled. Both join here with their components.
    // 10. refreshMenu() joins here with the status menu.
}

// ---------------------------------------------------------------------------------------------
// Overlay screen

std::vector<ScreenInfo> AppDelegate::screenInfos(const std::vector<ScreenRecord>& screens) const {
    std::vector<ScreenInfo> infos;
    infos.reserve(screens.size());
    for (const ScreenRecord& screen : screens) {
        // Without a display number the system cannot say; such a screen counts as external.
        const bool known = screen.displayNumber.has_value();
        infos.push_back({screen.name, known && screen.isBuiltIn, known && screen.isMain});
    }
    return infos;
}

void AppDelegate::adoptScreenDefaults() {
    const auto screens = platform_.screens.screens();
    const auto infos = screenInfos(screens);
    // Screens present on the very first run are never asked about.
    if (settings.knownScreens().empty()) {
        std::vector<std::string> names;
        names.reserve(infos.size());
        for (const ScreenInfo& info : infos) names.push_back(info.name);
        settings.rememberScreens(names);
    }
    if (settings.screenName().empty()) {
        if (auto index = ScreenChoice::pick("", infos)) settings.setScreenName(infos[*index].name);
    }
}

std::optional<ScreenRecord> AppDelegate::resolveScreen() const {
    const auto screens = platform_.screens.screens();
    if (screenOverride) {
        auto it = std::find_if(screens.begin(), screens.end(), [&](const ScreenRecord& s) {
            return unicode::containsIgnoringCase(s.name, *screenOverride);
        });
        if (it != screens.end()) return *it;
    }
    const std::string& saved = settings.screenName();
    if (!saved.empty()) {
        auto it = std::find_if(screens.begin(), screens.end(),
                               [&](const ScreenRecord& s) { return s.name == saved; });
        if (it != screens.end()) return *it;
    }
    // Nothing matching changes nothing stored: a saved screen that comes back gets the overlay back.
    if (auto index = ScreenChoice::pick(saved, screenInfos(screens))) return screens[*index];
    return platform_.screens.mainScreen();
}

void AppDelegate::askAboutNewScreens() {
    // A screen change while the questions are open must not start a second series.
    if (askingAboutScreen || demoMode()) return;
    const auto names =
        ScreenChoice::newExternal(screenInfos(platform_.screens.screens()), settings.knownScreens());
    if (names.empty()) return;
    // Remembered before asking, so each screen is asked about once, whatever the answer.
    settings.rememberScreens(names);

    askingAboutScreen = true;
    const std::array<std::string, 2> buttons = {std::string(showHereButton), std::string(keepScreenButton)};
    for (const std::string& name : names) {
        platform_.application.activateIgnoringOtherApps();
        const std::size_t answer =
            platform_.alerts.runModal(newScreenQuestion, newScreenInformative(name), buttons);
        // With several new screens the last one accepted wins; the change signal applies it.
        if (answer == 0) settings.setScreenName(name);
    }
    askingAboutScreen = false;
}

void AppDelegate::selectScreen(std::string_view name) {
    screenOverride.reset();
    if (name != settings.screenName()) {
        settings.setScreenName(std::string(name));
    } else {
        // Dropping the override alone must still move the overlay.
        applySettings();
    }
}

// ---------------------------------------------------------------------------------------------
// Event log

void AppDelegate::log(std::string_view text) {
    eventLog.log(text);
}

void AppDelegate::noteSequence(std::uint8_t seq) {
    eventLog.noteSequence(seq);
}

}  // namespace orvo
