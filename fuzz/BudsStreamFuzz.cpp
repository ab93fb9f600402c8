// The buds' RFCOMM byte stream, cut into chunks of every size the fuzzer picks: the frames must not
// depend on the chunking, the parser's buffer stays bounded, and every message decoder takes every
// frame (and the raw bytes) without reading outside them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "OrvoCore/BudsProtocol.h"

using namespace orvo;

namespace {

void decodeAll(ByteView frame) {
    for (const Quaternion& q : BudsProtocol::orientations(frame)) {
        // Sixteen-bit records in ten-thousandths: never beyond ±3.3.
        if (!(std::abs(q.w) <= 3.3 && std::abs(q.x) <= 3.3 && std::abs(q.y) <= 3.3 && std::abs(q.z) <= 3.3))
            std::abort();
    }
    if (const auto motion = BudsProtocol::motion(frame)) {
        for (double v : motion->first)
            if (!std::isfinite(v)) std::abort();
        for (double v : motion->second)
            if (!std::isfinite(v)) std::abort();
    }
    (void)BudsProtocol::status(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decodeAll(ByteView(data, size));

    BudsFrameParser whole;
    for (const Bytes& frame : whole.feed(ByteView(data, size))) decodeAll(frame);

    // Chunk sizes come from the end of the input, the stream from its start.
    FuzzedDataProvider input(data, size);
    BudsFrameParser chunked;
    std::vector<Bytes> frames;
    Bytes stream;
    while (input.remaining_bytes() > 0) {
        const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 1100);
        const std::vector<std::uint8_t> chunk = input.ConsumeBytes<std::uint8_t>(length);
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        for (Bytes& frame : chunked.feed(chunk)) frames.push_back(std::move(frame));
        if (chunked.buffer().size() > BudsFrameParser::garbageLimit) std::abort();
    }
    for (const Bytes& frame : frames) {
        const std::size_t length = (static_cast<std::size_t>(frame[2] & 0x03) << 8) | frame[1];
        if (frame.size() != length + 4 || frame[0] != 0xFD) std::abort();
        decodeAll(frame);
    }
    BudsFrameParser again;
    if (again.feed(stream) != frames) std::abort();
    return 0;
}
