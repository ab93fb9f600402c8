#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/Bytes.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoCore/PointerMapper.h"
#include "OrvoCore/ScreenChoice.h"
#include "OrvoCore/TouchSteadier.h"
#include "OrvoReceiver/AppSettings.h"
#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/AppWindow.h"
#include "OrvoReceiver/BLEReceiver.h"
#include "OrvoReceiver/BLESeeker.h"
#include "OrvoReceiver/BudsReceiver.h"
#include "OrvoReceiver/EventLog.h"
#include "OrvoReceiver/KeyInjector.h"
#include "OrvoReceiver/LaserOverlay.h"
#include "OrvoReceiver/LaunchOptions.h"
#include "OrvoReceiver/LinkState.h"
#include "OrvoReceiver/Observation.h"
#include "OrvoReceiver/OnboardingWindowController.h"
#include "OrvoReceiver/ScreenFeed.h"
#include "OrvoReceiver/SettingsWindowController.h"
#include "OrvoReceiver/StatusMenu.h"
#include "OrvoReceiver/UpdateChecker.h"
#include "OrvoReceiver/WifiReceiver.h"
#include "platform/Geometry.h"
#include "platform/NotificationBus.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"
#include "platform/Screens.h"
#include "platform/Timer.h"

namespace orvo {

// The application's one long-lived object: owns every component and, once opened, the settings
// window and the first-run guide; wires their callbacks at launch, and is the single place where
// input from every source is dispatched. Everything runs on the run loop's thread; timers, posted
// work and windows are owned here, so nothing fires once it is gone.
class AppDelegate {
public:
    // Texts of the two failures that go to the system log rather than the event log.
    static constexpr std::string_view keyPressFailedMessage =
        "Orvo: 키 입력 실패 — 손쉬운 사용 권한이 필요합니다";
    static constexpr std::string_view clickFailedMessage = "Orvo: 클릭 실패 — 손쉬운 사용 권한이 필요합니다";

    // A pointing session ends after this long without shown or held input, checked this often.
    static constexpr double watchdogInterval = 0.1;
    static constexpr double watchdogSilence = 0.4;

    // The magnifier's capture keeps running this long after pointing ends, so that pointing
    // again soon does not restart it.
    static constexpr double screenFeedStopDelay = 4;
    static constexpr std::string_view screenFeedProblemPrefix = "돋보기 화면 받아오기 실패: ";

    // Buds control: the guide is shown automatically only the first time buds are switched on.
    static constexpr std::string_view budsGuideShownKey = "buds.guideShown";
    // Any process may post this to start a buds calibration.
    static constexpr std::string_view calibrateBudsNotification = "app.orvo.receiver.calibrateBuds";
    static constexpr double budsGuideDelay = 1;  // after launch, with "--buds-guide"
    // ⌃⌥B calibrates, ⌃⌥C re-centres.
    static constexpr std::uint32_t calibrationHotKeyID = 1;
    static constexpr std::uint32_t recenterHotKeyID = 2;
    static constexpr std::uint16_t calibrationKeyCode = 11;  // B
    static constexpr std::uint16_t recenterKeyCode = 8;      // C
    static constexpr std::uint32_t budsHotKeyModifiers = HotKeys::controlKey | HotKeys::optionKey;
    static constexpr std::string_view budsGuideTitle = "갤럭시 버즈로 가리키기";

    // `windows` makes the settings window and the first-run guide on the platform's toolkit; it
    // outlives the delegate.
    AppDelegate(const Platform& platform, LaunchOptions options, WindowFactory& windows);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The start-up sequence, once the platform's application object is up.
    void applicationDidFinishLaunching();
    // Drives a pointing session with synthetic packets for `seconds`; does nothing while it runs.
    void runDemo(double seconds, bool quitWhenDone);

    // --- Input dispatch ---
    // Every decoded packet from every source ends here.
    void handle(const InputPacket& packet);
    // A packet from the buds: dropped while a phone or watch points, otherwise dispatched, with a
    // fresh session from the buds' centre after they were pre-empted.
    void handleBudsPacket(const InputPacket& packet);
    PointerState begin(double yaw, double pitch);
    // Makes a state visible and keeps the session alive.
    void show(const PointerState& state);
    // Ends the session, if any; safe to call at any time.
    void endPointing();
    // The mouse mapper in mouse mode while one exists, else the overlay's mapper. Only valid once
    // launch has applied the settings.
    const PointerMapper& activeMapper() const;
    void rebuildMapper();
    // A setting change a controller asks for; the change signal then applies it.
    void apply(const RemoteSetting& setting);
    // Sends the pointer mode and sensitivity to the controllers, unless unchanged and not forced.
    void broadcastState(bool force);
    // Brings every setting into force.
    void applySettings();

    // --- Overlay screen ---
    // First-run defaults: screens present now are never asked about; an unset choice is picked.
    void adoptScreenDefaults();
    // The screen the overlay must be on now; none only when no screen is connected at all.
    std::optional<ScreenRecord> resolveScreen() const;
    // Asks once about every external screen never seen before.
    void askAboutNewScreens();
    // The menu's screen entries; `name` is the entry's represented object (empty when it has none).
    void selectScreen(std::string_view name);

    // --- Event log ---
    void log(std::string_view text);
    // Each received controller packet's sequence byte, before the packet is dispatched.
    void noteSequence(std::uint8_t seq);

