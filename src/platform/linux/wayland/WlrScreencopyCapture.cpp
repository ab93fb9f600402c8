/*
 * Takes single pictures of one screen from a wlroots compositor and hands them to a stream's
 * handlers on a separate thread. A still goes through a chain of steps: takeStill has the overlay
 * withheld, requestFrame asks for the output, bufferOffered answers with shared memory, and ready
 * turns the pixels into an Image, while fail ends the stream. Wayland events drive the later
 * steps, so capturing_ marks a still under way and again_ a request that came meanwhile. ready,
 * fail and stopCapture each give the overlay back. Streams register with their owner, which passes
 * slide keys on to them.
 */
#include "platform/linux/wayland/WlrScreencopyCapture.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/linux/wayland/LayerShellOverlaySurface.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace orvo::desktop {

namespace {

// The codes used with this domain are 1 for a stream that stopped, 2 for a compositor without
// screencopy and 3 for an unknown screen.
constexpr const char* errorDomain = "app.orvo.screencopy";
// wl_shm's little-endian formats that share Image's words (0xAARRGGBB) or swap red and blue.
constexpr std::uint32_t formatARGB = WL_SHM_FORMAT_ARGB8888, formatXRGB = WL_SHM_FORMAT_XRGB8888;
constexpr std::uint32_t formatABGR = WL_SHM_FORMAT_ABGR8888, formatXBGR = WL_SHM_FORMAT_XBGR8888;

// The handlers' own thread: they run there one after another, never on the run loop's.
class HandlerThread {
public:
    HandlerThread() : thread_([this] { run(); }) {}
    ~HandlerThread() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_one();
        // Waits for the work in hand and all that is queued, so a handler must not destroy its own
        // stream: the thread would be joining itself.
        thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
                // Tested on the queue and not on ending_, so work posted before the end is still
                // run.
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the mutex released, so a slow handler does not hold up post.
            work();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool ending_ = false;
    // Declared last because the thread starts in the constructor and uses the members above at
    // once.
    std::thread thread_;
};

// Display numbers start at 1: with two screens, 2 gives screens[1], while 0 and 3 give none.
std::optional<Rect> screenRect(std::uint32_t displayID) {
    if (!qGuiApp || displayID == 0) return std::nullopt;
    const auto screens = QGuiApplication::screens();
    if (qsizetype(displayID) > screens.size()) return std::nullopt;
    const QRect g = screens[qsizetype(displayID) - 1]->geometry();
    return Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

}  // namespace

class WlrScreencopyCapture::Stream : public CaptureStream {
public:
    Stream(WlrScreencopyCapture& owner, Rect screen, CaptureHandlers handlers)
        : owner_(owner), screen_(screen), handlers_(std::move(handlers)) {
        owner_.streams_.push_back(this);
    }
    ~Stream() override {
        stopCapture();
        // The owner keeps plain pointers, so the stream must leave the list before it is gone.
        std::erase(owner_.streams_, this);
        worker_.reset();  // handlers already queued run before it ends; none after
    }

    void startCapture(std::function<void(std::optional<CaptureError>)> completion) override {
        running_ = true;
        takeStill();
        // Reports only that the stream was started, and from the run loop, not from inside this
        // call. A still that fails later is told through onStopped.
        owner_.runLoop_.post([completion = std::move(completion), alive = std::weak_ptr<const char>(alive_)] {
            if (alive.lock() && completion) completion(std::nullopt);
        });
    }

    void stopCapture() override {
        running_ = false;
        again_ = false;
        slideTimer_.invalidate();
        // Only a capture under way has withheld the overlay, so a second stop, or the one from the
        // destructor, releases nothing twice.
        if (capturing_) {
            dropFrame();
            capturing_ = false;
            owner_.overlay_.release();
        }
    }

    void slideTurned() {
        if (!running_) return;
        slideTimer_ = owner_.runLoop_.after(slideTurnSeconds, [this] { takeStill(); });
    }

private:
    // One still is taken at a time. Requests during a capture are merged: three of them set again_
    // once and lead to one more still, taken when ready has finished the first.
    void takeStill() {
        if (!running_) return;
        if (capturing_) {
            again_ = true;
            return;
        }
        capturing_ = true;
        // The still is asked for once the compositor shows the overlay empty.
        owner_.overlay_.withhold([this, alive = std::weak_ptr<const char>(alive_)] {
            // The stream may be destroyed or the capture ended before the overlay is empty; the
            // token is checked first because capturing_ is a member of the stream.
            if (alive.lock() && capturing_) requestFrame();
        });
    }

