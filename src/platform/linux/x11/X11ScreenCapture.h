#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/RunLoop.h"
#include "platform/ScreenCapture.h"
#include "platform/linux/x11/X11Shape.h"

namespace orvo::desktop {

// Why this display cannot give the magnifier a picture without the overlay in it: the extensions
// this capture needs (Composite 0.2 or later, RENDER, DAMAGE, XFixes 2) that it lacks, as a text
// for the user; none when it can capture. The answer is kept per display: a server does not gain
// or lose extensions while it runs.
std::optional<std::string> captureMissing(_XDisplay* display);

// Composes what a region of the screen shows from the windows' own pixmaps (Composite), leaving
// some top-level windows and everything stacked above them out: the picture under the overlay,
// never the overlay itself. Windows are redirected automatically for as long as this lives, so
// their pixmaps exist whether or not a compositing manager runs. It knows what changed from
// DAMAGE on every window it composes and from the root window's structure events, and reads the
// pixels through a shared-memory segment (MIT-SHM) when the server offers one.
//
// It has an XCB connection of its own, so it can run on any one thread; every server resource it
// makes (pixmaps, pictures, damage objects, the shm segment) goes with that connection.
class X11ScreenComposer {
public:
    // Connects to `displayName` ("" for $DISPLAY) to compose `area`. `excludedWindows` are left out
    // with whatever is above them; a window inside another one stands for its top-level ancestor.
    X11ScreenComposer(const std::string& displayName, PixelRect area,
                      const std::vector<std::uint32_t>& excludedWindows);
    ~X11ScreenComposer();
    X11ScreenComposer(const X11ScreenComposer&) = delete;
    X11ScreenComposer& operator=(const X11ScreenComposer&) = delete;

    // Why it cannot compose (set up failed, or the connection broke); none while it works.
    std::optional<CaptureError> error() const;
    // The connection's file descriptor, readable when events wait.
    int fileDescriptor() const;
    // Reads every event that has arrived and calls `changed` with each part of the area (in area
    // coordinates) that may show something else now.
    void takeChanges(const std::function<void(PixelRect)>& changed);
    // Composes `part` (area coordinates) into `image` at the same place; false when the
    // connection failed. `image` has the area's size.
    bool compose(PixelRect part, Image& image);
    // The same into an image that holds only `imagePart` of the area (and has its size); what of
    // `part` lies outside it is left out.
    bool compose(PixelRect part, Image& image, PixelRect imagePart);
    // Whether pixels come through shared memory.
    bool usesSharedMemory() const;
    PixelRect area() const;

    static constexpr const char* errorDomain = "app.orvo.desktop.capture";
    enum ErrorCode { noDisplay = 1, missingExtension = 2, overlayNotExcludable = 3, connectionLost = 4 };

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Screen capture on X11: each stream runs a worker thread with its own X11ScreenComposer. Frames
// are whole screens at the stream's pixel size, or only the region of interest once one is set
// (the lens's surroundings: composing and reading a 4K screen for every frame of a video would
// cost far more than the lens shows). Only what changed inside the region is composed again: the
// stream keeps a few frame buffers (as many as the configuration's queue depth) and brings the one
// it fills next up to date by the parts that changed since that buffer was last handed out; a new
// region makes every buffer wholly out of date and brings a frame of its own. A still screen costs
// nothing after the first frame, and changes outside the region cost nothing but their events. A
// buffer is reused only once the receiver has let go of every reference to the frame it carried.
class X11ScreenCapture : public ScreenCapture {
public:
    // The pixel rectangle of a display number (ScreenRecord::displayNumber); none when unknown.
    using DisplayArea = std::function<std::optional<PixelRect>(std::uint32_t displayID)>;
    // The windows that could be captured or left out: the viewable top-level windows.
    using DisplayNumbers = std::function<std::vector<std::uint32_t>()>;

    // Captures `displayName` ("" for $DISPLAY). By default, the displays are Qt's screens.
    X11ScreenCapture(RunLoop& runLoop, std::string displayName, DisplayArea area = {},
                     DisplayNumbers displays = {});
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                          std::function<void(ShareableContentResult)> completion) override;
    CaptureStreamResult makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   CaptureHandlers handlers, const std::string& queueLabel) override;

private:
    RunLoop& runLoop_;
    std::string displayName_;
    DisplayArea area_;
    DisplayNumbers displays_;
    Lifetime lifetime_;
};

}  // namespace orvo::desktop
