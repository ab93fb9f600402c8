// Following the pointer must not touch the heap: show(at:) only moves layers and changes frames,
// flags and the lens's contentsRect. Counted with replaced global allocation functions, so this
// file is its own test program.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "OrvoReceiver/LaserOverlay.h"

namespace {
std::atomic<long> allocations{0};
}

// They pair malloc with free, which GCC cannot see through once inlined.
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

// Stands for a window that repaints in place.
class QuietSurface : public OverlaySurface {
public:
    void setFrame(const Rect&) override {}
    void orderFront() override {}
    void commit(const LayerTree&, std::span<const Rect> dirty) override { rects += dirty.size(); }
    std::size_t rects = 0;
};

TEST(LaserViewAllocation, MovingHidingAndShowingAgainAllocateNothing) {
    QuietSurface surface;
    LaserView view(surface, {0, 0, 1920, 1080});
    long atStart = allocations.load();
    view.setLensContents(std::make_shared<Image>(Image::blank(192, 108)));
    ASSERT_GE(allocations.load() - atStart, 2) << "the counting allocator is not in use";
    for (PointerMode mode :
         {PointerMode::laser, PointerMode::spotlight, PointerMode::magnify, PointerMode::mouse}) {
        view.setStyle({.mode = mode});
        long before = allocations.load();
        for (int i = 0; i < 200; ++i) {
            view.show({960 + i * 7.3 - 700, 540 + (i % 50) * 13.1 - 300});
            if (i % 60 == 59) view.hide();
        }
        EXPECT_EQ(allocations.load() - before, 0) << "mode " << int(mode);
    }
    EXPECT_GT(surface.rects, 0u);
}

}  // namespace
