/*
 * Reads the program's arguments against one table of options, which also supplies the usage text.
 * A single walk decides which argument is an option and which is an option's value, and both the
 * list of given options and the filled-in launch options come from it, so the two agree on what
 * was asked for. The search for an information request such as help scans on its own, because it
 * stops at the first hit. Arguments that match no option are skipped without an error.
 */
#include "OrvoReceiver/LaunchOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace orvo {

namespace {

// The cast matters because std::isdigit is undefined for negative values, which the bytes of
// non-ASCII text are where char is signed.
bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A plain decimal number: optional sign, digits with an optional fraction, optional exponent.
// Words such as "inf" or "nan" and hexadecimal forms are not numbers of seconds.
std::optional<double> parseDecimal(std::string_view text) {
    // The grammar is checked by hand before any conversion, with i as the shared read position:
    // digits() moves it past a run of digits and returns how many there were.
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, while "", "+" and "."
    // stop here. Passing also means the text is not empty, which text.front() below relies on.
    if (mantissa == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    // Trailing characters make the whole text no number, so "6s" is refused rather than read as 6.
    if (i != text.size()) return std::nullopt;

    // from_chars takes no leading plus.
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Well-formed text can still fail here: "1e999" fits the grammar but is out of range for a
    // double. Negative numbers pass.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

using Options = LaunchOptions;

// Each row sets exactly one of flag, text, seconds and info, and that choice decides whether the
// walk takes a value and which field of LaunchOptions is written. The usage text lists the rows in
// this order.
constexpr CommandLineOption options[] = {
    {.name = "--demo",
     .valueName = "[seconds]",
     .help = "show the pointer circling round the middle of the screen for the\n"
             "given seconds (default 6), then quit; nothing else is started",
     .seconds = &Options::demoSeconds,
     .whenRunning = WhenRunning::ownProcess},
    {.name = "--screen",
     .valueName = "NAME",
     .help = "put the pointer on the screen with this name, instead of the saved one",
     .text = &Options::screenName},
    {.name = "--settings",
     .help = "open the settings window at start",
     .flag = &Options::showSettings,
     .whenRunning = WhenRunning::handedOver},
    {.name = "--onboarding",
     .help = "open the first-run guide at start, even if it was completed",
     .flag = &Options::showOnboarding,
     .whenRunning = WhenRunning::handedOver},
    {.name = "--wifi-only", .help = "do not use Bluetooth at all", .flag = &Options::wifiOnly},
    {.name = "--legacy-bluetooth",
     .help = "also accept controllers that connect to this computer as a Bluetooth\n"
             "peripheral (not together with --wifi-only)",
     .flag = &Options::legacyBluetooth},
    {.name = "--preview-fresh",
     .help = "show the state of a fresh installation, to preview the first-run guide",
     .flag = &Options::previewFresh},
    {.name = "--update-feed",
     .valueName = "URL",
     .help = "where to look for updates (https or file), instead of the built-in one",
     .text = &Options::updateFeed},
    {.name = "--windows-on",
     .valueName = "TEXT",
     .help = "open windows on the first screen whose name contains TEXT",
     .text = &Options::windowsOn},
    // Not handed to a running receiver: what comes over the session bus changes no stored setting.
    {.name = "--buds", .help = "switch pointing with Galaxy Buds on (saved)", .flag = &Options::buds},
    {.name = "--buds-guide",
     .help = "show the Galaxy Buds guide a second after start",
     .flag = &Options::budsGuide,
     .whenRunning = WhenRunning::handedOver},
    {.name = "--calibrate-buds",
     .help = "calibrate the Galaxy Buds pointer (as Ctrl+Alt+B does), for a shortcut\n"
             "of the desktop's own",
     .flag = &Options::calibrateBuds,
     .whenRunning = WhenRunning::handedOver},
    {.name = "--recenter-buds",
     .help = "re-centre the Galaxy Buds pointer (as Ctrl+Alt+C does), for a shortcut\n"
             "of the desktop's own",
     .flag = &Options::recenterBuds,
     .whenRunning = WhenRunning::handedOver},
    {.name = "--diagnose",
     .help = "print which part of the desktop serves each service (overlay, keys,\n"
             "hot keys, magnifier) and what is missing, then exit",
     .info = LaunchInfo::diagnose,
     .whenRunning = WhenRunning::ownProcess},
    {.name = "--autostarted",
     .help = "started at login (by the autostart entry): without a system tray,\n"
             "a notification says how to open the settings instead of opening them",
     .flag = &Options::autostarted},
    {.name = "--help",
     .alias = "-h",
     .help = "show this text and exit",
     .info = LaunchInfo::help,
     .whenRunning = WhenRunning::ownProcess},
    {.name = "--version",
     .help = "show the version and exit",
     .info = LaunchInfo::version,
     .whenRunning = WhenRunning::ownProcess},
};

// Where the descriptions start in the usage text.
constexpr std::size_t helpColumn = 24;

// Calls `visit(option, value)` for each option as the parser reads it; `value` is the argument
// that belongs to it, or null.
template <typename Visit>
void walk(const std::vector<std::string>& arguments, Visit&& visit) {
    // Starts at 1 because argument 0 is the program's own name.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const CommandLineOption* option = findCommandLineOption(arguments[i]);
        if (!option) continue;
        const bool hasNext = i + 1 < arguments.size();
        // The next argument is taken whatever it looks like: "--screen --settings" names a screen
        // "--settings" and opens no window.
        if (option->text) {
            // A value option at the very end is ignored.
            if (hasNext) visit(*option, &arguments[++i]);
        } else if (option->seconds) {
            // A following argument that is no number is examined as the next option.
            const bool numeric = hasNext && parseDecimal(arguments[i + 1]).has_value();
            // The index moves on only when the number is used: "--demo 8" consumes both arguments,
            // while "--demo --settings" passes null here and reads --settings on the next round.
            visit(*option, numeric ? &arguments[++i] : nullptr);
        } else {
            visit(*option, nullptr);
        }
    }
}

}  // namespace

std::span<const CommandLineOption> commandLineOptions() {
    return options;
}

// Matches whole arguments, case included, so "--screen=NAME" finds nothing. The test for an empty
// alias keeps an empty argument from matching a row that has no alias. The pointer returned refers
// to the static table and stays valid.
const CommandLineOption* findCommandLineOption(std::string_view argument) {
    for (const CommandLineOption& option : options) {
        if (argument == option.name || (!option.alias.empty() && argument == option.alias)) return &option;
    }
    return nullptr;
}

// The first request wins: "--version --help" yields the version.
LaunchInfo requestedInfo(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const CommandLineOption* option = findCommandLineOption(arguments[i]);
        if (!option) continue;
        if (option->info != LaunchInfo::none) return option->info;
        // Steps over the value, so that text given to an option is not itself taken for a request.
        if (option->takesValue()) ++i;
    }
    return LaunchInfo::none;
}

