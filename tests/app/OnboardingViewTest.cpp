/*
 * Checks the setup guide as plain data, without a window. OnboardingView reads AppStatus and
 * describes four steps made of rows and buttons; pressing a button runs one of the
 * OnboardingActions, which the fixture records in a list. The tests change the status, fetch the
 * step again, then compare its done flag, the ids of its rows in order and the shown texts. The
 * last test stands apart: it covers the decision, made from stored defaults, whether the guide
 * opens at launch.
 */
#include "OrvoReceiver/OnboardingView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/MemoryDefaultsStore.h"

using namespace orvo;
using ::testing::ElementsAre;

namespace {

// Keeps the order of the rows, so the comparisons below check which rows are there and also how
// they follow one another.
std::vector<std::string> rowIds(const OnboardingStep& step) {
    std::vector<std::string> ids;
    for (const auto& r : step.rows) ids.push_back(r.id);
    return ids;
}

// Finds a row by id and by kind of content; a row with the right id but another kind counts as
// missing. It returns a copy, so the result stays usable when the step was a temporary. The
// exception makes googletest fail the test with the id in the message, where a null pointer would
// crash it.
template <typename T>
T rowOf(const OnboardingStep& step, std::string_view id) {
    for (const auto& r : step.rows) {
        if (r.id == id) {
            if (const T* content = r.as<T>()) return *content;
        }
    }
    throw std::runtime_error("no such row: " + std::string(id));
}

class OnboardingViewFixture : public ::testing::Test {
protected:
    // Declared before the view, which is built from it and goes on reading it: members are made in
    // this order and destroyed in reverse, so the status outlives the view.
    AppStatus status;
    std::vector<std::string> calls;
    OnboardingView view{status, recordingActions()};

    // Each action only adds its name to the list, and approval adds the device id as well, so a
    // test sees which action ran, how often and with what.
    OnboardingActions recordingActions() {
        OnboardingActions a;
        a.openBluetoothSettings = [this] { calls.push_back("openBluetoothSettings"); };
        a.requestKeyPermission = [this] { calls.push_back("requestKeyPermission"); };
        a.approveDevice = [this](const std::string& id) { calls.push_back("approve " + id); };
        a.testPointer = [this] { calls.push_back("testPointer"); };
        a.finish = [this] { calls.push_back("finish"); };
        return a;
    }
};

TEST_F(OnboardingViewFixture, FourNumberedStepsWithTheirHeaders) {
    const auto steps = view.steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].header(), "1. 블루투스");
    EXPECT_EQ(steps[1].header(), "2. 슬라이드 넘김 권한");
    EXPECT_EQ(steps[2].header(), "3. 폰·워치 연결");
    EXPECT_EQ(steps[3].header(), "4. 시험해 보기");
    // A fresh status leaves all four steps open, Bluetooth included.
    for (const auto& step : steps) {
        EXPECT_FALSE(step.done);
        EXPECT_STREQ(step.symbol(), "circle");
        EXPECT_EQ(step.symbolTone(), Tone::secondary);
    }
    EXPECT_EQ(OnboardingView::title(), "Orvo 시작하기");
    const FormButton finish = view.finishButton();
    EXPECT_EQ(finish.title, "완료");
    EXPECT_TRUE(finish.enabled);
    // The guide can be finished at any time: the button is enabled although no step is done.
    finish.press();
    EXPECT_THAT(calls, ElementsAre("finish"));
}

