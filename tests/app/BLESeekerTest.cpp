/*
 * Runs a BLESeeker against a simulated Bluetooth central in virtual time, from scanning through
 * connecting, reading the identity and deciding, to forwarding packets. Rig joins the seeker to a
 * DeviceRegistry, which holds approvals and candidates, and collects the seeker's reports in one
 * ordered list. Tests add a fake controller, run pending work or advance the clock, then compare
 * that list with the calls the central received. Because time is simulated, the delays for
 * cancelling, ignoring and giving up can be checked to fractions of a second without real waiting.
 */
#include "OrvoReceiver/BLESeeker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "platform/sim/FakeBluetoothCentral.h"
#include "platform/sim/SimPlatform.h"
#include "support/ControllerApproval.h"

namespace orvo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Kind = sim::CentralCall::Kind;
using Peripheral = std::shared_ptr<sim::FakeBluetoothPeripheral>;

// These identify peripherals to the central, and the seeker's waiting() and isConnected() use
// them. The ControllerIdentity values below are what a controller says about itself, and the
// registry files approvals and candidates under those.
const std::string pixelID = "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8";
const std::string galaxyID = "0A1B2C3D-1111-4222-8333-444455556666";
const ControllerIdentity pixel{0x1122334455667788, "Pixel"};
const ControllerIdentity galaxy{0x00000000000000ab, "Galaxy"};

// The service and characteristic identifiers differ within their first eight characters, so this
// prefix is enough to tell them apart in expectations.
std::string shortUUID(const std::string& uuid) {
    return uuid.substr(0, 8);
}

// One request as a short line, so a controller's whole conversation reads as a list.
std::string describe(const sim::CentralCall& call) {
    auto joined = [](const std::vector<std::string>& uuids) {
        std::string text;
        for (const auto& uuid : uuids) text += (text.empty() ? "" : ",") + shortUUID(uuid);
        return text;
    };
    // There is no default label, so compilers can warn when a new kind of call is missing here.
    // The final return covers values outside the enum.
    switch (call.kind) {
        case Kind::scanForPeripherals: return "scan " + joined(call.uuids);
        case Kind::stopScan: return "stopScan";
        case Kind::connect: return "connect";
        case Kind::cancelPeripheralConnection: return "cancel";
        case Kind::discoverServices: return "discoverServices " + joined(call.uuids);
        case Kind::discoverCharacteristics: return "discoverCharacteristics " + joined(call.uuids);
        case Kind::readValue: return "read " + shortUUID(call.characteristic);
        case Kind::setNotifyValue:
            return "notify " + shortUUID(call.characteristic) + (call.enabled ? " on" : " off");
        case Kind::writeValue: {
            std::string text = "write " + shortUUID(call.characteristic);
            for (auto byte : call.data) {
                // Room for a space, two hex digits and the terminating null. The bytes 1, 1 and 40
                // therefore append " 01 01 28".
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02x", byte);
                text += hex;
            }
            return text + (call.writeType == BluetoothWriteType::withResponse ? " withResponse"
                                                                              : " withoutResponse");
        }
    }
    return "?";
}

const char* name(LinkState state) {
    switch (state) {
        case LinkState::bluetoothOff: return "bluetoothOff";
        case LinkState::unauthorized: return "unauthorized";
        case LinkState::waiting: return "waiting";
        case LinkState::connected: return "connected";
        case LinkState::noBluetooth: return "noBluetooth";
    }
    return "?";
}

// A seeker on a fake central in virtual time, wired as the application wires it, with everything
// it reports in one ordered list.
struct Rig {
    // The order of these members matters: each is built from ones above it, and destruction runs
    // in reverse, so the seeker goes before the central, registry, run loop and clock it was
    // given.
    sim::SimPlatform sim;
    DeviceRegistry registry{sim.defaults};
    sim::FakeBluetoothCentral central{sim.runLoop, sim.clock};
    BLESeeker seeker{registry, sim.runLoop, sim.clock};
    std::vector<std::string> heard;
    std::vector<InputPacket> packets;

    // With attach set to false the seeker is wired to the registry but gets no central. Otherwise
    // the first scan has already been requested when this returns; its reports are cleared from
    // heard, but the central's call list still has it.
    explicit Rig(bool attach = true) {
        seeker.onEvent = [this](const std::string& text) { heard.push_back("event " + text); };
        seeker.onConnectedChange = [this](bool any) {
            heard.push_back(any ? "connected true" : "connected false");
        };
        seeker.onControllerLost = [this] { heard.push_back("lost"); };
        seeker.onBluetoothState = [this](LinkState state) {
            heard.push_back(std::string("state ") + name(state));
        };
        seeker.onSequence = [this](std::uint8_t seq) { heard.push_back("seq " + std::to_string(seq)); };
        seeker.onPacket = [this](const InputPacket& packet) {
            heard.push_back("packet");
            packets.push_back(packet);
        };
        // The registry does not know the seeker, so these two links carry an approval or a change
        // of the pairing screen over to it. Forgetting has no such link, which is why tests call
        // forget() on both objects.
        registry.onApproved = [this](const std::string& id) { seeker.approved(id); };
        registry.onAcceptingChange = [this](bool accepting) { seeker.acceptingChanged(accepting); };
        if (attach) {
            seeker.setCentral(&central);
            sim.runPending();
        }
        heard.clear();
    }

    double now() const { return sim.clock.uptime(); }

