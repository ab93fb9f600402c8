/*
 * Builds and reads the messages of the link. Those that carry an id are put together by framed,
 * while a verdict or a state follows its type byte directly. decode picks the layout by the first
 * byte, and a body that cannot be read gives no message at all rather than a partial one.
 */
#include "OrvoCore/WifiDatagram.h"

#include "OrvoCore/UnicodeText.h"

namespace orvo {

namespace {

// Type A1, id 1 and the two bytes 41 6C give eleven bytes: A1, seven zero bytes, 01, 41, 6C.
Bytes framed(std::uint8_t type, std::uint64_t id, ByteView rest) {
    Bytes datagram;
    datagram.reserve(WifiDatagram::headerSize + rest.size());
    datagram.push_back(type);
    appendBigEndian64(datagram, id);
    datagram.insert(datagram.end(), rest.begin(), rest.end());
    return datagram;
}

}  // namespace

Bytes WifiDatagram::hello(std::uint64_t id, std::string_view name) {
    // The name goes out byte for byte; ill-formed UTF-8 is repaired only in decode.
    return framed(helloType, id, ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

Bytes WifiDatagram::input(std::uint64_t id, ByteView packet) {
    return framed(inputType, id, packet);
}

Bytes WifiDatagram::verdict(LinkVerdict verdict) {
    return {verdictType, rawValue(verdict)};
}

Bytes WifiDatagram::state(ByteView receiverState) {
    Bytes datagram;
    datagram.reserve(1 + receiverState.size());
    datagram.push_back(stateType);
    datagram.insert(datagram.end(), receiverState.begin(), receiverState.end());
    return datagram;
}

std::optional<WifiDatagram> WifiDatagram::decode(ByteView datagram) {
    if (datagram.empty()) return std::nullopt;
    const std::uint8_t type = datagram[0];
    const ByteView rest = datagram.subspan(1);

    if (type == helloType || type == inputType) {
        const std::optional<std::uint64_t> id = readBigEndian64(rest);
        if (!id) return std::nullopt;
        // This subspan needs at least headerSize bytes, so the id has to be read and checked
        // first. With nothing after the id the payload is empty, which is accepted as a hello
        // without a name.
        const ByteView payload = datagram.subspan(headerSize);
        if (type == helloType) {
            const std::string_view name(reinterpret_cast<const char*>(payload.data()), payload.size());
            return WifiDatagram{Hello{*id, unicode::repairedUTF8(name)}};
        }
        const std::optional<InputPacket> packet = InputPacket::decode(payload);
        if (!packet) return std::nullopt;
        // A decoded packet has at least its kind and sequence bytes.
        return WifiDatagram{Input{*id, *packet, payload[0], payload[1]}};
    }
    if (type == verdictType) {
        if (rest.empty()) return std::nullopt;
        const std::optional<LinkVerdict> verdict = linkVerdictFromRaw(rest[0]);
        if (!verdict) return std::nullopt;
        return WifiDatagram{Verdict{*verdict}};
    }
    if (type == stateType) {
        const std::optional<ReceiverState> state = ReceiverState::decode(rest);
        if (!state) return std::nullopt;
        return WifiDatagram{State{*state}};
    }
    return std::nullopt;
}

}  // namespace orvo
