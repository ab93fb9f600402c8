#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/LinkState.h"
#include "platform/BluetoothCentral.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace orvo {

// The main way controllers reach the receiver: as a Bluetooth LE central it scans for controllers,
// connects to each, reads its identity, asks the registry for a verdict, and then subscribes to
// its input (approved), keeps the connection while the user decides (pending) or tells it to go
// away and ignores it for a while. Several controllers may be connected at once.
//
// The central is attached after construction (setCentral) and may never be (Wi-Fi only); without
// it the link stays idle. Everything runs on the run loop's thread. Peripheral handles are
// compared by identity throughout, so delayed work and late callbacks of an earlier connection
// never act on a newer connection of the same peripheral.
class BLESeeker : public BluetoothCentralDelegate, public BluetoothPeripheralDelegate {
public:
    static constexpr std::string_view serviceUUID = OrvoUUID::controllerService;
    static constexpr std::string_view inputUUID = OrvoUUID::controllerInput;
    static constexpr std::string_view stateUUID = OrvoUUID::controllerState;
    static constexpr std::string_view identityUUID = OrvoUUID::controllerIdentity;

    // A connection that neither becomes ready nor waits for approval by then is given up.
    static constexpr double giveUpAfter = 8.0;
    // Time for a verdict to reach the controller before its connection is cancelled.
    static constexpr double turnAwayCancelDelay = 0.4;
    // How long a turned-away controller is not reconnected, and how often that list is swept;
    // together a turned-away controller that keeps advertising is retried after 20 to 30 s.
    static constexpr double ignoreDuration = 20.0;
    static constexpr double ignoreSweepInterval = 10.0;

    // A decoded input packet from a ready controller.
    std::function<void(const InputPacket&)> onPacket;
    // The sequence byte of each accepted packet, before onPacket.
    std::function<void(std::uint8_t)> onSequence;
    // A controller became ready (true), or a ready one left or the link was reset (whether any
    // is still ready).
    std::function<void(bool)> onConnectedChange;
    // A ready controller went away.
    std::function<void()> onControllerLost;
    // Bluetooth as the link sees it: bluetoothOff, unauthorized, noBluetooth or waiting.
    std::function<void(LinkState)> onBluetoothState;
    // One line for the event log.
    std::function<void(const std::string&)> onEvent;

    BLESeeker(DeviceRegistry& registry, RunLoop& runLoop, const Clock& clock);
    ~BLESeeker() override;
    BLESeeker(const BLESeeker&) = delete;
    BLESeeker& operator=(const BLESeeker&) = delete;

    // Attaches the central (the seeker becomes its delegate; the central then reports its state,
    // which starts scanning). nullptr detaches. Replacing or detaching a central resets the link
    // as when Bluetooth goes off. The central must stay alive while attached.
    void setCentral(BluetoothCentral* central);
    BluetoothCentral* central() const { return central_; }

    // Display name of every ready controller, in no particular order.
    std::vector<std::string> readyNames() const;
    // Writes the receiver-state message, without response, to every ready controller that has a
    // state characteristic.
    void sendState(ByteView data);
    // Suspends scanning while a controller points; connected controllers are not affected.
    void setScanPaused(bool paused);
    // The registry approved this identity text: subscribe to every waiting controller with it.
    void approved(std::string_view deviceID);
    // true: forget the ignore list and scan again at once; false: turn away every waiting controller.
    void acceptingChanged(bool accepting);
    // The user revoked this identity text: turn away every connected controller with it.
    void forget(std::string_view deviceID);

    bool scanPaused() const { return scanPaused_; }
    // Peripheral identifiers of the controllers whose input is subscribed.
    const std::set<std::string>& ready() const { return ready_; }
    // Peripheral identifiers of the controllers waiting for the user's approval.
    const std::set<std::string>& waiting() const { return waiting_; }
    // Turned-away peripheral identifiers and until when (uptime) they are not reconnected.
    const std::map<std::string, double>& ignored() const { return ignored_; }
    // Whether the peripheral with this identifier is being connected, identified, waiting or ready.
    bool isConnected(std::string_view identifier) const { return controllers_.contains(identifier); }

    // BluetoothCentralDelegate
    void centralManagerDidUpdateState(BluetoothCentral& central) override;
    void didDiscover(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;
    void didConnect(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;
    void didFailToConnect(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                          const std::optional<BluetoothError>& error) override;
    void didDisconnectPeripheral(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                 const std::optional<BluetoothError>& error) override;

    // BluetoothPeripheralDelegate
    void didDiscoverServices(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                             const std::optional<BluetoothError>& error) override;
    void didDiscoverCharacteristicsFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                       const std::shared_ptr<BluetoothService>& service,
                                       const std::optional<BluetoothError>& error) override;
    void didUpdateValueFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                           const std::shared_ptr<BluetoothCharacteristic>& characteristic, ByteView value,
                           const std::optional<BluetoothError>& error) override;
    void didUpdateNotificationStateFor(const std::shared_ptr<BluetoothPeripheral>& peripheral,
                                       const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                       const std::optional<BluetoothError>& error) override;
    void didModifyServices(
        const std::shared_ptr<BluetoothPeripheral>& peripheral,
        const std::vector<std::shared_ptr<BluetoothService>>& invalidatedServices) override;

private:
    using PeripheralHandle = std::shared_ptr<BluetoothPeripheral>;
    using CharacteristicHandle = std::shared_ptr<BluetoothCharacteristic>;

    // Identity text under which the registry files a controller, and its display name.
    struct Identity {
        std::string id;
        std::string name;
    };

    bool canScan() const;
    void scan();
    void decide(const PeripheralHandle& peripheral);
    void subscribe(const PeripheralHandle& peripheral, const CharacteristicHandle& input);
    void tell(const PeripheralHandle& peripheral, LinkVerdict verdict);
    void turnAway(const PeripheralHandle& peripheral, LinkVerdict verdict);
    void scheduleIgnoreSweep();
    void sweepIgnored();
    void drop(const PeripheralHandle& peripheral, std::string_view reason);
    void cancel(const PeripheralHandle& peripheral);
    // Forgets every peripheral at once, as when Bluetooth leaves poweredOn.
    void reset(LinkState state);
    // Runs fn `seconds` from now unless the seeker is gone by then.
    void later(double seconds, std::function<void()> fn);

    // The handle in controllers for this peripheral's identifier is this very handle.
    bool isCurrent(const PeripheralHandle& peripheral) const;
    // Identity name, else Bluetooth name, else the identifier's 8-character prefix.
    std::string displayName(const BluetoothPeripheral& peripheral) const;
    // Bluetooth name, else the identifier's 8-character prefix.
    static std::string bluetoothName(const BluetoothPeripheral& peripheral);
    void emit(const std::string& text) const;

    DeviceRegistry& registry_;
    RunLoop& runLoop_;
    const Clock& clock_;
    BluetoothCentral* central_ = nullptr;

    std::map<std::string, PeripheralHandle, std::less<>> controllers_;
    std::set<std::string> ready_;
    std::set<std::string> waiting_;
    std::map<std::string, double> ignored_;
    Timer ignoreSweep_;
    bool scanPaused_ = false;
    std::map<std::string, CharacteristicHandle> inputs_;
    std::map<std::string, CharacteristicHandle> stateTargets_;
    std::map<std::string, Identity> identities_;
    // Give-up checks and delayed cancels still to run.
    std::vector<Timer> delayed_;
};

}  // namespace orvo