    // Leaving out the identity builds a service without an identity characteristic, not one with
    // an empty record. The caller must run the loop afterwards for the seeker to find the
    // controller and talk to it.
    Peripheral controller(const std::string& identifier, std::optional<std::string> bluetoothName,
                          std::optional<ControllerIdentity> identity, bool withState = true) {
        std::optional<Bytes> record;
        if (identity) record = identity->data();
        return central.addPeripheral(identifier, std::move(bluetoothName),
                                     {sim::controllerGattService(std::move(record), withState)});
    }

    // Writes the approval into the stored defaults instead of calling registry.approve(). A
    // controller added afterwards is then accepted as already known, without going through the
    // candidate list.
    void approveInDefaults(const ControllerIdentity& identity) {
        test::approveInDefaults(sim.defaults, identity);
    }

    // The conversation with one peripheral identifier, as short lines.
    std::vector<std::string> conversation(const std::string& identifier) const {
        std::vector<std::string> lines;
        for (const auto& call : central.callsFor(identifier)) lines.push_back(describe(call));
        return lines;
    }
    // Returns the full records, not lines, because several tests need the time or the handle of a
    // call.
    std::vector<sim::CentralCall> callsFor(const std::string& identifier, Kind kind) const {
        std::vector<sim::CentralCall> found;
        for (const auto& call : central.callsFor(identifier)) {
            if (call.kind == kind) found.push_back(call);
        }
        return found;
    }
    // Scanning concerns no single peripheral, so it is picked from the central's whole call list.
    std::vector<std::string> scanLines() const {
        std::vector<std::string> lines;
        for (const auto& call : central.calls()) {
            if (call.kind == Kind::scanForPeripherals || call.kind == Kind::stopScan)
                lines.push_back(describe(call));
        }
        return lines;
    }
    // Empties the list as it returns it, so each expectation covers just what was reported since
    // the previous take().
    std::vector<std::string> take() { return std::exchange(heard, {}); }
};

Bytes packetBytes(std::initializer_list<std::uint8_t> bytes) {
    return Bytes(bytes);
}

TEST(BLESeeker, ApprovedControllerIsSubscribedAndDeliversPacketsWithTheirSequenceFirst) {
    Rig rig;
    // A scan is started by stopping first, so starting and restarting leave the same pair of
    // calls.
    EXPECT_THAT(rig.scanLines(), ElementsAre("stopScan", "scan 7A1E0101"))
        << "powered on: one scan for the service";
    EXPECT_EQ(rig.central.calls(Kind::scanForPeripherals).at(0).scanOptions, BluetoothScanOptions{});

    rig.approveInDefaults(pixel);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();

    // The identity is read before anything else is decided. Approval is looked up by that
    // identity, and the subscription to input follows once the controller proves to be approved.
    EXPECT_THAT(rig.conversation(pixelID), ElementsAre("connect", "discoverServices 7A1E0101",
                                                       "discoverCharacteristics 7A1E0102,7A1E0103,7A1E0104",
                                                       "read 7A1E0104", "notify 7A1E0102 on"))
        << "no verdict is written to an approved controller";
    EXPECT_THAT(rig.take(), ElementsAre("event 컨트롤러 Pixel 연결됨 (현재 1대)", "connected true"));
    EXPECT_THAT(rig.seeker.readyNames(), ElementsAre("Pixel"));
    EXPECT_TRUE(rig.registry.candidates().empty());

    // Kind 1, sequence 7, then two little-endian signed 16-bit numbers in hundredths: 10 27 is
    // 0x2710, or 10000, giving 100.0, and F0 D8 is 0xD8F0, or -10000, giving -100.0.
    ASSERT_TRUE(phone->notify(OrvoUUID::controllerInput, packetBytes({1, 7, 0x10, 0x27, 0xF0, 0xD8})));
    phone->notify(OrvoUUID::controllerInput, packetBytes({4, 8, 6}));
    phone->notify(OrvoUUID::controllerInput, packetBytes({4, 9, 7}));  // no such key
    phone->notify(OrvoUUID::controllerInput, packetBytes({3}));        // too short
    phone->notify(OrvoUUID::controllerInput, Bytes{});
    // The extra byte after kind and sequence is ignored, and 255 is passed on as the highest
    // sequence number. The three undecodable values before it leave no trace, not even a sequence.
    phone->notify(OrvoUUID::controllerInput, packetBytes({3, 255, 0xEE}));
    EXPECT_THAT(rig.take(), ElementsAre("seq 7", "packet", "seq 8", "packet", "seq 255", "packet"));
    EXPECT_THAT(rig.packets, ElementsAre(InputPacket::pointerDown(100.0, -100.0),
                                         InputPacket::key(SlideKey::volumeDown), InputPacket::pointerUp()));

    rig.central.clearCalls();
    // The last byte is the 40 passed in, 0x28. State messages begin with 01 and are written
    // without response, while the verdicts in the tests below begin with 02 and ask for one.
    rig.seeker.sendState(ReceiverState(PointerMode::spotlight, 40).data());
    EXPECT_THAT(rig.conversation(pixelID), ElementsAre("write 7A1E0103 01 01 28 withoutResponse"));

    // Well past the give-up time of 8 s, so a check left over from the connection phase would
    // show.
    rig.sim.advance(60);
    EXPECT_TRUE(phone->isConnected()) << "a ready controller is never given up";
    EXPECT_THAT(rig.take(), IsEmpty());
}

