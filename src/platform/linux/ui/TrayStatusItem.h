#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/StatusItem.h"

class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace orvo::desktop {

// The status item as an icon in the desktop's system tray (QSystemTrayIcon) with its menu: either
// mouse button opens the menu. Every show() rebuilds the menu from the model: titles as given
// (never read as mnemonics or shortcut text), check marks, disabled entries, separators and the key
// equivalents as Ctrl shortcuts shown beside their entries. A chosen entry reaches the callback on
// a later turn of the event loop, once the menu has closed, so the action may rebuild the menu.
//
// The icon, "MenuBarIcon", is drawn by the program itself at every size a tray asks for (there is
// no image file for it): a laser dot in a ring, light with a dark rim so it reads on dark and light
// panels, faded while only waiting and with a warning badge while the link needs the user. A tray
// shows no title, so the title goes into the tool tip (with the status line), and without an image
// the icon shows the title's leading symbol.
//
// Where the desktop's panel offers StatusNotifierItem (a watcher with a host on the session bus), Qt
// exports the icon, tool tip and menu over D-Bus instead; the panel then draws a copy of the menu
// whose titles are written in its own syntax. Qt picks the kind of tray once, when the icon is made,
// so the icon is made only once a tray of either kind runs (a panel may start after the program).
//
// Without a system tray the icon cannot be seen: the item says so (a Qt warning, on stderr), keeps watching
// for a tray and shows the icon as soon as one appears. If none has appeared `noTrayGraceSeconds` after the
// first menu, it tells the application once (setOnUnseen), which then keeps itself reachable.
class TrayStatusItem : public StatusItem {
public:
    // Seconds to wait for a tray (a panel may start after this program at login); negative: never
    // report the item unseen.
    explicit TrayStatusItem(double noTrayGraceSeconds = 5);
    ~TrayStatusItem() override;
    TrayStatusItem(const TrayStatusItem&) = delete;
    TrayStatusItem& operator=(const TrayStatusItem&) = delete;

    bool loadImage(std::string_view resourceName) override;
    bool hasImage() const override;
    void show(const MenuModel& model) override;
    void setOnAction(std::function<void(const MenuEntry&)> callback) override;
    void setOnUnseen(std::function<void()> callback) override;
    // A line the tool tip shows under the status, for what the desktop lacks (empty: none).
    void setNotice(std::string_view notice);

    static constexpr std::string_view iconResourceName = "MenuBarIcon";
    static constexpr const char* noTrayMessage =
        "Orvo: this desktop shows no system tray, so the Orvo icon and its menu cannot appear yet. The "
        "icon shows up as soon as a tray (a panel's notification area, or a program such as trayer or "
        "stalonetray) starts; meanwhile starting orvo again opens its settings window.";

    enum class IconLook { normal, dimmed, warning };
    // The status icon in one look, drawn at the usual tray sizes.
    static QIcon statusIcon(IconLook look);
    // An icon showing the first symbol of a text, for a button without an image.
    static QIcon symbolIcon(std::string_view text);
    // The application's icon for its windows and alerts, in the design of resources/icons/orvo.svg
    // (which desktops show for the installed program): a glowing red dot on a dark slide.
    static QIcon applicationIcon();

    // Null until a tray of either kind has run.
    QSystemTrayIcon* trayIcon() const;
    QMenu* menu() const;
    // Whether a system tray shows the icon now.
    bool trayAvailable() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvo::desktop
