#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/ScreenCapture.h"

namespace orvo::desktop {

class WaylandConnection;
class LayerShellOverlaySurface;

// The magnifier's picture on wlroots compositors: a still of the overlay's output through
// zwlr_screencopy_manager_v1, into shared memory. An output capture cannot leave the overlay out,
// so the overlay shows nothing while the still is taken (a frame or two) and is shown again at
// once; a live stream would make the lens flicker and show itself. A still is taken when a stream
// starts (the lens appears) and again a little after each slide key the receiver sends, when the
// presentation has turned its slide. Frames reach the handlers on the stream's own thread, as the
// contract says.
class WlrScreencopyCapture : public ScreenCapture {
public:
    // The displays the logic names are Qt's screens (display number = index + 1), found among
    // the compositor's outputs by their place. All three outlive this object.
    WlrScreencopyCapture(RunLoop& runLoop, WaylandConnection& connection, LayerShellOverlaySurface& overlay);
    ~WlrScreencopyCapture() override;
    WlrScreencopyCapture(const WlrScreencopyCapture&) = delete;
    WlrScreencopyCapture& operator=(const WlrScreencopyCapture&) = delete;

    void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                          std::function<void(ShareableContentResult)> completion) override;
    CaptureStreamResult makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   CaptureHandlers handlers, const std::string& queueLabel) override;

    // The receiver sent a slide key: running streams take a new still once the slide has turned.
    void slideKeySent();
    // How long after a slide key the still is taken.
    static constexpr double slideTurnSeconds = 0.4;

    class Stream;

private:
    RunLoop& runLoop_;
    WaylandConnection& connection_;
    LayerShellOverlaySurface& overlay_;
    std::vector<Stream*> streams_;
    std::shared_ptr<const char> alive_ = std::make_shared<const char>();
    friend class Stream;
};

}  // namespace orvo::desktop
