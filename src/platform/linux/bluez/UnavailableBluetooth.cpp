/*
 * Answers each newly set delegate with a state report, posted to the run loop instead of being
 * made from within setDelegate().
 */
#include "platform/linux/bluez/UnavailableBluetooth.h"

namespace orvo::desktop {

void UnavailableBluetoothCentral::setDelegate(BluetoothCentralDelegate* delegate) {
    delegate_ = delegate;
    if (!delegate) return;
    runLoop_.post(lifetime_.guard([this, delegate] {
        // Only the delegate still attached hears the state.
        if (delegate_ == delegate) delegate->centralManagerDidUpdateState(*this);
    }));
}

void UnavailablePeripheralManager::setDelegate(BluetoothPeripheralManagerDelegate* delegate) {
    delegate_ = delegate;
    if (!delegate) return;
    // A delegate replaced or cleared before this runs fails the comparison and hears nothing.
    runLoop_.post(lifetime_.guard([this, delegate] {
        if (delegate_ == delegate) delegate->peripheralManagerDidUpdateState(*this);
    }));
}

}  // namespace orvo::desktop
