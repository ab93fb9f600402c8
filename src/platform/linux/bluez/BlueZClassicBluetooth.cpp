/*
 * Opens RFCOMM channels to paired Bluetooth Classic devices through bluetoothd's profile API and
 * carries their bytes over the sockets it hands over. A device handle turns a service UUID into a
 * channel number, and opening that number registers the UUID's profile if needed, then asks
 * bluetoothd for ConnectProfile. The socket comes back as a NewConnection call to the exported
 * profile object, which gives it to the opening channel for that device and UUID. What is known of
 * adapters and devices is read from the object tracker, whose events also end channels. The
 * backend holds channels weakly, so a caller must keep the one it was given.
 */
#include "platform/linux/bluez/BlueZClassicBluetooth.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/linux/bluez/BlueZBus.h"

namespace orvo::desktop {

// Hands every message to our profile objects' paths to the backend.
class BlueZProfileObjects : public QDBusVirtualObject {
public:
    explicit BlueZProfileObjects(BlueZClassicBluetooth& owner) : owner_(owner) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        return owner_.handleMessage(message);
    }

private:
    BlueZClassicBluetooth& owner_;
};

namespace {

// The error bluetoothd gets when one of its profile calls is turned down.
const QString rejected = QStringLiteral("org.bluez.Error.Rejected");
// Bytes read from the socket in one turn of the loop at most, so a flood cannot starve the rest.
constexpr std::size_t readBudget = 64 * 1024;

// Writes the 16 bytes in order as lower-case hex, with a dash before bytes 4, 6, 8 and 10, which
// gives the usual 8-4-4-4-12 form; a byte 0xA5 becomes "a5". Profiles are matched by comparing
// this text exactly, so the case matters.
QString uuidText(const BluetoothUUID& uuid) {
    static const char digits[] = "0123456789abcdef";
    QString text;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += QChar(digits[uuid[i] >> 4]);
        text += QChar(digits[uuid[i] & 0x0F]);
    }
    return text;
}

}  // namespace

// Meant for error replies. A name outside the table, or an empty one, gives `failed`, so a normal
// reply passed here would look like a failure too. The three noReply entries at the end cover a
// bluetoothd or a bus that cannot answer.
BluetoothStatus blueZStatus::statusOf(const QDBusMessage& reply) {
    static const std::map<QString, BluetoothStatus> codes = {
        {QStringLiteral("org.bluez.Error.Failed"), failed},
        {QStringLiteral("org.bluez.Error.NotReady"), notReady},
        {QStringLiteral("org.bluez.Error.InProgress"), inProgress},
        {QStringLiteral("org.bluez.Error.InvalidArguments"), invalidArguments},
        {QStringLiteral("org.bluez.Error.NotAvailable"), notAvailable},
        {QStringLiteral("org.bluez.Error.AlreadyConnected"), alreadyConnected},
        {QStringLiteral("org.bluez.Error.DoesNotExist"), doesNotExist},
        {QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"), doesNotExist},
        {QStringLiteral("org.freedesktop.DBus.Error.NoReply"), noReply},
        {QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"), noReply},
        {QStringLiteral("org.freedesktop.DBus.Error.Disconnected"), noReply},
    };
    auto found = codes.find(reply.errorName());
    return found == codes.end() ? failed : found->second;
}

// MARK: - Channel

BlueZRfcommChannel::BlueZRfcommChannel(BlueZClassicBluetooth& owner, QString devicePath, QString uuid,
                                       std::uint8_t channelID, RfcommChannelDelegate* delegate)
    : owner_(&owner),
      devicePath_(std::move(devicePath)),
      uuid_(std::move(uuid)),
      channelID_(channelID),
      delegate_(delegate) {}

BlueZRfcommChannel::~BlueZRfcommChannel() {
    releaseSocket();
}

// Sends without ever blocking the event loop. MSG_NOSIGNAL turns a write to a closed peer into an
// error instead of a SIGPIPE that could end the process. A failed write leaves the channel's state
// alone: the end of the connection is noticed in readable().
BluetoothStatus BlueZRfcommChannel::writeSync(ByteView data) {
    if (state_ != State::open) return blueZStatus::notOpen;
    if (data.empty()) return bluetoothSuccess;
    ssize_t written;
    do {
        written = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(data.size())) return bluetoothSuccess;
    // A peer that stopped reading fills the buffer: the write fails rather than waits.
    if (written >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return blueZStatus::bufferFull;
    return blueZStatus::writeFailed;
}

// Also gives up a channel that is still opening. Its state is then closed, so newConnection() no
// longer finds it and turns down a socket that arrives late.
BluetoothStatus BlueZRfcommChannel::closeChannel() {
    if (state_ == State::closed) return blueZStatus::notOpen;
    end();
    return bluetoothSuccess;
}

// Takes ownership of `fd`, which releaseSocket() closes later. The descriptor is made non-blocking
// because readable() reads until nothing is left, and a blocking read would then stop the event
// loop.
void BlueZRfcommChannel::adopt(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    state_ = State::open;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The notifier is deleted later than the channel lets go of it and so may outlive the channel;
    // hence the weak reference here. With the notifier as context object, the connection goes when
    // it does.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [weak = weak_from_this()] {
                         if (auto self = weak.lock()) self->readable();
                     });
    if (owner_)
        owner_->post(shared_from_this(),
                     [](BlueZRfcommChannel& c) { c.deliverOpenComplete(bluetoothSuccess); });
}

// Ends an opening that got no socket; in the other states it does nothing. Callers can therefore
// pass it late errors and run it over a whole list of channels without harming open ones.
void BlueZRfcommChannel::fail(BluetoothStatus status) {
    if (state_ != State::opening) return;
    state_ = State::closed;
    closeReported_ = true;  // a channel that never opened does not close
    if (owner_)
        owner_->post(shared_from_this(), [status](BlueZRfcommChannel& c) { c.deliverOpenComplete(status); });
}

// Ends an open or opening channel once; later calls return at the first line. The socket goes at
// once, while the delegate hears of it on a later turn of the run loop.
void BlueZRfcommChannel::end() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    releaseSocket();
    if (owner_) owner_->post(shared_from_this(), [](BlueZRfcommChannel& c) { c.deliverClosed(); });
}

