#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// The command-line options, read once at launch and never changed.
struct LaunchOptions {
    static constexpr double defaultDemoSeconds = 6;

    std::optional<double> demoSeconds;      // "--demo [seconds]"
    std::optional<std::string> screenName;  // "--screen name"
    bool showSettings = false;              // "--settings"
    bool wifiOnly = false;                  // "--wifi-only"
    bool showOnboarding = false;            // "--onboarding"
    bool legacyBluetooth = false;           // "--legacy-bluetooth"
    bool previewFresh = false;              // "--preview-fresh"
    std::optional<std::string> updateFeed;  // "--update-feed address"
    std::optional<std::string> windowsOn;   // "--windows-on (part of) a screen name"
    bool buds = false;                      // "--buds"
    bool budsGuide = false;                 // "--buds-guide"
    // The buds hot keys' actions, for desktops whose own shortcut settings run a command.
    bool calibrateBuds = false;  // "--calibrate-buds"
    bool recenterBuds = false;   // "--recenter-buds"
    bool autostarted = false;    // "--autostarted": started by the desktop at login

    LaunchOptions() = default;
    // The full argument list: element 0 is the program path and is skipped. Unknown arguments
    // and a value option at the very end are ignored; the last occurrence of an option wins.
    explicit LaunchOptions(const std::vector<std::string>& arguments);

    bool operator==(const LaunchOptions&) const = default;
};

// What the program answers before it starts anything.
enum class LaunchInfo : std::uint8_t { none, help, version, diagnose };

// What an option does when a receiver already runs in the session: the second start hands its
// options to the running receiver, which acts on them (`handedOver`) and ignores those that only
// shape a receiver as it starts (`startOnly`); an option that makes a process of its own, such as
// the demo, runs that process beside the receiver instead (`ownProcess`).
enum class WhenRunning : std::uint8_t { startOnly, handedOver, ownProcess };

// One command-line option: how it is spelled, what it sets and how the usage text lists it. The
// parser, the usage text and the early help and version scan all read the one table of these.
struct CommandLineOption {
    std::string_view name = {};
    std::string_view alias = {};      // a second spelling the usage text does not show; empty for none
    std::string_view valueName = {};  // what the usage text shows after the name; empty for none
    std::string_view help = {};       // the usage text's description; each "\n" continues it on the next line
    // What it sets, at most one of these: a flag; a text that always takes the next argument; or
    // seconds that take the next argument only when it is a number.
    bool LaunchOptions::*flag = nullptr;
    std::optional<std::string> LaunchOptions::*text = nullptr;
    std::optional<double> LaunchOptions::*seconds = nullptr;
    // Set for the options the program answers before launch, which set nothing.
    LaunchInfo info = LaunchInfo::none;
    WhenRunning whenRunning = WhenRunning::startOnly;

    // Whether the next argument always belongs to this option, whatever it reads.
    constexpr bool takesValue() const { return text != nullptr; }
};

// Every option, in the order the usage text lists them.
std::span<const CommandLineOption> commandLineOptions();
// The option spelled exactly `argument` (case-sensitive), or null.
const CommandLineOption* findCommandLineOption(std::string_view argument);
// The first "--help" or "--version" among the arguments (element 0 skipped), except as the value
// of an option that takes one ("--screen --help" names a screen).
LaunchInfo requestedInfo(const std::vector<std::string>& arguments);
// The options among the arguments (element 0 skipped), in order, as the parser reads them: values
// are skipped, and a value option missing its value at the very end is left out.
std::vector<const CommandLineOption*> givenOptions(const std::vector<std::string>& arguments);
// Whether these arguments make a process of its own even while a receiver runs ("--demo").
bool runsAsOwnProcess(const std::vector<std::string>& arguments);
// The usage text's list of options: each on its own line after two spaces, the descriptions
// aligned in one column.
std::string commandLineOptionsHelp();

}  // namespace orvo
