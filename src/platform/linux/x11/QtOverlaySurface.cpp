#include "platform/linux/x11/QtOverlaySurface.h"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/linux/x11/ScreenPixels.h"
#include "platform/linux/x11/WindowImageWriter.h"
#include "platform/linux/x11/X11Display.h"
#include "platform/linux/x11/X11Shape.h"
#include "platform/linux/x11/XRenderSprites.h"
#include "platform/render/OverlayCompositor.h"

namespace orvo::desktop {

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The opaque pixels inside `area` as rectangles: runs along each row, rows with the same runs
// joined into one band.
void appendOpaqueRuns(const Image& image, const PixelRect& area, std::vector<PixelRect>& out) {
    std::vector<PixelRect> open;  // the bands of the previous row
    std::vector<PixelRect> row;
    auto sameColumns = [](const std::vector<PixelRect>& a, const std::vector<PixelRect>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PixelRect& p, const PixelRect& q) {
            return p.x == q.x && p.width == q.width;
        });
    };
    for (int y = area.y; y < area.y + area.height; ++y) {
        row.clear();
        int start = -1;
        for (int x = area.x; x <= area.x + area.width; ++x) {
            bool opaque =
                x < area.x + area.width && alphaOf(image.pixel(x, y)) >= QtOverlaySurface::opaqueAlpha;
            if (opaque && start < 0) start = x;
            if (!opaque && start >= 0) {
                row.push_back({start, y, x - start, 1});
                start = -1;
            }
        }
        if (!open.empty() && sameColumns(open, row)) {
            for (PixelRect& band : open) ++band.height;
            continue;
        }
        out.insert(out.end(), open.begin(), open.end());
        open = row;
    }
    out.insert(out.end(), open.begin(), open.end());
}

}  // namespace

namespace {

class OverlayWidget : public QWidget {
public:
    explicit OverlayWidget(std::function<void(QPaintEvent*, QWidget&)> paint)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                               Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
          paint_(std::move(paint)) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        setFocusPolicy(Qt::NoFocus);
        setWindowTitle("Orvo overlay");
    }

protected:
    void paintEvent(QPaintEvent* event) override { paint_(event, *this); }

private:
    std::function<void(QPaintEvent*, QWidget&)> paint_;
};

// Tells of a window's exposures and screen changes before the window itself handles them.
class WindowWatcher : public QObject {
public:
    explicit WindowWatcher(std::function<void(QEvent::Type)> seen) : seen_(std::move(seen)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Expose || type == QEvent::ScreenChangeInternal
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
            || type == QEvent::DevicePixelRatioChange
#endif
        ) {
            seen_(type);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(QEvent::Type)> seen_;
};

}  // namespace

struct QtOverlaySurface::State {
    explicit State(QtOverlaySurface& owner);
    ~State();

    void paint(QPaintEvent* event, QWidget& widget);
    bool checkCompositor(bool now);
    void applyWholeShape();
    void stackingChanged();
    bool canPutDirectly() const;
    void show(const QRegion& region, std::span<const PixelRect> areas, bool alreadyOut = false);
    bool drawOnServer(const LayerTree& tree, std::span<const Rect> dirty);
    void catchUp();
    void fitWindow(const LayerTree& tree);

    QtOverlaySurface& owner;
    // Fitted to the content (setFitsContent): the frame's origin and size in global points, the
    // window's top left in view points, the window's size, and whether the owner ordered it front.
    bool fits = false;
    Rect frame;
    QPoint offset;
    QSize windowSize;
    bool frontWanted = false;
    bool withheld = false;  // kept unmapped for a still of the screen (fitted windows only)
    _XDisplay* display = qtX11Display();
    bool shapeAvailable = false;
    std::unique_ptr<QWidget> widget;
    unsigned long windowId = 0;
    // Commits go straight onto the window through this, leaving Qt's backing store behind in
    // `stale` (view points) until the window is next exposed, when Qt repaints those first.
    std::unique_ptr<WindowImageWriter> writer;
    // Where the server can draw a commit itself (only sprites in it), this does, and the buffer
    // catches up a little later: the frame neither waits for the buffer's drawing and upload nor
    // shares the processor with it while the X server and the compositing manager show it.
    std::unique_ptr<XRenderSprites> sprites;
    DirtyRegion behind;               // view points the buffer has yet to draw
    std::vector<Layer> serverLayers;  // as the server last drew them
    QTimer catchUpTimer;
    // Long enough for the frame to reach the screen first; short enough that at 60 moves a second
    // the buffer catches up between two.
    static constexpr int catchUpDelayMs = 4;
    std::unique_ptr<WindowWatcher> windowWatcher;
    // The window's pixel ratio, asked once per screen or exposure rather than on every move (0: ask
    // again): Qt finds it through the window's screen, which costs more than the rest of a move's
    // checks.
    mutable double windowRatio = 0;
    QRegion stale;
    Image buffer;
    double scale = 1;
    std::unique_ptr<OverlayCompositor> compositor;
    std::optional<bool> compositorRunning;
    double lastCheck = -1e9;
    std::unique_ptr<StackingWatcher> watcher;
    std::unique_ptr<QSocketNotifier> notifier;
    bool raiseQueued = false;
    std::vector<Rect> lastPainted;
    std::size_t paints = 0;
};

