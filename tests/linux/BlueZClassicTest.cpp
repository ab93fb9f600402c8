// Classic Bluetooth on BlueZ against a simulated bluetoothd on a private system bus: paired devices
// and their services, RFCOMM connections handed over as sockets (the test plays the buds on the
// other end of a socket pair), refusals, openings that never finish, and closes from either side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>
#include <string>
#include <vector>

#include "linux/support/BudsPeer.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/SimulatedBluetoothd.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/bluez/BlueZClassicBluetooth.h"

namespace orvo::desktop {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The UUIDs are spelled in lower case because the tests compare them as text with the channel's
// name and with the profiles and calls the simulated daemon lists.
const QString budsAddress = "A0:BD:00:00:00:01";
const QString budsService = "2e73a4ad-332d-41fc-90e2-16bef06523f2";
const QString serialPort = "00001101-0000-1000-8000-00805f9b34fb";
const QString audioSink = "0000110b-0000-1000-8000-00805f9b34fb";

// Dereferences the parse result unchecked, so the text must be a well-formed UUID, as the
// constants above are.
BluetoothUUID uuid(const QString& text) {
    return *parseBluetoothUUID(text.toStdString());
}

// Turns bytes into text so that a failed comparison prints both sides readably. The bytes are
// copied into the QByteArray, so the view need only live for the call.
std::string hex(ByteView bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
        .toHex()
        .toStdString();
}

// What the channels report, in order.
struct Recorder : RfcommChannelDelegate {
    // The tests clear this between phases, because open() expects it to be empty when an opening
    // starts.
    std::vector<std::string> events;
    // Every chunk is appended here, however the stream was cut. Clearing the events leaves it
    // alone, so it keeps growing through a test.
    Bytes data;
    bool closeOnData = false;  // closes the channel from inside its data callback

    // The bytes are copied and the event recorded before any close, so "data" stands ahead of
    // whatever the close reports.
    void rfcommChannelData(RfcommChannel& channel, ByteView bytes) override {
        data.insert(data.end(), bytes.begin(), bytes.end());
        events.push_back("data");
        if (closeOnData) channel.closeChannel();
    }
    // Success and failure arrive through the same callback. A failure carries its status in the
    // text, so a status of 5 is recorded as "open failed 0x5". The call finds the static hex()
    // below, not the one for bytes above.
    void rfcommChannelOpenComplete(RfcommChannel&, BluetoothStatus status) override {
        events.push_back(status == bluetoothSuccess ? "open" : "open failed " + hex(status));
    }
    void rfcommChannelClosed(RfcommChannel&) override { events.push_back("closed"); }

    // Static, so that a test can build the expected failure text from the same formatting. The 16
    // characters hold "0x", eight digits for a 32-bit value and the terminator.
    static std::string hex(BluetoothStatus status) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(status));
        return text;
    }
    // Events other than data, which comes in chunks of any size.
    std::vector<std::string> outcomes() const {
        // Makes exact comparisons possible when the number of chunks is unknown: open, data, data,
        // closed becomes open, closed.
        std::vector<std::string> result;
        for (const auto& each : events)
            if (each != "data") result.push_back(each);
        return result;
    }
};

// Shared steps for the tests: start the simulated daemon, create the backend, pair the buds and
// open a channel. The helpers that return a value use EXPECT, since ASSERT needs a void function,
// and return null on failure; callers assert on the result before using it.
class BlueZClassicTest : public ::testing::Test {
protected:
    // Runs once per suite, before the first fixture and therefore before its radio and loop
    // members are constructed.
    static void SetUpTestSuite() { test::coreApp(); }

    void SetUp() override {
        // Without a usable bus the test is skipped, not failed: a skip in SetUp keeps the test
        // body from running.
        if (!radio.busProblem().empty()) GTEST_SKIP() << radio.busProblem();
    }

