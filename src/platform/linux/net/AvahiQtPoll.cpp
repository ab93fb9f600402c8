/*
 * Lets avahi wait for sockets and times on Qt's event loop. The constructor fills a table of
 * functions that avahi calls to create, change and free watches and time-outs; each of these owns
 * Qt objects whose signals call avahi back. Such a callback may free the very object that fired,
 * so Qt objects are released through retire() and nothing is touched once a callback returns.
 */
#include "platform/linux/net/AvahiQtPoll.h"

#include <avahi-common/watch.h>
#include <sys/time.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <memory>

// avahi declares these types opaque; the poll implementation defines them.
struct AvahiWatch {
    int fd = -1;
    // wanted is the set of events avahi asked for; happened is the one last delivered, which
    // watchGetEvents() returns.
    AvahiWatchEvent wanted = static_cast<AvahiWatchEvent>(0);
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    // Null until the direction is first wanted. The notifiers have no Qt parent, so watchFree()
    // must release them.
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    QTimer* timer = nullptr;
};

namespace orvo::desktop {

struct AvahiQtPoll::Api {
    AvahiPoll poll{};
};

namespace {

// avahi may free a watch or time-out from inside its own callback, that is, inside the Qt
// object's signal: the object is therefore disconnected at once and deleted later.
void retire(QObject* object) {
    if (object == nullptr) return;
    // The connected lambdas hold a raw pointer to the watch or time-out, which the caller deletes
    // right after this.
    QObject::disconnect(object, nullptr, nullptr, nullptr);
    // Deferred deletion depends on an event loop; without an application object the deletion
    // happens directly.
    if (QCoreApplication::instance() != nullptr) {
        object->deleteLater();
    } else {
        delete object;
    }
}

void fire(AvahiWatch* watch, AvahiWatchEvent event) {
    // Stored before the call so that avahi can query it from inside the callback.
    watch->happened = event;
    // The callback may free the watch: nothing of it is touched afterwards.
    watch->callback(watch, watch->fd, event, watch->userdata);
}

void applyEvents(AvahiWatch* watch) {
    // Hang-ups and errors have no notifier of their own: waiting for them enables the read
    // notifier, whose signal is delivered as AVAHI_WATCH_IN.
    const bool wantsIn = (watch->wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR)) != 0;
    const bool wantsOut = (watch->wanted & AVAHI_WATCH_OUT) != 0;
    if (wantsIn && watch->reader == nullptr) {
        watch->reader = new QSocketNotifier(watch->fd, QSocketNotifier::Read);
        QObject::connect(watch->reader, &QSocketNotifier::activated,
                         [watch] { fire(watch, AVAHI_WATCH_IN); });
    }
    if (wantsOut && watch->writer == nullptr) {
        watch->writer = new QSocketNotifier(watch->fd, QSocketNotifier::Write);
        QObject::connect(watch->writer, &QSocketNotifier::activated,
                         [watch] { fire(watch, AVAHI_WATCH_OUT); });
    }
    if (watch->reader != nullptr) watch->reader->setEnabled(wantsIn);
    // A socket is writable nearly all the time, so a write notifier left enabled would keep the
    // event loop busy.
    if (watch->writer != nullptr) watch->writer->setEnabled(wantsOut);
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void* userdata) {
    auto* watch = new AvahiWatch;
    watch->fd = fd;
    watch->wanted = event;
    watch->callback = callback;
    watch->userdata = userdata;
    applyEvents(watch);
    return watch;
}

void watchUpdate(AvahiWatch* watch, AvahiWatchEvent event) {
    watch->wanted = event;
    applyEvents(watch);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* watch) {
    return watch->happened;
}

void watchFree(AvahiWatch* watch) {
    retire(watch->reader);
    retire(watch->writer);
    delete watch;
}

void schedule(AvahiTimeout* timeout, const struct timeval* tv) {
    // No time means disarmed: the timer object stays, and a later update can start it again.
    if (tv == nullptr) {
        timeout->timer->stop();
        return;
    }
    // An absolute time on the wall clock, as avahi computes it.
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const double remainingMicroseconds =
        static_cast<double>(tv->tv_sec - now.tv_sec) * 1e6 + static_cast<double>(tv->tv_usec - now.tv_usec);
    // Rounded up so the timer does not fire early: due at 10.200000 s with the clock at 9.900500 s
    // leaves 299500 µs, so 300 ms. A time already past gives 0 and fires on the next turn of the
    // loop. The upper bound, 86400000 ms, fits an int.
    const double milliseconds = std::ceil(std::max(0.0, remainingMicroseconds) / 1000.0);
    timeout->timer->start(static_cast<int>(std::min(milliseconds, 24.0 * 3600 * 1000)));
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
    auto* timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer;
    // After firing, the time-out stays idle until timeoutUpdate() gives it a new time.
    timeout->timer->setSingleShot(true);
    timeout->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timeout->timer, &QTimer::timeout,
                     [timeout] { timeout->callback(timeout, timeout->userdata); });
    schedule(timeout, tv);
    return timeout;
}

void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv) {
    schedule(timeout, tv);
}

void timeoutFree(AvahiTimeout* timeout) {
    timeout->timer->stop();
    retire(timeout->timer);
    delete timeout;
}

}  // namespace

AvahiQtPoll::AvahiQtPoll() : api_(new Api) {
    api_->poll.userdata = this;
    api_->poll.watch_new = watchNew;
    api_->poll.watch_update = watchUpdate;
    api_->poll.watch_get_events = watchGetEvents;
    api_->poll.watch_free = watchFree;
    api_->poll.timeout_new = timeoutNew;
    api_->poll.timeout_update = timeoutUpdate;
    api_->poll.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() {
    delete api_;
}

// The table belongs to this object, so the pointer is valid only as long as the adapter lives.
const AvahiPoll* AvahiQtPoll::poll() const {
    return &api_->poll;
}

}  // namespace orvo::desktop
