#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Geometry.h"
#include "platform/Image.h"

namespace orvo {

// Why the system refused something, as it describes it to the user.
struct CaptureError {
    std::string domain;
    int code = 0;
    std::string localizedDescription;
    bool operator==(const CaptureError&) const = default;
};

// A display that may be captured.
struct ShareableDisplay {
    std::uint32_t displayID = 0;  // the number ScreenRecord::displayNumber gives
    bool operator==(const ShareableDisplay&) const = default;
};

// A window that may be captured or left out of a capture.
struct ShareableWindow {
    std::uint32_t windowID = 0;
    bool operator==(const ShareableWindow&) const = default;
};

struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;
    bool operator==(const ShareableContent&) const = default;
};

// What a stream shows: one display without some of its windows.
struct ContentFilter {
    ShareableDisplay display;
    std::vector<ShareableWindow> excludingWindows;
    bool operator==(const ContentFilter&) const = default;
};

// 'BGRA': 32-bit pixels with blue in the lowest byte, the memory layout of Image.
inline constexpr std::uint32_t pixelFormatBGRA = 0x42475241;

struct StreamConfiguration {
    int width = 0;   // pixels
    int height = 0;  // pixels
    // Frames come at most once per value / timescale seconds.
    std::int64_t minimumFrameIntervalValue = 0;
    std::int32_t minimumFrameIntervalTimescale = 0;
    std::uint32_t pixelFormat = pixelFormatBGRA;
    bool showsCursor = true;
    int queueDepth = 8;  // frames the system may hold before it drops new ones
    bool operator==(const StreamConfiguration&) const = default;
};

enum class CaptureOutputType : std::uint8_t {
    screen,
    audio,
    microphone,
};

// One sample of a running stream. The frame is shared, never copied: whoever holds the pointer
// keeps the pixels alive, and the stream does not write into a frame once it has handed it out.
struct CaptureSample {
    CaptureOutputType type = CaptureOutputType::screen;
    std::shared_ptr<const Image> frame;  // absent when the sample carries no picture
    // The part of the stream's picture (the configured width × height pixels) that the frame
    // holds, pixel for pixel; absent when it holds the whole picture.
    std::optional<PixelRect> region;
};

// Called on the stream's own worker thread, never on the run loop's: an implementation may do no
// more there than hand work to RunLoop::post.
struct CaptureHandlers {
    std::function<void(CaptureSample)> onSample;
    // The system ended the stream (the display went away, permission was withdrawn, ...).
    std::function<void(CaptureError)> onStopped;
};

// A capture stream, created stopped.
class CaptureStream {
public:
    // Stops capturing; once it returns, no handler of the stream runs any more.
    virtual ~CaptureStream() = default;

    // Starts capturing; the completion runs later on the run loop's thread with none on success.
    // Handlers may run before the completion. The owner may destroy the stream inside the
    // completion.
    virtual void startCapture(std::function<void(std::optional<CaptureError>)> completion) = 0;
    // Stops capturing. Samples already handed to the handlers may still be in flight.
    virtual void stopCapture() = 0;
    // Asks for only a part of the picture, in its pixels; none asks for all of it again. Frames
    // composed after the stream has seen the request hold just that part, clipped to the picture,
    // and say so in CaptureSample::region; a changed part comes in a frame of its own soon after,
    // even while the screen is still. Any thread may call it, before or during capturing. A stream
    // that cannot capture a part ignores it and keeps sending whole pictures.
    virtual void setRegionOfInterest(std::optional<PixelRect> /*region*/) {}
};

using ShareableContentResult = std::variant<ShareableContent, CaptureError>;
using CaptureStreamResult = std::variant<std::unique_ptr<CaptureStream>, CaptureError>;

// Captures displays as a stream of frames.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // What can be captured now; the completion runs later on the run loop's thread.
    virtual void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                  std::function<void(ShareableContentResult)> completion) = 0;
    // A stream of the filtered display in the given configuration, delivering its samples and
    // its end to the handlers on a worker thread named queueLabel; an error when the system
    // refuses the stream output.
    virtual CaptureStreamResult makeStream(const ContentFilter& filter,
                                           const StreamConfiguration& configuration, CaptureHandlers handlers,
                                           const std::string& queueLabel) = 0;
};

}  // namespace orvo
