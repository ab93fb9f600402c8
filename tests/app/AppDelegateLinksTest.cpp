/*
 * Follows controllers over Bluetooth, the legacy peripheral link and Wi-Fi, from connecting and
 * approval to the pointer, the overlay's dot and key events, and checks the bytes sent back.
 * Approval decides everything: a known controller is stored before launch(), a new one is approved
 * through the registry while running, and input from an unapproved one must reach nothing.
 * Connecting and hellos need a turn of the run loop to be answered, whereas input from a ready
 * controller takes effect at once. Replies are compared as raw bytes, a verdict or the receiver's
 * state, so a change of format shows up here.
 */
#include "OrvoReceiver/AppDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/PacketEncoder.h"
#include "support/DelegateFixture.h"
#include "support/InputEventPrinting.h"

using namespace orvo;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = sim::CentralCall::Kind;

namespace {

// These identify the phones to Bluetooth and serve to pick out the calls made to one of them.
// Approval goes by the ControllerIdentity below instead, which is why the same controller can also
// turn up over Wi-Fi.
const std::string pixelID = "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8";
const std::string galaxyID = "0A1B2C3D-1111-4222-8333-444455556666";
const ControllerIdentity pixel{0x1122334455667788, "Pixel"};
const ControllerIdentity galaxy{0x00000000000000ab, "Galaxy"};
// Names the sender of the datagrams; replies and the open connection are looked up under the same
// text.
const std::string phoneFlow = "192.168.0.7:50001";

constexpr const char* started = "가리키기 시작";
constexpr const char* ended = "가리키기 끝";

// The receiver state at launch: laser, 40 degrees across the width (sensitivity 67).
const Bytes launchState{1, 0, 67};

class LinksTest : public test::DelegateFixture {
protected:
    std::size_t calls(const std::string& identifier, Kind kind) const {
        std::size_t count = 0;
        for (const auto& call : sim.bluetoothCentral.callsFor(identifier)) count += call.kind == kind ? 1 : 0;
        return count;
    }
    // Verdicts are told from other writes by their type alone: they are the ones written with a
    // response.
    std::vector<Bytes> verdictWrites(const std::string& identifier) const {
        std::vector<Bytes> writes;
        for (const auto& call : sim.bluetoothCentral.callsFor(identifier)) {
            if (call.kind == Kind::writeValue && call.writeType == BluetoothWriteType::withResponse)
                writes.push_back(call.data);
        }
        return writes;
    }
    // Wi-Fi on (stored setting), launched, listener ready.
    void launchWithWifi(std::vector<std::string> arguments = {}) {
        // Has to be stored before launch(), which reads it to start the listener. The assertion
        // below ends just this helper when it fails; the calling test goes on.
        sim.defaults.set("connection.wifiEnabled", true);
        launch(std::move(arguments));
        ASSERT_TRUE(sim.udpNetwork.listening());
    }
};

TEST_F(LinksTest, ApprovedBleControllerPointsThroughTheDelegate) {
    approveInDefaults(pixel);
    launch();
    EXPECT_EQ(app->linkState(), LinkState::waiting) << "powered on: the link scans and waits";
    EXPECT_TRUE(sim.bluetoothCentral.isScanning());

    auto phone = bleController(pixelID, "Pixel 8", pixel);
    runPending();
    EXPECT_TRUE(app->seekerConnected());
    EXPECT_THAT(logTexts(), ElementsAre("컨트롤러 Pixel 연결됨 (현재 1대)"));
    EXPECT_THAT(stateWrites(pixelID), ElementsAre(launchState))
        << "a controller that becomes ready gets the state at once, though it did not change";

    // The result tells whether the app has subscribed to the input characteristic, so this also
    // proves that the approved controller was subscribed.
    ASSERT_TRUE(phone->notify(OrvoUUID::controllerInput, PacketEncoder::pointerDown(7, 10, 0)));
    ASSERT_TRUE(pointer());
    EXPECT_EQ(committedDot().position, (Point{720, 450})) << "a press starts at the overlay's centre";
    EXPECT_FALSE(committedDot().hidden);
    EXPECT_TRUE(app->seeker().scanPaused()) << "no scanning while a controller points";

    phone->notify(OrvoUUID::controllerInput, PacketEncoder::pointerMove(8, 12, 1));
    // Replays the same press and move through the mapper. The press at 10 becomes the reference
    // and still lands in the centre, so the move to 12, 1 counts from there. Both sides do the
    // same arithmetic, which allows an exact comparison.
    const PointerState expected = mapper().update(mapper().begin(10, 0), 12, 1);
    EXPECT_EQ(*pointer(), expected);
    EXPECT_EQ(committedDot().position, (Point{expected.x, expected.y}));
    EXPECT_EQ(app->eventLog().lastSequence, 8) << "the sequence reaches the statistics";

    // The controller goes away while pointing: the session ends with it.
    sim.bluetoothCentral.disconnect(phone);
    // Checked without turning the loop: losing the controller must end the session within the
    // disconnect itself, or the dot would stay on the screen with nobody steering it.
    EXPECT_FALSE(pointer());
    EXPECT_TRUE(committedDot().hidden);
    EXPECT_FALSE(app->seekerConnected());
    EXPECT_FALSE(app->seeker().scanPaused());
    EXPECT_THAT(logTexts(), Contains(ended));
}

TEST_F(LinksTest, UnknownBleControllerIsTurnedAwayAndReachesNothing) {
    launch();
    auto phone = bleController(galaxyID, "Galaxy S24", galaxy);
    runPending();

    EXPECT_THAT(verdictWrites(galaxyID), ElementsAre(Bytes{0x02, 0x04})) << "needsPairing";
    EXPECT_THAT(logTexts(), ElementsAre("처음 보는 기기 Galaxy — 새 기기 받기가 꺼져 있어 돌려보냄"));
    EXPECT_FALSE(phone->notify(OrvoUUID::controllerInput, PacketEncoder::pointerDown(1, 0, 0)))
        << "never subscribed";
    // Delivers the value past the missing subscription, to show that the app itself drops input
    // from a controller it has not approved.
    phone->deliverValue(OrvoUUID::controllerInput, PacketEncoder::pointerDown(1, 0, 0));
    EXPECT_FALSE(pointer());

    // The verdict is written first and the connection is cancelled after a short delay, so time
    // has to move before the cancel can be seen.
    advance(0.41);
    EXPECT_EQ(calls(galaxyID, Kind::cancelPeripheralConnection), 1u);
    EXPECT_FALSE(app->seekerConnected());
    EXPECT_THAT(stateWrites(galaxyID), IsEmpty());
}

TEST_F(LinksTest, PairingScreenLetsANewControllerWaitAndTheApprovalSubscribesIt) {
    launch();
    app->registry().setAccepting(true);  // as the first-run guide or the connection tab does
    auto phone = bleController(pixelID, "Pixel 8", pixel);
    runPending();
    // The second byte is the verdict, with the same codes as over Wi-Fi: 0x02 for pending, 0x04
    // for needs pairing. Accepting new devices is what turns the 0x04 of the test above into 0x02.
    EXPECT_THAT(verdictWrites(pixelID), ElementsAre(Bytes{0x02, 0x02})) << "pending";
    EXPECT_FALSE(app->seekerConnected());

    app->registry().approve(pixel.idText());
    runPending();
    EXPECT_TRUE(app->seekerConnected()) << "approved without reconnecting";
    // One connect call in total shows that the waiting connection was kept and subscribed after
    // the approval.
    EXPECT_EQ(calls(pixelID, Kind::connect), 1u);
    EXPECT_THAT(stateWrites(pixelID), ElementsAre(launchState));
    phone->notify(OrvoUUID::controllerInput, PacketEncoder::key(1, SlideKey::blank));
    EXPECT_EQ(sim.systemLog.messages().size(), 1u)
        << "the key was dispatched (and failed without permission)";
}

TEST_F(LinksTest, BluetoothOffWithTwoReadyControllersEndsPointingAndReportsIt) {
    approveInDefaults(pixel);
    approveInDefaults(galaxy);
    launch();
    auto phone = bleController(pixelID, "Pixel 8", pixel);
    bleController(galaxyID, "Galaxy S24", galaxy);
    runPending();
    ASSERT_EQ(app->seeker().ready().size(), 2u);
    phone->notify(OrvoUUID::controllerInput, PacketEncoder::pointerDown(1, 0, 0));
    ASSERT_TRUE(pointer());

    // Two controllers were ready and one was pointing; the power loss must clear both and end the
    // session at once, with no turn of the loop in between.
    sim.bluetoothCentral.setState(BluetoothState::poweredOff);
    EXPECT_EQ(app->linkState(), LinkState::bluetoothOff);
    EXPECT_FALSE(app->seekerConnected());
    EXPECT_FALSE(pointer());
    EXPECT_THAT(logTexts(), Contains(ended));

    sim.bluetoothCentral.setState(BluetoothState::poweredOn);
    EXPECT_EQ(app->linkState(), LinkState::waiting);
}

// Launch arguments with the managers expected to exist afterwards: the central looks for
// controllers, the peripheral serves the legacy link.
struct BluetoothOptionCase {
    std::vector<std::string> arguments;
    bool central;
    bool peripheral;
};

class BluetoothOptionsTest : public test::DelegateFixture,
                             public ::testing::WithParamInterface<BluetoothOptionCase> {};

TEST_P(BluetoothOptionsTest, OptionsDecideWhichBluetoothManagersComeToLife) {
    const auto& c = GetParam();
    launch(c.arguments);
    EXPECT_EQ(sim.bluetoothCentral.delegate() != nullptr, c.central);
    EXPECT_EQ(app->seeker().central() != nullptr, c.central);
    EXPECT_EQ(sim.bluetoothCentral.calls().empty(), !c.central) << "an idle central is never asked anything";
    // Without a central the link reports Bluetooth as off, even though nothing switched the
    // simulated radio off.
    EXPECT_EQ(app->linkState(), c.central ? LinkState::waiting : LinkState::bluetoothOff);
    EXPECT_EQ(sim.peripheralManager.delegate() != nullptr, c.peripheral);
    EXPECT_EQ(app->receiver().manager != nullptr, c.peripheral);
}

// The legacy option adds the peripheral and keeps the central, while --wifi-only removes both and
// wins in either order.
INSTANTIATE_TEST_SUITE_P(
    LaunchOptions, BluetoothOptionsTest,
    ::testing::Values(BluetoothOptionCase{{}, true, false},
                      BluetoothOptionCase{{"--legacy-bluetooth"}, true, true},
                      BluetoothOptionCase{{"--wifi-only"}, false, false},
                      BluetoothOptionCase{{"--legacy-bluetooth", "--wifi-only"}, false, false},
                      BluetoothOptionCase{{"--wifi-only", "--legacy-bluetooth"}, false, false}));

TEST_F(LinksTest, PlatformWithoutBluetoothLeavesTheLinksIdle) {
    // Set before launch(), as the app asks for its managers there. The legacy option is given too,
    // so the missing peripheral manager is due to the platform and not to the arguments.
    sim.hasBluetoothCentral = false;
    sim.hasPeripheralManager = false;
    launch({"--legacy-bluetooth"});
    EXPECT_EQ(app->seeker().central(), nullptr);
    EXPECT_EQ(app->receiver().manager, nullptr);
    EXPECT_EQ(app->linkState(), LinkState::bluetoothOff);
}

TEST_F(LinksTest, LegacyPeripheralInputIsDispatchedAndItsLastSubscriberEndsPointing) {
    launch({"--legacy-bluetooth"});
    sim.peripheralManager.setState(BluetoothState::poweredOn);
    runPending();
    ASSERT_TRUE(sim.peripheralManager.advertising());
    EXPECT_FALSE(app->legacyConnected());

    // The legacy link counts as connected through a subscription to the status characteristic,
    // while input arrives as writes to another one. Dropping this one subscription is therefore
    // enough to end the session below.
    sim.peripheralManager.subscribe("central-1", std::string(OrvoUUID::status));
    runPending();
    EXPECT_TRUE(app->legacyConnected());

    sim.peripheralManager.write({{.central = "central-1",
                                  .characteristic = std::string(OrvoUUID::input),
                                  .value = PacketEncoder::pointerDown(9, 3, 1)}});
    runPending();
    ASSERT_TRUE(pointer());
    EXPECT_EQ(app->eventLog().lastSequence, 9);

    sim.peripheralManager.unsubscribe("central-1", std::string(OrvoUUID::status));
    runPending();
    EXPECT_FALSE(app->legacyConnected());
    EXPECT_FALSE(pointer()) << "the legacy link leaving connected ends the session";
}

TEST_F(LinksTest, WifiControllerHelloApprovalAndInputReachKeysAndTheOverlay) {
    // Needed for the key at the end: without this trust the key press would be logged as a failure
    // and not posted.
    sim.permissions.setAccessibilityTrusted(true);
    launchWithWifi();
    app->registry().setAccepting(true);

    auto& udp = sim.udpNetwork;
    udp.deliver(phoneFlow, wifiHello(pixel));
    runPending();
    EXPECT_THAT(udp.sentTo(phoneFlow), ElementsAre(Bytes{0xA2, 0x02})) << "pending";
    udp.deliver(phoneFlow, wifiInput(pixel, PacketEncoder::pointerDown(1, 10, 0)));
    EXPECT_FALSE(pointer()) << "no input before approval";

    app->registry().approve(pixel.idText());
    // Removes the pending verdict, so the exact list below holds just the answer to the second
    // hello.
    udp.clearSent();
    udp.deliver(phoneFlow, wifiHello(pixel));
    runPending();
    // 0xA3 leads the same three state bytes that a Bluetooth controller gets, 0xA2 leads the
    // verdict, here 0x01 for approved.
    EXPECT_THAT(udp.sentTo(phoneFlow), ElementsAre(Bytes{0xA3, 1, 0, 67}, Bytes{0xA2, 0x01}))
        << "the state first, then the verdict";
    EXPECT_THAT(logTexts(), Contains("컨트롤러 Pixel 와이파이로 연결됨"));

    udp.deliver(phoneFlow, wifiInput(pixel, PacketEncoder::pointerDown(2, 10, 0)));
    ASSERT_TRUE(pointer());
    EXPECT_EQ(committedDot().position, (Point{720, 450}));
    udp.deliver(phoneFlow, wifiInput(pixel, PacketEncoder::pointerMove(3, 14, 2)));
    const PointerState expected = mapper().update(mapper().begin(10, 0), 14, 2);
    EXPECT_EQ(committedDot().position, (Point{expected.x, expected.y}));
    udp.deliver(phoneFlow, wifiInput(pixel, PacketEncoder::pointerUp(4)));
    EXPECT_FALSE(pointer());
    EXPECT_TRUE(committedDot().hidden);

    udp.deliver(phoneFlow, wifiInput(pixel, PacketEncoder::key(5, SlideKey::next)));
    // The sequence number 5 marks it as a repeat; with 6 it would be a second key press. The two
    // events expected are the down and up of one press.
    udp.deliver(phoneFlow, wifiInput(pixel, PacketEncoder::key(5, SlideKey::next)));  // a repeat
    EXPECT_THAT(sim.eventPoster.posted(), ElementsAre(InputEvent{KeyboardEvent{121, true, std::nullopt}},
                                                      InputEvent{KeyboardEvent{121, false, std::nullopt}}))
        << "one Page Down; the repeated datagram is dropped";
    EXPECT_EQ(app->eventLog().lastSequence, 5);
    EXPECT_THAT(logTexts(), Contains(started));
}

TEST_F(LinksTest, ControllerSensitivityIsSentBackToBleAndWifiControllers) {
    approveInDefaults(pixel);
    approveInDefaults(galaxy);
    launchWithWifi();
    auto phone = bleController(pixelID, "Pixel 8", pixel);
    runPending();
    sim.udpNetwork.deliver(phoneFlow, wifiHello(galaxy));
    runPending();
    ASSERT_TRUE(app->seekerConnected());
    ASSERT_THAT(app->wifi().connectedNames(), ElementsAre("Galaxy"));
    // Both links sent the launch state when their controllers became ready. Clearing those records
    // leaves what the new sensitivity causes.
    sim.udpNetwork.clearSent();
    sim.bluetoothCentral.clearCalls();

    // Sensitivity is the third state byte, so 67 becomes 100 while the first two bytes stay 1 and
    // 0.
    phone->notify(OrvoUUID::controllerInput, PacketEncoder::setting(1, RemoteSetting::sensitivity(100)));
    runPending();
    EXPECT_THAT(stateWrites(pixelID), ElementsAre(Bytes{1, 0, 100}));
    // The Wi-Fi controller had its state at approval just now: the new one follows within the
    // link's coalescing interval.
    advance(WifiReceiver::stateInterval);
    EXPECT_THAT(sim.udpNetwork.sentTo(phoneFlow), ElementsAre(Bytes{0xA3, 1, 0, 100}));

    // Carries a new sequence number, so it is not a repeated packet; it is the unchanged value
    // that must keep a second state from being written.
    phone->notify(OrvoUUID::controllerInput, PacketEncoder::setting(2, RemoteSetting::sensitivity(100)));
    runPending();
    EXPECT_EQ(stateWrites(pixelID).size(), 1u) << "an unchanged state is not sent again";
    EXPECT_EQ(sim.udpNetwork.sentTo(phoneFlow).size(), 1u);
}

TEST_F(LinksTest, WifiSwitchedInTheSettingsStartsAndStopsTheListener) {
    launch();
    EXPECT_FALSE(sim.udpNetwork.listening()) << "off by default";
    app->settings().setWifiEnabled(true);
    // The listener follows the setting when the loop turns, not inside the setter, hence a turn
    // after each change.
    runPending();
    EXPECT_TRUE(sim.udpNetwork.listening());
    app->settings().setWifiEnabled(false);
    runPending();
    EXPECT_FALSE(sim.udpNetwork.listening());
}

TEST_F(LinksTest, ForgettingADeviceRevokesItThenDropsItFromEveryLink) {
    approveInDefaults(pixel);
    launchWithWifi();
    auto phone = bleController(pixelID, "Pixel 8", pixel);
    runPending();
    // The same identity is now connected twice, over Bluetooth and over Wi-Fi, so forgetting it
    // has to reach both links.
    sim.udpNetwork.deliver(phoneFlow, wifiHello(pixel));
    runPending();
    ASSERT_TRUE(app->seekerConnected());
    ASSERT_TRUE(sim.udpNetwork.hasConnection(phoneFlow));

    // Revoking comes first, so a link that checks the registry while dropping the device already
    // finds it unapproved. The Wi-Fi connection goes at once; the Bluetooth one gets its verdict
    // now and is cut after the delay that advance(0.41) covers.
    app->forgetDevice(pixel.idText());
    EXPECT_FALSE(app->registry().isApproved(pixel.idText()));
    EXPECT_THAT(verdictWrites(pixelID), ElementsAre(Bytes{0x02, 0x04}));
    EXPECT_FALSE(sim.udpNetwork.hasConnection(phoneFlow));
    EXPECT_EQ(logTexts().back(), "기기 허용 취소 " + pixel.idText());

    advance(0.41);
    EXPECT_FALSE(phone->isConnected());
    EXPECT_FALSE(app->seekerConnected());
    // A phone may well call again after being dropped. New devices are not being accepted here, so
    // it is told 0x04, needs pairing, and not 0x02, pending.
    sim.udpNetwork.deliver(phoneFlow, wifiHello(pixel));
    runPending();
    EXPECT_EQ(sim.udpNetwork.sentTo(phoneFlow).back(), (Bytes{0xA2, 0x04})) << "no longer approved";
}

}  // namespace