// The identifiers controllers are built against, in full and as written down for them: the fake
// controller is made from the same constants as the seeker, so only literal text catches a typo.
TEST(BLESeeker, ControllerServiceIdentifiersAreTheDocumentedOnesInFull) {
    Rig rig;
    rig.approveInDefaults(pixel);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();
    const auto scan = rig.central.calls(Kind::scanForPeripherals).at(0).uuids;
    // The indices used below rely on the seeker asking for input, state and identity in this
    // order.
    const auto characteristics = rig.callsFor(pixelID, Kind::discoverCharacteristics).at(0).uuids;
    ASSERT_EQ(scan.size(), 1u);
    ASSERT_EQ(characteristics.size(), 3u);

    struct Case {
        const char* role;
        std::string asked;
        std::string_view constant;
        const char* documented;
    };
    const Case cases[] = {
        {"service", scan[0], OrvoUUID::controllerService, "7A1E0101-5C1D-4B8E-9F3A-41525054524C"},
        {"input", characteristics[0], OrvoUUID::controllerInput, "7A1E0102-5C1D-4B8E-9F3A-41525054524C"},
        {"state", characteristics[1], OrvoUUID::controllerState, "7A1E0103-5C1D-4B8E-9F3A-41525054524C"},
        {"identity", characteristics[2], OrvoUUID::controllerIdentity,
         "7A1E0104-5C1D-4B8E-9F3A-41525054524C"},
    };
    // Two separate comparisons: the first catches a changed constant, the second a seeker that
    // asks for the wrong one.
    for (const Case& c : cases) {
        EXPECT_EQ(c.constant, c.documented) << c.role;
        EXPECT_EQ(c.asked, c.documented) << c.role << ": what the seeker asks a controller for";
    }
}

TEST(BLESeeker, UnknownControllerIsTurnedAwayAndIgnoredForTwentyToThirtySeconds) {
    Rig rig;
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();
    // Running pending work has brought the seeker to its verdict; the cancel delay and the ignore
    // period are both measured from here.
    double turnedAway = rig.now();

    EXPECT_THAT(rig.take(), ElementsAre("event 처음 보는 기기 Pixel — 새 기기 받기가 꺼져 있어 돌려보냄"))
        << "the disconnect of a turned-away controller is not an event";
    auto writes = rig.callsFor(pixelID, Kind::writeValue);
    ASSERT_EQ(writes.size(), 1u);
    // 02 04 tells the controller that it is turned away; one that may wait for approval gets 02 02
    // instead.
    EXPECT_EQ(describe(writes[0]), "write 7A1E0103 02 04 withResponse");
    EXPECT_TRUE(phone->isConnected()) << "the verdict needs time to arrive";
    EXPECT_TRUE(rig.registry.candidates().empty());

    // 0.39 s and then 0.41 s lie on either side of the 0.4 s delay, so the cancel is shown to come
    // neither early nor late.
    rig.sim.advance(0.39);
    EXPECT_TRUE(rig.callsFor(pixelID, Kind::cancelPeripheralConnection).empty());
    rig.sim.advance(0.02);
    auto cancels = rig.callsFor(pixelID, Kind::cancelPeripheralConnection);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_DOUBLE_EQ(cancels[0].at, turnedAway + BLESeeker::turnAwayCancelDelay);
    EXPECT_FALSE(phone->isConnected());
    EXPECT_THAT(rig.take(), IsEmpty());
    EXPECT_GE(rig.central.calls(Kind::scanForPeripherals).size(), 2u) << "the drop restarts the scan";

    // The controller keeps advertising: every scan reports it, but it stays ignored.
    rig.sim.advance(19.5);
    EXPECT_EQ(rig.callsFor(pixelID, Kind::connect).size(), 1u);
    // The steps add up: 0.41 + 19.5 is 19.91 s, just short of the earliest retry, and another 10.2
    // makes 30.11 s, just past the latest. A range is needed because expired entries are removed
    // by a periodic sweep, not at their exact end.
    rig.sim.advance(10.2);
    auto connects = rig.callsFor(pixelID, Kind::connect);
    ASSERT_EQ(connects.size(), 2u) << "retried once the ignore entry expires";
    EXPECT_GE(connects[1].at - turnedAway, 20.0);
    EXPECT_LE(connects[1].at - turnedAway, 30.0);
    EXPECT_THAT(rig.take(), ElementsAre("event 처음 보는 기기 Pixel — 새 기기 받기가 꺼져 있어 돌려보냄"))
        << "and turned away again while new devices are not accepted";
}

