/*
 * Runs a scripted screen capture in which each started stream has its own worker thread fed by a
 * command queue. The test's calls pick the newest capturing stream and queue a command in its
 * StreamState; the worker takes commands in order and calls the stream's handlers on its own
 * thread. SimStream is the owner's handle to that state, while SimScreenCapture keeps a second
 * reference, so the records outlive the handle. The state's mutex guards what both threads touch
 * and is never held while a handler runs. Start results and content answers go through the run
 * loop instead.
 */
#include "platform/sim/SimScreenCapture.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

namespace orvo::sim {

namespace {

struct FramesCommand {
    int count = 0;
};
struct SampleCommand {
    CaptureOutputType type = CaptureOutputType::screen;
    bool withFrame = false;
};
struct StopCommand {
    CaptureError error;
};
using Command = std::variant<FramesCommand, SampleCommand, StopCommand>;

}  // namespace

// Filter, configuration, queue label, handlers and followsRegions are read without the lock, so
// they must be set before the worker starts and not change afterwards.
struct SimScreenCapture::StreamState {
    // Fixed at creation, read by both threads.
    ContentFilter filter;
    StreamConfiguration configuration;
    std::string queueLabel;
    CaptureHandlers handlers;
    bool followsRegions = true;

    // The loop's thread only.
    std::thread worker;

