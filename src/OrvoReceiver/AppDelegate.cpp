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

// Started at login on a desktop without a tray: where the settings are, instead of the window.
constexpr std::string_view runningInBackgroundSummary = "Orvo가 실행 중입니다";
constexpr std::string_view runningInBackgroundBody =
    "Orvo는 백그라운드에서 실행되고 있습니다. 설정을 열려면 앱 목록에서 Orvo를 다시 실행하세요.";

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
    : options_(std::move(launchOptions)),
      registry_(platform.defaults),
      seeker_(registry_, platform.runLoop, platform.clock),
      wifi_(registry_, platform.udpNetwork, platform.clock, platform.runLoop, &platform.browserControllers),
      receiver_(platform.systemLog),
      buds_(platform.classicBluetooth, platform.clock, platform.runLoop, platform.defaults,
            platform.logFolder, platform.sounds, platform.environment),
      settings_(platform.defaults),
      screenOverride_(options_.screenName),
      screenFeed_(platform.screenCapture, platform.runLoop),
      updater_(options_.updateFeed, platform.bundle, platform.defaults,
               {platform.clock, platform.runLoop, platform.http, platform.workspace, platform.systemInfo}),
      eventLog_(
          platform.clock, platform.logFolder, [this] { return pointing_.pointer().has_value(); },
          [this] { return pointing_.lastPointerInput(); }),
      keyInjector_(platform.eventPoster, platform.permissions),
      pointing_({platform.clock, platform.runLoop, platform.eventPoster, platform.screens,
                 platform.permissions, platform.systemLog},
                overlay_, keyInjector_, settings_, status_, eventLog_, pointingHooks()),
      platform_(platform),
      windows_(windows) {
    // The feed's callbacks never change, so they are installed once rather than at every start.
    screenFeed_.onFrame = [this](std::shared_ptr<const Image> frame, const Rect& part) {
        if (overlay_) overlay_->laserView.setLensContents(std::move(frame), part);
    };
    screenFeed_.onProblem = [this](const std::string& text) {
        log(std::string(screenFeedProblemPrefix) + text);
        // A picture that no longer follows the screen would mislead: show that there is none.
        if (overlay_) overlay_->laserView.setLensContents(nullptr);
    };
}

AppDelegate::~AppDelegate() {
    // The windows go first: their views call into us.
    settingsWindow_.reset();
    onboardingWindow_.reset();
    // The platform's services outlive us; their callbacks into us must not. The components detach
    // from their own platform objects as they go.
    platform_.screens.setOnParametersChange({});
    platform_.hotKeys.setOnPressed({});
    platform_.statusItem.setOnAction({});
    platform_.statusItem.setOnUnseen({});
    if (calibrationObserver_) platform_.notificationBus.removeObserver(*calibrationObserver_);
}

// ---------------------------------------------------------------------------------------------
// Launch

