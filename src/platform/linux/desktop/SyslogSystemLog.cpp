#include "platform/linux/desktop/SyslogSystemLog.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <string>

namespace orvo::desktop {

SyslogSystemLog::SyslogSystemLog() {
    // Also on standard error, where a desktop session collects a program's messages and where
    // whoever started it from a terminal sees them.
    openlog("orvo", LOG_PID | LOG_PERROR, LOG_USER);
}

SyslogSystemLog::~SyslogSystemLog() {
    closelog();
}

void SyslogSystemLog::write(std::string_view message) {
    // The messages here are failures of an action the user asked for.
    int length = static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX));
    syslog(LOG_WARNING, "%.*s", length, message.data());
}

}  // namespace orvo::desktop
