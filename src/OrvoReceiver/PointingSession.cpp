/*
 * Runs one pointing session at a time, with pointer_ as its state: handle() lets a press begin it,
 * a move carry it on and a release end it. Packets from the buds come in through
 * handleBudsPacket(), which marks their origin in inputFromBuds_ and passes them to the same
 * handle(). New states go to show(), which moves the cursor or draws on the overlay, stamps the
 * time and starts the watchdog that ends a silent session. Packets have an effect only once the
 * overlay exists and rebuildMapper() has run.
 */
#include "OrvoReceiver/PointingSession.h"

#include <utility>

namespace orvo {

namespace {

constexpr std::string_view pointingStarted = "가리키기 시작";
constexpr std::string_view pointingEnded = "가리키기 끝";

}  // namespace

PointingSession::PointingSession(Services services, std::optional<OverlayWindow>& overlay,
                                 KeyInjector& keyInjector, const AppSettings& settings, AppStatus& status,
                                 EventLog& eventLog, Hooks hooks)
    : services_(services),
      overlay_(overlay),
      keyInjector_(keyInjector),
      settings_(settings),
      status_(status),
      eventLog_(eventLog),
      hooks_(std::move(hooks)) {}

void PointingSession::handle(const InputPacket& packet) {
    // Before launch there is no overlay and no mapper to point with; nothing is wired yet anyway.
    if (!overlay_ || !mapper_) return;

    const bool isPress = packet.as<InputPacket::PointerDown>() != nullptr;
    const bool isMove = packet.as<InputPacket::PointerMove>() != nullptr;
    // Whatever does not come through handleBudsPacket() counts as a phone or watch here. A move
    // claims the pointer as well as a press, so a controller whose press got lost still takes
    // precedence over the buds.
    if (!inputFromBuds_) {
        if (isPress || isMove) controllerPointing_ = true;
        if (packet.as<InputPacket::PointerUp>()) controllerPointing_ = false;
    }

    if (auto* down = packet.as<InputPacket::PointerDown>()) {
        eventLog_.log(pointingStarted);
        const bool guideVisible = hooks_.guideVisible && hooks_.guideVisible();
        if (guideVisible && !demoRunning() && !status_.testSawPointer()) status_.setTestSawPointer(true);
        // A press during a running session simply replaces its state; no end is logged in between.
        pointer_ = begin(down->yaw, down->pitch);
        show(*pointer_);
    } else if (auto* move = packet.as<InputPacket::PointerMove>()) {
        handleMove(*move);
    } else if (packet.as<InputPacket::PointerUp>()) {
        endPointing();
    } else if (auto* key = packet.as<InputPacket::Key>()) {
        handleKey(key->key);
    } else if (auto* setting = packet.as<InputPacket::Setting>()) {
        if (hooks_.apply) hooks_.apply(setting->setting);
    }
}

void PointingSession::handleMove(const InputPacket::PointerMove& move) {
    // The steadier judges only moves of a running mouse session; a move without one has no touch
    // to compare with and drops through to begin().
    if (settings_.pointerMode() == PointerMode::mouse && pointer_) {
        const double now = services_.clock.uptime();
        switch (touchSteadier_.move(move.yaw, move.pitch, now)) {
            case TouchSteadier::Decision::hold:
                // The cursor stays where the touch began, and the session stays alive.
                lastPointerInput_ = now;
                return;
            case TouchSteadier::Decision::release:
                // Starts the mapping afresh from this move's angles at the anchor, so the drift
                // held back so far does not make the cursor jump. The anchor is in global
                // coordinates and the mapper counts from the display's corner: an anchor at x 2000
                // on a display starting at 1920 becomes 80.
                pointer_ = activeMapper().begin(move.yaw, move.pitch,
                                                touchSteadier_.anchorX() - mouseScreenOrigin_.x,
                                                touchSteadier_.anchorY() - mouseScreenOrigin_.y);
                show(*pointer_);
                return;
            case TouchSteadier::Decision::follow: break;
        }
    }
    // A move without a session, after a lost press or a timeout, begins one at its own angles
    // instead of being dropped.
    pointer_ =
        pointer_ ? activeMapper().update(*pointer_, move.yaw, move.pitch) : begin(move.yaw, move.pitch);
    show(*pointer_);
}

void PointingSession::handleKey(SlideKey key) {
    const bool guideVisible = hooks_.guideVisible && hooks_.guideVisible();
    // Counts the arrival of the signal, before the key press is tried, so the guide's test passes
    // even when that press fails.
    if (guideVisible && (key == SlideKey::next || key == SlideKey::previous) && !status_.testSawSlideKey())
        status_.setTestSawSlideKey(true);
    // Clicks outside mouse mode are dropped. In mouse mode, a click for which the steadier gives
    // no point falls through to press() at the end like the other keys.
    if (key == SlideKey::click) {
        if (settings_.pointerMode() != PointerMode::mouse) return;
        // A click right after the press lands where the press began, not where the hand drifted.
        if (auto at = touchSteadier_.clickPoint(services_.clock.uptime())) {
            if (!keyInjector_.click(Point{at->x, at->y})) services_.systemLog.write(clickFailedMessage);
            return;
        }
    }
    if (!keyInjector_.press(key)) services_.systemLog.write(keyPressFailedMessage);
}

void PointingSession::handleBudsPacket(const InputPacket& packet) {
    // A phone or watch that is pointing always wins.
    if (controllerPointing_) {
        // Set for whatever buds packet is dropped, as the session it belonged to may have been
        // replaced by the controller's.
        budsNeedsResync_ = true;
        return;
    }
    // Raised around the handle() calls below, so that they neither claim the pointer for a phone
    // or watch nor pause scanning.
    inputFromBuds_ = true;
    if (packet.as<InputPacket::PointerDown>()) {
        budsNeedsResync_ = false;
        handle(packet);
    } else if (packet.as<InputPacket::PointerMove>() && budsNeedsResync_) {
        // The buds' angles are relative to their own centre, so the new session's reference is
        // (0, 0) and the pointer restarts from the middle.
        budsNeedsResync_ = false;
        handle(InputPacket::pointerDown(0, 0));
        // The move follows the made-up press at (0, 0), so a yaw of 5 counts as movement away from
        // the centre rather than becoming the new reference.
        handle(packet);
    } else {
        handle(packet);
    }
    inputFromBuds_ = false;
}

PointerState PointingSession::begin(double yaw, double pitch) {
    if (settings_.pointerMode() != PointerMode::mouse) return mapper_->begin(yaw, pitch);

    const Point cursor = services_.eventPoster.cursorLocation().value_or(Point{});
    // The display is chosen once per session, falling back to the main one when none contains the
    // cursor. The mapper built for it takes the settings of this moment; rebuildMapper() does not
    // touch it.
    const Rect bounds =
        services_.screens.displayBoundsContaining(cursor).value_or(services_.screens.mainDisplayBounds());
    mouseScreenOrigin_ = {bounds.x, bounds.y};
    // One less than the size, so the cursor stays on the display.
    mouseMapper_.emplace(PointerConfig{settings_.degreesAcrossWidth(), settings_.smoothing()},
                         bounds.width - 1, bounds.height - 1);
    // The steadier gets the cursor in global coordinates, the mapper relative to the display: x
    // 2500 on a display starting at 1920 goes in as 2500 here and as 580 below.
    touchSteadier_.begin(yaw, pitch, cursor.x, cursor.y, services_.clock.uptime());
    return mouseMapper_->begin(yaw, pitch, cursor.x - mouseScreenOrigin_.x, cursor.y - mouseScreenOrigin_.y);
}

void PointingSession::show(const PointerState& state) {
    const double now = services_.clock.uptime();
    if (!demoRunning()) eventLog_.measure(now);
    // The watchdog measures silence from this stamp, so a path that accepts input without coming
    // through here must set it itself, as the hold case in handleMove() does.
    lastPointerInput_ = now;
    // While a phone or watch points, scanning for more controllers would only disturb its link;
    // buds input lets it resume.
    if (hooks_.setScanPaused) hooks_.setScanPaused(!inputFromBuds_);

    switch (settings_.pointerMode()) {
        case PointerMode::mouse:
            // Without the permission the move is skipped silently; the menu shows what is missing.
            if (services_.permissions.accessibilityTrusted()) {
                // Adds back the corner that begin() subtracted, since the event needs global
                // coordinates: 580 on a display starting at 1920 is posted as 2500.
                services_.eventPoster.post(MouseEvent{
                    MouseEventKind::moved, {mouseScreenOrigin_.x + state.x, mouseScreenOrigin_.y + state.y}});
            }
            break;
        case PointerMode::magnify:
            if (hooks_.startScreenFeedIfNeeded) hooks_.startScreenFeedIfNeeded();
            [[fallthrough]];
        case PointerMode::laser:
        case PointerMode::spotlight: overlay_->laserView.show({state.x, state.y}); break;
    }

    // One timer serves the whole session. With the last input at 10.0, the check at 10.4 still
    // passes because the silence must exceed the limit, and the next one ends the session.
    if (!watchdog_.isValid()) {
        watchdog_ = services_.runLoop.every(watchdogInterval, [this] {
            if (services_.clock.uptime() - lastPointerInput_ > watchdogSilence) endPointing();
        });
    }
}

// Only the log line depends on a running session; the rest runs on every call, hooks included.
void PointingSession::endPointing() {
    if (pointer_) eventLog_.log(pointingEnded);
    // Cleared here as well as on release, so a controller that falls silent without one does not
    // shut out the buds for good.
    controllerPointing_ = false;
    pointer_.reset();
    watchdog_.invalidate();
    // Statistics windows never span two sessions.
    eventLog_.statCount = 0;
    eventLog_.lastArrival = 0;
    if (hooks_.setScanPaused) hooks_.setScanPaused(false);
    if (overlay_) overlay_->laserView.hide();
    if (hooks_.scheduleScreenFeedStop) hooks_.scheduleScreenFeedStop();
}

const PointerMapper& PointingSession::activeMapper() const {
    // Mouse mode can be switched on during an overlay session, before any mouse mapper was built;
    // that session then goes on with the overlay's mapper.
    if (settings_.pointerMode() == PointerMode::mouse && mouseMapper_) return *mouseMapper_;
    return *mapper_;
}

void PointingSession::rebuildMapper() {
    // Without an overlay the mapper is built for a default Rect, so this has to run again once the
    // overlay has its frame, and after changes to the two settings read here.
    const Rect frame = overlay_ ? overlay_->frame() : Rect{};
    mapper_.emplace(PointerConfig{settings_.degreesAcrossWidth(), settings_.smoothing()}, frame.width,
                    frame.height);
}

}  // namespace orvo
