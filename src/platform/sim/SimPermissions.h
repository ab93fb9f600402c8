#pragma once

#include "platform/Permissions.h"

namespace orvo::sim {

// Grants a test sets directly. Nothing is granted at first, as for a freshly installed app.
class SimPermissions : public Permissions {
public:
    bool accessibilityTrusted() const override { return accessibility_; }
    void setAccessibilityTrusted(bool trusted) { accessibility_ = trusted; }

private:
    bool accessibility_ = false;
};

}  // namespace orvo::sim
