#include "OrvoReceiver/LaunchOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvo;

namespace {

struct OptionsCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program path
    LaunchOptions expected;
};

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
    EXPECT_EQ(LaunchOptions(arguments), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchOptionsParse,
    ::testing::Values(
        OptionsCase{"none", {}, {}},
        OptionsCase{"demoAlone", {"--demo"}, with([](auto& o) { o.demoSeconds = 6; })},
        OptionsCase{"demoSeconds", {"--demo", "2.5"}, with([](auto& o) { o.demoSeconds = 2.5; })},
        OptionsCase{"demoExponentAndSign", {"--demo", "+1e1"}, with([](auto& o) { o.demoSeconds = 10; })},
        OptionsCase{"demoLeadingPoint", {"--demo", ".5"}, with([](auto& o) { o.demoSeconds = 0.5; })},
        OptionsCase{"demoThenOption", {"--demo", "--settings"}, with([](auto& o) {
                        o.demoSeconds = 6;
                        o.showSettings = true;
                    })},
        OptionsCase{"demoNotANumberIsExaminedNext", {"--demo", "abc", "--buds"}, with([](auto& o) {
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
        OptionsCase{"screenTakesDashedValue", {"--screen", "--settings"},
                    with([](auto& o) { o.screenName = "--settings"; })},
        OptionsCase{"screenLastWins", {"--screen", "A", "--screen", "DELL U2720Q"},
                    with([](auto& o) { o.screenName = "DELL U2720Q"; })},
        OptionsCase{"valueOptions", {"--windows-on", "dell", "--update-feed", "https://example.org/feed.json"},
                    with([](auto& o) {
                        o.windowsOn = "dell";
                        o.updateFeed = "https://example.org/feed.json";
                    })},
        OptionsCase{"valueAtEndKeepsEarlier", {"--update-feed", "a", "--update-feed"},
                    with([](auto& o) { o.updateFeed = "a"; })},
        OptionsCase{"allFlags",
                    {"--settings", "--wifi-only", "--buds-guide", "--buds", "--onboarding", "--legacy-bluetooth",
                     "--preview-fresh"},
                    with([](auto& o) {
                        o.showSettings = o.wifiOnly = o.budsGuide = o.buds = o.showOnboarding = true;
                        o.legacyBluetooth = o.previewFresh = true;
                    })},
        OptionsCase{"unknownAndCaseSensitive", {"--Settings", "-settings", "settings", "--demo=3", "", "--bud"}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LaunchOptions, SkipsTheProgramPath) {
    EXPECT_EQ(LaunchOptions(std::vector<std::string>{}), LaunchOptions());
    EXPECT_EQ(LaunchOptions(std::vector<std::string>{"--settings"}), LaunchOptions()) << "element 0 is the program, whatever it reads";
}

}  // namespace
