#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ClassicBluetooth.h"

namespace orvo::desktop {

// No classic Bluetooth: nothing is paired, so the buds session finds no buds and says so.
class UnavailableClassicBluetooth : public ClassicBluetooth {
public:
    std::vector<std::shared_ptr<ClassicBluetoothDevice>> pairedDevices() const override { return {}; }
};

}  // namespace orvo::desktop
