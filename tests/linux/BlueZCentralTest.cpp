// The BlueZ central against a simulated bluetoothd on a private system bus: states, scanning,
// connections and GATT, bad input from the bus, and the controller link running on it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoCore/PacketEncoder.h"
#include "OrvoReceiver/BLESeeker.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/SimulatedBluetoothd.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SystemClock.h"
#include "platform/linux/bluez/BlueZBus.h"
#include "platform/linux/bluez/BlueZCentral.h"
#include "platform/linux/desktop/JsonDefaultsStore.h"

namespace orvo::desktop {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Runs a BlueZCentral against a simulated daemon and checks what comes out at both ends: the
// callbacks, which Recorder turns into lines of text, and the D-Bus requests, which the daemon
// logs as lines of its own. A test starts the daemon, makes the central, waits for poweredOn,
// scans and then works on the handle the recorder kept last. Lines are awaited by exact text and
// then compared as a whole list, so an extra or repeated callback fails a test too. The later
// fixture puts a BLESeeker on the same kind of central and checks its log lines and input packets
// instead.
const QString presenterAddress = "C0:11:22:33:44:01";
// Its data() is what the simulated controllers serve as their identity value, and its idText() is
// the key under which the link tests store an approval.
const ControllerIdentity presenter{0x00C0FFEE0000AB12, "Presenter"};
// The recorder shows these in upper case and cut to the first group, while the daemon's log has
// them whole and in lower case, so expected lines differ between the two.
const std::string input = std::string(OrvoUUID::controllerInput);
const std::string state = std::string(OrvoUUID::controllerState);
const std::string identity = std::string(OrvoUUID::controllerIdentity);

const char* name(BluetoothState s) {
    switch (s) {
        case BluetoothState::unknown: return "unknown";
        case BluetoothState::resetting: return "resetting";
        case BluetoothState::unsupported: return "unsupported";
        case BluetoothState::unauthorized: return "unauthorized";
        case BluetoothState::poweredOff: return "poweredOff";
        case BluetoothState::poweredOn: return "poweredOn";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point at a newly added state.
    return "?";
}

// Two lower-case digits per byte without separators: Bytes{1, 0, 50} gives "010032", and no bytes
// give an empty string.
std::string hex(ByteView bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
        .toHex()
        .toStdString();
}

// Everything the central and its peripherals report, in order, as short lines.
struct Recorder : BluetoothCentralDelegate, BluetoothPeripheralDelegate {
    // Grows until take() empties it; saw() and until() search all of it, including lines from
    // earlier steps.
    std::vector<std::string> events;
    std::shared_ptr<BluetoothPeripheral> last;  // the last discovered

    // Makes a failure a different line from the success: "written 7A1E0103" does not match
    // "written 7A1E0103 error ...", because saw() compares whole lines.
    static std::string suffix(const std::optional<BluetoothError>& error) {
        return error ? " error " + error->localizedDescription : "";
    }
    // Asks the central for its state during the callback, so the line shows what a delegate would
    // read at that moment.
    void centralManagerDidUpdateState(BluetoothCentral& central) override {
        events.push_back(std::string("state ") + name(central.state()));
    }
    // Becoming the peripheral's delegate here puts its GATT answers into the same list as the
    // central's callbacks, which is what lets a test check their order. A device without a name
    // shows as "discover -".
    void didDiscover(const std::shared_ptr<BluetoothPeripheral>& peripheral) override {
        last = peripheral;
        peripheral->setDelegate(this);
        events.push_back("discover " + peripheral->name().value_or("-"));
    }
    void didConnect(const std::shared_ptr<BluetoothPeripheral>&) override { events.push_back("connect"); }
    void didFailToConnect(const std::shared_ptr<BluetoothPeripheral>&,
                          const std::optional<BluetoothError>& e) override {
        events.push_back("fail" + suffix(e));
    }
    // The error is left out, so a disconnect we asked for and one the other side caused give the
    // same line.
    void didDisconnectPeripheral(const std::shared_ptr<BluetoothPeripheral>&,
                                 const std::optional<BluetoothError>&) override {
        events.push_back("disconnect");
    }
    // Lists what the peripheral holds during the callback. With no services the line is the bare
    // word "services", which the BR/EDR step of the watch test waits for.
    void didDiscoverServices(const std::shared_ptr<BluetoothPeripheral>& p,
                             const std::optional<BluetoothError>&) override {
        std::string line = "services";
        for (const auto& service : p->services()) line += " " + service->uuid();
        events.push_back(line);
    }
    // Eight characters are the first group of a UUID, which is enough here: the controller's
    // characteristics already differ there, as 7A1E0102, 7A1E0103 and 7A1E0104.
    void didDiscoverCharacteristicsFor(const std::shared_ptr<BluetoothPeripheral>&,
                                       const std::shared_ptr<BluetoothService>& service,
                                       const std::optional<BluetoothError>&) override {
        std::string line = "characteristics";
        for (const auto& each : service->characteristics()) line += " " + each->uuid().substr(0, 8);
        events.push_back(line);
    }
    // Reads and notifications both arrive here and look alike: a notified Bytes{3} on the input
    // characteristic becomes "value 7A1E0102 03".
    void didUpdateValueFor(const std::shared_ptr<BluetoothPeripheral>&,
                           const std::shared_ptr<BluetoothCharacteristic>& c, ByteView value,
                           const std::optional<BluetoothError>& e) override {
        events.push_back("value " + c->uuid().substr(0, 8) + " " + hex(value) + suffix(e));
    }
    void didWriteValueFor(const std::shared_ptr<BluetoothPeripheral>&,
                          const std::shared_ptr<BluetoothCharacteristic>& c,
                          const std::optional<BluetoothError>& e) override {
        events.push_back("written " + c->uuid().substr(0, 8) + suffix(e));
    }
    // On or off is read from the characteristic, not from the request, so the line shows the state
    // in effect when the callback came.
    void didUpdateNotificationStateFor(const std::shared_ptr<BluetoothPeripheral>&,
                                       const std::shared_ptr<BluetoothCharacteristic>& c,
                                       const std::optional<BluetoothError>& e) override {
        events.push_back("notifying " + c->uuid().substr(0, 8) + (c->isNotifying() ? " on" : " off") +
                         suffix(e));
    }
    // No test waits for this line, but an unexpected one would break the exact list comparisons.
    void didModifyServices(const std::shared_ptr<BluetoothPeripheral>&,
                           const std::vector<std::shared_ptr<BluetoothService>>&) override {
        events.push_back("modified");
    }

    // A line from an earlier step counts as well, so a test that waits for the same line a second
    // time must call take() first.
    bool saw(const std::string& line) const {
        return std::find(events.begin(), events.end(), line) != events.end();
    }
    // Hands over the lines so far and leaves the list empty, which starts the next step from
    // nothing.
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

// Finds only what has been discovered already; before that, or for a UUID the device lacks, the
// result is null. Tests pass the result straight into requests, so they call this after
// connectedController().
std::shared_ptr<BluetoothCharacteristic> characteristic(BluetoothPeripheral& peripheral,
                                                        const std::string& uuid) {
    for (const auto& service : peripheral.services())
        for (const auto& each : service->characteristics())
            if (sameBluetoothUUID(each->uuid(), uuid)) return each;
    return nullptr;
}

class BlueZCentralTest : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, so the application is there when the members
    // below are constructed.
    static void SetUpTestSuite() { test::coreApp(); }

    // Without a private bus the test is skipped, not failed, and its body does not run.
    void SetUp() override {
        if (!radio.busProblem().empty()) GTEST_SKIP() << radio.busProblem();
    }

    // A failed ASSERT leaves only this helper, not the calling test, which then stops at its own
    // next ASSERT on a state.
    void startDaemon(bool adapter = true, bool powered = true) {
        ASSERT_TRUE(radio.startDaemon(adapter, powered)) << radio.problem();
    }
    // The timeout is in seconds and stands for the daemon's own limit for temporary devices; a
    // test that shortens one side shortens the other as well.
    void makeCentral(double temporaryTimeout = 30) {
        central = std::make_unique<BlueZCentral>(radio.connect(), loop, temporaryTimeout);
        central->setDelegate(&recorder);
    }
    // Waits on the daemon's log, for requests that give the recorder no line to wait for.
    bool recorded(const std::string& prefix, double seconds = 5) {
        return test::waitUntil([&] { return radio.called(prefix); }, seconds);
    }
    // Compares whole lines, so "Disconnect X" does not count "Disconnected X". The log is kept in
    // a local because both iterators must come from the same vector.
    std::ptrdiff_t countCalls(const std::string& call) {
        const auto all = radio.calls();
        return std::count(all.begin(), all.end(), call);
    }
    // Returns true at once if the line is already in the list.
    bool until(const std::string& line, double seconds = 5) {
        return test::waitUntil([&] { return recorder.saw(line); }, seconds);
    }
    // Stopping first makes this a new scan, and a new scan reports devices that the last one
    // already reported.
    void scan() {
        central->stopScan();
        central->scanForPeripherals({std::string(OrvoUUID::controllerService)}, {});
    }
    // A controller found, connected and its controller service read, ready for GATT requests.
    std::shared_ptr<BluetoothPeripheral> connectedController(const QString& address = presenterAddress) {
        // Without this, a handle from an earlier call for the same address would satisfy the wait
        // below before the new scan has found anything.
        recorder.last = nullptr;
        radio.addController(address, "Presenter", presenter.data());
        scan();
        // The identifier is compared because another device in range may be the one discovered
        // last.
        EXPECT_TRUE(test::waitUntil(
            [&] { return recorder.last && recorder.last->identifier() == peripheralIdentifier(address); }));
        auto peripheral = recorder.last;
        // A failed EXPECT does not stop the function, so the result is checked again and callers
        // ASSERT on the pointer.
        if (!peripheral || peripheral->identifier() != peripheralIdentifier(address)) return nullptr;
        central->connect(peripheral);
        // An older "connect" would satisfy this too, so a test that connects a second time empties
        // the recorder first.
        EXPECT_TRUE(until("connect"));
        peripheral->discoverServices({std::string(OrvoUUID::controllerService)});
        EXPECT_TRUE(test::waitUntil([&] { return !peripheral->services().empty(); }));
        // Calling front() on an empty list would be undefined behaviour.
        if (peripheral->services().empty()) return nullptr;
        // The empty filter asks for every characteristic of the service; the test of a full
        // connection expects all three.
        peripheral->discoverCharacteristics({}, peripheral->services().front());
        EXPECT_TRUE(test::waitUntil([&] { return characteristic(*peripheral, input) != nullptr; }));
        return peripheral;
    }

    // Members are destroyed in reverse order: the central goes first, while the recorder, the loop
    // and the simulated daemon it was given still exist.
    test::SimulatedBluetoothd radio;
    QtRunLoop loop;
    Recorder recorder;
    std::unique_ptr<BlueZCentral> central;
};

// Walks through no daemon, a daemon without an adapter, an adapter off, on, removed and back, and
// finally a restart of the daemon.
TEST_F(BlueZCentralTest, StatesFollowTheDaemonAndItsAdapter) {
    // No bluetoothd at all: no Bluetooth, rather than "off".
    makeCentral();
    ASSERT_TRUE(until("state unsupported"));
    startDaemon(/*adapter=*/false);
    // No change is expected, so there is no line to wait for; the pause gives a wrong one time to
    // arrive.
    test::pumpEvents(0.3);
    EXPECT_EQ(central->state(), BluetoothState::unsupported) << "a daemon without an adapter";
    radio.setAdapter(true, false);
    ASSERT_TRUE(until("state poweredOff"));
    EXPECT_EQ(central->adapterPath(), "/org/bluez/hci0");
    radio.setAdapter(true, true);
    ASSERT_TRUE(until("state poweredOn"));
    radio.setAdapter(false, false);
    // Asks the central itself, because "state unsupported" and, further down, "state poweredOn"
    // are already recorded and until() would return at once.
    EXPECT_TRUE(test::waitUntil([&] { return central->state() == BluetoothState::unsupported; }));
    radio.setAdapter(true, true);
    EXPECT_TRUE(test::waitUntil([&] { return central->state() == BluetoothState::poweredOn; }));

    // A restart of bluetoothd: gone, then back with its adapter.
    recorder.take();
    radio.killDaemon();
    ASSERT_TRUE(until("state unsupported"));
    startDaemon();
    ASSERT_TRUE(until("state poweredOn"));
    // The exact list also rules out a passing state between the two, such as poweredOff while the
    // adapter is being read.
    EXPECT_THAT(recorder.take(), ElementsAre("state unsupported", "state poweredOn"));
}

TEST_F(BlueZCentralTest, TheFirstStateIsReportedOnceTheTreeIsReadAndNeverInsideSetDelegate) {
    startDaemon(true, false);
    central = std::make_unique<BlueZCentral>(radio.connect(), loop);
    central->setDelegate(&recorder);
    // No events have been processed since setDelegate(), so a line here could only have come from
    // inside that call.
    EXPECT_TRUE(recorder.events.empty());
    ASSERT_TRUE(until("state poweredOff"));
    EXPECT_THAT(recorder.take(), ElementsAre("state poweredOff")) << "no passing 'unknown' first";
}

TEST_F(BlueZCentralTest, AScanFiltersOnTheServiceAndANewScanReportsKnownDevicesAgain) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    // This device advertises some other service. It is added before the controller, so the exact
    // lists further down would show it if the filter let it through.
    radio.addController("C0:11:22:33:44:09", "Headphones", {},
                        {{"advertises", QStringList{"0000110b-0000-1000-8000-00805f9b34fb"}}});
    radio.addController(presenterAddress, "Presenter", presenter.data());
    scan();
    ASSERT_TRUE(until("discover Presenter"));
    EXPECT_TRUE(test::waitUntil([&] { return radio.called("StartDiscovery"); }));
    EXPECT_THAT(
        radio.calls(),
        Contains(
            "SetDiscoveryFilter uuids=7a1e0101-5c1d-4b8e-9f3a-41525054524c transport=le duplicates=false"));
    // Holding on to the first handle keeps its address in use, so the pointer comparison after the
    // second scan cannot be fooled by a new object in the same place.
    auto first = recorder.last;
    EXPECT_EQ(first->identifier(), peripheralIdentifier(presenterAddress));
    // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(first->identifier().size(), 36u);
    // Upper-casing it changes nothing, so it holds no lower-case letters.
    EXPECT_EQ(first->identifier(), QString::fromStdString(first->identifier()).toUpper().toStdString());

    // Once per scan: its RSSI changing again is no new discovery.
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.take(), ElementsAre("state poweredOn", "discover Presenter"));
    // bluetoothd keeps the device object; a new scan reports it again, with a new handle of the
    // same identifier.
    scan();
    ASSERT_TRUE(until("discover Presenter"));
    EXPECT_NE(recorder.last, first);
    EXPECT_EQ(recorder.last->identifier(), first->identifier());
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.take(), ElementsAre("discover Presenter")) << "not the other service's device";
    EXPECT_EQ(central->state(), BluetoothState::poweredOn);
}

