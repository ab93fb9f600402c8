#pragma once

#include <optional>
#include <string>

namespace orvo {

// Whether the application opens by itself when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Read afresh from the system on every call.
    virtual bool enabled() const = 0;
    // Registers (true) or unregisters (false) the application. None on success, otherwise the
    // system's reason, ready for display.
    virtual std::optional<std::string> setEnabled(bool enabled) = 0;
    // Brings a registration that an earlier version of the application made up to date; nothing
    // when off or already current. None when nothing had to change or it changed, otherwise the
    // system's reason (the old registration then stays and still opens the application).
    virtual std::optional<std::string> renew() = 0;
};

}  // namespace orvo
