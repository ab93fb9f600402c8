#include "OrvoCore/TouchGesture.h"

#include <cmath>

namespace orvo {

void TouchGesture::down(double x, double y) {
    phase_ = Phase::pending;
    startX_ = x;
    startY_ = y;
    lastX_ = x;
    lastY_ = y;
}

void TouchGesture::move(double x, double y) {
    lastX_ = x;
    lastY_ = y;
    if (phase_ == Phase::pending && std::hypot(x - startX_, y - startY_) > slop_) {
        phase_ = Phase::swiping;
    }
}

GestureAction TouchGesture::holdTimeout() {
    if (phase_ != Phase::pending) return GestureAction::none();
    phase_ = Phase::pointing;
    return GestureAction::pointStart();
}

GestureAction TouchGesture::up(double x, double y) {
    const Phase was = phase_;
    phase_ = Phase::idle;
    switch (was) {
        case Phase::idle:
        case Phase::pending:
            // A tap that neither moved nor was held does nothing.
            return GestureAction::none();
        case Phase::pointing: return GestureAction::pointEnd();
        case Phase::swiping:
            if (auto key = swipeKey(x, y)) return GestureAction::key(*key);
            return GestureAction::none();
    }
    return GestureAction::none();
}

GestureAction TouchGesture::cancel() {
    const Phase was = phase_;
    phase_ = Phase::idle;
    return was == Phase::pointing ? GestureAction::pointEnd() : GestureAction::none();
}

std::optional<SlideKey> TouchGesture::pendingKey() const {
    if (phase_ != Phase::swiping) return std::nullopt;
    return swipeKey(lastX_, lastY_);
}

std::optional<SlideKey> TouchGesture::swipeKey(double x, double y) const {
    const double dx = x - startX_;
    const double dy = y - startY_;
    // Too short, or more vertical than horizontal: not a slide change. Written as negated
    // comparisons so that a non-numeric position sends nothing rather than "previous".
    if (!(std::abs(dx) >= swipeDistance_) || !(std::abs(dx) > std::abs(dy))) return std::nullopt;
    return dx > 0 ? SlideKey::next : SlideKey::previous;
}

}  // namespace orvo