// Goes once through each GATT operation and then checks the complete list of callbacks against the
// daemon's log.
TEST_F(BlueZCentralTest, AControllerIsConnectedReadSubscribedWrittenAndItsNotificationsArrive) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    auto peripheral = connectedController();
    ASSERT_TRUE(peripheral);
    EXPECT_TRUE(recorder.saw("services 7A1E0101-5C1D-4B8E-9F3A-41525054524C")) << "upper-case UUIDs";
    EXPECT_TRUE(recorder.saw("characteristics 7A1E0102 7A1E0103 7A1E0104"));
    recorder.take();

    peripheral->readValue(characteristic(*peripheral, identity));
    ASSERT_TRUE(until("value 7A1E0104 " + hex(presenter.data())));
    peripheral->setNotifyValue(true, characteristic(*peripheral, input));
    ASSERT_TRUE(until("notifying 7A1E0102 on"));
    // Sent only after the subscription is confirmed, since a notification before that would have
    // nobody to go to.
    radio.notify(presenterAddress, QString::fromStdString(input), PacketEncoder::pointerDown(7, 10, -5));
    ASSERT_TRUE(until("value 7A1E0102 " + hex(PacketEncoder::pointerDown(7, 10, -5))));
    const Bytes verdict = stateData(LinkVerdict::pending);
    peripheral->writeValue(verdict, characteristic(*peripheral, state), BluetoothWriteType::withResponse);
    ASSERT_TRUE(until("written 7A1E0103"));
    // The bytes 1, 0, 50 appear in the daemon's log as 010032, because 50 is 0x32.
    peripheral->writeValue(Bytes{1, 0, 50}, characteristic(*peripheral, state),
                           BluetoothWriteType::withoutResponse);
    // A write without response has no callback, so the daemon's log is the only place to see that
    // it went out. The log has the UUID in lower case, hence the conversion.
    EXPECT_TRUE(test::waitUntil([&] {
        return radio.called("WriteValue " + QString::fromStdString(state).toLower().toStdString() +
                            " 010032 command");
    }));
    test::pumpEvents(0.2);
    // The value signal that follows a read is no second answer.
    EXPECT_THAT(
        recorder.take(),
        ElementsAre("value 7A1E0104 " + hex(presenter.data()), "notifying 7A1E0102 on",
                    "value 7A1E0102 " + hex(PacketEncoder::pointerDown(7, 10, -5)), "written 7A1E0103"));
    // The pending verdict is the two bytes 02 02, and it went out as a request, which is why it
    // alone produced a "written" line.
    EXPECT_THAT(radio.calls(), Contains("WriteValue 7a1e0103-5c1d-4b8e-9f3a-41525054524c 0202 request"));

    // The controller leaves: one disconnect, and the old handle asks nothing any more.
    radio.dropConnection(presenterAddress);
    ASSERT_TRUE(until("disconnect"));
    // Removes the Connect of the first connection, which would otherwise fail the last check of
    // this test.
    radio.clearCalls();
    peripheral->readValue(characteristic(*peripheral, identity));
    central->connect(peripheral);
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.take(), ElementsAre("disconnect"));
    EXPECT_THAT(radio.calls(), Not(Contains("Connect C0:11:22:33:44:01")));
}

