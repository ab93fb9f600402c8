#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ClassicBluetooth.h"
#include "platform/RunLoop.h"

class QDBusMessage;
class QDBusVirtualObject;
class QSocketNotifier;

namespace orvo::desktop {

class BlueZClassicBluetooth;
class BlueZObjectTracker;

// Codes of the failures this backend reports as a BluetoothStatus (logs show them in hexadecimal).
// BlueZ answers with error names, not numbers; each name it documents for ConnectProfile and
// RegisterProfile has a code of its own, anything else is `failed`.
namespace blueZStatus {
inline constexpr BluetoothStatus failed = 0x0B1E0001;            // org.bluez.Error.Failed, or unnamed
inline constexpr BluetoothStatus notReady = 0x0B1E0002;          // adapter off
inline constexpr BluetoothStatus inProgress = 0x0B1E0003;        // a connection of the profile runs
inline constexpr BluetoothStatus invalidArguments = 0x0B1E0004;  // BlueZ rejected the UUID or options
inline constexpr BluetoothStatus notAvailable = 0x0B1E0005;      // the device has no such profile
inline constexpr BluetoothStatus alreadyConnected = 0x0B1E0006;  // someone else holds the profile
inline constexpr BluetoothStatus doesNotExist = 0x0B1E0007;      // the device object is gone
inline constexpr BluetoothStatus noReply = 0x0B1E0008;           // bluetoothd did not answer
inline constexpr BluetoothStatus unknownChannel = 0x0B1E0009;    // a channel id this backend never gave
inline constexpr BluetoothStatus notOpen = 0x0B1E000A;           // writing to a channel that is not open
inline constexpr BluetoothStatus bufferFull = 0x0B1E000B;        // the socket took none or part of it
inline constexpr BluetoothStatus writeFailed = 0x0B1E000C;       // the socket refused the write
// The code of a D-Bus error reply.
BluetoothStatus statusOf(const QDBusMessage& reply);
}  // namespace blueZStatus

// An RFCOMM connection that bluetoothd made for one of our profiles and handed to us as a socket.
// Reads are driven by a QSocketNotifier; writes never block: what the socket buffer cannot take at
// once is an error result. The connection closes, once, on end-of-file, a read error, bluetoothd's
// RequestDisconnection, the device going away or closeChannel(); every outcome and close reaches the
// delegate on a later turn of the run loop.
class BlueZRfcommChannel : public RfcommChannel, public std::enable_shared_from_this<BlueZRfcommChannel> {
public:
    enum class State : std::uint8_t { opening, open, closed };

    BlueZRfcommChannel(BlueZClassicBluetooth& owner, QString devicePath, QString uuid, std::uint8_t channelID,
                       RfcommChannelDelegate* delegate);
    ~BlueZRfcommChannel() override;

    std::uint8_t channelID() const override { return channelID_; }
    // The service UUID: BlueZ never tells the RFCOMM channel number.
    std::string name() const override { return uuid_.toStdString(); }
    bool isOpen() const override { return state_ == State::open; }
    void setDelegate(RfcommChannelDelegate* delegate) override { delegate_ = delegate; }
    BluetoothStatus writeSync(ByteView data) override;
    BluetoothStatus closeChannel() override;

    State state() const { return state_; }
    const QString& devicePath() const { return devicePath_; }
    const QString& uuid() const { return uuid_; }

private:
    friend class BlueZClassicBluetooth;

    // The socket arrived: takes it over (the caller's copy stays the caller's).
    void adopt(int fd);
    // The opening failed (only while opening; later answers are ignored).
    void fail(BluetoothStatus status);
    // Ends the connection from our side or the peer's; the close is reported once.
    void end();
    void readable();
    void releaseSocket();
    void deliverOpenComplete(BluetoothStatus status);
    void deliverClosed();

