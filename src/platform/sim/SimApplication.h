#pragma once

#include <cstddef>
#include <optional>

#include "platform/Application.h"
#include "platform/Clock.h"

namespace orvo::sim {

// Records what the application was asked to do with itself. Termination is noted with the
// uptime it was asked at; the simulated run loop keeps going, so a test decides when to stop.
class SimApplication : public Application {
public:
    explicit SimApplication(const Clock& clock) : clock_(clock) {}

    void activateIgnoringOtherApps() override { ++activations_; }
    void terminate() override {
        ++terminations_;
        if (!terminatedAt_) terminatedAt_ = clock_.uptime();
    }

    std::size_t activationCount() const { return activations_; }
    std::size_t terminationCount() const { return terminations_; }
    // Uptime of the first termination; none while the application runs.
    std::optional<double> terminatedAt() const { return terminatedAt_; }

private:
    const Clock& clock_;
    std::size_t activations_ = 0;
    std::size_t terminations_ = 0;
    std::optional<double> terminatedAt_;
};

}  // namespace orvo::sim