TEST_F(BlueZCentralTest, CancellingAbortsAnAttemptQuietlyAndEndsAConnectionWithOneDisconnect) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    // The daemon takes this device's Connect but does not answer it, which holds the attempt open
    // for the cancel.
    radio.addController(presenterAddress, "Presenter", presenter.data(), {{"connect", "never"}});
    scan();
    ASSERT_TRUE(until("discover Presenter"));
    central->connect(recorder.last);
    // Cancelling before the request has reached the daemon would test a different case: an attempt
    // not yet begun.
    ASSERT_TRUE(test::waitUntil([&] { return radio.called("Connect"); }));
    central->cancelPeripheralConnection(recorder.last);
    ASSERT_TRUE(test::waitUntil([&] { return radio.called("Disconnect"); }));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.take(), ElementsAre("state poweredOn", "discover Presenter"))
        << "no callback for an attempt";

    // A second address, because the first device would leave this connection unanswered as well.
    auto peripheral = connectedController("C0:11:22:33:44:02");
    ASSERT_TRUE(peripheral);
    recorder.take();
    central->cancelPeripheralConnection(peripheral);
    ASSERT_TRUE(until("disconnect"));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.take(), ElementsAre("disconnect"));
}

// Covers two ends of a connection that nobody asked for: the device's object disappears, which
// gives a disconnect, and the whole daemon goes, which gives only state changes.
TEST_F(BlueZCentralTest, AVanishingDeviceEndsItsConnectionAndARestartedDaemonEndsThemAllQuietly) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    auto peripheral = connectedController();
    ASSERT_TRUE(peripheral);
    recorder.take();
    radio.vanish(presenterAddress);
    ASSERT_TRUE(until("disconnect"));

    // The same address again: the device is added anew, and the helper returns a new handle for
    // it.
    peripheral = connectedController();
    ASSERT_TRUE(peripheral);
    peripheral->setNotifyValue(true, characteristic(*peripheral, input));
    ASSERT_TRUE(until("notifying 7A1E0102 on"));
    recorder.take();
    // Mid-connection, bluetoothd goes: no Bluetooth, connections end without callbacks, and
    // nothing of the old connection is acted on after it is back.
    radio.killDaemon();
    ASSERT_TRUE(until("state unsupported"));
    startDaemon();
    ASSERT_TRUE(until("state poweredOn"));
    // This handle dates from before the restart, so its read must neither be answered nor reach
    // the new daemon.
    peripheral->readValue(characteristic(*peripheral, identity));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.take(), ElementsAre("state unsupported", "state poweredOn"));
    // No earlier step of this test reads the identity, so the check can cover the log without
    // clearing it first.
    EXPECT_THAT(radio.calls(), Not(Contains("ReadValue 7a1e0104-5c1d-4b8e-9f3a-41525054524c")));
}

