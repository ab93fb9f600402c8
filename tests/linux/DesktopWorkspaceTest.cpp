#include "platform/linux/desktop/DesktopWorkspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "OrvoReceiver/ScreenFeed.h"
#include "OrvoReceiver/StatusMenu.h"
#include "linux/support/DesktopTestSupport.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;

// A file manager on the session bus that notes what it was asked to show.
class FakeFileManager : public QDBusVirtualObject {
public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false tells Qt D-Bus that the message was not handled here, so only ShowItems
        // calls are recorded.
        if (message.member() != "ShowItems") return false;
        calls.push_back(message.arguments());
        // ShowItems has no result, but a caller that waits still needs this empty reply to finish.
        connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    std::vector<QVariantList> calls;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stands in for xdg-open, which the desktop services start for folders and web pages: notes each
// address. Qt keeps the launcher it finds first, so there is one for the whole suite, at a path
// without spaces (Qt splits the launcher's command line).
struct FakeOpener {
    FakeOpener() {
        std::string pattern = (fs::temp_directory_path() / "orvo-opener-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer, so pattern holds the real folder name only
        // after the call.
        if (mkdtemp(pattern.data())) bin = pattern;
        log = bin / "opened";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable. Each start appends one line, which lets opened() count the
        // starts.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    ~FakeOpener() { fs::remove_all(bin); }
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        // Before the first start there is no log; the stream then fails to open and the result is
        // empty.
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path bin;
    fs::path log;
};

class DesktopWorkspaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::guiApp();
        opener = new FakeOpener;
    }
    static void TearDownTestSuite() {
        delete opener;
        opener = nullptr;
    }
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvo-workspace-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        root = pattern;
        const char* path = std::getenv("PATH");
        // Copied, because a later setenv may invalidate the pointer that getenv returned.
        savedPath = path ? path : "";
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        fs::remove_all(root);
    }

    fs::path root;
    std::string savedPath;
    static inline FakeOpener* opener = nullptr;
};

TEST_F(DesktopWorkspaceTest, RevealingAFileAsksTheFileManagerOnTheSessionBus) {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-file-manager");
    ASSERT_TRUE(bus.isConnected()) << "no session bus: run the tests through scripts/with-display.sh";
    FakeFileManager fileManager;
    ASSERT_TRUE(bus.registerVirtualObject("/org/freedesktop/FileManager1", &fileManager));
    // The name comes after the object, so whoever sees the name can already reach the object
    // behind it.
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));

    // Left unescaped in a URI, the # would start a fragment and the ? a query, and the path would
    // be cut there. The round trip through QUrl below succeeds only if both were percent-encoded.
    const fs::path file = root / "로그 #1" / "Orvo log?.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    DesktopWorkspace workspace;
    EXPECT_TRUE(workspace.revealFile(file));
    ASSERT_TRUE(test::waitUntil([&] { return !fileManager.calls.empty(); }));
    const QVariantList& arguments = fileManager.calls.front();
    ASSERT_EQ(arguments.size(), 2);
    const QStringList uris = arguments[0].toStringList();
    ASSERT_EQ(uris.size(), 1);
    EXPECT_EQ(QUrl(uris[0]).toLocalFile().toStdString(), file.string());
    // The second argument of ShowItems is the startup ID, expected to be empty.
    EXPECT_EQ(arguments[1].toString(), QString());

    // Gives the name back, since the next test relies on no file manager being on the bus.
    bus.unregisterService("org.freedesktop.FileManager1");
    bus.unregisterObject("/org/freedesktop/FileManager1");
    QDBusConnection::disconnectFromBus("fake-file-manager");
}

