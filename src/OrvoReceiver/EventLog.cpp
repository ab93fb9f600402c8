#include "OrvoReceiver/EventLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "OrvoCore/NumberText.h"
#include "OrvoCore/UnicodeText.h"

namespace orvo {

namespace {

constexpr double bunchSilence = 0.005;  // packets closer than this belong to one bunch
constexpr double statWindow = 1.0;
constexpr double dropoutSilence = 0.06;  // a longer silence in the pointer input is a dropout
constexpr double rushWindow = 0.02;      // packets this soon after a dropout count as its rush

}  // namespace

EventLog::EventLog(const Clock& clock, LogFolder& folder, std::function<bool()> pointingSessionRuns,
                   std::function<double()> lastPointerInput)
    : clock_(clock),
      folder_(folder),
      pointingSessionRuns_(std::move(pointingSessionRuns)),
      lastPointerInput_(std::move(lastPointerInput)) {}

EventLog::~EventLog() {
    writeHeldLine();
}

std::filesystem::path EventLog::logURL() const {
    return folder_.path(fileName);
}

std::string EventLog::formatTimeOfDay(double localSeconds) {
    constexpr long long msPerDay = 24LL * 60 * 60 * 1000;
    // The half-microsecond keeps times such as x.123 (stored as x.12299999…) at 123 ms.
    auto ms = static_cast<long long>(std::floor(localSeconds * 1000 + 0.0005));
    ms = ((ms % msPerDay) + msPerDay) % msPerDay;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3'600'000, ms / 60'000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

void EventLog::log(std::string_view text) {
    writeHeldLine();
    write(clock_.now(), text);
}

void EventLog::writeHeldLine() {
    if (!held_) return;
    const HeldLine held = *held_;
    held_.reset();
    write(held.now, "끊김 " + fixedText(held.gap.length * 1000, 0) + "ms, 빠진 신호 " +
                        std::to_string(std::max(held.gap.skipped - 1, 0)) + "개, 직후 몰려온 신호 " +
                        std::to_string(held.gap.burst) + "개");
}

void EventLog::write(double now, std::string_view text) {
    std::string line = formatTimeOfDay(now + clock_.utcOffset());
    line += ' ';
    // Controller names and platform errors reach the log inside event texts; a line break or other
    // control character in one must not forge or split log lines, so each becomes a space, and a
    // format character (a right-to-left override, say) must not make a line read otherwise than it
    // is written, so it goes.
    std::string cleaned(text);
    for (char& c : cleaned) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    line += unicode::withoutControlCharacters(unicode::repairedUTF8(cleaned));
    line += '\n';
    // A lost line is the whole cost of a failure; the result is ignored on purpose.
    (void)folder_.append(fileName, line);
}

void EventLog::measure(double now) {
    if (statCount == 0) {
        statStart = now;
        statBursts = 0;
        statLongestQuiet = 0;
    }
    statCount += 1;
    if (lastArrival > 0) {
        double quiet = now - lastArrival;
        if (quiet > bunchSilence) statBursts += 1;
        statLongestQuiet = std::max(statLongestQuiet, quiet);
    }
    lastArrival = now;
    if (now - statStart >= statWindow) {
        log("신호 " + std::to_string(statCount) + "회/초 · 묶음 " + std::to_string(statBursts) +
            "번 · 가장 긴 공백 " + fixedText(statLongestQuiet * 1000, 0) + "ms");
        statCount = 0;
    }
}

void EventLog::noteSequence(std::uint8_t seq) {
    writeHeldLine();
    double now = clock_.uptime();
    bool mayStart = true;
    if (pendingGap) {
        if (now - pendingGap->at <= rushWindow) {
            pendingGap->burst += 1;
            mayStart = false;
        } else {
            held_ = HeldLine{*pendingGap, clock_.now()};
            pendingGap.reset();
        }
    }
    bool sessionRuns = pointingSessionRuns_ && pointingSessionRuns_();
    double lastInput = lastPointerInput_ ? lastPointerInput_() : 0;
    if (sessionRuns && lastSequence && lastInput > 0 && mayStart && now - lastInput > dropoutSilence) {
        pendingGap = PendingGap{
            .at = now,
            .length = now - lastInput,
            .skipped = static_cast<std::uint8_t>(seq - *lastSequence),
            .burst = 1,
        };
    }
    lastSequence = seq;
}

}  // namespace orvo