// May be called repeatedly, for example by end() and then by the destructor: the released
// notifier_ is null and fd_ is -1 by then. The notifier is disabled before the descriptor is
// closed, because the system can give the same number to another file right away.
void BlueZRfcommChannel::releaseSocket() {
    if (notifier_) {
        // We may be inside its signal (a delegate closing from its data callback): deleted later.
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();
    }
    if (fd_ < 0) return;
    // Shut down, not only closed: bluetoothd may hold a copy of the socket, and the link must end.
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

void BlueZRfcommChannel::readable() {
    // The delegate may drop its last reference to us while it handles the bytes.
    auto self = shared_from_this();
    std::uint8_t buffer[4096];
    std::size_t total = 0;
    // The state is checked again on each pass because the delegate may close the channel from its
    // data callback, after which fd_ is -1. With full 4096-byte reads the budget ends the loop
    // after 16 of them; bytes still waiting make the notifier fire again on the next turn.
    while (state_ == State::open && total < readBudget) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            // The view points into the stack buffer that the next read overwrites, so a delegate
            // must copy what it wants to keep.
            if (delegate_) delegate_->rfcommChannelData(*this, ByteView(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of file: the buds (or bluetoothd) closed the connection; or the socket failed.
        end();
        return;
    }
}

void BlueZRfcommChannel::deliverOpenComplete(BluetoothStatus status) {
    if (delegate_) delegate_->rfcommChannelOpenComplete(*this, status);
}

// closeReported_ keeps this to one report, and to none for a channel whose opening failed, since
// fail() sets it beforehand.
void BlueZRfcommChannel::deliverClosed() {
    if (closeReported_) return;
    closeReported_ = true;
    if (delegate_) delegate_->rfcommChannelClosed(*this);
}

// MARK: - Device

std::optional<std::string> BlueZClassicDevice::name() const {
    const QVariantMap* device = owner_.tracker_->find(path_, bluez::deviceInterface);
    if (!device) return std::nullopt;
    // The name the device gave when it was paired; the alias only where there is none.
    auto name = stringProperty(*device, QStringLiteral("Name"));
    if (!name) name = stringProperty(*device, QStringLiteral("Alias"));
    if (!name) return std::nullopt;
    return name->toStdString();
}

// A record is given only for a UUID the device lists, either in the tracker's current properties
// or in the answer to the last performSDPQuery(). The channel number in it is not the device's
// RFCOMM channel but this backend's own number for the UUID, which open() maps back to a profile.
// The record has no channel number when channelIDFor() has none left.
std::optional<SdpServiceRecord> BlueZClassicDevice::serviceRecord(const BluetoothUUID& uuid) const {
    const QVariantMap* device = owner_.tracker_->find(path_, bluez::deviceInterface);
    if (!device) return std::nullopt;
    const QString wanted = uuidText(uuid);
    QStringList known = stringListProperty(*device, QStringLiteral("UUIDs")).value_or(QStringList());
    known += readUUIDs_;
    const bool listed = std::any_of(known.begin(), known.end(),
                                    [&](const QString& each) { return each.toLower() == wanted; });
    if (!listed) return std::nullopt;
    SdpServiceRecord record;
    const std::uint8_t id = owner_.channelIDFor(wanted);
    if (id != 0) record.rfcommChannelID = id;
    return record;
}

// Asks bluetoothd for the device's current properties and does not query the device itself.
// Success means only that the call was sent: the UUIDs show up in serviceRecord() once the reply
// is in. An error or a reply of another signature keeps the earlier list, whereas a valid reply
// without UUIDs empties it.
BluetoothStatus BlueZClassicDevice::performSDPQuery() {
    if (!owner_.bus_.isConnected()) return blueZStatus::noReply;
    auto call = QDBusMessage::createMethodCall(bluez::service, path_, bluez::propertiesInterface,
                                               QStringLiteral("GetAll"));
    call << bluez::deviceInterface;
    BlueZClassicBluetooth* owner = &owner_;
    callAsync(owner_.bus_, call, owner, [owner, path = path_](const QDBusMessage& reply) {
        // The device is looked up again by path, since its handle may have been erased from
        // devices_ while the call was under way.
        auto device = owner->devices_.find(path);
        if (device == owner->devices_.end() || reply.type() != QDBusMessage::ReplyMessage ||
            reply.signature() != QLatin1String("a{sv}"))
            return;
        const auto properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
        device->second->readUUIDs_ =
            stringListProperty(properties, QStringLiteral("UUIDs")).value_or(QStringList());
    });
    return bluetoothSuccess;
}

ClassicBluetoothDevice::OpenResult BlueZClassicDevice::openRFCOMMChannelAsync(
    std::uint8_t channelID, RfcommChannelDelegate* delegate) {
    return owner_.open(path_, channelID, delegate);
}

// MARK: - Backend

BlueZClassicBluetooth::BlueZClassicBluetooth(QDBusConnection bus, RunLoop& runLoop)
    : bus_(std::move(bus)),
      runLoop_(runLoop),
      tracker_(new BlueZObjectTracker(bus_, this)),
      exported_(std::make_unique<BlueZProfileObjects>(*this)) {
    // Each backend in the process gets its own object root, "/app/orvo/classic0", then
    // "/app/orvo/classic1", so that two on one bus connection do not claim the same paths.
    static std::atomic<int> instances{0};
    root_ = QStringLiteral("/app/orvo/classic%1").arg(instances++);
    tracker_->onReset = [this] { reset(); };
    tracker_->onInterfaceRemoved = [this](const QString& path, const QString& interface) {
        if (interface == bluez::deviceInterface) deviceGone(path);
        if (interface == bluez::adapterInterface) reset();
    };
    tracker_->onPropertiesChanged = [this](const QString& path, const QString& interface,
                                           const QStringList& changed, const QStringList& invalidated) {
        // Unpairing ends what we had with the device.
        if (interface != bluez::deviceInterface) return;
        if (!changed.contains(QStringLiteral("Paired")) && !invalidated.contains(QStringLiteral("Paired")))
            return;
        const QVariantMap* device = tracker_->find(path, bluez::deviceInterface);
        // A Paired property that is missing or invalidated counts as not paired. The device object
        // usually still exists here, in which case deviceGone() ends the channels but keeps the
        // handle.
        if (!device || !boolProperty(*device, QStringLiteral("Paired")).value_or(false)) deviceGone(path);
    };
}

// Channels may be held by others and live on. They are cut off from the backend and closed
// directly rather than through end(), which would post a callback. The object tree is unregistered
// here because exported_, which serves it, is destroyed right after.
BlueZClassicBluetooth::~BlueZClassicBluetooth() {
    for (auto& weak : channels_) {
        if (auto channel = weak.lock()) {
            channel->owner_ = nullptr;
            channel->state_ = BlueZRfcommChannel::State::closed;
            channel->releaseSocket();
        }
    }
    if (exportedRegistered_) bus_.unregisterObject(root_, QDBusConnection::UnregisterTree);
}

void BlueZClassicBluetooth::start() const {
    tracker_->start();
}

QString BlueZClassicBluetooth::adapterPath() const {
    return chooseAdapter(*tracker_, QString()).path;
}

// Asking starts the tracker, so the first answer may be `unknown` until the object tree has been
// read. A refused tree counts as absent, as does a readable one without an adapter.
ClassicBluetoothAvailability BlueZClassicBluetooth::availability() const {
    start();
    switch (tracker_->status()) {
        case BlueZObjectTracker::Status::idle:
        case BlueZObjectTracker::Status::loading: return ClassicBluetoothAvailability::unknown;
        case BlueZObjectTracker::Status::absent:
        case BlueZObjectTracker::Status::refused: return ClassicBluetoothAvailability::absent;
        case BlueZObjectTracker::Status::ready: break;
    }
    return adapterPath().isEmpty() ? ClassicBluetoothAvailability::absent
                                   : ClassicBluetoothAvailability::present;
}

// Lists the paired devices of the chosen adapter only. Handles are kept in devices_ by path, so
// repeated calls return the same object for a device, along with the UUIDs its last query stored.
std::vector<std::shared_ptr<ClassicBluetoothDevice>> BlueZClassicBluetooth::pairedDevices() const {
    start();
    std::vector<std::shared_ptr<ClassicBluetoothDevice>> result;
    const QString adapter = adapterPath();
    if (adapter.isEmpty()) return result;
    for (const auto& [path, interfaces] : tracker_->objects()) {
        auto device = interfaces.constFind(bluez::deviceInterface);
        if (device == interfaces.constEnd()) continue;
        if (objectPathProperty(*device, QStringLiteral("Adapter")) != adapter) continue;
        if (!boolProperty(*device, QStringLiteral("Paired")).value_or(false)) continue;
        auto& handle = devices_[path];
        if (!handle)
            handle = std::make_shared<BlueZClassicDevice>(const_cast<BlueZClassicBluetooth&>(*this), path);
        result.push_back(handle);
    }
    return result;
}

// Finds or creates the profile for a UUID and returns its position plus one; 0 means none is left.
// The first UUID gets 1 and the path root_ + "/profile1", the second gets 2. Entries are never
// removed, not even by reset(), because numbers handed out in service records and paths given to
// bluetoothd depend on their positions. `uuid` has to be in the form uuidText() writes.
std::uint8_t BlueZClassicBluetooth::channelIDFor(const QString& uuid) {
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        if (profiles_[i].uuid == uuid) return static_cast<std::uint8_t>(i + 1);
    }
    if (profiles_.size() >= 255) return 0;
    Profile profile;
    profile.uuid = uuid;
    profile.path = root_ + QStringLiteral("/profile%1").arg(profiles_.size() + 1);
    profiles_.push_back(std::move(profile));
    return static_cast<std::uint8_t>(profiles_.size());
}

BlueZClassicBluetooth::Profile* BlueZClassicBluetooth::profileFor(std::uint8_t channelID) {
    if (channelID == 0 || channelID > profiles_.size()) return nullptr;
    return &profiles_[channelID - 1];
}

BlueZClassicBluetooth::Profile* BlueZClassicBluetooth::profileAt(const QString& path) {
    for (Profile& profile : profiles_) {
        if (profile.path == path) return &profile;
    }
    return nullptr;
}

// Success here means that the opening has begun; its outcome reaches the delegate through
// rfcommChannelOpenComplete. An error returned directly comes with no channel and no callback.
ClassicBluetoothDevice::OpenResult BlueZClassicBluetooth::open(const QString& devicePath,
                                                               std::uint8_t channelID,
                                                               RfcommChannelDelegate* delegate) {
    Profile* profile = profileFor(channelID);
    if (!profile) return {blueZStatus::unknownChannel, nullptr};
    if (availability() != ClassicBluetoothAvailability::present) return {blueZStatus::notReady, nullptr};
    if (!tracker_->find(devicePath, bluez::deviceInterface)) return {blueZStatus::doesNotExist, nullptr};
    // The object tree is exported once, at the first opening, and before any RegisterProfile,
    // because bluetoothd will call NewConnection on a path below it.
    if (!exportedRegistered_)
        exportedRegistered_ = bus_.registerVirtualObject(root_, exported_.get(), QDBusConnection::SubPath);
    if (!exportedRegistered_) return {blueZStatus::failed, nullptr};

    std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
    auto channel =
        std::make_shared<BlueZRfcommChannel>(*this, devicePath, profile->uuid, channelID, delegate);
    channels_.push_back(channel);
    // A profile is registered once and shared by its channels. Channels that arrive before the
    // registration is answered wait in the profile, and the reply connects or fails them together.
    switch (profile->registration) {
        case Profile::Registration::done: connectProfile(channel); break;
        case Profile::Registration::pending: profile->waiting.push_back(channel); break;
        case Profile::Registration::none:
            profile->waiting.push_back(channel);
            registerProfile(*profile);
            break;
    }
    return {bluetoothSuccess, channel};
}

void BlueZClassicBluetooth::registerProfile(Profile& profile) {
    profile.registration = Profile::Registration::pending;
    auto call =
        QDBusMessage::createMethodCall(bluez::service, bluez::profileManagerPath,
                                       bluez::profileManagerInterface, QStringLiteral("RegisterProfile"));
    // We connect out to the buds (client role) and only when asked to, never when the device
    // connects by itself.
    const QVariantMap options{{QStringLiteral("Name"), QStringLiteral("Orvo buds pointer")},
                              {QStringLiteral("Role"), QStringLiteral("client")},
                              {QStringLiteral("AutoConnect"), false}};
    call << QVariant::fromValue(QDBusObjectPath(profile.path)) << profile.uuid << options;
    // The reply finds its profile by path, as profiles_ can grow in the meantime. If reset() ran
    // while the call was under way, the registration is no longer pending and the channels have
    // already been failed, so this answer is ignored.
    callAsync(bus_, call, this, [this, path = profile.path](const QDBusMessage& reply) {
        Profile* answered = profileAt(path);
        if (!answered || answered->registration != Profile::Registration::pending) return;
        auto waiting = std::exchange(answered->waiting, {});
        // AlreadyExists: bluetoothd still has our registration from before.
        const bool registered = reply.type() == QDBusMessage::ReplyMessage ||
                                reply.errorName() == QLatin1String("org.bluez.Error.AlreadyExists");
        answered->registration = registered ? Profile::Registration::done : Profile::Registration::none;
        for (auto& weak : waiting) {
            auto opening = weak.lock();
            // A waiting channel may have been dropped or closed by its owner; no connection is
            // made for it then.
            if (!opening || opening->state() != BlueZRfcommChannel::State::opening) continue;
            if (registered) {
                connectProfile(opening);
            } else {
                opening->fail(blueZStatus::statusOf(reply));
            }
        }
    });
}

// A good reply needs no action, since newConnection() has adopted the socket by then. An error
// that comes after the channel has opened or closed is ignored by fail().
void BlueZClassicBluetooth::connectProfile(const std::shared_ptr<BlueZRfcommChannel>& channel) {
    auto call = QDBusMessage::createMethodCall(bluez::service, channel->devicePath(), bluez::deviceInterface,
                                               QStringLiteral("ConnectProfile"));
    call << channel->uuid();
    // bluetoothd answers after our NewConnection has returned; an error answer means no socket came.
    callAsync(bus_, call, this,
              [weak = std::weak_ptr<BlueZRfcommChannel>(channel)](const QDBusMessage& reply) {
                  auto opening = weak.lock();
                  if (!opening || reply.type() == QDBusMessage::ReplyMessage) return;
                  opening->fail(blueZStatus::statusOf(reply));
              });
}

// Answers the calls bluetoothd makes on the profile objects. Returning true tells QtDBus that the
// message was dealt with, so every path that does so for a call has sent its own reply, except a
// Release that wants none.
bool BlueZClassicBluetooth::handleMessage(const QDBusMessage& message) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    Profile* profile = profileAt(message.path());
    if (profile && message.interface() == bluez::profileInterface) {
        if (message.member() == QLatin1String("NewConnection")) {
            newConnection(message, *profile);
            return true;
        }
        if (message.member() == QLatin1String("RequestDisconnection")) {
            requestDisconnection(message, *profile);
            return true;
        }
        if (message.member() == QLatin1String("Release")) {
            // bluetoothd dropped the profile by itself; the next opening registers it again.
            profile->registration = Profile::Registration::none;
            if (message.isReplyRequired()) bus_.send(message.createReply());
            return true;
        }
    }
    bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                       QStringLiteral("No such object or method here")));
    return true;
}

