#pragma once

#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/BundleInfo.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/EventPoster.h"
#include "platform/LogFolder.h"
#include "platform/OverlaySurface.h"
#include "platform/Permissions.h"
#include "platform/RunLoop.h"
#include "platform/Screens.h"
#include "platform/SystemLog.h"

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
};

}  // namespace orvo
