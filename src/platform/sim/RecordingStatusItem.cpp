/*
 * Stands in for a tray icon by keeping a copy of the last menu and playing the user's part on it.
 * The trigger methods look an entry up in that copy and pass it to choose, which calls the action
 * callback synchronously.
 */
#include "platform/sim/RecordingStatusItem.h"

#include <algorithm>

namespace orvo::sim {

bool RecordingStatusItem::loadImage(std::string_view resourceName) {
    hasImage_ = imageResources.contains(resourceName);
    return hasImage_;
}

void RecordingStatusItem::show(const MenuModel& model) {
    ++showCount_;
    last_ = model;
}

bool RecordingStatusItem::reportUnseen() {
    if (!onUnseen_) return false;
    // Called through a copy, so the callback may replace or clear onUnseen_ while it runs.
    auto callback = onUnseen_;
    callback();
    return true;
}

std::vector<std::string> RecordingStatusItem::titles() const {
    std::vector<std::string> titles;
    for (const MenuEntry& entry : entries()) titles.push_back(entry.separator ? "---" : entry.title);
    return titles;
}

std::optional<MenuEntry> RecordingStatusItem::entryTitled(std::string_view title) const {
    if (!last_) return std::nullopt;
    const auto& list = last_->entries;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const MenuEntry& e) { return !e.separator && e.title == title; });
    if (it == list.end()) return std::nullopt;
    return *it;
}

std::optional<MenuEntry> RecordingStatusItem::entryWithAction(std::string_view action,
                                                              std::optional<int> tag) const {
    if (!last_) return std::nullopt;
    const auto& list = last_->entries;
    auto it = std::find_if(list.begin(), list.end(), [&](const MenuEntry& e) {
        // Without a tag the first entry with the action matches, whatever its tag; with tag 2, an
        // entry of the same action tagged 1 is passed over.
        return !e.separator && e.action == action && (!tag || e.tag == *tag);
    });
    if (it == list.end()) return std::nullopt;
    return *it;
}

bool RecordingStatusItem::trigger(std::string_view action, std::optional<int> tag) {
    return choose(entryWithAction(action, tag));
}

bool RecordingStatusItem::triggerTitled(std::string_view title) {
    return choose(entryTitled(title));
}

bool RecordingStatusItem::choose(const std::optional<MenuEntry>& entry) {
    // A copy: the action usually rebuilds the menu under us.
    if (!entry || !entry->enabled) return false;
    // An enabled entry counts as chosen even when no callback is set, so true doesn't prove that
    // anything handled it.
    if (onAction_) onAction_(*entry);
    return true;
}

}  // namespace orvo::sim