void AppDelegate::applicationDidFinishLaunching() {
    // Kept for placing the windows, which are made later.
    WindowPlacement::displayName = options_.windowsOn;

    // What is stored now counts as applied, so that the first applySettings keeps the command
    // line's screen override.
    adoptScreenDefaults();
    appliedScreenName_ = settings_.screenName();
    appliedMode_ = settings_.pointerMode();

    // With no screen at all the overlay starts over nothing and follows the first screen that
    // appears.
    overlay_.emplace(resolveScreen().value_or(ScreenRecord{}), platform_.overlaySurface);
    overlay_->orderFrontRegardless();
    // The capture reads only what the lens can show next.
    overlay_->laserView.onLensPlaced = [this](const Rect& source) { screenFeed_.follow(source); };

    // The status item comes first: applying the settings refreshes its menu.
    buildStatusItem();
    applySettings();

    // The demo starts nothing else: no link, no observation, no window.
    if (options_.demoSeconds) {
        runDemo(*options_.demoSeconds, /*quitWhenDone=*/true);
        return;
    }

    // The signal fires before the new value is stored, so apply on a later turn.
    subscriptions_.push_back(
        settings_.observe([this] { platform_.runLoop.post(lifetime_.guard([this] { applySettings(); })); }));

    // A change of screens may bring a new screen to ask about, and may move the overlay.
    platform_.screens.setOnParametersChange([this] {
        askAboutNewScreens();
        applySettings();
    });

    // Once, after launch has finished.
    platform_.runLoop.post(lifetime_.guard([this] { askAboutNewScreens(); }));

    wireLinks();
    wireBuds();

    // The checker answers whether automatic checks are on at the moment it asks.
    status_.setUpdateConfigured(updater_.isConfigured());
    status_.setUpdate(updater_.state());
    updater_.onChange = [this] {
        status_.setUpdate(updater_.state());
        refreshMenu();
    };
    updater_.startAutomaticChecks([this] { return settings_.updateCheckEnabled(); });

    // Never stopped; the timer is ours, so it cannot fire once we are gone.
    statusTimer_ =
        platform_.runLoop.every(StatusMenu::permissionPollInterval, [this] { refreshPermissions(); });

    // An autostart entry written by an earlier version lacks "--autostarted". If it cannot be
    // renewed it still starts the receiver, which then behaves as if started by hand.
    platform_.loginItem.renew();

    if (options_.showSettings) openSettings();

    // Until "완료" was pressed once, the guide comes back at every start while something is
    // missing.
    if (opensOnboardingAtLaunch(platform_.defaults, options_.showOnboarding,
                                platform_.permissions.accessibilityTrusted(),
                                !registry_.approved().empty())) {
        openOnboarding();
    }
}

void AppDelegate::launchedAgain(const LaunchOptions& options) {
    // A start at login finds this receiver already running: nothing to open over the user's work.
    if (demoMode() || options.autostarted) return;
    // Nothing handed over changes a stored setting (--buds applies only at start): any program of
    // the session could hand options over.
    // A desktop shortcut bound to a hot key's action runs it and opens nothing.
    if (options.calibrateBuds) budsHotKeyPressed(calibrationHotKeyID);
    if (options.recenterBuds) budsHotKeyPressed(recenterHotKeyID);
    const bool actionOnly = options.calibrateBuds || options.recenterBuds;
    // In the order of a launch: the guide over the settings window.
    if (options.showSettings || !(options.showOnboarding || options.budsGuide || actionOnly)) openSettings();
    if (options.showOnboarding) openOnboarding();
    // A modal alert, so on a turn of its own.
    if (options.budsGuide) platform_.runLoop.post(lifetime_.guard([this] { showBudsGuide(); }));
}

void AppDelegate::wireLinks() {
    // The status follows the registry; the BLE link, which consults it itself, must also hear of
    // approvals and of accepting at once.
    registry_.onChange = [this] { refreshStatus(); };
    registry_.onApproved = [this](const std::string& id) { seeker_.approved(id); };
    registry_.onAcceptingChange = [this](bool accepting) {
        seeker_.acceptingChanged(accepting);
        if (!accepting) wifi_.closeWaitingBrowsers();
    };

    // The legacy peripheral link only when asked for, and never with "--wifi-only".
    if (options_.legacyBluetooth && !options_.wifiOnly && platform_.peripheralManager) {
        receiver_.onSequence = [this](std::uint8_t seq) { noteSequence(seq); };
        receiver_.onPacket = [this](const InputPacket& packet) { handle(packet); };
        receiver_.onStateChange = [this](LinkState state) {
            legacyConnected_ = state == LinkState::connected;
            if (!legacyConnected_) pointing_.endPointing();
            refreshMenu();
        };
        receiver_.manager = platform_.peripheralManager;
        receiver_.manager->setDelegate(&receiver_);
    }

    // Attaching the central makes it report its state, which starts scanning. With
    // "--wifi-only" it is never attached and the link stays idle.
    seeker_.onBluetoothState = [this](LinkState state) {
        linkState_ = state;
        refreshMenu();
    };
    seeker_.onSequence = [this](std::uint8_t seq) { noteSequence(seq); };
    seeker_.onPacket = [this](const InputPacket& packet) { handle(packet); };
    seeker_.onConnectedChange = [this](bool connected) {
        seekerConnected_ = connected;
        refreshMenu();
        // A controller that just became ready learns the state at once.
        if (connected) broadcastState(/*force=*/true);
    };
    seeker_.onControllerLost = [this] { pointing_.endPointing(); };
    seeker_.onEvent = [this](const std::string& text) { log(text); };
    if (!options_.wifiOnly && platform_.bluetoothCentral) seeker_.setCentral(platform_.bluetoothCentral);

    // The Wi-Fi link listens only while its setting is on; applySettings follows later changes.
    wifi_.onSequence = [this](std::uint8_t seq) { noteSequence(seq); };
    wifi_.onPacket = [this](const InputPacket& packet) { handle(packet); };
    wifi_.onControllerLost = [this] { pointing_.endPointing(); };
    wifi_.onChange = [this] {
        refreshMenu();
        broadcastState(/*force=*/true);
    };
    wifi_.onEvent = [this](const std::string& text) { log(text); };
    if (settings_.wifiEnabled()) wifi_.start();
}

