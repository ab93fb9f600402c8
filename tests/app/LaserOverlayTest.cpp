#include "OrvoReceiver/LaserOverlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <vector>

#include "platform/render/OverlayCompositor.h"
#include "platform/sim/RecordingOverlaySurface.h"
#include "support/Artifacts.h"

using namespace orvo;

namespace orvo {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Rect.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
}  // namespace orvo

namespace {

// Has to equal the spotlightDim of a default PointerStyle: the image tests pass this constant,
// while the view tests expect 0.72 and its alpha, 0.72 × 255 ≈ 184, from the default style.
constexpr double dim = 0.72;
const PointerStyle laser{};
// Only the mode is named, so colour, radii and dim keep the defaults of PointerStyle.
const PointerStyle spotlight{.mode = PointerMode::spotlight};
const PointerStyle magnify{.mode = PointerMode::magnify};

struct Argb {
    int a, r, g, b;
};
Argb argb(std::uint32_t p) {
    return {alphaOf(p), redOf(p), greenOf(p), blueOf(p)};
}

// Compares the four 8-bit channels of each pixel and returns the largest gap, 0 meaning identical.
// The loops run over the size of x, so y must be at least as large.
int maxDifference(const Image& x, const Image& y) {
    int worst = 0;
    for (int row = 0; row < x.height; ++row) {
        for (int col = 0; col < x.width; ++col) {
            std::uint32_t p = x.pixel(col, row), q = y.pixel(col, row);
            for (int shift = 0; shift < 32; shift += 8) {
                // The casts to int come before the subtraction, because 0x10 - 0x20 in unsigned
                // arithmetic would wrap to a huge value instead of giving -16.
                worst = std::max(worst, std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)));
            }
        }
    }
    return worst;
}

// Smallest rectangle round all the given ones. It starts from a default Rect and so relies on
// unionOf ignoring an empty operand; otherwise the hull would be stretched to the origin.
Rect hullOf(std::span<const Rect> rects) {
    Rect all;
    for (const Rect& r : rects) all = unionOf(all, r);
    return all;
}

// The slack of 1e-9 absorbs rounding in sums such as x + width, far below anything that could show
// as a pixel.
bool contains(const Rect& outer, const Rect& inner) {
    return inner.x >= outer.x - 1e-9 && inner.y >= outer.y - 1e-9 &&
           inner.x + inner.width <= outer.x + outer.width + 1e-9 &&
           inner.y + inner.height <= outer.y + outer.height + 1e-9;
}

// Paints every commit's dirty rectangles into a buffer, as the desktop window does.
class CompositingSurface : public sim::RecordingOverlaySurface {
public:
    // The size is given in points and the buffer is made in pixels, so 480 × 320 at scale 2 gives
    // 960 × 640. A fractional product is cut off.
    CompositingSurface(int width, int height, double scale)
        : buffer(Image::blank(int(width * scale), int(height * scale))), compositor(buffer, scale) {}
    void commit(const LayerTree& tree, std::span<const Rect> dirty) override {
        // The base class still records the commit, which keeps last() and commits() usable on this
        // surface too.
        RecordingOverlaySurface::commit(tree, dirty);
        compositor.render(tree, dirty);
    }
    // Must stay declared before compositor: members are initialised in declaration order, and
    // compositor is constructed from this buffer.
    Image buffer;
    OverlayCompositor compositor;
};

// A picture of the whole screen for the magnifier: a light slide with coloured bars and a grid.
Image slide(int width, int height) {
    // Later tests in the loop overwrite earlier ones, so the disc lies over the bars and the bars
    // over the grid. Sizes of bars and disc are partly fixed pixel counts, so they do not all grow
    // with the picture.
    Image image = Image::blank(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t grey = 0xff000000u | (0xf4u << 16) | (0xf1u << 8) | 0xe8u;
            std::uint32_t p = grey;
            if (x % 80 == 0 || y % 80 == 0) p = 0xffc8c8c8u;
            if (y > height / 5 && y < height / 5 + 24 && x > width / 10 && x < width * 7 / 10)
                p = 0xff203a60u;
            if (y > height / 2 && y < height / 2 + 10 && x > width / 10 &&
                x < width / 10 + (x / 7 % 9 + 1) * 40) {
                p = 0xff4a4a4au;
            }
            if ((x - width * 3 / 4) * (x - width * 3 / 4) + (y - height * 2 / 3) * (y - height * 2 / 3) <
                60 * 60) {
                p = 0xffd9822bu;
            }
            // Rows are found through stride, which need not equal width × 4. The pixel is copied
            // in with memcpy because the storage is bytes, not 32-bit words.
            std::memcpy(image.pixels.data() + std::size_t(y) * std::size_t(image.stride) + std::size_t(x) * 4,
                        &p, 4);
        }
    }
    return image;
}

// `overlay` drawn over `background` (both premultiplied, same size).
Image over(const Image& overlay, const Image& background) {
    // Copying the background gives the result its size and stride; the loop then replaces each
    // pixel.
    Image out = background;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            std::uint32_t s = overlay.pixel(x, y), d = background.pixel(x, y), r = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                unsigned sc = (s >> shift) & 0xff, dc = (d >> shift) & 0xff;
                // Source-over for premultiplied colour: source plus background × (255 - source
                // alpha) / 255, where 127 rounds to nearest. Black at alpha 184 over 244 gives
                // (244 × 71 + 127) / 255 = 68. The clamp to 255 keeps a sum from spilling into the
                // neighbouring channel when the shifted values are combined.
                r |= std::min(255u, sc + (dc * (255 - alphaOf(s)) + 127) / 255) << shift;
            }
            std::memcpy(out.pixels.data() + std::size_t(y) * std::size_t(out.stride) + std::size_t(x) * 4, &r,
                        4);
        }
    }
    return out;
}

// --- Images -------------------------------------------------------------------------------------

