#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "OrvoReceiver/EventLog.h"
#include "OrvoReceiver/SettingsView.h"
#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/desktop/BackgroundLogFolder.h"
#include "platform/linux/desktop/BuildBundleInfo.h"
#include "platform/linux/desktop/JsonDefaultsStore.h"
#include "platform/linux/desktop/XdgLogFolder.h"
#include "platform/linux/desktop/XdgPaths.h"
#include "platform/sim/RecordingSystemLog.h"
#include "platform/sim/RecordingWorkspace.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

// Files under a temporary home and XDG folders.
using EnvironmentTest = test::TemporaryFolderTest;

TEST_F(EnvironmentTest, FilesLiveInTheXdgFoldersOrTheirDefaultsUnderHome) {
    set("HOME", (root / "home").c_str());
    set("XDG_CONFIG_HOME", nullptr);
    set("XDG_STATE_HOME", nullptr);
    EXPECT_EQ(JsonDefaultsStore::defaultPath(), root / "home/.config/orvo/defaults.json");
    EXPECT_EQ(XdgLogFolder().path("Orvo.log"), root / "home/.local/state/orvo/Orvo.log");

    set("XDG_CONFIG_HOME", (root / "cfg").c_str());
    set("XDG_STATE_HOME", (root / "state").c_str());
    EXPECT_EQ(JsonDefaultsStore::defaultPath(), root / "cfg/orvo/defaults.json");
    EXPECT_EQ(XdgLogFolder().path("Orvo-buds-motion.csv"), root / "state/orvo/Orvo-buds-motion.csv");

    // Relative paths in these variables are invalid and ignored.
    set("XDG_CONFIG_HOME", "relative/cfg");
    set("XDG_STATE_HOME", "");
    EXPECT_EQ(configHome(), root / "home/.config");
    EXPECT_EQ(stateHome(), root / "home/.local/state");
}