void AppDelegate::wireBuds() {
    // Buds packets give way to a pointing phone or watch before they are dispatched.
    buds_.onPacket = [this](const InputPacket& packet) { pointing_.handleBudsPacket(packet); };
    buds_.onStatus = [this](const std::string&) { refreshMenu(); };
    buds_.onEvent = [this](const std::string& text) { log(text); };

    // "--buds" switches the setting on for good.
    if (options_.buds) settings_.setBudsEnabled(true);

    // "--buds-guide": shown even when it was shown before.
    if (options_.budsGuide)
        budsGuideTimer_ = platform_.runLoop.after(budsGuideDelay, [this] { showBudsGuide(); });

    // The signal comes before the new value is stored, so the edges follow on a later turn.
    updateBudsEdges();
    subscriptions_.push_back(settings_.observeDegreesAcrossWidth(
        [this](double) { platform_.runLoop.post(lifetime_.guard([this] { updateBudsEdges(); })); }));

    if (settings_.budsEnabled()) buds_.start();

    // Calibration does nothing unless the buds session runs, so buds switched off need no check.
    calibrationObserver_ = platform_.notificationBus.observe(
        std::string(calibrateBudsNotification), lifetime_.guard([this] { buds_.beginCalibration(); }));

    registerCalibrationHotKey();
}

