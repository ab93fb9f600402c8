#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Controller.h"
#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/InputPacket.h"

namespace orvo::remote {

// The names scripts use, and output lines print.
std::string verdictName(LinkVerdict verdict);
std::string modeName(PointerMode mode);
std::optional<PointerMode> modeNamed(const std::string& name);
std::optional<SlideKey> keyNamed(const std::string& name);

// One script command, with its arguments checked. Numbers are finite: a NaN or infinite wait
// would never end.
namespace command {
struct WaitVerdict {
    std::optional<LinkVerdict> verdict;  // none: any verdict
    double seconds;
    bool operator==(const WaitVerdict&) const = default;
};
struct WaitState {
    double seconds;
    bool operator==(const WaitState&) const = default;
};
struct Sleep {
    double seconds;  // not negative
    bool operator==(const Sleep&) const = default;
};
struct Silence {
    double seconds;  // not negative
    bool operator==(const Silence&) const = default;
};
struct Key {
    SlideKey key;
    bool operator==(const Key&) const = default;
};
struct Down {
    double yaw, pitch;
    bool operator==(const Down&) const = default;
};
struct Move {
    double yaw, pitch;
    bool operator==(const Move&) const = default;
};
struct Up {
    bool operator==(const Up&) const = default;
};
// Press at the first angles, move evenly to the second ones, release.
struct Motion {
    double yaw0, pitch0, yaw1, pitch1, seconds;
    bool operator==(const Motion&) const = default;
};
struct Mode {
    PointerMode mode;
    bool operator==(const Mode&) const = default;
};
struct Sensitivity {
    int percent;  // clamped to 0...100
    bool operator==(const Sensitivity&) const = default;
};
struct Timer {
    std::string action;  // start, pause or reset
    bool operator==(const Timer&) const = default;
};
struct TimerTarget {
    std::optional<double> seconds;  // none: counting up
    bool operator==(const TimerTarget&) const = default;
};
struct Quit {
    bool operator==(const Quit&) const = default;
};
}  // namespace command

using ScriptCommand =
    std::variant<command::WaitVerdict, command::WaitState, command::Sleep, command::Silence, command::Key,
                 command::Down, command::Move, command::Up, command::Motion, command::Mode,
                 command::Sensitivity, command::Timer, command::TimerTarget, command::Quit>;

// What one line says: a command, nothing (a blank line or only a comment), or why it is refused.
struct ScriptLine {
    std::optional<ScriptCommand> command;
    std::optional<std::string> error;
    bool operator==(const ScriptLine&) const = default;
};

// "#" starts a comment; words are separated by white space.
ScriptLine parseScriptLine(const std::string& line);

// What a script drives besides the controller.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    virtual int statesReceived() const = 0;
    virtual bool motionRunning() const = 0;
    virtual void startMotion(const command::Motion& motion, double now) = 0;
    virtual void timerCommand(const std::string& what, double now) = 0;
    virtual void timerTarget(std::optional<double> seconds, double now) = 0;
};

// Runs script commands one after another; a wait keeps the loop turning until it is over.
class Script {
public:
    Script(std::vector<std::string> lines, ScriptHost& host, Controller& controller);

    enum class Outcome { running, done, timedOut, failed };

    // Runs the commands that are due at `now`.
    Outcome step(double now);
    // When the wait under way times out.
    double nextDue() const { return waiting_ ? waiting_->until : 1e18; }
    // Why the script failed or timed out.
    const std::string& error() const { return error_; }

private:
    struct Wait {
        enum class Kind { time, verdict, state, silence } kind;
        double until;
        std::optional<LinkVerdict> verdict;
        int states = 0;
    };

    Outcome checkWait(double now);
    Outcome run(const std::string& line, double now);
    void perform(const ScriptCommand& what, double now);

    std::vector<std::string> lines_;
    ScriptHost& host_;
    Controller& controller_;
    std::size_t next_ = 0;
    std::optional<Wait> waiting_;
    std::string error_;
};

}  // namespace orvo::remote
