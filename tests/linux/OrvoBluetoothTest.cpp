// The orvo program on the private X display with a simulated bluetoothd on a private system bus:
// an approved controller found over Bluetooth LE draws the laser dot and turns slides.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/PacketEncoder.h"
#include "linux/support/DesktopTestSupport.h"
#include "linux/support/SimulatedBluetoothd.h"
#include "support/Artifacts.h"

namespace orvo::desktop {
namespace {

const QString address = "C0:11:22:33:44:21";
// The same identity is written to the approved list in SetUp and advertised by the simulated
// controller; if the two differed, the receiver would meet a controller it has not approved.
const ControllerIdentity presenter{0x00C0FFEE0000AB12, "Presenter"};
constexpr std::uint32_t desktopBlue = 0x3060C0;

// Resolves against the test program's own folder, so from build/tests "src/app/orvo" becomes
// build/tests/../src/app/orvo. Qt needs an application object for this, which SetUpTestSuite asks
// for first.
QString built(const QString& relative) {
    return QCoreApplication::applicationDirPath() + "/../" + relative;
}

// Samples every second pixel both ways, about a quarter of the image: a solid 20 by 20 red square
// counts 100. The mask drops alpha, and an image that failed to load has no size and counts 0.
int redPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) count += test::isRed(image.pixel(x, y) & 0xFFFFFF);
    return count;
}

class OrvoBluetoothTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }

    void SetUp() override {
        // Without a private bus the test is skipped, while a missing program or a daemon that will
        // not start is a failure.
        if (!radio.busProblem().empty()) GTEST_SKIP() << radio.busProblem();
        ASSERT_TRUE(QFileInfo(built("src/app/orvo")).isExecutable()) << "orvo is not built";
        ASSERT_TRUE(radio.startDaemon()) << radio.problem();
        QDir(folder.path()).mkpath("config/orvo");
        // Completed onboarding and a pre-approved controller let the receiver accept it with
        // nobody confirming. The file is flushed and closed when this local goes out of scope,
        // before the test body starts orvo.
        QFile defaults(folder.filePath("config/orvo/defaults.json"));
        ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
        defaults.write(("{\"onboarding.completed\": true, \"connection.approvedDevices\": {\"" +
                        presenter.idText() + "\": \"Presenter\"}}")
                           .c_str());
    }

    // Runs after a skip or a failed assertion too, when orvo may never have started. A polite stop
    // gets five seconds before the kill, and the last wait collects the killed process.
    void TearDown() override {
        if (orvo.state() == QProcess::NotRunning) return;
        orvo.terminate();
        if (!orvo.waitForFinished(5000)) orvo.kill();
        orvo.waitForFinished(2000);
    }

    // Rereads the whole file on each call; until orvo has created it the result is empty, which a
    // polling caller sees as no match yet.
    std::string log() const {
        QFile file(folder.filePath("state/orvo/Orvo.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // Members are destroyed in reverse order, so the process goes before the simulated bus it
    // talks to and the folder it writes in.
    QTemporaryDir folder;
    test::SimulatedBluetoothd radio;
    QProcess orvo;
};

TEST_F(OrvoBluetoothTest, AnApprovedControllerDrawsTheDotAndTurnsSlidesOverBluetooth) {
    test::XClient client;
    ASSERT_TRUE(client.connected());
    const auto desktop =
        client.openWindow(0, 0, client.screenWidth(), client.screenHeight(), desktopBlue, /*input=*/true);
    client.focus(desktop);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These must be set before the start: the first leads orvo to the defaults written in SetUp,
    // the second puts its log where log() reads, and the third points it at the simulated bus
    // instead of the machine's.
    environment.insert("XDG_CONFIG_HOME", folder.filePath("config"));
    environment.insert("XDG_STATE_HOME", folder.filePath("state"));
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", radio.address());
    orvo.setProcessEnvironment(environment);
    orvo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    orvo.start(built("src/app/orvo"), {});
    ASSERT_TRUE(orvo.waitForStarted(5000));
    radio.addController(address, "Presenter", presenter.data());
    // Waits for the log line saying that Presenter is connected, one controller in all, before
    // sending input. The match is on the exact Korean text, so rewording that message breaks this
    // test.
    ASSERT_TRUE(test::waitUntil(
        [&] { return log().find("컨트롤러 Presenter 연결됨 (현재 1대)") != std::string::npos; }, 20))
        << log();
    // Without a tray the receiver may open a window that takes the focus.
    test::pumpEvents(0.5);
    client.focus(desktop);
    // Discards input already queued, so that the key check at the end sees only what the slide
    // packet causes.
    client.readInput(1000, 0.05);

    // Pointing: a press, then moves while the screen is looked at (silence would end the session).
    radio.notify(address, QString::fromStdString(std::string(OrvoUUID::controllerInput)),
                 PacketEncoder::pointerDown(1, 0, 0));
    QImage shot;
    const auto file = test::artifactsFolder() / "bluetooth-dot.png";
    // The press used number 1; moves, release and key carry on from 2, each packet taking the next
    // number.
    std::uint8_t sequence = 2;
    // Every poll sends another move and takes a new picture over the old one, so the file left
    // behind shows the last attempt. A failed capture just means another try.
    const bool drawn = test::waitUntil(
        [&] {
            radio.notify(address, QString::fromStdString(std::string(OrvoUUID::controllerInput)),
                         PacketEncoder::pointerMove(sequence++, 1, 1));
            if (!client.saveScreen(file.string())) return false;
            shot = QImage(QString::fromStdString(file.string()));
            return redPixels(shot) > 10;
        },
        10);
    EXPECT_TRUE(drawn) << "no dot on the screen; log:\n" << log();
    std::cout << "[   INFO   ] screenshot: " << file.string() << "\n";
    radio.notify(address, QString::fromStdString(std::string(OrvoUUID::controllerInput)),
                 PacketEncoder::pointerUp(sequence++));

    radio.notify(address, QString::fromStdString(std::string(OrvoUUID::controllerInput)),
                 PacketEncoder::key(sequence++, SlideKey::next));
    std::vector<unsigned long> pressed;
    // Only presses are kept, so a key release does not count, and comparing with a one-element
    // list fails on a missing, repeated or different key.
    for (const auto& input : client.readInput(2, 5)) {
        if (input.type == test::ReceivedInput::Type::keyPress) pressed.push_back(input.keysym);
    }
    EXPECT_EQ(pressed, std::vector<unsigned long>{XK_Page_Down}) << log();
    EXPECT_NE(log().find("가리키기 시작"), std::string::npos) << log();
    client.closeWindow(desktop);
}

}  // namespace
}  // namespace orvo::desktop
