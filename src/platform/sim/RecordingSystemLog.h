#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/SystemLog.h"

namespace orvo::sim {

// Keeps every system-log message, in order, for tests to read.
class RecordingSystemLog : public SystemLog {
public:
    void write(std::string_view message) override { messages_.emplace_back(message); }

    const std::vector<std::string>& messages() const { return messages_; }

private:
    std::vector<std::string> messages_;
};

}  // namespace orvo::sim
