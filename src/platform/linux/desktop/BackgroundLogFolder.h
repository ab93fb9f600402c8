#pragma once

#include <QObject>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/LogFolder.h"

namespace orvo::desktop {

// A log folder whose appends are written by a thread of its own, so the caller (the run loop,
// with a pointer move in hand) never waits on the disk. The writer is woken a few milliseconds
// after the first line of a batch: a frame that just left still has to be drawn by the X server
// and the compositing manager, and a write at once would take the processor they need. The wake
// comes from a timer rather than a posted event, since posting wakes the loop through a system
// call the pointer's path would pay for. Appends reach the folder behind it in the order they
// were made; those still queued are written before the destructor returns. append() only queues,
// so it returns true: a line the folder behind then fails to write is lost, as the event log
// treats every failed line.
class BackgroundLogFolder : public LogFolder {
public:
    // How long the first line of a batch waits: a frame is usually on screen within one.
    static constexpr int writeDelayMs = 5;

    explicit BackgroundLogFolder(LogFolder& folder);
    ~BackgroundLogFolder() override;
    BackgroundLogFolder(const BackgroundLogFolder&) = delete;
    BackgroundLogFolder& operator=(const BackgroundLogFolder&) = delete;

    std::filesystem::path path(std::string_view fileName) const override;
    bool append(std::string_view fileName, std::string_view text) override;

private:
    struct Append {
        std::string fileName;
        std::string text;
    };

    void run();
    void release();

    LogFolder& folder_;
    QObject loop_;      // in the creating thread, which wakes the writer
    QTimer wakeTimer_;  // single-shot, started by the first line of a batch
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Append> queue_;
    bool wakeQueued_ = false;  // a wake waits for its timer
    bool released_ = false;    // the loop let the writer take the queue
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace orvo::desktop
