#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/BluetoothCentral.h"
#include "platform/RunLoop.h"

namespace orvo::desktop {

class BlueZCentral;
class BlueZObjectTracker;

class BlueZCharacteristic : public BluetoothCharacteristic {
public:
    BlueZCharacteristic(QString path, std::string uuid) : path_(std::move(path)), uuid_(std::move(uuid)) {}
    std::string uuid() const override { return uuid_; }
    std::optional<Bytes> value() const override { return value_; }
    bool isNotifying() const override { return notifying_; }

private:
    friend class BlueZCentral;
    friend class BlueZPeripheral;
    friend class BlueZService;
    QString path_;
    std::string uuid_;
    std::optional<Bytes> value_;
    bool notifying_ = false;
    bool discovered_ = false;
    // Writes not sent yet (value, with response), and whether a write request awaits its answer.
    std::deque<std::pair<Bytes, bool>> writes_;
    bool writing_ = false;
};

class BlueZService : public BluetoothService {
public:
    BlueZService(QString path, std::string uuid) : path_(std::move(path)), uuid_(std::move(uuid)) {}
    std::string uuid() const override { return uuid_; }
    std::vector<std::shared_ptr<BluetoothCharacteristic>> characteristics() const override;

private:
    friend class BlueZCentral;
    friend class BlueZPeripheral;
    QString path_;
    std::string uuid_;
    std::vector<std::shared_ptr<BlueZCharacteristic>> characteristics_;
    bool discovered_ = false;
};

// One device object of bluetoothd (org.bluez.Device1) as a peripheral handle. Requests are sent
// only while the handle is its device's current one and connected; others are dropped without an
// answer. Answers of an earlier connection never reach a later one.
class BlueZPeripheral : public BluetoothPeripheral, public std::enable_shared_from_this<BlueZPeripheral> {
public:
    BlueZPeripheral(BlueZCentral& central, QString devicePath, std::string identifier);

    std::string identifier() const override { return identifier_; }
    std::optional<std::string> name() const override { return name_; }
    void setDelegate(BluetoothPeripheralDelegate* delegate) override { delegate_ = delegate; }
    std::vector<std::shared_ptr<BluetoothService>> services() const override;
    void discoverServices(const std::vector<std::string>& serviceUUIDs) override;
    void discoverCharacteristics(const std::vector<std::string>& characteristicUUIDs,
                                 const std::shared_ptr<BluetoothService>& service) override;
    void readValue(const std::shared_ptr<BluetoothCharacteristic>& characteristic) override;
    void setNotifyValue(bool enabled,
                        const std::shared_ptr<BluetoothCharacteristic>& characteristic) override;
    void writeValue(ByteView data, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                    BluetoothWriteType type) override;

    const QString& devicePath() const { return devicePath_; }

private:
    friend class BlueZCentral;
    enum class Connection : std::uint8_t { none, connecting, connected };

    // The characteristic behind a handle, when it belongs to this connection.
    std::shared_ptr<BlueZCharacteristic> own(const std::shared_ptr<BluetoothCharacteristic>& handle) const;
    std::shared_ptr<BlueZService> own(const std::shared_ptr<BluetoothService>& handle) const;
    // Usable for requests: current for its device, connected, and its central alive.
    bool live() const;
    // Sends the characteristic's queued writes up to the next write request.
    void sendWrites(const std::shared_ptr<BlueZCharacteristic>& characteristic);
    // Ends the connection as far as this handle goes: answers still due are dropped.
    void endConnection();