QtOverlaySurface::State::State(QtOverlaySurface& surface) : owner(surface) {
    widget = std::make_unique<OverlayWidget>(
        [this](QPaintEvent* event, QWidget& target) { paint(event, target); });
    catchUpTimer.setSingleShot(true);
    catchUpTimer.setInterval(catchUpDelayMs);
    QObject::connect(&catchUpTimer, &QTimer::timeout, widget.get(), [this] { catchUp(); });
    shapeAvailable = shapeExtensionAvailable(display);
    if (!display) return;
    // The native window exists from here on, unmapped, so its visible area can be set before it
    // first appears.
    windowId = static_cast<unsigned long>(widget->winId());
    writer = std::make_unique<WindowImageWriter>(qtXcbConnection(), static_cast<std::uint32_t>(windowId));
    sprites = std::make_unique<XRenderSprites>(qtXcbConnection(), static_cast<std::uint32_t>(windowId));
    if (!sprites->usable()) sprites.reset();
    if (!writer->usable()) {
        writer.reset();
        sprites.reset();
    } else if (QWindow* window = widget->windowHandle()) {
        windowWatcher = std::make_unique<WindowWatcher>([this](QEvent::Type type) {
            windowRatio = 0;
            // An exposure shows the backing store where it is not repainted: bring it up to date.
            if (type != QEvent::Expose || stale.isEmpty()) return;
            widget->update(stale);
            stale = QRegion();
        });
        window->installEventFilter(windowWatcher.get());
        QObject::connect(window, &QWindow::screenChanged, widget.get(), [this] { windowRatio = 0; });
    }
    watcher = std::make_unique<StackingWatcher>(displayName(display));
    if (watcher->fd() >= 0) {
        notifier = std::make_unique<QSocketNotifier>(watcher->fd(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, widget.get(),
                         [this] { stackingChanged(); });
    }
}

QtOverlaySurface::State::~State() {
    notifier.reset();
    watcher.reset();
    compositor.reset();
    sprites.reset();
    writer.reset();
    if (widget->windowHandle()) widget->windowHandle()->removeEventFilter(windowWatcher.get());
    widget.reset();
}

void QtOverlaySurface::State::paint(QPaintEvent* event, QWidget& target) {
    ++paints;
    lastPainted.clear();
    catchUp();
    if (buffer.empty()) return;
    QPainter painter(&target);
    // The buffer holds the finished pixels, transparency included: copy, do not blend.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const QImage image(buffer.pixels.data(), buffer.width, buffer.height, buffer.stride,
                       QImage::Format_ARGB32_Premultiplied);
    for (const QRect& r : event->region()) {
        const QRect in = r.translated(offset);  // view points
        QRectF source(in.x() * scale, in.y() * scale, in.width() * scale, in.height() * scale);
        painter.drawImage(QRectF(r), image, source);
        lastPainted.push_back({double(in.x()), double(in.y()), double(in.width()), double(in.height())});
    }
}

bool QtOverlaySurface::State::canPutDirectly() const {
    // Buffer pixels are window pixels only while the window's pixel ratio is the buffer's scale.
    // Without a compositing manager every change of the visible area exposes the window, so Qt
    // repaints anyway: its own way is the cheaper one there.
    if (fits || !writer || compositorRunning != true || !widget->isVisible()) return false;
    const QWindow* window = widget->windowHandle();
    if (!window || !window->isExposed()) return false;
    if (windowRatio == 0) windowRatio = widget->devicePixelRatioF();
    return windowRatio == scale;
}

