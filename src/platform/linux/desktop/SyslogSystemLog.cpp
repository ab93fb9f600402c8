#include "platform/linux/desktop/SyslogSystemLog.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <string>

namespace orvo::desktop {

SyslogSystemLog::SyslogSystemLog() {
    openlog("orvo", LOG_PID, LOG_USER);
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
