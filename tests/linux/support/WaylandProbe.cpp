// A native application for the compositor tests: one fullscreen window that reports, one line per
// event on stdout, what reaches it (run with QT_QPA_PLATFORM=wayland):
//   ready <width> <height>               first exposed at that size
//   key <keysym name> press|release      e.g. Next, Prior, b, XF86AudioRaiseVolume
//   button <1|2|3> press|release <x> <y>
//   motion <x> <y>                       window coordinates
// --checkerboard N paints black and white squares of N pixels (the square at the top left black),
// otherwise the window is mid-grey. Next (Page Down) turns the board over, as a presentation turns
// its slide, and "painted <0|1>" says when the new board is drawn. --windowed shows an 800 × 600
// window instead of a fullscreen one.

#include <xkbcommon/xkbcommon.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string keysymName(const QKeyEvent& event) {
    // Qt's Wayland and xcb platforms both hand over the XKB keysym as the native virtual key.
    char name[64] = {};
    const auto keysym = static_cast<xkb_keysym_t>(event.nativeVirtualKey());
    if (keysym == 0 || xkb_keysym_get_name(keysym, name, sizeof name) <= 0) {
        return "keycode" + std::to_string(event.nativeScanCode());
    }
    return name;
}

int buttonNumber(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton: return 1;
        case Qt::MiddleButton: return 2;
        case Qt::RightButton: return 3;
        default: return 0;
    }
}

class ProbeWindow : public QWidget {
public:
    explicit ProbeWindow(int cell) : cell_(cell) {
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::CrossCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (cell_ <= 0) {
            painter.fillRect(rect(), QColor(128, 128, 128));
        } else {
            painter.fillRect(rect(), turned_ ? Qt::black : Qt::white);
            for (int y = 0; y < height(); y += cell_) {
                for (int x = (y / cell_) % 2 * cell_; x < width(); x += 2 * cell_) {
                    painter.fillRect(x, y, cell_, cell_, turned_ ? Qt::white : Qt::black);
                }
            }
            if (readySaid_) say(std::string("painted ") + (turned_ ? "1" : "0"));
        }
        if (!readySaid_) {
            readySaid_ = true;
            say("ready " + std::to_string(width()) + " " + std::to_string(height()));
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        key(*event, "press");
        if (cell_ > 0 && event->key() == Qt::Key_PageDown) {
            turned_ = !turned_;
            update();
        }
    }
    void keyReleaseEvent(QKeyEvent* event) override { key(*event, "release"); }
    void mousePressEvent(QMouseEvent* event) override { button(*event, "press"); }
    void mouseReleaseEvent(QMouseEvent* event) override { button(*event, "release"); }
    void mouseMoveEvent(QMouseEvent* event) override {
        const QPoint at = event->position().toPoint();
        say("motion " + std::to_string(at.x()) + " " + std::to_string(at.y()));
    }
    bool focusNextPrevChild(bool) override { return false; }  // Tab is a key like any other

private:
    static void key(const QKeyEvent& event, const char* what) {
        say("key " + keysymName(event) + " " + what);
    }
    static void button(const QMouseEvent& event, const char* what) {
        const QPoint at = event.position().toPoint();
        say("button " + std::to_string(buttonNumber(event.button())) + " " + what + " " +
            std::to_string(at.x()) + " " + std::to_string(at.y()));
    }

    int cell_ = 0;
    bool turned_ = false;
    bool readySaid_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int cell = 0;
    bool windowed = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--checkerboard") == 0 && i + 1 < argc) cell = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--windowed") == 0) windowed = true;
    }
    QApplication app(argc, argv);
    ProbeWindow window(cell);
    window.setWindowTitle("orvo-wayland-probe");
    if (windowed) {
        window.resize(800, 600);
        window.show();
    } else {
        window.showFullScreen();
    }
    return app.exec();
}
