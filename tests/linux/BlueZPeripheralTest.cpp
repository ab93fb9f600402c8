// The legacy link on the BlueZ peripheral manager against a simulated bluetoothd: what bluetoothd
// reads of our GATT application and advertisement, a remote central's subscriptions, writes and
// reads, and registration failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>

#include <string>
#include <vector>

#include "OrvoCore/PacketEncoder.h"
#include "OrvoReceiver/BLEReceiver.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/SimulatedBluetoothd.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/bluez/BlueZPeripheralManager.h"

namespace orvo::desktop {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plays a whole legacy Bluetooth session through a BLEReceiver and a BlueZPeripheralManager joined
// to a simulated daemon. The fixture's callbacks collect link states and packets in order, start()
// wires manager and receiver together, and central() acts as the remote side. Results arrive
// through the event loop, so the tests wait for a sign of progress before they compare lists. A
// failure meant for registration has to be armed before the step that triggers it.
const QString inputUUID = QString::fromStdString(std::string(OrvoUUID::input));
const QString statusUUID = QString::fromStdString(std::string(OrvoUUID::status));

// Stores each message as its own string, because a string_view may point at text that is gone once
// write() returns.
struct Lines : SystemLog {
    void write(std::string_view message) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

class BlueZPeripheralTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::coreApp(); }

    void SetUp() override {
        // A missing bus skips the test, while a daemon that will not start on a working bus counts
        // as a failure.
        if (!radio.busProblem().empty()) GTEST_SKIP() << radio.busProblem();
        ASSERT_TRUE(radio.startDaemon()) << radio.problem();
        receiver.onStateChange = [this](LinkState state) { states.push_back(state); };
        // Sequence numbers and packets go into one list, so their relative order can be checked
        // too.
        receiver.onSequence = [this](std::uint8_t sequence) {
            packets.push_back("seq " + std::to_string(sequence));
        };
        receiver.onPacket = [this](const InputPacket& packet) {
            packets.push_back(packet.as<InputPacket::PointerDown>() ? "down" : "other");
        };
    }

    // As the application starts the legacy link.
    void start() {
        // The receiver gets its manager first, so the pointer is in place before the manager knows
        // whom to call back.
        receiver.manager = &manager;
        manager.setDelegate(&receiver);
    }

    // Succeeds when the expected text stands anywhere in the results. A repeated call could be
    // satisfied by an earlier identical answer, so each expected result within a test should
    // differ.
    bool central(const QString& uuid, const QString& call, const std::string& result) {
        radio.centralCall(uuid, call);
        return test::waitUntil([&] {
            const auto results = radio.centralResults();
            return std::find(results.begin(), results.end(), result) != results.end();
        });
    }

    // Order matters: the manager's initializer calls radio.connect() and takes the loop, and the
    // receiver takes the log. Destruction runs backwards, so the radio outlives them all.
    test::SimulatedBluetoothd radio;
    QtRunLoop loop;
    BlueZPeripheralManager manager{radio.connect(), loop};
    Lines systemLog;
    BLEReceiver receiver{systemLog};
    std::vector<LinkState> states;
    std::vector<std::string> packets;
};

TEST_F(BlueZPeripheralTest, TheServiceAndAdvertisementAreRegisteredAsBluetoothdReadsThem) {
    start();
    ASSERT_TRUE(test::waitUntil([&] { return !states.empty(); }));
    EXPECT_THAT(states, ElementsAre(LinkState::waiting));
    // Read without a further wait, so the waiting state may not be reported until the
    // advertisement stands as well.
    EXPECT_THAT(radio.registrations(),
                ElementsAre("service 7a1e0001-5c1d-4b8e-9f3a-41525054524c primary",
                            "characteristic 7a1e0002-5c1d-4b8e-9f3a-41525054524c write-without-response",
                            "characteristic 7a1e0003-5c1d-4b8e-9f3a-41525054524c read,notify",
                            "advertisement peripheral uuids=7a1e0001-5c1d-4b8e-9f3a-41525054524c name=Orvo"));
    EXPECT_TRUE(systemLog.lines.empty());
}

