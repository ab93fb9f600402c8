/*
 * Exercises the login autostart entry from writing it to having the desktop launch it. The fixture
 * points the XDG configuration variables below a temporary root, so XdgLoginItem reads and writes
 * real files there, and the tests compare those files with what its methods return. A setter or
 * renewal that succeeds gives std::nullopt, and a failure gives the reason as text. The quoting of
 * the Exec line is checked apart from any file, by encoding a path and parsing it back, and then
 * once more through gio with a script that records how it was called.
 */
#include "platform/linux/desktop/XdgLoginItem.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "linux/support/DesktopTestSupport.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, which the launcher test
// relies on while it waits for its marker.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream is a temporary, so it is closed and its text flushed by
// the end of the statement, and the next line of a test can read the file.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The Exec value of a desktop entry file.
std::string execValue(const fs::path& entry) {
    std::ifstream in(entry);
    for (std::string line; std::getline(in, line);) {
        // Matches the key only at the start of a line and without a space before the equals sign,
        // in whatever group it stands; the first match wins. Without one the result is empty.
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return {};
}

// A temporary XDG_CONFIG_HOME and XDG_CONFIG_DIRS, put back afterwards.
class XdgLoginItemTest : public test::TemporaryFolderTest {
protected:
    // Both folders move below root, so neither the user's own autostart entry nor one installed on
    // the machine can decide a result.
    void SetUp() override {
        TemporaryFolderTest::SetUp();
        set("XDG_CONFIG_HOME", (root / "config").c_str());
        set("XDG_CONFIG_DIRS", (root / "system").c_str());
    }
};

TEST_F(XdgLoginItemTest, TurningOnWritesTheAutostartEntryAndTurningOffRemovesIt) {
    const fs::path entry = root / "config/autostart/orvo.desktop";
    EXPECT_EQ(XdgLoginItem::entryPath(), entry);
    XdgLoginItem item("/opt/My Apps/orvo");
    EXPECT_FALSE(item.enabled());

    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.enabled());
    const std::string text = readFile(entry);
    // rfind from position 0 can match only at the very start, so 0 means the text begins with the
    // group header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    // Started at login, the program knows it was.
    EXPECT_EQ(XdgLoginItem::execArguments(execValue(entry)),
              (std::vector<std::string>{"/opt/My Apps/orvo", "--autostarted"}));
    // Expects mode 0644; the mask leaves out the file type and special bits.
    EXPECT_EQ(
        fs::status(entry).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Counts what is in the autostart folder: 1 is the entry alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1)
        << "a temporary file was left behind";

    EXPECT_EQ(item.setEnabled(false), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(item.enabled());
    // Turning off what is already off, with no file left to remove, counts as success.
    EXPECT_EQ(item.setEnabled(false), std::nullopt);

    // Switched off in the desktop's own autostart settings.
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=orvo\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_FALSE(item.enabled());
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=orvo\nHidden=true\n");
    EXPECT_FALSE(item.enabled());
}

TEST_F(XdgLoginItemTest, ASystemWideEntryIsHiddenRatherThanLeftRunning) {
    writeFile(root / "system/autostart/orvo.desktop", "[Desktop Entry]\nType=Application\nExec=orvo\n");
    XdgLoginItem item("/usr/bin/orvo");
    EXPECT_TRUE(item.enabled());
    // The system file stays in place, so turning off has to put a user entry with Hidden=true in
    // front of it; merely having no user entry would leave the item enabled.
    EXPECT_EQ(item.setEnabled(false), std::nullopt);
    EXPECT_FALSE(item.enabled());
    EXPECT_NE(readFile(XdgLoginItem::entryPath()).find("\nHidden=true\n"), std::string::npos);
    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.enabled());
}

// Entries written by earlier versions start the program without "--autostarted": renewing adds it,
// changing nothing else, and leaves every entry alone that is off, already current or not plainly
// this program's.
TEST_F(XdgLoginItemTest, RenewingAddsTheAutostartOptionToAnEarlierEntryAndTouchesNothingElse) {
    const std::string head = "[Desktop Entry]\nType=Application\nName=Orvo\n";
    // The Exec line under [Other] is a decoy: renewing must change the one under [Desktop Entry]
    // and keep the note and the other keys byte for byte.
    const std::string tail =
        "Icon=orvo\n# the user's note\nX-GNOME-Autostart-enabled=true\n[Other]\nExec=x\n";
    struct Case {
        const char* name;
        std::string before;
        std::optional<std::string> after;  // none: unchanged
    };
    const Case cases[] = {
        {"written by an earlier version", head + "Exec=\"/usr/bin/orvo\"\n" + tail,
         head + "Exec=\"/usr/bin/orvo\" --autostarted\n" + tail},
        {"the user's own arguments stay", head + "Exec = orvo --wifi-only %U\n" + tail,
         head + "Exec = orvo --wifi-only %U --autostarted\n" + tail},
        {"this very program under another name", head + "Exec=/opt/orvo-1.2/bin/receiver\n",
         head + "Exec=/opt/orvo-1.2/bin/receiver --autostarted\n"},
        {"already current", head + "Exec=orvo --autostarted\n" + tail, std::nullopt},
        {"switched off", head + "Exec=orvo\nX-GNOME-Autostart-enabled=false\n", std::nullopt},
        {"hidden", head + "Exec=orvo\nHidden=true\n", std::nullopt},
        {"a wrapper of the user's", head + "Exec=/home/me/bin/start-orvo.sh\n", std::nullopt},
        {"an Exec line that does not parse", head + "Exec=\"/usr/bin/orvo\n", std::nullopt},
        {"no Exec line", head + tail, std::nullopt},
        {"Exec only in another group", "[Other]\nExec=orvo\n[Desktop Entry]\nType=Application\n",
         std::nullopt},
    };
    const fs::path entry = XdgLoginItem::entryPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(entry, c.before);
        // The item's path matches only the case with the same path. The entries that run orvo are
        // renewed too, although they name another path, while the wrapper script is not.
        EXPECT_EQ(XdgLoginItem("/opt/orvo-1.2/bin/receiver").renew(), std::nullopt);
        EXPECT_EQ(readFile(entry), c.after.value_or(c.before));
        EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
    }

    // Only the user's entry is the program's to change: a system-wide one stays as it is, and no
    // user entry appears.
    fs::remove(entry);
    const fs::path system = root / "system/autostart/orvo.desktop";
    writeFile(system, head + "Exec=orvo\n");
    EXPECT_EQ(XdgLoginItem("/usr/bin/orvo").renew(), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(readFile(system), head + "Exec=orvo\n");
}

