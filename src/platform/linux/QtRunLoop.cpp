#include "platform/linux/QtRunLoop.h"

#include <QMetaObject>
#include <QObject>
#include <QTimerEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace orvo::desktop {

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Entry {
    double origin = 0;    // when it was scheduled
    double interval = 0;  // 0 for a one-shot timer
    std::uint64_t count = 1;
    double nextDue = 0;
    std::function<void()> fn;
    int qtTimerId = 0;
    bool cancelled = false;
    bool fired = false;
    bool running = false;
};

}  // namespace

// Owns the Qt timers. A Qt timer id serves one wait: each firing starts the next one for the
// entry's next due time. Qt counts whole milliseconds, so a wait is rounded up, and a timer that
// still comes early waits out the rest: nothing runs before its due time.
class QtRunLoop::Context : public QObject {
public:
    ~Context() override {
        for (auto& [id, entry] : entries_) entry->qtTimerId = 0;
    }

    void start(const std::shared_ptr<Entry>& entry) {
        double wait = std::max(entry->nextDue - steadySeconds(), 0.0);
        auto ms = static_cast<int>(std::min(std::ceil(wait * 1000), 2'000'000'000.0));
        entry->qtTimerId = startTimer(std::chrono::milliseconds(ms), Qt::PreciseTimer);
        if (entry->qtTimerId != 0) entries_.emplace(entry->qtTimerId, entry);
    }

    void stop(Entry& entry) {
        if (entry.qtTimerId == 0) return;
        killTimer(entry.qtTimerId);
        entries_.erase(entry.qtTimerId);
        entry.qtTimerId = 0;
    }

protected:
    void timerEvent(QTimerEvent* event) override {
        auto it = entries_.find(event->timerId());
        if (it == entries_.end()) return;
        // The local copy keeps the entry alive while its callback may drop the last handle.
        std::shared_ptr<Entry> entry = it->second;
        stop(*entry);
        if (entry->cancelled) return;
        double now = steadySeconds();
        if (now < entry->nextDue) {
            start(entry);
            return;
        }
        if (entry->interval > 0) {
            // Due times count from the origin, so the rhythm does not drift. A loop that fell
            // behind (a suspended machine, a long callback) skips the missed runs instead of
            // firing them in a burst.
            ++entry->count;
            entry->nextDue = entry->origin + static_cast<double>(entry->count) * entry->interval;
            if (entry->nextDue <= now) {
                entry->count =
                    static_cast<std::uint64_t>(std::floor((now - entry->origin) / entry->interval)) + 1;
                entry->nextDue = entry->origin + static_cast<double>(entry->count) * entry->interval;
            }
            start(entry);
        } else {
            entry->fired = true;
        }
        entry->running = true;
        if (entry->fn) entry->fn();
        entry->running = false;
        if (entry->cancelled || entry->fired) entry->fn = nullptr;
    }

private:
    std::unordered_map<int, std::shared_ptr<Entry>> entries_;
};

namespace {

class Handle : public Timer::Handle {
public:
    Handle(std::weak_ptr<QtRunLoop::Context> context, std::shared_ptr<Entry> entry)
        : context_(std::move(context)), entry_(std::move(entry)) {}

    void cancel() override {
        entry_->cancelled = true;
        // Release what the callback captured now, unless it is the one running.
        if (!entry_->running) entry_->fn = nullptr;
        if (auto context = context_.lock()) context->stop(*entry_);
    }
    bool isScheduled() const override { return !entry_->cancelled && !entry_->fired && !context_.expired(); }

private:
    std::weak_ptr<QtRunLoop::Context> context_;
    std::shared_ptr<Entry> entry_;
};

}  // namespace

QtRunLoop::QtRunLoop() : context_(std::make_shared<Context>()) {}

QtRunLoop::~QtRunLoop() = default;

void QtRunLoop::post(std::function<void()> fn) {
    // Queued even on the loop's own thread, so fn never runs inside this call.
    QMetaObject::invokeMethod(
        context_.get(),
        [fn = std::move(fn)] {
            if (fn) fn();
        },
        Qt::QueuedConnection);
}

Timer QtRunLoop::after(double seconds, std::function<void()> fn) {
    return schedule(std::isnan(seconds) ? 0 : std::max(seconds, 0.0), 0, std::move(fn));
}

Timer QtRunLoop::every(double seconds, std::function<void()> fn) {
    double interval = std::isnan(seconds) ? minimumInterval : std::max(seconds, minimumInterval);
    return schedule(interval, interval, std::move(fn));
}

Timer QtRunLoop::schedule(double delay, double interval, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>();
    entry->origin = steadySeconds();
    entry->interval = interval;
    entry->nextDue = entry->origin + delay;
    entry->fn = std::move(fn);
    context_->start(entry);
    return Timer(std::make_unique<Handle>(context_, std::move(entry)));
}

}  // namespace orvo::desktop