    // A failed ASSERT leaves only this helper and the caller carries on, so callers wait for
    // present() afterwards.
    void startDaemon() { ASSERT_TRUE(radio.startDaemon()) << radio.problem(); }
    // Kept apart from startDaemon() so that a test can create the backend while no daemon is
    // running.
    void makeBackend() { bluetooth = std::make_unique<BlueZClassicBluetooth>(radio.connect(), loop); }
    // A new backend first answers unknown and learns the state from later events, so this waits
    // for the answer instead of reading it once.
    bool present() {
        return test::waitUntil(
            [&] { return bluetooth->availability() == ClassicBluetoothAvailability::present; }, 10);
    }
    // Returns null when no paired device has the name, which lets it serve as a wait condition. A
    // device without a name compares unequal to any string.
    std::shared_ptr<ClassicBluetoothDevice> device(const std::string& name) {
        for (const auto& each : bluetooth->pairedDevices())
            if (each->name() == name) return each;
        return nullptr;
    }
    std::vector<std::string> names() {
        std::vector<std::string> result;
        // The dash keeps a missing name apart from an empty one in the list.
        for (const auto& each : bluetooth->pairedDevices()) result.push_back(each->name().value_or("-"));
        return result;
    }
    // The buds paired and the backend seeing them.
    std::shared_ptr<ClassicBluetoothDevice> pairedBuds(const QString& profile = "accept") {
        startDaemon();
        makeBackend();
        EXPECT_TRUE(present());
        // The device is added only after the backend is present, so it has to be noticed as a
        // change. The profile text sets how connecting to it ends: "accept", "never" or the name
        // of a BlueZ error.
        radio.addPaired(budsAddress, "Galaxy Buds2 Pro", {audioSink, budsService, serialPort}, profile);
        EXPECT_TRUE(test::waitUntil([&] { return device("Galaxy Buds2 Pro") != nullptr; }));
        return device("Galaxy Buds2 Pro");
    }
    // Starts an opening and returns without waiting for its outcome, which reaches the recorder
    // later. The channel number comes from the service record, so the service must already be
    // known for the device.
    std::shared_ptr<RfcommChannel> open(ClassicBluetoothDevice& buds, const QString& service = budsService) {
        auto record = buds.serviceRecord(uuid(service));
        EXPECT_TRUE(record && record->rfcommChannelID);
        if (!record || !record->rfcommChannelID) return nullptr;
        auto result = buds.openRFCOMMChannelAsync(*record->rfcommChannelID, &recorder);
        EXPECT_EQ(result.status, bluetoothSuccess);
        // This also requires the recorder to be empty beforehand, so a test that opens a second
        // channel has to clear the events first.
        EXPECT_TRUE(recorder.events.empty()) << "nothing is reported inside the call";
        return result.channel;
    }
    // An open channel to the buds, with the test playing them on `peer`.
    std::shared_ptr<RfcommChannel> openChannel(ClassicBluetoothDevice& buds) {
        // The socket is queued before the opening starts, so the daemon has one to hand over. With
        // none queued, even an accepting device ends in a failed opening, as the OutOfReach case
        // shows.
        peer = std::make_unique<test::BudsPeer>(radio.queueConnection(budsAddress));
        auto channel = open(buds);
        EXPECT_TRUE(test::waitUntil([&] { return !recorder.events.empty(); }));
        EXPECT_THAT(recorder.outcomes(), ElementsAre("open"));
        EXPECT_TRUE(channel && channel->isOpen());
        // The "open" is dropped so that a test sees only what happens afterwards.
        recorder.events.clear();
        return channel;
    }

    test::SimulatedBluetoothd radio;
    QtRunLoop loop;
    std::unique_ptr<BlueZClassicBluetooth> bluetooth;
    std::unique_ptr<test::BudsPeer> peer;
    Recorder recorder;
};