TEST_F(EnvironmentTest, TheLogFolderIsCreatedWhenMissingAndAppendsAccumulate) {
    XdgLogFolder logs(root / "state" / "orvo");
    EXPECT_TRUE(logs.append("Orvo.log", "08:00:00.000 가리키기 시작\n"));
    EXPECT_TRUE(logs.append("Orvo.log", "08:00:01.500 가리키기 끝\n"));
    std::ifstream in(logs.path("Orvo.log"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "08:00:00.000 가리키기 시작\n08:00:01.500 가리키기 끝\n");

    // A plain file where the folder must be: the text is lost and the caller told so; the system
    // log hears it once, until appending works again.
    std::ofstream(root / "blocked") << "not a folder";
    sim::RecordingSystemLog notices;
    XdgLogFolder blocked(root / "blocked", &notices);
    EXPECT_FALSE(blocked.append("Orvo.log", "x\n"));
    EXPECT_FALSE(blocked.append("Orvo-buds-motion.csv", "y\n"));
    ASSERT_EQ(notices.messages().size(), 1u);
    EXPECT_EQ(notices.messages()[0], "Orvo: 기록을 남기지 못했습니다 (" +
                                         (root / "blocked" / "Orvo.log").string() + "): Not a directory");
    fs::remove(root / "blocked");
    EXPECT_TRUE(blocked.append("Orvo.log", "x\n"));
    fs::remove_all(root / "blocked");
    std::ofstream(root / "blocked") << "not a folder";
    EXPECT_FALSE(blocked.append("Orvo.log", "x\n"));
    EXPECT_EQ(notices.messages().size(), 2u);
}

TEST_F(EnvironmentTest, TheLogIsTheUsersAloneAndRotatesKeepingOneOlderFile) {
    const fs::path folder = root / "state" / "orvo";
    // Left open by an older version.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(folder / "Orvo.log") << "old line\n";
    fs::permissions(folder / "Orvo.log",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

    XdgLogFolder logs(folder);
    ASSERT_TRUE(logs.append("Orvo.log", "a\n"));
    ASSERT_TRUE(logs.append("Orvo-buds-motion.csv", "t,x\n"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "Orvo.log").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder / "Orvo-buds-motion.csv").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    // Past the limit the current file becomes the older one; a second time replaces that.
    const std::string line(1000, 'x');
    for (std::uintmax_t written = 0; written < 3 * XdgLogFolder::maxFileBytes; written += line.size() + 1) {
        ASSERT_TRUE(logs.append("Orvo.log", line + "\n"));
        ASSERT_LE(fs::file_size(folder / "Orvo.log"), XdgLogFolder::maxFileBytes);
    }
    EXPECT_LE(fs::file_size(folder / "Orvo.log.1"), XdgLogFolder::maxFileBytes);
    EXPECT_GT(fs::file_size(folder / "Orvo.log.1"), XdgLogFolder::maxFileBytes - 2 * line.size());
    std::ifstream older(folder / "Orvo.log.1");
    std::string first;
    std::getline(older, first);
    EXPECT_EQ(first, line) << "the oldest lines are gone";
    EXPECT_FALSE(fs::exists(folder / "Orvo.log.2"));
}

// The run loop hands lines to the writer thread and goes on; every line still arrives, in the
// order given, by the time the folder is gone, and the folder's path is the one behind it.
TEST_F(EnvironmentTest, BackgroundAppendsArriveInOrderAndAllAreWrittenAtTheEnd) {
    XdgLogFolder files(root / "state" / "orvo");
    std::string expectedLog, expectedMotion;
    {
        BackgroundLogFolder logs(files);
        EXPECT_EQ(logs.path("Orvo.log"), files.path("Orvo.log"));
        for (int i = 0; i < 2000; ++i) {
            const std::string line = std::to_string(i) + " 끊김\n";
            EXPECT_TRUE(logs.append(i % 3 ? "Orvo.log" : "Orvo-buds-motion.csv", line));
            (i % 3 ? expectedLog : expectedMotion) += line;
        }
    }
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(files.path("Orvo.log")), expectedLog);
    EXPECT_EQ(read(files.path("Orvo-buds-motion.csv")), expectedMotion);

    // While the folder lives, a line is written shortly after, from the running loop.
    test::coreApp();
    BackgroundLogFolder logs(files);
    logs.append("Orvo.log", "later\n");
    EXPECT_TRUE(test::waitUntil([&] { return read(files.path("Orvo.log")) == expectedLog + "later\n"; }));

    // A folder that cannot be written loses the lines, and neither blocks nor fails the caller.
    std::ofstream(root / "blocked") << "not a folder";
    XdgLogFolder blocked(root / "blocked");
    BackgroundLogFolder blockedLogs(blocked);
    EXPECT_TRUE(blockedLogs.append("Orvo.log", "x\n"));
}

// "기록 파일 보기" before the first log line: an empty state folder gets the log folder and an
// empty file, so the file manager has something to show.
TEST_F(EnvironmentTest, RevealingTheLogFromAnEmptyStateFolderCreatesIt) {
    fs::create_directories(root / "state");
    set("XDG_STATE_HOME", (root / "state").c_str());
    const fs::path log = XdgLogFolder().path(EventLog::fileName);
    sim::RecordingWorkspace workspace;
    revealLog(log, workspace);
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_EQ(fs::file_size(log), 0u);
    ASSERT_EQ(workspace.revealedFiles().size(), 1u);
    EXPECT_EQ(workspace.revealedFiles()[0], log);
}

TEST(BuildBundleInfoTest, GivesTheProjectVersionAndNoFeedUnlessOneWasConfigured) {
    BuildBundleInfo bundle;
    auto version = bundle.version();
    ASSERT_TRUE(version);
    EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+(\.\d+)*)"))) << *version;
    EXPECT_EQ(bundle.updateFeed().has_value(), !BuildBundleInfo::builtUpdateFeedURL().empty());
}

TEST(BuildBundleInfoTest, PrefersOnlyLanguagesTheProgramSpeaks) {
    const auto hasCatalog = [](const std::string& language) { return language == "en"; };
    struct Case {
        std::vector<std::string> ui;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"fr-CA", "fr", "en-US", "en"}, {"en-US", "en"}},
        {{"ko-KR", "en"}, {"ko-KR", "en"}},
        {{"de", "fr"}, {"ko"}},
        {{}, {"ko"}},
    };
    for (const Case& c : cases) EXPECT_EQ(BuildBundleInfo::spokenLanguages(c.ui, hasCatalog), c.expected);
}

}  // namespace
}  // namespace orvo::desktop
