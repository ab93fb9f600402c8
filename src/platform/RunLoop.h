#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/Timer.h"

namespace orvo {

// The one thread everything runs on: posted work and timers run there, one at a time.
class RunLoop {
public:
    virtual ~RunLoop() = default;

    // Runs fn on the loop's thread on a later turn, never inside this call, in posting order.
    // The only operation that may be called from another thread.
    virtual void post(std::function<void()> fn) = 0;

    // Runs fn once, `seconds` from now (negative counts as 0), unless the handle is gone first.
    [[nodiscard]] virtual Timer after(double seconds, std::function<void()> fn) = 0;
    // Runs fn every `seconds` until the handle is gone; the first run is one interval from now and
    // each next one is due one interval after the previous due time, so the rhythm does not drift.
    // Intervals shorter than minimumInterval are raised to it.
    [[nodiscard]] virtual Timer every(double seconds, std::function<void()> fn) = 0;

    static constexpr double minimumInterval = 0.0001;
};

// Ties posted work to its owner: an owner keeps a Lifetime member and posts guard(fn); work still
// queued when the owner is destroyed is then skipped. Call guard() on the loop's thread (a worker
// thread gets its guarded function handed over, ready-made).
class Lifetime {
public:
    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    std::function<void()> guard(std::function<void()> fn) const {
        return [alive = std::weak_ptr<const char>(token_), fn = std::move(fn)] {
            if (alive.lock()) fn();
        };
    }

private:
    std::shared_ptr<const char> token_ = std::make_shared<const char>('\0');
};

}  // namespace orvo