TEST_F(BlueZClassicTest, PairedDevicesAndTheirNamesFollowTheDaemon) {
    makeBackend();
    // Read before any event is processed, while the answer cannot have come in yet.
    EXPECT_EQ(bluetooth->availability(), ClassicBluetoothAvailability::unknown) << "asked, not known yet";
    ASSERT_TRUE(test::waitUntil([&] {
        return bluetooth->availability() == ClassicBluetoothAvailability::absent;
    })) << "no bluetoothd";
    EXPECT_THAT(bluetooth->pairedDevices(), IsEmpty());

    startDaemon();
    ASSERT_TRUE(present());
    radio.addPaired(budsAddress, "Galaxy Buds2 Pro", {budsService});
    // The empty name makes the backend fall back to the alias, which is the address with dashes:
    // A0:BD:00:00:00:02 becomes A0-BD-00-00-00-02.
    radio.addPaired("A0:BD:00:00:00:02", "", {serialPort});
    // A device heard but not paired (a controller nearby) is not listed.
    radio.addController("C0:11:22:33:44:01", "Presenter", {});
    // Three devices were added and two are expected; the unpaired controller makes the difference.
    ASSERT_TRUE(test::waitUntil([&] { return names().size() == 2; })) << names().size();
    EXPECT_THAT(names(), ElementsAre("Galaxy Buds2 Pro", "A0-BD-00-00-00-02")) << "without a name, the alias";
    auto buds = device("Galaxy Buds2 Pro");
    EXPECT_EQ(bluetooth->pairedDevices().front(), buds) << "the same handle on every call";

    // The new name is read through the handle obtained earlier, so a handle follows its device and
    // is not a snapshot.
    radio.setDeviceProperty(budsAddress, "Name", QString("Galaxy Buds3"));
    ASSERT_TRUE(test::waitUntil([&] { return buds->name() == "Galaxy Buds3"; }));
    radio.setDeviceProperty(budsAddress, "Paired", false);
    ASSERT_TRUE(test::waitUntil([&] { return names().size() == 1; }));
    radio.vanish("A0:BD:00:00:00:02");
    ASSERT_TRUE(test::waitUntil([&] { return names().empty(); }));

    // Pairs the buds again so that the list is not empty when the daemon dies; otherwise the empty
    // list checked afterwards would prove nothing.
    radio.setDeviceProperty(budsAddress, "Paired", true);
    ASSERT_TRUE(test::waitUntil([&] { return names().size() == 1; }));
    radio.killDaemon();
    ASSERT_TRUE(
        test::waitUntil([&] { return bluetooth->availability() == ClassicBluetoothAvailability::absent; }));
    EXPECT_THAT(bluetooth->pairedDevices(), IsEmpty());
    startDaemon();
    EXPECT_TRUE(present()) << "back with bluetoothd";
    radio.setAdapter(false, false);
    EXPECT_TRUE(test::waitUntil([&] {
        return bluetooth->availability() == ClassicBluetoothAvailability::absent;
    })) << "a bluetoothd without an adapter is no Bluetooth either";
}

TEST_F(BlueZClassicTest, ServiceRecordsAreTheServicesBlueZFoundAndTheirIdsNameTheService) {
    startDaemon();
    makeBackend();
    ASSERT_TRUE(present());
    radio.addPaired(budsAddress, "Galaxy Buds2 Pro", {audioSink});
    ASSERT_TRUE(test::waitUntil([&] { return device("Galaxy Buds2 Pro") != nullptr; }));
    auto buds = device("Galaxy Buds2 Pro");
    // A service BlueZ has not listed gives no record at all, rather than a record without a
    // channel number.
    EXPECT_EQ(buds->serviceRecord(uuid(budsService)), std::nullopt);
    EXPECT_EQ(buds->performSDPQuery(), bluetoothSuccess);

    // BlueZ's search found more when the buds last connected.
    radio.setDeviceProperty(budsAddress, "UUIDs", QStringList{audioSink, serialPort, budsService.toUpper()});
    ASSERT_TRUE(test::waitUntil([&] { return buds->serviceRecord(uuid(budsService)).has_value(); }));
    const auto own = buds->serviceRecord(uuid(budsService));
    const auto serial = buds->serviceRecord(uuid(serialPort));
    ASSERT_TRUE(own && own->rfcommChannelID && serial && serial->rfcommChannelID);
    EXPECT_NE(*own->rfcommChannelID, *serial->rfcommChannelID) << "one number per service";
    // Channel numbers must be stable, because callers read one from a record and pass it to the
    // opening later.
    EXPECT_EQ(buds->serviceRecord(uuid(budsService)), own) << "and it stays the same";

    // A number this backend never gave opens nothing.
    auto result = buds->openRFCOMMChannelAsync(200, &recorder);
    EXPECT_EQ(result.status, blueZStatus::unknownChannel);
    EXPECT_EQ(result.channel, nullptr);
}

