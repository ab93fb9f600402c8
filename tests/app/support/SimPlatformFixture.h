#pragma once

#include <gtest/gtest.h>

#include "platform/sim/SimPlatform.h"

namespace orvo::test {

// Base for scenario tests: a fresh simulated platform per test, as `sim`.
class SimPlatformFixture : public ::testing::Test {
protected:
    sim::SimPlatform sim;

    void advance(double seconds) { sim.advance(seconds); }
    void runPending() { sim.runPending(); }
};

}  // namespace orvo::test
