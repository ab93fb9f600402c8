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
};

}  // namespace orvo
