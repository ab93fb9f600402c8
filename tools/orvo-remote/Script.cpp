/*
 * Turns script lines into checked commands and runs them without blocking. The caller calls step()
 * again and again with the current time; it first settles the wait under way, then holds while the
 * host has a motion running, then parses and performs lines until one starts a wait or motion,
 * fails or ends the script. Commands act on the controller or the host, and waits are kept in
 * waiting_ as a deadline plus what ends them early. Parsing depends on the line alone, so it can
 * be tested without either of them.
 */
#include "Script.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

namespace orvo::remote {

namespace {

// Joins several lambdas into one object whose call operator is picked by argument type, as
// std::visit needs.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

ScriptLine accepted(ScriptCommand command) {
    return {std::move(command), std::nullopt};
}
ScriptLine refused(std::string why) {
    return {std::nullopt, std::move(why)};
}

}  // namespace

std::string verdictName(LinkVerdict verdict) {
    switch (verdict) {
        case LinkVerdict::approved: return "approved";
        case LinkVerdict::pending: return "pending";
        case LinkVerdict::denied: return "denied";
        case LinkVerdict::needsPairing: return "needsPairing";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return "?";
}

std::string modeName(PointerMode mode) {
    switch (mode) {
        case PointerMode::laser: return "laser";
        case PointerMode::spotlight: return "spotlight";
        case PointerMode::magnify: return "magnify";
        case PointerMode::mouse: return "mouse";
    }
    return "?";
}

// Searches through modeName, so the names read and the names printed cannot drift apart. The match
// is case-sensitive.
std::optional<PointerMode> modeNamed(const std::string& name) {
    for (PointerMode mode : PointerModes::allCases) {
        if (modeName(mode) == name) return mode;
    }
    return std::nullopt;
}

std::optional<SlideKey> keyNamed(const std::string& name) {
    // Key names live only in this table; a new SlideKey stays unknown to scripts until it has a
    // row here.
    static const std::pair<const char*, SlideKey> keys[] = {
        {"next", SlideKey::next},   {"previous", SlideKey::previous}, {"blank", SlideKey::blank},
        {"click", SlideKey::click}, {"volumeUp", SlideKey::volumeUp}, {"volumeDown", SlideKey::volumeDown},
    };
    for (const auto& [text, key] : keys) {
        if (name == text) return key;
    }
    return std::nullopt;
}

ScriptLine parseScriptLine(const std::string& line) {
    // Without a '#', find gives npos and substr keeps the whole line. A '#' inside a word cuts
    // too: "key next#x" reads as "key next".
    std::istringstream in(line.substr(0, line.find('#')));
    std::string name;
    if (!(in >> name)) return {};
    std::vector<std::string> args;
    for (std::string arg; in >> arg;) args.push_back(arg);
    // Argument i as a finite number; `fallback` when there is no argument i.
    auto number = [&](std::size_t i, double fallback) -> std::optional<double> {
        if (i >= args.size()) return fallback;
        try {
            std::size_t used = 0;
            const double value = std::stod(args[i], &used);
            // stod stops at the first character it cannot use and also reads "nan" and "inf". "5s"
            // uses 1 of 2 characters and is refused here; "1e999" is out of range and throws.
            if (used != args[i].size() || !std::isfinite(value)) return std::nullopt;
            return value;
        } catch (...) {
            return std::nullopt;
        }
    };

    if (name == "wait-verdict") {
        command::WaitVerdict wait{std::nullopt, 0};
        std::size_t secondsAt = 0;
        // The verdict may be left out, so a first word that is not a finite number is taken as a
        // verdict name and the seconds move to the second word. "wait-verdict 2.5" waits 2.5 s for
        // any verdict; "wait-verdict nan" is refused as an unknown verdict.
        if (!args.empty() && !number(0, 0)) {
            bool known = false;
            for (LinkVerdict v : {LinkVerdict::approved, LinkVerdict::pending, LinkVerdict::denied,
                                  LinkVerdict::needsPairing}) {
                if (verdictName(v) == args[0]) {
                    wait.verdict = v;
                    known = true;
                }
            }
            if (!known) return refused("unknown verdict");
            secondsAt = 1;
        }
        const auto seconds = number(secondsAt, 10);
        if (!seconds) return refused("not a number of seconds");
        wait.seconds = *seconds;
        return accepted(wait);
    }
    if (name == "wait-state") {
        const auto seconds = number(0, 10);
        if (!seconds) return refused("not a number of seconds");
        return accepted(command::WaitState{*seconds});
    }
    if (name == "sleep" || name == "silence") {
        // The fallback -1 makes a missing argument fail the same test as a negative one, while 0
        // is accepted.
        const auto seconds = number(0, -1);
        if (!seconds || *seconds < 0) return refused("needs a number of seconds");
        if (name == "silence") return accepted(command::Silence{*seconds});
        return accepted(command::Sleep{*seconds});
    }
    if (name == "key") {
        const auto key = args.empty() ? std::nullopt : keyNamed(args[0]);
        if (!key) return refused("unknown key");
        return accepted(command::Key{*key});
    }
    if (name == "down" || name == "move") {
        // A missing angle comes back as NAN, which is a value and not nullopt, so the check on the
        // argument count is what refuses it.
        const auto yaw = number(0, NAN), pitch = number(1, NAN);
        if (args.size() != 2 || !yaw || !pitch) return refused("needs YAW PITCH");
        if (name == "down") return accepted(command::Down{*yaw, *pitch});
        return accepted(command::Move{*yaw, *pitch});
    }
    if (name == "up") return accepted(command::Up{});
    if (name == "motion") {
        std::vector<double> values;
        for (std::size_t i = 0; i < 5; ++i) {
            // Only finite arguments that are really there are collected, so fewer than five values
            // means one was missing or bad. The separate count of args refuses a sixth.
            if (auto v = number(i, NAN); v && i < args.size()) values.push_back(*v);
        }
        if (values.size() != 5 || args.size() != 5) return refused("needs YAW0 PITCH0 YAW1 PITCH1 SECONDS");
        return accepted(command::Motion{values[0], values[1], values[2], values[3], values[4]});
    }
    if (name == "mode") {
        const auto mode = args.empty() ? std::nullopt : modeNamed(args[0]);
        if (!mode) return refused("unknown pointer mode");
        return accepted(command::Mode{*mode});
    }
    if (name == "sensitivity") {
        const auto percent = number(0, NAN);
        // The count check also keeps the NAN fallback away from the conversion to int below.
        if (args.size() != 1 || !percent) return refused("needs a percentage");
        // Clamped before the conversion, which is undefined for values beyond int.
        return accepted(command::Sensitivity{static_cast<int>(std::clamp(*percent, 0.0, 100.0))});
    }
    if (name == "timer") {
        if (args.empty()) return refused("needs start, pause, reset or target");
        if (args[0] == "target") {
            // "none" is looked for before the number is tried, as it would otherwise be refused as
            // text.
            if (args.size() == 2 && args[1] == "none") return accepted(command::TimerTarget{std::nullopt});
            if (auto seconds = number(1, NAN); args.size() == 2 && seconds) {
                return accepted(command::TimerTarget{*seconds});
            }
            return refused("needs a number of seconds or none");
        }
        if (args[0] == "start" || args[0] == "pause" || args[0] == "reset") {
            return accepted(command::Timer{args[0]});
        }
        return refused("needs start, pause, reset or target");
    }
    if (name == "quit") return accepted(command::Quit{});
    return refused("unknown command");
}

Script::Script(std::vector<std::string> lines, ScriptHost& host, Controller& controller)
    : lines_(std::move(lines)), host_(host), controller_(controller) {}

// Several lines can run in one call, all at the same `now`. A wait that is already met, such as
// "sleep 0", ends in the call that began it. A timed-out wait stays in waiting_, as only a
// finished one is reset.
Script::Outcome Script::step(double now) {
    for (;;) {
        if (waiting_) {
            const Outcome wait = checkWait(now);
            if (wait != Outcome::done) return wait;
            waiting_.reset();
        }
        // Checked before the end of the script, so a motion on the last line must finish before
        // the outcome is done.
        if (host_.motionRunning()) return Outcome::running;
        if (next_ >= lines_.size()) return Outcome::done;
        const std::string line = lines_[next_++];
        const Outcome outcome = run(line, now);
        // Here running means "go on with the next line", not "come back later"; only the wait and
        // motion checks above return it to the caller.
        if (outcome != Outcome::running) return outcome;
    }
}

// Needs waiting_ to be set. Verdict and state waits test their condition before the deadline, so
// one met exactly at the deadline still counts as done.
Script::Outcome Script::checkWait(double now) {
    Wait& wait = *waiting_;
    switch (wait.kind) {
        case Wait::Kind::time: return now >= wait.until ? Outcome::done : Outcome::running;
        case Wait::Kind::silence:
            if (now < wait.until) return Outcome::running;
            // Silence is lifted here, before any later line runs, so the next command is sent
            // normally.
            controller_.setSilent(false, now);
            return Outcome::done;
        case Wait::Kind::verdict:
            // A verdict received before the wait began counts as well.
            if (controller_.verdict() && (!wait.verdict || controller_.verdict() == wait.verdict))
                return Outcome::done;
            if (now < wait.until) return Outcome::running;
            error_ =
                "timed out waiting for the verdict" + (wait.verdict ? " " + verdictName(*wait.verdict) : "");
            return Outcome::timedOut;
        case Wait::Kind::state:
            // Compares with the count taken when the wait began, so only a state that arrives
            // later ends it.
            if (host_.statesReceived() > wait.states) return Outcome::done;
            if (now < wait.until) return Outcome::running;
            error_ = "timed out waiting for the receiver state";
            return Outcome::timedOut;
    }
    return Outcome::done;
}

Script::Outcome Script::run(const std::string& line, double now) {
    const ScriptLine parsed = parseScriptLine(line);
    if (parsed.error) {
        // next_ has already moved past this line, which makes it the line's number counted from 1.
        error_ = "script line " + std::to_string(next_) + " (\"" + line + "\"): " + *parsed.error;
        return Outcome::failed;
    }
    if (!parsed.command) return Outcome::running;
    if (std::holds_alternative<command::Quit>(*parsed.command)) {
        // Skips the remaining lines, so later steps report done too.
        next_ = lines_.size();
        return Outcome::done;
    }
    perform(*parsed.command, now);
    return Outcome::running;
}

// Waits are only recorded here; step() checks them on its next turn of the loop.
void Script::perform(const ScriptCommand& what, double now) {
    std::visit(
        Overloaded{
            [&](const command::WaitVerdict& c) {
                waiting_ = Wait{Wait::Kind::verdict, now + c.seconds, c.verdict, 0};
            },
            [&](const command::WaitState& c) {
                waiting_ = Wait{Wait::Kind::state, now + c.seconds, std::nullopt, host_.statesReceived()};
            },
            [&](const command::Sleep& c) {
                waiting_ = Wait{Wait::Kind::time, now + c.seconds, std::nullopt, 0};
            },
            [&](const command::Silence& c) {
                controller_.setSilent(true, now);
                waiting_ = Wait{Wait::Kind::silence, now + c.seconds, std::nullopt, 0};
            },
            [&](const command::Key& c) { controller_.key(c.key, now); },
            [&](const command::Down& c) { controller_.pointerDown(c.yaw, c.pitch, now); },
            [&](const command::Move& c) { controller_.pointerMove(c.yaw, c.pitch, now); },
            [&](const command::Up&) { controller_.pointerUp(now); },
            [&](const command::Motion& c) { host_.startMotion(c, now); },
            [&](const command::Mode& c) { controller_.setting(RemoteSetting::pointerMode(c.mode), now); },
            [&](const command::Sensitivity& c) {
                controller_.setting(RemoteSetting::sensitivity(c.percent), now);
            },
            [&](const command::Timer& c) { host_.timerCommand(c.action, now); },
            [&](const command::TimerTarget& c) { host_.timerTarget(c.seconds, now); },
            [&](const command::Quit&) {},
        },
        what);
}

}  // namespace orvo::remote
