// Throughput of the buds stream parser on a steady orientation stream, fed in chunks of various sizes,
// against a plain copy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>

#include "OrvoCore/BudsProtocol.h"

using namespace orvo;

namespace {

constexpr std::size_t frameCount = 2000;

// 45-byte orientation frames with varying contents, back to back.
const Bytes& stream() {
    static const Bytes bytes = [] {
        Bytes out;
        for (std::size_t i = 0; i < frameCount; ++i) {
            Bytes payload(38);
            payload[0] = BudsProtocol::eventOrientation;
            for (std::size_t k = 1; k < payload.size(); ++k)
                payload[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
            const Bytes frame = BudsProtocol::packet(BudsProtocol::spatialData, payload);
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    }();
    return bytes;
}

void BM_FeedInChunks(benchmark::State& state) {
    const Bytes& bytes = stream();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    BudsFrameParser parser;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const auto got = parser.feed(ByteView(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
            frames += got.size();
            benchmark::DoNotOptimize(got.data());
        }
    }
    if (frames != frameCount * static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("frames lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_FeedInChunks)->Arg(1)->Arg(7)->Arg(512);

// Long marker-free runs before each frame: each byte must be searched once, not once per chunk.
void BM_GarbageInChunks(benchmark::State& state) {
    static const Bytes bytes = [] {
        Bytes out;
        const Bytes frame(stream().begin(), stream().begin() + 45);
        for (int i = 0; i < 20; ++i) {
            out.insert(out.end(), 4000, std::uint8_t{0x55});
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    }();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    BudsFrameParser parser;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            frames += parser.feed(ByteView(bytes).subspan(at, std::min(chunk, bytes.size() - at))).size();
        }
    }
    if (frames != 20 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("frames lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_GarbageInChunks)->Arg(1)->Arg(512);

// Reference: copying the same bytes, counted as the same number of frames.
void BM_MemcpyReference(benchmark::State& state) {
    const Bytes& bytes = stream();
    Bytes target(bytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(frameCount * state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_MemcpyReference);

}  // namespace

BENCHMARK_MAIN();