TEST_F(OnboardingViewFixture, BluetoothStepByLinkState) {
    struct Case {
        LinkState state;
        bool done;
        std::string text;
        std::string button;  // empty: none
    };
    // The step counts as done when nothing is left to do for Bluetooth, not when a link exists:
    // waiting for a controller is enough, and so is a computer that has no Bluetooth. Only the two
    // states that the user can change offer a button.
    const Case cases[] = {
        {LinkState::bluetoothOff, false, "맥의 블루투스가 꺼져 있습니다. 켜 주세요.", "블루투스 설정 열기…"},
        {LinkState::unauthorized, false, "Orvo가 블루투스를 쓰도록 허용해 주세요.",
         "블루투스 권한 설정 열기…"},
        {LinkState::waiting, true,
         "켜져 있습니다. 폰·워치와는 블루투스로 직접 연결하므로 와이파이나 인터넷이 없어도 됩니다.", ""},
        {LinkState::connected, true,
         "켜져 있습니다. 폰·워치와는 블루투스로 직접 연결하므로 와이파이나 인터넷이 없어도 됩니다.", ""},
        // Nothing to switch on: the step says how phones connect instead and asks for nothing.
        {LinkState::noBluetooth, true,
         "이 컴퓨터에는 블루투스가 없습니다. 폰·워치는 같은 공유기의 와이파이로 연결됩니다.", ""},
    };
    for (const Case& c : cases) {
        // The first two cases both press a button, so without this the second would find two
        // entries.
        calls.clear();
        status.setBluetooth(c.state);
        const OnboardingStep step = view.bluetoothStep();
        EXPECT_EQ(step.done, c.done);
        EXPECT_EQ(view.bluetoothReady(), c.done);
        EXPECT_STREQ(step.symbol(), c.done ? "checkmark.circle.fill" : "circle");
        // Stops here on an empty step, since the next line reads the first row.
        ASSERT_FALSE(step.rows.empty());
        EXPECT_EQ(step.rows[0].as<TextRow>()->text, c.text);
        // The text is the first row, so a step of one row has no button.
        if (c.button.empty()) {
            EXPECT_EQ(step.rows.size(), 1u);
        } else {
            const auto button = rowOf<ButtonRow>(step, "bluetoothSettings");
            EXPECT_EQ(button.leading->title, c.button);
            button.leading->press();
            EXPECT_THAT(calls, ElementsAre("openBluetoothSettings"));
        }
    }
}

// Granting the permission replaces the request button and the hint with a single row, so nothing
// is left to press.
TEST_F(OnboardingViewFixture, KeyPermissionStepAsksUntilGranted) {
    OnboardingStep step = view.keyPermissionStep();
    EXPECT_THAT(rowIds(step), ElementsAre("keyMissing", "requestKeyPermission", "keyHint"));
    EXPECT_EQ(rowOf<TextRow>(step, "keyHint").style, TextStyle::secondary);
    rowOf<ButtonRow>(step, "requestKeyPermission").leading->press();
    EXPECT_THAT(calls, ElementsAre("requestKeyPermission"));

    status.setKeyPermissionGranted(true);
    step = view.keyPermissionStep();
    EXPECT_TRUE(step.done);
    EXPECT_THAT(rowIds(step), ElementsAre("keyGranted"));
}

// A problem adds a row of its own. With a session dialog the user can ask again, so the button
// stays under another title; where no grant exists, asking cannot help, and the button and its
// hint go away while the problem remains.
TEST_F(OnboardingViewFixture, TheKeyStepSaysWhatThisDesktopAsksAndWhatStandsInTheWay) {
    status.setKeyPermissionGrant(InputGrant::sessionDialog);
    status.setKeyPermissionProblem("데스크톱이 원격 제어 세션을 닫았습니다. 다시 요청해 주세요");
    OnboardingStep step = view.keyPermissionStep();
    EXPECT_THAT(rowIds(step), ElementsAre("keyMissing", "requestKeyPermission", "keyHint", "keyProblem"));
    EXPECT_EQ(rowOf<ButtonRow>(step, "requestKeyPermission").leading->title, "다시 요청하기…");
    rowOf<ButtonRow>(step, "requestKeyPermission").leading->press();
    EXPECT_THAT(calls, ElementsAre("requestKeyPermission"));

    status.setKeyPermissionGrant(InputGrant::none);
    status.setKeyPermissionProblem("이 X 서버에는 XTEST 확장이 없어서 키 입력을 보낼 수 없습니다");
    EXPECT_THAT(rowIds(view.keyPermissionStep()), ElementsAre("keyMissing", "keyProblem"));
}

