/*
 * Builds what the first-run guide shows and decides whether launch opens it. The view keeps no
 * progress of its own: each call reads the status record afresh, so a step's tick and its rows
 * describe the same moment as long as the record does not change during the call. Small helpers
 * turn Korean source texts into localized form rows, which the step methods collect. Button
 * presses go back out through the actions, looked up when pressed. The two free functions at the
 * end share one stored flag.
 */
#include "OrvoReceiver/OnboardingView.h"

#include "OrvoReceiver/Localization.h"
#include "OrvoReceiver/SettingsView.h"
#include "platform/DefaultsReading.h"

namespace orvo {

namespace {

// The key permission's button: where the desktop asks at every start, it asks again.
const char* keyPermissionButtonText(InputGrant grant) {
    return grant == InputGrant::sessionDialog ? "다시 요청하기…" : "허용하기…";
}

// Calling an empty std::function throws std::bad_function_call, so presses go through this check.
void call(const std::function<void()>& f) {
    if (f) f();
}

// The catalog lookup happens here, so pass the Korean source text; a text already translated would
// be looked up a second time.
FormRow text(std::string id, std::string_view source, TextStyle style = TextStyle::body) {
    return FormRow{std::move(id), TextRow{L(source), style}};
}

FormRow buttonRow(std::string id, std::string_view title, std::function<void()> press) {
    return FormRow{std::move(id), ButtonRow{"", FormButton{L(title), std::move(press)}, std::nullopt}};
}

// A test line: green once its signal arrived, else waiting.
FormRow signalRow(std::string id, std::string_view label, bool received, std::string_view receivedText) {
    ValueRow row;
    row.label = L(label);
    row.value = L(received ? receivedText : "기다리는 중…");
    row.valueTone = received ? Tone::green : Tone::secondary;
    return FormRow{std::move(id), std::move(row)};
}

}  // namespace

// The record is held by reference and must outlive the view; the actions are moved in and belong
// to it.
OnboardingView::OnboardingView(AppStatus& statusRecord, OnboardingActions windowActions)
    : status(statusRecord), actions(std::move(windowActions)) {}

// False only for bluetoothOff and unauthorized. Waiting counts as ready although no controller is
// connected yet: that is the third step's concern. A state added to LinkState stays not ready
// until it is listed here.
bool OnboardingView::bluetoothReady() const {
    // Without Bluetooth there is nothing to do in this step: controllers come over Wi-Fi.
    return status.bluetooth() == LinkState::waiting || status.bluetooth() == LinkState::connected ||
           status.bluetooth() == LinkState::noBluetooth;
}

std::string OnboardingView::title() {
    return L("Orvo 시작하기");
}

std::string OnboardingView::subtitle() {
    return L("네 가지만 맞추면 폰·워치가 레이저 포인터 겸 슬라이드 리모컨이 됩니다.");
}

std::string OnboardingView::footerText() const {
    if (status.screenPermissionGrant() == CaptureGrant::windowChoice) {
        return L(
            "돋보기를 처음 쓸 때 데스크톱이 공유할 창을 묻습니다. 발표 창을 고르고 ‘이 선택 "
            "기억하기’를 켜 두면 다음부터는 묻지 않습니다. 설정 → 포인터 → 돋보기에서 다시 고를 수 "
            "있습니다.");
    }
    return L("돋보기를 쓰려면 권한이 하나 더 필요합니다. 설정 → 포인터 → 돋보기에서 켤 수 있습니다.");
}

FormButton OnboardingView::finishButton() const {
    return FormButton{L("완료"), [this] { call(actions.finish); }};
}

// Each step carries its own fixed number, so this order must match 1 to 4. The subtitle also
// speaks of four things and has to change with the number of steps.
std::vector<OnboardingStep> OnboardingView::steps() const {
    return {bluetoothStep(), keyPermissionStep(), controllerStep(), testStep()};
}

OnboardingStep OnboardingView::bluetoothStep() const {
    OnboardingStep step{1, L("블루투스"), bluetoothReady(), {}};
    // There is no default: a state without a case would leave the step with a header and no rows.
    // Both settings buttons share one id and one action; only their wording differs.
    switch (status.bluetooth()) {
        case LinkState::waiting:
        case LinkState::connected:
            step.rows.push_back(text(
                "bluetoothOn",
                "켜져 있습니다. 폰·워치와는 블루투스로 직접 연결하므로 와이파이나 인터넷이 없어도 됩니다."));
            break;
        case LinkState::bluetoothOff:
            step.rows.push_back(text("bluetoothOff", "맥의 블루투스가 꺼져 있습니다. 켜 주세요."));
            step.rows.push_back(buttonRow("bluetoothSettings", "블루투스 설정 열기…",
                                          [this] { call(actions.openBluetoothSettings); }));
            break;
        case LinkState::noBluetooth:
            step.rows.push_back(text("noBluetooth",
                                     "이 컴퓨터에는 블루투스가 없습니다. 폰·워치는 같은 공유기의 와이파이로 "
                                     "연결됩니다."));
            break;
        case LinkState::unauthorized:
            step.rows.push_back(text("bluetoothUnauthorized", "Orvo가 블루투스를 쓰도록 허용해 주세요."));
            step.rows.push_back(buttonRow("bluetoothSettings", "블루투스 권한 설정 열기…",
                                          [this] { call(actions.openBluetoothSettings); }));
            break;
    }
    return step;
}

// A granted permission is tested first, so the kind of grant matters only while it is missing.
// With sessionDialog the rows are keyMissing, the request button and keyHint; with none there is
// just keyMissing, as there is nothing to request. The last branch takes every other kind.
OnboardingStep OnboardingView::keyPermissionStep() const {
    OnboardingStep step{2, L("슬라이드 넘김 권한"), status.keyPermissionGranted(), {}};
    if (status.keyPermissionGranted()) {
        step.rows.push_back(text(
            "keyGranted",
            "허용됐습니다. 폰·워치에서 다음·이전을 누르면 맥이 키보드를 대신 눌러 슬라이드를 넘깁니다."));
    } else if (status.keyPermissionGrant() == InputGrant::sessionDialog) {
        step.rows.push_back(
            text("keyMissing",
                 "폰·워치에서 다음·이전을 누르면 이 컴퓨터가 키보드를 대신 눌러 슬라이드를 넘깁니다. "
                 "그러려면 데스크톱이 묻는 키보드·마우스 제어를 허용해야 합니다."));
        step.rows.push_back(buttonRow("requestKeyPermission",
                                      keyPermissionButtonText(InputGrant::sessionDialog),
                                      [this] { call(actions.requestKeyPermission); }));
        step.rows.push_back(
            text("keyHint",
                 "Orvo를 시작할 때마다 데스크톱이 창을 띄워 묻습니다. 그 창에서 원격 조작을 켜고 "
                 "공유를 누르세요. 레이저만 쓸 거라면 건너뛰어도 됩니다.",
                 TextStyle::secondary));
    } else if (status.keyPermissionGrant() == InputGrant::none) {
        step.rows.push_back(text("keyMissing",
                                 "이 데스크톱에서는 Orvo가 키 입력을 보낼 수 없습니다. 레이저만 쓸 "
                                 "수 있습니다."));
    } else {
        step.rows.push_back(
            text("keyMissing",
                 "폰·워치에서 다음·이전을 누르면 맥이 키보드를 대신 눌러 슬라이드를 넘깁니다. 그러려면 "
                 "‘손쉬운 사용’ 권한이 필요합니다."));
        step.rows.push_back(
            buttonRow("requestKeyPermission", "허용하기…", [this] { call(actions.requestKeyPermission); }));
        step.rows.push_back(
            text("keyHint",
                 "시스템 설정이 열리면 목록에서 Orvo를 켜 주세요. 레이저만 쓸 거라면 건너뛰어도 됩니다.",
                 TextStyle::secondary));
    }
    // Comes after whichever branch ran. Testing the grant again keeps a leftover problem text from
    // showing beside a granted permission.
    if (!status.keyPermissionGranted() && !status.keyPermissionProblem().empty()) {
        step.rows.push_back(
            FormRow{"keyProblem", TextRow{L(status.keyPermissionProblem()), TextStyle::secondary}});
    }
    return step;
}

// One connected controller completes the step, and a device awaiting approval does not undo that.
// With one of each, the step is ticked and shows the controller, the help text and the candidate;
// with the controller alone, just its row.
OnboardingStep OnboardingView::controllerStep() const {
    const auto& controllers = status.controllers();
    OnboardingStep step{3, L("폰·워치 연결"), !controllers.empty(), {}};
    for (const std::string& line : controllers) {
        ValueRow row;
        row.label = line;
        row.value = L("연결됨");
        // The row's id contains the displayed line, so it changes whenever that text does.
        step.rows.push_back(FormRow{"controller:" + line, std::move(row)});
    }
    // Help and candidates while nothing is connected, or while someone waits for approval.
    if (controllers.empty() || !status.newDevices().empty()) {
        step.rows.push_back(
            text("connectHelp",
                 "폰이나 워치에서 Orvo 앱을 켜 주세요. 여기에 나타나면 폰·워치 화면에 보이는 번호와 같은지 "
                 "보고 허용을 누릅니다. 한 번 허용하면 다음부터는 자동으로 연결됩니다.",
                 TextStyle::secondary));
        auto candidates = NewDeviceRows{
            status, [this](const std::string& id) {
                // This action takes the device's id, so the argument-free helper does not fit and
                // the check for an unset callback is repeated.
                if (actions.approveDevice) actions.approveDevice(id);
            }}.rows();
        for (auto& row : candidates) step.rows.push_back(std::move(row));
    }
    return step;
}

// Both signals are needed: after the pointer alone, its line is green but the step stays open.
OnboardingStep OnboardingView::testStep() const {
    OnboardingStep step{4, L("시험해 보기"), status.testSawPointer() && status.testSawSlideKey(), {}};
    step.rows.push_back(
        signalRow("testPointer", "화면을 꾹 누른 채 움직이기", status.testSawPointer(), "레이저 신호 받음"));
    step.rows.push_back(
        signalRow("testSlideKey", "다음 장으로 넘기기", status.testSawSlideKey(), "넘김 신호 받음"));
    ValueRow demo;
    demo.label = L("기기 없이 화면만 보기");
    // The press only runs the action; the tick still depends on the two status flags.
    demo.button = FormButton{L("레이저 띄워 보기"), [this] { call(actions.testPointer); }};
    step.rows.push_back(FormRow{"testDemo", std::move(demo)});
    step.rows.push_back(text("testHint", "연결된 폰·워치에서 직접 해 보세요. 신호가 오면 바로 체크됩니다.",
                             TextStyle::secondary));
    return step;
}

// An explicit request wins even after completion. Otherwise, with the flag unset, permission given
// and no approved device, the guide opens; with the flag set it stays closed even if both are
// missing. Nothing is stored here, so a setup that skipped the guide can still open it at a later
// launch if the permission is lost.
bool opensOnboardingAtLaunch(const DefaultsStore& defaults, bool showOnboarding, bool accessibilityTrusted,
                             bool hasApprovedDevice) {
    if (showOnboarding) return true;
    const bool needsGuide = !accessibilityTrusted || !hasApprovedDevice;
    return !boolValue(defaults, onboardingCompletedKey) && needsGuide;
}

// Does not check that the steps are done: a user may finish early, and from then on only
// showOnboarding opens the guide at launch.
void markOnboardingCompleted(DefaultsStore& defaults) {
    defaults.set(onboardingCompletedKey, true);
}

}  // namespace orvo
