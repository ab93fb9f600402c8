#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "platform/EventPoster.h"

namespace orvo::sim {

// Records every posted event in order instead of delivering it. Creating an event can be made to
// fail, by its position among all creations or by what it is, to exercise the callers' failure
// paths. Posted mouse events move the simulated cursor, as on a real desktop.
class RecordingEventPoster : public EventPoster {
public:
    using EventPoster::post;
    bool post(std::span<const InputEvent> events) override;
    std::optional<Point> cursorLocation() const override { return cursor_; }

    // Everything posted so far, oldest first.
    const std::vector<InputEvent>& posted() const { return posted_; }
    void clear() { posted_.clear(); }

    // Creations attempted so far, including failed ones.
    std::size_t createdCount() const { return created_; }

    // The n-th creation from now on (1 = the next one) fails; 0 cancels.
    void failCreatingNth(std::size_t n) { failAt_ = n == 0 ? 0 : created_ + n; }
    // Every creation of an event the predicate accepts fails; an empty function cancels.
    void failCreatingWhen(std::function<bool(const InputEvent&)> predicate) {
        failWhen_ = std::move(predicate);
    }

    // None simulates a system that cannot tell where the cursor is.
    void setCursorLocation(std::optional<Point> location) { cursor_ = location; }

private:
    std::vector<InputEvent> posted_;
    std::size_t created_ = 0;
    std::size_t failAt_ = 0;
    std::function<bool(const InputEvent&)> failWhen_;
    std::optional<Point> cursor_ = Point{};
};

}  // namespace orvo::sim
