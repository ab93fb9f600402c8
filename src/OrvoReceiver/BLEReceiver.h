#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/InputPacket.h"
#include "OrvoReceiver/LinkState.h"
#include "platform/BluetoothPeripheralManager.h"
#include "platform/SystemLog.h"

namespace orvo {

// The older connection method, where this machine is the Bluetooth LE peripheral: it publishes a
// small service that controllers write their input packets to and subscribe to for status. There
// is no identity and no approval on this route. Failures go to the system log only.
//
// The application brings it to life by pointing `manager` at the platform's peripheral manager
// and making the receiver its delegate; until then nothing is published. Main thread only.
class BLEReceiver : public BluetoothPeripheralManagerDelegate {
public:
    static constexpr std::string_view serviceUUID = OrvoUUID::service;
    static constexpr std::string_view inputUUID = OrvoUUID::input;
    static constexpr std::string_view statusUUID = OrvoUUID::status;
    static constexpr std::string_view localName = "Orvo";
    // Every read of the service is answered with this value.
    static constexpr std::uint8_t statusValue = 0x01;

    // A decoded input packet.
    std::function<void(const InputPacket&)> onPacket;
    // Link state for the menu.
    std::function<void(LinkState)> onStateChange;
    // The packet's sequence byte, before onPacket.
    std::function<void(std::uint8_t)> onSequence;

    // Set by the application; absent unless the legacy link was asked for.
    BluetoothPeripheralManager* manager = nullptr;
    // Subscriptions to the status characteristic that centrals hold now. Only subscribe and
    // unsubscribe events change it; a Bluetooth state change does not.
    int subscribers = 0;

    explicit BLEReceiver(SystemLog& systemLog) : systemLog_(systemLog) {}
    BLEReceiver(const BLEReceiver&) = delete;
    BLEReceiver& operator=(const BLEReceiver&) = delete;
    // Detaches from the manager, so no callback reaches a receiver that is gone.
    ~BLEReceiver() override;

    // The published service: input (write without response, writeable) and status (read and
    // notify, readable), neither with a cached value.
    static PeripheralService service();

    void peripheralManagerDidUpdateState(BluetoothPeripheralManager& peripheral) override;
    void peripheralManagerDidAdd(BluetoothPeripheralManager& peripheral, const PeripheralService& added,
                                 const std::optional<BluetoothError>& error) override;
    void peripheralManagerDidStartAdvertising(BluetoothPeripheralManager& peripheral,
                                              const std::optional<BluetoothError>& error) override;
    void peripheralManagerDidReceiveWrite(BluetoothPeripheralManager& peripheral,
                                          const std::vector<PeripheralRequest>& requests) override;
    void peripheralManagerDidReceiveRead(BluetoothPeripheralManager& peripheral,
                                         const PeripheralRequest& request) override;
    void peripheralManagerDidSubscribeTo(BluetoothPeripheralManager& peripheral, const std::string& central,
                                         const std::string& characteristic) override;
    void peripheralManagerDidUnsubscribeFrom(BluetoothPeripheralManager& peripheral,
                                             const std::string& central,
                                             const std::string& characteristic) override;

private:
    void report(LinkState state) const;

    SystemLog& systemLog_;
};

}  // namespace orvo
