#include "platform/linux/SystemClock.h"

#include <time.h>
#include <chrono>

#include <ctime>

namespace orvo::desktop {

double SystemClock::uptime() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double SystemClock::now() const {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double SystemClock::utcOffset() const {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    // The zone may have changed since the last call (daylight saving, TZ set by the user).
    tzset();
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<double>(local.tm_gmtoff);
}

}  // namespace orvo::desktop
