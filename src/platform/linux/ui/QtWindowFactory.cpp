/*
 * Builds the settings window and the first-run guide as Qt widgets and keeps them in step with
 * their views. Each window refills its form from its view in rebuild(), which runs at
 * construction, on every show() and, through scheduleRebuild(), one event loop turn after an
 * observed record signals a change. Tab choices and button presses go back to the view, so the
 * view holds the state and the widgets mirror it. Closing by title bar, shortcut or close() takes
 * one path through the close event, which reports onWillClose and leaves the widgets alive for the
 * next show().
 */
#include "platform/linux/ui/QtWindowFactory.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "OrvoReceiver/Localization.h"
#include "OrvoReceiver/OnboardingView.h"
#include "OrvoReceiver/SettingsView.h"
#include "platform/linux/ui/FormWidget.h"

namespace orvo::desktop {

// A top-level window that only hides when closed, saying so first.
class WindowWidget : public QWidget {
public:
    WindowWidget() = default;
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override {
        // Runs before Qt hides the widget, so a callback that asks isVisible() here still gets
        // true.
        if (onClose) onClose();
        event->accept();  // hides; the widget lives on
    }
};

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

int points(double value) {
    // Rounds to the nearest whole point, halves away from zero: 499.5 becomes 500, where a plain
    // cast would give 499.
    return int(std::lround(value));
}

// A form that scrolls when it is taller than its window, so nothing is ever out of reach.
QScrollArea* scrolling(FormWidget* form) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The form follows the viewport's width; with the horizontal bar switched off, content with a
    // larger minimum width would be cut off at the side.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setBackgroundRole(QPalette::Window);
    scroll->viewport()->setAutoFillBackground(false);
    // The scroll area takes ownership of the form, and the tab widget or layout it is added to
    // takes ownership of the scroll area, so neither needs deleting by hand.
    scroll->setWidget(form);
    return scroll;
}

void place(QWidget* window, const Screens& screens, double width, double height) {
    // Only the frame's position is used here; the size comes from setFixedSize.
    const Rect frame = WindowPlacement::initialFrame(screens, width, height);
    window->move(points(frame.x), points(frame.y));
}

