#pragma once

#include <optional>

namespace orvo {

// Turns a changing pitch into whole steps; the remainder is kept so slow tilting still steps.
class TiltStepper {
public:
    explicit TiltStepper(double degreesPerStep) : degreesPerStep_(degreesPerStep) {}

    double degreesPerStep() const { return degreesPerStep_; }
    std::optional<double> anchor() const { return anchor_; }
    bool isActive() const { return anchor_.has_value(); }

    void begin(double pitch) { anchor_ = pitch; }
    // Steps passed since the anchor: positive when tilted up, negative when down; 0 when inactive.
    int update(double pitch);
    void end() { anchor_.reset(); }

    bool operator==(const TiltStepper&) const = default;

private:
    double degreesPerStep_;
    std::optional<double> anchor_;
};

}  // namespace orvo