TEST_F(BlueZClassicTest, OpeningRegistersOneClientProfilePerServiceAndTheSocketCarriesBothWays) {
    auto buds = pairedBuds();
    ASSERT_TRUE(buds);
    auto channel = openChannel(*buds);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->name(), budsService.toStdString()) << "the service, as BlueZ never tells the channel";
    // ElementsAre demands exactly this one entry, so a second registration for the same service
    // would fail here.
    EXPECT_THAT(radio.profiles(), ElementsAre(budsService.toStdString() + " client"));
    const auto calls = radio.calls();
    EXPECT_THAT(calls,
                Contains("ConnectProfile " + budsAddress.toStdString() + " " + budsService.toStdString()));
    // MatchesRegex must match the whole call, so the leading wildcard takes in whatever stands
    // between the method and the UUID.
    EXPECT_THAT(calls, Contains(::testing::MatchesRegex("RegisterProfile .* " + budsService.toStdString() +
                                                        " role=client autoconnect=false")));

    // Several frames in one read, and one frame split across reads.
    const Bytes first = test::BudsPeer::orientation(1, 0, 0, 0);
    const Bytes second = test::BudsPeer::status(1, 0x33);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(peer->write(both));
    // The backend passes on a plain byte stream without looking for frames, so the test waits for
    // a byte count, not for a number of callbacks.
    ASSERT_TRUE(test::waitUntil([&] { return recorder.data.size() == both.size(); }));
    const Bytes third = test::BudsPeer::turnedRight(10);
    ASSERT_TRUE(peer->write(Bytes(third.begin(), third.begin() + 5)));
    // Waiting for the first five bytes before sending the rest makes sure the frame really arrives
    // in two pieces.
    ASSERT_TRUE(test::waitUntil([&] { return recorder.data.size() == both.size() + 5; }));
    ASSERT_TRUE(peer->write(Bytes(third.begin() + 5, third.end())));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.data.size() == both.size() + third.size(); }));
    both.insert(both.end(), third.begin(), third.end());
    EXPECT_EQ(hex(recorder.data), hex(both));

    const Bytes keepAlive = test::BudsPeer::frame(test::BudsPeer::spatialControl, {0x04});
    EXPECT_EQ(channel->writeSync(keepAlive), bluetoothSuccess);
    // poll() takes in what has arrived and returns false once the connection has ended, so this
    // wait cannot succeed on a closed socket.
    ASSERT_TRUE(test::waitUntil([&] { return peer->poll() && peer->received().size() == keepAlive.size(); }));
    EXPECT_EQ(hex(peer->received()), hex(keepAlive));

    // The serial-port service is a profile of its own.
    recorder.events.clear();
    // A separate peer leaves the first one in place, so both channels can be checked as open at
    // the end.
    auto serialPeer = std::make_unique<test::BudsPeer>(radio.queueConnection(budsAddress));
    auto serial = open(*buds, serialPort);
    ASSERT_TRUE(test::waitUntil([&] { return recorder.outcomes().size() == 1; }));
    EXPECT_THAT(recorder.outcomes(), ElementsAre("open"));
    // The serial port is listed first although it was registered second, so the order here is not
    // the order of registration.
    EXPECT_THAT(radio.profiles(),
                ElementsAre(serialPort.toStdString() + " client", budsService.toStdString() + " client"));
    EXPECT_TRUE(channel->isOpen() && serial->isOpen());
}

// One way for an opening to fail, with the status the delegate must be given for it.
struct RefusalCase {
    const char* name;
    QString profile;           // how the device's ConnectProfile ends
    bool queueSocket;          // whether the test has the buds' end ready
    QString failRegistration;  // an error RegisterProfile answers with, or empty
    BluetoothStatus status;
};

class BlueZClassicRefusalTest : public BlueZClassicTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each case fails at a different step, yet the channel must behave alike: one failure report, then
// notOpen for writes and closes.
TEST_P(BlueZClassicRefusalTest, AnOpeningBlueZRefusesFailsOnceAndNeverCloses) {
    const RefusalCase& c = GetParam();
    auto buds = pairedBuds(c.profile);
    ASSERT_TRUE(buds);
    // Set after pairing and just before the opening, since it applies to the next registration and
    // the opening is what registers the profile.
    if (!c.failRegistration.isEmpty()) radio.failNext("RegisterProfile", c.failRegistration);
    if (c.queueSocket) peer = std::make_unique<test::BudsPeer>(radio.queueConnection(budsAddress));
    auto channel = open(*buds);
    // The channel exists even though the opening will fail, because the refusal is only known
    // later and comes through the delegate.
    ASSERT_TRUE(channel);
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.events.empty(); }));
    // Keeps processing events after the first report, so that a second one would be caught.
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.outcomes(), ElementsAre("open failed " + Recorder::hex(c.status)));
    EXPECT_FALSE(channel->isOpen());
    EXPECT_EQ(channel->writeSync(Bytes{1}), blueZStatus::notOpen);
    EXPECT_EQ(channel->closeChannel(), blueZStatus::notOpen);
    test::pumpEvents(0.2);
    EXPECT_EQ(recorder.outcomes().size(), 1u) << "no close for a channel that never opened";
}