// Each part sends something malformed and then something valid, to show that the central still
// works afterwards; the broken object tree comes last because nothing valid follows it.
TEST_F(BlueZCentralTest, BadInputFromTheBusIsIgnoredOrGivesAClearStateNeverACrash) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    // Devices of an adapter we do not use, with properties of the wrong types, and a
    // characteristic of no known service: none is a discovery.
    radio.addStrayObjects();
    scan();
    auto peripheral = connectedController();
    ASSERT_TRUE(peripheral);
    peripheral->setNotifyValue(true, characteristic(*peripheral, input));
    ASSERT_TRUE(until("notifying 7A1E0102 on"));
    // A nameless device would be recorded as "discover -", so this shows that none of the stray
    // objects was reported as one.
    EXPECT_THAT(recorder.events, Not(Contains("discover -")));
    recorder.take();

    // A value that is not a byte array is dropped; a truncated one arrives as it is (the link drops
    // what does not decode); a change of an unknown object is nobody's.
    const QString inputPath = QString::fromStdString(
        test::SimulatedBluetoothd::devicePath(presenterAddress).toStdString() + "/service000a/char000b");
    radio.emitProperty(inputPath, "org.bluez.GattCharacteristic1", "Value");
    radio.emitProperty("/org/bluez/hci0/dev_00_00_00_00_00_00", "org.bluez.Device1", "Connected");
    // Sent after the two bad signals, so once its line is there the exact list below shows whether
    // either of them left one too.
    radio.notify(presenterAddress, QString::fromStdString(input), Bytes{3});
    ASSERT_TRUE(until("value 7A1E0102 03"));
    EXPECT_THAT(recorder.take(), ElementsAre("value 7A1E0102 03"));

    // Powered of the wrong type reads as off; the adapter's next real report puts it right.
    radio.emitProperty("/org/bluez/hci0", "org.bluez.Adapter1", "Powered");
    ASSERT_TRUE(until("state poweredOff"));
    // Only a signal claimed the adapter was off, while the daemon still had it on. It is really
    // switched off first, so that switching it on is a change worth reporting.
    radio.setAdapter(true, false);
    radio.setAdapter(true, true);
    ASSERT_TRUE(until("state poweredOn"));

    // A daemon whose object tree is of the wrong shape counts as no Bluetooth.
    radio.killDaemon();
    ASSERT_TRUE(until("state unsupported"));
    recorder.take();
    ASSERT_TRUE(radio.startDaemon(true, true, /*brokenTree=*/true)) << radio.problem();
    // The state is already unsupported and should stay so; with no line to wait for, the pause
    // gives a wrong one time to appear.
    test::pumpEvents(0.5);
    EXPECT_EQ(central->state(), BluetoothState::unsupported);
    EXPECT_THAT(recorder.take(), ElementsAre());
}