TEST(LaserDotImage, SizeCoreAndGlow) {
    // Radius 9 and scale 2. The halo reaches 2.9 × 9 = 26.1 points, which is also the distance
    // from the image's edge to its centre.
    auto dot = LaserDot::image(LaserColor::red, 9, 2);
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->width, 105);  // ceil(2 × 26.1 × 2)
    EXPECT_EQ(dot->height, 105);

    // The core's gradient at a pixel: whitened colour at the centre, the colour at 0.45 of the
    // radius, 0.9 × the colour at the rim; the halo's alpha falls from 0.55 to 0 at 2.9 × radius.
    auto distance = [](int x, int y) { return std::hypot((x + 0.5) / 2 - 26.1, (y + 0.5) / 2 - 26.1); };
    // Expected channel value for a component v between 0 and 1. For green of the red dot, v = 0.1,
    // white is 0.1 + 0.9 × 0.8 = 0.82; it falls to 0.1 at t = 0.45 and to 0.09 at t = 1.
    auto core = [&](double v, int x, int y) {
        double t = distance(x, y) / 9, white = v + (1 - v) * 0.8;
        double c = t <= 0.45 ? white + (v - white) * t / 0.45 : v + (0.9 * v - v) * (t - 0.45) / 0.55;
        return c * 255;
    };
    // The samples cover both pieces of the gradient: (60, 52) has t ≈ 0.46, just past the bend,
    // and (69, 52) has t ≈ 0.96, just inside the rim. The last one goes along y, so a dot that is
    // not round would show.
    for (auto [x, y] :
         {std::pair{52, 52}, std::pair{54, 51}, std::pair{60, 52}, std::pair{69, 52}, std::pair{52, 36}}) {
        Argb p = argb(dot->pixel(x, y));
        EXPECT_EQ(p.a, 255);
        EXPECT_NEAR(p.r, core(1.0, x, y), 2) << x << ", " << y;
        EXPECT_NEAR(p.g, core(0.1, x, y), 2) << x << ", " << y;
        EXPECT_NEAR(p.b, core(0.05, x, y), 2) << x << ", " << y;
    }
    // Three samples in the halo, at about 12, 18 and 24 points from the centre. The first expects
    // alpha 0.55 × (1 - 12.15 / 26.1) × 255 ≈ 75.
    for (auto [x, y] : {std::pair{52 + 24, 52}, std::pair{52 + 36, 52}, std::pair{52, 52 + 48}}) {
        Argb p = argb(dot->pixel(x, y));
        double alpha = 0.55 * (1 - distance(x, y) / 26.1) * 255;
        EXPECT_NEAR(p.a, alpha, 2) << x << ", " << y;
        // The image is premultiplied: red, with component 1.0, equals the alpha, and green is a
        // tenth of it.
        EXPECT_NEAR(p.r, alpha, 2);
        EXPECT_NEAR(p.g, alpha * 0.1, 2);
    }
    // Beyond the halo.
    EXPECT_EQ(dot->pixel(0, 0), 0u);
    // This pixel's centre is at 52.25 points, 26.15 from the middle and so just outside the halo.
    // It is there because the width was rounded up from 104.4.
    EXPECT_EQ(dot->pixel(104, 52), 0u);
}

TEST(LaserDotImage, Colours) {
    EXPECT_EQ(LaserDot::components(LaserColor::red), (LaserDot::Components{1.0, 0.1, 0.05}));
    EXPECT_EQ(LaserDot::components(LaserColor::green), (LaserDot::Components{0.1, 0.95, 0.25}));
    EXPECT_EQ(LaserDot::components(LaserColor::blue), (LaserDot::Components{0.15, 0.5, 1.0}));
    EXPECT_EQ(LaserDot::components(LaserColor::magenta), (LaserDot::Components{1.0, 0.15, 0.85}));
    auto blue = LaserDot::image(LaserColor::blue, 9, 2);
    ASSERT_TRUE(blue);
    // Pixel 69 is at t ≈ 0.96, where the colour has darkened to 1 - 0.1 × (0.96 - 0.45) / 0.55 ≈
    // 0.907 of full strength.
    Argb rim = argb(blue->pixel(52 + 17, 52));
    EXPECT_NEAR(rim.r, 0.15 * 0.907 * 255, 3);
    EXPECT_NEAR(rim.g, 0.5 * 0.907 * 255, 3);
    EXPECT_NEAR(rim.b, 0.907 * 255, 3);
}

TEST(LaserDotImage, UnusableSizesGiveNoImage) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative, not-a-number and infinite inputs must give no image, and so must finite
    // sizes that are too large, as 1e6 and 1e300 are here. Callers have to expect an empty result.
    for (auto [radius, scale] : std::vector<std::pair<double, double>>{
             {0, 2}, {-3, 2}, {nan, 2}, {inf, 2}, {9, 0}, {9, nan}, {1e6, 2}, {1e300, 2}}) {
        EXPECT_FALSE(LaserDot::image(LaserColor::red, radius, scale)) << radius << " " << scale;
    }
    // Small is not unusable: 2 × 0.029 points rounds up to one pixel.
    auto tiny = LaserDot::image(LaserColor::red, 0.01, 1);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width, 1);
}

TEST(SpotlightHoleImage, ClearCentreFeatherAndDimCorners) {
    auto hole = SpotlightHole::image(110, dim, 2);
    ASSERT_TRUE(hole);
    EXPECT_EQ(hole->width, 552);
    EXPECT_EQ(hole->height, 552);
    // The side is in points: twice the radius plus 28 points of feather on each side, 2 × (110 +
    // 28) = 276. The image at scale 2 has 552 pixels.
    EXPECT_EQ(SpotlightHole::side(110), 276);

    EXPECT_EQ(hole->pixel(276, 276), 0u);
    EXPECT_EQ(hole->pixel(276 + 200, 276), 0u);  // 100 points out, inside the radius
    // Half-way across the feather the dim is about half erased.
    Argb feather = argb(hole->pixel(276 + 248, 276));
    EXPECT_NEAR(feather.a, 93, 3);
    // The image holds black with varying alpha, so the colour channels stay 0 at partial alpha
    // too.
    EXPECT_EQ(feather.r, 0);
    // Corners, beyond the feather, keep the full dim.
    EXPECT_NEAR(argb(hole->pixel(0, 0)).a, 184, 1);
    EXPECT_NEAR(argb(hole->pixel(551, 551)).a, 184, 1);
}

TEST(SpotlightHoleImage, UnusableInputGivesNoImage) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(SpotlightHole::image(0, dim, 2));
    EXPECT_FALSE(SpotlightHole::image(nan, dim, 2));
    EXPECT_FALSE(SpotlightHole::image(110, nan, 2));
    EXPECT_FALSE(SpotlightHole::image(110, dim, 0.001));  // less than one pixel
    // A radius this large is refused like the oversized dots.
    EXPECT_FALSE(SpotlightHole::image(1e5, dim, 2));
}

// --- The view as a layer model --------------------------------------------------------------------

class LaserViewTest : public ::testing::Test {
protected:
    // Declared before view, which is constructed with it and commits to it during construction. It
    // also outlives the view, since members are destroyed in reverse order.
    sim::RecordingOverlaySurface surface;
    LaserView view{surface, {0, 0, 1920, 1080}};
};

