#pragma once

#include <cstdint>
#include <string>

namespace orvo {

// What the user is asked before this process may post input, so the windows can say what to do.
enum class InputGrant : std::uint8_t {
    settingsSwitch,  // a switch the user turns on for this program in the system's settings
    none,            // nothing to grant: the desktop takes synthetic input from any program
    sessionDialog,   // the desktop asks in a dialog when the receiver starts (or once, where it remembers)
};

// What the user is asked before the magnifier may see the screen.
enum class CaptureGrant : std::uint8_t {
    settingsSwitch,  // a switch the user turns on for this program in the system's settings
    windowChoice,    // the desktop's share dialog, where the user picks the presentation's window
};

// The user's grants that the system checks before letting this process act on other programs.
// Read afresh on every call: the user may grant or withdraw them at any moment.
class Permissions {
public:
    virtual ~Permissions() = default;

    virtual InputGrant inputGrant() const { return InputGrant::settingsSwitch; }
    // Why input cannot be posted now, as a text for the user (no portal, refused, the session was
    // closed...); empty while it can, or where the missing grant says it all.
    virtual std::string inputProblem() const { return {}; }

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
    // What the user should know about the magnifier's picture on this system, as a text for the
    // settings window (a still picture rather than a live one, say); empty where nothing is unusual.
    virtual std::string screenCaptureNote() const { return {}; }
    virtual CaptureGrant captureGrant() const { return CaptureGrant::settingsSwitch; }
};

}  // namespace orvo
