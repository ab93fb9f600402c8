#pragma once

#include <functional>
#include <string_view>

#include "platform/MenuModel.h"

namespace orvo {

// The application's item in the menu bar (a tray icon on Linux desktops) with its menu. Created
// once at launch and kept for the run.
class StatusItem {
public:
    virtual ~StatusItem() = default;

    // Looks the icon up among the application's resources and puts it on the button, 18 × 18
    // points, as a template image left of the title. False when it is missing or unreadable: the
    // button then stays without an image.
    virtual bool loadImage(std::string_view resourceName) = 0;
    // Whether the button carries an image.
    virtual bool hasImage() const = 0;

    // Shows the button's title, dimming and tool tip, and replaces the whole menu.
    virtual void show(const MenuModel& model) = 0;

    // Called on the run loop's thread with the entry the user chose (enabled entries only). One
    // callback at a time: setting another replaces it.
    virtual void setOnAction(std::function<void(const MenuEntry&)> callback) = 0;

    // Called on the run loop's thread, at most once per run, when the desktop has still shown no
    // item a while after the first show (it has no system tray): the item cannot be reached then.
    // One callback at a time.
    virtual void setOnUnseen(std::function<void()> callback) = 0;
};

}  // namespace orvo