TEST_F(LaserViewTest, StartsHiddenWithTheStartingStyle) {
    EXPECT_EQ(view.style(), (PointerStyle{PointerMode::laser, LaserColor::red, 9, 110, 0.72, 150, 2}));
    EXPECT_FALSE(view.shownAt());
    EXPECT_TRUE(view.isFlipped());
    EXPECT_FALSE(view.isOpaque());
    // Constructing the view already commits once. That commit has nothing visible and nothing to
    // repaint, and tests that count commits must allow for it.
    ASSERT_EQ(surface.commits().size(), 1u);
    EXPECT_EQ(surface.visibleLayerCount(), 0u);
    EXPECT_TRUE(surface.last().dirty.empty());

    // Stacking order, bottom to top: shades, hole, lens, ring, dot.
    LayerTree tree = view.layerTree();
    ASSERT_EQ(tree.sublayers.size(), 8u);
    // The tree holds pointers to the view's own layers, so these compare addresses, not contents.
    // Later tests index recorded layers by this order, for example layers[4] for the hole.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tree.sublayers[i], &view.shades()[i]);
    EXPECT_EQ(tree.sublayers[4], &view.holeLayer());
    EXPECT_EQ(tree.sublayers[5], &view.lensLayer());
    EXPECT_EQ(tree.sublayers[6], &view.lensRing());
    EXPECT_EQ(tree.sublayers[7], &view.dotLayer());

    // Lens and ring fixed properties.
    EXPECT_TRUE(view.lensLayer().masksToBounds);
    // No opaque disc over what the pointer shows: without a picture, a see-through placeholder.
    EXPECT_EQ(view.lensLayer().backgroundColor, std::nullopt);
    ASSERT_TRUE(view.lensLayer().contents);
    EXPECT_EQ(view.lensLayer().contents->width, 600);
    EXPECT_LT(alphaOf(view.lensLayer().contents->pixel(300, 300)), 200);
    EXPECT_EQ(view.lensRing().borderColor, (LayerColor{1, 1, 1, 0.95}));
    EXPECT_EQ(view.lensRing().borderWidth, 3);
    EXPECT_EQ(view.lensRing().shadowOpacity, 0.55);
    EXPECT_EQ(view.lensRing().shadowRadius, 8);
    EXPECT_EQ(view.lensRing().shadowOffset, (Point{0, 0}));
}

TEST_F(LaserViewTest, StyleSizesAndImages) {
    // 2 × 2.9 × 9 points. The layer keeps the exact size, while its image is rounded up to 105
    // whole pixels.
    EXPECT_DOUBLE_EQ(view.dotLayer().bounds.width, 52.2);
    EXPECT_DOUBLE_EQ(view.dotLayer().bounds.height, 52.2);
    ASSERT_TRUE(view.dotLayer().contents);
    EXPECT_EQ(view.dotLayer().contents->width, 105);

    EXPECT_EQ(view.holeSide(), 276);
    EXPECT_EQ(view.holeLayer().bounds, (Rect{0, 0, 276, 276}));
    ASSERT_TRUE(view.holeLayer().contents);
    EXPECT_EQ(view.holeLayer().contents->width, 552);
    for (const Layer& shade : view.shades()) EXPECT_EQ(shade.backgroundColor, (LayerColor{0, 0, 0, 0.72}));

    // Lens and ring are separate layers with the same square; a corner radius of half the side
    // makes each a circle.
    for (const Layer* lens : {&view.lensLayer(), &view.lensRing()}) {
        EXPECT_EQ(lens->bounds, (Rect{0, 0, 300, 300}));
        EXPECT_EQ(lens->cornerRadius, 150);
    }

    view.setStyle({.mode = PointerMode::laser,
                   .color = LaserColor::green,
                   .dotRadius = 12,
                   .spotlightRadius = 50.25,
                   .spotlightDim = 0.4,
                   .magnifyRadius = 80});
    EXPECT_DOUBLE_EQ(view.dotLayer().bounds.width, 69.6);
    // 2 × (50.25 + 28) = 156.5. Rounding up to whole points lets the hole's square meet the shades
    // on whole coordinates.
    EXPECT_EQ(view.holeSide(), 157);  // ceil(156.5)
    EXPECT_EQ(view.holeLayer().contents->width, 314);
    EXPECT_EQ(view.shades()[2].backgroundColor, (LayerColor{0, 0, 0, 0.4}));
    EXPECT_EQ(view.lensRing().cornerRadius, 80);
}

TEST_F(LaserViewTest, LaserDotFollowsThePoint) {
    view.show({300.5, 200});
    EXPECT_EQ(view.shownAt(), (Point{300.5, 200}));
    EXPECT_EQ(view.dotLayer().position, (Point{300.5, 200}));
    EXPECT_FALSE(view.dotLayer().hidden);
    EXPECT_EQ(surface.visibleLayerCount(), 1u);
}

TEST_F(LaserViewTest, SpotlightNearTheTopLeftCorner) {
    view.setStyle(spotlight);
    view.show({10, 10});
    // The 276-point square is centred on the pointer: 10 - 138 = -128. It may hang over the view's
    // edge and is not moved back inside.
    EXPECT_EQ(view.holeLayer().frame(), (Rect{-128, -128, 276, 276}));
    EXPECT_FALSE(view.holeLayer().hidden);
    const auto& shades = view.shades();
    EXPECT_TRUE(shades[0].hidden);  // above: no room
    EXPECT_TRUE(shades[2].hidden);  // left: no room
    EXPECT_FALSE(shades[1].hidden);
    EXPECT_FALSE(shades[3].hidden);
    EXPECT_EQ(shades[1].frame(), (Rect{0, 148, 1920, 932}));
    // The side shades take the hole's own top and height, even above the view: from 10 + 138 = 148
    // to the right edge leaves 1920 - 148 = 1772.
    EXPECT_EQ(shades[3].frame(), (Rect{148, -128, 1772, 276}));
}

TEST_F(LaserViewTest, SpotlightInTheMiddleTilesTheView) {
    view.setStyle(spotlight);
    view.show({960.4, 540.6});
    Rect hole = view.holeLayer().frame();
    // The origin is rounded, not the centre: 960.4 - 138 = 822.4 becomes 822 and 540.6 - 138 =
    // 402.6 becomes 403.
    EXPECT_EQ(hole, (Rect{822, 403, 276, 276}));
    const auto& s = view.shades();
    EXPECT_EQ(s[0].frame(), (Rect{0, 0, 1920, 403}));
    EXPECT_EQ(s[1].frame(), (Rect{0, 679, 1920, 401}));
    EXPECT_EQ(s[2].frame(), (Rect{0, 403, 822, 276}));
    EXPECT_EQ(s[3].frame(), (Rect{1098, 403, 822, 276}));
    // Hole and shades must add up to exactly the view's area. A gap would leave a bright line and
    // an overlap a darker one.
    double covered = areaOf(hole);
    for (const Layer& shade : s) covered += areaOf(shade.frame());
    EXPECT_EQ(covered, 1920.0 * 1080.0);
}

TEST_F(LaserViewTest, HoleOriginRoundsHalvesAwayFromZero) {
    view.setStyle(spotlight);
    struct Case {
        double x;
        double origin;
    };
    // The signs matter: adding a half and flooring would turn -12.5 into -12, and rounding halves
    // to even would turn 12.5 into 12.
    for (Case c : {Case{12.5, 13}, Case{-12.5, -13}, Case{12.4, 12}, Case{-12.6, -13}, Case{0.5, 1}}) {
        // Adding half the side, 138, makes the unrounded origin of the hole equal c.x.
        view.show({c.x + 138, c.x + 138});
        EXPECT_EQ(view.holeLayer().frame().x, c.origin) << c.x;
        EXPECT_EQ(view.holeLayer().frame().y, c.origin) << c.x;
    }
}