TEST_F(XdgLoginItemTest, FailuresSayWhy) {
    // The configuration folder is a file: the autostart folder cannot be made.
    writeFile(root / "config", "not a folder");
    XdgLoginItem item("/usr/bin/orvo");
    auto reason = item.setEnabled(true);
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find((root / "config").string()), std::string::npos) << *reason;
    EXPECT_FALSE(item.enabled());

    // Everything but the final rename succeeds: the reason is the rename's.
    fs::remove(root / "config");
    // Makes a folder with a file in it at the entry's own path, so a file cannot be renamed onto
    // it and the system reports EISDIR.
    writeFile(XdgLoginItem::entryPath() / "keep", "");
    reason = item.setEnabled(true);
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(
        reason->find(XdgLoginItem::entryPath().string() + " cannot be written: " + std::strerror(EISDIR)),
        std::string::npos)
        << *reason;
    // The 1 counted here is that folder, still in place.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "config/autostart"), fs::directory_iterator()), 1)
        << "a temporary file was left behind";

    fs::remove_all(root / "config");
    // The bytes ff and fe never occur in UTF-8, so the path cannot be put in an entry; the refusal
    // must come without a file being written.
    reason = XdgLoginItem("/usr/bin/\xff\xfe/orvo").setEnabled(true);
    ASSERT_TRUE(reason.has_value());
    EXPECT_FALSE(fs::exists(XdgLoginItem::entryPath()));
}

TEST(ExecLineTest, EveryPathSurvivesTheRoundTrip) {
    // Covers spaces, both kinds of quote, shell characters, backslashes, percent signs that could
    // pass for field codes, non-ASCII letters and control characters.
    const std::string paths[] = {
        "/usr/bin/orvo",
        "/opt/My Apps/orvo",
        "/tmp/it's \"quoted\"/$HOME/`id`/back\\slash\\\\/100%/%f/orvo",
        "/home/사용자/프로그램/orvo",
        "/tmp/tab\there/new\nline/cr\rorvo",
        "/tmp/;|&<>~*?#()/orvo",
    };
    for (const std::string& path : paths) {
        auto value = XdgLoginItem::execArgument(path);
        ASSERT_TRUE(value.has_value()) << path;
        // One line, so the entry file stays well formed.
        EXPECT_EQ(value->find_first_of("\n\r\t"), std::string::npos) << *value;
        EXPECT_EQ(XdgLoginItem::execArguments(*value), std::vector<std::string>{path}) << *value;
    }
    // c3 opens a two-byte UTF-8 sequence, but a slash follows, so the path is invalid.
    EXPECT_EQ(XdgLoginItem::execArgument("/tmp/\xc3/orvo"), std::nullopt);
    // The quote is never closed, so there is no argument list at all, not a partial one.
    EXPECT_EQ(XdgLoginItem::execArguments("\"/usr/bin/orvo"), std::nullopt);
    // The field code %U is dropped and %% becomes one percent sign, so four words give three
    // arguments.
    EXPECT_EQ(XdgLoginItem::execArguments("orvo --demo %U 50%%"),
              (std::vector<std::string>{"orvo", "--demo", "50%"}));
}

// The desktop's own launcher (GLib's, through gio) starts the entry: the program at an awkward
// path runs, as itself. (Not with a '%' in the path: GLib looks for the program before it turns
// "%%" back into '%', and so finds none.)
TEST_F(XdgLoginItemTest, TheDesktopsLauncherStartsTheProgramItNames) {
    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty()) GTEST_SKIP() << "gio is not installed";
    const fs::path program = root / "My \"Apps\" $HOME `x` \\ 사용자" / "orvo";
    const fs::path marker = root / "started";
    // printf repeats its format for each argument, so the marker gets the script's own path and
    // then every argument, one per line.
    writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker.string() + "'\n");
    // A file written through a stream is not executable, and the launcher could not start it.
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_EQ(XdgLoginItem(program).setEnabled(true), std::nullopt);
    QProcess launch;
    launch.setProcessChannelMode(QProcess::ForwardedChannels);
    launch.start(gio, {"launch", QString::fromStdString(XdgLoginItem::entryPath().string())});
    ASSERT_TRUE(launch.waitForFinished(10000));
    EXPECT_EQ(launch.exitCode(), 0);
    // gio may exit before the script has run, so poll for up to about 5 seconds (500 times 10 ms).
    // The shell creates the marker empty before printf fills it, hence the wait for content and
    // not for existence.
    for (int i = 0; i < 500 && readFile(marker).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(marker), program.string() + "\n--autostarted\n");
}

}  // namespace
}  // namespace orvo::desktop