void closeWithShortcut(WindowWidget* window) {
    auto* shortcut = new QShortcut(QKeySequence::Close, window);
    // Goes through QWidget::close(), so the shortcut reports the closing just as the title bar
    // button does.
    QObject::connect(shortcut, &QShortcut::activated, window, [window] { window->close(); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

QtSettingsWindow::QtSettingsWindow(SettingsView& view, const Screens& screens)
    : view_(view), window_(std::make_unique<WindowWidget>()) {
    window_->setWindowTitle(qs(L(SettingsView::windowTitle)));
    // Titled, closable and minimisable, never resizable: the view decides the size.
    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    window_->onClose = [this] {
        if (onWillClose) onWillClose();
    };
    closeWithShortcut(window_.get());

    auto* column = new QVBoxLayout(window_.get());
    column->setContentsMargins(6, points(SettingsView::topSpace), 6, 6);
    tabs_ = new QTabWidget(window_.get());
    tabs_->setObjectName("tabs");
    tabs_->setDocumentMode(false);
    tabs_->setStyleSheet("QTabWidget::tab-bar { alignment: center; }");
    tabs_->tabBar()->setFont(FormLook::font(FormLook::bodySize));
    for (const SettingsView::TabItem& item : SettingsView::tabItems()) {
        auto* form = new FormWidget;
        form->setObjectName(qs("tab" + std::to_string(item.tag)));
        // Pages are added in the order of tabItems(), while rebuild() uses one number both as page
        // index and as slot in this array. A tag must therefore equal its item's position, 0 to 3.
        forms_[std::size_t(std::clamp(item.tag, 0, 3))] = form;
        tabs_->addTab(scrolling(form), qs(item.title));
    }
    column->addWidget(tabs_);
    // Connected only after the pages are in: adding the first one moves the current index from -1
    // to 0, and tabChosen() would then overwrite the tab the view has stored.
    QObject::connect(tabs_, &QTabWidget::currentChanged, window_.get(),
                     [this](int index) { tabChosen(index); });

    settingsObservation_ = view_.settings.observe([this] { scheduleRebuild(); });
    statusObservation_ = view_.status.observe([this] { scheduleRebuild(); });
    rebuild();
    place(window_.get(), screens, SettingsView::windowWidth, view_.windowHeight());
}

QtSettingsWindow::~QtSettingsWindow() {
    // The callback captures this, so it is cut off before the members go; destroying an open
    // window does not report onWillClose.
    window_->onClose = nullptr;
}

void QtSettingsWindow::show() {
    // The pairing entry may have stored another tab while the window was hidden or open.
    rebuild();
    window_->show();
    window_->raise();
    window_->activateWindow();
    view_.appeared();
}

void QtSettingsWindow::close() {
    // Qt sends a close event even to a hidden widget, so without this check a second close() would
    // report onWillClose again.
    if (window_->isVisible()) window_->close();
}

bool QtSettingsWindow::isVisible() const {
    return window_->isVisible();
}

QWidget* QtSettingsWindow::widget() const {
    return window_.get();
}

FormWidget* QtSettingsWindow::form(int tab) const {
    // Out-of-range numbers go to the nearest tab: -1 gives form 0 and 9 gives form 3.
    return forms_[std::size_t(std::clamp(tab, 0, 3))];
}

void QtSettingsWindow::scheduleRebuild() {
    // The records signal just before they store the new value: read them on the next turn, once
    // for a whole burst of changes.
    if (rebuildPending_) return;
    rebuildPending_ = true;
    // The window is the timer's context object, so a call still waiting when the window is
    // destroyed is dropped instead of reaching a dead this.
    QTimer::singleShot(0, window_.get(), [this] {
        // A direct rebuild() in the meantime, from show() or tabChosen(), has cleared the flag and
        // already read the new values, so this turn has nothing left to do.
        if (rebuildPending_) rebuild();
    });
}

void QtSettingsWindow::rebuild() {
    // Cleared first, so that a change signalled during the rebuild schedules another one.
    rebuildPending_ = false;
    const int tab = std::clamp(view_.selectedTab(), 0, 3);
    if (tabs_->currentIndex() != tab) {
        // Without the blocker, switching the page here would emit currentChanged, and tabChosen()
        // would store the tab and rebuild a second time.
        QSignalBlocker block(tabs_);
        tabs_->setCurrentIndex(tab);
    }
    // Only the shown tab is filled; another one gets its content when it is chosen, since
    // tabChosen() rebuilds.
    form(tab)->setSections(view_.tab(tab));
    // The height depends on the view's current state, so the fixed size is set anew each time.
    window_->setFixedSize(points(SettingsView::windowWidth), points(view_.windowHeight()));
}

void QtSettingsWindow::tabChosen(int index) {
    // Stored before the rebuild, which reads the tab back from the view and would otherwise return
    // to the old page.
    view_.setSelectedTab(index);
    rebuild();
}

// ---------------------------------------------------------------------------------------------

QtOnboardingWindow::QtOnboardingWindow(OnboardingView& view, const Screens& screens)
    : view_(view), window_(std::make_unique<WindowWidget>()) {
    window_->setWindowTitle(qs(L(OnboardingView::windowTitle)));
    // Titled and closable only.
    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowCloseButtonHint);
    window_->setFixedSize(points(OnboardingView::windowWidth), points(OnboardingView::windowHeight));
    window_->onClose = [this] {
        if (onWillClose) onWillClose();
    };
    closeWithShortcut(window_.get());

    auto* column = new QVBoxLayout(window_.get());
    column->setContentsMargins(0, 20, 0, 14);
    column->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(22, 0, 22, 0);
    header->setSpacing(4);
    title_ = new QLabel(window_.get());
    title_->setObjectName("title");
    title_->setFont(FormLook::font(20, true));
    subtitle_ = new QLabel(window_.get());
    subtitle_->setObjectName("subtitle");
    subtitle_->setFont(FormLook::font(FormLook::bodySize));
    subtitle_->setWordWrap(true);
    {
        QPalette palette = subtitle_->palette();
        palette.setColor(QPalette::WindowText, FormLook::toneColor(Tone::secondary, window_->palette()));
        subtitle_->setPalette(palette);
    }
    header->addWidget(title_);
    header->addWidget(subtitle_);
    column->addLayout(header);
    column->addSpacing(8);

    form_ = new FormWidget;
    form_->setObjectName("steps");
    // The stretch gives the form all the height that the header and footer leave.
    column->addWidget(scrolling(form_), 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 8, 22, 0);
    footer->setSpacing(12);
    footer_ = new QLabel(window_.get());
    footer_->setObjectName("footer");
    footer_->setFont(FormLook::font(FormLook::calloutSize));
    footer_->setWordWrap(true);
    {
        QPalette palette = footer_->palette();
        palette.setColor(QPalette::WindowText, FormLook::toneColor(Tone::secondary, window_->palette()));
        footer_->setPalette(palette);
    }
    finish_ = new QPushButton(window_.get());
    finish_->setObjectName("finish");
    finish_->setFont(FormLook::font(FormLook::bodySize));
    finish_->setDefault(true);
    footer->addWidget(footer_, 1);
    footer->addWidget(finish_);
    column->addLayout(footer);
    QObject::connect(finish_, &QPushButton::clicked, window_.get(), [this] {
        // Asked for at the moment of the click, so the action fits the current state; the local
        // copy keeps the callback alive while it runs, even if it leads to a rebuild.
        auto button = view_.finishButton();
        if (button.press) button.press();
    });
    // Return presses the default button wherever the focus is, as on a dialog.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), window_.get());
        QObject::connect(shortcut, &QShortcut::activated, finish_, &QPushButton::click);
    }

    statusObservation_ = view_.status.observe([this] { scheduleRebuild(); });
    rebuild();
    place(window_.get(), screens, OnboardingView::windowWidth, OnboardingView::windowHeight);
}

QtOnboardingWindow::~QtOnboardingWindow() {
    window_->onClose = nullptr;
}

void QtOnboardingWindow::show() {
    rebuild();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void QtOnboardingWindow::close() {
    if (window_->isVisible()) window_->close();
}

bool QtOnboardingWindow::isVisible() const {
    return window_->isVisible();
}

QWidget* QtOnboardingWindow::widget() const {
    return window_.get();
}

void QtOnboardingWindow::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, window_.get(), [this] {
        if (rebuildPending_) rebuild();
    });
}