TEST_F(LaserViewTest, HoleOutsideTheViewLeavesOnlyNonEmptyShades) {
    view.setStyle(spotlight);
    // The hole's origin is 2420 - 138 = 2282, which becomes the width of the left shade. The right
    // shade would start at 2558, past the view's end, so its width is held at 0 instead of going
    // negative.
    view.show({1920 + 500, 540});  // hole entirely to the right
    const auto& s = view.shades();
    EXPECT_FALSE(s[0].hidden);
    EXPECT_FALSE(s[1].hidden);
    EXPECT_FALSE(s[2].hidden);
    EXPECT_EQ(s[2].frame().width, 2282);  // reaches past the view; only the view's part shows
    EXPECT_TRUE(s[3].hidden);
    EXPECT_EQ(s[3].frame().width, 0);
}

TEST(LaserViewMagnifier, ContentsRectSelectsTheSquareUnderThePointer) {
    sim::RecordingOverlaySurface surface;
    LaserView view(surface, {0, 0, 1000, 800});
    view.setStyle(magnify);
    view.show({500, 400});
    // The placeholder shows whole until a picture comes, which then shows only its part.
    EXPECT_EQ(view.lensLayer().contentsRect, (Rect{0, 0, 1, 1}));
    auto frame = std::make_shared<Image>(Image::blank(1000, 800));
    view.setLensContents(frame);
    EXPECT_EQ(view.lensLayer().contents, frame);
    // The lens is 300 points wide at zoom 2 and so covers 150 points of the screen: 150 / 1000 =
    // 0.15 and 150 / 800 = 0.1875. The corner is the pointer's fraction minus half of that, 0.5 -
    // 0.075 = 0.425.
    EXPECT_EQ(view.lensLayer().contentsRect, (Rect{0.425, 0.40625, 0.15, 0.1875}));
    EXPECT_EQ(view.lensLayer().position, (Point{500, 400}));
    EXPECT_EQ(view.lensRing().position, (Point{500, 400}));
    EXPECT_FALSE(view.lensLayer().hidden);
    EXPECT_FALSE(view.lensRing().hidden);

    // Not clamped at the edges.
    view.show({0, 0});
    // A negative origin keeps the pointed-at spot in the middle of the lens; clamping would shift
    // the picture away from under the pointer.
    EXPECT_EQ(view.lensLayer().contentsRect, (Rect{-0.075, -0.09375, 0.15, 0.1875}));

    view.setLensContents(nullptr);
    EXPECT_FALSE(view.hasLensPicture());
    EXPECT_EQ(view.lensLayer().contentsRect, (Rect{0, 0, 1, 1}));
    EXPECT_NE(view.lensLayer().contents, nullptr) << "the placeholder again";
}

// A picture that holds only part of the screen is mapped by that part: where it covers the lens
// the lens shows what it shows; a late picture of another part never shows, the lens keeps its
// last right one instead, and with none the placeholder.
TEST(LaserViewMagnifier, APictureOfPartOfTheScreenShowsOnlyWhereItCoversTheLens) {
    sim::RecordingOverlaySurface surface;
    LaserView view(surface, {0, 0, 1000, 800});
    std::vector<Rect> placed;
    view.onLensPlaced = [&](const Rect& source) { placed.push_back(source); };
    view.setStyle(magnify);
    view.show({500, 400});
    ASSERT_EQ(view.lensSource(), (Rect{425, 325, 150, 150}));
    EXPECT_EQ(placed.back(), (Rect{425, 325, 150, 150}));

    // Pixels 300...700 × 240...560 of a 1000 × 800 screen.
    const Rect middle{0.3, 0.3, 0.4, 0.4};
    auto first = std::make_shared<Image>(Image::blank(400, 320));
    view.setLensContents(first, middle);
    EXPECT_EQ(view.lensLayer().contents, first);
    const Rect mapped = view.lensLayer().contentsRect;
    EXPECT_NEAR(mapped.x, 125.0 / 400, 1e-12);
    EXPECT_NEAR(mapped.y, 85.0 / 320, 1e-12);
    EXPECT_NEAR(mapped.width, 150.0 / 400, 1e-12);
    EXPECT_NEAR(mapped.height, 150.0 / 320, 1e-12);

    // A picture of the top-left corner came too late for the lens: dropped.
    view.setLensContents(std::make_shared<Image>(Image::blank(200, 160)), {0, 0, 0.2, 0.2});
    EXPECT_EQ(view.lensLayer().contents, first);
    EXPECT_EQ(view.lensLayer().contentsRect, mapped);

    // The pointer outruns the picture: the lens moves, its picture stays as it was.
    view.show({950, 400});
    EXPECT_EQ(view.lensLayer().position, (Point{950, 400}));
    EXPECT_EQ(view.lensLayer().contents, first);
    EXPECT_EQ(view.lensLayer().contentsRect, mapped);
    EXPECT_EQ(placed.back(), (Rect{875, 325, 150, 150}));

    // A picture reaching the right edge covers it, though the lens reaches beyond the screen.
    auto right = std::make_shared<Image>(Image::blank(400, 320));
    view.setLensContents(right, {0.6, 0.3, 0.4, 0.4});
    EXPECT_EQ(view.lensLayer().contents, right);
    EXPECT_NEAR(view.lensLayer().contentsRect.x, 275.0 / 400, 1e-12);
    EXPECT_GT(view.lensLayer().contentsRect.x + view.lensLayer().contentsRect.width, 1)
        << "beyond the screen's edge its pixels repeat, as with a picture of the whole screen";

    // A picture taken while the lens was hidden, never right where the lens shows up: the
    // placeholder, until the lens is where the picture is.
    view.hide();
    view.setLensContents(first, middle);
    view.show({100, 100});
    EXPECT_NE(view.lensLayer().contents, first);
    EXPECT_EQ(view.lensLayer().contentsRect, (Rect{0, 0, 1, 1}));
    EXPECT_TRUE(view.hasLensPicture());
    view.show({500, 400});
    EXPECT_EQ(view.lensLayer().contents, first);
    EXPECT_EQ(view.lensLayer().contentsRect, mapped);
}

