// orvo-remote's script file, one command a line: every line parses to a checked command or a
// reason, and the script runs to its end against a controller that sends nowhere.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Controller.h"
#include "OrvoCore/WifiDatagram.h"
#include "Script.h"

using namespace orvo;
using namespace orvo::remote;

namespace {

bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// A line may carry neither a command nor an error and still pass; only having both at once aborts.
void check(const ScriptLine& parsed) {
    if (parsed.command && parsed.error) std::abort();
    if (!parsed.command) return;
    const ScriptCommand& command = *parsed.command;
    // The variant holds one alternative, so at most one test below replaces this value, and a
    // command with no test here passes as it is.
    bool ok = true;
    if (const auto* c = std::get_if<command::WaitVerdict>(&command)) ok = finite({c->seconds});
    if (const auto* c = std::get_if<command::WaitState>(&command)) ok = finite({c->seconds});
    // Unlike the two waits above, which may hold a negative number of seconds, these durations
    // must also be zero or more.
    if (const auto* c = std::get_if<command::Sleep>(&command)) ok = finite({c->seconds}) && c->seconds >= 0;
    if (const auto* c = std::get_if<command::Silence>(&command)) ok = finite({c->seconds}) && c->seconds >= 0;
    if (const auto* c = std::get_if<command::Down>(&command)) ok = finite({c->yaw, c->pitch});
    if (const auto* c = std::get_if<command::Move>(&command)) ok = finite({c->yaw, c->pitch});
    if (const auto* c = std::get_if<command::Motion>(&command))
        ok = finite({c->yaw0, c->pitch0, c->yaw1, c->pitch1, c->seconds});
    if (const auto* c = std::get_if<command::Sensitivity>(&command))
        ok = c->percent >= 0 && c->percent <= 100;
    // A target without seconds is accepted; the value is read only when present.
    if (const auto* c = std::get_if<command::TimerTarget>(&command))
        ok = !c->seconds || finite({*c->seconds});
    if (!ok) std::abort();
}

// Stands in for the script's surroundings: motion and timer calls do nothing, and the state count
// changes only when the main loop raises it.
class Host : public ScriptHost {
public:
    int statesReceived() const override { return states; }
    bool motionRunning() const override { return false; }
    void startMotion(const command::Motion&, double) override {}
    void timerCommand(const std::string&, double) override {}
    void timerTarget(std::optional<double>, double) override {}
    int states = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    // The bound includes text.size(), so empty input gives one empty line and "a\n" gives "a" and
    // then "". The min turns a missing newline into the end of the text.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& line : lines) check(parseScriptLine(line));

    Host host;
    std::size_t sent = 0;
    Controller controller(ControllerIdentity(0x1122334455667788, "fuzz"), [&](ByteView) { ++sent; });
    Script script(lines, host, controller);
    double now = 0;
    controller.start(now);
    // The turn limit bounds the run however long the script waits; reaching it is not a failure.
    for (int turn = 0; turn < 64; ++turn) {
        if (script.step(now) != Script::Outcome::running) break;
        // The receiver answers now and then, so waits for a verdict or a state can end early.
        if (turn == 2) controller.receive(WifiDatagram::verdict(LinkVerdict::approved), now);
        if (turn % 3 == 0) ++host.states;
        controller.tick(now);
        const double due = std::min(script.nextDue(), controller.nextDue());
        // Time jumps straight to the next due moment. If that is infinite or not later than now,
        // it moves half a second instead: at 2.0, due 2.2 gives 2.2, but due 2.0 gives 2.5.
        now = std::isfinite(due) && due > now ? due : now + 0.5;
    }
    return 0;
}
