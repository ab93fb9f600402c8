#pragma once

namespace orvo {

// The running application as a whole.
class Application {
public:
    virtual ~Application() = default;

    // Brings this application to the front, even while another one is active, so that a
    // question it asks is seen.
    virtual void activateIgnoringOtherApps() = 0;
    // Ends the run loop and then the process. Returns to the caller; the loop stops afterwards.
    virtual void terminate() = 0;
};

}  // namespace orvo