    void requestFrame() {
        WaylandConnection& c = owner_.connection_;
        // The output is looked up for each still, because outputs can come and go between two of
        // them and an older pointer could be stale.
        const WaylandConnection::Output* output = c.outputFor(screen_);
        if (!output || !c.screencopyManager()) return fail("the output to capture went away");
        // The 0 leaves the mouse pointer out of the picture.
        frame_ = zwlr_screencopy_manager_v1_capture_output(c.screencopyManager(), 0, output->output);
        zwlr_screencopy_frame_v1_add_listener(frame_, &listener, this);
        c.flush();
    }

    void bufferOffered(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                       std::uint32_t stride) {
        if (format != formatARGB && format != formatXRGB && format != formatABGR && format != formatXBGR)
            return fail("the compositor offers a pixel format the magnifier does not read");
        // Width is bounded before it is multiplied, so width * 4 is at most 65536 and cannot wrap.
        // A row 1920 pixels wide needs a stride of at least 7680; a longer one is padding, which
        // ready steps over.
        if (width == 0 || height == 0 || width > 16384 || height > 16384 || stride < width * 4)
            return fail("the compositor offers a buffer of no usable size");
        format_ = format;
        width_ = static_cast<int>(width);
        height_ = static_cast<int>(height);
        stride_ = static_cast<int>(stride);
        bytes_ = static_cast<std::size_t>(stride) * height;
        const int fd = ::memfd_create("orvo-screencopy", MFD_CLOEXEC);
        // A new memfd is empty; it needs its full length before the mapping is touched, or the
        // access would raise SIGBUS.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes_)) != 0) {
            if (fd >= 0) ::close(fd);
            return fail("no memory for the picture");
        }
        void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            ::close(fd);
            return fail("no memory for the picture");
        }
        pixels_ = static_cast<std::uint8_t*>(memory);
        wl_shm_pool* pool =
            wl_shm_create_pool(owner_.connection_.shm(), fd, static_cast<std::int32_t>(bytes_));
        buffer_ = wl_shm_pool_create_buffer(pool, 0, width_, height_, stride_, format);
        // The buffer keeps the pool's memory in use on the compositor's side, and the mapping here
        // outlives the descriptor, so both handles can go before the copy is made.
        wl_shm_pool_destroy(pool);
        ::close(fd);
        // The answer comes later as a ready or a failed event; frame, buffer and mapping have to
        // stay until then.
        zwlr_screencopy_frame_v1_copy(frame_, buffer_);
        owner_.connection_.flush();
    }

    void ready() {
        auto image = std::make_shared<Image>(Image::blank(width_, height_));
        // The X formats leave their top byte undefined, so it is set to 0xFF below; otherwise the
        // picture could come out transparent.
        const bool opaque = format_ == formatXRGB || format_ == formatXBGR;
        const bool swapped = format_ == formatABGR || format_ == formatXBGR;
        for (int y = 0; y < height_; ++y) {
            // A picture delivered bottom up is turned over here: at height 1080, row 0 is read
            // from row 1079.
            const int from = yInverted_ ? height_ - 1 - y : y;
            const auto* in =
                reinterpret_cast<const std::uint32_t*>(pixels_ + static_cast<std::size_t>(from) * stride_);
            auto* out = reinterpret_cast<std::uint32_t*>(image->pixels.data() +
                                                         static_cast<std::size_t>(y) * image->stride);
            for (int x = 0; x < width_; ++x) {
                std::uint32_t p = in[x];
                // Alpha and green stay while the outer two colours change places: 0xFF112233
                // becomes 0xFF332211.
                if (swapped) p = (p & 0xFF00FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
                out[x] = opaque ? (p | 0xFF000000u) : p;
            }
        }
        // Has to follow the loop, which reads the mapping and yInverted_, and come before
        // takeStill, which leads to a new frame in the same members.
        dropFrame();
        capturing_ = false;
        owner_.overlay_.release();
        // The pointer to handlers_ stays good because the destructor joins the worker before the
        // members go. The image is shared, so it lives as long as a handler keeps it.
        deliver([handlers = &handlers_, frame = std::shared_ptr<const Image>(std::move(image))] {
            if (handlers->onSample)
                handlers->onSample(CaptureSample{CaptureOutputType::screen, frame, std::nullopt});
        });
        if (again_) {
            again_ = false;
            takeStill();
        }
    }

    // Ends the whole stream, not just this still: with running_ false, later slide keys are
    // ignored until startCapture is called again.
    void fail(const std::string& why) {
        dropFrame();
        capturing_ = false;
        running_ = false;
        owner_.overlay_.release();
        deliver([handlers = &handlers_, why] {
            if (handlers->onStopped) handlers->onStopped(CaptureError{errorDomain, 1, why});
        });
    }

    void deliver(std::function<void()> work) {
        // The thread is made with the first delivery, and all deliveries share its queue, so
        // samples and the stop arrive in the order they were posted.
        if (!worker_) worker_ = std::make_unique<HandlerThread>();
        worker_->post(std::move(work));
    }

    // May be called at any stage of a still, since each part is freed only if it was made and then
    // set to null. bytes_ must still be the mapped length here.
    void dropFrame() {
        if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
        if (buffer_) wl_buffer_destroy(buffer_);
        if (pixels_) ::munmap(pixels_, bytes_);
        frame_ = nullptr;
        buffer_ = nullptr;
        pixels_ = nullptr;
        yInverted_ = false;
    }

    static Stream& self(void* data) { return *static_cast<Stream*>(data); }
    static const zwlr_screencopy_frame_v1_listener listener;

    WlrScreencopyCapture& owner_;
    Rect screen_;
    CaptureHandlers handlers_;
    std::unique_ptr<HandlerThread> worker_;
    bool running_ = false, capturing_ = false, again_ = false;
    Timer slideTimer_;
    zwlr_screencopy_frame_v1* frame_ = nullptr;
    wl_buffer* buffer_ = nullptr;
    std::uint8_t* pixels_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint32_t format_ = 0;
    int width_ = 0, height_ = 0, stride_ = 0;
    bool yInverted_ = false;
    // Callbacks left with the run loop or the overlay hold this weakly and do nothing once the
    // stream is destroyed.
    std::shared_ptr<const char> alive_ = std::make_shared<const char>();
};

