#pragma once

#include "platform/SystemLog.h"

namespace orvo::desktop {

// The system log through syslog(3), ident "orvo", facility user, one message per entry; each is
// also written to standard error. Any thread.
class SyslogSystemLog : public SystemLog {
public:
    SyslogSystemLog();
    ~SyslogSystemLog() override;
    SyslogSystemLog(const SyslogSystemLog&) = delete;
    SyslogSystemLog& operator=(const SyslogSystemLog&) = delete;

    void write(std::string_view message) override;
};

}  // namespace orvo::desktop
