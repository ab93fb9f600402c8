#pragma once

#include "platform/Environment.h"

namespace orvo::desktop {

// The variables this process was started with (and any it set since).
class ProcessEnvironment : public Environment {
public:
    std::optional<std::string> variable(std::string_view name) const override;
};

}  // namespace orvo::desktop