    // Shared with the worker.
    mutable std::mutex mutex;
    std::condition_variable wake;  // commands or quit for the worker
    std::condition_variable idle;  // the worker has nothing left to do
    std::deque<Command> commands;
    // Set while a command runs. The queue is already empty during the last command, so an empty
    // queue alone doesn't mean the worker is done.
    bool busy = false;
    bool quit = false;
    bool startRequested = false;
    bool capturing = false;
    std::optional<PixelRect> region;  // the part of the picture frames hold, clipped; none: all
    std::vector<std::optional<PixelRect>> regionRequests;
    int framesMade = 0;
    std::vector<const Image*> frames;
    std::optional<std::thread::id> lastThread;

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            // The predicate also covers a command queued before the worker first waits, whose
            // wake-up would otherwise be lost.
            wake.wait(lock, [this] { return quit || !commands.empty(); });
            // Quit wins over queued commands: those not yet begun are dropped, but a command
            // already running, such as a whole batch of frames, is finished first.
            if (quit) break;
            Command command = std::move(commands.front());
            commands.pop_front();
            busy = true;
            // Handlers may call back into the stream, for example to set a region, which takes
            // this same mutex; it isn't recursive.
            lock.unlock();
            const bool ends = run(command);
            lock.lock();
            busy = false;
            if (ends) {
                capturing = false;
                break;
            }
            if (commands.empty()) idle.notify_all();
        }
        // Nothing will take the leftovers once the loop has ended, so they are cleared to let
        // waitForWorkers see an idle stream.
        commands.clear();
        busy = false;
        idle.notify_all();
    }

    // Runs on the worker, without the lock; true when the stream ends.
    bool run(const Command& command) {
        if (auto* batch = std::get_if<FramesCommand>(&command)) {
            for (int i = 0; i < batch->count; ++i) deliver(CaptureOutputType::screen, true);
            return false;
        }
        if (auto* sample = std::get_if<SampleCommand>(&command)) {
            deliver(sample->type, sample->withFrame);
            return false;
        }
        noteThread();
        if (handlers.onStopped) handlers.onStopped(std::get<StopCommand>(command).error);
        return true;
    }

    // The region is read when the frame is made, not when it was queued, so two quick region
    // changes can give two frames that both show the second region. Without a frame the sample
    // carries neither picture nor region.
    void deliver(CaptureOutputType type, bool withFrame) {
        CaptureSample sample{type, nullptr, std::nullopt};
        if (withFrame) {
            std::lock_guard lock(mutex);
            sample.region = region;
            auto image =
                std::make_shared<Image>(region ? Image::blank(region->width, region->height)
                                               : Image::blank(configuration.width, configuration.height));
            const auto number = static_cast<std::uint32_t>(++framesMade);
            // The number's four bytes go over the start of the pixel data in the machine's byte
            // order; an empty picture has no room for them.
            if (!image->empty()) std::memcpy(image->pixels.data(), &number, sizeof number);
            // A bare address that owns nothing: the picture lives only as long as the receivers of
            // the sample keep it, so this pointer must not be followed.
            frames.push_back(image.get());
            sample.frame = std::move(image);
        }
        noteThread();
        if (handlers.onSample) handlers.onSample(std::move(sample));
    }

    void noteThread() {
        std::lock_guard lock(mutex);
        lastThread = std::this_thread::get_id();
    }

    void begin() {
        {
            // Capturing is set before the thread exists, so commands sent right after the start
            // are accepted and wait in the queue.
            std::lock_guard lock(mutex);
            capturing = true;
        }
        worker = std::thread([this] { work(); });
    }

    // Blocks until the worker has left its loop, so no handler runs after it returns. A repeated
    // call, or one on a stream that never started, finds nothing to join.
    void end() {
        {
            std::lock_guard lock(mutex);
            quit = true;
            capturing = false;
        }
        wake.notify_all();
        if (worker.joinable()) worker.join();
    }

    // As a real stream: the request clipped to the picture (one wholly off it asks for all of
    // it), and a frame of a changed part at once.
    void setRegion(std::optional<PixelRect> requested) {
        {
            std::lock_guard lock(mutex);
            regionRequests.push_back(requested);
            if (!followsRegions) return;
            std::optional<PixelRect> clipped;
            if (requested) {
                const int x0 = std::max(requested->x, 0), y0 = std::max(requested->y, 0);
                const int x1 = std::min(requested->x + requested->width, configuration.width);
                const int y1 = std::min(requested->y + requested->height, configuration.height);
                // With a 100 by 80 picture, a request at (-10, 20) of 50 by 100 becomes (0, 20) of
                // 40 by 60. One at (120, 0) of 10 by 10 gives x0 = 120 and x1 = 100, so the whole
                // picture is used.
                clipped = x1 > x0 && y1 > y0 ? PixelRect{x0, y0, x1 - x0, y1 - y0}
                                             : PixelRect{0, 0, configuration.width, configuration.height};
            }
            // Compared after clipping, so two different requests with the same visible part bring
            // no second frame. No region and a region covering the whole picture do count as
            // different.
            if (clipped == region) return;
            region = clipped;
            // Before the start the region is only remembered; later frames use it.
            if (!capturing) return;
            commands.push_back(FramesCommand{1});
        }
        wake.notify_all();
    }

    bool send(Command command) {
        {
            std::lock_guard lock(mutex);
            // Checked again under the lock, because the stream may have ended since
            // newestCapturing released it.
            if (!capturing) return false;
            commands.push_back(std::move(command));
        }
        wake.notify_all();
        return true;
    }
};

class SimScreenCapture::SimStream : public CaptureStream {
public:
    SimStream(std::shared_ptr<StreamState> state, RunLoop& runLoop)
        : state_(std::move(state)), runLoop_(runLoop) {}
    ~SimStream() override { state_->end(); }

    void startCapture(std::function<void(std::optional<CaptureError>)> completion) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->startRequested = true;
        }
        // The error is copied now, and the shared state keeps the posted work valid even if the
        // stream is destroyed before the loop turns. In that case the completion isn't called.
        runLoop_.post([state = state_, error = failure, completion = std::move(completion)] {
            {
                std::lock_guard lock(state->mutex);
                // The owner stopped or dropped the stream before it got going.
                if (state->quit) return;
            }
            if (!error) state->begin();
            if (completion) completion(error);
        });
    }
    void stopCapture() override { state_->end(); }
    void setRegionOfInterest(std::optional<PixelRect> region) override { state_->setRegion(region); }

    std::optional<CaptureError> failure;

