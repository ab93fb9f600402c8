/*
 * Checks the observable status object, along with the update states and display texts that go with
 * it. The status starts from fixed initial values, and its setters notify observers before
 * storing, even when the value does not change. A table applies the same two-step check to each
 * field, and a separate test covers how long an observation lasts. The remaining tests need no
 * status object: they compare update states by content and pin the exact wording, symbols and
 * separators shown to the user.
 */
#include "OrvoReceiver/AppStatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace orvo;
using ::testing::IsEmpty;

namespace {

TEST(AppStatus, StartsWithItsInitialValues) {
    AppStatus s;
    // The text and the link state are separate fields. The initial text is not the one that
    // belongs to the initial state, so code that changes the state has to set the text as well.
    EXPECT_EQ(s.bluetoothText(), "확인 중…");
    EXPECT_EQ(s.bluetooth(), LinkState::bluetoothOff);
    EXPECT_THAT(s.controllers(), IsEmpty());
    EXPECT_FALSE(s.keyPermissionGranted());
    EXPECT_FALSE(s.screenPermissionGranted());
    EXPECT_THAT(s.screenNames(), IsEmpty());
    EXPECT_EQ(s.activeScreenName(), "");
    EXPECT_EQ(s.wifiText(), "꺼짐");
    EXPECT_THAT(s.approvedDevices(), IsEmpty());
    EXPECT_THAT(s.newDevices(), IsEmpty());
    EXPECT_FALSE(s.loginItemEnabled());
    EXPECT_EQ(s.loginItemError(), std::nullopt);
    EXPECT_FALSE(s.testSawPointer());
    EXPECT_FALSE(s.testSawSlideKey());
    EXPECT_FALSE(s.updateConfigured());
    EXPECT_EQ(s.update(), UpdateState::idle());
}

// One row per field: an assignment of a value other than the initial one, and whether the field
// holds that value.
struct AssignCase {
    const char* name;
    // Has to assign something other than the initial value, since the test first asserts that the
    // field does not hold it yet.
    std::function<void(AppStatus&)> assign;
    // Answers yes or no instead of returning the value, so fields of quite different types fit
    // into one table without a common value type.
    std::function<bool(const AppStatus&)> holdsIt;
};

// Names the row in GoogleTest's output, which would otherwise show the struct as bytes.
void PrintTo(const AssignCase& c, std::ostream* os) {
    *os << c.name;
}

class AppStatusAssign : public ::testing::TestWithParam<AssignCase> {};

// Assigns the same value twice while an observer records, at each notice, whether the field
// already holds it.
TEST_P(AppStatusAssign, NotifiesBeforeStoringAlsoForAnEqualValue) {
    const auto& c = GetParam();
    AppStatus s;
    std::vector<bool> heldAtNotice;
    auto observation = s.observe([&] { heldAtNotice.push_back(c.holdsIt(s)); });
    // A row that assigned the initial value would make the first notice read true and hide the
    // order being tested, so the test stops here.
    ASSERT_FALSE(c.holdsIt(s));

    c.assign(s);
    EXPECT_TRUE(c.holdsIt(s));
    c.assign(s);
    // False first means the notice came before the value was stored. The second entry exists
    // because an equal assignment notifies too. Notifying after storing would give true twice, and
    // skipping equal values would leave one entry.
    EXPECT_EQ(heldAtNotice, (std::vector<bool>{false, true}));
}

// Shared by the update row below and the equality test, which changes a copy. The last field is
// empty here, so filling it in is enough to make a different notice.
const UpdateNotice notice{"1.4.1", "https://orvo.example/download", std::nullopt};

// One row for each of the sixteen fields; a new field needs its own row to be covered. List
// setters replace the whole list, so those rows compare complete vectors, including the order.
INSTANTIATE_TEST_SUITE_P(
    Table, AppStatusAssign,
    ::testing::Values(
        AssignCase{"bluetoothText", [](AppStatus& s) { s.setBluetoothText("켜짐"); },
                   [](const AppStatus& s) { return s.bluetoothText() == "켜짐"; }},
        AssignCase{"bluetooth", [](AppStatus& s) { s.setBluetooth(LinkState::waiting); },
                   [](const AppStatus& s) { return s.bluetooth() == LinkState::waiting; }},
        AssignCase{"controllers",
                   [](AppStatus& s) {
                       s.setControllers({"Pixel", "Pad (와이파이)"});
                   },
                   [](const AppStatus& s) {
                       return s.controllers() == std::vector<std::string>{"Pixel", "Pad (와이파이)"};
                   }},
        AssignCase{"keyPermissionGranted", [](AppStatus& s) { s.setKeyPermissionGranted(true); },
                   [](const AppStatus& s) { return s.keyPermissionGranted(); }},
        AssignCase{"screenPermissionGranted", [](AppStatus& s) { s.setScreenPermissionGranted(true); },
                   [](const AppStatus& s) { return s.screenPermissionGranted(); }},
        AssignCase{"screenNames",
                   [](AppStatus& s) {
                       s.setScreenNames({"내장 디스플레이", "DELL"});
                   },
                   [](const AppStatus& s) {
                       return s.screenNames() == std::vector<std::string>{"내장 디스플레이", "DELL"};
                   }},
        AssignCase{"activeScreenName", [](AppStatus& s) { s.setActiveScreenName("알 수 없음"); },
                   [](const AppStatus& s) { return s.activeScreenName() == "알 수 없음"; }},
        AssignCase{"wifiText", [](AppStatus& s) { s.setWifiText("켜짐"); },
                   [](const AppStatus& s) { return s.wifiText() == "켜짐"; }},
        AssignCase{
            "approvedDevices",
            [](AppStatus& s) {
                s.setApprovedDevices({{"00000000000000ab", "Pixel", "00AB"}});
            },
            [](const AppStatus& s) {
                return s.approvedDevices() == std::vector<KnownDevice>{{"00000000000000ab", "Pixel", "00AB"}};
            }},
        AssignCase{"newDevices",
                   [](AppStatus& s) {
                       s.setNewDevices({{"00000000000000cd", "Watch", "00CD", "와이파이"}});
                   },
                   [](const AppStatus& s) {
                       return s.newDevices() ==
                              std::vector<NewDevice>{{"00000000000000cd", "Watch", "00CD", "와이파이"}};
                   }},
        AssignCase{"loginItemEnabled", [](AppStatus& s) { s.setLoginItemEnabled(true); },
                   [](const AppStatus& s) { return s.loginItemEnabled(); }},
        AssignCase{"loginItemError", [](AppStatus& s) { s.setLoginItemError("denied"); },
                   [](const AppStatus& s) { return s.loginItemError() == "denied"; }},
        AssignCase{"testSawPointer", [](AppStatus& s) { s.setTestSawPointer(true); },
                   [](const AppStatus& s) { return s.testSawPointer(); }},
        AssignCase{"testSawSlideKey", [](AppStatus& s) { s.setTestSawSlideKey(true); },
                   [](const AppStatus& s) { return s.testSawSlideKey(); }},
        AssignCase{"updateConfigured", [](AppStatus& s) { s.setUpdateConfigured(true); },
                   [](const AppStatus& s) { return s.updateConfigured(); }},
        AssignCase{"update", [](AppStatus& s) { s.setUpdate(UpdateState::available(notice)); },
                   [](const AppStatus& s) { return s.update() == UpdateState::available(notice); }}),
    [](const auto& p) { return std::string(p.param.name); });

// Each of the three assignments repeats the initial value, so the counts also show that equal
// values are not filtered out.
TEST(AppStatus, EveryObserverHearsEveryAssignmentUntilItsObservationEnds) {
    AppStatus s;
    int first = 0, second = 0;
    auto a = s.observe([&] { ++first; });
    {
        // The observation lasts as long as this handle. Leaving the block ends it, so the second
        // counter stops at 2 while the first goes on to 3. A handle that is not kept would end its
        // observation at once.
        auto b = s.observe([&] { ++second; });
        s.setWifiText("꺼짐");
        s.setLoginItemError(std::nullopt);
    }
    s.setBluetooth(LinkState::bluetoothOff);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 2);
}