// The entries are matched by position, so they must keep the protocol's order: buffer, flags,
// ready, failed. Flags come before ready, which is why yInverted_ is known when the rows are
// copied; the time that ready carries is not used.
const zwlr_screencopy_frame_v1_listener WlrScreencopyCapture::Stream::listener = {
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
       std::uint32_t stride) { self(data).bufferOffered(format, width, height, stride); },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
        self(data).yInverted_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
        self(data).ready();
    },
    [](void* data, zwlr_screencopy_frame_v1*) {
        self(data).fail("the compositor could not copy the screen");
    },
};

WlrScreencopyCapture::WlrScreencopyCapture(RunLoop& runLoop, WaylandConnection& connection,
                                           LayerShellOverlaySurface& overlay)
    : runLoop_(runLoop), connection_(connection), overlay_(overlay) {}

// Streams refer back to this object, even in their destructor, so they must be destroyed before
// it.
WlrScreencopyCapture::~WlrScreencopyCapture() = default;

void WlrScreencopyCapture::shareableContent(bool, bool,
                                            std::function<void(ShareableContentResult)> completion) {
    // The two window options have no effect, as only displays are listed. Their numbers run from
    // 1, as screenRect expects; without a Qt application the list stays empty and is no error.
    if (!completion) return;
    ShareableContentResult result = ShareableContent{};
    if (!connection_.screencopyManager()) {
        result = CaptureError{errorDomain, 2, "the compositor offers no screencopy"};
    } else if (qGuiApp) {
        auto& content = std::get<ShareableContent>(result);
        for (qsizetype i = 0; i < QGuiApplication::screens().size(); ++i)
            content.displays.push_back({static_cast<std::uint32_t>(i + 1)});
    }
    runLoop_.post(
        [completion = std::move(completion), result = std::move(result), alive = std::weak_ptr(alive_)] {
            if (alive.lock()) completion(result);
        });
}

CaptureStreamResult WlrScreencopyCapture::makeStream(const ContentFilter& filter, const StreamConfiguration&,
                                                     CaptureHandlers handlers, const std::string&) {
    // The rectangle is read once, so a stream goes on looking for the place its screen had when it
    // was made. The configuration and queue label are not used.
    const auto screen = screenRect(filter.display.displayID);
    if (!screen) return CaptureError{errorDomain, 3, "no such screen"};
    return std::unique_ptr<CaptureStream>(std::make_unique<Stream>(*this, *screen, std::move(handlers)));
}

void WlrScreencopyCapture::slideKeySent() {
    // slideTurned only sets a timer, so the list does not change during the loop.
    for (Stream* stream : streams_) stream->slideTurned();
}

}  // namespace orvo::desktop
