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

// Runs a BlueZPeripheralManager with a BLEReceiver as its delegate, while the simulated daemon
// plays both bluetoothd and the remote centrals. Calls made in a central's name go through the
// daemon to the manager and on to the receiver, whose callbacks fill the lists of states and
// packets that the tests compare. Setting the delegate in start() is what begins the registration,
// so failures are arranged before it. Where a call should have no visible effect, a later read is
// used to know that it has been handled.
const QString inputUUID = QString::fromStdString(std::string(OrvoUUID::input));
const QString statusUUID = QString::fromStdString(std::string(OrvoUUID::status));

struct Lines : SystemLog {
    // The view does not own its text, so a string is built from it to outlive the call.
    void write(std::string_view message) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

class BlueZPeripheralTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::coreApp(); }

    // The manager is a member and so was built before the daemon started here; it has to cope with
    // bluetoothd appearing later. If the start fails, the test body does not run.
    void SetUp() override {
        if (!radio.busProblem().empty()) GTEST_SKIP() << radio.busProblem();
        ASSERT_TRUE(radio.startDaemon()) << radio.problem();
        receiver.onStateChange = [this](LinkState state) { states.push_back(state); };
        receiver.onSequence = [this](std::uint8_t sequence) {
            packets.push_back("seq " + std::to_string(sequence));
        };
        receiver.onPacket = [this](const InputPacket& packet) {
            // Only pointer-down is told apart, because it is the one packet these tests send;
            // anything else would show as "other".
            packets.push_back(packet.as<InputPacket::PointerDown>() ? "down" : "other");
        };
    }

    // As the application starts the legacy link.
    void start() {
        receiver.manager = &manager;
        manager.setDelegate(&receiver);
    }

    // A result is the call followed by its outcome, such as "write-request:01 error
    // org.bluez.Error.NotPermitted". All results so far are searched, so repeating a call with the
    // same outcome would succeed at once.
    bool central(const QString& uuid, const QString& call, const std::string& result) {
        radio.centralCall(uuid, call);
        return test::waitUntil([&] {
            const auto results = radio.centralResults();
            return std::find(results.begin(), results.end(), result) != results.end();
        });
    }
    // A read answers only after every call the central sent before it was handled.
    void settle(const QString& central = "5A:11:22:33:44:55") {
        const auto reads = [&] {
            const auto results = radio.centralResults();
            return std::count(results.begin(), results.end(), "read ok 01");
        };
        // Counted before the new read is sent, because answers to earlier reads look the same;
        // only a higher count shows that this one was answered.
        const auto before = reads();
        radio.centralCallFrom(central, statusUUID, "read");
        EXPECT_TRUE(test::waitUntil([&] { return reads() > before; }));
    }
    // Looks through the whole log, so a reply sent at any earlier point of the test counts as
    // well.
    bool repliedUnasked() {
        const auto calls = radio.calls();
        return std::any_of(calls.begin(), calls.end(),
                           [](const std::string& call) { return call.starts_with("UnrequestedReply"); });
    }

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
    // The first state arrives once registration has gone through, so after this the daemon's list
    // can be compared.
    ASSERT_TRUE(test::waitUntil([&] { return !states.empty(); }));
    EXPECT_THAT(states, ElementsAre(LinkState::waiting));
    EXPECT_THAT(radio.registrations(),
                ElementsAre("service 7a1e0001-5c1d-4b8e-9f3a-41525054524c primary",
                            "characteristic 7a1e0002-5c1d-4b8e-9f3a-41525054524c write-without-response",
                            "characteristic 7a1e0003-5c1d-4b8e-9f3a-41525054524c read,notify",
                            "advertisement peripheral uuids=7a1e0001-5c1d-4b8e-9f3a-41525054524c name=Orvo "
                            "flags=general"))
        << "scanners doing general discovery list only advertisements flagged general-discoverable";
    // The log is where registration failures go, so an empty one means that neither the service
    // nor the advertisement was refused.
    EXPECT_TRUE(systemLog.lines.empty());
}

