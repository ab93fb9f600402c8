#pragma once

#include "platform/Permissions.h"

namespace orvo::sim {

// Grants a test sets directly. Nothing is granted at first, as for a freshly installed app.
class SimPermissions : public Permissions {
public:
    InputGrant inputGrant() const override { return grant; }
    std::string inputProblem() const override { return problem; }
    // What the desktop asks and what stands in the way, as a test sets them.
    InputGrant grant = InputGrant::settingsSwitch;
    std::string problem;

    bool accessibilityTrusted() const override { return accessibility_; }
    void setAccessibilityTrusted(bool trusted) { accessibility_ = trusted; }
    // Counts the prompts; a test that sets grantOnPrompt plays a user who grants at once.
    void requestAccessibilityTrust() override {
        ++accessibilityRequests_;
        if (grantOnPrompt) accessibility_ = true;
    }
    int accessibilityRequests() const { return accessibilityRequests_; }
    bool grantOnPrompt = false;

    bool screenCaptureAllowed() const override { return screenCapture_; }
    // Counts the prompts; the answer stays what the test set.
    bool requestScreenCaptureAccess() override {
        ++screenCaptureRequests_;
        return screenCapture_;
    }
    void setScreenCaptureAllowed(bool allowed) { screenCapture_ = allowed; }
    std::string screenCaptureNote() const override { return captureNote; }
    std::string captureNote;
    int screenCaptureRequests() const { return screenCaptureRequests_; }
    std::string screenCaptureUnavailableReason() const override { return captureUnavailableReason; }
    // What the system lacks for capturing, as a test sets it; empty: a grant is all it takes.
    std::string captureUnavailableReason;

private:
    bool accessibility_ = false;
    int accessibilityRequests_ = 0;
    bool screenCapture_ = false;
    int screenCaptureRequests_ = 0;
};

}  // namespace orvo::sim