void BlueZClassicBluetooth::newConnection(const QDBusMessage& message, Profile& profile) {
    // The signature is an object path, a file descriptor and a dictionary of properties. Checking
    // it first guarantees that arguments 0 and 1 exist with the types read below; the dictionary
    // is not used.
    if (message.signature() != QLatin1String("oha{sv}")) {
        bus_.send(message.createErrorReply(rejected, QStringLiteral("Unexpected arguments")));
        return;
    }
    const QString device = message.arguments().at(0).value<QDBusObjectPath>().path();
    const auto descriptor = message.arguments().at(1).value<QDBusUnixFileDescriptor>();
    // Only a connection we are opening is taken: one we gave up on, or one the device opened by
    // itself, is turned down, and bluetoothd closes it.
    std::shared_ptr<BlueZRfcommChannel> channel;
    // channels_ is in order of opening, so if two channels wait for the same device and UUID, the
    // one opened first gets this socket.
    for (auto& weak : channels_) {
        auto candidate = weak.lock();
        if (candidate && candidate->state() == BlueZRfcommChannel::State::opening &&
            candidate->devicePath() == device && candidate->uuid() == profile.uuid) {
            channel = std::move(candidate);
            break;
        }
    }
    if (!channel || !descriptor.isValid()) {
        bus_.send(message.createErrorReply(rejected, QStringLiteral("No connection was asked for")));
        return;
    }
    // The descriptor in the message is closed along with its QDBusUnixFileDescriptor, so the
    // channel needs a copy of its own. F_DUPFD_CLOEXEC keeps the copy out of programs this process
    // starts, and the 3 keeps it off the numbers of the standard streams.
    const int fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        bus_.send(message.createErrorReply(rejected, QStringLiteral("The socket could not be taken")));
        channel->fail(blueZStatus::failed);
        return;
    }
    channel->adopt(fd);
    bus_.send(message.createReply());
}