TEST_F(BlueZCentralTest, AScanStoppedAndStartedAgainKeepsDiscoveryOnThroughStopDiscoverysWindow) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    scan();
    ASSERT_TRUE(recorded("StartDiscovery"));
    // Lets the first StartDiscovery settle, so that the stops below meet a discovery that is
    // running.
    test::pumpEvents(0.1);
    // As the link does after every drop: stop and scan in one turn, and again a moment later,
    // inside the round trip bluetoothd's StopDiscovery takes.
    scan();
    central->stopScan();
    // Five milliseconds is meant to be shorter than the daemon's handling of StopDiscovery, so the
    // next scan begins while the stop is still under way.
    test::pumpEvents(0.005);
    central->scanForPeripherals({std::string(OrvoUUID::controllerService)}, {});
    test::pumpEvents(0.3);
    // Added only after all the stopping and starting, so finding it depends on discovery being on
    // now, not on an earlier sighting.
    radio.addController(presenterAddress, "Presenter", presenter.data());
    EXPECT_TRUE(until("discover Presenter")) << "discovery was left off";
}

TEST_F(BlueZCentralTest, WhileATemporaryDeviceIsConnectedTheScanRunsInBurstsThatKeepItAndFindNewOnes) {
    startDaemon();
    // The daemon and the central must agree on the limit: the central times its bursts by the
    // value it is given, and the daemon removes devices by its own.
    radio.setTemporaryTimeout(1.0);
    makeCentral(/*temporaryTimeout=*/1.0);
    ASSERT_TRUE(until("state poweredOn"));
    // A phone with a resolvable private address, not bonded, that stops advertising once
    // connected.
    const QString phone = "4C:11:22:33:44:01";
    auto peripheral = connectedController(phone);
    ASSERT_TRUE(peripheral);
    radio.setAdvertising(phone, false);
    recorder.take();
    // At a limit of 1 s this spans more than three periods, so a device the limit could take would
    // be gone by now.
    test::pumpEvents(3.5);
    EXPECT_THAT(recorder.events, Not(Contains("disconnect")));
    EXPECT_FALSE(radio.called("Removed " + phone.toStdString()));
    radio.addController("C0:11:22:33:44:05", "Second", presenter.data());
    EXPECT_TRUE(until("discover Second", 5)) << "a new controller is found in a burst";
    EXPECT_THAT(recorder.events, Not(Contains("disconnect")));
}

