#pragma once

#include <cstdint>

#include "platform/Platform.h"
#include "platform/sim/FakeBluetoothCentral.h"
#include "platform/sim/FakeBrowserControllers.h"
#include "platform/sim/FakeBuds.h"
#include "platform/sim/FakePeripheralManager.h"
#include "platform/sim/FakeUdp.h"
#include "platform/sim/MemoryDefaultsStore.h"
#include "platform/sim/RecordingEventPoster.h"
#include "platform/sim/RecordingOverlaySurface.h"
#include "platform/sim/RecordingStatusItem.h"
#include "platform/sim/RecordingSystemLog.h"
#include "platform/sim/RecordingUserNotifications.h"
#include "platform/sim/RecordingWorkspace.h"
#include "platform/sim/ScriptedAlerts.h"
#include "platform/sim/ScriptedHttpClient.h"
#include "platform/sim/SimApplication.h"
#include "platform/sim/SimBundleInfo.h"
#include "platform/sim/SimEnvironment.h"
#include "platform/sim/SimHotKeys.h"
#include "platform/sim/SimLoginItem.h"
#include "platform/sim/SimNotificationBus.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"
#include "platform/sim/SimScreens.h"
#include "platform/sim/SimSounds.h"
#include "platform/sim/SimSystemInfo.h"
#include "platform/sim/TempLogFolder.h"
#include "platform/sim/VirtualClock.h"
#include "platform/sim/VirtualRunLoop.h"

namespace orvo::sim {

// The whole simulated platform in one object: `SimPlatform sim;` then hand `sim.platform()` to
// the code under test, move time with `sim.advance(seconds)` and read what it recorded.
class SimPlatform {
public:
    SimPlatform() = default;
    SimPlatform(const SimPlatform&) = delete;
    SimPlatform& operator=(const SimPlatform&) = delete;

    Platform platform() {
        Platform result = platformFrom(*this);
        if (!hasBluetoothCentral) result.bluetoothCentral = nullptr;
        if (!hasPeripheralManager) result.peripheralManager = nullptr;
        return result;
    }

    // Moves virtual time forward, running every timer and posted work that falls due.
    void advance(double seconds) { runLoop.advance(seconds); }
    // Runs what is posted or due now, without moving time.
    void runPending() { runLoop.runPending(); }

    VirtualClock clock;
    VirtualRunLoop runLoop{clock};
    MemoryDefaultsStore defaults;
    SimBundleInfo bundle;
    RecordingSystemLog systemLog;
    TempLogFolder logFolder;
    RecordingEventPoster eventPoster;  // the cursor starts at (0, 0)
    SimPermissions permissions;        // nothing granted
    SimScreens screens;                // the laptop's own panel only
    ScriptedAlerts alerts;             // unscripted alerts get their first button
    SimApplication application{clock};
    RecordingOverlaySurface overlaySurface;
    std::int64_t overlayWindowNumber = 4100;

    // Bluetooth LE: an adapter that is powered on, no controllers in range. Set the flags to false
    // for a platform without that role.
    FakeBluetoothCentral bluetoothCentral{runLoop, clock};
    FakePeripheralManager peripheralManager{runLoop};  // starts poweredOff
    bool hasBluetoothCentral = true;
    bool hasPeripheralManager = true;
    FakeUdpNetwork udpNetwork{runLoop};
    FakeBrowserControllers browserControllers{runLoop};  // the page at 192.168.0.7

    FakeClassicBluetooth classicBluetooth;  // nothing paired
    SimSounds sounds;
    SimEnvironment environment;  // empty
    SimHotKeys hotKeys;
    SimNotificationBus notificationBus{runLoop};
    RecordingUserNotifications userNotifications{runLoop};  // the desktop shows them

    SimScreenCapture screenCapture{runLoop};  // nothing shareable
    ScriptedHttpClient http{runLoop};         // no network; "file:" addresses read real files
    RecordingWorkspace workspace;
    SimSystemInfo systemInfo;  // 14.5.0

    RecordingStatusItem statusItem;  // "MenuBarIcon" loads
    SimLoginItem loginItem;          // off
};

}  // namespace orvo::sim