// Cut from the screen's picture round the lens, a region shows in the lens exactly what the whole
// picture shows there, also where the region is clipped at the screen's edges and corners.
TEST(OverlayPixels, ARegionOfTheScreenShowsInTheLensAsTheWholeScreenDoes) {
    auto crop = [](const Image& image, PixelRect r) {
        Image out = Image::blank(r.width, r.height);
        for (int y = 0; y < r.height; ++y)
            std::memcpy(
                out.pixels.data() + std::size_t(y) * std::size_t(out.stride),
                image.pixels.data() + std::size_t(r.y + y) * std::size_t(image.stride) + std::size_t(r.x) * 4,
                std::size_t(r.width) * 4);
        return out;
    };
    for (double scale : {1.0, 2.0}) {
        const int w = 480, h = 320, pw = int(w * scale), ph = int(h * scale);
        const auto screen = std::make_shared<Image>(slide(pw, ph));
        CompositingSurface whole(w, h, scale), parted(w, h, scale);
        LaserView wholeView(whole, {0, 0, double(w), double(h)}),
            partView(parted, {0, 0, double(w), double(h)});
        PointerStyle style = magnify;
        style.magnifyRadius = 60;
        style.magnifyZoom = 2.5;
        wholeView.setStyle(style);
        partView.setStyle(style);
        wholeView.setLensContents(screen);
        for (Point at :
             std::vector<Point>{{240, 160}, {3, 4}, {477.5, 160}, {470, 318}, {-10, 330}, {130.25, 0}}) {
            // The source square with some margin, in pixels, clipped to the screen.
            const double half = style.magnifyRadius / style.magnifyZoom;
            const int x0 = std::max(int(std::floor((at.x - half - 10) * scale)), 0);
            const int y0 = std::max(int(std::floor((at.y - half - 10) * scale)), 0);
            const int x1 = std::min(int(std::ceil((at.x + half + 10) * scale)), pw);
            const int y1 = std::min(int(std::ceil((at.y + half + 10) * scale)), ph);
            const PixelRect region{x0, y0, x1 - x0, y1 - y0};
            wholeView.show(at);
            partView.show(at);
            partView.setLensContents(
                std::make_shared<Image>(crop(*screen, region)),
                {double(x0) / pw, double(y0) / ph, double(region.width) / pw, double(region.height) / ph});
            ASSERT_EQ(partView.lensLayer().contents->width, region.width);
            // Only the rounding of the resampler's fixed-point offsets differs; a part mapped one
            // pixel off would differ by tens at the slide's grid lines.
            EXPECT_LE(maxDifference(whole.buffer, parted.buffer), 2)
                << "at (" << at.x << ", " << at.y << "), scale " << scale;
        }
    }
}

TEST(LaserViewMagnifier, DoesNothingWhileTheViewHasNoSize) {
    sim::RecordingOverlaySurface surface;
    // Without a size there is no fraction of the screen to compute. The point is still recorded,
    // but the lens stays hidden and its contentsRect stays whole.
    LaserView view(surface);
    view.setStyle(magnify);
    view.show({10, 10});
    EXPECT_EQ(view.shownAt(), (Point{10, 10}));
    EXPECT_TRUE(view.lensLayer().hidden);
    EXPECT_EQ(view.lensLayer().contentsRect, (Rect{0, 0, 1, 1}));
}

TEST_F(LaserViewTest, SetStyleWhileShownShowsAgainAtTheSamePoint) {
    view.setStyle(spotlight);
    view.show({700, 500});
    std::size_t before = surface.commits().size();

    PointerStyle wider = spotlight;
    wider.spotlightRadius = 200;
    wider.spotlightDim = 0.5;
    view.setStyle(wider);

    // One transaction restyles and hides, the next shows again: nothing is drawn in between.
    ASSERT_EQ(surface.commits().size(), before + 2);
    EXPECT_EQ(view.shownAt(), (Point{700, 500}));
    EXPECT_EQ(view.holeSide(), 456);
    EXPECT_EQ(view.holeLayer().position, (Point{700, 500}));
    EXPECT_FALSE(view.holeLayer().hidden);
    // Checks the recorded copy of the layers as well as the live ones: the final commit must
    // already carry the new size and dim.
    const sim::OverlayCommit& shown = surface.last();
    EXPECT_FALSE(shown.layers[4].hidden);
    EXPECT_EQ(shown.layers[4].bounds.width, 456);
    EXPECT_EQ(shown.layers[0].backgroundColor, (LayerColor{0, 0, 0, 0.5}));
}

TEST_F(LaserViewTest, ModeChangeMovesThePointerToTheNewMode) {
    view.show({400, 300});
    view.setStyle(magnify);
    EXPECT_TRUE(view.dotLayer().hidden);
    EXPECT_FALSE(view.lensLayer().hidden);
    EXPECT_EQ(view.lensLayer().position, (Point{400, 300}));
    // Two visible layers: the lens and its ring.
    EXPECT_EQ(surface.visibleLayerCount(), 2u);
}

TEST_F(LaserViewTest, HideThenSetStyleShowsNothing) {
    view.setStyle(spotlight);
    view.show({500, 500});
    view.hide();
    EXPECT_FALSE(view.shownAt());
    EXPECT_EQ(surface.visibleLayerCount(), 0u);
    // setStyle shows the pointer again only if it was shown before. After hide() there is no point
    // to return to, so neither change may bring a layer back or cause a repaint.
    view.setStyle(laser);
    view.setStyle(magnify);
    EXPECT_FALSE(view.shownAt());
    EXPECT_EQ(surface.visibleLayerCount(), 0u);
    EXPECT_TRUE(surface.last().dirty.empty());
}

TEST_F(LaserViewTest, MouseModeRecordsThePointButDrawsNothing) {
    view.setStyle({.mode = PointerMode::mouse});
    view.show({100, 100});
    EXPECT_EQ(view.shownAt(), (Point{100, 100}));
    EXPECT_EQ(surface.visibleLayerCount(), 0u);
    EXPECT_TRUE(surface.last().dirty.empty());
    // Changing to a drawing mode shows the pointer where mouse mode left it.
    view.setStyle(laser);
    EXPECT_EQ(view.dotLayer().position, (Point{100, 100}));
    EXPECT_FALSE(view.dotLayer().hidden);
}

// --- Damage ---------------------------------------------------------------------------------------

TEST_F(LaserViewTest, MovingTheDotRepaintsOnlyAroundTheDot) {
    view.show({500, 500});
    // The first appearance has no old position to clear, so the damage may not go beyond the dot's
    // own frame.
    EXPECT_TRUE(contains(view.dotLayer().frame(), hullOf(surface.last().dirty)));
    Rect old = view.dotLayer().frame();
    view.show({510, 505});
    Rect now = view.dotLayer().frame();
    ASSERT_EQ(surface.last().dirty.size(), 1u);
    // Old and new frames overlap almost entirely here, so they are merged into one rectangle. It
    // must include the old frame, or the previous dot would stay on screen.
    EXPECT_EQ(surface.last().dirty[0], unionOf(old, now));

    // A long jump repaints two small rectangles, not the span between them.
    view.show({1500, 900});
    ASSERT_EQ(surface.last().dirty.size(), 2u);
    // 52.3 is a little over the dot's 52.2 points, which leaves room for rounding but not for one
    // rectangle spanning the jump.
    EXPECT_LT(areaOf(surface.last().dirty[0]) + areaOf(surface.last().dirty[1]), 2 * 52.3 * 52.3);
}

