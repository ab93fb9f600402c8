#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvo {

// Named notifications that any process of the user's session may post, without a payload; lets
// other programs ask this application for something.
class NotificationBus {
public:
    using Token = std::uint64_t;

    virtual ~NotificationBus() = default;

    // Calls handler on the run loop's thread for every notification with this name, until the
    // returned token is removed. Several handlers may observe one name.
    virtual Token observe(std::string name, std::function<void()> handler) = 0;
    virtual void removeObserver(Token token) = 0;
};

}  // namespace orvo