// Three cases have a socket ready, so their failure can only come from the error given. OutOfReach
// is the reverse: the device accepts, but there is no socket. The last argument puts the case name
// into the test name, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlueZClassicRefusalTest,
    ::testing::Values(RefusalCase{"Refused", "org.bluez.Error.Failed", true, "", blueZStatus::failed},
                      RefusalCase{"ProfileUnavailable", "org.bluez.Error.NotAvailable", true, "",
                                  blueZStatus::notAvailable},
                      RefusalCase{"OutOfReach", "accept", false, "", blueZStatus::failed},
                      RefusalCase{"RegistrationRefused", "accept", true, "org.bluez.Error.InvalidArguments",
                                  blueZStatus::invalidArguments}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(BlueZClassicTest, AConnectionThatNeverComesIsGivenUpOnceAndALateSocketIsTurnedDown) {
    auto buds = pairedBuds("never");
    ASSERT_TRUE(buds);
    auto channel = open(*buds);
    ASSERT_TRUE(channel);
    test::pumpEvents(1);
    EXPECT_THAT(recorder.events, IsEmpty()) << "still opening";
    EXPECT_FALSE(channel->isOpen());
    // A channel that is still opening can be closed and answers success, unlike one whose opening
    // has failed. The delegate then gets "closed" and no "open failed".
    EXPECT_EQ(channel->closeChannel(), bluetoothSuccess);
    EXPECT_THAT(recorder.events, IsEmpty()) << "the close comes on a later turn";
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.events.empty(); }));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.outcomes(), ElementsAre("closed"));

    // An accepting device, and an opening given up in the same turn: the socket bluetoothd then
    // brings is turned down, and the buds see their connection end.
    radio.addPaired(budsAddress, "Galaxy Buds2 Pro", {budsService}, "accept");
    // Adding the same address again brings a new handle. The old one is still held in buds, so its
    // memory cannot be reused and the pointer comparison is reliable.
    ASSERT_TRUE(test::waitUntil([&] {
        auto again = device("Galaxy Buds2 Pro");
        return again && again != buds;
    }));
    buds = device("Galaxy Buds2 Pro");
    recorder.events.clear();
    peer = std::make_unique<test::BudsPeer>(radio.queueConnection(budsAddress));
    auto abandoned = open(*buds);
    ASSERT_TRUE(abandoned);
    // The delegate is removed before the close, so nothing about this channel may reach the
    // recorder, not even "closed".
    abandoned->setDelegate(nullptr);
    // No events are processed between the opening and this close, so the socket can only arrive
    // after the channel was given up.
    abandoned->closeChannel();
    ASSERT_TRUE(test::waitUntil([&] { return !peer->poll(); })) << "the late socket is closed";
    // The daemon's offer has to be answered with an error, not merely dropped.
    EXPECT_TRUE(radio.called("NewConnection " + budsAddress.toStdString() + " " + budsService.toStdString() +
                             " org.bluez.Error.Rejected"));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.events, IsEmpty());
}

// The opening is still waiting for an answer when the daemon dies. That must end it as a failure
// with noReply, and no "closed" may follow.
TEST_F(BlueZClassicTest, AnOpeningFailsOnceWhenBluetoothdGoes) {
    auto buds = pairedBuds("never");
    ASSERT_TRUE(buds);
    auto channel = open(*buds);
    ASSERT_TRUE(channel);
    test::pumpEvents(0.3);
    radio.killDaemon();
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.events.empty(); }));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.outcomes(), ElementsAre("open failed " + Recorder::hex(blueZStatus::noReply)));
    EXPECT_EQ(bluetooth->availability(), ClassicBluetoothAvailability::absent);
}