TEST_F(LaserViewTest, MovingTheSpotlightRepaintsOnlyTheHoleSquares) {
    view.setStyle(spotlight);
    view.show({600, 500});
    // Appearing dims the whole view.
    EXPECT_EQ(hullOf(surface.last().dirty), (Rect{0, 0, 1920, 1080}));

    Rect old = view.holeLayer().frame();
    view.show({640, 470});
    // Outside the two squares the view was dimmed before and is dimmed after, so the shades may
    // change their frames without needing a repaint there.
    EXPECT_EQ(hullOf(surface.last().dirty), unionOf(old, view.holeLayer().frame()));

    // Crossing an edge hides shades; still only the squares change.
    old = view.holeLayer().frame();
    view.show({40, 30});
    // The new square starts at (-98, -108), so both squares are cut to the view before comparing;
    // damage outside the view would be pointless.
    Rect squares = unionOf(intersectionOf(old, {0, 0, 1920, 1080}),
                           intersectionOf(view.holeLayer().frame(), {0, 0, 1920, 1080}));
    EXPECT_TRUE(contains(squares, hullOf(surface.last().dirty)));

    view.hide();
    // Hiding removes the dim everywhere, so this time the whole view has to be repainted.
    EXPECT_EQ(hullOf(surface.last().dirty), (Rect{0, 0, 1920, 1080}));
}

TEST(LaserViewDamage, LensIncludesTheRingsShadow) {
    sim::RecordingOverlaySurface surface;
    LaserView view(surface, {0, 0, 1920, 1080});
    view.setStyle(magnify);
    view.show({800, 500});
    // Ring 300 points wide plus three blur deviations (3 × 8) of shadow each side.
    EXPECT_EQ(hullOf(surface.last().dirty), (Rect{800 - 174, 500 - 174, 348, 348}));
    view.setLensContents(std::make_shared<Image>(Image::blank(1920, 1080)));
    // A new picture changes only the inside of the lens. The ring and its shadow stay as they are,
    // so the damage is the 300-point square without the extra 24 points.
    EXPECT_EQ(hullOf(surface.last().dirty), (Rect{650, 350, 300, 300}));
    view.hide();
    view.setLensContents(std::make_shared<Image>(Image::blank(1920, 1080)));
    EXPECT_TRUE(surface.last().dirty.empty());
}

TEST(DirtyRegion, MergesNeighboursKeepsDistantRectanglesApartAndNeverLosesCoverage) {
    DirtyRegion region;
    region.add({0, 0, 10, 10});
    region.add({3, 3, 10, 10});
    ASSERT_EQ(region.rects().size(), 1u);
    // The joined square covers 169, less than the 200 of both parts added, so merging costs no
    // extra painting.
    EXPECT_EQ(region.rects()[0], (Rect{0, 0, 13, 13}));
    // Joining with the first would cover 30 × 13 = 390 against 169 + 100 = 269.
    region.add({20, 0, 10, 10});  // close, but joining would cover much more than both
    EXPECT_EQ(region.rects().size(), 2u);
    region.add({100, 100, 10, 10});
    EXPECT_EQ(region.rects().size(), 3u);
    region.add({0, 0, 0, 5});  // empty
    EXPECT_EQ(region.rects().size(), 3u);

    DirtyRegion many;
    std::vector<Rect> added;
    // Nine rectangles, too far apart to merge cheaply, fill the region to its capacity. Beyond
    // that it has to join some of them, and it may cover more than was added but never less.
    for (int i = 0; i < 9; ++i) {
        Rect r{i * 200.0, (i % 3) * 300.0, 20, 20};
        many.add(r);
        added.push_back(r);
    }
    EXPECT_EQ(many.rects().size(), DirtyRegion::capacity);
    for (const Rect& r : added) {
        bool covered = std::any_of(many.rects().begin(), many.rects().end(),
                                   [&](const Rect& d) { return contains(d, r); });
        EXPECT_TRUE(covered);
    }
    many.clipTo({0, 0, 500, 500});
    // Clipping must cut rectangles that reach over the limit as well as drop those outside it.
    EXPECT_TRUE(contains({0, 0, 500, 500}, many.bounds()));
}

// --- Pixels ---------------------------------------------------------------------------------------

// Painting only the dirty rectangles of each commit must give the same picture as painting
// everything afresh, whatever the pointer does.
TEST(OverlayPixels, RepaintingDirtyRectanglesMatchesAFullRepaint) {
    for (double scale : {1.0, 2.0}) {
        CompositingSurface surface(480, 320, scale);
        LaserView view(surface, {0, 0, 480, 320});
        auto frame = std::make_shared<Image>(slide(480, 320));
        view.setLensContents(frame);
        // Compares the buffer, built up by all commits so far, with a new one painted without a
        // dirty list. An error left by an early step stays in the buffer and can surface at a
        // later check.
        auto check = [&](const char* step) {
            Image fresh = Image::blank(surface.buffer.width, surface.buffer.height);
            OverlayCompositor(fresh, scale).render(view.layerTree());
            // No tolerance: clipping a repaint to a rectangle must not change even one level of a
            // channel inside it.
            EXPECT_LE(maxDifference(surface.buffer, fresh), 0) << step << " at scale " << scale;
        };
        // Short steps make old and new frames overlap, long ones keep them apart, and fractional
        // points test the rounding. (-30, 40) and (500, 330) lie outside the 480 × 320 view, so
        // the overlay is cut by its edges.
        const std::vector<Point> path{{240, 160}, {250, 150}, {262.3, 149.7}, {20, 10}, {-30, 40},
                                      {470, 315}, {500, 330}, {241, 161},     {40, 300}};
        for (PointerStyle style : {laser, spotlight, magnify}) {
            style.dotRadius = 7;
            style.spotlightRadius = 60;
            style.magnifyRadius = 70;
            view.setStyle(style);
            check("style");
            for (Point p : path) {
                view.show(p);
                check("show");
            }
            // Sent in each mode. In laser and spotlight mode the lens is hidden, so the buffer
            // must still match afterwards.
            view.setLensContents(std::make_shared<Image>(slide(480, 320)));
            check("lens contents");
            view.hide();
            check("hide");
            // Leaves the pointer shown, so the next setStyle changes the mode while something is
            // on screen. After the last pass the restyle below starts from a visible magnifier.
            view.show({100, 100});
        }
        PointerStyle restyled = spotlight;
        restyled.spotlightDim = 0.5;
        view.setStyle(restyled);
        check("restyle while shown");
    }
}

