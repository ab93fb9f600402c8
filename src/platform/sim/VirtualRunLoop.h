#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/sim/VirtualClock.h"

namespace orvo::sim {

// A run loop in virtual time. Nothing runs until the test turns the loop: runPending() runs the
// posted work and the timers due now; advance() moves the clock and runs every timer that falls
// due on the way at its own due time, in due order, ties in scheduling order (a repeating timer
// keeps the place it got when first scheduled). Work posted or timers scheduled by callbacks run
// in the same call when they fall due within it. Posted work runs before the next timer.
class VirtualRunLoop : public RunLoop {
public:
    explicit VirtualRunLoop(VirtualClock& clock) : clock_(clock) {}
    VirtualRunLoop(const VirtualRunLoop&) = delete;
    VirtualRunLoop& operator=(const VirtualRunLoop&) = delete;

    void post(std::function<void()> fn) override;
    [[nodiscard]] Timer after(double seconds, std::function<void()> fn) override;
    [[nodiscard]] Timer every(double seconds, std::function<void()> fn) override;

    // Runs posted work and the timers due now, and whatever they post or schedule for now.
    void runPending() { advance(0); }
    // Moves virtual time forward by seconds (negative counts as 0), running what falls due.
    void advance(double seconds);
    // Advances to the given uptime, if it lies ahead.
    void advanceTo(double uptime);

    // Seconds until the earliest scheduled timer is due; none when no timer is scheduled.
    std::optional<double> nextTimerIn();
    // Timers that may still fire.
    std::size_t scheduledTimers();
    std::size_t pendingPosts() const;

    // More callbacks than this at one instant means work that keeps rescheduling itself for
    // "now"; the loop then throws instead of hanging the test.
    static constexpr std::size_t maxCallbacksPerInstant = 1'000'000;

private:
    struct Entry;
    class Handle;

    Timer schedule(double delay, double interval, std::function<void()> fn);
    std::shared_ptr<Entry> nextDue();
    void fire(Entry& entry);
    void runPosts(std::size_t& budget);

    VirtualClock& clock_;
    std::vector<std::shared_ptr<Entry>> timers_;
    std::uint64_t nextOrder_ = 0;
    mutable std::mutex postsMutex_;
    std::deque<std::function<void()>> posts_;
};

}  // namespace orvo::sim
