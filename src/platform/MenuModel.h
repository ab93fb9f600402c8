#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvo {

// One entry of the status item's menu, as the application describes it. The backend draws it and
// hands the chosen entry back; it never interprets titles.
struct MenuEntry {
    std::string title;
    // Name of the operation the entry invokes ("openSettings", "selectMode:", ...); empty when it
    // has none.
    std::string action;
    int tag = 0;
    // Extra value the operation receives (the screen name of a screen entry).
    std::optional<std::string> representedObject;
    bool checked = false;
    // The menu enables an entry only when it has an action.
    bool enabled = false;
    // A single character pressed with the platform's command modifier; empty for none.
    std::string keyEquivalent;
    bool separator = false;
    // Text the menu also shows as a QR code under the entry, where it can draw one (a web address
    // for a phone's camera); empty for none.
    std::string qrCode;

    static MenuEntry separatorItem() {
        MenuEntry entry;
        entry.separator = true;
        return entry;
    }

    bool operator==(const MenuEntry&) const = default;
};

// The status item's button in the menu bar (the tray icon on desktops without a menu bar).
struct StatusButton {
    std::string title;
    // The icon resource shown left of the title; none when it could not be loaded.
    std::optional<std::string> imageName;
    // Drawn dimmed while only waiting for a controller.
    bool dimmed = false;
    // The link needs the user's attention (Bluetooth off or not allowed).
    bool warning = false;
    // For desktops that cannot show a title next to a tray icon.
    std::string toolTip;

    bool operator==(const StatusButton&) const = default;
};

// Everything the status item shows: its button and its menu, rebuilt whole on every change.
struct MenuModel {
    StatusButton button;
    std::vector<MenuEntry> entries;

    bool operator==(const MenuModel&) const = default;
};

}  // namespace orvo