TEST(OverlayPixels, SpotlightDimsEverythingButTheHoleWithoutSeams) {
    for (double scale : {1.0, 2.0}) {
        CompositingSurface surface(1920, 1080, scale);
        LaserView view(surface, {0, 0, 1920, 1080});
        view.setStyle(spotlight);
        // An earlier position first, so that the check at (10, 10) proves that moving away fills
        // the old hole again.
        view.show({10, 10});
        view.show({700.4, 500.5});  // hole square at (562, 363)
        const Image& px = surface.buffer;
        // Coordinates are points, scaled and then cut off to the pixel that contains them.
        auto alphaAt = [&](double x, double y) { return argb(px.pixel(int(x * scale), int(y * scale))).a; };
        EXPECT_EQ(alphaAt(700, 500), 0);
        EXPECT_EQ(alphaAt(100, 100), 184);
        EXPECT_EQ(alphaAt(1900, 1070), 184);
        EXPECT_EQ(alphaAt(10, 10), 184);  // where the hole was
        // Along the hole square's border, inside and out: the same dim, neither gap nor overlap.
        for (double t = 0; t < 276; t += 0.5) {
            for (auto [x, y] :
                 {std::pair{562 + t, 362.9}, std::pair{562 + t, 363.1}, std::pair{562 + t, 638.9},
                  std::pair{562 + t, 639.1}, std::pair{561.9, 363 + t}, std::pair{562.1, 363 + t},
                  std::pair{837.9, 363 + t}, std::pair{838.1, 363 + t}}) {
                int a = alphaAt(x, y);
                // A gap would show as an alpha far below 178. Two dims on top of each other would
                // give 184 + 184 × 71 / 255 ≈ 235. The few levels allowed below 184 are for the
                // feather, which ends exactly at the middle of each side.
                ASSERT_GE(a, 178) << x << ", " << y << " at scale " << scale;
                ASSERT_LE(a, 185) << x << ", " << y << " at scale " << scale;
            }
        }
    }
}

TEST(OverlayPixels, LaserDotIsDrawnAtThePoint) {
    CompositingSurface surface(400, 300, 1);
    LaserView view(surface, {0, 0, 400, 300});
    // At the centre of pixel (200, 150), which then samples the middle pixel of the dot's image,
    // give or take the quarter pixel to which the dot is placed: a few levels in the core's gradient.
    view.show({200.5, 150.5});
    Argb centre = argb(surface.buffer.pixel(200, 150));
    Argb middle = argb(view.dotLayer().contents->pixel(52, 52));
    EXPECT_EQ(centre.a, 255);
    EXPECT_NEAR(centre.r, middle.r, 6);
    EXPECT_NEAR(centre.g, middle.g, 6);
    EXPECT_NEAR(centre.b, middle.b, 6);
    // 60 points away and beyond the 26.1 of the halo, so the buffer stays fully transparent there.
    EXPECT_EQ(surface.buffer.pixel(260, 150), 0u);
    view.show({50, 50});
    // Moving away must erase the old dot, and only the dirty rectangles do that in this buffer.
    EXPECT_EQ(surface.buffer.pixel(200, 150), 0u);
    EXPECT_EQ(surface.buffer.pixel(230, 150), 0u);
    EXPECT_EQ(argb(surface.buffer.pixel(50, 50)).a, 255);
}

// Image-only layers are drawn as sprites (copies resampled once, placed to a quarter pixel) only
// where that looks as the general drawing does: their frame on whole pixels, or their image fading
// out at its edges. Anything else in a layer keeps the general drawing.
TEST(OverlayPixels, ImageOnlyLayersAreSpritesWhereThatLooksTheSame) {
    auto dot = LaserDot::image(LaserColor::red, 9, 2);
    // Opaque right up to its edges, so a shift by a fraction of a pixel would show there; the dot
    // fades to nothing instead.
    auto solid = std::make_shared<Image>(Image::blank(40, 40));
    std::fill(solid->pixels.begin(), solid->pixels.end(), std::uint8_t{0xff});
    struct Case {
        const char* name;
        std::shared_ptr<const Image> image;
        Point at;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*change)(Layer&);
        bool sprite;
    };
    const Case cases[] = {
        {"fading image off whole pixels", dot, {100.3, 80.7}, [](Layer&) {}, true},
        {"solid image off whole pixels", solid, {100.3, 80.7}, [](Layer&) {}, false},
        {"solid image on whole pixels", solid, {100, 80}, [](Layer&) {}, true},
        {"background",
         dot,
         {100, 80},
         [](Layer& l) {
             l.backgroundColor = LayerColor{0, 0, 1, 0.5};
         },
         false},
        {"border", dot, {100, 80}, [](Layer& l) { l.borderWidth = 2; }, false},
        {"rounded clip",
         dot,
         {100, 80},
         [](Layer& l) {
             l.masksToBounds = true;
             l.cornerRadius = 6;
         },
         false},
        {"shadow", dot, {100, 80}, [](Layer& l) { l.shadowOpacity = 0.5; }, false},
    };
    for (const Case& c : cases) {
        Layer layer;
        layer.bounds = {0, 0, 40, 40};
        layer.position = c.at;
        layer.contents = c.image;
        c.change(layer);
        Image drawn = Image::blank(200, 160);
        OverlayCompositor compositor(drawn, 1);
        // sprite() is asked directly, since a picture alone would not tell which way of drawing
        // was used.
        EXPECT_EQ(compositor.sprite(layer).has_value(), c.sprite) << c.name;
        if (!c.sprite) continue;
        const Layer* layers[] = {&layer};
        compositor.render(LayerTree{{0, 0, 200, 160}, layers});
        // The general drawing, forced by a clip too small to change anything, at the place the
        // sprite is put: its frame's corner to the nearest quarter pixel.
        Layer general = layer;
        // 20 is half the layer's side, so this rounds the frame's corner and not its centre. For x
        // = 100.3 the corner 80.3 becomes 80.25 and the position 100.25; for y = 80.7 the corner
        // 60.7 becomes 60.75.
        general.position.x = std::round((layer.position.x - 20) * 4) / 4 + 20;
        general.position.y = std::round((layer.position.y - 20) * 4) / 4 + 20;
        general.masksToBounds = true;
        general.cornerRadius = 1e-9;
        const Layer* generalLayers[] = {&general};
        Image expected = Image::blank(200, 160);
        OverlayCompositor reference(expected, 1);
        // Without this the test could compare sprite drawing with itself and pass for nothing.
        ASSERT_FALSE(reference.sprite(general));
        reference.render(LayerTree{{0, 0, 200, 160}, generalLayers});
        // On whole pixels the two ways may differ by one level of rounding. Off them up to 8
        // levels are allowed.
        EXPECT_LE(maxDifference(drawn, expected), c.at.x == std::round(c.at.x) ? 1 : 8) << c.name;
    }

    // A move by whole pixels copies the same resampled image; one within a pixel another.
    Layer layer;
    layer.bounds = {0, 0, 40, 40};
    layer.contents = LaserDot::image(LaserColor::red, 9, 2);
    Image target = Image::blank(300, 200);
    OverlayCompositor compositor(target, 1);
    layer.position = {100.3, 80.7};
    auto first = compositor.sprite(layer);
    layer.position = {190.3, 20.7};
    auto moved = compositor.sprite(layer);
    // The corner's fraction decides which copy is used. 80.3 and 170.3 both round to a quarter, so
    // they share one; 80.55 rounds to a half and needs its own.
    layer.position = {100.55, 80.7};
    auto shifted = compositor.sprite(layer);
    ASSERT_TRUE(first && moved && shifted);
    EXPECT_EQ(first->image, moved->image);
    EXPECT_NE(first->image, shifted->image);
    EXPECT_EQ(moved->x - first->x, 90);
    EXPECT_EQ(moved->y - first->y, -60);

    // A new style's image replaces the old one's copies rather than piling up beside them.
    std::weak_ptr<const Image> oldCopy = first->image;
    first.reset();
    moved.reset();
    shifted.reset();
    layer.contents = LaserDot::image(LaserColor::green, 9, 2);
    ASSERT_TRUE(compositor.sprite(layer));
    layer.contents = LaserDot::image(LaserColor::blue, 9, 2);
    ASSERT_TRUE(compositor.sprite(layer));
    EXPECT_TRUE(oldCopy.expired());
}