TEST_F(BlueZPeripheralTest, ACentralsSubscriptionWritesAndReadsDriveTheLinkAndBadCallsAreRefused) {
    start();
    ASSERT_TRUE(test::waitUntil([&] { return !states.empty(); }));
    radio.centralCall(statusUUID, "subscribe");
    // Subscribing to the status characteristic is enough to count as connected; no input has been
    // written yet.
    ASSERT_TRUE(test::waitUntil([&] { return states.size() == 2; }));
    EXPECT_THAT(states, ElementsAre(LinkState::waiting, LinkState::connected));

    const Bytes down = PacketEncoder::pointerDown(9, 12.5, -3);
    const QString hex =
        QByteArray(reinterpret_cast<const char*>(down.data()), qsizetype(down.size())).toHex();
    radio.centralCall(inputUUID, "write:" + hex);
    // One write gives two entries, the sequence number and then the packet.
    ASSERT_TRUE(test::waitUntil([&] { return packets.size() == 2; }));
    EXPECT_THAT(packets, ElementsAre("seq 9", "down"));
    // A one-byte write is dropped.
    radio.centralCall(inputUUID, "write:03");
    // A dropped write leaves nothing to wait for, so the read shows that it has been dealt with
    // before the packets are counted.
    settle();
    EXPECT_EQ(packets.size(), 2u);
    ASSERT_TRUE(central(inputUUID, "write-wrong-type",
                        "write-wrong-type error org.freedesktop.DBus.Error.InvalidArgs"));
    // The status characteristic is registered for read and notify only, so a write to it must be
    // refused.
    ASSERT_TRUE(
        central(statusUUID, "write-request:01", "write-request:01 error org.bluez.Error.NotPermitted"));
    EXPECT_EQ(packets.size(), 2u);

    radio.centralCall(statusUUID, "unsubscribe");
    ASSERT_TRUE(test::waitUntil([&] { return states.size() == 3; }));
    EXPECT_THAT(states, ElementsAre(LinkState::waiting, LinkState::connected, LinkState::waiting));
    // Write commands, StartNotify and StopNotify came without expecting a reply, and got none.
    settle();
    EXPECT_FALSE(repliedUnasked());
}

// The link has to follow the centrals' connections as well as the calls, since StartNotify and
// StopNotify do not come for each change.
TEST_F(BlueZPeripheralTest, ACentralThatLeavesEndsTheLinkEvenWhenBondedAndNoStopNotifyComes) {
    const QString bonded = "5A:00:00:00:00:0B", other = "5A:00:00:00:00:0C";
    start();
    ASSERT_TRUE(test::waitUntil([&] { return !states.empty(); }));
    radio.addCentral(bonded, /*bonded=*/true);
    radio.centralCallFrom(bonded, statusUUID, "subscribe");
    ASSERT_TRUE(test::waitUntil([&] { return states.size() == 2; }));
    radio.addCentral(other, /*bonded=*/false);
    radio.centralCallFrom(other, statusUUID, "subscribe");
    // A second subscriber changes no state, so there is nothing in the list to wait for.
    settle(other);
    // The unbonded one leaves: bluetoothd counts one subscriber left, and so does the link.
    radio.centralLeave(other);
    settle(bonded);
    // Still only two states: one subscriber is left, so the link must not go back to waiting yet.
    EXPECT_THAT(states, ElementsAre(LinkState::waiting, LinkState::connected));
    // The bonded one leaves: bluetoothd keeps its subscription and calls nothing; its link is gone.
    radio.centralLeave(bonded);
    ASSERT_TRUE(test::waitUntil([&] { return states.size() == 3; }));
    EXPECT_EQ(states.back(), LinkState::waiting);
    // It comes back with its subscription restored, again without a call.
    radio.addCentral(bonded, /*bonded=*/true);
    ASSERT_TRUE(test::waitUntil([&] { return states.size() == 4; }));
    EXPECT_EQ(states.back(), LinkState::connected);
    settle(bonded);
    EXPECT_FALSE(repliedUnasked());

    // bluetoothd drops the advertisement itself when its adapter goes: Release, without a reply.
    radio.setAdapter(false, false);
    // Either sign shows that the manager has noticed the missing adapter; which one comes first
    // does not matter.
    ASSERT_TRUE(test::waitUntil([&] { return radio.called("UnregisterApplication") || states.size() == 5; }));
    test::pumpEvents(0.3);
    EXPECT_FALSE(repliedUnasked());
}

TEST_F(BlueZPeripheralTest, AFailedRegistrationIsLoggedAndTheNextPowerOnRegistersAgain) {
    // Arranged before start(), because that is what sets off the registration. It affects one
    // call, so the attempt after the next power-on succeeds.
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
    // The wait above has ensured at least one state, so back() is valid here.
    ASSERT_TRUE(test::waitUntil([&] { return states.back() == LinkState::waiting; }));
    // Four entries make a full registration: the service, its two characteristics and the
    // advertisement.
    EXPECT_EQ(radio.registrations().size(), 4u);

    radio.failNext("RegisterAdvertisement", "org.bluez.Error.NotPermitted");
    // Off and on again makes the manager register afresh; the service goes through and only the
    // advertisement meets the arranged failure.
    radio.setAdapter(true, false);
    radio.setAdapter(true, true);
    ASSERT_TRUE(test::waitUntil([&] { return systemLog.lines.size() == 2; }));
    EXPECT_THAT(systemLog.lines.back(), HasSubstr("Orvo: 광고 시작 실패 "));
    // Switched off, its registrations were taken back: only the new service stands.
    EXPECT_THAT(radio.calls(), Contains(HasSubstr("UnregisterApplication")));
    // Three, not four: the service and its two characteristics without the advertisement.
    // Leftovers from the earlier registration would make it more.
    EXPECT_EQ(radio.registrations().size(), 3u);
}

}  // namespace
}  // namespace orvo::desktop