void QtOnboardingWindow::rebuild() {
    rebuildPending_ = false;
    title_->setText(qs(OnboardingView::title()));
    subtitle_->setText(qs(OnboardingView::subtitle()));
    footer_->setText(qs(view_.footerText()));
    finish_->setText(qs(view_.finishButton().title));

    std::vector<FormSection> sections;
    std::map<std::string, bool> done;
    for (OnboardingStep& step : view_.steps()) {
        std::string id = "step" + std::to_string(step.number);
        // The key must equal the section's id below, such as "step3" for step 3, or the form shows
        // no mark in that header.
        done[id] = step.done;
        // The rows are moved out, so step.rows must not be read after this line.
        sections.push_back(FormSection{id, step.header(), std::move(step.rows), std::nullopt});
    }
    form_->setSections(sections, done);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<AppWindow> QtWindowFactory::makeSettingsWindow(SettingsView& view) {
    // The window keeps a reference to the view, which must outlive it; the screens are read only
    // during construction, to place the window.
    return std::make_unique<QtSettingsWindow>(view, screens_);
}

std::unique_ptr<AppWindow> QtWindowFactory::makeOnboardingWindow(OnboardingView& view) {
    return std::make_unique<QtOnboardingWindow>(view, screens_);
}

}  // namespace orvo::desktop