bool QtOverlaySurface::State::checkCompositor(bool now) {
    double time = steadySeconds();
    if (!now && time - lastCheck < 1) return false;
    lastCheck = time;
    // Off X11 (Wayland, offscreen) the platform composites by itself.
    bool running = !display || compositingManagerRunning(display);
    if (compositorRunning == running) return false;
    catchUp();  // the buffer is shown from here on
    compositorRunning = running;
    if (display && shapeAvailable) {
        if (running) {
            clearVisibleArea(display, windowId);
        } else {
            applyWholeShape();
        }
    }
    if (!running) {
        qWarning("%s", compositorNeededMessage);
        // Without a way to limit the visible area, the window would darken the whole screen.
        if (!shapeAvailable) widget->hide();
    }
    if (owner.onCompositorChange) owner.onCompositorChange(running);
    return true;
}

void QtOverlaySurface::State::applyWholeShape() {
    std::vector<PixelRect> visible;
    if (!buffer.empty()) appendOpaqueRuns(buffer, {0, 0, buffer.width, buffer.height}, visible);
    setVisibleArea(display, windowId, visible);
}

void QtOverlaySurface::State::stackingChanged() {
    if (!watcher->othersChanged(windowId) || raiseQueued) return;
    // Without a window manager nothing keeps this window above one mapped later: raise it again,
    // once per turn of the loop however many windows changed.
    raiseQueued = true;
    QTimer::singleShot(0, widget.get(), [this] {
        raiseQueued = false;
        if (widget->isVisible() && !watcher->isTopmost(windowId)) widget->raise();
        // The query may have read events that will not wake the notifier again.
        stackingChanged();
    });
}

QtOverlaySurface::QtOverlaySurface() : state_(std::make_unique<State>(*this)) {}

QtOverlaySurface::~QtOverlaySurface() = default;

void QtOverlaySurface::setFrame(const Rect& frame) {
    State& s = *state_;
    s.catchUp();
    double scale = scaleAt({frame.x + frame.width / 2, frame.y + frame.height / 2});
    double width = std::isfinite(frame.width) ? std::clamp(frame.width, 0.0, 32767.0) : 0;
    double height = std::isfinite(frame.height) ? std::clamp(frame.height, 0.0, 32767.0) : 0;
    Image next = Image::blank(static_cast<int>(std::lround(width * scale)),
                              static_cast<int>(std::lround(height * scale)));
    // The layers stay as they are: carry the picture over, rescaled when the scale changed.
    if (!s.buffer.empty() && !next.empty()) {
        QImage to(next.pixels.data(), next.width, next.height, next.stride,
                  QImage::Format_ARGB32_Premultiplied);
        const QImage from(s.buffer.pixels.data(), s.buffer.width, s.buffer.height, s.buffer.stride,
                          QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&to);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QRectF(0, 0, s.buffer.width * scale / s.scale, s.buffer.height * scale / s.scale),
                          from);
    }
    s.compositor.reset();
    s.buffer = std::move(next);
    s.scale = scale;
    s.windowRatio = 0;  // the frame may lie on another screen now
    if (!s.buffer.empty()) s.compositor = std::make_unique<OverlayCompositor>(s.buffer, scale);

    auto coordinate = [](double v) {
        return std::isfinite(v) ? static_cast<int>(std::lround(std::clamp(v, -1e6, 1e6))) : 0;
    };
    if (s.fits) {
        // The window follows the layers: hidden until the next commit places it.
        s.frame = {double(coordinate(frame.x)), double(coordinate(frame.y)), width, height};
        s.widget->hide();
        s.windowSize = QSize();
        return;
    }
    s.widget->setGeometry(coordinate(frame.x), coordinate(frame.y), std::max(1, coordinate(width)),
                          std::max(1, coordinate(height)));
    if (!s.checkCompositor(true) && s.compositorRunning == false && s.display && s.shapeAvailable) {
        s.applyWholeShape();
    }
    s.widget->update();
}

void QtOverlaySurface::orderFront() {
    State& s = *state_;
    s.checkCompositor(true);
    if (s.fits) {
        s.frontWanted = true;
        if (s.widget->isVisible()) s.widget->raise();
        return;
    }
    if (s.compositorRunning == false && !s.shapeAvailable) return;
    s.widget->show();
    s.widget->raise();
}

