#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

enum class TimerPhase { normal, warning, over };

struct TimerDisplay {
    std::string text;
    TimerPhase phase = TimerPhase::normal;
    bool operator==(const TimerDisplay&) const = default;
};

// Speaking time across pauses, optionally counted down towards a target. An immutable value:
// every change returns a new timer and every reading takes the caller's monotonic time, so it
// needs no timers of its own.
class PresentationTimer {
public:
    // Remaining seconds from which the countdown shows the warning phase.
    static constexpr double warningSeconds = 120;
    // Remaining seconds at which alerts are due: five minutes left, two minutes left, time is up.
    static constexpr std::array<double, 3> alertPoints = {300, 120, 0};

    explicit PresentationTimer(std::optional<double> targetSeconds = std::nullopt)
        : targetSeconds_(targetSeconds) {}

    std::optional<double> targetSeconds() const { return targetSeconds_; }
    double accumulated() const { return accumulated_; }
    std::optional<double> startedAt() const { return startedAt_; }

    bool isRunning() const { return startedAt_.has_value(); }
    bool isFresh() const { return !isRunning() && accumulated_ == 0; }

    double elapsed(double at) const;

    // Already running: unchanged, the running span is not restarted.
    [[nodiscard]] PresentationTimer started(double at) const;
    [[nodiscard]] PresentationTimer paused(double at) const;
    // Back to zero and paused; the target stays.
    [[nodiscard]] PresentationTimer reset() const;
    // Keeps the elapsed time and whether the timer runs.
    [[nodiscard]] PresentationTimer withTarget(std::optional<double> target, double at) const;

    TimerDisplay display(double at) const;
    // The alert points passed between two readings, in the order of alertPoints.
    std::vector<double> alertsCrossed(double from, double to) const;

    bool operator==(const PresentationTimer&) const = default;

private:
    std::optional<double> targetSeconds_;
    double accumulated_ = 0;
    std::optional<double> startedAt_;
};

}  // namespace orvo