private:
    std::shared_ptr<StreamState> state_;
    RunLoop& runLoop_;
};

void SimScreenCapture::shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                        std::function<void(ShareableContentResult)> completion) {
    contentRequests_.push_back({excludingDesktopWindows, onScreenWindowsOnly});
    ShareableContentResult result = content;
    // The answer is fixed at the time of the call; changing the script before the loop turns
    // affects only later requests. An error takes precedence over the content.
    if (contentError) result = *contentError;
    runLoop_.post([result = std::move(result), completion = std::move(completion)] {
        if (completion) completion(result);
    });
}

CaptureStreamResult SimScreenCapture::makeStream(const ContentFilter& filter,
                                                 const StreamConfiguration& configuration,
                                                 CaptureHandlers handlers, const std::string& queueLabel) {
    // A refused stream is not recorded, so streams() doesn't list it.
    if (outputError) return *outputError;
    auto state = std::make_shared<StreamState>();
    state->filter = filter;
    state->configuration = configuration;
    state->queueLabel = queueLabel;
    state->handlers = std::move(handlers);
    state->followsRegions = followsRegions;
    streams_.push_back(state);
    auto stream = std::make_unique<SimStream>(std::move(state), runLoop_);
    // Taken when the stream is made, so setting startError later leaves existing streams alone.
    stream->failure = startError;
    return std::unique_ptr<CaptureStream>(std::move(stream));
}

std::vector<SimScreenCapture::StreamInfo> SimScreenCapture::streams() const {
    std::vector<StreamInfo> infos;
    for (const auto& state : streams_) {
        std::lock_guard lock(state->mutex);
        infos.push_back({state->filter, state->configuration, state->queueLabel, state->startRequested,
                         state->capturing, state->region, state->regionRequests});
    }
    return infos;
}

std::size_t SimScreenCapture::capturingCount() const {
    std::size_t count = 0;
    for (const auto& info : streams()) count += info.capturing ? 1 : 0;
    return count;
}

std::shared_ptr<SimScreenCapture::StreamState> SimScreenCapture::newestCapturing() const {
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        std::lock_guard lock((*it)->mutex);
        if ((*it)->capturing) return *it;
    }
    return nullptr;
}

bool SimScreenCapture::produceFrames(int count) {
    auto state = newestCapturing();
    // True means the command was queued, not that the frames have been delivered.
    return state && state->send(FramesCommand{count});
}

bool SimScreenCapture::produceSample(CaptureOutputType type, bool withFrame) {
    auto state = newestCapturing();
    return state && state->send(SampleCommand{type, withFrame});
}

bool SimScreenCapture::stopWithError(CaptureError error) {
    auto state = newestCapturing();
    return state && state->send(StopCommand{std::move(error)});
}

bool SimScreenCapture::waitForWorkers(std::chrono::milliseconds limit) {
    // One deadline covers all streams: if the first takes 4 of 10 seconds, the others share the
    // remaining 6.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& state : streams_) {
        std::unique_lock lock(state->mutex);
        if (!state->idle.wait_until(lock, deadline,
                                    [&] { return state->commands.empty() && !state->busy; })) {
            return false;
        }
    }
    return true;
}

// Grouped by stream in the order the streams were made, and in order of making within each stream.
std::vector<const Image*> SimScreenCapture::producedFrames() const {
    std::vector<const Image*> all;
    for (const auto& state : streams_) {
        std::lock_guard lock(state->mutex);
        all.insert(all.end(), state->frames.begin(), state->frames.end());
    }
    return all;
}

std::optional<std::thread::id> SimScreenCapture::lastWorkerThread() const {
    std::optional<std::thread::id> last;
    for (const auto& state : streams_) {
        std::lock_guard lock(state->mutex);
        if (state->lastThread) last = state->lastThread;
    }
    return last;
}

}  // namespace orvo::sim
