#pragma once

#include "platform/Permissions.h"
#include "platform/linux/SessionInput.h"

namespace orvo::desktop {

// The permissions of a session whose input a SessionInput delivers: trusted while it is ready,
// asking means asking it again. The screen-capture answers are another Permissions' (the capture
// backend's), handed in.
class SessionInputPermissions : public Permissions {
public:
    // Both outlive this.
    SessionInputPermissions(SessionInput& input, Permissions& capture, InputGrant grant)
        : input_(input), capture_(capture), grant_(grant) {}

    InputGrant inputGrant() const override { return grant_; }
    std::string inputProblem() const override { return input_.problem(); }
    bool accessibilityTrusted() const override { return input_.ready(); }
    void requestAccessibilityTrust() override { input_.requestAccess(); }

    bool screenCaptureAllowed() const override { return capture_.screenCaptureAllowed(); }
    bool requestScreenCaptureAccess() override { return capture_.requestScreenCaptureAccess(); }
    CaptureGrant captureGrant() const override { return capture_.captureGrant(); }
    std::string screenCaptureUnavailableReason() const override {
        return capture_.screenCaptureUnavailableReason();
    }
    std::string screenCaptureNote() const override { return capture_.screenCaptureNote(); }

private:
    SessionInput& input_;
    Permissions& capture_;
    InputGrant grant_;
};

}  // namespace orvo::desktop
