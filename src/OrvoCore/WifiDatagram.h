#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "OrvoCore/Bytes.h"
#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/InputPacket.h"

namespace orvo {

// The datagrams controllers and the receiver exchange over UDP, one message each, no other
// framing. Controllers send a hello [A1, id × 8, name in UTF-8] and input [A0, id × 8, input
// packet]; the receiver answers with a verdict [A2, verdict raw value] and its state [A3,
// receiver-state record]. The identifier is big-endian.
struct WifiDatagram {
    static constexpr std::uint8_t inputType = 0xA0;
    static constexpr std::uint8_t helloType = 0xA1;
    static constexpr std::uint8_t verdictType = 0xA2;
    static constexpr std::uint8_t stateType = 0xA3;
    // Type byte and identifier: the shortest hello or input.
    static constexpr std::size_t headerSize = 1 + bigEndian64Size;

    // Unlike the Bluetooth identity record, the name is not shortened and an id of 0 is kept.
    struct Hello {
        std::uint64_t id;
        std::string name;  // ill-formed UTF-8 replaced with U+FFFD; may be empty
        bool operator==(const Hello&) const = default;
    };
    struct Input {
        std::uint64_t id;
        InputPacket packet;
        // The packet's first two bytes, which the decoded packet does not keep.
        std::uint8_t kind;
        std::uint8_t sequence;
        bool operator==(const Input&) const = default;
    };
    struct Verdict {
        LinkVerdict verdict;
        bool operator==(const Verdict&) const = default;
    };
    struct State {
        ReceiverState state;
        bool operator==(const State&) const = default;
    };
    using Value = std::variant<Hello, Input, Verdict, State>;
    Value value;

    static Bytes hello(std::uint64_t id, std::string_view name);
    static Bytes input(std::uint64_t id, ByteView packet);
    static Bytes verdict(LinkVerdict verdict);
    // receiverState: the 3-byte receiver-state record (ReceiverState::data()).
    static Bytes state(ByteView receiverState);

    // No value for an unknown type, a datagram too short for its type, an input whose packet
    // does not decode, an unknown verdict or a bad state record. Bytes after a verdict or a state
    // record are ignored. Never reads past the datagram.
    static std::optional<WifiDatagram> decode(ByteView datagram);

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    bool operator==(const WifiDatagram&) const = default;
};

}  // namespace orvo
