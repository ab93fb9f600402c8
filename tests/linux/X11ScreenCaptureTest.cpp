// The magnifier's screen capture on the private X displays, with and without a compositing
// manager: what it composes (the windows below the left-out one, never that one or anything
// above it), how frames travel, what it refuses, and what it leaves behind on the server.

#include "platform/linux/x11/X11ScreenCapture.h"

#include <gtest/gtest.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvoReceiver/LaserOverlay.h"
#include "OrvoReceiver/ScreenFeed.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/render/OverlayCompositor.h"
// Xlib last: its macros clash with other names.
#include <X11/Xlib.h>

namespace orvo::desktop {
namespace {

const std::vector<std::uint32_t> cells = {0xE02020, 0x20C040, 0x2040E0, 0xE0C020};
constexpr std::uint32_t overlayGreen = 0x00FF00;
constexpr int cell = 20;
constexpr PixelRect area{0, 0, 400, 300};

std::uint32_t rgbOf(std::uint32_t argb) {
    return argb & 0xFFFFFF;
}

// Both private displays: the usual one with a compositing manager and the bare one.
std::vector<std::string> displays() {
    std::vector<std::string> found;
    for (const char* name : {"DISPLAY", "ORVO_BARE_DISPLAY"}) {
        if (const char* value = std::getenv(name); value && *value) found.push_back(value);
    }
    return found;
}

// Sampled pixels of a picture of `area` that are not the checkerboard, or not opaque.
int notTheBoard(const Image& image) {
    int wrong = 0;
    for (int y = 2; y < area.height; y += 7) {
        for (int x = 2; x < area.width; x += 7) {
            const std::uint32_t pixel = image.pixel(x, y);
            wrong += rgbOf(pixel) != test::XClient::checkerboardColour(x, y, cell, cells) ||
                     alphaOf(pixel) != 0xFF;
        }
    }
    return wrong;
}

// Frames as a stream's owner sees them: counted on the worker, kept on the loop.
struct Received {
    std::mutex mutex;
    std::thread::id worker;
    int samples = 0;
    std::shared_ptr<const Image> latest;  // on the loop's thread
    std::optional<std::optional<CaptureError>> started;
};

CaptureHandlers handlersFor(RunLoop& loop, const std::shared_ptr<Received>& received) {
    CaptureHandlers handlers;
    handlers.onSample = [&loop, received](CaptureSample sample) {
        {
            std::lock_guard lock(received->mutex);
            received->worker = std::this_thread::get_id();
            ++received->samples;
        }
        loop.post([received, frame = std::move(sample.frame)] { received->latest = frame; });
    };
    return handlers;
}

StreamConfiguration configuration() {
    StreamConfiguration c;
    c.width = area.width;
    c.height = area.height;
    c.minimumFrameIntervalValue = 1;
    c.minimumFrameIntervalTimescale = 60;
    c.showsCursor = false;
    c.queueDepth = 3;
    return c;
}

class X11ScreenCaptureTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        test::coreApp();
        ASSERT_TRUE(client.connected()) << "run the tests through scripts/with-display.sh";
        board = client.openCheckerboard(area.x, area.y, area.width, area.height, cell, cells);
        // The stand-in for the overlay, over the board, and a window above it.
        overlay = client.openWindow(0, 0, area.width, area.height, overlayGreen);
        above = client.openWindow(100, 100, 50, 50, 0xFFFFFF);
        ASSERT_TRUE(test::waitUntil([&] { return client.pixel(5, 5) == overlayGreen; }));
    }
    void TearDown() override {
        for (unsigned long w : {above, overlay, board}) {
            if (w) client.closeWindow(w);
        }
    }

    X11ScreenCapture capture(QtRunLoop& loop) {
        return X11ScreenCapture(
            loop, GetParam(), [](std::uint32_t id) { return id == 1 ? std::optional(area) : std::nullopt; },
            [] { return std::vector<std::uint32_t>{1}; });
    }

    test::XClient client{GetParam()};
    unsigned long board = 0, overlay = 0, above = 0;
};