    // --- Status item and menu ---
    // Loads the icon, routes chosen entries to their operations and shows the first menu.
    void buildStatusItem();
    // Rebuilds the button and the whole menu, then the status record.
    void refreshMenu();
    // Derives the status record; ends in the permission poll unless previewing a fresh install.
    void refreshStatus();
    // Reads the permissions and the login item into the status record.
    void refreshPermissions();
    // What each menu entry's action name runs.
    StatusMenu::MenuActions menuActions();
    // A pointer-mode entry's tag; tags that are no mode are ignored.
    void selectMode(int tag);
    // The Bluetooth privacy pane while Bluetooth is not allowed, else the Bluetooth pane.
    void openBluetoothSettings();
    // The system's prompt for the accessibility grant; the poll picks up the answer.
    void openAccessibility();
    // The settings window on its connection tab, accepting new controllers.
    void openPairing();
    // Creates the settings window on first use, then shows it.
    void openSettings();
    // Revokes a controller's approval and drops its connections on every link.
    void forgetDevice(std::string_view id);
    // Opens the announced update's page; nothing unless an update is available.
    void openUpdatePage();

    // --- Settings window and first-run guide ---
    // Creates the guide on first use, then shows it with its test lines cleared.
    void openOnboarding();
    // The three window events. Each stores its flag, then new controllers are accepted while the
    // guide is visible, or while the settings window is visible on its connection tab.
    void settingsVisibilityChanged(bool visible);
    void connectionTabShown(bool shown);
    void onboardingVisibilityChanged(bool visible);
    // What the windows ask of the delegate.
    SettingsActions settingsActions();
    OnboardingActions onboardingActions();

    // --- Buds control ---
    void toggleBuds();
    void calibrateBuds();
    void recenterBuds();
    // The usage guide, as a modal alert.
    void showBudsGuide();
    // Shows the guide (on a later turn) the first time buds pointing is switched on.
    void budsTurnedOn();
    // The box that keeps the buds pointer on the screen: half the degrees across the width, and
    // that times the overlay's aspect ratio.
    void updateBudsEdges();
    // ⌃⌥B and ⌃⌥C, for the life of the process; they act only while buds pointing is on.
    void registerCalibrationHotKey();

    // --- Screen feed for the magnifier ---
    // Starts capturing the overlay's screen unless it already runs or cannot; cancels a pending stop.
    void startScreenFeedIfNeeded();
    // Stops the capture a while after pointing ends, unless pointing resumes first.
    void scheduleScreenFeedStop();

    bool demoMode() const { return options.demoSeconds.has_value(); }
    bool demoRunning() const { return demoTimer.isValid(); }

    // Each receiver state sent to the controllers, as its bytes, after it went to the links.
    std::function<void(const Bytes&)> onBroadcast;

    // --- State, in the order of its use at launch ---
    LaunchOptions options;
    DeviceRegistry registry;
    BLESeeker seeker;
    WifiReceiver wifi;
    BLEReceiver receiver;  // the legacy peripheral link
    BudsReceiver buds;
    bool legacyConnected = false;
    bool seekerConnected = false;
    std::optional<OverlayWindow> overlay;
    std::optional<PointerMapper> mapper;
    std::optional<PointerState> pointer;  // present exactly while a pointing session runs
    double lastPointerInput = 0;          // uptime of the last shown or held pointer input
    bool inputFromBuds = false;           // true only while a buds packet is dispatched
    bool controllerPointing = false;      // a phone or watch is pointing now
    bool budsNeedsResync = false;         // buds packets were dropped; the next move starts afresh
    Timer watchdog;
    LinkState linkState = LinkState::bluetoothOff;
    Timer demoTimer;
    AppSettings settings;
    AppStatus status;
    std::unique_ptr<SettingsWindowController> settingsWindow;      // created once, then kept
    std::unique_ptr<OnboardingWindowController> onboardingWindow;  // created once, then kept
    bool settingsVisible = false;
    bool connectionTabSelected = false;
    bool onboardingVisible = false;
    std::vector<Observation> subscriptions;
    Timer statusTimer;                          // the 2-second permission poll, never stopped
    std::optional<std::string> screenOverride;  // "--screen", until the first screen choice
    std::string appliedScreenName;
    PointerMode appliedMode = PointerMode::laser;
    std::optional<ReceiverState> lastSentState;
    std::optional<PointerMapper> mouseMapper;
    TouchSteadier touchSteadier{TouchSteadier::Config(0.22, 3, 0.5)};
    Point mouseScreenOrigin;
    ScreenFeed screenFeed;
    UpdateChecker updater;
    Timer feedStop;
    // The link statistics (lastSequence, pendingGap, statStart, statCount, statBursts,
    // statLongestQuiet, lastArrival) live in the event log.
    EventLog eventLog;
    bool askingAboutScreen = false;
    KeyInjector keyInjector;

private:
    void dispatchDemoPacket(const Bytes& bytes);
    std::vector<ScreenInfo> screenInfos(const std::vector<ScreenRecord>& screens) const;

    void wireLinks();
    void wireBuds();
    void updateAccepting();

    Platform platform_;
    WindowFactory& windows_;
    Timer demoQuit_;
    Timer budsGuideTimer_;
    std::optional<NotificationBus::Token> calibrationObserver_;
    Lifetime lifetime_;
};

}  // namespace orvo
