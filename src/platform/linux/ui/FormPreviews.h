#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include "OrvoReceiver/FormModel.h"

namespace orvo::desktop {

// The laser dot on a bright and on a dark mock slide: two equal rounded panels 10 points apart in
// a row 96 points high, each with the overlay's own dot image at its centre and a label at the
// bottom.
class DotPreviewWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int rowHeight = 96;

    explicit DotPreviewWidget(QWidget* parent = nullptr);
    void setPreview(const DotPreview& preview);
    const DotPreview& preview() const { return preview_; }
    // The dot as drawn (device pixels at scale 2); null when the radius makes none.
    const QImage& dotImage() const { return dot_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DotPreview preview_;
    QImage dot_;
};

// The spotlight over a mock slide (a title bar and four text lines), drawn `shrink` times its
// real size in a rounded box 120 points high: the dimming with a hole that is clear to
// radius × shrink and fades back over the feather.
class SpotlightPreviewWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int rowHeight = 120;

    explicit SpotlightPreviewWidget(QWidget* parent = nullptr);
    void setPreview(const SpotlightPreview& preview);
    const SpotlightPreview& preview() const { return preview_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SpotlightPreview preview_;
};

// A small spinning progress indicator; it turns only while shown.
class SpinnerWidget : public QWidget {
    Q_OBJECT

public:
    explicit SpinnerWidget(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int step_ = 0;
};

// The symbols the forms use, drawn rather than taken from an icon theme, which a desktop may lack.
class SymbolWidget : public QWidget {
    Q_OBJECT

public:
    enum class Symbol { warning, checkmark, circle };

    SymbolWidget(Symbol symbol, int size, QWidget* parent = nullptr);
    void setSymbol(Symbol symbol);
    Symbol symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
};

}  // namespace orvo::desktop