    BlueZClassicBluetooth* owner_;  // null once the backend is gone
    QString devicePath_;
    QString uuid_;
    std::uint8_t channelID_;
    RfcommChannelDelegate* delegate_;
    State state_ = State::opening;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool closeReported_ = false;
};

// A paired device: one org.bluez.Device1 object of the adapter in use.
//
// SDP as BlueZ offers it: bluetoothd runs the service search itself (when the device is paired
// and whenever it connects) and publishes the service class UUIDs it found as the device's `UUIDs`
// property; the RFCOMM channel numbers in those records never leave bluetoothd. So:
//   - serviceRecord(uuid) finds a record when `UUIDs` lists the UUID. Its channel id is not an
//     RFCOMM channel number but this backend's own number for the service (the same UUID always
//     gets the same number, 1, 2, ... in order of first use), which openRFCOMMChannelAsync takes
//     back; the channel's name() is the UUID.
//   - performSDPQuery() reads the device's properties again from bluetoothd; a fresh search of the
//     device happens when it next connects, and its result arrives as a change of `UUIDs`.
//   - openRFCOMMChannelAsync registers one client-role profile for the service's UUID with
//     ProfileManager1 (once; a second service is a second profile) and asks Device1.ConnectProfile.
//     bluetoothd connects to the channel its SDP record names and calls our Profile1.NewConnection
//     with the socket before it answers ConnectProfile; an error answer without a socket fails the
//     opening.
// A device handle does not outlive the backend that gave it.
class BlueZClassicDevice : public ClassicBluetoothDevice {
public:
    BlueZClassicDevice(BlueZClassicBluetooth& owner, QString path) : owner_(owner), path_(std::move(path)) {}

    std::optional<std::string> name() const override;
    std::optional<SdpServiceRecord> serviceRecord(const BluetoothUUID& uuid) const override;
    BluetoothStatus performSDPQuery() override;
    OpenResult openRFCOMMChannelAsync(std::uint8_t channelID, RfcommChannelDelegate* delegate) override;

    const QString& path() const { return path_; }

private:
    friend class BlueZClassicBluetooth;
    BlueZClassicBluetooth& owner_;
    QString path_;
    QStringList readUUIDs_;  // from the last performSDPQuery's answer
};

// Classic Bluetooth on BlueZ's D-Bus API: the paired devices of the first adapter, and RFCOMM
// connections through our own Profile1 objects. bluetoothd's object tree is read on first use and
// kept current, so the paired list follows devices that appear, go or change; while it is being
// read the availability is unknown. No bluetoothd, or none with an adapter, is absent.
class BlueZClassicBluetooth : public QObject, public ClassicBluetooth {
    Q_OBJECT
public:
    BlueZClassicBluetooth(QDBusConnection bus, RunLoop& runLoop);
    // Closes every connection without reporting it.
    ~BlueZClassicBluetooth() override;

    ClassicBluetoothAvailability availability() const override;
    // Devices with Paired true, in the order of their object paths.
    std::vector<std::shared_ptr<ClassicBluetoothDevice>> pairedDevices() const override;

    // Where our profile objects live on the bus.
    const QString& profileRoot() const { return root_; }

private:
    friend class BlueZClassicDevice;
    friend class BlueZRfcommChannel;
    friend class BlueZProfileObjects;

    struct Profile {
        QString uuid;
        QString path;
        enum class Registration : std::uint8_t { none, pending, done } registration = Registration::none;
        // Connections waiting for the registration's answer.
        std::vector<std::weak_ptr<BlueZRfcommChannel>> waiting;
    };

    void start() const;
    QString adapterPath() const;
    // The number of a service, given on first use.
    std::uint8_t channelIDFor(const QString& uuid);
    Profile* profileFor(std::uint8_t channelID);
    Profile* profileAt(const QString& path);
    ClassicBluetoothDevice::OpenResult open(const QString& devicePath, std::uint8_t channelID,
                                            RfcommChannelDelegate* delegate);
    void registerProfile(Profile& profile);
    void connectProfile(const std::shared_ptr<BlueZRfcommChannel>& channel);
    bool handleMessage(const QDBusMessage& message);
    void newConnection(const QDBusMessage& message, Profile& profile);
    void requestDisconnection(const QDBusMessage& message, Profile& profile);
    // bluetoothd went, came back or lost its adapter: registrations are void and openings fail.
    void reset();
    void deviceGone(const QString& path);
    void post(const std::shared_ptr<BlueZRfcommChannel>& channel,
              std::function<void(BlueZRfcommChannel&)> step);

    QDBusConnection bus_;
    RunLoop& runLoop_;
    BlueZObjectTracker* tracker_;
    std::unique_ptr<QDBusVirtualObject> exported_;
    bool exportedRegistered_ = false;
    QString root_;
    std::vector<Profile> profiles_;  // index + 1 is the channel id
    mutable std::map<QString, std::shared_ptr<BlueZClassicDevice>> devices_;
    std::vector<std::weak_ptr<BlueZRfcommChannel>> channels_;
};

}  // namespace orvo::desktop
