#pragma once

#include <optional>
#include <variant>

#include "OrvoCore/InputPacket.h"

namespace orvo {

// What a finished or timed-out touch means for the link.
struct GestureAction {
    struct Key {
        SlideKey key;
        bool operator==(const Key&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    struct PointStart {
        bool operator==(const PointStart&) const = default;
    };
    struct PointEnd {
        bool operator==(const PointEnd&) const = default;
    };
    using Value = std::variant<Key, None, PointStart, PointEnd>;
    Value value = None{};

    static GestureAction key(SlideKey k) { return {Key{k}}; }
    static GestureAction none() { return {None{}}; }
    static GestureAction pointStart() { return {PointStart{}}; }
    static GestureAction pointEnd() { return {PointEnd{}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    bool operator==(const GestureAction&) const = default;
};

// Controller-side touch interpretation: a horizontal swipe sends a slide key, touching and holding
// (the caller owns the hold timer) starts pointing until the finger lifts.
class TouchGesture {
public:
    enum class Phase { idle, pending, swiping, pointing };

    TouchGesture(double slop, double swipeDistance) : slop_(slop), swipeDistance_(swipeDistance) {}

    double slop() const { return slop_; }
    double swipeDistance() const { return swipeDistance_; }
    Phase phase() const { return phase_; }
    double startX() const { return startX_; }
    double startY() const { return startY_; }
    double lastX() const { return lastX_; }
    double lastY() const { return lastY_; }

    bool isIdle() const { return phase_ == Phase::idle; }

    void down(double x, double y);
    void move(double x, double y);
    GestureAction up(double x, double y);
    GestureAction holdTimeout();
    GestureAction cancel();

    // The key a release at the latest position would send; only while swiping.
    std::optional<SlideKey> pendingKey() const;

    bool operator==(const TouchGesture&) const = default;

private:
    std::optional<SlideKey> swipeKey(double x, double y) const;

    double slop_;
    double swipeDistance_;
    Phase phase_ = Phase::idle;
    double startX_ = 0;
    double startY_ = 0;
    double lastX_ = 0;
    double lastY_ = 0;
};

}  // namespace orvo
