#pragma once

#include <memory>
#include <utility>

namespace orvo {

// A scheduled one-shot or repeating timer, owned by whoever scheduled it: destroying the handle,
// assigning another timer to it or calling invalidate() cancels it, so an owner's timers never
// outlive the owner. Move-only. An empty (default) handle holds no timer.
class Timer {
public:
    // What a run loop keeps behind the handle.
    class Handle {
    public:
        virtual ~Handle() = default;
        // Stops the timer for good; it will not fire again, even if it is due right now.
        virtual void cancel() = 0;
        // True while the timer may still fire: not cancelled and, for a one-shot timer, not yet fired.
        virtual bool isScheduled() const = 0;
    };

    Timer() = default;
    explicit Timer(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    Timer(Timer&& other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            invalidate();
            handle_ = std::move(other.handle_);
        }
        return *this;
    }
    ~Timer() { invalidate(); }

    void invalidate() {
        if (auto handle = std::move(handle_)) handle->cancel();
    }
    // True while the timer may still fire.
    bool isValid() const { return handle_ && handle_->isScheduled(); }

private:
    std::unique_ptr<Handle> handle_;
};

}  // namespace orvo
