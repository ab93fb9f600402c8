#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/LogFolder.h"

namespace orvo {

// The plain-text event log in the user's log folder, and the radio-quality measurements written
// to it: per-second packet statistics while pointing, and dropouts found from the controllers'
// sequence bytes. Owned by the application delegate, which reports each received controller
// packet (noteSequence); the pointing session reports each shown pointer position (measure) and
// resets statCount and lastArrival to 0 when it ends. Writing never fails visibly: a line that
// cannot be written is lost and nothing else changes.
class EventLog {
public:
    static constexpr std::string_view fileName = "Orvo.log";

    // A dropout being measured.
    struct PendingGap {
        double at = 0;      // arrival of the packet that ended the silence
        double length = 0;  // seconds of silence
        int skipped = 0;    // sequence difference across the silence, modulo 256
        int burst = 0;      // packets within 20 ms after `at`, the first included
        bool operator==(const PendingGap&) const = default;
    };

    // What the log reads from its owner: whether a pointing session runs, and the uptime of the
    // last pointer input shown or held (0 when none). A missing answer counts as false / 0.
    EventLog(const Clock& clock, LogFolder& folder, std::function<bool()> pointingSessionRuns,
             std::function<double()> lastPointerInput);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Where the log file lives (it may not exist yet).
    std::filesystem::path logURL() const;

    // Appends "HH:mm:ss.SSS text\n", local time.
    void log(std::string_view text);
    // Each received controller packet's sequence byte, before the packet is dispatched. A dropout
    // this packet closes is held, stamped with this moment, until writeHeldLine(): its owner calls
    // that once the packet is dispatched, so the pointer moves before the line is made. Any other
    // line, the next packet and the destructor write a held line first, so none is lost or
    // reordered.
    void noteSequence(std::uint8_t seq);
    void writeHeldLine();
    // Each shown pointer position, at uptime `now`.
    void measure(double now);

    std::optional<std::uint8_t> lastSequence;
    std::optional<PendingGap> pendingGap;
    double statStart = 0;
    int statCount = 0;
    int statBursts = 0;
    double statLongestQuiet = 0;
    double lastArrival = 0;

    // Local time of day, "HH:mm:ss.SSS" (24-hour), of localSeconds counted from a local midnight;
    // milliseconds are cut, not rounded, so a line never shows a time still to come.
    static std::string formatTimeOfDay(double localSeconds);

private:
    struct HeldLine {
        PendingGap gap;
        double now = 0;  // the clock's time when the dropout was closed
    };
    void write(double now, std::string_view text);

    std::optional<HeldLine> held_;
    const Clock& clock_;
    LogFolder& folder_;
    std::function<bool()> pointingSessionRuns_;
    std::function<double()> lastPointerInput_;
};

}  // namespace orvo
