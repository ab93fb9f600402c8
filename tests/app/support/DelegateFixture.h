#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/Bytes.h"
#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/WifiDatagram.h"
#include "OrvoReceiver/AppDelegate.h"
#include "OrvoReceiver/EventLog.h"
#include "OrvoReceiver/LaunchOptions.h"
#include "OrvoReceiver/OnboardingView.h"
#include "OrvoReceiver/WifiReceiver.h"
#include "app/support/RecordingWindows.h"
#include "app/support/SimPlatformFixture.h"
#include "platform/sim/FakeBluetoothCentral.h"
#include "platform/sim/FakeBuds.h"
#include "support/ControllerApproval.h"

namespace orvo::test {

// A simulated platform with the application delegate on it: `launch({"--demo", "3"})` builds the
// delegate from those arguments, finishes launching and runs what launch posted. Launching again
// ends the running delegate first, as a restart does; the defaults and the platform stay. The
// first-run guide was finished before, so that it does not open at launch; a test of a fresh
// installation removes "onboarding.completed".
class DelegateFixture : public SimPlatformFixture {
protected:
    DelegateFixture() { sim.defaults.set(onboardingCompletedKey, true); }

    RecordingWindows windows{sim.screens};  // outlives the delegate, whose windows it made
    std::unique_ptr<AppDelegate> app;
    std::vector<Bytes> broadcasts;  // every receiver state sent to controllers
    double launchedAt = 0;

    void launch(std::vector<std::string> arguments = {}) {
        app.reset();
        windows.forget();
        arguments.insert(arguments.begin(), "orvo");
        app = std::make_unique<AppDelegate>(sim.platform(), LaunchOptions(arguments), windows);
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
    Rect overlayFrame() const { return app->overlay()->frame(); }
    // The running pointing session's state, and the overlay's mapper.
    const std::optional<PointerState>& pointer() const { return app->pointing().pointer(); }
    const PointerMapper& mapper() const { return *app->pointing().mapper(); }

    // --- Controllers ---

    // Stores a controller as approved, as an earlier approval by the user did.
    void approveInDefaults(const ControllerIdentity& identity) {
        test::approveInDefaults(sim.defaults, identity);
    }

    // A BLE controller in range, advertising the controller service with this identity.
    std::shared_ptr<sim::FakeBluetoothPeripheral> bleController(const std::string& identifier,
                                                                std::optional<std::string> bluetoothName,
                                                                const ControllerIdentity& identity) {
        return sim.bluetoothCentral.addPeripheral(identifier, std::move(bluetoothName),
                                                  {sim::controllerGattService(identity.data())});
    }

    // The receiver-state writes a BLE controller got, oldest first.
    std::vector<Bytes> stateWrites(const std::string& identifier) const {
        std::vector<Bytes> writes;
        for (const auto& call : sim.bluetoothCentral.callsFor(identifier)) {
            if (call.kind == sim::CentralCall::Kind::writeValue &&
                sameBluetoothUUID(call.characteristic, OrvoUUID::controllerState) &&
                call.writeType == BluetoothWriteType::withoutResponse) {
                writes.push_back(call.data);
            }
        }
        return writes;
    }

    // Wi-Fi datagrams as a controller sends them.
    static Bytes wifiHello(const ControllerIdentity& identity) {
        return WifiDatagram::hello(identity.id, identity.name);
    }
    static Bytes wifiInput(const ControllerIdentity& identity, const Bytes& packet) {
        return WifiDatagram::input(identity.id, packet);
    }

    // --- Buds ---

    // A pair of buds paired with the computer; they stream once the session attaches.
    std::shared_ptr<sim::FakeBuds> pairBuds() {
        auto buds = std::make_shared<sim::FakeBuds>(sim.clock, sim.runLoop);
        sim.classicBluetooth.devices.push_back(buds);
        return buds;
    }
};

}  // namespace orvo::test