void QtOverlaySurface::commit(const LayerTree& tree, std::span<const Rect> dirty) {
    State& s = *state_;
    if (!s.compositor) return;
    const bool out = s.drawOnServer(tree, dirty);
    if (out) {
        s.serverLayers.clear();
        for (const Layer* layer : tree.sublayers) s.serverLayers.push_back(*layer);
        for (const Rect& r : dirty) s.behind.add(r);
        if (!s.catchUpTimer.isActive()) s.catchUpTimer.start();
    } else {
        s.catchUp();
        s.compositor->render(tree, dirty);
    }
    std::vector<PixelRect> areas;
    QRegion region;
    for (const Rect& r : dirty) {
        auto area = pixelsUnder(r, s.scale, s.buffer);
        if (!area) continue;
        areas.push_back(*area);
        // Whole view points around the pixels, for Qt's repaint.
        int x0 = static_cast<int>(std::floor(area->x / s.scale)),
            y0 = static_cast<int>(std::floor(area->y / s.scale));
        int x1 = static_cast<int>(std::ceil((area->x + area->width) / s.scale));
        int y1 = static_cast<int>(std::ceil((area->y + area->height) / s.scale));
        region += QRect(x0, y0, x1 - x0, y1 - y0);
    }
    if (s.fits) {
        s.fitWindow(tree);
        region.translate(-s.offset);
    } else if (s.compositorRunning == false && s.display && s.shapeAvailable && !areas.empty()) {
        std::vector<PixelRect> visible;
        for (const PixelRect& area : areas) appendOpaqueRuns(s.buffer, area, visible);
        replaceVisibleArea(s.display, s.windowId, areas, visible);
    }
    s.show(region, areas, out);
    // Asking whether a compositing manager still runs waits for the X server's answer, so it is
    // asked once the frame is out. When the answer changed, the frame goes out again the way the
    // new state needs (the whole visible area was already set for it).
    if (s.checkCompositor(false)) s.show(region, areas);
}

// XWayland 22.1 on mutter 43, measured with tests/linux/OrvoGnomeTest: the empty input shape is
// honoured only for a while. A full-screen overlay mapped at start let clicks through to a native
// application below; once a native window (the portal's dialog) had opened and closed, the same
// window, still mapped, took every click (5 of 5) until the receiver quit. A window mapped afresh
// for the dot let a click on the dot itself through. So the shape is not to be relied on: the
// window is unmapped whenever nothing shows and never larger than what shows.
void QtOverlaySurface::State::fitWindow(const LayerTree& tree) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool any = false;
    for (const Layer* layer : tree.sublayers) {
        const Rect painted = paintedArea(*layer);
        if (!(painted.width > 0 && painted.height > 0)) continue;
        const double right = painted.x + painted.width, bottom = painted.y + painted.height;
        x0 = any ? std::min(x0, painted.x) : painted.x;
        y0 = any ? std::min(y0, painted.y) : painted.y;
        x1 = any ? std::max(x1, right) : right;
        y1 = any ? std::max(y1, bottom) : bottom;
        any = true;
    }
    // Whole points inside the frame.
    x0 = std::max(0.0, std::floor(x0));
    y0 = std::max(0.0, std::floor(y0));
    x1 = std::min(frame.width, std::ceil(x1));
    y1 = std::min(frame.height, std::ceil(y1));
    if (!any || !frontWanted || x1 <= x0 || y1 <= y0 || !std::isfinite(x0 + y0 + x1 + y1)) {
        widget->hide();
        windowSize = QSize();
        return;
    }
    const QPoint at(static_cast<int>(x0), static_cast<int>(y0));
    const QSize size(static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
    const bool moved = at != offset || size != windowSize || !widget->isVisible();
    offset = at;
    windowSize = size;
    if (withheld) return;  // placed when released
    if (!moved) return;
    widget->setGeometry(static_cast<int>(frame.x) + at.x(), static_cast<int>(frame.y) + at.y(), size.width(),
                        size.height());
    if (!widget->isVisible()) {
        widget->show();
        widget->raise();
    }
    // A moved window shows what lies under its new place: all of it is drawn again.
    widget->repaint();
}

