#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OrvoCore/Bytes.h"
#include "OrvoMac/AppDelegate.h"
#include "OrvoMac/EventLog.h"
#include "OrvoMac/LaunchOptions.h"
#include "app/support/SimPlatformFixture.h"

namespace orvo::test {

// A simulated platform with the application delegate on it: `launch({"--demo", "3"})` builds the
// delegate from those arguments, finishes launching and runs what launch posted.
class DelegateFixture : public SimPlatformFixture {
protected:
    std::unique_ptr<AppDelegate> app;
    std::vector<Bytes> broadcasts;  // every receiver state sent to controllers
    double launchedAt = 0;

    void launch(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), "orvo");
        app = std::make_unique<AppDelegate>(sim.platform(), LaunchOptions(arguments));
        app->onBroadcast = [this](const Bytes& data) { broadcasts.push_back(data); };
        launchedAt = sim.clock.uptime();
        app->applicationDidFinishLaunching();
        runPending();
    }

    // The event log's lines without their time stamps.
    std::vector<std::string> logTexts() const {
        std::vector<std::string> texts;
        for (const auto& line : sim.logFolder.lines(EventLog::fileName)) texts.push_back(line.substr(13));
        return texts;
    }

    // The overlay's layers as last committed, bottom to top; the dot is the last one.
    const Layer& committedDot() const { return sim.overlaySurface.last().layers.back(); }
    Rect overlayFrame() const { return app->overlay->frame(); }
};

}  // namespace orvo::test