TEST_F(BlueZCentralTest, WritesToOneCharacteristicWaitWhileAWriteRequestToItIsOutstanding) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    auto peripheral = connectedController();
    ASSERT_TRUE(peripheral);
    // A verdict, and at once receiver states: bluetoothd would refuse those with InProgress.
    peripheral->writeValue(stateData(LinkVerdict::pending), characteristic(*peripheral, state),
                           BluetoothWriteType::withResponse);
    peripheral->writeValue(Bytes{1, 0, 50}, characteristic(*peripheral, state),
                           BluetoothWriteType::withoutResponse);
    peripheral->writeValue(Bytes{1, 0, 60}, characteristic(*peripheral, state),
                           BluetoothWriteType::withoutResponse);
    const std::string target = "WriteValue 7a1e0103-5c1d-4b8e-9f3a-41525054524c ";
    // Waiting for the last write (60 is 0x3c) means that, if the order is kept, the other two are
    // in the log as well.
    ASSERT_TRUE(recorded(target + "01003c command"));
    const auto calls = radio.calls();
    // Gives the end of the log for a missing line. A missing line then fails one of the
    // comparisons below, since end is not less than anything.
    const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call); };
    EXPECT_LT(at(target + "0202 request"), at(target + "010032 command"));
    EXPECT_LT(at(target + "010032 command"), at(target + "01003c command"));
    EXPECT_FALSE(radio.called("InProgress WriteValue"));
    EXPECT_TRUE(until("written 7A1E0103"));
}

