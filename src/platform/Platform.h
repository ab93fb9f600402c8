#pragma once

#include <cstdint>

#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/BluetoothCentral.h"
#include "platform/BluetoothPeripheralManager.h"
#include "platform/BundleInfo.h"
#include "platform/ClassicBluetooth.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/Environment.h"
#include "platform/EventPoster.h"
#include "platform/HotKeys.h"
#include "platform/HttpClient.h"
#include "platform/LoginItem.h"
#include "platform/LogFolder.h"
#include "platform/NotificationBus.h"
#include "platform/OverlaySurface.h"
#include "platform/Permissions.h"
#include "platform/RunLoop.h"
#include "platform/ScreenCapture.h"
#include "platform/Screens.h"
#include "platform/Sounds.h"
#include "platform/SystemInfo.h"
#include "platform/StatusItem.h"
#include "platform/SystemLog.h"
#include "platform/Udp.h"
#include "platform/Workspace.h"

namespace orvo {

// Every platform service the application uses, handed to it at construction. The services are
// owned by whoever built the platform (the entry point, or a test's simulated platform) and
// outlive the application.
struct Platform {
    Clock& clock;
    RunLoop& runLoop;
    DefaultsStore& defaults;
    BundleInfo& bundle;
    SystemLog& systemLog;
    LogFolder& logFolder;
    EventPoster& eventPoster;
    Permissions& permissions;
    Screens& screens;
    Alerts& alerts;
    Application& application;
    // The one overlay window; the application creates its model over it at launch.
    OverlaySurface& overlaySurface;
    // The overlay window's number as the screen capture knows windows, so the magnifier never
    // captures the overlay itself.
    std::int64_t overlayWindowNumber;

    // Bluetooth LE. Either may be absent where the platform has no such role; the application
    // only brings them to life (by becoming their delegate) when its options allow Bluetooth.
    BluetoothCentral* bluetoothCentral;
    BluetoothPeripheralManager* peripheralManager;
    UdpNetwork& udpNetwork;

    // The buds session.
    ClassicBluetooth& classicBluetooth;
    Sounds& sounds;
    const Environment& environment;
    HotKeys& hotKeys;
    NotificationBus& notificationBus;

    // The magnifier's screen feed and the update check.
    ScreenCapture& screenCapture;
    HttpClient& http;
    Workspace& workspace;
    const SystemInfo& systemInfo;

    // The menu-bar item with its menu, and whether the application opens at login.
    StatusItem& statusItem;
    LoginItem& loginItem;
};

}  // namespace orvo
