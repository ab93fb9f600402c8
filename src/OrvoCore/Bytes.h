#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvo {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

}  // namespace orvo
