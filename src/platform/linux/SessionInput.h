#pragma once

#include <string>

#include "platform/EventPoster.h"

namespace orvo::desktop {

// Synthetic keys and pointer input as one kind of desktop session delivers them (XTest on X11,
// the wlroots virtual devices, the RemoteDesktop portal). Besides posting, a backend says whether
// it can deliver now and why not, and can ask the user again where the desktop asks at all; the
// platform's permissions are read from it, so nothing above the platform learns which one runs.
class SessionInput : public EventPoster {
public:
    // Whether keys and pointer events posted now reach the program in front.
    virtual bool ready() const = 0;
    // Asks the desktop (and so the user) for the right to send input again, after a refusal or a
    // closed session; returns at once, a grant shows in later reads of ready(). Nothing where the
    // desktop asks nothing.
    virtual void requestAccess() = 0;
    // Why input cannot be delivered now, for the user and for `orvo --diagnose` (no portal, the
    // user refused, the session was closed...); empty while ready.
    virtual std::string problem() const = 0;
    // Which mechanism delivers the input, as `orvo --diagnose` names it ("XTest", "portal
    // RemoteDesktop", ...).
    virtual std::string backendName() const = 0;
};

}  // namespace orvo::desktop
