#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/ScreenCapture.h"

namespace orvo::sim {

// Screen capture from a script. Answers and start results arrive through RunLoop::post, so they
// run when the test turns the loop. A started stream runs a real worker thread that makes frames
// and hands samples to the stream's handlers when the test asks for them; the test then waits for
// the workers (waitForWorkers) and turns the loop to see what they posted.
class SimScreenCapture : public ScreenCapture {
public:
    explicit SimScreenCapture(RunLoop& runLoop) : runLoop_(runLoop) {}
    SimScreenCapture(const SimScreenCapture&) = delete;
    SimScreenCapture& operator=(const SimScreenCapture&) = delete;

    void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                          std::function<void(ShareableContentResult)> completion) override;
    CaptureStreamResult makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   CaptureHandlers handlers, const std::string& queueLabel) override;

    // The script: what shareableContent answers, and the errors that make the steps fail.
    ShareableContent content;
    std::optional<CaptureError> contentError;  // shareableContent fails
    std::optional<CaptureError> outputError;   // makeStream refuses the output
    std::optional<CaptureError> startError;    // startCapture fails
    // False: streams made from now on note the regions asked for but keep sending whole pictures,
    // as a backend that cannot capture a part.
    bool followsRegions = true;

    struct ContentRequest {
        bool excludingDesktopWindows = false;
        bool onScreenWindowsOnly = false;
        bool operator==(const ContentRequest&) const = default;
    };
    const std::vector<ContentRequest>& contentRequests() const { return contentRequests_; }

    struct StreamInfo {
        ContentFilter filter;
        StreamConfiguration configuration;
        std::string queueLabel;
        bool startRequested = false;
        bool capturing = false;  // started and not stopped by its owner or the system
        // The part of the picture its frames hold (the owner's region clipped), none for all of it;
        // and every region the owner asked for, oldest first.
        std::optional<PixelRect> region;
        std::vector<std::optional<PixelRect>> regionRequests;
    };
    // Every stream made, oldest first.
    std::vector<StreamInfo> streams() const;
    std::size_t capturingCount() const;

    // Ask the worker of the newest capturing stream for samples; false when no stream captures.
    // Frames have the configured size, or the region's once the owner set one; the first pixel
    // holds the number of the frame (from 1). A changed region brings a frame by itself, as the
    // contract says: wait for the workers before looking.
    bool produceFrames(int count);
    bool produceSample(CaptureOutputType type, bool withFrame);
    // The system ends the newest capturing stream: its worker reports the error and stops.
    bool stopWithError(CaptureError error);

    // Waits, in real time but at most `limit`, until every worker has handed over all it was
    // asked for. False when a worker did not finish in time.
    bool waitForWorkers(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The frames the workers made, oldest first (addresses only, so the pixels are not kept).
    std::vector<const Image*> producedFrames() const;
    // The thread that handed over the most recent sample.
    std::optional<std::thread::id> lastWorkerThread() const;

private:
    struct StreamState;
    class SimStream;

    std::shared_ptr<StreamState> newestCapturing() const;

    RunLoop& runLoop_;
    std::vector<ContentRequest> contentRequests_;
    std::vector<std::shared_ptr<StreamState>> streams_;
};

}  // namespace orvo::sim
