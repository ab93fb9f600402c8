/*
 * Runs posted work and timers on the thread that turns the loop, in virtual time. advanceTo
 * repeatedly picks the earliest timer, moves the clock to its due time, fires it and drains the
 * posts. Only the post queue is locked, so other threads may post, but timers and the clock belong
 * to the turning thread. Handles share their entry with the loop: cancelling marks it, and nextDue
 * removes it later.
 */
#include "platform/sim/VirtualRunLoop.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvo::sim {

struct VirtualRunLoop::Entry {
    double origin = 0;    // when it was scheduled
    double interval = 0;  // 0 for a one-shot timer
    // The multiple of the interval that due stands for: from origin 1000 with interval 0.5, timers
    // fall due at 1000.5, 1001 and 1001.5.
    std::uint64_t count = 1;
    double due = 0;
    std::uint64_t order = 0;
    std::function<void()> fn;
    bool cancelled = false;
    bool fired = false;
    // Tells cancel not to clear fn during its own call, which would destroy captures still in use;
    // fire clears it afterwards.
    bool running = false;
};

class VirtualRunLoop::Handle : public Timer::Handle {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

    void cancel() override {
        entry_->cancelled = true;
        // Release what the callback captured now, unless it is the one running.
        if (!entry_->running) entry_->fn = nullptr;
    }
    bool isScheduled() const override { return !entry_->cancelled && !entry_->fired; }

private:
    std::shared_ptr<Entry> entry_;
};

void VirtualRunLoop::post(std::function<void()> fn) {
    std::lock_guard lock(postsMutex_);
    posts_.push_back(std::move(fn));
}

Timer VirtualRunLoop::after(double seconds, std::function<void()> fn) {
    return schedule(std::max(seconds, 0.0), 0, std::move(fn));
}

Timer VirtualRunLoop::every(double seconds, std::function<void()> fn) {
    double interval = std::max(seconds, minimumInterval);
    return schedule(interval, interval, std::move(fn));
}

Timer VirtualRunLoop::schedule(double delay, double interval, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>();
    entry->origin = clock_.uptime();
    entry->interval = interval;
    entry->due = entry->origin + delay;
    entry->order = nextOrder_++;
    entry->fn = std::move(fn);
    timers_.push_back(entry);
    return Timer(std::make_unique<Handle>(std::move(entry)));
}

std::shared_ptr<VirtualRunLoop::Entry> VirtualRunLoop::nextDue() {
    std::erase_if(timers_, [](const auto& e) { return e->cancelled || e->fired; });
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
        return a->due != b->due ? a->due < b->due : a->order < b->order;
    });
    return it == timers_.end() ? nullptr : *it;
}

void VirtualRunLoop::fire(Entry& entry) {
    // Reschedule before running, so the callback sees the timer as it will be afterwards and may
    // cancel it. Due times count from the origin, so long runs do not pile up rounding errors.
    if (entry.interval > 0) {
        ++entry.count;
        entry.due = entry.origin + static_cast<double>(entry.count) * entry.interval;
    } else {
        entry.fired = true;
    }
    entry.running = true;
    if (entry.fn) entry.fn();
    entry.running = false;
    if (entry.cancelled || entry.fired) entry.fn = nullptr;
}

void VirtualRunLoop::runPosts(std::size_t& budget) {
    for (;;) {
        std::function<void()> fn;
        {
            // Held just for the removal, so the function can itself post without deadlocking.
            std::lock_guard lock(postsMutex_);
            if (posts_.empty()) return;
            fn = std::move(posts_.front());
            posts_.pop_front();
        }
        // Posts and timers at one instant draw on the same budget, so a cycle that alternates
        // between them is caught too.
        if (budget-- == 0) throw std::runtime_error("virtual run loop: posted work keeps posting more");
        if (fn) fn();
    }
}

void VirtualRunLoop::advance(double seconds) {
    advanceTo(clock_.uptime() + std::max(seconds, 0.0));
}

void VirtualRunLoop::advanceTo(double uptime) {
    std::size_t budget = maxCallbacksPerInstant;
    double instant = clock_.uptime();
    runPosts(budget);
    // The local copy keeps the entry alive while its callback may drop the last handle.
    while (auto entry = nextDue()) {
        // A timer due exactly at the target still fires: advancing 2 s from 1000 includes one due
        // at 1002.
        if (entry->due > uptime) break;
        // An overdue timer fires at the present time without renewing the budget, as the clock
        // does not go back.
        if (entry->due > instant) {
            clock_.advanceTo(entry->due);
            instant = entry->due;
            budget = maxCallbacksPerInstant;
        }
        if (budget-- == 0)
            throw std::runtime_error("virtual run loop: timers keep falling due at one instant");
        fire(*entry);
        runPosts(budget);
    }
    // Covers the stretch after the last timer: going to 1005 when it fired at 1003 leaves 2 s, and
    // posts that came in since run at 1005.
    if (uptime > clock_.uptime()) {
        clock_.advanceTo(uptime);
        budget = maxCallbacksPerInstant;
        runPosts(budget);
    }
}

std::optional<double> VirtualRunLoop::nextTimerIn() {
    auto entry = nextDue();
    if (!entry) return std::nullopt;
    return std::max(entry->due - clock_.uptime(), 0.0);
}

std::size_t VirtualRunLoop::scheduledTimers() {
    // Called for its side effect of removing cancelled and fired entries, which would otherwise be
    // counted.
    nextDue();
    return timers_.size();
}

std::size_t VirtualRunLoop::pendingPosts() const {
    std::lock_guard lock(postsMutex_);
    return posts_.size();
}

}  // namespace orvo::sim
