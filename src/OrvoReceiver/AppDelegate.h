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
#include "OrvoCore/ScreenChoice.h"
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
#include "OrvoReceiver/PointingSession.h"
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
    // The program was started again in this session while this receiver runs, with these
    // options: "--settings" and "--onboarding" open their windows, "--buds" switches buds pointing
    // on, "--buds-guide" shows its guide, and a start that asks for no window opens the settings
    // window. Options that shape a receiver as it starts are ignored.
    void launchedAgain(const LaunchOptions& options);
    // Drives a pointing session with synthetic packets for `seconds`; does nothing while it runs.
    void runDemo(double seconds, bool quitWhenDone);

    // --- Input dispatch ---
    // Every decoded packet from every source ends here, in the pointing session; the buds' packets
    // reach it through the session's arbitration.
    void handle(const InputPacket& packet);
    // The pointer, the mappers, the touch steadier and the watchdog.
    const PointingSession& pointing() const { return pointing_; }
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
    // The desktop shows no status item (it has no tray): opens the settings window, or, for a start
    // at login, says once in a notification how to open it.
    void statusItemUnseen();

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
    // A buds hot key pressed, or its action handed over from a second start: on a later turn, and
    // only while pointing with the buds is on.
    void budsHotKeyPressed(std::uint32_t id);

    // --- Screen feed for the magnifier ---
    // Starts capturing the overlay's screen unless it already runs or cannot; cancels a pending stop.
    void startScreenFeedIfNeeded();
    // Stops the capture a while after pointing ends, unless pointing resumes first.
    void scheduleScreenFeedStop();

    bool demoMode() const { return options_.demoSeconds.has_value(); }
    bool demoRunning() const { return demoTimer_.isValid(); }

    // Each receiver state sent to the controllers, as its bytes, after it went to the links.
    std::function<void(const Bytes&)> onBroadcast;

    // --- What the delegate owns ---
    // The settings and the approvals change as the user changes them in the windows.
    AppSettings& settings() { return settings_; }
    DeviceRegistry& registry() { return registry_; }
    const AppStatus& status() const { return status_; }
    const BLESeeker& seeker() const { return seeker_; }
    const WifiReceiver& wifi() const { return wifi_; }
    const BLEReceiver& receiver() const { return receiver_; }
    const BudsReceiver& buds() const { return buds_; }
    const std::optional<OverlayWindow>& overlay() const { return overlay_; }
    const EventLog& eventLog() const { return eventLog_; }
    const ScreenFeed& screenFeed() const { return screenFeed_; }
    // The pending stop of the magnifier's capture.
    const Timer& feedStop() const { return feedStop_; }
    LinkState linkState() const { return linkState_; }
    bool seekerConnected() const { return seekerConnected_; }
    bool legacyConnected() const { return legacyConnected_; }
    bool settingsVisible() const { return settingsVisible_; }
    bool connectionTabSelected() const { return connectionTabSelected_; }
    bool onboardingVisible() const { return onboardingVisible_; }
    // "--screen", until the first screen choice.
    const std::optional<std::string>& screenOverride() const { return screenOverride_; }
    PointerMode appliedMode() const { return appliedMode_; }
    bool askingAboutScreen() const { return askingAboutScreen_; }

private:
    void dispatchDemoPacket(const Bytes& bytes);
    PointingSession::Hooks pointingHooks();
    std::vector<ScreenInfo> screenInfos(const std::vector<ScreenRecord>& screens) const;

    void wireLinks();
    void wireBuds();
    void updateAccepting();

    // State, in the order of its use at launch.
    LaunchOptions options_;
    DeviceRegistry registry_;
    BLESeeker seeker_;
    WifiReceiver wifi_;
    BLEReceiver receiver_;  // the legacy peripheral link
    BudsReceiver buds_;
    bool legacyConnected_ = false;
    bool seekerConnected_ = false;
    std::optional<OverlayWindow> overlay_;
    LinkState linkState_ = LinkState::bluetoothOff;
    Timer demoTimer_;
    AppSettings settings_;
    AppStatus status_;
    std::unique_ptr<SettingsWindowController> settingsWindow_;      // created once, then kept
    std::unique_ptr<OnboardingWindowController> onboardingWindow_;  // created once, then kept
    bool settingsVisible_ = false;
    bool connectionTabSelected_ = false;
    bool onboardingVisible_ = false;
    bool toldStatusItemUnseen_ = false;
    std::vector<Observation> subscriptions_;
    Timer statusTimer_;                          // the 2-second permission poll, never stopped
    std::optional<std::string> screenOverride_;  // "--screen", until the first screen choice
    std::string appliedScreenName_;
    PointerMode appliedMode_ = PointerMode::laser;
    std::optional<ReceiverState> lastSentState_;
    ScreenFeed screenFeed_;
    UpdateChecker updater_;
    Timer feedStop_;
    // The link statistics (lastSequence, pendingGap, statStart, statCount, statBursts,
    // statLongestQuiet, lastArrival) live in the event log.
    EventLog eventLog_;
    bool askingAboutScreen_ = false;
    KeyInjector keyInjector_;
    PointingSession pointing_;  // after everything it is handed

    Platform platform_;
    WindowFactory& windows_;
    Timer demoQuit_;
    Timer budsGuideTimer_;
    std::optional<NotificationBus::Token> calibrationObserver_;
    Lifetime lifetime_;
};

}  // namespace orvo
