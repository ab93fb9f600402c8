#pragma once

#include <memory>

#include "platform/RunLoop.h"

namespace orvo::desktop {

// The run loop on Qt's event loop of the thread that creates it (the application's main thread).
// Posted work travels as queued calls on a context object, so post() is safe from any thread and
// keeps posting order; timers are precise Qt timers on the same object, rescheduled from their
// own due times so repeating ones keep their rhythm. The loop itself runs in QCoreApplication::exec().
// Destroying the loop drops posted work not yet run and stops every timer; handles that outlive it
// stay harmless.
class QtRunLoop : public RunLoop {
public:
    QtRunLoop();
    ~QtRunLoop() override;
    QtRunLoop(const QtRunLoop&) = delete;
    QtRunLoop& operator=(const QtRunLoop&) = delete;

    void post(std::function<void()> fn) override;
    [[nodiscard]] Timer after(double seconds, std::function<void()> fn) override;
    [[nodiscard]] Timer every(double seconds, std::function<void()> fn) override;

    class Context;

private:
    Timer schedule(double delay, double interval, std::function<void()> fn);

    std::shared_ptr<Context> context_;
};

}  // namespace orvo::desktop
