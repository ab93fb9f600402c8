#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvo {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// Controller identifiers travel as 8 bytes, most significant first, in every record that holds one.
inline constexpr std::size_t bigEndian64Size = 8;

inline void appendBigEndian64(Bytes& out, std::uint64_t value) {
    for (std::size_t i = bigEndian64Size; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The first 8 bytes of data; none when there are fewer.
inline std::optional<std::uint64_t> readBigEndian64(ByteView data) {
    if (data.size() < bigEndian64Size) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bigEndian64Size; ++i) value = (value << 8) | data[i];
    return value;
}

}  // namespace orvo
