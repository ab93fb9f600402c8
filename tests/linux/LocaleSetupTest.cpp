/*
 * Checks the language side of the receiver: finding the compiled gettext catalogs from a program's
 * path, choosing a language from the locale variables, and the wording that L then returns. The
 * menu and status builders are also run in English and their texts searched for leftover Hangul.
 * Locale and language belong to the whole process, so each case sets them up anew and the tests
 * that change them end with useLanguage(nullptr).
 */
#include "platform/linux/desktop/LocaleSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "OrvoCore/DeviceRegistry.h"
#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/Localization.h"
#include "OrvoReceiver/StatusMenu.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/WindowTestSupport.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

using namespace orvo::test;

TEST(LocaleSetup, CatalogsAreFoundBesideAnInstallAndInTheBuildTree) {
    // The process id keeps test programs running at the same time out of each other's folders; the
    // removal clears what an earlier process with the same id may have left.
    const fs::path root = fs::temp_directory_path() / ("orvo-locale-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The single byte is no valid catalog, so the search has to go by the file's presence and not
    // by its contents.
    auto catalog = [&](const fs::path& folder) {
        fs::create_directories(folder / "en" / "LC_MESSAGES");
        std::ofstream(folder / "en" / "LC_MESSAGES" / "orvo.mo") << "x";
    };
    catalog(root / "usr" / "share" / "locale");
    catalog(root / "build" / "locale");
    fs::create_directories(root / "other" / "locale" / "en" / "LC_MESSAGES");  // no catalog of ours

    // The program paths are never created; only the folders around them matter. An install has its
    // catalogs in share/locale next to bin, while in the build tree they lie one folder above
    // tests and two above src/app.
    EXPECT_EQ(findLocaleFolder(root / "usr" / "bin" / "orvo"), root / "usr" / "share" / "locale");
    EXPECT_EQ(findLocaleFolder(root / "build" / "src" / "app" / "orvo"), root / "build" / "locale");
    EXPECT_EQ(findLocaleFolder(root / "build" / "tests" / "LocaleSetupTest"), root / "build" / "locale");
    // The folders are all there but orvo.mo is not, so a matching folder alone must not count as
    // found.
    EXPECT_EQ(findLocaleFolder(root / "other" / "bin" / "orvo"), std::nullopt);
    fs::remove_all(root);

    // This test program finds the catalogs the build compiled.
    auto built = findLocaleFolder(fs::read_symlink("/proc/self/exe"));
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(fs::exists(*built / "en" / "LC_MESSAGES" / "orvo.mo"));
}

// The message ids of every text the receiver shows, from the catalogs' template.
std::vector<std::string> messageIDs() {
    // A template that cannot be opened yields no ids instead of an error; the caller's check for
    // more than 100 ids catches that.
    std::ifstream in(ORVO_MESSAGE_TEMPLATE);
    std::vector<std::string> ids;
    const std::regex id(R"re(^msgid "(.*)"$)re");
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        // Takes an id only where it stands whole on one line. The template's header entry has an
        // empty id and is passed over, as are comments and translations.
        if (!std::regex_match(line, match, id) || match[1].length() == 0) continue;
        std::string text;
        const std::string quoted = match[1];
        // L needs the text as the program holds it, so the template's escapes are undone. Each
        // backslash is consumed together with the character after it: an escaped quote becomes a
        // plain quote, and two backslashes followed by n become one backslash and the letter n,
        // not a line break. A lone backslash at the end stays.
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            if (quoted[i] != '\\' || i + 1 == quoted.size()) {
                text += quoted[i];
                continue;
            }
            const char next = quoted[++i];
            text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        }
        ids.push_back(text);
    }
    return ids;
}

// What the Mac calls its parts and settings, which this desktop does not have.
constexpr std::string_view macWords[] = {
    "맥", "Mac", "macOS", "시스템 설정", "손쉬운 사용", "화면 기록", "메뉴 막대", "⌃", "⌥"};

// The locale as the program sets it up at start with only these locale variables, its catalogs
// bound. gettext forgets what it looked up when the locale changes.
void startWithLocale(test::EnvironmentGuard& environment,
                     const std::vector<std::pair<const char*, const char*>>& variables) {
    // All four are cleared first because gettext and setlocale rank them: LANGUAGE goes before
    // LC_ALL, then LC_MESSAGES, then LANG. A value from the tester's own shell would otherwise
    // override the LANG a case sets.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) environment.set(name, nullptr);
    for (const auto& [name, value] : variables) environment.set(name, value);
    // Back to the locale every C program starts in, so that no case begins with the one before it
    // still in force.
    std::setlocale(LC_ALL, "C");
    auto folder = setUpLocale();
    // A failed assertion leaves only this helper, not the test that called it, and it compiles
    // only because the function returns void.
    ASSERT_TRUE(folder.has_value());
    bindLocalization(folder->string());
}

// These are lookup keys as well as texts, so they must match the ids in the sources character for
// character; a key without a translation comes back unchanged.
const std::string bluetoothOff = "꺼져 있음 — 맥의 블루투스를 켜 주세요";
const std::string logCaption =
    "레이저가 끊기거나 연결이 안 될 때 원인을 찾는 데 쓰는 기록입니다. 이 맥 안에만 저장됩니다.";