TEST_F(BlueZCentralTest, ADeviceWeDisconnectedIsConnectedAgainOnlyOnceItsLinkIsDown) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    auto peripheral = connectedController();
    ASSERT_TRUE(peripheral);
    central->cancelPeripheralConnection(peripheral);
    ASSERT_TRUE(until("disconnect"));
    recorder.take();
    // Found again at once by the next scan, as the link's rescan after a drop finds it.
    scan();
    ASSERT_TRUE(until("discover Presenter"));
    // Asked for while the old link may still be going down, which is the moment this test is
    // about.
    central->connect(recorder.last);
    // Longer than the usual 5 s, because the attempt first waits for the old link to end.
    ASSERT_TRUE(until("connect", 8));
    // Outlasts the 2 s after which a link connected too early would be taken down.
    test::pumpEvents(2.5);
    EXPECT_THAT(recorder.take(), ElementsAre("discover Presenter", "connect")) << "no link dying 2 s later";
    const auto calls = radio.calls();
    // "Disconnected" marks the link really being down, unlike "Disconnect", which is only our
    // request; the log is split at this point.
    const auto down = std::find(calls.begin(), calls.end(), "Disconnected C0:11:22:33:44:01");
    ASSERT_NE(down, calls.end());
    EXPECT_EQ(std::count(down, calls.end(), "Connect C0:11:22:33:44:01"), 1) << "Connect waits for it";
    // The one Connect before the split belongs to the first connection. Had the second been sent
    // too early, the two counts would be 0 and 2.
    EXPECT_EQ(std::count(calls.begin(), down, "Connect C0:11:22:33:44:01"), 1);
}

TEST_F(BlueZCentralTest, AWatchBondedForAudioOnlyIsReachedOverLEWhileItsAudioIsUpAndItsAudioIsNeverDropped) {
    startDaemon();
    makeCentral();
    ASSERT_TRUE(until("state poweredOn"));
    const QString watch = "00:1B:66:00:00:01";
    const std::string address = watch.toStdString();
    radio.addController(watch, "Watch", presenter.data(), {{"classic", true}});
    scan();
    ASSERT_TRUE(until("discover Watch"));
    // bluetoothd picks BR/EDR: no GATT; the link, being ours, is ended.
    auto first = recorder.last;
    central->connect(first);
    ASSERT_TRUE(until("connect"));
    first->discoverServices({std::string(OrvoUUID::controllerService)});
    // The bare word: the device is connected but has no services to show, unlike the LE connection
    // further down.
    ASSERT_TRUE(until("services"));
    EXPECT_TRUE(radio.called("Connected " + address + " bredr"));
    central->cancelPeripheralConnection(first);
    // Waits for the link to be down, not merely for our request, so the next scan starts from a
    // disconnected watch.
    ASSERT_TRUE(recorded("Disconnected " + address));
    test::pumpEvents(0.2);
    recorder.take();
    scan();
    test::pumpEvents(0.5);
    EXPECT_THAT(recorder.take(), ElementsAre()) << "not connected over BR/EDR again";

    // The user connects its audio: now Connect goes over LE, and ending our use leaves the audio.
    radio.connectClassic(watch);
    // No new scan is started here; the one above is still running and reports the watch once its
    // audio link is up.
    ASSERT_TRUE(until("discover Watch"));
    auto second = recorder.last;
    central->connect(second);
    ASSERT_TRUE(until("connect"));
    second->discoverServices({std::string(OrvoUUID::controllerService)});
    ASSERT_TRUE(until("services 7A1E0101-5C1D-4B8E-9F3A-41525054524C"));
    EXPECT_TRUE(radio.called("Connected " + address + " le"));
    central->cancelPeripheralConnection(second);
    // Time for a late Disconnect to show in the log before it is counted.
    test::pumpEvents(2.5);
    // The one request is from the BR/EDR round above; ending the second use must not add another.
    EXPECT_EQ(countCalls("Disconnect " + address), 1);
    EXPECT_EQ(countCalls("Disconnected " + address), 1) << "the user's audio stays";
}

// The controller link on the real backend: verdicts, input, the give-up timer and the ignore list
// with their log lines.
class BlueZLinkTest : public BlueZCentralTest {
protected:
    // A skip inside the base SetUp() returns only from that function, so it has to be checked
    // again here before the daemon is started.
    void SetUp() override {
        BlueZCentralTest::SetUp();
        if (IsSkipped()) return;
        startDaemon();
        central = std::make_unique<BlueZCentral>(radio.connect(), loop);
    }
    // The seeker belongs to this class and is destroyed before the central in the base class, so
    // the two are parted first. There is no seeker if the test was skipped.
    void TearDown() override {
        if (seeker) seeker->setCentral(nullptr);
    }