TEST(BLESeeker, ControllerWaitsWhileAcceptingAndIsSubscribedOnApprovalWithoutReconnecting) {
    Rig rig;
    rig.registry.setAccepting(true);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();

    EXPECT_THAT(rig.take(), ElementsAre("event 새 기기 Pixel — 허용을 기다리는 중"));
    EXPECT_EQ(describe(rig.callsFor(pixelID, Kind::writeValue).at(0)), "write 7A1E0103 02 02 withResponse");
    ASSERT_EQ(rig.registry.candidates().size(), 1u);
    // The candidate is filed under the identity's text form, not the peripheral identifier,
    // together with the route it came by.
    EXPECT_EQ(
        rig.registry.candidates()[0],
        (DeviceRegistry::Candidate{pixel.idText(), "Pixel", {std::string(DeviceRegistry::bluetoothRoute)}}));

    // Packets before approval are not input.
    phone->deliverValue(OrvoUUID::controllerInput, packetBytes({4, 1, 1}));
    rig.sim.advance(BLESeeker::giveUpAfter + 5);
    EXPECT_TRUE(phone->isConnected()) << "a waiting controller is not given up";
    EXPECT_TRUE(rig.callsFor(pixelID, Kind::cancelPeripheralConnection).empty());
    EXPECT_THAT(rig.take(), IsEmpty());

    // Goes through onApproved to the seeker, which subscribes on the connection that is already
    // open. The connect count of 1 below proves that no new connection was made.
    rig.registry.approve(pixel.idText());
    rig.sim.runPending();
    EXPECT_THAT(rig.take(), ElementsAre("event 컨트롤러 Pixel 연결됨 (현재 1대)", "connected true"));
    EXPECT_EQ(rig.callsFor(pixelID, Kind::connect).size(), 1u);
    EXPECT_TRUE(phone->isNotifying(OrvoUUID::controllerInput));
    EXPECT_TRUE(rig.seeker.waiting().empty());
    EXPECT_TRUE(rig.registry.isApproved(pixel.idText()));
}

TEST(BLESeeker, ClosingThePairingScreenTurnsWaitingControllersAwayAndOpeningItLetsThemBackAtOnce) {
    Rig rig;
    rig.registry.setAccepting(true);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();
    rig.take();

    // Closing reaches the seeker through onAcceptingChange. It sends the rejection at once and
    // cancels 0.4 s later, so the half second covers both.
    rig.registry.setAccepting(false);
    rig.sim.advance(0.5);
    EXPECT_THAT(rig.conversation(pixelID), ElementsAre("connect", "discoverServices 7A1E0101",
                                                       "discoverCharacteristics 7A1E0102,7A1E0103,7A1E0104",
                                                       "read 7A1E0104", "write 7A1E0103 02 02 withResponse",
                                                       "write 7A1E0103 02 04 withResponse", "cancel"));
    EXPECT_FALSE(phone->isConnected());
    EXPECT_THAT(rig.take(), IsEmpty());
    EXPECT_TRUE(rig.seeker.waiting().empty());
    EXPECT_TRUE(rig.registry.candidates().empty());

    rig.sim.advance(5);
    EXPECT_EQ(rig.callsFor(pixelID, Kind::connect).size(), 1u) << "ignored";
    // Only 5.5 s have passed since the rejection, so the ignore entry has not run out by itself;
    // reopening has to clear it for the reconnection to happen now.
    rig.registry.setAccepting(true);
    rig.sim.runPending();
    EXPECT_EQ(rig.callsFor(pixelID, Kind::connect).size(), 2u)
        << "the ignore list is cleared and the scan restarted";
    EXPECT_TRUE(phone->isConnected());
    EXPECT_THAT(rig.take(), ElementsAre("event 새 기기 Pixel — 허용을 기다리는 중"));

    rig.sim.advance(BLESeeker::ignoreSweepInterval);
    EXPECT_EQ(rig.sim.runLoop.scheduledTimers(), 0u) << "the sweep stops once nothing is ignored";

    // Leaving by itself, it is withdrawn from the registry.
    rig.central.setAdvertising(phone, false);
    rig.central.disconnect(phone);
    // No "lost" and no "connected false" follow, because the controller was waiting and never
    // became ready.
    EXPECT_THAT(rig.take(), ElementsAre("event 컨트롤러 Pixel 연결 끊김"));
    EXPECT_TRUE(rig.registry.candidates().empty());
}

TEST(BLESeeker, BluetoothOffWithTwoReadyControllersResetsTheLinkOnceAndWithdrawsWaitingOnes) {
    Rig rig;
    rig.approveInDefaults(pixel);
    rig.approveInDefaults(galaxy);
    rig.registry.setAccepting(true);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    // Without a Bluetooth name, so the Galaxy in the event below can come only from the identity
    // record.
    auto watch = rig.controller(galaxyID, std::nullopt, galaxy);
    auto stranger =
        rig.controller("99999999-0000-4000-8000-000000000000", "Other", ControllerIdentity{7, "Other"});
    rig.sim.runPending();
    EXPECT_THAT(rig.take(), Contains("event 컨트롤러 Galaxy 연결됨 (현재 2대)"));
    EXPECT_EQ(rig.seeker.ready().size(), 2u);
    // The one candidate is the stranger; the two approved controllers are not listed.
    ASSERT_EQ(rig.registry.candidates().size(), 1u);

    rig.central.setState(BluetoothState::poweredOff);
    // Two ready controllers vanish, yet "lost" appears once and there is no disconnect event for
    // either. The state comes first, then the loss, then the new connection status. This fake
    // central delivers the change at once, without the run loop.
    EXPECT_THAT(rig.take(), ElementsAre("state bluetoothOff", "lost", "connected false"));
    EXPECT_TRUE(rig.registry.candidates().empty()) << "the waiting controller was withdrawn";
    EXPECT_TRUE(rig.seeker.ready().empty());
    EXPECT_THAT(rig.seeker.readyNames(), IsEmpty());
    EXPECT_FALSE(phone->notify(OrvoUUID::controllerInput, packetBytes({3, 1})));

    rig.central.clearCalls();
    // Long enough for a give-up check or an ignore sweep to have fired, if either were still
    // active.
    rig.sim.advance(30);
    EXPECT_THAT(rig.central.calls(), IsEmpty()) << "no scan and no give-up while Bluetooth is off";

    rig.central.setState(BluetoothState::poweredOn);
    rig.sim.runPending();
    std::vector<std::string> heard = rig.take();
    EXPECT_EQ(heard.front(), "state waiting");
    EXPECT_EQ(rig.seeker.ready().size(), 2u) << "both reconnect through the new scan";
    // Turning Bluetooth off withdrew the stranger but did not mark it as ignored, and the registry
    // is still accepting, so it connects and waits again.
    EXPECT_THAT(rig.seeker.waiting(), ElementsAre("99999999-0000-4000-8000-000000000000"));
}

