#pragma once

#include <functional>
#include <string>

namespace orvo {

// Short messages for the user that the desktop shows outside the application's windows: a banner
// that goes by itself, then an entry in the desktop's list of notifications.
class UserNotifications {
public:
    virtual ~UserNotifications() = default;

    // Shows a notification with a one-line summary and a body of a sentence or two. Returns at
    // once; `onDone`, when set, later hears on the run loop's thread whether the desktop took it
    // (false: the desktop has no notification service, or it refused).
    virtual void notify(const std::string& summary, const std::string& body,
                        std::function<void(bool shown)> onDone) = 0;
};

}  // namespace orvo