bool QtOverlaySurface::State::drawOnServer(const LayerTree& tree, std::span<const Rect> dirty) {
    if (!sprites || !canPutDirectly()) return false;
    std::vector<PixelRect> boxes = compositor->pixelBoxes(dirty);
    if (boxes.empty()) return false;
    auto touches = [&](const PixelRect& area) {
        return std::any_of(boxes.begin(), boxes.end(), [&](const PixelRect& b) {
            return area.x < b.x + b.width && b.x < area.x + area.width && area.y < b.y + b.height &&
                   b.y < area.y + area.height;
        });
    };
    std::vector<OverlayCompositor::Sprite> drawn;
    for (const Layer* layer : tree.sublayers) {
        auto painted = pixelsUnder(paintedArea(*layer), scale, buffer);
        if (!painted || !touches(*painted)) continue;
        auto sprite = compositor->sprite(*layer);
        // Anything else in the way is the compositor's to draw.
        if (!sprite) return false;
        drawn.push_back(std::move(*sprite));
    }
    return sprites->draw(boxes, drawn);
}

void QtOverlaySurface::State::catchUp() {
    if (behind.empty()) return;
    catchUpTimer.stop();
    if (compositor) {
        std::vector<const Layer*> layers;
        layers.reserve(serverLayers.size());
        for (const Layer& layer : serverLayers) layers.push_back(&layer);
        compositor->render(LayerTree{{}, layers}, behind.rects());
    }
    behind.clear();
}

void QtOverlaySurface::State::show(const QRegion& region, std::span<const PixelRect> areas, bool alreadyOut) {
    if (region.isEmpty()) return;
    // Out now rather than on a later turn of the loop, so the frame leaves while the input that
    // moved it is being handled; straight onto the window where it can take the buffer's pixels,
    // since Qt's way (clear and paint its backing store, then upload that) doubles the work. A
    // hidden window paints nothing, as with update().
    if (alreadyOut || canPutDirectly()) {
        if (!alreadyOut) writer->put(buffer, areas);
        stale += region;
        // Exposures are rare while a compositing manager runs: keep the region simple rather than
        // let it collect every place the pointer has been.
        if (stale.rectCount() > 16) stale = stale.boundingRect();
        ++paints;
        lastPainted.clear();
        for (const PixelRect& a : areas) {
            lastPainted.push_back({a.x / scale, a.y / scale, a.width / scale, a.height / scale});
        }
    } else {
        widget->repaint(region);
    }
}

void QtOverlaySurface::setFitsContent(bool fits) {
    State& s = *state_;
    if (s.fits == fits) return;
    s.fits = fits;
    s.frontWanted = s.widget->isVisible();
    s.widget->hide();
    s.windowSize = QSize();
    s.offset = QPoint();
}

void QtOverlaySurface::withhold(bool withheld) {
    State& s = *state_;
    if (!s.fits || s.withheld == withheld) return;
    s.withheld = withheld;
    if (withheld) {
        s.widget->hide();
        // Gone from the display server before the caller reads the screen.
        syncDisplay(s.display);
        return;
    }
    if (!s.frontWanted || !s.windowSize.isValid() || s.windowSize.isEmpty()) return;
    s.widget->setGeometry(static_cast<int>(s.frame.x) + s.offset.x(),
                          static_cast<int>(s.frame.y) + s.offset.y(), s.windowSize.width(),
                          s.windowSize.height());
    s.widget->show();
    s.widget->raise();
    s.widget->repaint();
}

bool QtOverlaySurface::fitsContent() const {
    return state_->fits;
}

Rect QtOverlaySurface::windowGeometry() const {
    const QRect g = state_->widget->geometry();
    return {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

bool QtOverlaySurface::windowMapped() const {
    return state_->widget->isVisible();
}

bool QtOverlaySurface::compositorAvailable() const {
    return state_->compositorRunning.value_or(true);
}

std::int64_t QtOverlaySurface::windowNumber() const {
    return static_cast<std::int64_t>(state_->windowId);
}

QWidget* QtOverlaySurface::widget() const {
    return state_->widget.get();
}

const Image& QtOverlaySurface::buffer() const {
    state_->catchUp();
    return state_->buffer;
}

double QtOverlaySurface::scale() const {
    return state_->scale;
}

std::vector<Rect> QtOverlaySurface::lastPaintedRects() const {
    return state_->lastPainted;
}

std::size_t QtOverlaySurface::paintCount() const {
    return state_->paints;
}

}  // namespace orvo::desktop
