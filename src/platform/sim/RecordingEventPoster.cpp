#include "platform/sim/RecordingEventPoster.h"

namespace orvo::sim {

bool RecordingEventPoster::post(std::span<const InputEvent> events) {
    // All of a call's events are created before any is posted, like the real backends.
    for (const InputEvent& event : events) {
        ++created_;
        if (created_ == failAt_ || (failWhen_ && failWhen_(event))) return false;
    }
    for (const InputEvent& event : events) {
        posted_.push_back(event);
        if (const auto* mouse = std::get_if<MouseEvent>(&event)) cursor_ = mouse->location;
    }
    return true;
}

}  // namespace orvo::sim
