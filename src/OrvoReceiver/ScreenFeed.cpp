/*
 * Keeps at most one running capture stream for a display and passes its frames to the owner on the
 * run loop. A start takes three asynchronous steps: start() asks for the shareable content,
 * contentArrived() makes a stream for the matching display, and captureStarted() adopts it as
 * stream_ or stops it. Each start takes a number from attempt_, and a completion with an older
 * number neither sets stream_ nor reports a failure. Callbacks hold a weak pointer to alive_ and
 * do nothing once the feed is gone. updateRegion() runs at each start and lens move and tells the
 * streams which part of the screen to deliver.
 */
#include "OrvoReceiver/ScreenFeed.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>
#include <variant>

namespace orvo {

namespace {

// Points × scale as whole pixels, truncated; sizes that are not positive numbers give 0.
int pixels(double points, double scale) {
    const double value = points * scale;
    // Written as a negation so that NaN, which fails every comparison, also ends up here.
    if (!(value > 0)) return 0;
    // Converting a double beyond int's range is undefined behaviour, so infinity and huge products
    // stop at INT_MAX.
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(value);
}

}  // namespace

ScreenFeed::ScreenFeed(ScreenCapture& capture, RunLoop& runLoop) : capture_(capture), runLoop_(runLoop) {}

ScreenFeed::~ScreenFeed() {
    // Nothing posted from now on reaches this object; the streams stop with their owners below.
    alive_.reset();
}

StreamConfiguration ScreenFeed::configuration(Size pointSize, double scale) {
    StreamConfiguration configuration;
    configuration.width = pixels(pointSize.width, scale);
    configuration.height = pixels(pointSize.height, scale);
    configuration.minimumFrameIntervalValue = 1;
    configuration.minimumFrameIntervalTimescale = 60;
    configuration.pixelFormat = pixelFormatBGRA;
    configuration.showsCursor = false;
    configuration.queueDepth = 3;
    return configuration;
}

CaptureError ScreenFeed::displayNotFound() {
    return CaptureError{std::string(errorDomain), displayNotFoundCode, std::string(displayNotFoundText)};
}

void ScreenFeed::openSystemSettings(Workspace& workspace) {
    workspace.openURL(screenCaptureSettingsURL);
}

void ScreenFeed::start(std::uint32_t displayID, Size pointSize, double scale,
                       std::int64_t excludingWindowNumber) {
    if (wanted_) return;
    wanted_ = true;
    starting_ = true;
    const StreamConfiguration planned = configuration(pointSize, scale);
    picture_ = {0, 0, planned.width, planned.height};
    scale_ = scale;
    // A region left from an earlier start is in that start's pixels. It has to go before
    // updateRegion(), which would otherwise keep it if the lens still fitted inside.
    region_.reset();
    updateRegion();
    // Counted up per start, not per stop: after start, stop, start, the first completion carries 1
    // while attempt_ is 2, so its stream is stopped and the second start goes on undisturbed.
    const std::uint64_t attempt = ++attempt_;
    capture_.shareableContent(
        /*excludingDesktopWindows=*/false, /*onScreenWindowsOnly=*/true,
        [this, alive = std::weak_ptr<const char>(alive_), attempt, displayID, pointSize, scale,
         excludingWindowNumber](ShareableContentResult result) {
            if (!alive.lock()) return;
            contentArrived(attempt, std::move(result), displayID, pointSize, scale, excludingWindowNumber);
        });
}

// Runs to the end even if stop() was called meanwhile; captureStarted() then finds wanted_ false
// and stops the stream. Each failure on the way goes through startFailed(), which drops those of
// overtaken starts.
void ScreenFeed::contentArrived(std::uint64_t attempt, ShareableContentResult result, std::uint32_t displayID,
                                Size pointSize, double scale, std::int64_t excludingWindowNumber) {
    if (const auto* error = std::get_if<CaptureError>(&result)) {
        startFailed(attempt, *error);
        return;
    }
    const auto& content = std::get<ShareableContent>(result);
    const auto display = std::find_if(content.displays.begin(), content.displays.end(),
                                      [&](const ShareableDisplay& d) { return d.displayID == displayID; });
    if (display == content.displays.end()) {
        startFailed(attempt, displayNotFound());
        return;
    }
    ContentFilter filter{*display, {}};
    // Compared as 64-bit numbers: a window number beyond 32 bits simply matches no window.
    std::copy_if(content.windows.begin(), content.windows.end(), std::back_inserter(filter.excludingWindows),
                 [&](const ShareableWindow& w) {
                     return static_cast<std::int64_t>(w.windowID) == excludingWindowNumber;
                 });

    auto made = capture_.makeStream(filter, configuration(pointSize, scale), handlers(attempt),
                                    std::string(queueLabel));
    if (const auto* error = std::get_if<CaptureError>(&made)) {
        startFailed(attempt, *error);
        return;
    }
    // Stored before startCapture(), because the completion looks the stream up by its attempt and
    // updateRegion() reaches it here while it is starting.
    CaptureStream& stream =
        *(startingStreams_[attempt] = std::move(std::get<std::unique_ptr<CaptureStream>>(made)));
    // Asked before it starts, so that the first frame already holds only the lens's part.
    if (region_) stream.setRegionOfInterest(region_);
    stream.startCapture(
        [this, alive = std::weak_ptr<const char>(alive_), attempt](std::optional<CaptureError> error) {
            if (!alive.lock()) return;
            // Extracting moves ownership out of the map, so the stream is held either here or
            // there, never in both. An empty node means that this attempt's stream was already
            // taken.
            auto node = startingStreams_.extract(attempt);
            if (node.empty()) return;
            captureStarted(attempt, std::move(node.mapped()), std::move(error));
        });
}

void ScreenFeed::captureStarted(std::uint64_t attempt, std::unique_ptr<CaptureStream> stream,
                                std::optional<CaptureError> error) {
    // Checked before the attempt number: a stream that failed to start needs no stopCapture() and
    // is simply destroyed when this returns.
    if (error) {
        startFailed(attempt, *error);
        return;
    }
    if (attempt != attempt_) {
        // A newer start took over while this one was under way: this stream is nobody's.
        stream->stopCapture();
        return;
    }
    // Reached by the latest attempt only, so an overtaken completion cannot clear the flag while
    // the newer start is still under way. After a stop() the flag stays set until this point.
    starting_ = false;
    if (wanted_) {
        stream_ = std::move(stream);
    } else {
        // Stopped while starting.
        stream->stopCapture();
    }
}

// The flags are settled before onProblem runs, so an owner that asks the feed from inside the
// callback sees it as failed and no longer wanted.
void ScreenFeed::startFailed(std::uint64_t attempt, const CaptureError& error) {
    // An overtaken start no longer speaks for the feed.
    if (attempt != attempt_) return;
    starting_ = false;
    wanted_ = false;
    failed_ = true;
    if (onProblem) onProblem(error.localizedDescription);
}

CaptureHandlers ScreenFeed::handlers(std::uint64_t attempt) {
    // These run on the capture worker: they only pick the picture out of the sample and post.
    CaptureHandlers handlers;
    // The run loop is captured by its own reference, not reached through `this`, because the
    // worker may call after the feed is destroyed. The feed itself is touched only in the posted
    // work, after the alive check.
    handlers.onSample = [&runLoop = runLoop_, alive = std::weak_ptr<const char>(alive_),
                         this](CaptureSample sample) {
        if (sample.type != CaptureOutputType::screen || !sample.frame) return;
        runLoop.post([alive, this, frame = std::move(sample.frame), region = sample.region]() mutable {
            if (alive.lock()) frameArrived(std::move(frame), region);
        });
    };
    handlers.onStopped = [&runLoop = runLoop_, alive = std::weak_ptr<const char>(alive_), this,
                          attempt](CaptureError error) {
        runLoop.post([alive, this, attempt, error = std::move(error)] {
            if (alive.lock()) streamStopped(attempt, error);
        });
    };
    return handlers;
}

// Uses the region that travelled with the sample, not region_, which may have moved on since the
// frame was captured. With a 1920 × 1080 picture, a region of {960, 540, 480, 270} becomes {0.5,
// 0.5, 0.25, 0.25}. Without a region, or with an empty picture, the part is the whole screen.
void ScreenFeed::frameArrived(std::shared_ptr<const Image> frame, std::optional<PixelRect> region) {
    if (!wanted_ || !onFrame) return;
    Rect part{0, 0, 1, 1};
    if (region && picture_.width > 0 && picture_.height > 0) {
        const double w = picture_.width, h = picture_.height;
        part = {region->x / w, region->y / h, region->width / w, region->height / h};
    }
    onFrame(std::move(frame), part);
}

// The lens is remembered even while no stream is wanted, so the next start() can compute a region
// before its stream exists.
void ScreenFeed::follow(const Rect& lensSource) {
    lensSource_ = lensSource;
    if (wanted_) updateRegion();
}

// Works in two rings around the lens: the region asked for has the full margin, and a new one is
// asked for only when the lens with half the margin no longer fits inside. At scale 2, a lens
// {400, 300, 100, 100} on a 3840 × 2160 picture covers pixels 800–1000 by 600–800, so side is 200
// and margin 400. The region becomes {399, 199, 1002, 1002}, and the lens can move 200 pixels in
// any direction before the next request.
void ScreenFeed::updateRegion() {
    if (!lensSource_ || picture_.width <= 0 || picture_.height <= 0) return;
    const Rect& need = *lensSource_;
    // Edges are rounded outwards, so a pixel that the lens covers only in part is still included.
    const double x0 = std::floor(need.x * scale_), y0 = std::floor(need.y * scale_);
    const double x1 = std::ceil((need.x + need.width) * scale_),
                 y1 = std::ceil((need.y + need.height) * scale_);
    const double side = std::max(x1 - x0, y1 - y0);
    // Far off the screen, or not a number: nothing of the screen to show.
    const double limit = 4.0 * std::max(picture_.width, picture_.height);
    if (!(x0 > -limit && y0 > -limit && x1 < limit && y1 < limit && side >= 0)) return;
    const double margin = std::ceil(side * regionMargin);
    // One pixel more each way absorbs the rounding between points and the truncated pixel size.
    auto around = [&](double grow) {
        const int ax = int(std::max(x0 - grow - 1, 0.0)), ay = int(std::max(y0 - grow - 1, 0.0));
        const int bx = int(std::min(x1 + grow + 1, double(picture_.width)));
        const int by = int(std::min(y1 + grow + 1, double(picture_.height)));
        return PixelRect{ax, ay, std::max(bx - ax, 0), std::max(by - ay, 0)};
    };
    const PixelRect wanted = around(std::floor(margin / 2));
    // The lens lies off the screen even with half the margin around it; the previous region stays
    // in force.
    if (wanted.width == 0 || wanted.height == 0) return;
    // A lens that shrinks also passes this test, so the larger region is kept.
    if (region_ && wanted.x >= region_->x && wanted.y >= region_->y &&
        wanted.x + wanted.width <= region_->x + region_->width &&
        wanted.y + wanted.height <= region_->y + region_->height)
        return;
    region_ = around(margin);
    if (stream_) stream_->setRegionOfInterest(region_);
    // A starting stream got its region before startCapture(); without this it would begin running
    // with an outdated one if the lens moved in between.
    for (auto& [attempt, stream] : startingStreams_) stream->setRegionOfInterest(region_);
}

void ScreenFeed::streamStopped(std::uint64_t attempt, const CaptureError& error) {
    // A stream this feed already let go (stopped, failed or overtaken) has nothing to report.
    if (attempt != attempt_ || !wanted_) return;
    stream_.reset();
    wanted_ = false;
    failed_ = true;
    if (onProblem) onProblem(error.localizedDescription);
}

// Leaves a stream that is still starting in startingStreams_, where its completion finds wanted_
// false and stops it. lensSource_ is kept, so the next start() follows the same lens.
void ScreenFeed::stop() {
    wanted_ = false;
    failed_ = false;
    region_.reset();
    if (stream_) {
        stream_->stopCapture();
        stream_.reset();
    }
}

bool ScreenFeed::startIfNeeded(const Permissions& permissions, const std::vector<ScreenRecord>& screens,
                               const Rect& overlayFrame, std::int64_t overlayWindowNumber) {
    // Returning false here or below leaves failed_ alone, so a permission granted or a screen
    // attached later is picked up by the next call.
    if (wanted_ || failed_ || !permissions.screenCaptureAllowed()) return false;
    const auto screen = std::find_if(screens.begin(), screens.end(),
                                     [&](const ScreenRecord& s) { return s.frame == overlayFrame; });
    if (screen == screens.end() || !screen->displayNumber) return false;
    start(*screen->displayNumber, {overlayFrame.width, overlayFrame.height}, screen->scale,
          overlayWindowNumber);
    return true;
}

}  // namespace orvo
