// The settings file as the user (or anything else) left it: the JSON store's reader takes any text,
// what it reads writes back to a file that reads the same, and every typed reading the receiver
// makes at start-up (settings, approved controllers, the buds' learned axis) takes what it read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCore/DeviceRegistry.h"
#include "OrvoReceiver/AppSettings.h"
#include "OrvoReceiver/BudsReceiver.h"
#include "platform/DefaultsReading.h"
#include "platform/linux/desktop/JsonDefaultsStore.h"
#include "platform/sim/FakeBuds.h"
#include "platform/sim/MemoryDefaultsStore.h"
#include "platform/sim/SimEnvironment.h"
#include "platform/sim/SimSounds.h"
#include "platform/sim/TempLogFolder.h"
#include "platform/sim/VirtualClock.h"
#include "platform/sim/VirtualRunLoop.h"

using namespace orvo;
using desktop::JsonDefaultsStore;

namespace {

// Levels of arrays and dictionaries; the reader keeps at most 63 below the file's object.
int depth(const DefaultsValue& value) {
    int deepest = 0;
    if (const auto* array = value.get<DefaultsArray>()) {
        for (const DefaultsValue& element : *array) deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    if (const auto* dictionary = value.get<DefaultsDictionary>()) {
        for (const auto& [key, element] : *dictionary) deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sim::TempLogFolder logFolder;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<DefaultsDictionary> values = JsonDefaultsStore::decode(text);
    if (!values) return 0;
    for (const auto& [key, value] : *values)
        if (depth(value) > 63) std::abort();

    // What is written reads back as the same values (compared as text: NaN is not equal to itself).
    const std::string written = JsonDefaultsStore::encode(*values);
    const std::optional<DefaultsDictionary> reread = JsonDefaultsStore::decode(written);
    if (!reread || JsonDefaultsStore::encode(*reread) != written) std::abort();

    sim::MemoryDefaultsStore store;
    for (const auto& [key, value] : *values) store.set(key, value);
    for (const auto& [key, value] : *values) {
        (void)doubleValue(store, key);
        (void)boolValue(store, key);
        (void)exactBoolValue(store, key);
        (void)integerValue(store, key);
        (void)textValue(store, key);
        (void)textArrayValue(store, key);
    }

    DeviceRegistry registry(store);
    (void)registry.approved();
    (void)registry.isApproved("1122334455667788");
    AppSettings settings(store);
    (void)settings.pointerStyle();
    (void)settings.sensitivityPercent();

    sim::VirtualClock clock;
    sim::VirtualRunLoop runLoop{clock};
    sim::FakeClassicBluetooth bluetooth;
    sim::SimSounds sounds;
    sim::SimEnvironment environment;
    BudsReceiver buds(bluetooth, clock, runLoop, store, logFolder, sounds, environment);
    (void)buds.calibrated();
    return 0;
}
