#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/BluetoothPeripheralManager.h"
#include "platform/RunLoop.h"

namespace orvo::desktop {

class BlueZObjectTracker;
class BlueZExportedObjects;

// The peripheral role on BlueZ's D-Bus API: this process exports its own GATT objects and an
// advertisement object, and registers them with the adapter's GattManager1 and
// LEAdvertisingManager1.
//
// Contract, beyond BluetoothPeripheralManager's:
// - Threads: everything on the thread of the Qt event loop that runs the RunLoop. Every bus call
//   is asynchronous. That is required, not only polite: bluetoothd reads the exported objects
//   (GetManagedObjects, GetAll) before it answers RegisterApplication or RegisterAdvertisement, so
//   a blocking call would deadlock. Answers come from the replies, or are posted to the run loop.
// - Nothing happens on the bus until a delegate is set. State: as BlueZCentral's (no bluetoothd
//   or no adapter is unsupported, the adapter's Powered property otherwise).
// - add(): each service is an application of its own (an object manager with the service and its
//   characteristics, with the properties' flags: read, write-without-response, notify) registered
//   with RegisterApplication; its answer is peripheralManagerDidAdd. removeAllServices()
//   unregisters them. Leaving poweredOn drops the services and the advertisement (they are
//   unregistered if the adapter is still there), as the platform does.
// - startAdvertising(): an advertisement object of type "peripheral" with the service UUIDs and
//   the local name, registered with RegisterAdvertisement; its answer is
//   peripheralManagerDidStartAdvertising. A new one replaces the one running.
// - Requests from centrals arrive as method calls on the exported characteristics. A read of a
//   characteristic with a value is answered with it; otherwise it goes to the delegate and is
//   answered by respond() (a read never answered is left to bluetoothd's own timeout). Every
//   WriteValue is answered at once with success (or an error when the characteristic does not
//   allow writes or the value is not a byte array) and then handed to the delegate, so respond()
//   for a write does nothing. The "device" option names the central; its identifier is made from
//   the device's address as BlueZCentral's identifiers are.
// - Subscriptions: bluetoothd calls StartNotify for every central that subscribes and StopNotify
//   once none is subscribed, and names no central; a bonded central that disconnects stays
//   subscribed in bluetoothd (no StopNotify). So the delegate hears one subscription (with an
//   empty central) while anyone is subscribed and one of the centrals connected at StartNotify
//   (or that used the service since) is connected, and one unsubscription when that ends.
// - Calls sent without expecting a reply (write commands, StartNotify, StopNotify, Release) get
//   none.
// - There is no connection-latency request in BlueZ's API: setDesiredConnectionLatency does
//   nothing.
// - Bad input: calls with the wrong signature are answered with InvalidArgs, calls to unknown
//   paths with UnknownObject; nothing reaches the delegate then.
class BlueZPeripheralManager : public QObject, public BluetoothPeripheralManager {
    Q_OBJECT
public:
    BlueZPeripheralManager(QDBusConnection bus, RunLoop& runLoop);
    ~BlueZPeripheralManager() override;
    BlueZPeripheralManager(const BlueZPeripheralManager&) = delete;
    BlueZPeripheralManager& operator=(const BlueZPeripheralManager&) = delete;

    BluetoothState state() const override { return state_; }
    void setDelegate(BluetoothPeripheralManagerDelegate* delegate) override;
    void removeAllServices() override;
    void add(const PeripheralService& service) override;
    void startAdvertising(const PeripheralAdvertisement& advertisement) override;
    void respond(const PeripheralRequest& request, PeripheralRequestResult result) override;
    void setDesiredConnectionLatency(PeripheralConnectionLatency latency,
                                     const std::string& central) override;

    // Where this manager's objects live on the bus.
    const QString& objectRoot() const { return root_; }

    // Called by the exported objects for each message to them; true when answered or kept.
    bool handleMessage(const QDBusMessage& message);

private:
    struct Characteristic {
        QString path;
        PeripheralCharacteristic definition;
        bool subscribed = false;        // StartNotify came, and no StopNotify since
        std::set<QString> subscribers;  // device paths the subscription is credited to
        bool reported = false;          // what the delegate was told
    };
    struct Application {
        QString path;
        QString servicePath;
        PeripheralService service;
        std::vector<Characteristic> characteristics;
        bool registered = false;
    };
    struct Advertisement {
        QString path;
        PeripheralAdvertisement definition;
    };

    void updateState();
    // Drops every service and the advertisement; unregisters them when `unregister`.
    void dropAll(bool unregister);
    void later(std::function<void(BluetoothPeripheralManagerDelegate&)> fn);

    Characteristic* characteristicAt(const QString& path, Application** application = nullptr);
    std::string centralOf(const QVariantMap& options) const;
    QVariantMap serviceProperties(const Application& application) const;
    QVariantMap characteristicProperties(const Application& application,
                                         const Characteristic& characteristic) const;
    QVariantMap advertisementProperties(const Advertisement& advertisement) const;
    bool answerProperties(const QDBusMessage& message);
    // Sends the reply unless the call was sent without expecting one.
    void answer(const QDBusMessage& call, const QDBusMessage& reply);
    std::set<QString> connectedDevices() const;
    // A central named by a request's "device" option holds the application's subscriptions.
    void noteCentral(Application& application, const QVariantMap& options);
    // Tells the delegate which subscriptions started or ended.
    void updateSubscriptions();
    bool answerCharacteristic(const QDBusMessage& message);

    QDBusConnection bus_;
    RunLoop& runLoop_;
    BlueZObjectTracker* tracker_;
    std::unique_ptr<BlueZExportedObjects> exported_;
    QString root_;
    bool exportedRegistered_ = false;
    BluetoothPeripheralManagerDelegate* delegate_ = nullptr;
    BluetoothState state_ = BluetoothState::unknown;
    bool stateReportDue_ = false;
    QString adapterPath_;
    std::vector<Application> applications_;
    std::optional<Advertisement> advertisement_;
    std::uint64_t nextObject_ = 0;
    std::uint64_t nextRequest_ = 1;
    std::map<std::uint64_t, QDBusMessage> pendingReads_;
    Lifetime lifetime_;
};

}  // namespace orvo::desktop
