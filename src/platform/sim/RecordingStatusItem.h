#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/StatusItem.h"

namespace orvo::sim {

// Keeps the last menu shown, so a test can read it entry by entry and choose entries as the user
// would. Only the icon resources listed in `imageResources` load; "MenuBarIcon" does at first.
class RecordingStatusItem : public StatusItem {
public:
    bool loadImage(std::string_view resourceName) override;
    bool hasImage() const override { return hasImage_; }
    void show(const MenuModel& model) override;
    void setOnAction(std::function<void(const MenuEntry&)> callback) override {
        onAction_ = std::move(callback);
    }
    void setOnUnseen(std::function<void()> callback) override { onUnseen_ = std::move(callback); }

    std::set<std::string, std::less<>> imageResources{"MenuBarIcon"};

    // How often show was called; the last model shown (none before the first call).
    int showCount() const { return showCount_; }
    const std::optional<MenuModel>& lastModel() const { return last_; }
    // The last button and entries shown; empty before the first call.
    StatusButton button() const { return last_ ? last_->button : StatusButton{}; }
    std::vector<MenuEntry> entries() const { return last_ ? last_->entries : std::vector<MenuEntry>{}; }
    // Titles of the last menu in order, separators as "---".
    std::vector<std::string> titles() const;

    // The first entry of the last menu with this title, or with this action (and tag); none when
    // there is no such entry.
    std::optional<MenuEntry> entryTitled(std::string_view title) const;
    std::optional<MenuEntry> entryWithAction(std::string_view action,
                                             std::optional<int> tag = std::nullopt) const;

    // Chooses the first enabled entry of the last menu with this action (and tag), or with this
    // title, as a click would. False, and nothing happens, when there is none.
    bool trigger(std::string_view action, std::optional<int> tag = std::nullopt);
    bool triggerTitled(std::string_view title);

    // The desktop reports that it shows no item, as one without a system tray does; false when
    // nobody listens.
    bool reportUnseen();

private:
    bool choose(const std::optional<MenuEntry>& entry);

    bool hasImage_ = false;
    int showCount_ = 0;
    std::optional<MenuModel> last_;
    std::function<void(const MenuEntry&)> onAction_;
    std::function<void()> onUnseen_;
};

}  // namespace orvo::sim