TEST_P(X11ScreenCaptureTest, ComposesTheWindowsBelowTheLeftOutOneAndNothingAbove) {
    X11ScreenComposer composer(GetParam(), area, {std::uint32_t(overlay)});
    ASSERT_FALSE(composer.error()) << composer.error()->localizedDescription;
    EXPECT_TRUE(composer.usesSharedMemory());
    Image image = Image::blank(area.width, area.height);
    ASSERT_TRUE(composer.compose({0, 0, area.width, area.height}, image));
    EXPECT_EQ(notTheBoard(image), 0) << "e.g. (5, 5) = " << std::hex << image.pixel(5, 5)
                                     << ", (125, 125) = " << image.pixel(125, 125);

    // A part composed again leaves the rest as it was.
    Image part = Image::blank(area.width, area.height);
    ASSERT_TRUE(composer.compose({20, 20, 40, 40}, part));
    EXPECT_EQ(rgbOf(part.pixel(30, 30)), test::XClient::checkerboardColour(30, 30, cell, cells));
    EXPECT_EQ(part.pixel(10, 10), 0u);
}

TEST_P(X11ScreenCaptureTest, StreamDeliversWholeFramesOnItsWorkerAndFollowsChangesBelow) {
    QtRunLoop loop;
    auto capture = this->capture(loop);
    std::optional<ShareableContentResult> content;
    capture.shareableContent(false, true, [&](ShareableContentResult r) { content = std::move(r); });
    ASSERT_TRUE(test::waitUntil([&] { return content.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<ShareableContent>(*content));
    const auto& shareable = std::get<ShareableContent>(*content);
    EXPECT_EQ(shareable.displays, (std::vector<ShareableDisplay>{{1}}));
    EXPECT_NE(std::find(shareable.windows.begin(), shareable.windows.end(),
                        ShareableWindow{std::uint32_t(overlay)}),
              shareable.windows.end());

    auto received = std::make_shared<Received>();
    auto made = capture.makeStream({{1}, {{std::uint32_t(overlay)}}}, configuration(),
                                   handlersFor(loop, received), "app.orvo.screenfeed");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CaptureStream>>(made));
    auto stream = std::move(std::get<std::unique_ptr<CaptureStream>>(made));
    stream->startCapture([&](std::optional<CaptureError> error) { received->started = error; });
    ASSERT_TRUE(test::waitUntil([&] { return received->latest != nullptr; }));
    ASSERT_TRUE(received->started.has_value()) << "the completion";
    EXPECT_FALSE(*received->started);
    EXPECT_NE(received->worker, std::this_thread::get_id());
    EXPECT_EQ(received->latest->width, area.width);
    EXPECT_EQ(received->latest->height, area.height);
    EXPECT_EQ(notTheBoard(*received->latest), 0);

    // A still screen sends nothing more.
    const std::shared_ptr<const Image> first = received->latest;
    test::pumpEvents(0.3);
    int samples = 0;
    {
        std::lock_guard lock(received->mutex);
        samples = received->samples;
    }
    EXPECT_LE(samples, 2);

    // Painting below the overlay (damage, no structure change) reaches the next frame; the frame
    // the owner still holds stays as it was.
    Display* d = XOpenDisplay(GetParam().c_str());
    ASSERT_TRUE(d);
    XSetWindowBackground(d, board, 0x804020);
    XClearWindow(d, board);
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_TRUE(test::waitUntil([&] { return rgbOf(received->latest->pixel(5, 5)) == 0x804020; }))
        << std::hex << received->latest->pixel(5, 5);
    EXPECT_EQ(notTheBoard(*first), 0) << "a frame handed out is never written again";

    // Closing the window below shows the empty background there.
    client.closeWindow(board);
    board = 0;
    ASSERT_TRUE(test::waitUntil([&] { return rgbOf(received->latest->pixel(5, 5)) == 0; }))
        << std::hex << received->latest->pixel(5, 5);
    stream.reset();
}

// The magnifier's whole road on the display: a lens moving across the board in steps and jumps,
// the feed following it, the stream composing only the region round it. Every frame holds the
// board exactly at its region, up to the region's edges; and wherever the lens goes, up to the
// screen's edges and corners, the part of its picture it shows is the board under it.
TEST_P(X11ScreenCaptureTest, ALensMovingAcrossTheScreenShowsTheBoardUnderItUpToTheRegionsEdges) {
    QtRunLoop loop;
    auto capture = this->capture(loop);
    // Paints the overlay as the desktop's window does, holding no frame longer than it does.
    struct PaintingSurface : OverlaySurface {
        Image buffer = Image::blank(area.width, area.height);
        OverlayCompositor compositor{buffer, 1};
        void setFrame(const Rect&) override {}
        void orderFront() override {}
        void commit(const LayerTree& tree, std::span<const Rect> dirty) override {
            compositor.render(tree, dirty);
        }
    } surface;
    LaserView view(surface, {0, 0, double(area.width), double(area.height)});
    // The smallest lens: it shows 40 pixels square, the region is 200 and a little more.
    view.setStyle({.mode = PointerMode::magnify, .magnifyRadius = 80, .magnifyZoom = 4});
    ScreenFeed feed(capture, loop);
    std::vector<std::string> problems;
    feed.onProblem = [&](const std::string& text) { problems.push_back(text); };
    int frames = 0, wrongAtRegionEdges = 0, lensSized = 0;
    feed.onFrame = [&](std::shared_ptr<const Image> frame, const Rect& part) {
        ++frames;
        const PixelRect r{int(std::lround(part.x * area.width)), int(std::lround(part.y * area.height)),
                          frame->width, frame->height};
        // At most the lens's 40 pixels, 80 of margin each way and a pixel for rounding.
        lensSized += r.width <= 202 && r.height <= 202;
        // Its outermost rows and columns, and the ones next to them.
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x) {
                const bool edge = x < 2 || y < 2 || x >= r.width - 2 || y >= r.height - 2;
                if (edge && rgbOf(frame->pixel(x, y)) !=
                                test::XClient::checkerboardColour(r.x + x, r.y + y, cell, cells))
                    ++wrongAtRegionEdges;
            }
        }
        view.setLensContents(std::move(frame), part);
    };
    view.onLensPlaced = [&](const Rect& source) { feed.follow(source); };

    // Along the top edge, down the right one, back across the middle, into the bottom-left corner,
    // with a jump far beyond the margin.
    std::vector<Point> path;
    for (double x = 0; x <= 400; x += 17) path.push_back({x, 0});
    for (double y = 0; y <= 300; y += 13) path.push_back({400, y});
    for (double x = 400; x >= 0; x -= 23) path.push_back({x, 150});
    path.push_back({390, 290});
    path.push_back({0, 300});
    path.push_back({5.5, 296.25});

    view.show(path.front());
    feed.start(1, {double(area.width), double(area.height)}, 1, std::int64_t(overlay));
    for (const Point& at : path) {
        SCOPED_TRACE(testing::Message() << "lens at " << at.x << ", " << at.y);
        view.show(at);
        const Rect source = *view.lensSource();
        // Once a picture covers what of the lens lies on the screen, the lens shows it; the part it
        // shows is then the board under it, the screen's edge pixels repeating beyond the screen.
        auto covered = [&] {
            const Rect& p = view.lensPart();
            const double x0 = std::max(source.x, 0.0) / area.width,
                         y0 = std::max(source.y, 0.0) / area.height;
            const double x1 = std::min(source.x + source.width, double(area.width)) / area.width;
            const double y1 = std::min(source.y + source.height, double(area.height)) / area.height;
            return view.hasLensPicture() && view.lensLayer().contents->width < area.width &&
                   p.x <= x0 + 1e-9 && p.y <= y0 + 1e-9 && p.x + p.width >= x1 - 1e-9 &&
                   p.y + p.height >= y1 - 1e-9;
        };
        const bool shown = test::waitUntil([&] { return !problems.empty() || covered(); });
        ASSERT_TRUE(problems.empty()) << problems.front();
        ASSERT_TRUE(shown);
        const Image& picture = *view.lensLayer().contents;
        const Rect& c = view.lensLayer().contentsRect;
        int wrong = 0, checked = 0;
        for (double t = 0.5; t < source.width; t += 3) {
            for (double u = 0.5; u < source.height; u += 3) {
                const double sx = std::clamp(source.x + t, 0.0, area.width - 0.5);
                const double sy = std::clamp(source.y + u, 0.0, area.height - 0.5);
                // Away from cell borders, where the nearest pixel is a matter of rounding.
                if (std::fmod(sx, cell) < 1 || std::fmod(sx, cell) > cell - 1 || std::fmod(sy, cell) < 1 ||
                    std::fmod(sy, cell) > cell - 1)
                    continue;
                const int px =
                    std::clamp(int((c.x + c.width * t / source.width) * picture.width), 0, picture.width - 1);
                const int py = std::clamp(int((c.y + c.height * u / source.height) * picture.height), 0,
                                          picture.height - 1);
                ++checked;
                wrong += rgbOf(picture.pixel(px, py)) !=
                         test::XClient::checkerboardColour(int(sx), int(sy), cell, cells);
            }
        }
        EXPECT_GT(checked, 20);
        EXPECT_EQ(wrong, 0) << "of " << checked;
    }
    EXPECT_EQ(wrongAtRegionEdges, 0) << "over " << frames << " frames";
    EXPECT_EQ(lensSized, frames) << "every frame holds only the lens's surroundings";
    EXPECT_GT(frames, 5);
    feed.stop();
}

