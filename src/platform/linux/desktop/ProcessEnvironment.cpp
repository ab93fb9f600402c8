#include "platform/linux/desktop/ProcessEnvironment.h"

#include <cstdlib>
#include <string>

namespace orvo::desktop {

std::optional<std::string> ProcessEnvironment::variable(std::string_view name) const {
    // getenv cannot see past a NUL, and no variable name holds one.
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace orvo::desktop
