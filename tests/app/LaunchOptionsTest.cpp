/*
 * Checks how the command line is read, by four readers of one argument list: the LaunchOptions
 * parser, the requestedInfo scan for help and version, and givenOptions with runsAsOwnProcess.
 * Element 0 stands for the program path, so the tables hold what follows it and each test puts a
 * path in front. The readers have to agree on which word is an option and which is the value of
 * the option before it; dashed words in a value's place are therefore tried on all of them. One
 * more test walks the option table itself and holds the parser, the scan and the usage text to it.
 */
#include "OrvoReceiver/LaunchOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace orvo;

namespace {

struct OptionsCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // characters that googletest accepts there.
    const char* name;
    std::vector<std::string> arguments;  // after the program path
    LaunchOptions expected;
};

// Builds an expected result from the defaults, so a case names just the fields its arguments
// change and the comparison still covers the others. The parameter is a plain function pointer, to
// which a lambda converts only if it captures nothing.
LaunchOptions with(void (*change)(LaunchOptions&)) {
    LaunchOptions options;
    change(options);
    return options;
}

class LaunchOptionsParse : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(LaunchOptionsParse, Parses) {
    const auto& c = GetParam();
    std::vector<std::string> arguments{"/Applications/Orvo.app/Contents/MacOS/Orvo"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Compares the whole object, so an option that also changes a field it should leave alone
    // fails here.
    EXPECT_EQ(LaunchOptions(arguments), c.expected);
}

// A bare "--demo" means 6 seconds, and so does one followed by a word that is not accepted as a
// number: "3s" is refused as a whole rather than read as 3. Each "--demo" sets the seconds anew,
// so in "--demo 2 --demo" the last one brings back 6.
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchOptionsParse,
    ::testing::Values(
        OptionsCase{"none", {}, {}},
        OptionsCase{"demoAlone", {"--demo"}, with([](auto& o) { o.demoSeconds = 6; })},
        OptionsCase{"demoSeconds", {"--demo", "2.5"}, with([](auto& o) { o.demoSeconds = 2.5; })},
        OptionsCase{"demoExponentAndSign", {"--demo", "+1e1"}, with([](auto& o) { o.demoSeconds = 10; })},
        OptionsCase{"demoLeadingPoint", {"--demo", ".5"}, with([](auto& o) { o.demoSeconds = 0.5; })},
        OptionsCase{"demoThenOption", {"--demo", "--settings"}, with([](auto& o) {
                        // "--settings" is no number, so the demo falls back to 6 and the word is
                        // still read as an option of its own.
                        o.demoSeconds = 6;
                        o.showSettings = true;
                    })},
        OptionsCase{"demoNotANumberIsExaminedNext", {"--demo", "abc", "--buds"}, with([](auto& o) {
                        // "abc" is refused as the seconds but not swallowed: it is examined as the
                        // next argument, matches no option, and "--buds" after it still counts.
                        o.demoSeconds = 6;
                        o.buds = true;
                    })},
        OptionsCase{"demoTrailingText", {"--demo", "3s"}, with([](auto& o) { o.demoSeconds = 6; })},
        OptionsCase{"demoInfinityIsNoNumber", {"--demo", "inf"}, with([](auto& o) { o.demoSeconds = 6; })},
        OptionsCase{"demoNanIsNoNumber", {"--demo", "nan"}, with([](auto& o) { o.demoSeconds = 6; })},
        OptionsCase{"demoOverflowIsNoNumber", {"--demo", "1e999"}, with([](auto& o) { o.demoSeconds = 6; })},
        OptionsCase{"demoHexIsNoNumber", {"--demo", "0x10"}, with([](auto& o) { o.demoSeconds = 6; })},
        OptionsCase{"demoLastWins", {"--demo", "2", "--demo"}, with([](auto& o) { o.demoSeconds = 6; })},
        OptionsCase{"screenAtEndIgnored", {"--screen"}, {}},
        OptionsCase{"screenTakesDashedValue", {"--screen", "--settings"}, with([](auto& o) {
                        // An option with a required value takes the next word whatever it looks
                        // like, so showSettings stays at its default here.
                        o.screenName = "--settings";
                    })},
        OptionsCase{"screenLastWins", {"--screen", "A", "--screen", "DELL U2720Q"}, with([](auto& o) {
                        o.screenName = "DELL U2720Q";
                    })},
        OptionsCase{"valueOptions",
                    {"--windows-on", "dell", "--update-feed", "https://example.org/feed.json"},
                    with([](auto& o) {
                        o.windowsOn = "dell";
                        o.updateFeed = "https://example.org/feed.json";
                    })},
        OptionsCase{"valueAtEndKeepsEarlier", {"--update-feed", "a", "--update-feed"}, with([](auto& o) {
                        // The second "--update-feed" has no word after it and is ignored, so it
                        // does not clear the "a" set before.
                        o.updateFeed = "a";
                    })},
        OptionsCase{"allFlags",
                    {"--settings", "--wifi-only", "--buds-guide", "--buds", "--onboarding",
                     "--legacy-bluetooth", "--preview-fresh", "--autostarted"},
                    with([](auto& o) {
                        o.showSettings = o.wifiOnly = o.budsGuide = o.buds = o.showOnboarding = true;
                        o.legacyBluetooth = o.previewFresh = o.autostarted = true;
                    })},
        OptionsCase{
            "unknownAndCaseSensitive", {"--Settings", "-settings", "settings", "--demo=3", "", "--bud"}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// An empty list has no program path to skip and must still give the defaults.
TEST(LaunchOptions, SkipsTheProgramPath) {
    EXPECT_EQ(LaunchOptions(std::vector<std::string>{}), LaunchOptions());
    EXPECT_EQ(LaunchOptions(std::vector<std::string>{"--settings"}), LaunchOptions())
        << "element 0 is the program, whatever it reads";
}

// Every option in the table does something: the parser sets a field for it, or the early scan
// answers it, never both; and the usage text lists it at the start of a line with its
// description in the common column.
TEST(CommandLineOptions, EveryOptionIsRecognisedAndListed) {
    // The newline in front lets the first line of the help match the same "newline, two spaces,
    // name" search as the later ones.
    const std::string help = "\n" + commandLineOptionsHelp();
    std::size_t column = 0;
    // Taken by reference because its address is compared below: findCommandLineOption must return
    // this very entry, which also fails if two entries share a name.
    for (const CommandLineOption& option : commandLineOptions()) {
        const std::string name(option.name);
        std::vector<std::string> arguments{"orvo", name};
        // Without a word after it the parser would ignore such an option, and it would look
        // unrecognised.
        if (option.takesValue()) arguments.push_back("value");
        const bool parsed = LaunchOptions(arguments) != LaunchOptions();
        const bool answered = requestedInfo(arguments) != LaunchInfo::none;
        // Both true and both false fail, so exactly one of the two readers handles each option.
        EXPECT_NE(parsed, answered) << name << ": parsed " << parsed << ", answered " << answered;
        EXPECT_EQ(findCommandLineOption(name), &option) << name;

        std::string spelled = "\n  " + name;
        if (!option.valueName.empty()) spelled += " " + std::string(option.valueName);
        // The space at the end keeps "--buds" from being found in the line of "--buds-guide".
        const auto at = help.find(spelled + " ");
        ASSERT_NE(at, std::string::npos) << name << " is not listed";
        const auto description = help.find_first_not_of(' ', at + spelled.size());
        // The first option sets the column for the rest. Both positions are counted from the
        // newline before the line, and 0 can stand for "not set yet" because a description starts
        // after the option's name.
        if (column == 0) column = description - at;
        EXPECT_EQ(description - at, column) << name << ": description out of line";
        const auto lineEnd = help.find('\n', description);
        // Only the first line of the description is compared here; the loop below checks where its
        // further lines start.
        EXPECT_EQ(help.substr(description, lineEnd - description),
                  option.help.substr(0, option.help.find('\n')))
            << name;
    }
    // A description's continuation lines start in the same column.
    for (std::size_t at = help.find("\n "); at != std::string::npos; at = help.find("\n ", at + 1)) {
        // Two spaces and two dashes mark an option's own line, already checked above. Other
        // indented lines continue a description.
        if (help.compare(at + 1, 4, "  --") == 0) continue;
        EXPECT_EQ(help.find_first_not_of(' ', at + 1) - at, column) << help.substr(at + 1, 40);
    }
}

// The first "--help" or "--version" counts, except where it is the value of an option.
TEST(RequestedInfo, FindsHelpOrVersionOutsideOptionValues) {
    struct Case {
        std::vector<std::string> arguments;  // after the program path
        LaunchInfo expected;
    };
    // In "--screen --version --help" the scan passes over "--version" as the screen's name and
    // goes on, so the answer is help and not none.
    const Case cases[] = {
        {{"--settings", "--demo", "3"}, LaunchInfo::none},
        {{"--settings", "--help"}, LaunchInfo::help},
        {{"-h"}, LaunchInfo::help},
        {{"--version"}, LaunchInfo::version},
        {{"--version", "--help"}, LaunchInfo::version},
        {{"--screen", "--help"}, LaunchInfo::none},
        {{"--windows-on", "-h", "--update-feed", "--version"}, LaunchInfo::none},
        {{"--screen", "--version", "--help"}, LaunchInfo::help},
        // The demo's seconds are optional, so what follows it is examined.
        {{"--demo", "--version"}, LaunchInfo::version},
        {{"--Help", "-H", "--version=1"}, LaunchInfo::none},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"orvo"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // The cases have no names, so a failure prints the arguments instead.
        EXPECT_EQ(requestedInfo(arguments), c.expected) << ::testing::PrintToString(c.arguments);
    }
}

// What a second start reads from its arguments: which options it hands over, and whether it runs
// a process of its own instead.
TEST(GivenOptions, ReadsTheOptionsAsTheParserDoes) {
    struct Case {
        std::vector<std::string> arguments;  // after the program path
        std::vector<std::string_view> given;
        bool ownProcess;
    };
    // In "--screen --demo --update-feed" the word "--demo" is the screen's name, so it neither
    // counts as given nor asks for a process of its own, and "--update-feed" is left out for want
    // of a value. The 2.5 after "--demo" belongs to the demo and is not listed.
    const Case cases[] = {
        {{}, {}, false},
        {{"--settings", "--onboarding"}, {"--settings", "--onboarding"}, false},
        {{"--demo"}, {"--demo"}, true},
        {{"--demo", "2.5", "--settings"}, {"--demo", "--settings"}, true},
        {{"--screen", "--demo", "--update-feed"}, {"--screen"}, false},  // a value, and one missing
        {{"--windows-on", "--buds", "unknown", "--buds-guide"}, {"--windows-on", "--buds-guide"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"orvo"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::vector<std::string_view> names;
        for (const CommandLineOption* option : givenOptions(arguments)) names.push_back(option->name);
        EXPECT_EQ(names, c.given) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(runsAsOwnProcess(arguments), c.ownProcess) << ::testing::PrintToString(c.arguments);
    }
}

// The only element stands in the program's place, so even "--help" is not answered there.
TEST(RequestedInfo, SkipsTheProgramPath) {
    EXPECT_EQ(requestedInfo({"--help"}), LaunchInfo::none);
}

}  // namespace
