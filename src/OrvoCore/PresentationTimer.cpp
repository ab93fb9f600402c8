#include "OrvoCore/PresentationTimer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvo {

namespace {

// "MM:SS" with minutes not wrapped into hours (3725 s reads "62:05").
std::string clockText(double wholeSeconds) {
    // Bounded so that absurd inputs (an infinite target, a non-numeric time) still format instead
    // of overflowing the integer conversion.
    constexpr double limit = 1e15;
    const double bounded = wholeSeconds >= 0 ? std::min(wholeSeconds, limit) : 0;
    const auto s = static_cast<long long>(bounded);
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld", s / 60, s % 60);
    return text;
}

}  // namespace

double PresentationTimer::elapsed(double at) const {
    if (!startedAt_) return accumulated_;
    return accumulated_ + std::max(at - *startedAt_, 0.0);
}

PresentationTimer PresentationTimer::started(double at) const {
    if (isRunning()) return *this;
    PresentationTimer next = *this;
    next.startedAt_ = at;
    return next;
}

PresentationTimer PresentationTimer::paused(double at) const {
    PresentationTimer next = *this;
    next.accumulated_ = elapsed(at);
    next.startedAt_.reset();
    return next;
}

PresentationTimer PresentationTimer::reset() const {
    return PresentationTimer(targetSeconds_);
}

PresentationTimer PresentationTimer::withTarget(std::optional<double> target, double at) const {
    PresentationTimer next(target);
    next.accumulated_ = elapsed(at);
    if (isRunning()) next.startedAt_ = at;
    return next;
}

TimerDisplay PresentationTimer::display(double at) const {
    const double e = elapsed(at);
    if (!targetSeconds_) return {clockText(std::floor(e)), TimerPhase::normal};
    const double remaining = *targetSeconds_ - e;
    if (remaining <= 0) {
        // Appending instead of "+" + text: g++ 12 at -O3 reports a false -Wrestrict on the latter.
        std::string overtime = "+";
        overtime += clockText(std::floor(-remaining));
        return {overtime, TimerPhase::over};
    }
    // A started second counts as a full one, so the countdown reads "00:01" until the very end.
    return {clockText(std::ceil(remaining)),
            remaining <= warningSeconds ? TimerPhase::warning : TimerPhase::normal};
}

std::vector<double> PresentationTimer::alertsCrossed(double from, double to) const {
    std::vector<double> crossed;
    if (!targetSeconds_) return crossed;
    const double target = *targetSeconds_;
    const double before = target - elapsed(from);
    const double after = target - elapsed(to);
    for (double point : alertPoints) {
        // A point not below the target never fires: a short talk has no five-minute alert.
        if (target > point && before > point && after <= point) crossed.push_back(point);
    }
    return crossed;
}

}  // namespace orvo