TEST_F(BlueZPeripheralTest, ACentralsSubscriptionWritesAndReadsDriveTheLinkAndBadCallsAreRefused) {
    start();
    ASSERT_TRUE(test::waitUntil([&] { return !states.empty(); }));
    // Subscribing to the status characteristic is what turns waiting into connected; no write is
    // needed.
    ASSERT_TRUE(central(statusUUID, "subscribe", "subscribe ok"));
    EXPECT_THAT(states, ElementsAre(LinkState::waiting, LinkState::connected));

    const Bytes down = PacketEncoder::pointerDown(9, 12.5, -3);
    const QString hex =
        QByteArray(reinterpret_cast<const char*>(down.data()), qsizetype(down.size())).toHex();
    ASSERT_TRUE(central(inputUUID, "write:" + hex, "write:" + hex.toStdString() + " ok"));
    // One write gives two entries, the sequence number before the packet itself.
    EXPECT_THAT(packets, ElementsAre("seq 9", "down"));
    // A one-byte write is answered (bluetoothd waits for every answer) and dropped.
    ASSERT_TRUE(central(inputUUID, "write:03", "write:03 ok"));
    EXPECT_EQ(packets.size(), 2u);
    ASSERT_TRUE(central(statusUUID, "read", "read ok 01"));
    ASSERT_TRUE(central(inputUUID, "write-wrong-type",
                        "write-wrong-type error org.freedesktop.DBus.Error.InvalidArgs"));
    // The status characteristic is registered for read and notify, so a write to it is refused,
    // and the packet count below stays at two.
    ASSERT_TRUE(central(statusUUID, "write:01", "write:01 error org.bluez.Error.NotPermitted"));
    EXPECT_EQ(packets.size(), 2u);

    ASSERT_TRUE(central(statusUUID, "unsubscribe", "unsubscribe ok"));
    EXPECT_THAT(states, ElementsAre(LinkState::waiting, LinkState::connected, LinkState::waiting));
}

TEST_F(BlueZPeripheralTest, AFailedRegistrationIsLoggedAndTheNextPowerOnRegistersAgain) {
    // Armed before start(), which sets off the registration.
    radio.failNext("RegisterApplication", "org.bluez.Error.Failed");
    start();
    ASSERT_TRUE(test::waitUntil([&] { return !systemLog.lines.empty(); }));
    EXPECT_THAT(systemLog.lines, ElementsAre(HasSubstr("Orvo: 서비스 등록 실패 ")));
    EXPECT_THAT(systemLog.lines.front(), HasSubstr("org.bluez.Error.Failed"));
    EXPECT_TRUE(radio.registrations().empty());

    radio.setAdapter(true, false);
    ASSERT_TRUE(test::waitUntil([&] { return !states.empty(); }));
    EXPECT_EQ(states.back(), LinkState::bluetoothOff);
    radio.setAdapter(true, true);
    // Waits for the last state, since bluetoothOff is already in the list. The four registrations
    // are the service, two characteristics and the advertisement.
    ASSERT_TRUE(test::waitUntil([&] { return states.back() == LinkState::waiting; }));
    EXPECT_EQ(radio.registrations().size(), 4u);

    radio.failNext("RegisterAdvertisement", "org.bluez.Error.NotPermitted");
    radio.setAdapter(true, false);
    radio.setAdapter(true, true);
    // The first line is left from the failed service registration, so the second must come from
    // the advertisement.
    ASSERT_TRUE(test::waitUntil([&] { return systemLog.lines.size() == 2; }));
    EXPECT_THAT(systemLog.lines.back(), HasSubstr("Orvo: 광고 시작 실패 "));
    // Switched off, its registrations were taken back: only the new service stands.
    EXPECT_THAT(radio.calls(), Contains(HasSubstr("UnregisterApplication")));
    // Four entries less the refused advertisement: a failed advertisement leaves the service and
    // its two characteristics registered.
    EXPECT_EQ(radio.registrations().size(), 3u);
}

}  // namespace
}  // namespace orvo::desktop