void BlueZClassicBluetooth::requestDisconnection(const QDBusMessage& message, Profile& profile) {
    if (message.signature() != QLatin1String("o")) {
        bus_.send(message.createErrorReply(rejected, QStringLiteral("Unexpected arguments")));
        return;
    }
    const QString device = message.arguments().at(0).value<QDBusObjectPath>().path();
    // Ends every channel of this device and profile, including one still opening, before
    // bluetoothd gets its reply.
    for (auto& weak : channels_) {
        auto channel = weak.lock();
        if (channel && channel->devicePath() == device && channel->uuid() == profile.uuid) channel->end();
    }
    bus_.send(message.createReply());
}

// Runs when the tracker resets and when an adapter goes. Since fail() acts on opening channels
// only, open ones are left alone here and end when their socket does. Profiles keep their numbers
// and paths and are registered again at the next opening.
void BlueZClassicBluetooth::reset() {
    // A bluetoothd that went (or restarted) forgot our profiles; openings under way get no socket.
    for (Profile& profile : profiles_) {
        profile.registration = Profile::Registration::none;
        profile.waiting.clear();
    }
    for (auto& weak : channels_) {
        if (auto channel = weak.lock()) channel->fail(blueZStatus::noReply);
    }
    std::erase_if(devices_,
                  [this](const auto& entry) { return !tracker_->find(entry.first, bluez::deviceInterface); });
}

void BlueZClassicBluetooth::deviceGone(const QString& path) {
    for (auto& weak : channels_) {
        auto channel = weak.lock();
        if (!channel || channel->devicePath() != path) continue;
        // The order matters. An opening channel is closed by fail() and reports doesNotExist as
        // its open result, after which end() does nothing; an open one passes through fail()
        // untouched and is closed by end(). The other way round, an opening channel would report a
        // close and never an open result.
        channel->fail(blueZStatus::doesNotExist);
        channel->end();
    }
    if (!tracker_->find(path, bluez::deviceInterface)) devices_.erase(path);
}

// Runs `step` on a later turn, so delegates hear of opens and closes outside the call that caused
// them. The loops over channels_ rely on this: a delegate called from within one could open a
// channel and change the list under it. A channel that is gone by then is skipped, without a
// callback.
void BlueZClassicBluetooth::post(const std::shared_ptr<BlueZRfcommChannel>& channel,
                                 std::function<void(BlueZRfcommChannel&)> step) {
    runLoop_.post([weak = std::weak_ptr<BlueZRfcommChannel>(channel), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

}  // namespace orvo::desktop
