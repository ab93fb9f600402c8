#include "OrvoReceiver/AppDelegate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "OrvoCore/TextSearch.h"
#include "OrvoReceiver/Localization.h"
#include "OrvoReceiver/OnboardingView.h"
#include "OrvoReceiver/SettingsView.h"
#include "platform/DefaultsReading.h"

namespace orvo {

namespace {

constexpr double demoTickInterval = 1.0 / 60;
constexpr double demoQuitDelay = 0.5;
constexpr double demoReferenceYaw = 100;
// The windows' test buttons run the demo this long and keep the application running.
constexpr double windowTestSeconds = 3;

constexpr std::string_view pointingStarted = "가리키기 시작";
constexpr std::string_view pointingEnded = "가리키기 끝";

constexpr std::string_view newScreenQuestion = "이 화면에 레이저를 띄울까요?";
constexpr std::string_view showHereButton = "여기에 띄우기";
constexpr std::string_view keepScreenButton = "지금 화면 유지";

constexpr std::string_view approvalRevoked = "기기 허용 취소 ";

// The buds guide: numbered steps, then, after an empty line, what the buds cannot do meanwhile.
constexpr std::array<std::string_view, 4> budsGuideSteps = {
    "1. 버즈 두 쪽을 케이스에 넣고, 뚜껑을 연 채로 손에 쥡니다. 뚜껑을 닫으면 연결이 끊깁니다.",
    "2. 케이스를 화면 쪽으로 향하면 레이저 점이 따라갑니다.",
    "3. 점이 어긋나면 케이스를 손가락으로 탁 치세요. 그때 향한 곳이 화면 가운데가 됩니다(⌃⌥C도 같습니다).",
    "4. 폰·워치를 같이 쓰면, 폰을 누르는 동안은 폰이 가리킵니다.",
};
constexpr std::string_view budsGuideNote =
    "버즈가 맥에 붙어 있는 동안은 폰에서 이 버즈로 소리를 들을 수 없습니다.";
constexpr std::string_view okButton = "확인";
constexpr std::string_view screenCaptureUnavailableTitle = "돋보기를 쓸 수 없습니다";

// Height over width of a screen without a frame to measure: 16 : 9.
constexpr double fallbackAspect = 0.5625;

std::string newScreenInformative(std::string_view name) {
    std::string text = L("새 화면 ");
    text += name;
    text += L("이(가) 연결됐습니다. 프로젝터나 발표용 모니터라면 여기에 레이저를 띄우세요.");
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

}  // namespace

AppDelegate::AppDelegate(const Platform& platform, LaunchOptions launchOptions, WindowFactory& windows)
    : options(std::move(launchOptions)),
      registry(platform.defaults),
      seeker(registry, platform.runLoop, platform.clock),
      wifi(registry, platform.udpNetwork, platform.clock, platform.runLoop),
      receiver(platform.systemLog),
      buds(platform.classicBluetooth, platform.clock, platform.runLoop, platform.defaults, platform.logFolder,
           platform.sounds, platform.environment),
      settings(platform.defaults),
      screenOverride(options.screenName),
      screenFeed(platform.screenCapture, platform.runLoop),
      updater(options.updateFeed, platform.bundle, platform.defaults,
              {platform.clock, platform.runLoop, platform.http, platform.workspace, platform.systemInfo}),
      eventLog(
          platform.clock, platform.logFolder, [this] { return pointer.has_value(); },
          [this] { return lastPointerInput; }),
      keyInjector(platform.eventPoster, platform.permissions),
      platform_(platform),
      windows_(windows) {
    // The feed's callbacks never change, so they are installed once rather than at every start.
    screenFeed.onFrame = [this](std::shared_ptr<const Image> frame) {
        if (overlay) overlay->laserView.setLensContents(std::move(frame));
    };
    screenFeed.onProblem = [this](const std::string& text) {
        log(std::string(screenFeedProblemPrefix) + text);
        // A picture that no longer follows the screen would mislead: show that there is none.
        if (overlay) overlay->laserView.setLensContents(nullptr);
    };
}

AppDelegate::~AppDelegate() {
    // The windows go first: their views call into us.
    settingsWindow.reset();
    onboardingWindow.reset();
    // The platform's services outlive us; their callbacks into us must not. The components detach
    // from their own platform objects as they go.
    platform_.screens.setOnParametersChange({});
    platform_.hotKeys.setOnPressed({});
    platform_.statusItem.setOnAction({});
    if (calibrationObserver_) platform_.notificationBus.removeObserver(*calibrationObserver_);
}

// ---------------------------------------------------------------------------------------------
// Launch

void AppDelegate::applicationDidFinishLaunching() {
    // 1. Kept for placing the windows, which are made later.
    WindowPlacement::displayName = options.windowsOn;

    // 2-3.
    adoptScreenDefaults();
    appliedScreenName = settings.screenName();
    appliedMode = settings.pointerMode();

    // 4. With no screen at all the overlay starts over nothing and follows the first screen that
    // appears.
    overlay.emplace(resolveScreen().value_or(ScreenRecord{}), platform_.overlaySurface);
    overlay->orderFrontRegardless();

    // 5.
    buildStatusItem();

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

    // 11-14.
    wireLinks();

    // 15-21.
    wireBuds();

    // 22. The checker answers whether automatic checks are on at the moment it asks.
    status.setUpdateConfigured(updater.isConfigured());
    status.setUpdate(updater.state());
    updater.onChange = [this] {
        status.setUpdate(updater.state());
        refreshMenu();
    };
    updater.startAutomaticChecks([this] { return settings.updateCheckEnabled(); });

    // 23. Never stopped; the timer is ours, so it cannot fire once we are gone.
    statusTimer =
        platform_.runLoop.every(StatusMenu::permissionPollInterval, [this] { refreshPermissions(); });

    // 24.
    if (options.showSettings) openSettings();

    // 25. Until "완료" was pressed once, the guide comes back at every start while something is
    // missing.
    if (opensOnboardingAtLaunch(platform_.defaults, options.showOnboarding,
                                platform_.permissions.accessibilityTrusted(), !registry.approved().empty())) {
        openOnboarding();
    }
}

void AppDelegate::wireLinks() {
    // 11.
    registry.onChange = [this] { refreshStatus(); };
    registry.onApproved = [this](const std::string& id) { seeker.approved(id); };
    registry.onAcceptingChange = [this](bool accepting) { seeker.acceptingChanged(accepting); };

    // 12. The legacy peripheral link only when asked for, and never with "--wifi-only".
    if (options.legacyBluetooth && !options.wifiOnly && platform_.peripheralManager) {
        receiver.onSequence = [this](std::uint8_t seq) { noteSequence(seq); };
        receiver.onPacket = [this](const InputPacket& packet) { handle(packet); };
        receiver.onStateChange = [this](LinkState state) {
            legacyConnected = state == LinkState::connected;
            if (!legacyConnected) endPointing();
            refreshMenu();
        };
        receiver.manager = platform_.peripheralManager;
        receiver.manager->setDelegate(&receiver);
    }

    // 13. Attaching the central makes it report its state, which starts scanning. With
    // "--wifi-only" it is never attached and the link stays idle.
    seeker.onBluetoothState = [this](LinkState state) {
        linkState = state;
        refreshMenu();
    };
    seeker.onSequence = [this](std::uint8_t seq) { noteSequence(seq); };
    seeker.onPacket = [this](const InputPacket& packet) { handle(packet); };
    seeker.onConnectedChange = [this](bool connected) {
        seekerConnected = connected;
        refreshMenu();
        // A controller that just became ready learns the state at once.
        if (connected) broadcastState(/*force=*/true);
    };
    seeker.onControllerLost = [this] { endPointing(); };
    seeker.onEvent = [this](const std::string& text) { log(text); };
    if (!options.wifiOnly && platform_.bluetoothCentral) seeker.setCentral(platform_.bluetoothCentral);

    // 14.
    wifi.onSequence = [this](std::uint8_t seq) { noteSequence(seq); };
    wifi.onPacket = [this](const InputPacket& packet) { handle(packet); };
    wifi.onControllerLost = [this] { endPointing(); };
    wifi.onChange = [this] {
        refreshMenu();
        broadcastState(/*force=*/true);
    };
    wifi.onEvent = [this](const std::string& text) { log(text); };
    if (settings.wifiEnabled()) wifi.start();
}

void AppDelegate::wireBuds() {
    // 15.
    buds.onPacket = [this](const InputPacket& packet) { handleBudsPacket(packet); };
    buds.onStatus = [this](const std::string&) { refreshMenu(); };
    buds.onEvent = [this](const std::string& text) { log(text); };

    // 16.
    if (options.buds) settings.setBudsEnabled(true);

    // 17. Shown even when it was shown before.
    if (options.budsGuide)
        budsGuideTimer_ = platform_.runLoop.after(budsGuideDelay, [this] { showBudsGuide(); });

    // 18. The signal comes before the new value is stored, so the edges follow on a later turn.
    updateBudsEdges();
    subscriptions.push_back(settings.observeDegreesAcrossWidth(
        [this](double) { platform_.runLoop.post(lifetime_.guard([this] { updateBudsEdges(); })); }));

    // 19.
    if (settings.budsEnabled()) buds.start();

    // 20. Calibration does nothing unless the buds session runs, so buds switched off need no check.
    calibrationObserver_ = platform_.notificationBus.observe(
        std::string(calibrateBudsNotification), lifetime_.guard([this] { buds.beginCalibration(); }));

    // 21.
    registerCalibrationHotKey();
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
    // While a phone or watch points, scanning for more controllers would only disturb its link;
    // buds input lets it resume.
    seeker.setScanPaused(!inputFromBuds);

    switch (settings.pointerMode()) {
        case PointerMode::mouse:
            // Without the permission the move is skipped silently; the menu shows what is missing.
            if (platform_.permissions.accessibilityTrusted()) {
                platform_.eventPoster.post(MouseEvent{
                    MouseEventKind::moved, {mouseScreenOrigin.x + state.x, mouseScreenOrigin.y + state.y}});
            }
            break;
        case PointerMode::magnify:
            startScreenFeedIfNeeded();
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
    seeker.setScanPaused(false);
    if (overlay) overlay->laserView.hide();
    scheduleScreenFeedStop();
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
        if (sensitivity->percent != settings.sensitivityPercent()) {
            settings.setDegreesAcrossWidth(AppSettings::degreesForSensitivity(sensitivity->percent));
        }
    }
}

void AppDelegate::broadcastState(bool force) {
    const ReceiverState state(settings.pointerMode(), std::clamp(settings.sensitivityPercent(), 0, 100));
    if (!force && lastSentState == state) return;
    lastSentState = state;
    const Bytes data = state.data();
    seeker.sendState(data);
    wifi.sendState(data);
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
        feedStop.invalidate();
        screenFeed.stop();
        // Asked now, so that the magnifier has a picture by the time it is first used.
        if (appliedMode == PointerMode::magnify && !platform_.permissions.screenCaptureAllowed())
            platform_.permissions.requestScreenCaptureAccess();
    }

