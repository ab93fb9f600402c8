#include "platform/linux/SystemClock.h"

#include <time.h>
#include <chrono>

#include <cstdlib>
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
    // The zone may have changed since the last call. With TZ set the C library only compares its
    // text; without it, it checks /etc/localtime on disk, which every event-log line would pay on
    // the pointer's path: once a second notices a new zone soon enough. Daylight saving needs no
    // look, the offset for the moment comes from the rules already read.
    const double at = uptime();
    if (std::getenv("TZ") || !(at - zoneChecked_.load(std::memory_order_relaxed) < 1)) {
        zoneChecked_.store(at, std::memory_order_relaxed);
        tzset();
    }
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<double>(local.tm_gmtoff);
}

}  // namespace orvo::desktop