TEST_F(BlueZClassicTest, WritingToBudsThatStoppedReadingFailsInsteadOfWaiting) {
    auto buds = pairedBuds();
    ASSERT_TRUE(buds);
    auto channel = openChannel(*buds);
    ASSERT_TRUE(channel);
    const Bytes chunk(1000, 0xAB);
    BluetoothStatus status = bluetoothSuccess;
    int writes = 0;
    // The peer is not polled here, so nothing is read and the buffers fill up. The limit of 100000
    // writes, or 100 MB, ends the loop if a full buffer is never reported.
    while (status == bluetoothSuccess && writes < 100000) {
        status = channel->writeSync(chunk);
        ++writes;
    }
    EXPECT_EQ(status, blueZStatus::bufferFull) << "after " << writes << " writes";
    EXPECT_TRUE(channel->isOpen()) << "a full buffer is no close";
    // Once the buds read again, writes go through.
    ASSERT_TRUE(test::waitUntil([&] {
        peer->poll();
        return channel->writeSync(Bytes{0x01}) == bluetoothSuccess;
    }));
}

// Five closes in turn, each on a fresh channel to the same buds. The events are cleared between
// them, as open() requires.
TEST_F(BlueZClassicTest, EitherSideClosesTheChannelAndTheCloseIsReportedOnce) {
    auto buds = pairedBuds();
    ASSERT_TRUE(buds);

    // The buds hang up (the lid closes): end of file.
    auto channel = openChannel(*buds);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(peer->write(test::BudsPeer::orientation(1, 0, 0, 0)));
    // The close follows the write at once, so the backend may find the bytes and the end of file
    // together. It has to deliver the data before it reports the close.
    peer->close();
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.outcomes().empty(); }));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.events, ElementsAre("data", "closed")) << "the bytes before the hang-up arrive";
    EXPECT_FALSE(channel->isOpen());
    EXPECT_EQ(channel->writeSync(Bytes{1}), blueZStatus::notOpen);
    recorder.events.clear();

    // We close: the buds see the end, and the close is reported on a later turn.
    channel = openChannel(*buds);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->closeChannel(), bluetoothSuccess);
    EXPECT_THAT(recorder.events, IsEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return !peer->poll(); })) << "the buds' end reads end of file";
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.events.empty(); }));
    // The close has been reported by now, so a second call is refused and must not lead to another
    // report.
    EXPECT_EQ(channel->closeChannel(), blueZStatus::notOpen);
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.events, ElementsAre("closed"));
    recorder.events.clear();

    // bluetoothd says the profile is disconnected.
    channel = openChannel(*buds);
    ASSERT_TRUE(channel);
    // Here the daemon asks for the close. The backend must answer the request with success, report
    // to the delegate and let go of the socket, which the peer sees as its end.
    radio.requestDisconnection(budsAddress, budsService);
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.events.empty(); }));
    EXPECT_TRUE(radio.called("RequestDisconnection " + budsAddress.toStdString() + " " +
                             budsService.toStdString() + " ok"));
    ASSERT_TRUE(test::waitUntil([&] { return !peer->poll(); }));
    recorder.events.clear();

    // We close from inside the data callback: nothing more is read, and the close comes once.
    channel = openChannel(*buds);
    ASSERT_TRUE(channel);
    // Set only once the channel is open, so the first frame triggers the close from inside the
    // callback.
    recorder.closeOnData = true;
    ASSERT_TRUE(peer->write(test::BudsPeer::orientation(1, 0, 0, 0)));
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.outcomes().empty(); }));
    // The result is ignored because the channel's end may already be gone. What counts is that no
    // second "data" appears.
    peer->write(test::BudsPeer::orientation(1, 0, 0, 0));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.events, ElementsAre("data", "closed"));
    recorder.closeOnData = false;
    recorder.events.clear();

    // The device is removed (unpaired elsewhere).
    channel = openChannel(*buds);
    ASSERT_TRUE(channel);
    // Removing the device must close its open channel and also take it off the paired list, though
    // the test still holds both handles.
    radio.vanish(budsAddress);
    ASSERT_TRUE(test::waitUntil([&] { return !recorder.events.empty(); }));
    test::pumpEvents(0.3);
    EXPECT_THAT(recorder.events, ElementsAre("closed"));
    EXPECT_THAT(bluetooth->pairedDevices(), IsEmpty());
}

}  // namespace
}  // namespace orvo::desktop
