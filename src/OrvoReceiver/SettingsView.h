#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/AppSettings.h"
#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/FormModel.h"
#include "OrvoReceiver/UpdateState.h"
#include "platform/BundleInfo.h"
#include "platform/DefaultsStore.h"
#include "platform/Geometry.h"
#include "platform/LoginItem.h"
#include "platform/Screens.h"
#include "platform/Workspace.h"

namespace orvo {

// What the settings window asks of the application delegate. The delegate fills every field when
// it creates the window; an unset callback does nothing.
struct SettingsActions {
    std::function<void()> testPointer;
    std::function<void()> requestKeyPermission;
    std::function<void(bool enabled)> setLoginItem;
    std::function<void()> revealLog;
    std::function<void(const std::string& id)> approveDevice;
    std::function<void(const std::string& id)> forgetDevice;
    std::function<void(bool shown)> connectionTabShown;
    std::function<void()> requestScreenPermission;
    std::function<void()> openBluetoothSettings;
    std::function<void()> showOnboarding;
    std::function<void()> checkForUpdate;
    std::function<void()> openUpdatePage;
    std::function<void()> budsTurnedOn;
    std::function<void()> showBudsGuide;
};

// New controllers are accepted while the first-run guide is visible, or while the settings window
// is visible on its connection tab.
bool acceptsNewControllers(bool onboardingVisible, bool settingsVisible, bool connectionTabSelected);

// The magnifier is chosen but cannot see the screen.
bool showsScreenWarning(PointerMode pointerMode, bool screenPermissionGranted);

// The language whose translations the windows show: the first preferred localisation up to its
// first "-" ("fr-CA" is "fr"); empty when there is none.
std::string windowLanguage(const std::vector<std::string>& preferredLocalizations);

// Height of the settings window's content for a tab (clamped into 0...3): the tab's own height,
// what longer translations need, and 52 points per warning box at the top of the pointer tab.
double settingsWindowHeight(int tab, std::string_view language, bool keyWarning, bool screenWarning);

// The update check's state as the general tab shows it; empty while idle.
std::string updateStateText(const UpdateState& state);

// Slider position of a value shown mirrored inside lower...upper, and the value a position stores
// (the same mapping; the ends map exactly onto each other).
double mirrored(double value, double lower, double upper);

// The controllers waiting for approval: a spinner while there is none, else one row per candidate
// with its code, its routes and an approve button.
struct NewDeviceRows {
    const AppStatus& status;
    std::function<void(const std::string& id)> approve;

    std::vector<FormRow> rows() const;
};

// Where the settings window and the first-run guide appear: centred, or on the first screen whose
// name contains `displayName` ("--windows-on"), ignoring case.
namespace WindowPlacement {

// Set once at launch.
inline std::optional<std::string> displayName;

// The frame for a window that the platform has centred at `centred`: moved so that its centre is
// the centre of the matching screen's visible frame; unchanged when nothing matches.
Rect place(const Rect& centred, const std::vector<ScreenRecord>& screens,
           const std::optional<std::string>& name = displayName);

// Where a new window of this size goes: centred on the main screen's visible frame (at the origin
// without one), then placed as above. Every window factory uses it, the test ones included.
Rect initialFrame(const Screens& screens, double width, double height,
                  const std::optional<std::string>& name = displayName);

}  // namespace WindowPlacement

// The settings window's four tabs over the settings and the status record. Build the tab shown
// now with tab(selectedTab()) whenever either record signals a change. The rows' calls refer to
// this view and its records: use a model only while the view lives.
class SettingsView {
public:
    static constexpr std::string_view selectedTabKey = "settings.selectedTab";
    static constexpr std::string_view windowTitle = "Orvo 설정";
    static constexpr double windowWidth = 500;
    static constexpr double topSpace = 10;  // above the tab view, inside the window's height

    static constexpr int pointerTab = 0;
    static constexpr int presentationTab = 1;
    static constexpr int connectionTab = 2;
    static constexpr int generalTab = 3;

    struct TabItem {
        int tag;
        std::string title;
        bool operator==(const TabItem&) const = default;
    };

    SettingsView(AppSettings& settings, AppStatus& status, SettingsActions actions, const BundleInfo& bundle);

    AppSettings& settings;
    AppStatus& status;
    SettingsActions actions;

    // The tab kept under "settings.selectedTab" (0 when unset or not an integer).
    int selectedTab() const;
    // The user picked a tab: stores it and reports whether the connection tab is now shown.
    void setSelectedTab(int tab);
    // The view is on screen for the first time: reports the connection tab as it is. Later calls
    // only report a tab that was changed through the defaults meanwhile.
    void appeared();
    // Someone else may have written "settings.selectedTab" (the pairing menu entry does): reports
    // the connection tab when the stored tab differs from the one last reported.
    void selectedTabMayHaveChanged();
    // What the pairing entry does before it opens the window.
    static void storeSelectedTab(DefaultsStore& defaults, int tab);

    static std::vector<TabItem> tabItems();
    // The sections of a tab (0 pointer, 1 presentation, 2 connection, 3 general); none for others.
    std::vector<FormSection> tab(int tab) const;
    std::vector<FormSection> pointerSections() const;
    std::vector<FormSection> presentationSections() const;
    std::vector<FormSection> connectionSections() const;
    std::vector<FormSection> generalSections() const;

    bool showsScreenWarning() const;
    // Height of the content for the selected tab.
    double windowHeight() const;
    // "기본값으로": every pointer setting back to its default, each through its setter.
    void resetPointerSettings();
    bool canResetPointerSettings() const { return !settings.isPointerDefault(); }

private:
    void reportTab(int tab);

    const BundleInfo& bundle_;
    std::optional<int> reportedTab_;
};

// The nine pointer settings back to their defaults, each through its setter (so each is stored).
void resetPointerSettings(AppSettings& settings);

// What the delegate's setLoginItem does: asks for the change, shows the reason of a failure (or
// clears it) and then shows the real state.
void setLoginItem(AppStatus& status, LoginItem& loginItem, bool enabled);

// What the delegate's revealLog does: creates a missing log file empty, with its missing folders
// (a failure is ignored), and shows it in the file manager.
void revealLog(const std::filesystem::path& logFile, Workspace& workspace);

}  // namespace orvo
