/*
 * Checks how the folder of message catalogs is found from a program's path, and that menu and
 * status texts hold no Hangul once English is chosen. The first test builds a throwaway folder
 * tree, looks it up from several program paths, then repeats the lookup for the running test
 * binary. The second feeds hand-made inputs through StatusMenu's refreshMenu and refreshStatus and
 * scans the resulting texts, between a call that selects English and one that passes nullptr.
 */
#include "platform/linux/desktop/LocaleSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "OrvoCore/DeviceRegistry.h"
#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/StatusMenu.h"
#include "linux/support/WindowTestSupport.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

using namespace orvo::test;

TEST(LocaleSetup, CatalogsAreFoundBesideAnInstallAndInTheBuildTree) {
    const fs::path root = fs::temp_directory_path() / ("orvo-locale-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The file holds a single "x", not a real catalog, so the lookup has to succeed on the file's
    // presence alone. The temporary stream closes at the end of its statement, before any lookup
    // runs.
    auto catalog = [&](const fs::path& folder) {
        fs::create_directories(folder / "en" / "LC_MESSAGES");
        std::ofstream(folder / "en" / "LC_MESSAGES" / "orvo.mo") << "x";
    };
    catalog(root / "usr" / "share" / "locale");
    catalog(root / "build" / "locale");
    fs::create_directories(root / "other" / "locale" / "en" / "LC_MESSAGES");  // no catalog of ours

    // The program sits at a different depth in each layout: build/src/app/orvo is two folders
    // below build, build/tests/LocaleSetupTest only one, and both must lead to build/locale.
    EXPECT_EQ(findLocaleFolder(root / "usr" / "bin" / "orvo"), root / "usr" / "share" / "locale");
    EXPECT_EQ(findLocaleFolder(root / "build" / "src" / "app" / "orvo"), root / "build" / "locale");
    EXPECT_EQ(findLocaleFolder(root / "build" / "tests" / "LocaleSetupTest"), root / "build" / "locale");
    EXPECT_EQ(findLocaleFolder(root / "other" / "bin" / "orvo"), std::nullopt);
    fs::remove_all(root);

    // This test program finds the catalogs the build compiled.
    auto built = findLocaleFolder(fs::read_symlink("/proc/self/exe"));
    // Stops here when nothing was found, since the next line dereferences the optional.
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(fs::exists(*built / "en" / "LC_MESSAGES" / "orvo.mo"));
}

// The tray menu and the status texts the windows show, in English: nothing Korean is left but
// the names of people's devices.
TEST(EnglishTexts, MenuAndStatusAreTranslated) {
    useLanguage("en");
    auto expectEnglish = [](const std::string& text, const std::string& where) {
        EXPECT_FALSE(hasHangul(QString::fromStdString(text))) << where << ": " << text;
    };
    ScreenRecord builtIn{"Built-in Display", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 2, 1, true, true};
    ScreenRecord projector{
        "EPSON Projector", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1, 2, false, false};
    for (LinkState state :
         {LinkState::bluetoothOff, LinkState::unauthorized, LinkState::waiting, LinkState::connected}) {
        // The flags flip together, giving eight rounds over the four link states rather than every
        // combination. Accessibility is inverted, so its untrusted case falls in the busy round.
        for (bool busy : {false, true}) {
            StatusMenu::MenuInputs menu;
            menu.linkState = state;
            menu.seekerConnected = busy;
            menu.update = busy ? UpdateState::available({"2.0.1", "https://orvo.example/get", std::nullopt})
                               : UpdateState::idle();
            menu.accessibilityTrusted = !busy;
            menu.screens = {builtIn, projector};
            menu.overlayFrame = builtIn.frame;
            menu.pointerMode = busy ? PointerMode::mouse : PointerMode::laser;
            menu.budsEnabled = busy;
            MenuModel model = StatusMenu::refreshMenu(menu);
            expectEnglish(model.button.title, "button");
            expectEnglish(model.button.toolTip, "tool tip");
            for (const MenuEntry& entry : model.entries) expectEnglish(entry.title, "menu");
            // Scanning an empty menu for Hangul would pass, so one entry must also carry its exact
            // English title.
            EXPECT_TRUE(std::any_of(model.entries.begin(), model.entries.end(),
                                    [](const MenuEntry& entry) { return entry.title == "Settings…"; }));

            AppStatus status;
            StatusMenu::StatusInputs inputs;
            inputs.linkState = state;
            // The sample device names are in Latin letters, so any Hangul found comes from the
            // program's own text.
            inputs.seekerReadyNames = {"Galaxy S24"};
            inputs.legacySubscribers = busy ? 2 : 0;
            inputs.wifiConnectedNames = {"Pixel Watch"};
            inputs.approved = {{"0011223344556677", "Galaxy S24"}};
            inputs.candidates = {
                {"8899aabbccddeeff",
                 "Pixel Watch",
                 {std::string(DeviceRegistry::bluetoothRoute), std::string(DeviceRegistry::wifiRoute)}}};
            inputs.screens = {builtIn, projector};
            StatusMenu::refreshStatus(status, inputs);
            expectEnglish(status.bluetoothText(), "Bluetooth");
            for (const auto& line : status.controllers()) expectEnglish(line, "controller line");
            for (const auto& device : status.newDevices()) expectEnglish(device.route, "route");
            expectEnglish(status.activeScreenName(), "active screen");
        }
    }
    // The checks above are non-fatal, so this call is reached even after a failure; an ASSERT in
    // the test body would return before it.
    useLanguage(nullptr);
}

}  // namespace
}  // namespace orvo::desktop
