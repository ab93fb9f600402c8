/*
 * Paints the small custom widgets a form embeds: two mock-slide previews, a spinner and a set of
 * symbols. The setters of the previews and the symbol compare the new value with the stored one,
 * keep it and ask for a repaint, and the paint handlers then draw from that stored state. The dot
 * preview makes its bitmap in the setter, so painting just places it, while the spotlight is
 * composed afresh on each paint. The spinner has no setter: its own timer advances it, started and
 * stopped by its show and hide events.
 */
#include "platform/linux/ui/FormPreviews.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "OrvoReceiver/LaserOverlay.h"
#include "OrvoReceiver/Localization.h"
#include "platform/linux/ui/FormWidget.h"

namespace orvo::desktop {

namespace {

// A grey of this brightness, opaque.
QColor grey(double brightness) {
    return QColor::fromRgbF(float(brightness), float(brightness), float(brightness));
}

QColor white(double alpha) {
    QColor c(255, 255, 255);
    c.setAlphaF(float(alpha));
    return c;
}

QColor black(double alpha) {
    QColor c(0, 0, 0);
    c.setAlphaF(float(alpha));
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

DotPreviewWidget::DotPreviewWidget(QWidget* parent) : QWidget(parent) {
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DotPreviewWidget::setPreview(const DotPreview& preview) {
    // An equal preview is skipped only if its bitmap exists or its radius calls for none. Without
    // the second condition, a first call with a preview equal to the default one would return
    // before a bitmap was made.
    if (preview == preview_ && (!dot_.isNull() || preview.radius <= 0)) return;
    preview_ = preview;
    // Cleared first, so that a preview for which LaserDot::image gives nothing leaves no dot of
    // the old colour or size behind.
    dot_ = QImage();
    constexpr double scale = LaserView::imageScale;
    if (auto image = LaserDot::image(preview.color, preview.radius, scale)) {
        // The overlay's own bitmap, copied out of the shared pixels.
        dot_ = QImage(image->pixels.data(), image->width, image->height, image->stride,
                      QImage::Format_ARGB32_Premultiplied)
                   .copy();
        // Makes the bitmap measure in points: at scale 2, 80 pixels are drawn 40 points wide.
        // paintEvent centres the dot by that size.
        dot_.setDevicePixelRatio(scale);
    }
    update();
}

void DotPreviewWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    constexpr int gap = 10;
    // Example: a width of 410 gives each panel (410 - 10) / 2 = 200, with left edges at 0 and 210.
    const double panelWidth = (width() - gap) / 2.0;
    struct Panel {
        QColor fill;
        const char* label;
        QColor labelColor;
    };
    const std::array<Panel, 2> panels = {{
        {grey(0.96), "밝은 슬라이드", black(0.45)},
        {grey(0.12), "어두운 슬라이드", white(0.5)},
    }};
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const QRectF panel(double(i) * (panelWidth + gap), 0, panelWidth, height());
        QPainterPath clip;
        clip.addRoundedRect(panel, 8, 8);
        p.save();
        p.setClipPath(clip);
        p.fillPath(clip, panels[i].fill);
        if (!dot_.isNull()) {
            const QSizeF size = dot_.deviceIndependentSize();
            // Half the dot's size back from the centre; a dot larger than the panel is cut off by
            // the clip.
            const QPointF at = panel.center() - QPointF(size.width() / 2, size.height() / 2);
            p.drawImage(at, dot_);
        }
        p.setFont(FormLook::font(FormLook::captionSize));
        p.setPen(panels[i].labelColor);
        const QRectF labelArea = panel.adjusted(4, 0, -4, -6);
        p.drawText(labelArea, Qt::AlignHCenter | Qt::AlignBottom, QString::fromStdString(L(panels[i].label)));
        p.restore();
    }
}

// ---------------------------------------------------------------------------------------------

SpotlightPreviewWidget::SpotlightPreviewWidget(QWidget* parent) : QWidget(parent) {
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SpotlightPreviewWidget::setPreview(const SpotlightPreview& preview) {
    if (preview == preview_) return;
    preview_ = preview;
    update();
}

void SpotlightPreviewWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    QPainterPath clip;
    clip.addRoundedRect(box, 8, 8);
    p.setClipPath(clip);
    p.fillPath(clip, grey(0.96));

    // The mock slide: a title bar above four text lines, at the left, centred vertically.
    constexpr double padding = 16;
    constexpr double spacing = 9;
    constexpr std::array<double, 4> lineWidths = {300, 260, 320, 220};
    // Each line counts its 7 and the gap above it, so the block is 14 + 4 * 16 = 78 high. In a box
    // of 120 it starts at y = 21 and the last line ends at 99, which leaves 21 below.
    const double contentHeight = 14 + double(lineWidths.size()) * (7 + spacing);
    double y = (box.height() - contentHeight) / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(black(0.75));
    p.drawRoundedRect(QRectF(padding, y, 190, 14), 3, 3);
    y += 14 + spacing;
    p.setBrush(black(0.35));
    for (double w : lineWidths) {
        p.drawRoundedRect(QRectF(padding, y, w, 7), 2, 2);
        y += 7 + spacing;
    }

    // The spotlight: the whole area dimmed, then a hole erased with a gradient that is opaque to the
    // bright radius and clear at the outer one.
    const double dpr = devicePixelRatioF();
    // The dimming gets its own image because the erasing below must remove dimming and not the
    // slide under it. The size is in device pixels, rounded up so that a fractional scale still
    // covers the last column: 301 points at 1.25 are 376.25, so 377.
    QImage shade(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    // Set before the hole is drawn, so that the hole is placed in the same points as the slide.
    shade.setDevicePixelRatio(dpr);
    shade.fill(black(std::clamp(preview_.dim, 0.0, 1.0)));
    // The feather lies outside the radius, and both shrink together: with radius 100 and shrink
    // 0.5 the clear part reaches 50 points, and the fade ends half a feather further out.
    const double outer = (preview_.radius + SpotlightHole::feather) * preview_.shrink;
    const double inner = preview_.radius * preview_.shrink;
    // An outer radius that is zero, negative, infinite or not a number makes no hole: the slide is
    // dimmed all over, and the division by `outer` is not reached.
    if (std::isfinite(outer) && outer > 0) {
        // This painter has to finish before the image is drawn onto the widget; the end of the
        // block sees to that.
        QPainter erase(&shade);
        erase.setRenderHint(QPainter::Antialiasing);
        // This mode keeps one minus the gradient's alpha of what is there: alpha 1 clears the
        // dimming, 0.5 leaves half of it, 0 leaves it whole.
        erase.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        const QPointF centre(box.width() * 0.62, box.height() * 0.5);
        QRadialGradient gradient(centre, outer);
        // Gradient stops run from 0 at the centre to 1 at `outer`, so the bright radius becomes a
        // fraction: 60 of 80 gives 0.75.
        const double solid = std::clamp(inner / outer, 0.0, 1.0);
        gradient.setColorAt(0, black(1));
        gradient.setColorAt(solid, black(1));
        gradient.setColorAt(1, black(0));
        erase.setPen(Qt::NoPen);
        erase.setBrush(gradient);
        erase.drawEllipse(centre, outer, outer);
    }
    p.drawImage(QPointF(0, 0), shade);
}

// ---------------------------------------------------------------------------------------------

SpinnerWidget::SpinnerWidget(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in 960 ms.
        step_ = (step_ + 1) % 12;
        update();
    });
}

void SpinnerWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // With the origin at the centre, each rotate(30) below turns the next spoke about it; twelve
    // of them close the circle.
    p.translate(width() / 2.0, height() / 2.0);
    QColor base = palette().color(QPalette::WindowText);
    for (int i = 0; i < 12; ++i) {
        QColor c = base;
        // The spoke at the current step is darkest; the ones behind it fade.
        const int age = (step_ - i + 12) % 12;
        // The 12 added to the age keeps its remainder from being negative: at step 0, spoke 11 has
        // age 1. Age 0 gives alpha 0.9, age 11 about 0.21.
        c.setAlphaF(float(0.15 + 0.75 * (1.0 - age / 12.0)));
        p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -3.6), QPointF(0, -7));
        p.rotate(30);
    }
}