    BlueZCentral* central_;
    QString devicePath_;
    std::string identifier_;
    std::optional<std::string> name_;
    BluetoothPeripheralDelegate* delegate_ = nullptr;
    Connection connection_ = Connection::none;
    // The device was not connected when this handle asked to connect it: the link is ours to end.
    bool madeLink_ = false;
    bool resolvedSinceConnect_ = false;  // ServicesResolved came (again) after the Connect
    std::uint64_t generation_ = 0;
    std::vector<std::shared_ptr<BlueZService>> services_;
    // Service discoveries asked for before bluetoothd had resolved the services.
    std::vector<std::vector<std::string>> waitingDiscoveries_;
};

// The central role on BlueZ's D-Bus API (org.bluez on the system bus), through QtDBus.
//
// Contract, beyond BluetoothCentral's:
// - Threads: everything on the thread of the Qt event loop that runs the RunLoop. Every bus call is
//   asynchronous; answers come from their replies or from bluetoothd's signals, or are posted to
//   the run loop, so nothing is ever delivered inside a call of this class.
// - Nothing happens on the bus until a delegate is set. The first state report then follows once
//   bluetoothd's object tree has been read (or found missing).
// - State: no bluetoothd on the bus, no adapter, or an object tree of the wrong shape is
//   `unsupported`; the bus's AccessDenied or BlueZ's NotPermitted on the tree or the discovery
//   calls is `unauthorized` (BlueZ has no permission of its own); otherwise the adapter's Powered
//   property gives poweredOn or poweredOff. The adapter is the first one by path (hci0) and is kept
//   while it exists. Leaving poweredOn ends every connection without disconnect callbacks. A
//   bluetoothd that leaves the bus (a restart) is `unsupported` until it is back and its tree read.
// - UUIDs: BlueZ reports them lower-case; handles give them upper-case and compare ignoring case.
// - Scanning: a discovery filter for the service UUIDs on the LE transport, with DuplicateData as
//   the options say, then StartDiscovery. BlueZ keeps device objects between scans, so a new scan
//   reports every device object of the adapter that advertises a scanned service and was heard in
//   the running discovery (it has an RSSI), and then each one whose RSSI, UUIDs, advertising data
//   or Name changes, or that appears; once per scan unless duplicates are allowed.
// - Identity: a peripheral's identifier is made from its Bluetooth address (peripheralIdentifier),
//   so it is the same in every run. BlueZ gives a bonded device that uses private addresses one
//   object under its identity address; an unbonded phone that changes its random address becomes
//   a new peripheral, whose old object is no longer heard and so no longer reported. The link keys
//   its ignore list and the "bt-" identity of controllers without an identity record on this
//   identifier; controllers with an identity record are approved by that record, whatever their
//   address.
// - Handles: a device's handle lasts from its discovery until its connection (or connection
//   attempt) ends, or, if never connected, until it is reported again; a report after that gives a
//   new handle, and the old one takes no requests any more. A device object
//   that disappears ends its handle's connection: didDisconnectPeripheral if it was connected,
//   didFailToConnect if it was connecting.
// - Connections: Device1.Connect (AlreadyConnected counts as success); didConnect once it answers.
//   Services come from the object tree once ServicesResolved is true; discoverServices waits for it.
//   cancelPeripheralConnection calls Device1.Disconnect, which also aborts a pending Connect (no
//   callback then); for a connected peripheral didDisconnectPeripheral follows on a later turn.
//   Connected turning false ends the connection with didDisconnectPeripheral. A service object that
//   goes while its device stays connected is reported through didModifyServices.
// - GATT: ReadValue answers through didUpdateValueFor; WriteValue with the "type" option "request"
//   (with response, answered through didWriteValueFor) or "command", one characteristic's writes in
//   the order given, each waiting while a write request to it waits for its answer (bluetoothd
//   refuses overlapping writes with InProgress); StartNotify/StopNotify answer
//   through didUpdateNotificationStateFor; notifications are PropertiesChanged of Value while
//   notifications are on (BlueZ also signals Value after a read: that is not passed on twice).
// - Bad input: properties of undocumented types count as absent, objects of unknown adapters or
//   paths are ignored, replies of the wrong signature are errors of their operation.
class BlueZCentral : public QObject, public BluetoothCentral {
    Q_OBJECT
public:
    // `temporaryTimeout`: bluetoothd's TemporaryTimeout (main.conf), which paces the scan bursts.
    BlueZCentral(QDBusConnection bus, RunLoop& runLoop,
                 double temporaryTimeout = configuredTemporaryTimeout());
    // TemporaryTimeout of /etc/bluetooth/main.conf, else bluetoothd's default of 30 s.
    static double configuredTemporaryTimeout();
    ~BlueZCentral() override;
    BlueZCentral(const BlueZCentral&) = delete;
    BlueZCentral& operator=(const BlueZCentral&) = delete;