TEST(OverlayPixels, MagnifierEnlargesTheScreenUnderThePointer) {
    CompositingSurface surface(1000, 800, 1);
    LaserView view(surface, {0, 0, 1000, 800});
    view.setStyle(magnify);
    view.show({500, 400});
    // Until a frame arrives, a see-through hatched placeholder: nowhere opaque inside the ring.
    int opaque = 0, hatched = 0;
    // The row runs through the centre of the lens and stays within 120 points of it, well inside
    // the ring at 147 to 150, so only the placeholder is sampled.
    for (int x = 380; x < 620; ++x) {
        const Argb p = argb(surface.buffer.pixel(x, 400));
        opaque += p.a == 255;
        // Colour is premultiplied, so red is compared with the alpha of the same pixel: dark veil
        // stays low however opaque it is, and light lines come close to the alpha.
        hatched += p.r > p.a / 2;  // light hatching rather than the dark veil
        EXPECT_GT(p.a, 0) << x;
    }
    EXPECT_EQ(opaque, 0);
    EXPECT_GT(hatched, 20);

    // A red band four pixels wide at x 508...511 on grey: zoom 2 about x 500 puts it at 516...524.
    auto frame = std::make_shared<Image>(Image::blank(1000, 800));
    for (int y = 0; y < 800; ++y) {
        for (int x = 0; x < 1000; ++x) {
            std::uint32_t p = x >= 508 && x < 512 ? 0xffff0000u : 0xff808080u;
            std::memcpy(
                frame->pixels.data() + std::size_t(y) * std::size_t(frame->stride) + std::size_t(x) * 4, &p,
                4);
        }
    }
    view.setLensContents(frame);
    const Image& px = surface.buffer;
    // Screen pixel x shows the source at 500 + (x + 0.5 - 500) / 2. For 520 that is 510.25, inside
    // the band; 512 gives 506.25 and 527 gives 513.75, both grey.
    EXPECT_EQ(px.pixel(520, 400), 0xffff0000u);
    EXPECT_EQ(px.pixel(512, 400), 0xff808080u);
    EXPECT_EQ(px.pixel(527, 400), 0xff808080u);
    // Ring: white just inside the rim; shadow just outside; nothing beyond the shadow.
    Argb ring = argb(px.pixel(500 + 148, 400));
    EXPECT_GE(ring.r, 235);
    EXPECT_EQ(ring.a, 255);
    // 6.5 points beyond the rim. The shadow ends 24 points out, at 174, so the pixel at 176
    // further down must be empty.
    Argb shadow = argb(px.pixel(500 + 156, 400));
    EXPECT_GT(shadow.a, 5);
    EXPECT_LT(shadow.a, 60);
    EXPECT_EQ(shadow.r, 0);
    EXPECT_EQ(px.pixel(500 + 176, 400), 0u);
    // Outside the circle but inside the square: the picture is clipped away.
    EXPECT_EQ(px.pixel(500 + 145, 400 + 145), 0u);
}

TEST(OverlayPixels, WritesAPictureOfEachMode) {
    constexpr int width = 800, height = 500;
    constexpr double scale = 2;
    // Made at the buffer's pixel size, since over() needs both pictures equally large. The lens
    // gets the same picture and works in fractions of it, so its resolution need not match the
    // view's points.
    Image screen = slide(int(width * scale), int(height * scale));
    auto folder = test::artifactsFolder();
    struct Shot {
        PointerStyle style;
        const char* name;
    };
    for (const Shot& shot : {Shot{laser, "overlay-laser.png"}, Shot{spotlight, "overlay-spotlight.png"},
                             Shot{magnify, "overlay-magnify.png"}}) {
        CompositingSurface surface(width, height, scale);
        LaserView view(surface, {0, 0, width, height});
        view.setLensContents(std::make_shared<Image>(screen));
        view.setStyle(shot.style);
        // At (560, 290) in points. The disc is centred near (600, 333) with a radius of 30 points,
        // so its near side falls within the 75 points round the pointer that the lens enlarges.
        view.show({width * 0.7, height * 0.58});  // by the orange disc
        auto path = (folder / shot.name).string();
        EXPECT_TRUE(writePng(over(surface.buffer, screen), path));
        // Only a check that something was really written; the pictures themselves are for looking
        // at.
        EXPECT_TRUE(std::filesystem::file_size(path) > 1000) << path;
    }
    // An image without pixels must be reported as a failure.
    EXPECT_FALSE(writePng(Image{}, (folder / "empty.png").string()));
}

// --- The window -----------------------------------------------------------------------------------

TEST(OverlayWindowTest, CoversTheScreenAndMovesWithIt) {
    sim::RecordingOverlaySurface surface;
    ScreenRecord screen;
    screen.name = "Projector";
    screen.frame = {1440, 0, 1920, 1080};
    // Differs from frame on purpose: the window has to take the whole screen, not only the part
    // left free of the menu bar.
    screen.visibleFrame = {1440, 25, 1920, 1055};
    OverlayWindow window(screen, surface);
    EXPECT_EQ(window.frame(), screen.frame);
    EXPECT_EQ(surface.frame(), screen.frame);
    // The view's coordinates start at zero although the screen begins at x = 1440, so points
    // passed to show() are relative to the window.
    EXPECT_EQ(window.laserView.bounds(), (Rect{0, 0, 1920, 1080}));
    EXPECT_FALSE(window.canBecomeKeyWindow());
    EXPECT_FALSE(window.canBecomeMainWindow());
    // Creating the window does not bring it to the front; that takes a separate call.
    EXPECT_EQ(surface.orderFrontCount(), 0u);
    window.orderFrontRegardless();
    EXPECT_EQ(surface.orderFrontCount(), 1u);

    window.laserView.setStyle(spotlight);
    window.laserView.show({500, 500});
    // Resized while the spotlight is shown, the case in which shades cut for the old size are
    // still in use.
    window.setFrame({0, 0, 1440, 900});
    EXPECT_EQ(surface.frame(), (Rect{0, 0, 1440, 900}));
    // The view keeps its state; the shades take the new size at the next placement, and that
    // placement repaints the whole view since the old shades were cut for another size.
    EXPECT_EQ(window.laserView.shownAt(), (Point{500, 500}));
    window.laserView.show({510, 500});
    EXPECT_EQ(window.laserView.shades()[0].frame().width, 1440);
    // A normal move would repaint just the two hole squares. After a resize this would leave parts
    // dimmed for the old size, so the damage must be the whole new view once.
    EXPECT_EQ(hullOf(surface.last().dirty), (Rect{0, 0, 1440, 900}));
}

}  // namespace
