#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/FormModel.h"
#include "platform/DefaultsStore.h"

namespace orvo {

// What the first-run guide asks of the application delegate. The delegate fills every field when
// it creates the window; an unset callback does nothing.
struct OnboardingActions {
    std::function<void()> openBluetoothSettings;
    std::function<void()> requestKeyPermission;
    std::function<void(const std::string& id)> approveDevice;
    std::function<void()> testPointer;
    // Stores "onboarding.completed" and closes the guide.
    std::function<void()> finish;
};

// One numbered step of the guide: a form section whose header shows whether it is done.
struct OnboardingStep {
    static constexpr const char* doneSymbol = "checkmark.circle.fill";  // green
    static constexpr const char* openSymbol = "circle";                 // secondary colour

    int number = 0;
    std::string title;
    bool done = false;
    std::vector<FormRow> rows;

    const char* symbol() const { return done ? doneSymbol : openSymbol; }
    Tone symbolTone() const { return done ? Tone::green : Tone::secondary; }
    // "N. title".
    std::string header() const { return std::to_string(number) + ". " + title; }
};

// The first-run guide: four steps that tick themselves off as the status record changes. Rebuild
// the steps whenever the status signals a change. The rows' calls refer to this view: use them
// only while it lives.
class OnboardingView {
public:
    static constexpr std::string_view windowTitle = "Orvo 시작하기";
    static constexpr double windowWidth = 540;
    static constexpr double windowHeight = 700;

    OnboardingView(AppStatus& status, OnboardingActions actions);

    AppStatus& status;
    OnboardingActions actions;

    // Bluetooth is on and allowed.
    bool bluetoothReady() const;

    // The header's title and the secondary line under it.
    static std::string title();
    static std::string subtitle();
    // The footer's note, and its "완료" button (the window's default button).
    // What the magnifier needs besides, worded for what this desktop asks.
    std::string footerText() const;
    FormButton finishButton() const;

    std::vector<OnboardingStep> steps() const;
    OnboardingStep bluetoothStep() const;
    OnboardingStep keyPermissionStep() const;
    OnboardingStep controllerStep() const;
    OnboardingStep testStep() const;
};

inline constexpr std::string_view onboardingCompletedKey = "onboarding.completed";

// Whether launch opens the guide: when asked to, or, until the user pressed "완료" once, while the
// accessibility permission is missing or no controller is approved.
bool opensOnboardingAtLaunch(const DefaultsStore& defaults, bool showOnboarding, bool accessibilityTrusted,
                             bool hasApprovedDevice);
// What "완료" stores before the guide closes.
void markOnboardingCompleted(DefaultsStore& defaults);

}  // namespace orvo
