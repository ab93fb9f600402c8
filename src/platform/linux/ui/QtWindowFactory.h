#pragma once

#include <array>
#include <functional>
#include <memory>

#include "OrvoReceiver/AppWindow.h"
#include "OrvoReceiver/Observation.h"
#include "platform/Geometry.h"
#include "platform/Screens.h"

class QWidget;
class QTabWidget;
class QLabel;
class QPushButton;

namespace orvo {
class SettingsView;
class OnboardingView;
}  // namespace orvo

namespace orvo::desktop {

class FormWidget;
class WindowWidget;

// The settings window: the four tabs over the view's grouped forms, 500 points wide and as high as
// the view asks for the tab shown (it follows tab changes and warning boxes). Rebuilds the shown
// tab from the view after every change signal of the settings or the status record.
class QtSettingsWindow : public AppWindow {
public:
    QtSettingsWindow(SettingsView& view, const Screens& screens);
    ~QtSettingsWindow() override;

    void show() override;
    void close() override;
    bool isVisible() const override;

    QWidget* widget() const;
    QTabWidget* tabs() const { return tabs_; }
    // The form of a tab (0...3).
    FormWidget* form(int tab) const;
    // Rebuilds now instead of on the next turn of the event loop.
    void rebuild();

private:
    void scheduleRebuild();
    void tabChosen(int index);

    SettingsView& view_;
    std::unique_ptr<WindowWidget> window_;
    QTabWidget* tabs_ = nullptr;
    std::array<FormWidget*, 4> forms_{};
    bool rebuildPending_ = false;
    Observation settingsObservation_;
    Observation statusObservation_;
};

// The first-run guide: a header, the four steps as a grouped form whose headers tick themselves
// off, and a footer with the default button "완료"; 540 × 700 points.
class QtOnboardingWindow : public AppWindow {
public:
    QtOnboardingWindow(OnboardingView& view, const Screens& screens);
    ~QtOnboardingWindow() override;

    void show() override;
    void close() override;
    bool isVisible() const override;

    QWidget* widget() const;
    FormWidget* form() const { return form_; }
    QPushButton* finishButton() const { return finish_; }
    void rebuild();

private:
    void scheduleRebuild();

    OnboardingView& view_;
    std::unique_ptr<WindowWidget> window_;
    FormWidget* form_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* footer_ = nullptr;
    QPushButton* finish_ = nullptr;
    bool rebuildPending_ = false;
    Observation statusObservation_;
};

// The application's windows on Qt Widgets. Needs a QApplication.
class QtWindowFactory : public WindowFactory {
public:
    explicit QtWindowFactory(Screens& screens) : screens_(screens) {}

    std::unique_ptr<AppWindow> makeSettingsWindow(SettingsView& view) override;
    std::unique_ptr<AppWindow> makeOnboardingWindow(OnboardingView& view) override;

private:
    Screens& screens_;
};

}  // namespace orvo::desktop