TEST(UpdateState, AvailableStatesAreEqualWhenTheirNoticesAre) {
    auto other = notice;
    // This is the only difference between the two notices, so the inequality below holds only if
    // the whole notice is compared and not just the version.
    other.minimumSystem = "14.2";
    EXPECT_EQ(UpdateState::available(notice), UpdateState::available(notice));
    EXPECT_NE(UpdateState::available(notice), UpdateState::available(other));
    EXPECT_NE(UpdateState::idle(), UpdateState::checking());
    EXPECT_NE(UpdateState::upToDate(), UpdateState::failed());
    EXPECT_EQ(UpdateState::failed(), UpdateState::failed());
    // Asserted because the next line dereferences the result. Each check builds its own state, so
    // no pointer outlives the statement that made it.
    ASSERT_NE(UpdateState::available(other).as<UpdateState::Available>(), nullptr);
    EXPECT_EQ(UpdateState::available(other).as<UpdateState::Available>()->notice, other);
}

// Both argument orders give the same text, so the label does not depend on which route was found
// first. A single route gets no separator, and an empty list gives an empty text.
TEST(NewDevice, RouteTextSortsAndJoinsTheRoutes) {
    EXPECT_EQ(routeText({"와이파이", "블루투스"}), "블루투스 · 와이파이");
    EXPECT_EQ(routeText({"블루투스", "와이파이"}), "블루투스 \u00B7 와이파이");
    EXPECT_EQ(routeText({"와이파이"}), "와이파이");
    EXPECT_EQ(routeText({}), "");
}

