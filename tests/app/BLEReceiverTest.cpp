/*
 * Exercises a BLEReceiver on top of a simulated peripheral manager and run loop. A test changes
 * the adapter state or injects a subscription, read or write on the fake. It then drains the run
 * loop, because the fake's deliveries wait there, and compares what came out: the callbacks
 * recorded by the fixture, the fake's own record of services, advertising and answers, and the
 * system log. The receiver has to be attached before it hears anything, and publishing starts when
 * the adapter reports powered on.
 */
#include "OrvoReceiver/BLEReceiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoCore/InputPacket.h"
#include "OrvoCore/PacketEncoder.h"
#include "app/support/SimPlatformFixture.h"
#include "platform/sim/FakePeripheralManager.h"

namespace orvo {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// LinkState itself; inside the unnamed namespace below it would not be found and failures would
// not show the state's name.
void PrintTo(LinkState state, std::ostream* os) {
    // Indexed by the enum's numeric value, so the order must follow the declaration of LinkState,
    // and a state added there needs an entry at the same position here.
    static const char* const names[] = {"bluetoothOff", "unauthorized", "waiting", "connected",
                                        "noBluetooth"};
    *os << names[static_cast<int>(state)];
}

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const std::string input(OrvoUUID::input);
const std::string status(OrvoUUID::status);

class BLEReceiverTest : public test::SimPlatformFixture {
protected:
    // Declared before the receiver, so it is destroyed after it: once attached, the receiver has
    // been given a plain pointer to this object.
    sim::FakePeripheralManager manager{sim.runLoop};
    // Held through a pointer so that a test can destroy the receiver while the manager lives on.
    // After owned.reset() the reference below must not be used.
    std::unique_ptr<BLEReceiver> owned = std::make_unique<BLEReceiver>(sim.systemLog);
    BLEReceiver& receiver = *owned;
    std::vector<LinkState> states;
    // Packet callbacks in order: "sequence N", "packet".
    std::vector<std::string> calls;
    std::vector<InputPacket> packets;

    // The callbacks are in place before attach(), so the very first state report is already
    // recorded.
    BLEReceiverTest() {
        receiver.onStateChange = [this](LinkState state) { states.push_back(state); };
        receiver.onSequence = [this](std::uint8_t seq) {
            calls.push_back("sequence " + std::to_string(seq));
        };
        receiver.onPacket = [this](const InputPacket& packet) {
            packets.push_back(packet);
            calls.emplace_back("packet");
        };
    }

    // What the application does with "--legacy-bluetooth".
    void attach() {
        // The manager is set before the delegate, so the receiver can already reach it when the
        // first state callback arrives.
        receiver.manager = &manager;
        manager.setDelegate(&receiver);
        runPending();
    }

    // Forgets the states reported on the way up, so tests see later ones only. The fake's counters
    // are not reset: removeAllCount() is already 1 afterwards.
    void attachPoweredOn() {
        attach();
        manager.setState(BluetoothState::poweredOn);
        runPending();
        states.clear();
    }