const std::string keyCaption =
    "시스템 설정 → 개인정보 보호 및 보안 → 손쉬운 사용에서 Orvo를 켜야 슬라이드가 넘어갑니다. 레이저 점은 이 "
    "권한 없이도 나옵니다.";

// Korean is the source language, so it is also what a start without any language shows; either
// way the Korean catalog words the texts that name the Mac for this computer, and no text is left
// that names it. English stays as it was.
TEST(LocaleSetup, WithoutALanguageOrInKoreanTheTextsSayThisComputerNotTheMac) {
    const std::vector<std::string> ids = messageIDs();
    // With few or no ids the search for Mac words further down would pass without having looked at
    // anything.
    ASSERT_GT(ids.size(), 100u) << ORVO_MESSAGE_TEMPLATE;
    ASSERT_NE(std::find(ids.begin(), ids.end(), bluetoothOff), ids.end());
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
    };
    // Covers the three ways to end up with Korean: no language named, a Korean locale that need
    // not be installed, and a LANGUAGE list with Korean first, which outranks the German LANG.
    const Case cases[] = {
        {"no locale variables", {}},
        {"C", {{"LANG", "C"}}},
        {"POSIX", {{"LC_ALL", "POSIX"}}},
        {"C.UTF-8", {{"LANG", "C.UTF-8"}}},
        {"Korean, a locale this machine lacks", {{"LANG", "ko_KR.UTF-8"}}},
        {"Korean asked for first", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "ko:en"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, before the variables are touched, so that its scope spans all
        // the lookups of that case and ends before the next.
        test::EnvironmentGuard environment;
        startWithLocale(environment, c.variables);
        EXPECT_EQ(L(bluetoothOff), "꺼져 있음 — 이 컴퓨터의 블루투스를 켜 주세요");
        EXPECT_EQ(
            L(logCaption),
            "레이저가 끊기거나 연결이 안 될 때 원인을 찾는 데 쓰는 기록입니다. 이 컴퓨터 안에만 저장됩니다.");
        EXPECT_EQ(L(keyCaption),
                  "Orvo가 키를 누를 수 있도록 허용해야 슬라이드가 넘어갑니다. 레이저 점은 이 권한 없이도 "
                  "나옵니다.");
        EXPECT_EQ(L("켜짐"), "켜짐") << "a text that names nothing of the Mac";
        // Every id is looked up in each of the six cases, so a new text that names the Mac fails
        // here until the Korean catalog rewords it.
        for (const std::string& id : ids) {
            const std::string text = L(id);
            for (std::string_view word : macWords) EXPECT_EQ(text.find(word), std::string::npos) << text;
        }
    }

    // There is one English catalog, in the folder en. Both names have to lead to it, with or
    // without a character set, since gettext falls back from language and territory to the
    // language alone.
    for (const char* english : {"en_US.UTF-8", "en_GB"}) {
        SCOPED_TRACE(english);
        test::EnvironmentGuard environment;
        startWithLocale(environment, {{"LANG", english}});
        EXPECT_EQ(L(bluetoothOff), "Off — please turn on Bluetooth on this computer");
        EXPECT_EQ(L(logCaption),
                  "A record for finding the cause when the laser stutters or will not connect. It is stored "
                  "only on this computer.");
    }
    // Undoes the choice of language for tests that run later in the same process.
    useLanguage(nullptr);
}

// The tray menu and the status texts the windows show, in English: nothing Korean is left but
// the names of people's devices.
TEST(EnglishTexts, MenuAndStatusAreTranslated) {
    // Sets the language directly, without going through locale variables as the test above does.
    useLanguage("en");
    auto expectEnglish = [](const std::string& text, const std::string& where) {
        EXPECT_FALSE(hasHangul(QString::fromStdString(text))) << where << ": " << text;
    };
    ScreenRecord builtIn{"Built-in Display", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 2, 1, true, true};
    ScreenRecord projector{
        "EPSON Projector", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1, 2, false, false};
    for (LinkState state :
         {LinkState::bluetoothOff, LinkState::unauthorized, LinkState::waiting, LinkState::connected}) {
        // Four link states times two make eight rounds. The flag switches several inputs at once:
        // an available update, mouse mode, missing accessibility permission and enabled buds come
        // together, so both wordings of each are seen in every link state without trying all
        // combinations.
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
            // An empty menu would hold no Hangul either; finding a known English entry shows that
            // there was something to check.
            EXPECT_TRUE(std::any_of(model.entries.begin(), model.entries.end(),
                                    [](const MenuEntry& entry) { return entry.title == "Settings…"; }));

            AppStatus status;
            StatusMenu::StatusInputs inputs;
            inputs.linkState = state;
            // Device names go into the lines untranslated. They are in Latin letters here, so any
            // Hangul found must come from the receiver's own texts.
            inputs.seekerReadyNames = {"Galaxy S24"};
            inputs.legacySubscribers = busy ? 2 : 0;
            inputs.wifiConnectedNames = {"Pixel Watch"};
            inputs.approved = {{"0011223344556677", "Galaxy S24"}};
            // A new device seen on both routes, so the text for its route has to be in English for
            // the two together.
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
    useLanguage(nullptr);
}

}  // namespace
}  // namespace orvo::desktop
