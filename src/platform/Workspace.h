#pragma once

#include <filesystem>
#include <string_view>

namespace orvo {

// System-settings panes the application asks the workspace to open. A backend maps them to the
// desktop's own settings where it has them, and refuses them otherwise.
namespace SettingsPane {
// Where the user allows an application to use Bluetooth.
inline constexpr std::string_view bluetoothPrivacy =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Bluetooth";
// Where the user turns Bluetooth on.
inline constexpr std::string_view bluetooth = "x-apple.systempreferences:com.apple.BluetoothSettings";
}  // namespace SettingsPane

// The desktop's handlers for addresses and files.
class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens an address with the program the desktop assigns to its scheme (a web page in the
    // browser, a settings pane in the system settings). False when nothing could open it.
    virtual bool openURL(std::string_view url) = 0;
    // Shows the file selected in the desktop's file manager. False when that was not possible.
    virtual bool revealFile(const std::filesystem::path& file) = 0;
};

}  // namespace orvo
