#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Geometry.h"
#include "platform/Image.h"

namespace orvo::desktop {

// One video stream read from a PipeWire node, on a thread of its own (a PipeWire thread loop named
// after the stream). Asks for shared-memory buffers only (memfd or mapped memory, no DMA-BUF: the
// receiver has no GPU path) in BGRx, BGRA, RGBx or RGBA, and hands each frame on as an Image
// (0xAARRGGBB words) of the buffer's picture area (its crop: a window's stream on mutter is a
// buffer of the monitor's size with the window somewhere inside), copied out of the buffer so the
// buffer goes back at once. Frames that carry no picture (a cursor-only update, an empty or
// corrupted chunk) are skipped.
class PipeWireStream {
public:
    struct Handlers {
        // Each new picture, on the stream's thread.
        std::function<void(std::shared_ptr<const Image>)> onFrame;
        // The stream cannot go on (the node went away, the remote failed), on the stream's thread;
        // said once, and nothing follows.
        std::function<void(const std::string&)> onEnded;
    };

    // Reads `node` over the remote `fd` (which this takes over, as from the ScreenCast portal's
    // OpenPipeWireRemote). Starts at once.
    PipeWireStream(int fd, std::uint32_t node, const std::string& name, Handlers handlers);
    // Stops the thread; once it returns, no handler runs any more. Not from a handler.
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Runs `work` on the stream's thread, after what is under way there; dropped once the stream
    // is destroyed. Any thread.
    void post(std::function<void()> work);
    // Off, buffers go back unread (no copy); on by default. Any thread.
    void setCopying(bool copying);

    // Why the stream could not be set up; none while it runs.
    const std::optional<std::string>& problem() const { return problem_; }

    // Pixels of a buffer in one of the four formats, as an opaque Image of the buffer's `crop`
    // (its picture area, all of it when none); none for a buffer too small for its size or a crop
    // outside it. Exposed for tests.
    enum class Format { bgrx, bgra, rgbx, rgba };
    static std::optional<Image> convert(const std::uint8_t* data, std::size_t size, int width, int height,
                                        int stride, Format format,
                                        std::optional<PixelRect> crop = std::nullopt);

    struct State;

private:
    std::unique_ptr<State> state_;
    std::optional<std::string> problem_;
};

}  // namespace orvo::desktop
