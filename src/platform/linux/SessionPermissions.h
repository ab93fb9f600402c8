#pragma once

#include <string>

#include "platform/Permissions.h"
#include "platform/linux/SessionInput.h"

namespace orvo::desktop {

// The permissions of a session whose input backend decides whether keys may be sent (Wayland):
// trusted while the backend can deliver, and asking again asks the backend. Screen capture is
// answered with a fixed reason where the session has no capture the magnifier can use.
class SessionPermissions : public Permissions {
public:
    // `input` outlives this object; an empty `captureUnavailable` allows capture.
    SessionPermissions(SessionInput& input, std::string captureUnavailable)
        : input_(input), captureUnavailable_(std::move(captureUnavailable)) {}

    bool accessibilityTrusted() const override { return input_.ready(); }
    void requestAccessibilityTrust() override { input_.requestAccess(); }
    bool screenCaptureAllowed() const override { return captureUnavailable_.empty(); }
    bool requestScreenCaptureAccess() override { return screenCaptureAllowed(); }
    std::string screenCaptureUnavailableReason() const override { return captureUnavailable_; }

private:
    SessionInput& input_;
    std::string captureUnavailable_;
};

}  // namespace orvo::desktop
