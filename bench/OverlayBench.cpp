// Cost of one pointer move on the overlay: show(at:) plus painting the rectangles it dirtied into a
// buffer of the view's size, as the desktop window does, for the laser dot, the spotlight and the
// magnifier on a 1080p and a 4K view. The cost should not depend on the view's size. The reference
// repaints the whole view after each move instead. A last set measures show(at:) alone and counts
// its heap allocations, which must be zero.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "CompositingSurface.h"
#include "OrvoReceiver/LaserOverlay.h"
#include "platform/render/OverlayCompositor.h"

namespace {
std::atomic<long> allocations{0};
}

// Counting replacements of the global allocation functions; they pair malloc with free, which GCC
// cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

using namespace orvo;

namespace {

class NullSurface : public OverlaySurface {
public:
    void setFrame(const Rect&) override {}
    void orderFront() override {}
    void commit(const LayerTree& tree, std::span<const Rect> dirty) override {
        benchmark::DoNotOptimize(tree.sublayers.data());
        benchmark::DoNotOptimize(dirty.data());
    }
};

using bench::CompositingSurface;

PointerMode modeOf(std::int64_t i) {
    return static_cast<PointerMode>(i);
}

// A pointer circling the middle of the view at about 8 points per move, as a hand at 60 moves a second.
Point pathPoint(int width, int height, std::size_t step) {
    double angle = double(step % 157) * 0.04;
    return {width / 2.0 + 200 * std::cos(angle), height / 2.0 + 200 * std::sin(angle)};
}

// Screen frames for the magnifier: a pattern rather than a blank, so sampling does real work.
std::shared_ptr<const Image> screenFrame(int width, int height) {
    auto image = std::make_shared<Image>(Image::blank(width, height));
    for (std::size_t i = 0; i < image->pixels.size(); ++i)
        image->pixels[i] = static_cast<std::uint8_t>(i * 37 % 251);
    for (std::size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 255;
    return image;
}

void setUp(LaserView& view, PointerMode mode, int width, int height, std::size_t& step) {
    if (mode == PointerMode::magnify) view.setLensContents(screenFrame(width, height));
    view.setStyle({.mode = mode});
    // The first show dims or reveals whole regions; measure the steady moves after it.
    for (int i = 0; i < 3; ++i) view.show(pathPoint(width, height, step++));
}

void BM_ShowAndComposite(benchmark::State& state) {
    PointerMode mode = modeOf(state.range(0));
    int width = int(state.range(1)), height = int(state.range(2));
    CompositingSurface surface(width, height);
    LaserView view(surface, {0, 0, double(width), double(height)});
    std::size_t step = 0;
    setUp(view, mode, width, height, step);
    surface.paintedPoints = 0;
    for (auto _ : state) view.show(pathPoint(width, height, step++));
    state.counters["painted_pt2_per_move"] = surface.paintedPoints / double(state.iterations());
}

// Reference: the same move repainting the whole view, as without damage rectangles.
void BM_ShowAndFullRepaint(benchmark::State& state) {
    PointerMode mode = modeOf(state.range(0));
    int width = int(state.range(1)), height = int(state.range(2));
    NullSurface surface;
    LaserView view(surface, {0, 0, double(width), double(height)});
    Image buffer = Image::blank(width, height);
    OverlayCompositor compositor(buffer, 1);
    std::size_t step = 0;
    setUp(view, mode, width, height, step);
    for (auto _ : state) {
        view.show(pathPoint(width, height, step++));
        compositor.render(view.layerTree());
    }
}

void BM_ShowOnly(benchmark::State& state) {
    PointerMode mode = modeOf(state.range(0));
    int width = int(state.range(1)), height = int(state.range(2));
    NullSurface surface;
    LaserView view(surface, {0, 0, double(width), double(height)});
    std::size_t step = 0;
    setUp(view, mode, width, height, step);
    long before = allocations.load();
    for (auto _ : state) view.show(pathPoint(width, height, step++));
    state.counters["allocations_per_move"] = double(allocations.load() - before) / double(state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t mode : {0, 1, 2}) {
        b->Args({mode, 1920, 1080});
        b->Args({mode, 3840, 2160});
    }
    b->ArgNames({"mode", "w", "h"});
}

BENCHMARK(BM_ShowAndComposite)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShowAndFullRepaint)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShowOnly)->Apply(sizes)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
