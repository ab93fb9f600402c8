#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/BluetoothCentral.h"

class QDBusServiceWatcher;

namespace orvo::desktop {

// Names of BlueZ's D-Bus API (doc/*-api.txt of BlueZ).
namespace bluez {
inline const QString service = QStringLiteral("org.bluez");
inline const QString adapterInterface = QStringLiteral("org.bluez.Adapter1");
inline const QString deviceInterface = QStringLiteral("org.bluez.Device1");
inline const QString gattServiceInterface = QStringLiteral("org.bluez.GattService1");
inline const QString gattCharacteristicInterface = QStringLiteral("org.bluez.GattCharacteristic1");
inline const QString gattManagerInterface = QStringLiteral("org.bluez.GattManager1");
inline const QString advertisingManagerInterface = QStringLiteral("org.bluez.LEAdvertisingManager1");
inline const QString advertisementInterface = QStringLiteral("org.bluez.LEAdvertisement1");
inline const QString profileManagerInterface = QStringLiteral("org.bluez.ProfileManager1");
inline const QString profileInterface = QStringLiteral("org.bluez.Profile1");
inline const QString profileManagerPath = QStringLiteral("/org/bluez");
inline const QString objectManagerInterface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
}  // namespace bluez

// The interfaces of one object and their properties, as the bus sent them.
using BlueZInterfaces = QMap<QString, QVariantMap>;

// Typed reads of a property. A property of another type than BlueZ documents reads as absent, so
// bad input from the bus is treated like a property the daemon did not send.
std::optional<bool> boolProperty(const QVariantMap& properties, const QString& name);
std::optional<QString> stringProperty(const QVariantMap& properties, const QString& name);
std::optional<QString> objectPathProperty(const QVariantMap& properties, const QString& name);
std::optional<QStringList> stringListProperty(const QVariantMap& properties, const QString& name);
std::optional<QByteArray> bytesProperty(const QVariantMap& properties, const QString& name);

// A D-Bus error reply as the platform words it for the user: "message (org.bluez.Error.Name)".
BluetoothError bluetoothError(const QDBusMessage& reply);
// Whether an error reply is a policy refusal: the bus's AccessDenied or BlueZ's NotPermitted.
bool isRefusal(const QDBusMessage& reply);

// The identifier a peripheral gets on this machine, from its Bluetooth address: a name-based
// UUID, canonical upper-case text. The same address gives the same identifier in every run and
// after bluetoothd restarts; a device that changes its address is another peripheral.
std::string peripheralIdentifier(const QString& address);

// Sends a method call and hands its reply (or error reply) to `done` on a later turn of the event
// loop, never inside this call. Nothing is ever waited for: bluetoothd calls back into this process
// before it answers some calls. `done` is dropped when `context` is destroyed first.
void callAsync(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
               std::function<void(const QDBusMessage& reply)> done, int timeoutMs = 25000);

// Keeps a copy of bluetoothd's object tree (its object manager at "/"): every object with its
// interfaces and properties, kept current by InterfacesAdded, InterfacesRemoved and
// PropertiesChanged, and emptied when bluetoothd leaves the bus. When it comes back the tree is
// read again. Signals that do not have the documented signature are ignored; so is a tree whose
// reply is of the wrong shape (the daemon then counts as absent). Everything happens on the thread
// of the event loop; callbacks run from the bus's signals and replies, never from start().
class BlueZObjectTracker : public QObject {
    Q_OBJECT
public:
    enum class Status : std::uint8_t {
        idle,     // not started
        loading,  // the tree was asked for
        absent,   // no bluetoothd on the bus, or it answered nonsense
        refused,  // the bus's policy does not let this process talk to bluetoothd
        ready,    // the tree is known
    };

    explicit BlueZObjectTracker(QDBusConnection bus, QObject* parent = nullptr);
    ~BlueZObjectTracker() override;

    // Starts watching; a second call does nothing.
    void start();
    Status status() const { return status_; }
    const QDBusConnection& bus() const { return bus_; }

    const std::map<QString, BlueZInterfaces>& objects() const { return objects_; }
    // The properties of one interface of an object; nullptr when there is no such object or
    // interface.
    const QVariantMap* find(const QString& path, const QString& interface) const;

    // The tree was (re)loaded, or emptied because bluetoothd went away or refused us.
    std::function<void()> onReset;
    std::function<void(const QString& path, const QString& interface)> onInterfaceAdded;
    // After the interface was taken out of the tree.
    std::function<void(const QString& path, const QString& interface)> onInterfaceRemoved;
    // After the change was applied; `changed` holds only the names sent, `invalidated` those dropped.
    std::function<void(const QString& path, const QString& interface, const QStringList& changed,
                       const QStringList& invalidated)>
        onPropertiesChanged;

private Q_SLOTS:
    void interfacesAdded(const QDBusMessage& message);
    void interfacesRemoved(const QDBusMessage& message);
    void propertiesChanged(const QDBusMessage& message);
    void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    // Follows the bluetoothd with this unique name: its signals, then its tree.
    void attach(const QString& owner);
    void detach();
    void load();
    void reset(Status status);

    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
    QString owner_;  // bluetoothd's unique name; empty when none
    Status status_ = Status::idle;
    std::uint64_t generation_ = 0;  // tells replies of an earlier load from the current one
    std::map<QString, BlueZInterfaces> objects_;
};

// The adapter a backend uses, and the Bluetooth state it gives: no bluetoothd or no adapter is
// unsupported, a policy refusal unauthorized, and otherwise the adapter's Powered property. The
// adapter kept is the one already in use while it exists, else the first by path (hci0 before hci1).
struct BlueZAdapterChoice {
    QString path;  // empty: none
    BluetoothState state = BluetoothState::unknown;
};
BlueZAdapterChoice chooseAdapter(const BlueZObjectTracker& tracker, const QString& current);

}  // namespace orvo::desktop
