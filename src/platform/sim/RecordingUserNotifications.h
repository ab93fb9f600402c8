#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/UserNotifications.h"

namespace orvo::sim {

// Keeps every notification asked for; the desktop takes them (or, with `shows` false, has no
// notification service) and says so on the next turn of the run loop.
class RecordingUserNotifications : public UserNotifications {
public:
    struct Notification {
        std::string summary;
        std::string body;
        bool operator==(const Notification&) const = default;
    };

    explicit RecordingUserNotifications(RunLoop& runLoop) : runLoop_(runLoop) {}
    RecordingUserNotifications(const RecordingUserNotifications&) = delete;
    RecordingUserNotifications& operator=(const RecordingUserNotifications&) = delete;

    void notify(const std::string& summary, const std::string& body,
                std::function<void(bool shown)> onDone) override {
        notifications_.push_back({summary, body});
        if (!onDone) return;
        runLoop_.post(lifetime_.guard([onDone = std::move(onDone), shown = shows] { onDone(shown); }));
    }

    const std::vector<Notification>& notifications() const { return notifications_; }

    bool shows = true;

private:
    RunLoop& runLoop_;
    std::vector<Notification> notifications_;
    Lifetime lifetime_;
};

}  // namespace orvo::sim
