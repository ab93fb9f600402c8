#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// The process environment, so that switches read from it can be set in tests.
class Environment {
public:
    virtual ~Environment() = default;

    // The variable's value; none when it is not set.
    virtual std::optional<std::string> variable(std::string_view name) const = 0;
};

}  // namespace orvo
