#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Geometry.h"
#include "platform/Image.h"
#include "platform/Permissions.h"
#include "platform/RunLoop.h"
#include "platform/ScreenCapture.h"
#include "platform/Screens.h"
#include "platform/Workspace.h"

namespace orvo {

// The live picture behind the magnifier: a capture stream of the display that carries the
// overlay, without the overlay's own window, at the screen's full pixel size. Once it follows the
// lens (follow()), it asks the stream for only the lens's surroundings, so a changing screen costs
// what the lens can show rather than the whole screen. Frames arrive on the capture worker, which
// only hands them to the run loop; everything else happens on the loop's thread. Frames are
// shared, never copied, on their way to the lens.
class ScreenFeed {
public:
    // A size in points.
    struct Size {
        double width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };

    static constexpr std::string_view queueLabel = "app.orvo.screenfeed";
    static constexpr std::string_view errorDomain = "Orvo";
    static constexpr int displayNotFoundCode = 1;
    static constexpr std::string_view displayNotFoundText = "화면을 찾지 못했습니다";
    static constexpr std::string_view screenCaptureSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

    ScreenFeed(ScreenCapture& capture, RunLoop& runLoop);
    ~ScreenFeed();
    ScreenFeed(const ScreenFeed&) = delete;
    ScreenFeed& operator=(const ScreenFeed&) = delete;

    // Each captured frame, on the loop's thread, while the feed is wanted, with the part of the
    // screen it shows in unit coordinates of the screen ({0, 0, 1, 1}: all of it).
    std::function<void(std::shared_ptr<const Image>, const Rect& part)> onFrame;
    // A failed start or a stream the system stopped, as the error's description.
    std::function<void(const std::string&)> onProblem;

    // Starts capturing the display unless the feed is already wanted. Returns at once; the
    // stream runs once the system has found the display and started capturing.
    void start(std::uint32_t displayID, Size pointSize, double scale, std::int64_t excludingWindowNumber);
    // No more frames; a running stream is stopped, one still starting stops as soon as it runs.
    void stop();

    // The part of the screen the lens shows now, in points from the screen's top-left corner (the
    // overlay's view coordinates). The feed asks the stream for that part with a margin of
    // regionMargin × its side all round, so that the next moves stay inside, and asks again only
    // once the lens comes closer than half the margin to the region's edge (the screen's own edges
    // aside), or outgrows it. The region is clipped to the screen. Until the first call, and from
    // streams that ignore regions, frames show the whole screen.
    void follow(const Rect& lensSource);
    static constexpr double regionMargin = 2;
    // The region asked of the stream, in its pixels; none while no stream is wanted or the feed
    // follows no lens.
    const std::optional<PixelRect>& regionOfInterest() const { return region_; }

    // The application's lazy start when the magnifier is shown: nothing when the feed is already
    // wanted, failed since the last forgetFailure() or stop(), screen capture is not allowed, or no
    // current screen has exactly the overlay's frame and a display number; otherwise start() on
    // that screen, leaving out the overlay's window. True when it called start().
    bool startIfNeeded(const Permissions& permissions, const std::vector<ScreenRecord>& screens,
                       const Rect& overlayFrame, std::int64_t overlayWindowNumber);

    // A failed start or a stream the system stopped keeps startIfNeeded() from trying again, so a
    // capture that cannot work is tried, and reported, once rather than at every magnifier move.
    // The owner lets it try again with this (at the end of pointing); stop() does too.
    bool failed() const { return failed_; }
    void forgetFailure() { failed_ = false; }

    // Opens the system's screen-capture permission settings.
    static void openSystemSettings(Workspace& workspace);

    // The stream settings for a screen: full pixel size (points × scale, truncated), at most 60
    // frames per second, BGRA pixels, no cursor, a queue of 3 frames.
    static StreamConfiguration configuration(Size pointSize, double scale);
    static CaptureError displayNotFound();

    // The running stream; none while idle or starting.
    const CaptureStream* stream() const { return stream_.get(); }
    // From a start request until the stream runs or the start failed.
    bool starting() const { return starting_; }
    // The owner wants frames; cleared by stop() and by failures.
    bool wanted() const { return wanted_; }

private:
    void contentArrived(std::uint64_t attempt, ShareableContentResult result, std::uint32_t displayID,
                        Size pointSize, double scale, std::int64_t excludingWindowNumber);
    void captureStarted(std::uint64_t attempt, std::unique_ptr<CaptureStream> stream,
                        std::optional<CaptureError> error);
    void startFailed(std::uint64_t attempt, const CaptureError& error);
    void frameArrived(std::shared_ptr<const Image> frame, std::optional<PixelRect> region);
    void updateRegion();
    void streamStopped(std::uint64_t attempt, const CaptureError& error);
    CaptureHandlers handlers(std::uint64_t attempt);

    ScreenCapture& capture_;
    RunLoop& runLoop_;
    std::unique_ptr<CaptureStream> stream_;
    // Streams made but not yet capturing, by start request. Kept here, not in their completions,
    // so that dropping the feed stops them too.
    std::map<std::uint64_t, std::unique_ptr<CaptureStream>> startingStreams_;
    bool starting_ = false;
    bool wanted_ = false;
    bool failed_ = false;
    // The stream's picture in pixels and the screen's scale, from the latest start.
    PixelRect picture_;
    double scale_ = 1;
    std::optional<Rect> lensSource_;
    std::optional<PixelRect> region_;
    // Numbers the start requests, so a start that was overtaken by a newer one, and a stream that
    // was let go, can no longer change the state.
    std::uint64_t attempt_ = 0;
    // Work handed to the run loop, by the platform or the capture worker, checks this first.
    std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');
};

}  // namespace orvo
