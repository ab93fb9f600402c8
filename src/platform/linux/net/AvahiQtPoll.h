#pragma once

struct AvahiPoll;

namespace orvo::desktop {

// avahi-client's main-loop abstraction on the Qt event loop of the creating thread: file
// descriptor watches are socket notifiers, time-outs single-shot timers. Every avahi object made
// with poll() must be freed before this adapter is destroyed.
class AvahiQtPoll {
public:
    AvahiQtPoll();
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    const AvahiPoll* poll() const;

    struct Api;

private:
    Api* api_;
};

}  // namespace orvo::desktop
