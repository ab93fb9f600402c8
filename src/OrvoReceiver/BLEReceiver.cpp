/*
 * Answers the peripheral manager's callbacks to publish one service and pass on what controllers
 * write to it. Power-on starts a chain: the service is added, its confirmation starts advertising,
 * and the start of advertising reports the link state. An error at either confirmation is logged
 * and ends the chain without a report. Valid writes leave through onSequence and onPacket, while
 * the subscriber count decides between connected and waiting.
 */
#include "OrvoReceiver/BLEReceiver.h"

#include <algorithm>

namespace orvo {

BLEReceiver::~BLEReceiver() {
    // The manager is not owned: it must still exist here unless the pointer was set back to null.
    if (manager != nullptr) manager->setDelegate(nullptr);
}

PeripheralService BLEReceiver::service() {
    PeripheralCharacteristic input{
        .uuid = std::string(inputUUID),
        .properties = {.read = false, .writeWithoutResponse = true, .notify = false},
        .value = std::nullopt,
        .permissions = {.readable = false, .writeable = true},
    };
    // No value is given here; peripheralManagerDidReceiveRead supplies it for each read.
    PeripheralCharacteristic status{
        .uuid = std::string(statusUUID),
        .properties = {.read = true, .writeWithoutResponse = false, .notify = true},
        .value = std::nullopt,
        .permissions = {.readable = true, .writeable = false},
    };
    return PeripheralService{
        .uuid = std::string(serviceUUID), .primary = true, .characteristics = {input, status}};
}

void BLEReceiver::report(LinkState state) const {
    if (onStateChange) onStateChange(state);
}

void BLEReceiver::peripheralManagerDidUpdateState(BluetoothPeripheralManager& peripheral) {
    switch (peripheral.state()) {
        case BluetoothState::poweredOn:
            // Rebuilt on every power-on; the state is reported once advertising has started.
            peripheral.removeAllServices();
            peripheral.add(service());
            break;
        case BluetoothState::unauthorized: report(LinkState::unauthorized); break;
        // Unknown, resetting and unsupported also land here and show as off, whereas BLESeeker
        // tells unsupported apart.
        default: report(LinkState::bluetoothOff); break;
    }
}

void BLEReceiver::peripheralManagerDidAdd(BluetoothPeripheralManager& peripheral, const PeripheralService&,
                                          const std::optional<BluetoothError>& error) {
    if (error) {
        systemLog_.write("Orvo: 서비스 등록 실패 " + error->localizedDescription);
        return;
    }
    peripheral.startAdvertising(PeripheralAdvertisement{.serviceUUIDs = {std::string(serviceUUID)},
                                                        .localName = std::string(localName)});
}

void BLEReceiver::peripheralManagerDidStartAdvertising(BluetoothPeripheralManager&,
                                                       const std::optional<BluetoothError>& error) {
    if (error) {
        systemLog_.write("Orvo: 광고 시작 실패 " + error->localizedDescription);
        return;
    }
    report(subscribers > 0 ? LinkState::connected : LinkState::waiting);
}

void BLEReceiver::peripheralManagerDidReceiveWrite(BluetoothPeripheralManager&,
                                                   const std::vector<PeripheralRequest>& requests) {
    for (const PeripheralRequest& request : requests) {
        // Skips just this request, so one malformed write does not cost the others in the batch.
        if (!sameBluetoothUUID(request.characteristic, inputUUID) || !request.value) continue;
        const Bytes& value = *request.value;
        const std::optional<InputPacket> packet = InputPacket::decode(value);
        if (!packet) continue;
        // The size test guards the index, so this line does not depend on the shortest packet
        // decode accepts.
        if (value.size() >= 2 && onSequence) onSequence(value[1]);
        if (onPacket) onPacket(*packet);
    }
    // Not answered: the input characteristic is write-without-response.
}

void BLEReceiver::peripheralManagerDidReceiveRead(BluetoothPeripheralManager& peripheral,
                                                  const PeripheralRequest& request) {
    // The copy keeps the fields that tie the answer to its request; only the value changes.
    PeripheralRequest answer = request;
    answer.value = Bytes{statusValue};
    peripheral.respond(answer, PeripheralRequestResult::success);
}

void BLEReceiver::peripheralManagerDidSubscribeTo(BluetoothPeripheralManager& peripheral,
                                                  const std::string& central, const std::string&) {
    subscribers += 1;
    peripheral.setDesiredConnectionLatency(PeripheralConnectionLatency::low, central);
    // Sent for each subscription, not only the first, so the same state can be reported
    // repeatedly.
    report(LinkState::connected);
}

void BLEReceiver::peripheralManagerDidUnsubscribeFrom(BluetoothPeripheralManager&, const std::string&,
                                                      const std::string&) {
    // The floor keeps a surplus unsubscribe from making the count -1, after which the next
    // subscriber would bring it only to 0. With two subscribers, one leaving gives 1 and no
    // report.
    subscribers = std::max(subscribers - 1, 0);
    if (subscribers == 0) report(LinkState::waiting);
}

}  // namespace orvo