    BluetoothState state() const override { return state_; }
    void setDelegate(BluetoothCentralDelegate* delegate) override;
    void scanForPeripherals(const std::vector<std::string>& serviceUUIDs,
                            BluetoothScanOptions options) override;
    void stopScan() override;
    void connect(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;
    void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;

    // The adapter in use (its object path); empty when none.
    const QString& adapterPath() const { return adapterPath_; }
    bool isScanning() const { return scanning_; }
    // Whether bluetoothd's discovery is on for us (or being started); off during a scan's pauses.
    bool isDiscovering() const;

private:
    friend class BlueZPeripheral;

    void treeReset();
    void interfaceAdded(const QString& path, const QString& interface);
    void interfaceRemoved(const QString& path, const QString& interface);
    void propertiesChanged(const QString& path, const QString& interface, const QStringList& changed,
                           const QStringList& invalidated);
    // Recomputes the adapter and its state; reports a change.
    void updateState();
    // Forgets every connection and handle, without callbacks.
    void dropAll();
    void refused(const QDBusMessage& reply);

    // Reports the device object at `path` to the running scan, if it is due.
    void offer(const QString& path, bool heard);
    // The handle in use for a device object; nullptr when none.
    std::shared_ptr<BlueZPeripheral> handleOf(const QString& devicePath) const;
    // The handle whose device owns this GATT object path, and is connected.
    std::shared_ptr<BlueZPeripheral> connectedOwnerOf(const QString& gattPath) const;
    std::shared_ptr<BlueZPeripheral> own(const std::shared_ptr<BluetoothPeripheral>& handle) const;
    // The handle's connection is over: it takes no more requests, and the device's next report
    // gives a new handle.
    void retire(const std::shared_ptr<BlueZPeripheral>& peripheral);
    void disconnected(const std::shared_ptr<BlueZPeripheral>& peripheral);
    void vanished(const std::shared_ptr<BlueZPeripheral>& peripheral);
    void resolveServices(const std::shared_ptr<BlueZPeripheral>& peripheral);
    void post(std::function<void()> fn);
    void sendConnect(const std::shared_ptr<BlueZPeripheral>& peripheral);
    // Marks a device whose Connect (ours) went over BR/EDR.
    void noteBearer(const BlueZPeripheral& peripheral);
    void disconnectDone(const QString& devicePath);

    // Discovery: one call to bluetoothd at a time, brought to what the scan wants at the end of
    // the turn (so a stop and a new scan in one turn cost nothing).
    enum class Discovery : std::uint8_t { off, starting, on, stopping };
    bool wantsDiscovery() const;
    void scheduleSync();
    void syncDiscovery();
    void discoveryAnswered(std::uint64_t generation, Discovery next);
    // Scan bursts while a temporary device of ours is connected.
    bool holdsTemporaryDevice() const;
    void updateBursts();

    QDBusConnection bus_;
    RunLoop& runLoop_;
    BlueZObjectTracker* tracker_;
    BluetoothCentralDelegate* delegate_ = nullptr;
    BluetoothState state_ = BluetoothState::unknown;
    bool stateReportDue_ = false;
    bool unauthorized_ = false;  // a discovery call was refused by policy
    QString adapterPath_;

    bool scanning_ = false;
    std::uint64_t scanGeneration_ = 0;
    Discovery discovery_ = Discovery::off;
    std::uint64_t discoveryGeneration_ = 0;  // tells answers from before a reset
    QVariantMap filterSent_;                 // the discovery filter bluetoothd has
    bool syncDue_ = false;
    Timer retry_;
    double temporaryTimeout_;
    Timer burst_;
    bool burstPaused_ = false;
    // Devices whose Disconnect (ours) bluetoothd has not finished; they are not connected again
    // until it has.
    std::set<QString> disconnecting_;
    // Devices bonded over BR/EDR only whose Connect went over BR/EDR: connected over LE only while
    // their classic link is up.
    std::set<QString> classicBearer_;
    std::vector<QString> scanServices_;  // lower-case
    bool allowDuplicates_ = false;
    std::set<QString> reported_;

    std::map<QString, std::shared_ptr<BlueZPeripheral>> handles_;  // by device path
    std::vector<std::weak_ptr<BlueZPeripheral>> issued_;
    Lifetime lifetime_;
};

}  // namespace orvo::desktop
