/*
 * Builds the two datagrams a controller sends and parses the two it receives. Outgoing ones carry
 * a type byte, the eight-byte identifier and then the name or input packet, running to the
 * datagram's end without a length field.
 */
#include "WifiDatagrams.h"

namespace orvo::remote {

namespace {

void appendIdentifier(Bytes& out, std::uint64_t id) {
    // Highest byte first; the cast keeps the low 8 bits of each shift.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
}

}  // namespace

Bytes helloDatagram(const ControllerIdentity& identity) {
    Bytes datagram{helloType};
    appendIdentifier(datagram, identity.id);
    datagram.insert(datagram.end(), identity.name.begin(), identity.name.end());
    return datagram;
}

Bytes inputDatagram(std::uint64_t id, ByteView packet) {
    Bytes datagram{inputType};
    appendIdentifier(datagram, id);
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    return datagram;
}

std::optional<ReceiverMessage> decodeReceiverDatagram(ByteView datagram) {
    // A type byte needs at least one byte after it, so datagram[1] below exists.
    if (datagram.size() < 2) return std::nullopt;
    if (datagram[0] == verdictType) {
        if (auto verdict = linkVerdictFromRaw(datagram[1])) return ReceiverMessage{*verdict};
        return std::nullopt;
    }
    if (datagram[0] == stateType) {
        if (auto state = ReceiverState::decode(datagram.subspan(1))) return ReceiverMessage{*state};
    }
    return std::nullopt;
}

}  // namespace orvo::remote
