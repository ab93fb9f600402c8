#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/LinkState.h"
#include "OrvoReceiver/UpdateState.h"
#include "platform/Geometry.h"
#include "platform/LoginItem.h"
#include "platform/MenuModel.h"
#include "platform/Permissions.h"
#include "platform/Screens.h"
#include "platform/Workspace.h"

// The status item's menu and the status record, derived from what the delegate knows. Everything
// here is a function of its arguments, so the delegate only gathers them and shows the result.
namespace orvo::StatusMenu {

// The icon resource of the menu-bar button.
inline constexpr std::string_view menuBarIconName = "MenuBarIcon";

// Action names of the menu entries.
inline constexpr std::string_view openUpdatePageAction = "openUpdatePage";
inline constexpr std::string_view openAccessibilityAction = "openAccessibility";
inline constexpr std::string_view selectScreenAction = "selectScreen:";
inline constexpr std::string_view selectModeAction = "selectMode:";
inline constexpr std::string_view toggleBudsAction = "toggleBuds";
inline constexpr std::string_view recenterBudsAction = "recenterBuds";
inline constexpr std::string_view showBudsGuideAction = "showBudsGuide";
inline constexpr std::string_view openPairingAction = "openPairing";
inline constexpr std::string_view openSettingsAction = "openSettings";
inline constexpr std::string_view terminateAction = "terminate:";

// System-settings panes for Bluetooth: the privacy pane while Bluetooth is not allowed, else the
// Bluetooth pane.
inline constexpr std::string_view bluetoothPrivacyURL = SettingsPane::bluetoothPrivacy;
inline constexpr std::string_view bluetoothSettingsPaneURL = SettingsPane::bluetooth;

// Seconds between two polls of the permissions.
inline constexpr double permissionPollInterval = 2;

// The link as the menu-bar item sums it up. statusText is the source text (show it through L()).
struct LinkSummary {
    std::string_view symbol;
    std::string_view statusText;
    bool warning = false;

    bool operator==(const LinkSummary&) const = default;
};

// Any connected controller wins over the Bluetooth state.
LinkSummary linkSummary(LinkState linkState, bool controllerConnected);

// Everything refreshMenu reads, gathered by the delegate at the moment of the refresh.
struct MenuInputs {
    LinkState linkState = LinkState::bluetoothOff;
    bool seekerConnected = false;
    bool legacyConnected = false;
    bool wifiConnected = false;  // the Wi-Fi link's connectedNames is not empty
    bool hasImage = false;       // the status item's button carries the icon
    UpdateState update;          // the update checker's state
    bool accessibilityTrusted = false;
    std::vector<ScreenRecord> screens;  // in the system's order
    std::optional<Rect> overlayFrame;   // none before the overlay exists
    PointerMode pointerMode = PointerMode::laser;
    bool budsEnabled = false;
    std::string budsStatus;                 // the buds session's status text, already localised
    std::vector<std::string> browserPages;  // BrowserControllers::pageAddresses
};

// A controller counts as connected when any link has one.
bool controllerConnected(const MenuInputs& inputs);

// The button and the menu, rebuilt from scratch.
MenuModel refreshMenu(const MenuInputs& inputs);

// The index of the screen the overlay covers: the first whose frame equals the overlay's exactly.
std::optional<std::size_t> overlayScreenIndex(const std::vector<ScreenRecord>& screens,
                                              const std::optional<Rect>& overlayFrame);

// Everything refreshStatus reads.
struct StatusInputs {
    LinkState linkState = LinkState::bluetoothOff;
    bool previewFresh = false;                          // "--preview-fresh"
    std::vector<std::string> seekerReadyNames;          // BLESeeker::readyNames
    int legacySubscribers = 0;                          // BLEReceiver::subscribers
    std::vector<std::string> wifiConnectedNames;        // WifiReceiver::connectedNames
    std::string wifiStatusText;                         // WifiReceiver::statusText
    std::vector<std::string> browserPages;              // BrowserControllers::pageAddresses
    std::string browserFingerprint;                     // BrowserControllers::certificateFingerprint
    std::vector<DeviceRegistry::Device> approved;       // DeviceRegistry::approved
    std::vector<DeviceRegistry::Candidate> candidates;  // DeviceRegistry::candidates
    std::vector<ScreenRecord> screens;
    std::optional<Rect> overlayFrame;
};

// The controller lines: BLE names sorted, then the legacy count, then the Wi-Fi names.
std::vector<std::string> controllerLines(const std::vector<std::string>& seekerReadyNames,
                                         int legacySubscribers,
                                         const std::vector<std::string>& wifiConnectedNames);

// Derives the status record. Fields that windows redraw on are assigned only when they change;
// the others every time. Returns whether the permission poll must follow (not while previewing a
// fresh installation).
bool refreshStatus(AppStatus& status, const StatusInputs& inputs);

// Polls the permissions into the status record; does nothing while previewing a fresh
// installation. When the accessibility grant changed, calls `refreshMenu` at once (menu entry 4
// comes or goes), before the other two are read.
void refreshPermissions(AppStatus& status, bool previewFresh, const Permissions& permissions,
                        const LoginItem& loginItem, const std::function<void()>& refreshMenu);

// The mode a "selectMode:" entry's tag stands for: the tag clamped into a byte, as a raw value;
// none for anything but 0 to 3.
std::optional<PointerMode> modeForTag(int tag);

// Which Bluetooth pane to open for this state.
std::string_view bluetoothSettingsURL(LinkState linkState);

// What the delegate does for each action name. Unset callbacks are skipped.
struct MenuActions {
    std::function<void()> openUpdatePage;
    std::function<void()> openAccessibility;
    std::function<void(const std::string& screenName)> selectScreen;
    std::function<void(int tag)> selectMode;
    std::function<void()> toggleBuds;
    std::function<void()> recenterBuds;
    std::function<void()> showBudsGuide;
    std::function<void()> openPairing;
    std::function<void()> openSettings;
    std::function<void()> terminate;
};

// Runs the operation a chosen entry names; false for an unknown action.
bool perform(const MenuEntry& entry, const MenuActions& actions);

}  // namespace orvo::StatusMenu