void AppDelegate::runDemo(double seconds, bool quitWhenDone) {
    if (demoTimer_.isValid()) return;
    const double start = platform_.clock.uptime();
    auto packets = std::make_shared<DemoPackets>();
    // Started before the press is dispatched, so that the press already counts as the demo's:
    // it neither passes the first-run guide's pointer test nor enters the link statistics.
    demoTimer_ = platform_.runLoop.every(demoTickInterval, [this, start, seconds, quitWhenDone, packets] {
        const double t = platform_.clock.uptime() - start;
        if (t >= seconds) {
            demoTimer_.invalidate();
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
    pointing_.handle(packet);
    // A dropout the packet closed is logged once the pointer has moved.
    eventLog_.writeHeldLine();
}

PointingSession::Hooks AppDelegate::pointingHooks() {
    PointingSession::Hooks hooks;
    hooks.demoRunning = [this] { return demoRunning(); };
    hooks.guideVisible = [this] { return onboardingVisible_; };
    hooks.setScanPaused = [this](bool paused) { seeker_.setScanPaused(paused); };
    hooks.startScreenFeedIfNeeded = [this] { startScreenFeedIfNeeded(); };
    hooks.scheduleScreenFeedStop = [this] { scheduleScreenFeedStop(); };
    hooks.apply = [this](const RemoteSetting& setting) { apply(setting); };
    return hooks;
}

void AppDelegate::apply(const RemoteSetting& setting) {
    if (auto* mode = std::get_if<RemoteSetting::PointerModeChange>(&setting.value)) {
        if (mode->mode != settings_.pointerMode()) settings_.setPointerMode(mode->mode);
    } else if (auto* sensitivity = std::get_if<RemoteSetting::Sensitivity>(&setting.value)) {
        if (sensitivity->percent != settings_.sensitivityPercent()) {
            settings_.setDegreesAcrossWidth(AppSettings::degreesForSensitivity(sensitivity->percent));
        }
    }
}

void AppDelegate::broadcastState(bool force) {
    const ReceiverState state(settings_.pointerMode(), std::clamp(settings_.sensitivityPercent(), 0, 100));
    if (!force && lastSentState_ == state) return;
    lastSentState_ = state;
    const Bytes data = state.data();
    seeker_.sendState(data);
    wifi_.sendState(data);
    if (onBroadcast) onBroadcast(data);
}

void AppDelegate::applySettings() {
    // Any screen choice ends the command line's override for good.
    if (settings_.screenName() != appliedScreenName_) {
        appliedScreenName_ = settings_.screenName();
        screenOverride_.reset();
    }

    // A session on the old screen cannot go on; with no screen connected the overlay stays where it is.
    if (overlay_) {
        if (auto screen = resolveScreen(); screen && overlay_->frame() != screen->frame) {
            pointing_.endPointing();
            overlay_->setFrame(screen->frame);
        }
    }

    // A new pointer mode ends the session and the capture the old one may have used.
    if (settings_.pointerMode() != appliedMode_) {
        appliedMode_ = settings_.pointerMode();
        pointing_.endPointing();
        feedStop_.invalidate();
        screenFeed_.stop();
        // Asked now, so that the magnifier has a picture by the time it is first used.
        if (appliedMode_ == PointerMode::magnify && !platform_.permissions.screenCaptureAllowed())
            platform_.permissions.requestScreenCaptureAccess();
    }

    // A running session keeps its state and continues with the new mapper at its next move.
    pointing_.rebuildMapper();
    if (overlay_) overlay_->laserView.setStyle(settings_.pointerStyle());
    keyInjector_.style = settings_.slideKeys();
    broadcastState(/*force=*/false);

    // The demo starts no link: neither Wi-Fi nor the buds, whose callbacks are not wired
    // in demo mode.
    if (!demoMode()) {
        if (settings_.wifiEnabled() != wifi_.isStarted()) {
            if (settings_.wifiEnabled())
                wifi_.start();
            else
                wifi_.stop();
        }
        if (settings_.budsEnabled() != buds_.running()) {
            if (settings_.budsEnabled())
                buds_.start();
            else
                buds_.stop();
        }
    }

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
    if (settings_.knownScreens().empty()) {
        std::vector<std::string> names;
        names.reserve(infos.size());
        for (const ScreenInfo& info : infos) names.push_back(info.name);
        settings_.rememberScreens(names);
    }
    if (settings_.screenName().empty()) {
        if (auto index = ScreenChoice::pick("", infos)) settings_.setScreenName(infos[*index].name);
    }
}

std::optional<ScreenRecord> AppDelegate::resolveScreen() const {
    const auto screens = platform_.screens.screens();
    if (screenOverride_) {
        auto it = std::find_if(screens.begin(), screens.end(), [&](const ScreenRecord& s) {
            return unicode::containsIgnoringCase(s.name, *screenOverride_);
        });
        if (it != screens.end()) return *it;
    }
    const std::string& saved = settings_.screenName();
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
    if (askingAboutScreen_ || demoMode()) return;
    const auto names =
        ScreenChoice::newExternal(screenInfos(platform_.screens.screens()), settings_.knownScreens());
    if (names.empty()) return;
    // Remembered before asking, so each screen is asked about once, whatever the answer.
    settings_.rememberScreens(names);

    askingAboutScreen_ = true;
    const std::array<std::string, 2> buttons = {L(showHereButton), L(keepScreenButton)};
    for (const std::string& name : names) {
        platform_.application.activateIgnoringOtherApps();
        const std::size_t answer =
            platform_.alerts.runModal(L(newScreenQuestion), newScreenInformative(name), buttons);
        // With several new screens the last one accepted wins; the change signal applies it.
        if (answer == 0) settings_.setScreenName(name);
    }
    askingAboutScreen_ = false;
}

void AppDelegate::selectScreen(std::string_view name) {
    screenOverride_.reset();
    if (name != settings_.screenName()) {
        settings_.setScreenName(std::string(name));
    } else {
        // Dropping the override alone must still move the overlay.
        applySettings();
    }
}

// ---------------------------------------------------------------------------------------------
// Event log

void AppDelegate::log(std::string_view text) {
    eventLog_.log(text);
}

void AppDelegate::noteSequence(std::uint8_t seq) {
    eventLog_.noteSequence(seq);
}

// ---------------------------------------------------------------------------------------------
// Status item and menu

void AppDelegate::buildStatusItem() {
    // A missing icon is fine: the button then carries a text title instead.
    platform_.statusItem.loadImage(StatusMenu::menuBarIconName);
    platform_.statusItem.setOnAction(
        [this](const MenuEntry& entry) { StatusMenu::perform(entry, menuActions()); });
    platform_.statusItem.setOnUnseen([this] { statusItemUnseen(); });
    refreshMenu();
}

void AppDelegate::statusItemUnseen() {
    // A demo opens no window and quits by itself.
    if (demoMode()) return;
    // Started by hand, the user expects to see something: the settings window is the way in.
    if (!options_.autostarted) {
        openSettings();
        return;
    }
    // At login a window would land over whatever the user turned to; a notification waits to be
    // read. Where there is none to show, the window after all, so the receiver stays reachable.
    if (toldStatusItemUnseen_) return;
    toldStatusItemUnseen_ = true;
    platform_.userNotifications.notify(
        L(runningInBackgroundSummary), L(runningInBackgroundBody),
        [openWindow = lifetime_.guard([this] { openSettings(); })](bool shown) {
            if (!shown) openWindow();
        });
}

void AppDelegate::refreshMenu() {
    StatusMenu::MenuInputs inputs;
    inputs.linkState = linkState_;
    inputs.seekerConnected = seekerConnected_;
    inputs.legacyConnected = legacyConnected_;
    inputs.wifiConnected = !wifi_.connectedNames().empty();
    inputs.hasImage = platform_.statusItem.hasImage();
    inputs.update = updater_.state();
    inputs.accessibilityTrusted = platform_.permissions.accessibilityTrusted();
    inputs.screens = platform_.screens.screens();
    if (overlay_) inputs.overlayFrame = overlay_->frame();
    inputs.pointerMode = settings_.pointerMode();
    inputs.budsEnabled = settings_.budsEnabled();
    inputs.budsStatus = buds_.status();
    inputs.browserPages = platform_.browserControllers.pageAddresses();
    platform_.statusItem.show(StatusMenu::refreshMenu(inputs));
    refreshStatus();
}

void AppDelegate::refreshStatus() {
    StatusMenu::StatusInputs inputs;
    inputs.linkState = linkState_;
    inputs.previewFresh = options_.previewFresh;
    inputs.seekerReadyNames = seeker_.readyNames();
    inputs.legacySubscribers = receiver_.subscribers;
    inputs.wifiConnectedNames = wifi_.connectedNames();
    inputs.wifiStatusText = wifi_.statusText();
    inputs.browserPages = platform_.browserControllers.pageAddresses();
    inputs.browserFingerprint = platform_.browserControllers.certificateFingerprint().value_or("");
    inputs.approved = registry_.approved();
    inputs.candidates = registry_.candidates();
    inputs.screens = platform_.screens.screens();
    if (overlay_) inputs.overlayFrame = overlay_->frame();
    if (StatusMenu::refreshStatus(status_, inputs)) refreshPermissions();
}

void AppDelegate::refreshPermissions() {
    StatusMenu::refreshPermissions(status_, options_.previewFresh, platform_.permissions, platform_.loginItem,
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
    if (auto mode = StatusMenu::modeForTag(tag)) settings_.setPointerMode(*mode);
}

void AppDelegate::openBluetoothSettings() {
    platform_.workspace.openURL(StatusMenu::bluetoothSettingsURL(linkState_));
}

void AppDelegate::openAccessibility() {
    // The answer is not waited for: the next permission poll picks up a grant.
    platform_.permissions.requestAccessibilityTrust();
}

void AppDelegate::openPairing() {
    // Stored before opening, so that a window already open switches to the connection tab too.
    SettingsView::storeSelectedTab(platform_.defaults, SettingsView::connectionTab);
    connectionTabSelected_ = true;
    openSettings();
}

void AppDelegate::forgetDevice(std::string_view id) {
    // The registry first, so that a link dropping the controller cannot see it approved again.
    registry_.forget(id);
    seeker_.forget(id);
    wifi_.forget(id);
    std::string line(approvalRevoked);
    line += id;
    log(line);
}

void AppDelegate::openUpdatePage() {
    updater_.openUpdatePage();
}

// ---------------------------------------------------------------------------------------------
// Settings window and first-run guide

void AppDelegate::openSettings() {
    if (!settingsWindow_) {
        settingsWindow_ = std::make_unique<SettingsWindowController>(settings_, status_, settingsActions(),
                                                                     platform_.bundle, windows_);
        settingsWindow_->onVisibilityChange = [this](bool visible) { settingsVisibilityChanged(visible); };
    }
    refreshStatus();
    platform_.application.activateIgnoringOtherApps();
    settingsWindow_->showWindow();
    settingsWindow_->onVisibilityChange(true);
}

void AppDelegate::openOnboarding() {
    if (!onboardingWindow_) {
        onboardingWindow_ =
            std::make_unique<OnboardingWindowController>(status_, onboardingActions(), windows_);
        onboardingWindow_->onVisibilityChange = [this](bool visible) {
            onboardingVisibilityChanged(visible);
        };
    }
    // Every visit starts the test afresh.
    status_.setTestSawPointer(false);
    status_.setTestSawSlideKey(false);
    refreshStatus();
    platform_.application.activateIgnoringOtherApps();
    onboardingWindow_->showWindow();
    onboardingWindow_->onVisibilityChange(true);
}

void AppDelegate::settingsVisibilityChanged(bool visible) {
    settingsVisible_ = visible;
    updateAccepting();
}

void AppDelegate::connectionTabShown(bool shown) {
    connectionTabSelected_ = shown;
    updateAccepting();
}

void AppDelegate::onboardingVisibilityChanged(bool visible) {
    onboardingVisible_ = visible;
    updateAccepting();
}

void AppDelegate::updateAccepting() {
    registry_.setAccepting(
        acceptsNewControllers(onboardingVisible_, settingsVisible_, connectionTabSelected_));
}

SettingsActions AppDelegate::settingsActions() {
    // The windows are ours and go before us, so their calls never outlive the delegate.
    SettingsActions a;
    a.testPointer = [this] { runDemo(windowTestSeconds, /*quitWhenDone=*/false); };
    a.requestKeyPermission = [this] { openAccessibility(); };
    a.setLoginItem = [this](bool enabled) { orvo::setLoginItem(status_, platform_.loginItem, enabled); };
    a.revealLog = [this] { orvo::revealLog(eventLog_.logURL(), platform_.workspace); };
    a.approveDevice = [this](const std::string& id) { registry_.approve(id); };
    a.forgetDevice = [this](const std::string& id) { forgetDevice(id); };
    a.connectionTabShown = [this](bool shown) { connectionTabShown(shown); };
    a.requestScreenPermission = [this] {
        const bool allowed = platform_.permissions.requestScreenCaptureAccess();
        // Where no grant can help, the settings pane would change nothing: say what is missing.
        if (std::string reason = platform_.permissions.screenCaptureUnavailableReason();
            !allowed && !reason.empty()) {
            const std::array<std::string, 1> buttons = {L(okButton)};
            platform_.alerts.runModal(L(screenCaptureUnavailableTitle), L(reason), buttons);
            return;
        }
        ScreenFeed::openSystemSettings(platform_.workspace);
    };
    a.openBluetoothSettings = [this] { openBluetoothSettings(); };
    a.showOnboarding = [this] { openOnboarding(); };
    a.checkForUpdate = [this] { updater_.checkNow(); };
    a.openUpdatePage = [this] { openUpdatePage(); };
    a.budsTurnedOn = [this] { budsTurnedOn(); };
    a.showBudsGuide = [this] { showBudsGuide(); };
    return a;
}

OnboardingActions AppDelegate::onboardingActions() {
    OnboardingActions a;
    a.openBluetoothSettings = [this] { openBluetoothSettings(); };
    a.requestKeyPermission = [this] { openAccessibility(); };
    a.approveDevice = [this](const std::string& id) { registry_.approve(id); };
    a.testPointer = [this] { runDemo(windowTestSeconds, /*quitWhenDone=*/false); };
    a.finish = [this] {
        markOnboardingCompleted(platform_.defaults);
        if (onboardingWindow_) onboardingWindow_->close();
    };
    return a;
}

// ---------------------------------------------------------------------------------------------
// Buds control

void AppDelegate::toggleBuds() {
    settings_.setBudsEnabled(!settings_.budsEnabled());
    if (settings_.budsEnabled()) budsTurnedOn();
}

void AppDelegate::calibrateBuds() {
    buds_.beginCalibration();
}

void AppDelegate::recenterBuds() {
    buds_.recenter();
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
    if (overlay_) {
        frame = overlay_->frame();
    } else if (auto main = platform_.screens.mainScreen()) {
        frame = main->frame;
    }
    const double aspect = frame.width > 0 ? frame.height / frame.width : fallbackAspect;
    const double yawEdge = settings_.degreesAcrossWidth() * 0.5;
    buds_.setEdges(BudsReceiver::Edges{yawEdge, yawEdge * aspect});
}

void AppDelegate::budsHotKeyPressed(std::uint32_t id) {
    platform_.runLoop.post(lifetime_.guard([this, id] {
        if (!settings_.budsEnabled()) return;
        if (id == recenterHotKeyID)
            buds_.recenter();
        else
            buds_.beginCalibration();
    }));
}

void AppDelegate::registerCalibrationHotKey() {
    // The handler only hands the work to a later turn; a refused combination is not an error,
    // the menu and the notification still work.
    platform_.hotKeys.setOnPressed([this](std::uint32_t id) { budsHotKeyPressed(id); });
    // Shown where the desktop lists what the receiver asks for (KDE's shortcut settings).
    platform_.hotKeys.setDescription(calibrationHotKeyID, L("갤럭시 버즈 보정 시작"));
    platform_.hotKeys.setDescription(recenterHotKeyID, L("갤럭시 버즈 가운데 다시 맞추기"));
    platform_.hotKeys.registerHotKey(calibrationHotKeyID, calibrationKeyCode, budsHotKeyModifiers);
    platform_.hotKeys.registerHotKey(recenterHotKeyID, recenterKeyCode, budsHotKeyModifiers);
}

// ---------------------------------------------------------------------------------------------
// Screen feed for the magnifier

void AppDelegate::startScreenFeedIfNeeded() {
    // Any use of the magnifier cancels a pending stop.
    feedStop_.invalidate();
    // Checked before asking for the screens, which runs at every magnifier move.
    if (!overlay_ || screenFeed_.wanted()) return;
    screenFeed_.startIfNeeded(platform_.permissions, platform_.screens.screens(), overlay_->frame(),
                              platform_.overlayWindowNumber);
}

void AppDelegate::scheduleScreenFeedStop() {
    // Pointing ended: a capture that failed during it may be tried again at the next one.
    screenFeed_.forgetFailure();
    if (!screenFeed_.wanted() || feedStop_.isValid()) return;
    feedStop_ = platform_.runLoop.after(screenFeedStopDelay, [this] {
        feedStop_.invalidate();
        screenFeed_.stop();
    });
}

}  // namespace orvo