    // 4-7.
    rebuildMapper();
    if (overlay) overlay->laserView.setStyle(settings.pointerStyle());
    keyInjector.style = settings.slideKeys();
    broadcastState(/*force=*/false);

    // 8-9. The demo starts no link: neither Wi-Fi nor the buds, whose callbacks are not wired
    // in demo mode.
    if (!demoMode()) {
        if (settings.wifiEnabled() != wifi.isStarted()) {
            if (settings.wifiEnabled())
                wifi.start();
            else
                wifi.stop();
        }
        if (settings.budsEnabled() != buds.running()) {
            if (settings.budsEnabled())
                buds.start();
            else
                buds.stop();
        }
    }

    // 10.
    refreshMenu();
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
    const std::array<std::string, 2> buttons = {L(showHereButton), L(keepScreenButton)};
    for (const std::string& name : names) {
        platform_.application.activateIgnoringOtherApps();
        const std::size_t answer =
            platform_.alerts.runModal(L(newScreenQuestion), newScreenInformative(name), buttons);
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

// ---------------------------------------------------------------------------------------------
// Status item and menu

void AppDelegate::buildStatusItem() {
    // A missing icon is fine: the button then carries a text title instead.
    platform_.statusItem.loadImage(StatusMenu::menuBarIconName);
    platform_.statusItem.setOnAction(
        [this](const MenuEntry& entry) { StatusMenu::perform(entry, menuActions()); });
    refreshMenu();
}

void AppDelegate::refreshMenu() {
    StatusMenu::MenuInputs inputs;
    inputs.linkState = linkState;
    inputs.seekerConnected = seekerConnected;
    inputs.legacyConnected = legacyConnected;
    inputs.wifiConnected = !wifi.connectedNames().empty();
    inputs.hasImage = platform_.statusItem.hasImage();
    inputs.update = updater.state();
    inputs.accessibilityTrusted = platform_.permissions.accessibilityTrusted();
    inputs.screens = platform_.screens.screens();
    if (overlay) inputs.overlayFrame = overlay->frame();
    inputs.pointerMode = settings.pointerMode();
    inputs.budsEnabled = settings.budsEnabled();
    inputs.budsStatus = buds.status();
    platform_.statusItem.show(StatusMenu::refreshMenu(inputs));
    refreshStatus();
}

void AppDelegate::refreshStatus() {
    StatusMenu::StatusInputs inputs;
    inputs.linkState = linkState;
    inputs.previewFresh = options.previewFresh;
    inputs.seekerReadyNames = seeker.readyNames();
    inputs.legacySubscribers = receiver.subscribers;
    inputs.wifiConnectedNames = wifi.connectedNames();
    inputs.wifiStatusText = wifi.statusText();
    inputs.approved = registry.approved();
    inputs.candidates = registry.candidates();
    inputs.screens = platform_.screens.screens();
    if (overlay) inputs.overlayFrame = overlay->frame();
    if (StatusMenu::refreshStatus(status, inputs)) refreshPermissions();
}

void AppDelegate::refreshPermissions() {
    StatusMenu::refreshPermissions(status, options.previewFresh, platform_.permissions, platform_.loginItem,
                                   [this] { refreshMenu(); });
}

StatusMenu::MenuActions AppDelegate::menuActions() {
    StatusMenu::MenuActions actions;
    actions.openUpdatePage = [this] { openUpdatePage(); };
    actions.openAccessibility = [this] { openAccessibility(); };
    actions.selectScreen = [this](const std::string& name) { selectScreen(name); };
    actions.selectMode = [this](int tag) { selectMode(tag); };
    actions.toggleBuds = [this] { toggleBuds(); };
    actions.recenterBuds = [this] { recenterBuds(); };
    actions.showBudsGuide = [this] { showBudsGuide(); };
    actions.openPairing = [this] { openPairing(); };
    actions.openSettings = [this] { openSettings(); };
    actions.terminate = [this] { platform_.application.terminate(); };
    return actions;
}

void AppDelegate::selectMode(int tag) {
    // The settings change reaches the rest, the menu included, through applySettings.
    if (auto mode = StatusMenu::modeForTag(tag)) settings.setPointerMode(*mode);
}

void AppDelegate::openBluetoothSettings() {
    platform_.workspace.openURL(StatusMenu::bluetoothSettingsURL(linkState));
}

void AppDelegate::openAccessibility() {
    // The answer is not waited for: the next permission poll picks up a grant.
    platform_.permissions.requestAccessibilityTrust();
}

void AppDelegate::openPairing() {
    // Stored before opening, so that a window already open switches to the connection tab too.
    SettingsView::storeSelectedTab(platform_.defaults, SettingsView::connectionTab);
    connectionTabSelected = true;
    openSettings();
}

void AppDelegate::forgetDevice(std::string_view id) {
    // The registry first, so that a link dropping the controller cannot see it approved again.
    registry.forget(id);
    seeker.forget(id);
    wifi.forget(id);
    std::string line(approvalRevoked);
    line += id;
    log(line);
}

void AppDelegate::openUpdatePage() {
    updater.openUpdatePage();
}

// ---------------------------------------------------------------------------------------------
// Settings window and first-run guide

void AppDelegate::openSettings() {
    if (!settingsWindow) {
        settingsWindow = std::make_unique<SettingsWindowController>(settings, status, settingsActions(),
                                                                    platform_.bundle, windows_);
        settingsWindow->onVisibilityChange = [this](bool visible) { settingsVisibilityChanged(visible); };
    }
    refreshStatus();
    platform_.application.activateIgnoringOtherApps();
    settingsWindow->showWindow();
    settingsWindow->onVisibilityChange(true);
}

void AppDelegate::openOnboarding() {
    if (!onboardingWindow) {
        onboardingWindow =
            std::make_unique<OnboardingWindowController>(status, onboardingActions(), windows_);
        onboardingWindow->onVisibilityChange = [this](bool visible) { onboardingVisibilityChanged(visible); };
    }
    // Every visit starts the test afresh.
    status.setTestSawPointer(false);
    status.setTestSawSlideKey(false);
    refreshStatus();
    platform_.application.activateIgnoringOtherApps();
    onboardingWindow->showWindow();
    onboardingWindow->onVisibilityChange(true);
}

void AppDelegate::settingsVisibilityChanged(bool visible) {
    settingsVisible = visible;
    updateAccepting();
}

void AppDelegate::connectionTabShown(bool shown) {
    connectionTabSelected = shown;
    updateAccepting();
}

void AppDelegate::onboardingVisibilityChanged(bool visible) {
    onboardingVisible = visible;
    updateAccepting();
}

void AppDelegate::updateAccepting() {
    registry.setAccepting(acceptsNewControllers(onboardingVisible, settingsVisible, connectionTabSelected));
}

SettingsActions AppDelegate::settingsActions() {
    // The windows are ours and go before us, so their calls never outlive the delegate.
    SettingsActions a;
    a.testPointer = [this] { runDemo(windowTestSeconds, /*quitWhenDone=*/false); };
    a.requestKeyPermission = [this] { openAccessibility(); };
    a.setLoginItem = [this](bool enabled) { orvo::setLoginItem(status, platform_.loginItem, enabled); };
    a.revealLog = [this] { orvo::revealLog(eventLog.logURL(), platform_.workspace); };
    a.approveDevice = [this](const std::string& id) { registry.approve(id); };
    a.forgetDevice = [this](const std::string& id) { forgetDevice(id); };
    a.connectionTabShown = [this](bool shown) { connectionTabShown(shown); };
    a.requestScreenPermission = [this] {
        const bool allowed = platform_.permissions.requestScreenCaptureAccess();
        // Where no grant can help, the settings pane would change nothing: say what is missing.
        if (std::string reason = platform_.permissions.screenCaptureUnavailableReason(); !allowed && !reason.empty()) {
            const std::array<std::string, 1> buttons = {L(okButton)};
            platform_.alerts.runModal(L(screenCaptureUnavailableTitle), L(reason), buttons);
            return;
        }
        ScreenFeed::openSystemSettings(platform_.workspace);
    };
    a.openBluetoothSettings = [this] { openBluetoothSettings(); };
    a.showOnboarding = [this] { openOnboarding(); };
    a.checkForUpdate = [this] { updater.checkNow(); };
    a.openUpdatePage = [this] { openUpdatePage(); };
    a.budsTurnedOn = [this] { budsTurnedOn(); };
    a.showBudsGuide = [this] { showBudsGuide(); };
    return a;
}

OnboardingActions AppDelegate::onboardingActions() {
    OnboardingActions a;
    a.openBluetoothSettings = [this] { openBluetoothSettings(); };
    a.requestKeyPermission = [this] { openAccessibility(); };
    a.approveDevice = [this](const std::string& id) { registry.approve(id); };
    a.testPointer = [this] { runDemo(windowTestSeconds, /*quitWhenDone=*/false); };
    a.finish = [this] {
        markOnboardingCompleted(platform_.defaults);
        if (onboardingWindow) onboardingWindow->close();
    };
    return a;
}

// ---------------------------------------------------------------------------------------------
// Buds control

void AppDelegate::toggleBuds() {
    settings.setBudsEnabled(!settings.budsEnabled());
    if (settings.budsEnabled()) budsTurnedOn();
}

void AppDelegate::calibrateBuds() {
    buds.beginCalibration();
}

void AppDelegate::recenterBuds() {
    buds.recenter();
}

void AppDelegate::showBudsGuide() {
    platform_.application.activateIgnoringOtherApps();
    std::string informative;
    for (std::string_view step : budsGuideSteps) {
        informative += L(step);
        informative += '\n';
    }
    informative += '\n';
    informative += L(budsGuideNote);
    const std::array<std::string, 1> buttons = {L(okButton)};
    platform_.alerts.runModal(L(budsGuideTitle), informative, buttons);
}

void AppDelegate::budsTurnedOn() {
    if (boolValue(platform_.defaults, budsGuideShownKey)) return;
    platform_.defaults.set(budsGuideShownKey, true);
    platform_.runLoop.post(lifetime_.guard([this] { showBudsGuide(); }));
}

void AppDelegate::updateBudsEdges() {
    // Not rerun when the overlay moves to another screen: only a change of the width's degrees
    // moves the edges.
    Rect frame{};
    if (overlay) {
        frame = overlay->frame();
    } else if (auto main = platform_.screens.mainScreen()) {
        frame = main->frame;
    }
    const double aspect = frame.width > 0 ? frame.height / frame.width : fallbackAspect;
    const double yawEdge = settings.degreesAcrossWidth() * 0.5;
    buds.setEdges(BudsReceiver::Edges{yawEdge, yawEdge * aspect});
}

void AppDelegate::registerCalibrationHotKey() {
    // The handler only hands the work to a later turn; a refused combination is not an error,
    // the menu and the notification still work.
    platform_.hotKeys.setOnPressed([this](std::uint32_t id) {
        platform_.runLoop.post(lifetime_.guard([this, id] {
            if (!settings.budsEnabled()) return;
            if (id == recenterHotKeyID)
                buds.recenter();
            else
                buds.beginCalibration();
        }));
    });
    platform_.hotKeys.registerHotKey(calibrationHotKeyID, calibrationKeyCode, budsHotKeyModifiers);
    platform_.hotKeys.registerHotKey(recenterHotKeyID, recenterKeyCode, budsHotKeyModifiers);
}

// ---------------------------------------------------------------------------------------------
// Screen feed for the magnifier

void AppDelegate::startScreenFeedIfNeeded() {
    // Any use of the magnifier cancels a pending stop.
    feedStop.invalidate();
    // Checked before asking for the screens, which runs at every magnifier move.
    if (!overlay || screenFeed.wanted()) return;
    screenFeed.startIfNeeded(platform_.permissions, platform_.screens.screens(), overlay->frame(),
                             platform_.overlayWindowNumber);
}

void AppDelegate::scheduleScreenFeedStop() {
    // Pointing ended: a capture that failed during it may be tried again at the next one.
    screenFeed.forgetFailure();
    if (!screenFeed.wanted() || feedStop.isValid()) return;
    feedStop = platform_.runLoop.after(screenFeedStopDelay, [this] {
        feedStop.invalidate();
        screenFeed.stop();
    });
}

}  // namespace orvo