TEST_P(X11ScreenCaptureTest, ACaptureThatCannotLeaveTheOverlayOutIsRefused) {
    // Not a window of this display: it could not be left out.
    X11ScreenComposer composer(GetParam(), area, {0x7FFFFF});
    ASSERT_TRUE(composer.error());
    EXPECT_EQ(composer.error()->code, X11ScreenComposer::overlayNotExcludable);
    EXPECT_FALSE(composer.error()->localizedDescription.empty());

    QtRunLoop loop;
    auto capture = this->capture(loop);
    auto received = std::make_shared<Received>();
    auto made = capture.makeStream({{1}, {{0x7FFFFF}}}, configuration(), handlersFor(loop, received),
                                   "app.orvo.screenfeed");
    auto stream = std::move(std::get<std::unique_ptr<CaptureStream>>(made));
    stream->startCapture([&](std::optional<CaptureError> error) { received->started = error; });
    ASSERT_TRUE(test::waitUntil([&] { return received->started.has_value(); }));
    ASSERT_TRUE(*received->started);
    EXPECT_EQ((*received->started)->code, X11ScreenComposer::overlayNotExcludable);
    EXPECT_EQ(received->samples, 0);

    EXPECT_TRUE(std::holds_alternative<CaptureError>(
        capture.makeStream({{2}, {}}, configuration(), {}, "app.orvo.screenfeed")))
        << "an unknown display";
}

