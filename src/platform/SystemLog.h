#pragma once

#include <string_view>

namespace orvo {

// The system's own log, for the few failures that belong there rather than in the event log.
class SystemLog {
public:
    virtual ~SystemLog() = default;

    // One message, without a trailing line feed.
    virtual void write(std::string_view message) = 0;
};

}  // namespace orvo
