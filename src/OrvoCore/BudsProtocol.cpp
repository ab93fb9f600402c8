/*
 * Builds outgoing frames, cuts the incoming byte stream back into frames and reads values out of
 * them. Received bytes go through BudsFrameParser::feed first; each frame it returns can be handed
 * to motion, orientations and status, which check size and id themselves and give nothing for a
 * frame of another kind. These readers keep no state, but the parser does, so each stream needs
 * its own.
 */
#include "OrvoCore/BudsProtocol.h"

#include <algorithm>

namespace orvo {

namespace BudsProtocol {

namespace {

constexpr std::uint8_t startMarker = 0xFD;
constexpr std::uint8_t endMarker = 0xDD;
constexpr std::size_t headerSize = 4;  // start marker, two length bytes, message id

// Frame sizes of spatial-data orientation frames with a single record at offset 5.
constexpr std::size_t singleRecordFrame = 17;
constexpr std::size_t motionFrame = 45;

// Eight bytes is the least that holds an event byte: header 4, event 1, checksum 2, end marker 1.
bool isOrientationFrame(ByteView f) {
    return f.size() >= 8 && f[3] == spatialData && f[4] == eventOrientation;
}

std::int16_t int16At(ByteView f, std::size_t o) {
    // Low byte first; the signed cast restores the sign. 0xF0, 0xD8 gives 0xD8F0, which is -10000,
    // or -1.0 once recordAt has scaled it.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(f[o] | (f[o + 1] << 8)));
}

std::int32_t int32At(ByteView f, std::size_t o) {
    const std::uint32_t raw = static_cast<std::uint32_t>(f[o]) | (static_cast<std::uint32_t>(f[o + 1]) << 8) |
                              (static_cast<std::uint32_t>(f[o + 2]) << 16) |
                              (static_cast<std::uint32_t>(f[o + 3]) << 24);
    return static_cast<std::int32_t>(raw);
}

// A record is w, x, y, z as signed 16-bit values in ten-thousandths.
Quaternion recordAt(ByteView f, std::size_t o) {
    return Quaternion{int16At(f, o + 2) / 10000.0, int16At(f, o + 4) / 10000.0, int16At(f, o + 6) / 10000.0,
                      int16At(f, o) / 10000.0};
}

// Advances the checksum by one byte, so packet can run it over the id and then the payload without
// joining them in a buffer first.
std::uint16_t crcStep(std::uint16_t r, std::uint8_t b) {
    r = static_cast<std::uint16_t>(r ^ (b << 8));
    for (int bit = 0; bit < 8; ++bit) {
        r = (r & 0x8000) ? static_cast<std::uint16_t>((r << 1) ^ 0x1021) : static_cast<std::uint16_t>(r << 1);
    }
    return r;
}

}  // namespace

std::uint16_t crc16(ByteView bytes) {
    std::uint16_t r = 0;
    for (auto b : bytes) r = crcStep(r, b);
    return r;
}

Bytes packet(std::uint8_t id, ByteView payload) {
    if (payload.size() > maxPayload) return {};
    const std::size_t length = payload.size() + 3;
    std::uint16_t c = crcStep(0, id);
    for (auto b : payload) c = crcStep(c, b);

    Bytes frame;
    frame.reserve(length + headerSize);
    frame.push_back(startMarker);
    frame.push_back(static_cast<std::uint8_t>(length & 0xFF));
    // A 300-byte payload has length 303, or 0x12F: 0x2F goes into the low byte and 0x01 here. The
    // flag bits above the mask stay 0.
    frame.push_back(static_cast<std::uint8_t>((length >> 8) & 0x03));
    frame.push_back(id);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(static_cast<std::uint8_t>(c & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(c >> 8));
    frame.push_back(endMarker);
    return frame;
}

Bytes managerInfoPacket(std::uint8_t sdk) {
    const std::array<std::uint8_t, 3> payload = {0x01, 0x01, sdk};
    return packet(managerInfo, payload);
}

std::optional<Motion> motion(ByteView frame) {
    if (frame.size() != motionFrame || !isOrientationFrame(frame)) return std::nullopt;
    // A raw value of 2^26 reads as 1.0, so `first` spans -32 to just under 32; `second`, with half
    // the divisor, spans twice that.
    constexpr double firstScale = 1.0 / (1 << 26);
    constexpr double secondScale = 1.0 / (1 << 25);
    Motion m;
    for (std::size_t i = 0; i < 3; ++i) {
        m.first[i] = int32At(frame, 13 + 4 * i) * firstScale;
        m.second[i] = int32At(frame, 25 + 4 * i) * secondScale;
    }
    return m;
}

std::vector<Quaternion> orientations(ByteView frame) {
    std::vector<Quaternion> result;
    if (!isOrientationFrame(frame)) return result;
    const std::size_t n = frame.size();
    if (n == singleRecordFrame || n == motionFrame) {
        result.push_back(recordAt(frame, 5));
        return result;
    }
    if (n < singleRecordFrame) return result;
    const std::size_t count = frame[5];
    // The count comes from the frame itself, so the frame size limits it too: with 33 bytes, i = 2
    // passes (32 < 33) and i = 3 does not, whatever the count says.
    for (std::size_t i = 0; i < count; ++i) {
        // Record i spans [6 + 8i, 14 + 8i); it must end before the checksum and the end marker.
        if (8 * i + 16 < n) result.push_back(recordAt(frame, 6 + 8 * i));
    }
    return result;
}

std::optional<Status> status(ByteView frame) {
    if (frame.size() < 14 || frame[3] != statusMessage) return std::nullopt;
    return Status{frame[9], frame[10]};
}

}  // namespace BudsProtocol

std::vector<Bytes> BudsFrameParser::feed(ByteView bytes) {
    storage_.insert(storage_.end(), bytes.begin(), bytes.end());
    std::vector<Bytes> frames;
    const auto begin = storage_.begin();
    while (start_ < storage_.size()) {
        const auto marker = std::find(begin + std::max(start_, scanned_), storage_.end(), std::uint8_t{0xFD});
        if (marker == storage_.end()) {
            scanned_ = storage_.size();
            if (storage_.size() - start_ > garbageLimit) {
                storage_.clear();
                start_ = 0;
                scanned_ = 0;
            }
            break;
        }
        start_ = static_cast<std::size_t>(marker - begin);
        scanned_ = start_;
        const std::size_t available = storage_.size() - start_;
        if (available < 4) break;
        const std::size_t length =
            (static_cast<std::size_t>(storage_[start_ + 2] & 0x03) << 8) | storage_[start_ + 1];
        const std::size_t frameSize = length + 4;
        // An incomplete frame stays in storage_ with start_ on its marker, and the next feed
        // resumes there.
        if (available < frameSize) break;
        frames.emplace_back(begin + start_, begin + start_ + frameSize);
        // frameSize is at least 4, so the loop moves on even when the length field is 0.
        start_ += frameSize;
    }

    // Compact only when the consumed prefix outweighs what is left, so every byte moves at most a
    // bounded number of times however the stream is chunked.
    if (start_ == storage_.size()) {
        storage_.clear();
        start_ = 0;
        scanned_ = 0;
    } else if (start_ > storage_.size() / 2) {
        storage_.erase(storage_.begin(), storage_.begin() + start_);
        // Erasing shifts the bytes down by start_, so scanned_ must move with them. It can lag
        // behind start_ after a frame was cut, and the max keeps the unsigned subtraction from
        // wrapping.
        scanned_ = std::max(scanned_, start_) - start_;
        start_ = 0;
    }
    return frames;
}

}  // namespace orvo