// The step is done once a controller is connected, whoever else is waiting. The help shows while
// no controller is connected or a candidate waits for approval, and the searching row only when
// there is neither.
TEST_F(OnboardingViewFixture, ControllerStepShowsHelpAndCandidatesOnlyWhenNeeded) {
    // The second text is the name shown, the third the short number that the user compares, here
    // the last four characters of the id.
    const NewDevice candidate{"fedcba9876543210", "Pixel", "3210", "블루투스"};
    struct Case {
        const char* name;
        std::vector<std::string> controllers;
        std::vector<NewDevice> candidates;
        bool done;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"nothing yet", {}, {}, false, {"connectHelp", "searching"}},
        {"connected, nobody waiting", {"Galaxy S24"}, {}, true, {"controller:Galaxy S24"}},
        {"connected, one waiting",
         {"Galaxy S24"},
         {candidate},
         true,
         {"controller:Galaxy S24", "connectHelp", "candidate:fedcba9876543210"}},
        {"one waiting", {}, {candidate}, false, {"connectHelp", "candidate:fedcba9876543210"}},
    };
    // The status keeps the values of the last case, one candidate and no controller, and the
    // checks after the loop rely on that. A case added at the end of the table would change what
    // they see.
    for (const Case& c : cases) {
        status.setControllers(c.controllers);
        status.setNewDevices(c.candidates);
        const OnboardingStep step = view.controllerStep();
        EXPECT_EQ(step.done, c.done) << c.name;
        EXPECT_EQ(rowIds(step), c.rows) << c.name;
    }

    const OnboardingStep step = view.controllerStep();
    EXPECT_EQ(rowOf<TextRow>(step, "connectHelp").style, TextStyle::secondary);
    const auto row = rowOf<ValueRow>(step, "candidate:fedcba9876543210");
    EXPECT_EQ(row.label, "Pixel");
    EXPECT_EQ(row.detail, "번호 3210 · 블루투스");
    EXPECT_EQ(row.button->title, "허용");
    row.button->press();
    // Approval passes the full id, not the short number shown in the row.
    EXPECT_THAT(calls, ElementsAre("approve fedcba9876543210"));

    status.setControllers({"Galaxy S24"});
    status.setNewDevices({});
    const auto connected = rowOf<ValueRow>(view.controllerStep(), "controller:Galaxy S24");
    EXPECT_EQ(connected.value, "연결됨");
}

// Two ids are easy to mix up: the row "testDemo" holds the button that runs the testPointer
// action, while the row "testPointer" shows whether the signal has arrived.
TEST_F(OnboardingViewFixture, TestStepTicksEachSignalAndIsDoneWithBoth) {
    OnboardingStep step = view.testStep();
    EXPECT_EQ(rowOf<ValueRow>(step, "testPointer").value, "기다리는 중…");
    EXPECT_EQ(rowOf<ValueRow>(step, "testPointer").valueTone, Tone::secondary);
    rowOf<ValueRow>(step, "testDemo").button->press();
    EXPECT_THAT(calls, ElementsAre("testPointer"));

    // One signal ticks its own row but leaves the step open, and the other row goes on waiting.
    status.setTestSawPointer(true);
    step = view.testStep();
    EXPECT_FALSE(step.done);
    EXPECT_EQ(rowOf<ValueRow>(step, "testPointer").value, "레이저 신호 받음");
    EXPECT_EQ(rowOf<ValueRow>(step, "testPointer").valueTone, Tone::green);
    EXPECT_EQ(rowOf<ValueRow>(step, "testSlideKey").value, "기다리는 중…");

    status.setTestSawSlideKey(true);
    step = view.testStep();
    EXPECT_TRUE(step.done);
    EXPECT_EQ(step.symbolTone(), Tone::green);
    EXPECT_EQ(rowOf<ValueRow>(step, "testSlideKey").value, "넘김 신호 받음");
}

// The arguments after the store are an explicit request and two conditions that are false while
// something is missing. A request wins over everything else; without one, the guide opens only if
// it was never finished and at least one condition is false.
TEST(OnboardingLaunch, OpensUntilFinishedWhileSomethingIsMissing) {
    sim::MemoryDefaultsStore defaults;
    // Asked for explicitly: always.
    EXPECT_TRUE(opensOnboardingAtLaunch(defaults, true, true, true));
    // Nothing missing: only when asked.
    EXPECT_FALSE(opensOnboardingAtLaunch(defaults, false, true, true));
    // Closed with the close box: still open at the next start while something is missing.
    EXPECT_TRUE(opensOnboardingAtLaunch(defaults, false, false, true));
    // Either condition alone is enough; the call before this one had the other missing.
    EXPECT_TRUE(opensOnboardingAtLaunch(defaults, false, true, false));

    markOnboardingCompleted(defaults);
    // Pins the key and the type of the stored value, because under another key the mark left by
    // earlier runs would not be found.
    EXPECT_EQ(defaults.object("onboarding.completed"), DefaultsValue(true));
    EXPECT_FALSE(opensOnboardingAtLaunch(defaults, false, false, false));
    EXPECT_TRUE(opensOnboardingAtLaunch(defaults, true, false, false));
}

}  // namespace