    // Sends a write event holding a single request. An empty optional is a request without any
    // value, which differs from a value of zero bytes.
    void write(const std::string& characteristic, std::optional<Bytes> value) {
        manager.write({PeripheralRequest{.id = 0,
                                         .central = "C1",
                                         .characteristic = characteristic,
                                         .offset = 0,
                                         .value = std::move(value)}});
        runPending();
    }
};

TEST_F(BLEReceiverTest, PowerOnPublishesTheServiceAndAdvertisesIt) {
    attach();
    EXPECT_THAT(manager.published(), IsEmpty());
    EXPECT_THAT(states, ElementsAre(LinkState::bluetoothOff));

    manager.setState(BluetoothState::poweredOn);
    runPending();
    // Power-on clears earlier services before publishing. This counter is what later tests use to
    // tell whether publishing ran again.
    EXPECT_EQ(manager.removeAllCount(), 1u);
    ASSERT_EQ(manager.published().size(), 1u);
    const PeripheralService& service = manager.published()[0];
    EXPECT_EQ(service.uuid, "7A1E0001-5C1D-4B8E-9F3A-41525054524C");
    EXPECT_TRUE(service.primary);
    ASSERT_EQ(service.characteristics.size(), 2u);
    const PeripheralCharacteristic& in = service.characteristics[0];
    EXPECT_EQ(in.uuid, "7A1E0002-5C1D-4B8E-9F3A-41525054524C");
    EXPECT_EQ(in.properties, (PeripheralCharacteristicProperties{
                                 .read = false, .writeWithoutResponse = true, .notify = false}));
    EXPECT_EQ(in.permissions, (PeripheralCharacteristicPermissions{.readable = false, .writeable = true}));
    // No fixed value is attached to either characteristic; reads arrive as requests, which the
    // receiver answers itself.
    EXPECT_EQ(in.value, std::nullopt);
    const PeripheralCharacteristic& st = service.characteristics[1];
    EXPECT_EQ(st.uuid, "7A1E0003-5C1D-4B8E-9F3A-41525054524C");
    EXPECT_EQ(st.properties, (PeripheralCharacteristicProperties{
                                 .read = true, .writeWithoutResponse = false, .notify = true}));
    EXPECT_EQ(st.permissions, (PeripheralCharacteristicPermissions{.readable = true, .writeable = false}));
    EXPECT_EQ(st.value, std::nullopt);

    EXPECT_EQ(manager.advertising(),
              (PeripheralAdvertisement{.serviceUUIDs = {"7A1E0001-5C1D-4B8E-9F3A-41525054524C"},
                                       .localName = "Orvo"}));
    // The state is reported once advertising has started.
    EXPECT_THAT(states, ElementsAre(LinkState::bluetoothOff, LinkState::waiting));
    EXPECT_THAT(sim.systemLog.messages(), IsEmpty());
}

// The name becomes the suffix of the generated test name, so it must be unique and made of
// letters, digits or underscores.
struct StateCase {
    std::string name;
    BluetoothState state;
    LinkState reported;
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

class AdapterStateTest : public BLEReceiverTest, public testing::WithParamInterface<StateCase> {};

TEST_P(AdapterStateTest, StatesOtherThanPoweredOnAreReportedAndPublishNothing) {
    attachPoweredOn();
    manager.setState(GetParam().state);
    runPending();
    EXPECT_THAT(states, ElementsAre(GetParam().reported));
    // The one removal comes from attachPoweredOn(); a second would mean that the new state had
    // triggered publishing.
    EXPECT_EQ(manager.removeAllCount(), 1u);
}

// An unsupported adapter counts as bluetoothOff here, whereas BLESeeker reports noBluetooth for
// the same state.
INSTANTIATE_TEST_SUITE_P(
    States, AdapterStateTest,
    testing::Values(StateCase{"Unauthorized", BluetoothState::unauthorized, LinkState::unauthorized},
                    StateCase{"PoweredOff", BluetoothState::poweredOff, LinkState::bluetoothOff},
                    StateCase{"Unsupported", BluetoothState::unsupported, LinkState::bluetoothOff},
                    StateCase{"Resetting", BluetoothState::resetting, LinkState::bluetoothOff},
                    StateCase{"Unknown", BluetoothState::unknown, LinkState::bluetoothOff}),
    [](const testing::TestParamInfo<StateCase>& param) { return param.param.name; });

TEST_F(BLEReceiverTest, SubscribersAreCountedAndTheLastOneLeavingMeansWaiting) {
    attachPoweredOn();
    manager.subscribe("C1", status);
    manager.subscribe("C2", status);
    runPending();
    EXPECT_EQ(receiver.subscribers, 2);
    // Connected is reported per subscriber, not just on the step from 0 to 1. Leaving is
    // different: going from 2 to 1 is silent, and waiting is reported when the count reaches 0.
    EXPECT_THAT(states, ElementsAre(LinkState::connected, LinkState::connected));
    EXPECT_THAT(
        manager.latencyRequests(),
        ElementsAre(sim::FakePeripheralManager::LatencyRequest{PeripheralConnectionLatency::low, "C1"},
                    sim::FakePeripheralManager::LatencyRequest{PeripheralConnectionLatency::low, "C2"}));

    states.clear();
    manager.unsubscribe("C1", status);
    runPending();
    EXPECT_THAT(states, IsEmpty());

    manager.unsubscribe("C2", status);
    runPending();
    EXPECT_EQ(receiver.subscribers, 0);
    EXPECT_THAT(states, ElementsAre(LinkState::waiting));

    // An unsubscribe with nobody subscribed stays at 0 and still says waiting.
    manager.unsubscribe("C3", status);
    runPending();
    EXPECT_EQ(receiver.subscribers, 0);
    EXPECT_THAT(states, ElementsAre(LinkState::waiting, LinkState::waiting));
}

// Switching Bluetooth off brings no unsubscribe here, so the count stays 1 and power-on reports
// connected instead of waiting. Publishing runs a second time, yet one service remains because the
// old one was removed.
TEST_F(BLEReceiverTest, BluetoothOffAndOnAgainKeepsTheSubscriberCount) {
    attachPoweredOn();
    manager.subscribe("C1", status);
    runPending();
    states.clear();

    manager.setState(BluetoothState::poweredOff);
    runPending();
    manager.setState(BluetoothState::poweredOn);
    runPending();
    EXPECT_THAT(states, ElementsAre(LinkState::bluetoothOff, LinkState::connected));
    EXPECT_EQ(receiver.subscribers, 1);
    EXPECT_EQ(manager.removeAllCount(), 2u);
    EXPECT_EQ(manager.published().size(), 1u);
    EXPECT_TRUE(manager.advertising().has_value());
}

TEST_F(BLEReceiverTest, AValidWriteReportsTheSequenceThenThePacket) {
    attachPoweredOn();
    write(input, PacketEncoder::pointerMove(42, 10, -5));
    EXPECT_THAT(calls, ElementsAre("sequence 42", "packet"));
    EXPECT_THAT(packets, ElementsAre(InputPacket::pointerMove(10, -5)));
    EXPECT_THAT(manager.responses(), IsEmpty());  // write without response
}

struct WriteCase {
    std::string name;
    std::string characteristic;
    std::optional<Bytes> value;
    friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class DroppedWriteTest : public BLEReceiverTest, public testing::WithParamInterface<WriteCase> {};

// Checks that neither callback fires. The sequence must not be reported for a packet that fails to
// decode, even where its second byte is present.
TEST_P(DroppedWriteTest, IsDroppedWithoutAnAnswer) {
    attachPoweredOn();
    write(GetParam().characteristic, GetParam().value);
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_THAT(manager.responses(), IsEmpty());
}

// The first byte is the packet kind and the second the sequence number, so OneByte lacks a
// sequence. The last two cases carry a valid packet, so the characteristic alone is the reason for
// dropping them.
INSTANTIATE_TEST_SUITE_P(
    Writes, DroppedWriteTest,
    testing::Values(WriteCase{"OneByte", input, Bytes{3}}, WriteCase{"Empty", input, Bytes{}},
                    WriteCase{"NoValue", input, std::nullopt},
                    WriteCase{"UnknownKind", input, Bytes{9, 1, 0, 0}},
                    WriteCase{"ShortMove", input, Bytes{2, 1, 0, 0, 0}},
                    WriteCase{"StatusCharacteristic", status, PacketEncoder::pointerUp(1)},
                    WriteCase{"OtherCharacteristic", "7A1E0102-5C1D-4B8E-9F3A-41525054524C",
                              PacketEncoder::pointerUp(1)}),
    [](const testing::TestParamInfo<WriteCase>& param) { return param.param.name; });

TEST_F(BLEReceiverTest, EveryRequestOfAWriteEventIsTakenInOrder) {
    attachPoweredOn();
    manager.write({
        PeripheralRequest{.id = 0,
                          .central = "C1",
                          .characteristic = input,
                          .offset = 0,
                          .value = PacketEncoder::key(1, SlideKey::next)},
        PeripheralRequest{.id = 0, .central = "C1", .characteristic = input, .offset = 0, .value = Bytes{1}},
        // UUIDs compare as values: a backend may spell them in lower case.
        PeripheralRequest{.id = 0,
                          .central = "C1",
                          .characteristic = "7a1e0002-5c1d-4b8e-9f3a-41525054524c",
                          .offset = 0,
                          .value = PacketEncoder::key(2, SlideKey::previous)},
    });
    runPending();
    EXPECT_THAT(calls, ElementsAre("sequence 1", "packet", "sequence 2", "packet"));
    EXPECT_THAT(packets, ElementsAre(InputPacket::key(SlideKey::next), InputPacket::key(SlideKey::previous)));
}

TEST_F(BLEReceiverTest, EveryReadIsAnsweredWithOne) {
    attachPoweredOn();
    const std::uint64_t statusRead = manager.read("C1", status);
    // Reads a different characteristic at a nonzero offset to show that neither changes the
    // answer: one byte, 0x01, with success.
    const std::uint64_t otherRead = manager.read("C2", input, 7);
    runPending();
    ASSERT_EQ(manager.responses().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& response = manager.responses()[i];
        EXPECT_EQ(response.request.id, i == 0 ? statusRead : otherRead);
        EXPECT_EQ(response.request.value, Bytes{0x01});
        EXPECT_EQ(response.result, PeripheralRequestResult::success);
    }
}

TEST_F(BLEReceiverTest, ARegistrationFailureIsLoggedAndNothingIsAdvertised) {
    attach();
    states.clear();
    // Armed before power-on, because that is when the service gets added. The log line is the
    // receiver's Korean prefix for a failed registration followed by the error's own text.
    manager.failNextAdd(BluetoothError{"서비스가 너무 많음"});
    manager.setState(BluetoothState::poweredOn);
    runPending();
    EXPECT_THAT(sim.systemLog.messages(), ElementsAre("Orvo: 서비스 등록 실패 서비스가 너무 많음"));
    EXPECT_FALSE(manager.advertising().has_value());
    // Waiting is reported after advertising has started, so a failed registration leaves no state
    // report at all.
    EXPECT_THAT(states, IsEmpty());
}

TEST_F(BLEReceiverTest, AnAdvertisingFailureIsLoggedAndTheStateStaysAsItWas) {
    attach();
    states.clear();
    // The failure applies to the next attempt only, which lets the second power-on below succeed
    // without another log line.
    manager.failNextAdvertising(BluetoothError{"이미 광고 중"});
    manager.setState(BluetoothState::poweredOn);
    runPending();
    EXPECT_THAT(sim.systemLog.messages(), ElementsAre("Orvo: 광고 시작 실패 이미 광고 중"));
    EXPECT_THAT(states, IsEmpty());

    // Tried again only when the adapter's state changes again.
    manager.setState(BluetoothState::poweredOff);
    runPending();
    manager.setState(BluetoothState::poweredOn);
    runPending();
    EXPECT_THAT(states, ElementsAre(LinkState::bluetoothOff, LinkState::waiting));
    EXPECT_EQ(sim.systemLog.messages().size(), 1u);
}

TEST_F(BLEReceiverTest, WithoutAManagerNothingIsPublished) {
    // Without attach() the receiver has no manager and the fake has no delegate, so this change
    // reaches nobody.
    manager.setState(BluetoothState::poweredOn);
    runPending();
    EXPECT_EQ(manager.addCount(), 0u);
    EXPECT_FALSE(manager.advertising().has_value());
    EXPECT_THAT(states, IsEmpty());
}

TEST_F(BLEReceiverTest, AReceiverThatIsGoneHearsNothing) {
    attachPoweredOn();
    manager.subscribe("C1", status);
    manager.write({PeripheralRequest{.id = 0,
                                     .central = "C1",
                                     .characteristic = input,
                                     .offset = 0,
                                     .value = PacketEncoder::pointerUp(1)}});
    // The subscription and the write are still queued, since the run loop has not run since.
    // Destroying the receiver clears the delegate, so the queued deliveries find no one to call.
    owned.reset();
    EXPECT_EQ(manager.delegate(), nullptr);
    runPending();
    EXPECT_THAT(states, IsEmpty());
    EXPECT_THAT(calls, IsEmpty());
}

}  // namespace
}  // namespace orvo
