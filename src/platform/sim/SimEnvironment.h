#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Environment.h"

namespace orvo::sim {

// An environment a test fills in; empty at first.
class SimEnvironment : public Environment {
public:
    std::optional<std::string> variable(std::string_view name) const override {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    }

    std::map<std::string, std::string, std::less<>> variables;
};

}  // namespace orvo::sim
