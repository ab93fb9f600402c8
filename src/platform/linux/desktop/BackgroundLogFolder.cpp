/*
 * Moves log writes off the calling thread. append() queues a line and arms a timer, the timer's
 * release() opens the gate, and run() on the writer thread takes the whole queue and writes it to
 * the folder behind. One mutex guards the queue and the three flags.
 */
#include "platform/linux/desktop/BackgroundLogFolder.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <chrono>
#include <utility>

namespace orvo::desktop {

BackgroundLogFolder::BackgroundLogFolder(LogFolder& folder) : folder_(folder), writer_([this] { run(); }) {
    wakeTimer_.setSingleShot(true);
    wakeTimer_.setInterval(std::chrono::milliseconds(writeDelayMs));
    QObject::connect(&wakeTimer_, &QTimer::timeout, &loop_, [this] { release(); });
}

BackgroundLogFolder::~BackgroundLogFolder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

std::filesystem::path BackgroundLogFolder::path(std::string_view fileName) const {
    return folder_.path(fileName);
}

bool BackgroundLogFolder::append(std::string_view fileName, std::string_view text) {
    bool queueWake;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::string(fileName), std::string(text)});
        // Of three lines appended within one delay, only the first finds the flag false and starts
        // the timer.
        queueWake = !std::exchange(wakeQueued_, true);
    }
    // A wake already waiting lets the writer take this line too.
    if (!queueWake) return true;
    if (QThread::currentThread() == loop_.thread() && QAbstractEventDispatcher::instance()) {
        wakeTimer_.start();
    } else {
        // A timer starts only from its own thread, once that thread has an event loop.
        QMetaObject::invokeMethod(
            &loop_, [this] { wakeTimer_.start(); }, Qt::QueuedConnection);
    }
    return true;
}

void BackgroundLogFolder::release() {
    {
        std::lock_guard lock(mutex_);
        wakeQueued_ = false;
        released_ = true;
    }
    wake_.notify_one();
}

void BackgroundLogFolder::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Stopping passes without a release, so lines whose timer has not fired are still written
        // before the destructor's join returns.
        wake_.wait(lock, [this] { return stopping_ || (released_ && !queue_.empty()); });
        if (queue_.empty()) return;  // stopping, and everything is written
        released_ = false;
        std::deque<Append> batch = std::exchange(queue_, {});
        // Writing unlocked keeps append() from waiting on the disk; the single writer thread keeps
        // the order.
        lock.unlock();
        for (const Append& item : batch) (void)folder_.append(item.fileName, item.text);
        lock.lock();
    }
}

}  // namespace orvo::desktop