    // The link with its registry on a defaults file of its own, wired as the application wires it.
    void startLink(bool approved) {
        const auto path = std::filesystem::path(folder.path().toStdString()) / "defaults.json";
        if (approved) {
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the store below opens it. Without approval no file is written at
            // all.
            std::ofstream(path) << R"({"connection.approvedDevices": {")" << presenter.idText()
                                << R"(": "Presenter"}})";
        }
        defaults = std::make_unique<JsonDefaultsStore>(path);
        registry = std::make_unique<DeviceRegistry>(*defaults);
        seeker = std::make_unique<BLESeeker>(*registry, loop, clock);
        seeker->onEvent = [this](const std::string& text) { lines.push_back(text); };
        // Sequence numbers and packets share one list, so a test can see that the number comes
        // before the packet it belongs to.
        seeker->onSequence = [this](std::uint8_t sequence) {
            packets.push_back("seq " + std::to_string(sequence));
        };
        seeker->onPacket = [this](const InputPacket& packet) {
            packets.push_back(packet == InputPacket::pointerUp() ? "up" : "packet");
        };
        seeker->onControllerLost = [this] { lines.push_back("lost"); };
        // Comes last, so that every callback is in place before the central can report anything.
        seeker->setCentral(central.get());
    }

    // The lines are not cleared during a test, so this can find the first occurrence of a line but
    // cannot wait for a second one.
    bool logged(const std::string& line, double seconds = 5) {
        return test::waitUntil([&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); },
                               seconds);
    }

    // Declared before the store, registry and seeker, which are destroyed in reverse order; the
    // folder and its defaults file are therefore removed after them.
    QTemporaryDir folder;
    SystemClock clock;
    std::unique_ptr<JsonDefaultsStore> defaults;
    std::unique_ptr<DeviceRegistry> registry;
    std::unique_ptr<BLESeeker> seeker;
    std::vector<std::string> lines;
    std::vector<std::string> packets;
};

TEST_F(BlueZLinkTest, AnApprovedControllerIsSubscribedAndItsInputReachesDispatchUntilItLeaves) {
    radio.addController(presenterAddress, "Presenter", presenter.data());
    startLink(/*approved=*/true);
    ASSERT_TRUE(logged("컨트롤러 Presenter 연결됨 (현재 1대)", 10));
    radio.notify(presenterAddress, QString::fromStdString(input), PacketEncoder::pointerDown(4, 1, 1));
    radio.notify(presenterAddress, QString::fromStdString(input), PacketEncoder::pointerUp(5));
    // Two notifications give four entries: a sequence number and a packet each.
    ASSERT_TRUE(test::waitUntil([&] { return packets.size() == 4; }));
    EXPECT_THAT(packets, ElementsAre("seq 4", "packet", "seq 5", "up"));

    radio.dropConnection(presenterAddress);
    ASSERT_TRUE(logged("컨트롤러 Presenter 연결 끊김"));
    EXPECT_THAT(lines, Contains("lost"));
    // Still advertising: the scan restarted after the drop finds it and connects it again.
    EXPECT_TRUE(test::waitUntil([&] { return seeker->ready().size() == 1; }, 10));
}

TEST_F(BlueZLinkTest, AnUnknownControllerIsToldToPairDisconnectedAndNotTakenBackAtOnce) {
    radio.addController(presenterAddress, "Presenter", presenter.data());
    startLink(/*approved=*/false);
    ASSERT_TRUE(logged("처음 보는 기기 Presenter — 새 기기 받기가 꺼져 있어 돌려보냄", 10));
    EXPECT_TRUE(test::waitUntil([&] { return radio.called("Disconnect C0:11:22:33:44:01"); }));
    // The refusal is written as a request with the bytes 02 04, where a pending verdict is 02 02.
    EXPECT_THAT(radio.calls(), Contains("WriteValue 7a1e0103-5c1d-4b8e-9f3a-41525054524c 0204 request"));
    EXPECT_TRUE(seeker->ignored().contains(peripheralIdentifier(presenterAddress)));
    // Drops the Connect of the first visit, so that any Connect found below would be a new one.
    radio.clearCalls();
    // Input from a controller that has been turned away; the check on packets below shows that
    // none of it got through.
    radio.notify(presenterAddress, QString::fromStdString(input), PacketEncoder::key(1, SlideKey::next));
    test::pumpEvents(1.5);
    EXPECT_THAT(radio.calls(), Not(Contains("Connect C0:11:22:33:44:01"))) << "ignored for 20 s";
    EXPECT_TRUE(packets.empty()) << "no input acted on";
}

TEST_F(BlueZLinkTest, AControllerThatNeverAnswersIsGivenUpAfterEightSeconds) {
    radio.addController(presenterAddress, "Presenter", presenter.data(), {{"connect", "never"}});
    startLink(/*approved=*/false);
    // The daemon has the request and leaves it unanswered. The controller's identity is not read,
    // so being unapproved plays no part here.
    ASSERT_TRUE(test::waitUntil([&] { return radio.called("Connect"); }, 5));
    // Derived from the seeker's own constant plus 3 s of margin, so the test follows if the limit
    // is changed.
    EXPECT_TRUE(logged("컨트롤러 Presenter 응답 없음 → 포기", BLESeeker::giveUpAfter + 3));
    // Giving up must also withdraw the open attempt at the daemon, not just forget it.
    EXPECT_TRUE(radio.called("Disconnect C0:11:22:33:44:01"));
}

}  // namespace
}  // namespace orvo::desktop
