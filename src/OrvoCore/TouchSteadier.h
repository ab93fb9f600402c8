#pragma once

#include <optional>

namespace orvo {

// Keeps the cursor still for a moment after a press in mouse mode, so that a click sent right
// after the press lands where the press began rather than where the hand drifted to.
// Times are seconds of one monotonic clock.
class TouchSteadier {
public:
    struct Config {
        // No defaults: the owner decides every value.
        Config(double hold, double breakAway, double clickWindow)
            : holdSeconds(hold), breakAwayDegrees(breakAway), clickWindowSeconds(clickWindow) {}

        double holdSeconds;         // longest hold after a press
        double breakAwayDegrees;    // turning this far from the press direction ends the hold early
        double clickWindowSeconds;  // a click this soon after the press lands on the press point

        bool operator==(const Config&) const = default;
    };

    enum class Decision {
        hold,     // keep the cursor where it is
        release,  // the hold ends now: restart pointing from the press point
        follow,   // normal pointing
    };

    struct Point {
        double x;
        double y;

        bool operator==(const Point&) const = default;
    };

    explicit TouchSteadier(Config config) : config_(config) {}

    const Config& config() const { return config_; }
    double anchorX() const { return anchorX_; }
    double anchorY() const { return anchorY_; }

    // Records a press: controller angles, cursor position, time.
    void begin(double yaw, double pitch, double atX, double atY, double at);
    // Classifies a move; after a press exactly one move yields release, later ones follow.
    Decision move(double yaw, double pitch, double at);
    // Where a click arriving at this time lands, if it still belongs to the latest press.
    std::optional<Point> clickPoint(double at) const;

    bool operator==(const TouchSteadier&) const = default;

private:
    Config config_;
    double anchorX_ = 0;
    double anchorY_ = 0;
    double downTime_ = 0;
    double downYaw_ = 0;
    double downPitch_ = 0;
    bool started_ = false;
    bool holding_ = false;
};

}  // namespace orvo