TEST(BLESeeker, BluetoothStatesAsTheLinkReportsThem) {
    struct Case {
        BluetoothState state;
        const char* reported;
    };
    // A new Rig for each state, so that each change starts from powered on. "connected false" is
    // reported even though no controller was connected, but "lost" is not.
    for (auto [state, reported] : {Case{BluetoothState::unknown, "state bluetoothOff"},
                                   Case{BluetoothState::resetting, "state bluetoothOff"},
                                   Case{BluetoothState::unsupported, "state noBluetooth"},
                                   Case{BluetoothState::poweredOff, "state bluetoothOff"},
                                   Case{BluetoothState::unauthorized, "state unauthorized"}}) {
        Rig rig;
        rig.central.setState(state);
        EXPECT_THAT(rig.take(), ElementsAre(reported, "connected false")) << reported;
    }
}

TEST(BLESeeker, ReadyControllerLeavingIsReportedWithWhetherOthersRemainAndScanningRestarts) {
    Rig rig;
    rig.approveInDefaults(pixel);
    rig.approveInDefaults(galaxy);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    auto watch = rig.controller(galaxyID, "Watch", galaxy);
    rig.sim.runPending();
    rig.take();
    // Both stop advertising so that the scans restarted by the disconnects cannot bring them back
    // and add to the reports.
    rig.central.setAdvertising(phone, false);
    rig.central.setAdvertising(watch, false);
    rig.central.clearCalls();

    rig.central.disconnect(phone, BluetoothError{"Connection timed out"});
    // The flag after "lost" says whether any ready controller remains: true here because Galaxy is
    // still connected, false after it leaves as well.
    EXPECT_THAT(rig.take(), ElementsAre("event 컨트롤러 Pixel 연결 끊김", "lost", "connected true"))
        << "errors of a disconnect are not shown";
    EXPECT_THAT(rig.scanLines(), ElementsAre("stopScan", "scan 7A1E0101"));

    rig.central.disconnect(watch);
    EXPECT_THAT(rig.take(), ElementsAre("event 컨트롤러 Galaxy 연결 끊김", "lost", "connected false"));
    EXPECT_FALSE(rig.seeker.isConnected(galaxyID));
}

TEST(BLESeeker, ForgettingTurnsTheConnectedControllerAway) {
    Rig rig;
    rig.approveInDefaults(pixel);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();
    rig.take();

    // The stored approval is removed before the seeker is told, so it cannot pass as approved if
    // the seeker meets it again.
    rig.registry.forget(pixel.idText());
    rig.seeker.forget(pixel.idText());
    rig.sim.advance(1);
    auto conversation = rig.conversation(pixelID);
    // The conversation starts with the usual connection and subscription, so just its last two
    // lines matter. It is copied once because both iterators must come from the same vector.
    EXPECT_THAT(std::vector(conversation.end() - 2, conversation.end()),
                ElementsAre("write 7A1E0103 02 04 withResponse", "cancel"));
    // Unlike an unknown controller being turned away, this one had been ready, so its departure is
    // reported in full.
    EXPECT_THAT(rig.take(), ElementsAre("event 컨트롤러 Pixel 연결 끊김", "lost", "connected false"));
    // 16 s after the rejection, still inside the shortest ignore period of 20 s.
    rig.sim.advance(15);
    EXPECT_EQ(rig.callsFor(pixelID, Kind::connect).size(), 1u) << "ignored like any turned-away controller";
}

