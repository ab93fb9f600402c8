// The buds' byte stream through the real BudsReceiver on the simulated platform: the fuzzer's bytes
// are what the buds send, in chunks, between which time passes and the user calibrates or
// re-centres. Every packet the receiver makes from it carries finite angles.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "OrvoReceiver/BudsReceiver.h"
#include "platform/sim/FakeBuds.h"
#include "platform/sim/MemoryDefaultsStore.h"
#include "platform/sim/SimEnvironment.h"
#include "platform/sim/SimSounds.h"
#include "platform/sim/TempLogFolder.h"
#include "platform/sim/VirtualClock.h"
#include "platform/sim/VirtualRunLoop.h"

using namespace orvo;

namespace {

enum class Action : std::uint8_t {
    bytes,
    frame,
    advance,
    calibrate,
    recenter,
    status,
    edges,
    kMaxValue = edges
};

void checkPacket(const InputPacket& packet) {
    double yaw = 0, pitch = 0;
    if (const auto* down = packet.as<InputPacket::PointerDown>()) yaw = down->yaw, pitch = down->pitch;
    if (const auto* move = packet.as<InputPacket::PointerMove>()) yaw = move->yaw, pitch = move->pitch;
    if (!std::isfinite(yaw) || !std::isfinite(pitch)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sim::TempLogFolder logFolder;  // one folder for the whole run; the motion log stays off
    FuzzedDataProvider input(data, size);

    sim::VirtualClock clock;
    sim::VirtualRunLoop runLoop{clock};
    sim::MemoryDefaultsStore defaults;
    sim::SimSounds sounds;
    sim::SimEnvironment environment;
    sim::FakeClassicBluetooth bluetooth;
    auto buds = std::make_shared<sim::FakeBuds>(clock, runLoop);
    buds->answersAttach = false;  // only the fuzzer's bytes arrive
    bluetooth.devices.push_back(buds);

    BudsReceiver receiver(bluetooth, clock, runLoop, defaults, logFolder, sounds, environment);
    receiver.onPacket = checkPacket;
    receiver.start();
    runLoop.advance(2);  // the channel is open and the sensors asked for

    for (int step = 0; step < 256 && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeEnum<Action>()) {
            case Action::bytes: {
                const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 128);
                buds->sendRaw(input.ConsumeBytes<std::uint8_t>(length));
                break;
            }
            case Action::frame: {
                // A well-framed message around fuzzed content, so decoders see valid lengths often.
                const std::uint8_t id =
                    input.ConsumeBool() ? BudsProtocol::spatialData : input.ConsumeIntegral<std::uint8_t>();
                const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 64);
                buds->sendRaw(BudsProtocol::packet(id, input.ConsumeBytes<std::uint8_t>(length)));
                break;
            }
            case Action::advance: runLoop.advance(input.ConsumeIntegralInRange<int>(0, 3000) / 1000.0); break;
            case Action::calibrate: receiver.beginCalibration(); break;
            case Action::recenter: receiver.recenter(); break;
            case Action::status: {
                const auto side = input.ConsumeIntegral<std::uint8_t>();
                buds->sendStatus(side, input.ConsumeIntegral<std::uint8_t>());
                break;
            }
            case Action::edges: {
                if (input.ConsumeBool()) {
                    receiver.setEdges(std::nullopt);
                } else {
                    // The screen's half extent in degrees, as the settings' sweep makes it.
                    const double yaw = input.ConsumeIntegralInRange<int>(1, 1800) / 10.0;
                    receiver.setEdges(
                        BudsReceiver::Edges{yaw, input.ConsumeIntegralInRange<int>(1, 1800) / 10.0});
                }
                break;
            }
        }
    }
    return 0;
}
