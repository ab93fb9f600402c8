#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "OrvoCore/InputPacket.h"
#include "OrvoCore/PointerMapper.h"
#include "OrvoCore/TouchSteadier.h"
#include "OrvoReceiver/AppSettings.h"
#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/EventLog.h"
#include "OrvoReceiver/KeyInjector.h"
#include "OrvoReceiver/LaserOverlay.h"
#include "platform/Clock.h"
#include "platform/EventPoster.h"
#include "platform/Geometry.h"
#include "platform/Permissions.h"
#include "platform/RunLoop.h"
#include "platform/Screens.h"
#include "platform/SystemLog.h"
#include "platform/Timer.h"

namespace orvo {

// Turns decoded controller packets into pointing: a press and the moves that follow form a
// session, drawn on the overlay or, in mouse mode, moving the real cursor; a release or a
// silence ends it. Slide keys become key presses; setting changes go back to the owner. Phones
// and watches always win over the buds. Runs on the run loop's thread; the watchdog is owned
// here, so it never fires once the session is gone.
class PointingSession {
public:
    // Texts of the two failures that go to the system log rather than the event log.
    static constexpr std::string_view keyPressFailedMessage =
        "Orvo: 키 입력 실패 — 손쉬운 사용 권한이 필요합니다";
    static constexpr std::string_view clickFailedMessage = "Orvo: 클릭 실패 — 손쉬운 사용 권한이 필요합니다";

    // A pointing session ends after this long without shown or held input, checked this often.
    static constexpr double watchdogInterval = 0.1;
    static constexpr double watchdogSilence = 0.4;

    // The platform services the session works with; they outlive it.
    struct Services {
        Clock& clock;
        RunLoop& runLoop;
        EventPoster& eventPoster;
        Screens& screens;
        Permissions& permissions;
        SystemLog& systemLog;
    };

    // What the session asks of its owner; each is called only when set.
    struct Hooks {
        // The built-in demo is driving the session: its input neither passes the first-run
        // guide's pointer test nor enters the link statistics.
        std::function<bool()> demoRunning;
        // The first-run guide is on screen, testing the pointer and the slide keys.
        std::function<bool()> guideVisible;
        // Pauses the BLE link's scanning while a phone or watch points.
        std::function<void(bool)> setScanPaused;
        // The magnifier's screen capture: wanted at every magnifier move, let go when pointing ends.
        std::function<void()> startScreenFeedIfNeeded;
        std::function<void()> scheduleScreenFeedStop;
        // A setting change a controller asks for.
        std::function<void(const RemoteSetting&)> apply;
    };

    // `overlay` is the owner's overlay window, which may appear later; until it and the mapper
    // exist, packets are ignored. Everything handed in outlives the session.
    PointingSession(Services services, std::optional<OverlayWindow>& overlay, KeyInjector& keyInjector,
                    const AppSettings& settings, AppStatus& status, EventLog& eventLog, Hooks hooks);
    PointingSession(const PointingSession&) = delete;
    PointingSession& operator=(const PointingSession&) = delete;

    // Every decoded packet from every source ends here.
    void handle(const InputPacket& packet);
    // A packet from the buds: dropped while a phone or watch points, otherwise dispatched, with a
    // fresh session from the buds' centre after they were pre-empted.
    void handleBudsPacket(const InputPacket& packet);
    // Ends the session, if any; safe to call at any time.
    void endPointing();
    // The mouse mapper in mouse mode while one exists, else the overlay's mapper. Only valid once
    // the mapper was built.
    const PointerMapper& activeMapper() const;
    // A mapper for the overlay's frame and the current settings; a running session keeps its
    // state and continues with it at its next move.
    void rebuildMapper();

    // Present exactly while a session runs: overlay points, or in mouse mode points from the
    // top-left corner of the display the cursor was on when the session began.
    const std::optional<PointerState>& pointer() const { return pointer_; }
    // Uptime of the last pointer input shown or held.
    double lastPointerInput() const { return lastPointerInput_; }
    // A phone or watch is pointing now.
    bool controllerPointing() const { return controllerPointing_; }
    // Buds packets were dropped; the next buds move starts afresh.
    bool budsNeedsResync() const { return budsNeedsResync_; }
    // Runs while a session runs.
    const Timer& watchdog() const { return watchdog_; }
    // The overlay's mapper; in mouse mode, the mapper of the cursor's display and that display's
    // top-left corner.
    const std::optional<PointerMapper>& mapper() const { return mapper_; }
    const std::optional<PointerMapper>& mouseMapper() const { return mouseMapper_; }
    Point mouseScreenOrigin() const { return mouseScreenOrigin_; }

private:
    PointerState begin(double yaw, double pitch);
    // Makes a state visible and keeps the session alive.
    void show(const PointerState& state);
    void handleMove(const InputPacket::PointerMove& move);
    void handleKey(SlideKey key);
    bool demoRunning() const { return hooks_.demoRunning && hooks_.demoRunning(); }

    Services services_;
    std::optional<OverlayWindow>& overlay_;
    KeyInjector& keyInjector_;
    const AppSettings& settings_;
    AppStatus& status_;
    EventLog& eventLog_;
    Hooks hooks_;

    std::optional<PointerMapper> mapper_;
    std::optional<PointerState> pointer_;
    double lastPointerInput_ = 0;
    bool inputFromBuds_ = false;  // true only while a buds packet is dispatched
    bool controllerPointing_ = false;
    bool budsNeedsResync_ = false;
    Timer watchdog_;
    std::optional<PointerMapper> mouseMapper_;
    TouchSteadier touchSteadier_{TouchSteadier::Config(0.22, 3, 0.5)};
    Point mouseScreenOrigin_;
};

}  // namespace orvo