// What the server holds for all its clients, and the shared-memory segments of the system.
struct ServerResources {
    int clients = 0;
    std::map<std::string, std::uint32_t> counts;  // by resource type
    int sharedSegments = 0;
    bool operator==(const ServerResources&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ServerResources& r) {
    out << r.clients << " clients, " << r.sharedSegments << " shm segments";
    for (const auto& [type, count] : r.counts) out << ", " << type << " " << count;
    return out;
}

ServerResources serverResources(const std::string& display) {
    ServerResources r;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    auto* clients = xcb_res_query_clients_reply(c, xcb_res_query_clients(c), nullptr);
    if (clients) {
        auto it = xcb_res_query_clients_clients_iterator(clients);
        const std::uint32_t mine = xcb_get_setup(c)->resource_id_base;
        for (; it.rem; xcb_res_client_next(&it)) {
            if (it.data->resource_base == mine) continue;  // this very query
            ++r.clients;
            auto* resources = xcb_res_query_client_resources_reply(
                c, xcb_res_query_client_resources(c, it.data->resource_base), nullptr);
            if (!resources) continue;
            for (auto t = xcb_res_query_client_resources_types_iterator(resources); t.rem;
                 xcb_res_type_next(&t)) {
                auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, t.data->resource_type), nullptr);
                if (!name) continue;
                r.counts[std::string(xcb_get_atom_name_name(name),
                                     std::size_t(xcb_get_atom_name_name_length(name)))] += t.data->count;
                std::free(name);
            }
            std::free(resources);
        }
        std::free(clients);
    }
    xcb_disconnect(c);
    std::ifstream shm("/proc/sysvipc/shm");
    for (std::string line; std::getline(shm, line);) ++r.sharedSegments;
    return r;
}

TEST_P(X11ScreenCaptureTest, AHundredStartsAndStopsLeaveNothingBehind) {
    QtRunLoop loop;
    auto capture = this->capture(loop);
    const ServerResources before = serverResources(GetParam());
    ASSERT_GT(before.clients, 0) << "X-Resource answers";
    for (int cycle = 0; cycle < 100; ++cycle) {
        auto received = std::make_shared<Received>();
        auto made = capture.makeStream({{1}, {{std::uint32_t(overlay)}}}, configuration(),
                                       handlersFor(loop, received), "app.orvo.screenfeed");
        auto stream = std::move(std::get<std::unique_ptr<CaptureStream>>(made));
        stream->startCapture([&](std::optional<CaptureError> error) { received->started = error; });
        // Every other cycle stops before the first frame is in.
        if (cycle % 2 == 0) {
            ASSERT_TRUE(test::waitUntil([&] { return received->latest != nullptr; })) << "cycle " << cycle;
        }
        stream->stopCapture();
        stream.reset();
    }
    // The server lets a client go once it has read the end of its connection.
    ServerResources after;
    test::waitUntil([&] { return (after = serverResources(GetParam())) == before; });
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Displays, X11ScreenCaptureTest, ::testing::ValuesIn(displays()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             return param.index == 0 ? "Compositing" : "Bare";
                         });

}  // namespace
}  // namespace orvo::desktop
