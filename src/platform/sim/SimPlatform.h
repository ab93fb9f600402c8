#pragma once

#include "platform/Platform.h"
#include "platform/sim/MemoryDefaultsStore.h"
#include "platform/sim/RecordingEventPoster.h"
#include "platform/sim/RecordingOverlaySurface.h"
#include "platform/sim/RecordingSystemLog.h"
#include "platform/sim/ScriptedAlerts.h"
#include "platform/sim/SimApplication.h"
#include "platform/sim/SimBundleInfo.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreens.h"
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
        return Platform{
            .clock = clock,
            .runLoop = runLoop,
            .defaults = defaults,
            .bundle = bundle,
            .systemLog = systemLog,
            .logFolder = logFolder,
            .eventPoster = eventPoster,
            .permissions = permissions,
            .screens = screens,
            .alerts = alerts,
            .application = application,
            .overlaySurface = overlaySurface,
        };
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
};

}  // namespace orvo::sim
