#pragma once

#include <string>

namespace orvo {

// The user's grants that the system checks before letting this process act on other programs.
// Read afresh on every call: the user may grant or withdraw them at any moment.
class Permissions {
public:
    virtual ~Permissions() = default;

    // Whether this process may post synthetic keys, clicks and cursor moves.
    virtual bool accessibilityTrusted() const = 0;
    // Asks the system to let the user grant it. Returns at once; a grant shows up in later reads.
    virtual void requestAccessibilityTrust() = 0;

    // Whether this process may capture the screen, asked without prompting the user.
    virtual bool screenCaptureAllowed() const = 0;
    // Asks the user to allow screen capture (the system prompts at most once); true when allowed.
    virtual bool requestScreenCaptureAccess() = 0;
    // Why screen capture cannot be allowed here whatever the user grants (the system lacks what
    // capturing needs), as a text for the user; empty where the user's grant is what is missing.
    virtual std::string screenCaptureUnavailableReason() const { return {}; }
};

}  // namespace orvo
