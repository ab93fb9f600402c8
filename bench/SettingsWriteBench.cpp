// How long a settings change blocks the thread that makes it: a dragged slider sets a value 100
// times in one second. The reference writes each change to the disk before set() returns (a
// flush after every change: the temporary file, its fsync, the rename and the folder's fsync, as
// every change cost when the store wrote on the caller's thread); the store itself writes on its
// own thread and coalesces what comes meanwhile.
//
// The file lives in a fresh folder under the working directory (or $ORVO_BENCH_DIR), so that it is
// on a real disk rather than a memory file system where fsync costs nothing. Run from the build
// folder: bench/SettingsWriteBench
//
// Time per iteration: one change (manual time). Counter: max_ms, the longest one.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/desktop/JsonDefaultsStore.h"

using namespace orvo;
using orvo::desktop::JsonDefaultsStore;

namespace {

namespace fs = std::filesystem;

fs::path freshFolder() {
    const char* base = std::getenv("ORVO_BENCH_DIR");
    std::string pattern = (fs::path(base && *base ? base : ".") / "orvo-settings-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    return fs::absolute(pattern);
}

// What a receiver in use keeps: every setting and a few approved controllers.
void fillAsInUse(JsonDefaultsStore& store) {
    store.set("pointer.degreesAcrossWidth", 40.0);
    store.set("pointer.smoothing", 0.35);
    store.set("pointer.dotRadius", 9.0);
    store.set("pointer.color", "red");
    store.set("pointer.mode", 0);
    store.set("pointer.spotlightRadius", 110.0);
    store.set("pointer.spotlightDim", 0.72);
    store.set("pointer.magnifyRadius", 150.0);
    store.set("pointer.magnifyZoom", 2.0);
    store.set("presentation.screenName", "DP-1 (Dell U2720Q)");
    store.set("presentation.knownScreens", DefaultsArray{"DP-1 (Dell U2720Q)", "eDP-1"});
    store.set("presentation.slideKeys", "page");
    store.set("connection.wifiEnabled", true);
    store.set("connection.budsEnabled", false);
    store.set("updates.autoCheck", true);
    store.set("updates.lastCheck", DefaultsDate{1765000000});
    store.set("onboarding.completed", true);
    store.set("connection.approvedDevices",
              DefaultsDictionary{{"1122334455667788", "지민의 iPhone"}, {"00000000000000ab", "Watch"}});
    store.flush();
}

void draggedSlider(benchmark::State& state, bool writeEachChange) {
    const fs::path folder = freshFolder();
    if (folder.empty()) {
        state.SkipWithError("no folder for the settings file");
        return;
    }
    double longest = 0;
    {
        JsonDefaultsStore store(folder / "defaults.json");
        fillAsInUse(store);
        double degrees = 20;
        for (auto _ : state) {
            degrees = degrees >= 80 ? 20 : degrees + 0.5;
            const auto start = std::chrono::steady_clock::now();
            store.set("pointer.degreesAcrossWidth", degrees);
            if (writeEachChange) store.flush();
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(took);
            longest = std::max(longest, took);
            // The next frame of the drag, 10 ms after this one began.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10));
        }
        store.flush();
    }
    state.counters["max_ms"] = longest * 1000;
    fs::remove_all(folder);
}

void WriteEachChange(benchmark::State& state) {
    draggedSlider(state, /*writeEachChange=*/true);
}
void CoalescedOnTheWriterThread(benchmark::State& state) {
    draggedSlider(state, /*writeEachChange=*/false);
}

}  // namespace

BENCHMARK(WriteEachChange)->UseManualTime()->Iterations(100)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoalescedOnTheWriterThread)
    ->UseManualTime()
    ->Iterations(100)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