// A peripheral's layout or behaviour, what the log says about it and whether the link cancels it.
TEST(BLESeeker, IdentityAndGattEdgeCases) {
    // Each case is one peripheral with its own Rig. The maker is a function because the peripheral
    // has to be added to the central of the Rig that will test it.
    struct Case {
        const char* what;
        std::function<Peripheral(Rig&)> make;
        std::vector<std::string> events;  // after 10 s
        bool cancelled;
        std::optional<std::string> candidate;  // the registry's candidate, the seeker accepting
    };
    // The fallback identity: "bt-" followed by the peripheral identifier in lower case. It stands
    // in when a controller offers no identity characteristic.
    const std::string lowerID = "bt-6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8";
    std::vector<Case> cases = {
        {"no identity characteristic: filed under the fallback identity",
         [](Rig& rig) { return rig.controller(pixelID, "Pixel 8", std::nullopt); },
         {"event 새 기기 Pixel 8 — 허용을 기다리는 중"},
         false,
         lowerID + "|Pixel 8"},
        {"no identity and no Bluetooth name: the identifier's prefix names it",
         [](Rig& rig) { return rig.controller(pixelID, std::nullopt, std::nullopt); },
         {"event 새 기기 6F1C2A3B — 허용을 기다리는 중"},
         false,
         lowerID + "|6F1C2A3B"},
        {"identity without a name takes the Bluetooth name",
         [](Rig& rig) {
             // The id is still used for filing, so the candidate is not listed under the fallback
             // identity; just the missing name is replaced.
             return rig.controller(pixelID, "Pixel 8", ControllerIdentity{pixel.id, ""});
         },
         {"event 새 기기 Pixel 8 — 허용을 기다리는 중"},
         false,
         pixel.idText() + "|Pixel 8"},
        {"identity record too short",
         [](Rig& rig) {
             // Three bytes cannot hold the 64-bit id that a record starts with. There is no error
             // text to add, so the expected event ends in a space.
             return rig.central.addPeripheral(pixelID, "Pixel 8",
                                              {sim::controllerGattService(Bytes{1, 2, 3}, true)});
         },
         {"event 컨트롤러 Pixel 8 신원을 읽지 못함 ", "event 컨트롤러 Pixel 8 연결 끊김"},
         true,
         std::nullopt},
        {"identity identifier 0",
         [](Rig& rig) {
             return rig.central.addPeripheral(pixelID, std::nullopt,
                                              {sim::controllerGattService(Bytes(8, 0), true)});
         },
         {"event 컨트롤러 6F1C2A3B 신원을 읽지 못함 ", "event 컨트롤러 6F1C2A3B 연결 끊김"},
         true,
         std::nullopt},
        {"identity read fails",
         [](Rig& rig) {
             auto phone = rig.controller(pixelID, "Pixel 8", pixel);
             phone->readError = BluetoothError{"Read not permitted"};
             return phone;
         },
         {"event 컨트롤러 Pixel 8 신원을 읽지 못함 Read not permitted", "event 컨트롤러 Pixel 8 연결 끊김"},
         true,
         std::nullopt},
        {"no input characteristic",
         [](Rig& rig) {
             // Offers a readable identity but nowhere to subscribe. The connection is dropped
             // without a specific message; the disconnect is the only event.
             sim::FakeGattService service{std::string(OrvoUUID::controllerService),
                                          {{std::string(OrvoUUID::controllerIdentity), pixel.data()}}};
             return rig.central.addPeripheral(pixelID, "Pixel 8", {service});
         },
         {"event 컨트롤러 Pixel 8 연결 끊김"},
         true,
         std::nullopt},
        {"subscription fails",
         [](Rig& rig) {
             // Approved beforehand, because the seeker subscribes to approved controllers only.
             // The failure event uses the Bluetooth name and the disconnect event the name from
             // the identity.
             rig.approveInDefaults(pixel);
             auto phone = rig.controller(pixelID, "Pixel 8", pixel);
             phone->subscribeError = BluetoothError{"Not permitted"};
             return phone;
         },
         {"event 컨트롤러 Pixel 8 입력 구독 실패 Not permitted", "event 컨트롤러 Pixel 연결 끊김"},
         true,
         std::nullopt},
        {"subscription answered but notifications stay off",
         [](Rig& rig) {
             rig.approveInDefaults(pixel);
             auto phone = rig.controller(pixelID, "Pixel 8", pixel);
             // The request is answered without an error, so the seeker has to look at the
             // resulting notification state. It treats this like a failed subscription, with an
             // empty reason.
             phone->refusesSubscription = true;
             return phone;
         },
         {"event 컨트롤러 Pixel 8 입력 구독 실패 ", "event 컨트롤러 Pixel 연결 끊김"},
         true,
         std::nullopt},
        {"connection fails",
         [](Rig& rig) {
             auto phone = rig.controller(pixelID, "Pixel 8", pixel);
             // No connection came about, so there is nothing to cancel, unlike the attempt below
             // that stays open.
             phone->connectOutcome = sim::FakeBluetoothPeripheral::ConnectOutcome::fails;
             phone->connectError = BluetoothError{"Peer removed pairing information"};
             return phone;
         },
         {"event 컨트롤러 Pixel 8 접속 실패 Peer removed pairing information"},
         false,
         std::nullopt},
        {"connection attempt never answered: given up after 8 s",
         [](Rig& rig) {
             auto phone = rig.controller(pixelID, "Pixel 8", pixel);
             // The pending attempt is cancelled after 8 s, although the controller never got as
             // far as being connected.
             phone->connectOutcome = sim::FakeBluetoothPeripheral::ConnectOutcome::neverAnswers;
             return phone;
         },
         {"event 컨트롤러 Pixel 8 응답 없음 → 포기"},
         true,
         std::nullopt},
        {"connected but silent: given up after 8 s with the Bluetooth name",
         [](Rig& rig) {
             auto phone = rig.controller(pixelID, "Pixel 8", pixel);
             phone->answersRequests = false;
             return phone;
         },
         {"event 컨트롤러 Pixel 8 응답 없음 → 포기"},
         true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.registry.setAccepting(true);
        auto phone = c.make(rig);
        // A dropped controller would otherwise be found by the restarted scan, and its events
        // would repeat within the 10 s.
        phone->discoveriesLeft = 1;  // one attempt only
        rig.sim.advance(10);
        std::vector<std::string> events;
        // Keeps just the event lines; "lost" and "connected" reports are covered by other tests.
        for (const auto& line : rig.take()) {
            if (line.starts_with("event ")) events.push_back(line);
        }
        EXPECT_EQ(events, c.events);
        // True when at least one cancel was sent, whether for an open connection or a pending
        // attempt.
        EXPECT_EQ(!rig.callsFor(pixelID, Kind::cancelPeripheralConnection).empty(), c.cancelled);
        std::optional<std::string> candidate;
        if (!rig.registry.candidates().empty()) {
            candidate = rig.registry.candidates()[0].id + "|" + rig.registry.candidates()[0].name;
        }
        EXPECT_EQ(candidate, c.candidate);
    }
}

TEST(BLESeeker, GiveUpAtEightSecondsCountsFromTheConnectionItWasScheduledFor) {
    Rig rig;
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    phone->connectOutcome = sim::FakeBluetoothPeripheral::ConnectOutcome::fails;
    phone->discoveriesLeft = 1;
    rig.sim.runPending();  // fails at once and is dropped
    double first = rig.now();
    rig.take();

    rig.sim.advance(5);
    auto again = rig.controller(pixelID, "Pixel 8", pixel);  // a new handle of the same peripheral
    again->answersRequests = false;
    again->discoveriesLeft = 1;
    rig.sim.runPending();
    ASSERT_TRUE(again->isConnected());

    // The first connection's check falls at 8 s after first and the second's at 5 + 8 = 13 s. This
    // stops at 8.5 s, between them; the next 5 s lead to 13.5 s, past the second.
    rig.sim.advance(first + BLESeeker::giveUpAfter + 0.5 - rig.now());
    EXPECT_TRUE(again->isConnected()) << "the first connection's check leaves the second alone";
    EXPECT_THAT(rig.take(), IsEmpty());
    rig.sim.advance(5);
    EXPECT_FALSE(again->isConnected());
    auto cancels = rig.callsFor(pixelID, Kind::cancelPeripheralConnection);
    ASSERT_EQ(cancels.size(), 1u);
    // Both handles share one identifier, so the pointer is what proves that the right connection
    // was cancelled.
    EXPECT_EQ(cancels[0].handle, again.get());
    EXPECT_DOUBLE_EQ(cancels[0].at, first + 5 + BLESeeker::giveUpAfter);
    EXPECT_THAT(rig.take(), ElementsAre("event 컨트롤러 Pixel 8 응답 없음 → 포기"))
        << "not identified: the Bluetooth name";
}

TEST(BLESeeker, DelayedCancelAndLateCallbacksOfAnOldConnectionLeaveANewerOneAlone) {
    Rig rig;
    rig.approveInDefaults(pixel);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();
    ASSERT_EQ(rig.seeker.ready().size(), 1u);
    rig.take();

    // Revoked: told to go away; the controller leaves by itself before the delayed cancel, and the
    // user opens the pairing screen, so a new handle of it connects within the 0.4 s.
    rig.registry.forget(pixel.idText());
    // Sends the rejection and schedules a cancel 0.4 s ahead. Only 0.1 s then passes, so that
    // cancel is still outstanding when the new handle connects.
    rig.seeker.forget(pixel.idText());
    rig.sim.advance(0.1);
    rig.central.setAdvertising(phone, false);
    rig.central.disconnect(phone);
    auto again = rig.controller(pixelID, "Pixel 8", pixel);
    // Forgetting put the controller on the ignore list; opening the pairing screen clears it, and
    // without that the new handle would not be connected. No longer approved, it now waits.
    rig.registry.setAccepting(true);
    rig.sim.runPending();
    ASSERT_TRUE(again->isConnected());
    ASSERT_THAT(rig.seeker.waiting(), ElementsAre(pixelID));
    rig.take();

    rig.sim.advance(1);
    // A cancel aimed at the old handle would be harmless, so the loop checks the handles instead
    // of expecting no cancel at all.
    for (const auto& cancel : rig.callsFor(pixelID, Kind::cancelPeripheralConnection)) {
        EXPECT_NE(cancel.handle, again.get());
    }
    EXPECT_TRUE(again->isConnected());

    // A disconnect or a value arriving late for the old handle is not the new connection's.
    std::shared_ptr<BluetoothPeripheral> old = phone;
    // Called directly on the seeker, as late callbacks would be. The old handle has the same
    // identifier as the new one, so comparing identifiers alone would wrongly end the new
    // connection.
    rig.seeker.didDisconnectPeripheral(old, std::nullopt);
    rig.seeker.didFailToConnect(old, BluetoothError{"late"});
    EXPECT_TRUE(rig.seeker.isConnected(pixelID));
    EXPECT_THAT(rig.seeker.waiting(), ElementsAre(pixelID));
    EXPECT_THAT(rig.take(), IsEmpty());
    ASSERT_EQ(rig.registry.candidates().size(), 1u);
}

TEST(BLESeeker, ChangedServicesReconnectTheController) {
    Rig rig;
    rig.approveInDefaults(pixel);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();
    rig.take();

    // A changed service list makes what was discovered before unusable, so the seeker drops the
    // link and starts over. The controller still advertises and is approved, so it becomes ready
    // again without being ignored.
    ASSERT_TRUE(phone->modifyServices());
    rig.sim.runPending();
    EXPECT_EQ(rig.callsFor(pixelID, Kind::connect).size(), 2u);
    EXPECT_THAT(rig.take(), ElementsAre("event 컨트롤러 Pixel 연결 끊김", "lost", "connected false",
                                        "event 컨트롤러 Pixel 연결됨 (현재 1대)", "connected true"));
}

TEST(BLESeeker, PausedScanningStartsNoScanUntilResumed) {
    Rig rig;
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();  // turned away
    rig.central.clearCalls();

    rig.seeker.setScanPaused(true);
    // The second call changes nothing; otherwise there would be two stopScan lines.
    rig.seeker.setScanPaused(true);
    EXPECT_THAT(rig.scanLines(), ElementsAre("stopScan"));
    EXPECT_FALSE(rig.central.isScanning());

    rig.sim.advance(30);  // the drop after the delayed cancel, and the ignore entry expiring
    EXPECT_FALSE(rig.seeker.isConnected(pixelID));
    EXPECT_TRUE(rig.seeker.ignored().empty());
    EXPECT_THAT(rig.scanLines(), ElementsAre("stopScan")) << "nothing restarts a paused scan";
    // Opening the pairing screen normally restarts the scan, but the pause takes precedence.
    rig.registry.setAccepting(true);
    EXPECT_THAT(rig.scanLines(), ElementsAre("stopScan"));

    rig.seeker.setScanPaused(false);
    // The list has grown since clearCalls(): the first stopScan is from pausing, and the pair
    // after it is the restart on resuming.
    EXPECT_THAT(rig.scanLines(), ElementsAre("stopScan", "stopScan", "scan 7A1E0101"));
    rig.sim.runPending();
    EXPECT_TRUE(phone->isConnected());
}

TEST(BLESeeker, WithoutACentralTheLinkStaysIdle) {
    // Without a central, each of the calls below has to do nothing and leave no timer that reports
    // something during the 60 s.
    Rig rig(/*attach=*/false);
    rig.registry.setAccepting(true);
    rig.seeker.setScanPaused(true);
    rig.seeker.setScanPaused(false);
    rig.seeker.sendState(ReceiverState(PointerMode::laser, 50).data());
    rig.registry.setAccepting(false);
    rig.sim.advance(60);
    EXPECT_THAT(rig.heard, IsEmpty());
    EXPECT_THAT(rig.central.calls(), IsEmpty());
}

TEST(BLESeeker, ControllerWithoutIdentityIsApprovedUnderItsFallbackIdentity) {
    Rig rig;
    rig.approveInDefaults(pixel);
    // Uses the lower-case fallback form of galaxyID as the approved id, which has to match exactly
    // what the seeker derives from the peripheral.
    test::approveInDefaults(rig.sim.defaults, "bt-0a1b2c3d-1111-4222-8333-444455556666", "Watch");
    rig.central.addPeripheral(galaxyID, "Watch", {sim::controllerGattService(std::nullopt)});
    rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();
    // Two controllers connect during the same run of the loop, so no order between them is
    // assumed.
    EXPECT_THAT(rig.seeker.readyNames(), UnorderedElementsAre("Pixel", "Watch"));
}

TEST(BLESeeker, RandomBytesFromControllersNeverCrashAndOnlyDecodedPacketsArrive) {
    // A fixed seed makes the generator's sequence repeatable, so a failing run can be reproduced
    // with the same standard library.
    std::mt19937 random(20240301);
    std::uniform_int_distribution<int> length(0, 12);
    std::uniform_int_distribution<int> byte(0, 255);
    // Yields 0 to 12 random bytes. In about three of four non-empty results (192 of 256) the first
    // byte is replaced by a kind from 1 to 5; the rest keep whatever was drawn.
    auto randomBytes = [&] {
        Bytes bytes(static_cast<std::size_t>(length(random)));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
        // Often a valid kind, so that some packets decode.
        if (!bytes.empty() && byte(random) < 192) bytes[0] = static_cast<std::uint8_t>(1 + byte(random) % 5);
        return bytes;
    };

    Rig rig;
    rig.approveInDefaults(pixel);
    auto phone = rig.controller(pixelID, "Pixel 8", pixel);
    rig.sim.runPending();
    rig.take();
    std::vector<std::string> expected;
    std::vector<InputPacket> expectedPackets;
    for (int i = 0; i < 20000; ++i) {
        Bytes bytes = randomBytes();
        phone->notify(OrvoUUID::controllerInput, bytes);
        // The decoder itself decides what is expected, so this checks the forwarding, not the
        // decoding. Reading the second byte is allowed because a packet without a sequence does
        // not decode.
        if (auto packet = InputPacket::decode(bytes)) {
            expected.push_back("seq " + std::to_string(bytes[1]));
            expected.push_back("packet");
            expectedPackets.push_back(*packet);
        }
    }
    EXPECT_EQ(rig.take(), expected);
    EXPECT_EQ(rig.packets, expectedPackets);
    // Guards against a run in which hardly anything decoded and the comparisons above would prove
    // little.
    EXPECT_GT(expectedPackets.size(), 1000u);

    // Random identity records: filed, or turned away with an event; never a crash.
    rig.registry.setAccepting(true);
    for (int i = 0; i < 300; ++i) {
        // The formatted identifier has 36 characters plus the terminating null. The counter in its
        // first part makes each peripheral distinct.
        char id[40];
        std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", i);
        Bytes record = randomBytes();
        // Every second record is lengthened by eight bytes, so it has 8 to 20 bytes and is long
        // enough for an id. The others often stay too short, which covers both outcomes.
        if (i % 2 == 0) record.resize(8 + record.size(), static_cast<std::uint8_t>(i));
        rig.central.addPeripheral(id, std::nullopt, {sim::controllerGattService(record)})->discoveriesLeft =
            1;
    }
    rig.sim.advance(10);
    // 150 of the 300 records were lengthened, so a count above 100 leaves a margin for ones that
    // are refused or coincide.
    EXPECT_GT(rig.registry.candidates().size(), 100u);
}

}  // namespace
}  // namespace orvo