std::string commandLineOptionsHelp() {
    std::string help;
    for (const CommandLineOption& option : options) {
        std::string spelled = "  " + std::string(option.name);
        if (!option.valueName.empty()) spelled += " " + std::string(option.valueName);
        // Pads to the description column: "  --demo [seconds]" is 18 characters and gets 6 spaces.
        // The cap at helpColumn - 2 leaves at least two spaces after a longer spelling and keeps
        // the unsigned subtraction from wrapping round.
        help += spelled + std::string(helpColumn - std::min(spelled.size(), helpColumn - 2), ' ');
        for (char c : option.help) {
            help += c;
            // Indents continuation lines so they line up under the first line of the description.
            if (c == '\n') help += std::string(helpColumn, ' ');
        }
        help += '\n';
    }
    return help;
}

// Keeps the order of the command line, and an option given twice appears twice. A value option
// left without its value at the end does not appear.
std::vector<const CommandLineOption*> givenOptions(const std::vector<std::string>& arguments) {
    std::vector<const CommandLineOption*> given;
    walk(arguments, [&](const CommandLineOption& option, const std::string*) { given.push_back(&option); });
    return given;
}

// One such option among the others is enough: "--settings --demo" gives true.
bool runsAsOwnProcess(const std::vector<std::string>& arguments) {
    const auto given = givenOptions(arguments);
    return std::any_of(given.begin(), given.end(), [](const CommandLineOption* option) {
        return option->whenRunning == WhenRunning::ownProcess;
    });
}

// When an option is repeated, the later value replaces the earlier one. Options that only request
// information match no branch and change no field.
LaunchOptions::LaunchOptions(const std::vector<std::string>& arguments) {
    walk(arguments, [this](const CommandLineOption& option, const std::string* value) {
        if (option.flag) {
            this->*option.flag = true;
        } else if (option.text) {
            // The value can be dereferenced unchecked because the walk visits a text option only
            // when an argument follows it.
            this->*option.text = *value;
        } else if (option.seconds) {
            // The second parse cannot come back empty, since the walk passes a value here only
            // after the same parse succeeded.
            this->*option.seconds = value ? *parseDecimal(*value) : defaultDemoSeconds;
        }
    });
}

}  // namespace orvo