TEST_F(DesktopWorkspaceTest, WithoutAFileManagerOnTheBusTheFilesFolderIsOpened) {
    // The opener's folder goes first, so its xdg-open is found ahead of an installed one.
    setenv("PATH", (opener->bin.string() + ":" + savedPath).c_str(), 1);
    const fs::path file = root / "로그" / "orvo.log";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    // The log may hold lines from earlier tests, so only growth beyond this count proves a new
    // start.
    const auto before = opener->opened().size();
    DesktopWorkspace workspace;
    EXPECT_TRUE(workspace.revealFile(file));
    ASSERT_TRUE(test::waitUntil([&] { return opener->opened().size() > before; }));
    EXPECT_EQ(QUrl(QString::fromStdString(opener->opened().back())).toLocalFile().toStdString(),
              file.parent_path().string());
}

TEST_F(DesktopWorkspaceTest, OnlyWebPagesOpen) {
    setenv("PATH", (opener->bin.string() + ":" + savedPath).c_str(), 1);
    DesktopWorkspace workspace;
    const std::string page = "https://orvo.app/help?topic=buds#pairing";
    EXPECT_TRUE(workspace.openURL(page));
    ASSERT_TRUE(
        test::waitUntil([&] { return !opener->opened().empty() && opener->opened().back() == page; }));

    const auto before = opener->opened().size();
    // Refused in turn: a local file, a network share, an unknown scheme, http without TLS, https
    // without a host and a bare path.
    for (std::string_view url : {"file:///etc/passwd", "smb://server/share/run.exe", "orvo-evil:do?x=1",
                                 "http://orvo.app/", "https:relative", "/usr/bin/xterm"}) {
        EXPECT_FALSE(workspace.openURL(url)) << url;
    }
    // A wrongly started opener would write its line a little later from its own process, so it
    // gets time to show up before the count.
    test::pumpEvents(0.3);
    EXPECT_EQ(opener->opened().size(), before);
}

TEST_F(DesktopWorkspaceTest, TheBluetoothPanesOpenTheDesktopsBluetoothSettingsAndOtherPanesNothing) {
    // An installed settings program, at a path a shell would mangle.
    const fs::path bin = root / "bin $(x)";
    const fs::path marker = root / "started";
    fs::create_directories(bin);
    // printf repeats its format for each argument, so a start without arguments leaves "path|" and
    // one with the argument x would leave "path|x|".
    std::ofstream(bin / "blueman-manager")
        << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" << marker.string() << "'\n";
    fs::permissions(bin / "blueman-manager", fs::perms::owner_all);
    // PATH holds this folder alone, so no settings program installed on the machine can be picked
    // instead.
    setenv("PATH", bin.c_str(), 1);
    ASSERT_EQ(DesktopWorkspace::bluetoothSettingsCommand(),
              (DesktopWorkspace::Command{(bin / "blueman-manager").string(), {}}));

    DesktopWorkspace workspace;
    for (std::string_view pane : {StatusMenu::bluetoothSettingsPaneURL, StatusMenu::bluetoothPrivacyURL}) {
        // Without this the second pane would pass on the marker left by the first.
        fs::remove(marker);
        EXPECT_TRUE(workspace.openURL(pane)) << pane;
        EXPECT_TRUE(test::waitUntil([&] { return !readFile(marker).empty(); })) << pane;
        EXPECT_EQ(readFile(marker), (bin / "blueman-manager").string() + "|");
    }
    EXPECT_FALSE(workspace.openURL(ScreenFeed::screenCaptureSettingsURL));
    EXPECT_FALSE(workspace.openURL("x-apple.systempreferences:com.apple.preference.other"));

    // This folder is never created, so the search finds no program and the pane that opened above
    // is now refused.
    setenv("PATH", (root / "empty").c_str(), 1);
    EXPECT_EQ(DesktopWorkspace::bluetoothSettingsCommand(), std::nullopt);
    EXPECT_FALSE(workspace.openURL(StatusMenu::bluetoothSettingsPaneURL));
    EXPECT_FALSE(workspace.openURL("not a url"));
}

}  // namespace
}  // namespace orvo::desktop
