#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Workspace.h"

namespace orvo::desktop {

// Addresses and files handed to the desktop. https addresses open through QDesktopServices; any
// other scheme opens nothing. The application's system-settings pane addresses open the
// desktop's own Bluetooth settings for the two Bluetooth panes, when one of the known settings
// programs is installed, and nothing for other panes (screen capture needs no permission on X11).
// Revealing a file asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems, which starts one if installed) and, when that fails,
// opens the file's folder. Programs are
// started directly with their arguments, never through a shell.
class DesktopWorkspace : public Workspace {
public:
    DesktopWorkspace();
    ~DesktopWorkspace() override;
    DesktopWorkspace(const DesktopWorkspace&) = delete;
    DesktopWorkspace& operator=(const DesktopWorkspace&) = delete;

    bool openURL(std::string_view url) override;
    bool revealFile(const std::filesystem::path& file) override;

    // A program and its arguments.
    struct Command {
        std::string program;
        std::vector<std::string> arguments;
        bool operator==(const Command&) const = default;
    };
    // The first Bluetooth settings program found on PATH (the desktop's own first, by
    // $XDG_CURRENT_DESKTOP), with its full path; none when none is installed.
    static std::optional<Command> bluetoothSettingsCommand();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvo::desktop