struct LinkTexts {
    LinkState state;
    const char* bluetoothText;
    const char* menuStatus;
    const char* symbol;
    // True for the two states the user has to act on: Bluetooth switched off or not permitted. A
    // computer without Bluetooth is no warning, as Wi-Fi still works.
    bool warning;
};

TEST(LinkState, TextsForEachState) {
    // Symbols spelt as UTF-8 bytes: U+26A0 U+FE0E, U+25CB, U+25CF.
    const char* warningSign = "\xE2\x9A\xA0\xEF\xB8\x8E";
    // Waiting and connected share their Bluetooth text and differ only in menu status and symbol.
    // In the warning sign, U+FE0E asks for the plain text form of the character instead of the
    // emoji.
    const LinkTexts table[] = {
        {LinkState::bluetoothOff, "꺼져 있음 — 맥의 블루투스를 켜 주세요", "블루투스가 꺼져 있습니다",
         warningSign, true},
        {LinkState::unauthorized, "권한 필요 — 시스템 설정에서 Orvo의 블루투스를 허용해 주세요",
         "블루투스 권한이 필요합니다", warningSign, true},
        {LinkState::waiting, "켜짐", "컨트롤러 기다리는 중…", "\xE2\x97\x8B", false},
        {LinkState::connected, "켜짐", "컨트롤러 연결됨", "\xE2\x97\x8F", false},
        {LinkState::noBluetooth, "없음 — 이 컴퓨터에는 블루투스가 없어 폰·워치는 와이파이로 연결됩니다",
         "블루투스 없음 — 폰·워치는 와이파이로 연결됩니다", "\xE2\x97\x8B", false},
    };
    for (const auto& row : table) {
        // The rows share the same check lines, so the trace adds the numeric state to tell them
        // apart in a failure.
        SCOPED_TRACE(static_cast<int>(row.state));
        EXPECT_EQ(bluetoothText(row.state), row.bluetoothText);
        EXPECT_EQ(menuStatusText(row.state), row.menuStatus);
        EXPECT_EQ(menuSymbol(row.state), row.symbol);
        EXPECT_EQ(isWarning(row.state), row.warning);
    }
    // The dash is U+2014 and the ellipsis U+2026, as single characters.
    EXPECT_NE(bluetoothText(LinkState::bluetoothOff).find("\xE2\x80\x94"), std::string_view::npos);
    // Looks for the character's UTF-8 bytes, so three full stops in its place would fail.
    EXPECT_NE(menuStatusText(LinkState::waiting).find("\xE2\x80\xA6"), std::string_view::npos);
}

}  // namespace