void SpinnerWidget::showEvent(QShowEvent*) {
    // step_ is kept while hidden, so the turning resumes at the spoke where it stopped.
    timer_.start();
}

void SpinnerWidget::hideEvent(QHideEvent*) {
    timer_.stop();
}

// ---------------------------------------------------------------------------------------------

SymbolWidget::SymbolWidget(Symbol symbol, int size, QWidget* parent) : QWidget(parent), symbol_(symbol) {
    setFixedSize(size, size);
}

void SymbolWidget::setSymbol(Symbol symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

void SymbolWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The free point at each side leaves room for strokes that run along the edge.
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    switch (symbol_) {
        case Symbol::warning: {
            QPainterPath triangle;
            triangle.moveTo(r.center().x(), r.top());
            triangle.lineTo(r.right(), r.bottom() - r.height() * 0.06);
            triangle.lineTo(r.left(), r.bottom() - r.height() * 0.06);
            triangle.closeSubpath();
            // The outline has the colour of the fill; its round joins blunt the triangle's
            // corners.
            p.setPen(QPen(FormLook::toneColor(Tone::red, palette()), 1.5, Qt::SolidLine, Qt::RoundCap,
                          Qt::RoundJoin));
            p.setBrush(FormLook::toneColor(Tone::red, palette()));
            p.drawPath(triangle);
            const double x = r.center().x();
            // The stroke grows with the symbol: at size 22, r is 20 wide and the pen 2. Below a
            // width of 15 the minimum of 1.5 holds.
            p.setPen(QPen(Qt::white, std::max(1.5, r.width() * 0.1), Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(x, r.top() + r.height() * 0.36), QPointF(x, r.top() + r.height() * 0.64));
            // With a round cap, a point comes out as a dot as wide as the pen.
            p.drawPoint(QPointF(x, r.top() + r.height() * 0.8));
            break;
        }
        case Symbol::checkmark: {
            p.setPen(Qt::NoPen);
            p.setBrush(FormLook::toneColor(Tone::green, palette()));
            p.drawEllipse(r);
            QPainterPath check;
            check.moveTo(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52);
            check.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.68);
            check.lineTo(r.left() + r.width() * 0.73, r.top() + r.height() * 0.35);
            p.setPen(
                QPen(Qt::white, std::max(1.5, r.width() * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(check);
            break;
        }
        case Symbol::circle:
            p.setPen(QPen(FormLook::toneColor(Tone::secondary, palette()), 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
            break;
    }
}

}  // namespace orvo::desktop
