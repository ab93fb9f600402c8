// Notifications through org.freedesktop.Notifications, against a stand-in service
// (support/NotificationServer) on a session bus of the test's own.
#include "platform/linux/desktop/DBusUserNotifications.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <memory>
#include <optional>
#include <vector>

#include "linux/support/DesktopTestSupport.h"
#include "linux/support/NotificationServer.h"

namespace orvo::desktop {
namespace {

// One private bus daemon serves the whole suite, while each test opens its own client connection
// and collects its own answers.
class DBusUserNotificationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::coreApp();
        daemon_ = std::make_unique<QProcess>();
        // Without forking the daemon stays a direct child that can be killed later, and it prints
        // its address on standard output, where the next line reads it.
        daemon_->start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        // If nothing arrives within ten seconds the address stays empty, and SetUp then fails each
        // test with a clear message. Trimming removes the line end.
        if (daemon_->waitForReadyRead(10000)) address_ = QString::fromUtf8(daemon_->readLine()).trimmed();
    }
    static void TearDownTestSuite() {
        daemon_->kill();
        daemon_->waitForFinished(3000);
        daemon_.reset();
    }
    void SetUp() override {
        ASSERT_FALSE(address_.isEmpty()) << "dbus-daemon did not start";
        ASSERT_TRUE(bus().isConnected());
    }
    // Qt keeps connections by name, so without this the next test would get the same connection
    // again.
    void TearDown() override { QDBusConnection::disconnectFromBus("notifications-test-client"); }

    static QDBusConnection bus() {
        // Once SetUp has opened this name, later calls in the same test return that same
        // connection.
        return QDBusConnection::connectToBus(address_, "notifications-test-client");
    }

    // Every answer, in order.
    std::vector<bool> answers;
    std::function<void(bool)> record() {
        return [this](bool shown) { answers.push_back(shown); };
    }

    static inline std::unique_ptr<QProcess> daemon_;
    static inline QString address_;
};

TEST_F(DBusUserNotificationsTest, TheServiceGetsTheNotificationAsTheProtocolSpellsItAndAnswersShown) {
    test::NotificationServer server(address_);
    ASSERT_TRUE(server.running());
    DBusUserNotifications notifications(bus());
    notifications.notify("Orvo가 실행 중입니다", "설정을 열려면 Orvo를 다시 실행하세요.", record());
    // notify only sends the request; the answer comes later through the event loop, so nothing can
    // be recorded yet.
    EXPECT_TRUE(answers.empty()) << "answered before the service was asked";
    ASSERT_TRUE(test::waitUntil([&] { return !answers.empty(); }, 10));
    EXPECT_EQ(answers, std::vector<bool>{true});
    // With no callback there is no answer to wait for, so the next line watches the service
    // instead.
    notifications.notify("second", "", nullptr);  // nobody to tell
    ASSERT_TRUE(test::waitUntil([&] { return server.notifications().size() == 2; }, 10));

    const test::NotificationServer::Notification& n = server.notifications().front();
    EXPECT_EQ(n.appName, "Orvo");
    EXPECT_EQ(n.replacesID, 0u) << "a new notification each time";
    EXPECT_EQ(n.appIcon, "orvo");
    EXPECT_EQ(n.summary.toStdString(), "Orvo가 실행 중입니다");
    EXPECT_EQ(n.body.toStdString(), "설정을 열려면 Orvo를 다시 실행하세요.");
    EXPECT_TRUE(n.actions.isEmpty());
    EXPECT_EQ(n.hints.value("desktop-entry").toString(), "orvo");
    // toInt alone would also accept an ordinary integer, so the type on the wire is checked
    // separately.
    EXPECT_EQ(n.hints.value("urgency").metaType().id(), QMetaType::UChar) << "urgency is a byte";
    EXPECT_EQ(n.hints.value("urgency").toInt(), 1);
    // In the notification protocol, -1 leaves the display time to the service.
    EXPECT_EQ(n.expireTimeout, -1);
    EXPECT_NE(server.notifications()[1].id, n.id);
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(DBusUserNotificationsTest, WithoutAServiceOrABusOrWhenRefusedTheAnswerIsNotShown) {
    {
        // The bus is running, but nothing on it offers the notification service.
        DBusUserNotifications notifications(bus());
        notifications.notify("no service", "", record());
        ASSERT_TRUE(test::waitUntil([&] { return !answers.empty(); }, 30));
        EXPECT_EQ(answers, std::vector<bool>{false});
    }
    // Each block expects exactly one answer, so those of the block before must go first.
    answers.clear();
    {
        test::NotificationServer server(address_);
        ASSERT_TRUE(server.running());
        server.setRefusing(true);
        DBusUserNotifications notifications(bus());
        notifications.notify("refused", "", record());
        ASSERT_TRUE(test::waitUntil([&] { return !answers.empty(); }, 10));
        EXPECT_EQ(answers, std::vector<bool>{false});
    }
    answers.clear();
    {
        // No socket exists at this path, so the object starts with a connection that never opened.
        DBusUserNotifications notifications(
            QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "nowhere"));
        notifications.notify("no bus", "", record());
        // Even when failure is known from the start, the callback must not run inside notify; it
        // comes later, as in the other cases.
        EXPECT_TRUE(answers.empty()) << "answered at once";
        ASSERT_TRUE(test::waitUntil([&] { return !answers.empty(); }, 10));
        EXPECT_EQ(answers, std::vector<bool>{false});
        QDBusConnection::disconnectFromBus("nowhere");
    }
}

// The object goes while the answer is on its way: the answer is dropped.
TEST_F(DBusUserNotificationsTest, AnAnswerAfterTheObjectIsGoneIsDropped) {
    test::NotificationServer server(address_);
    ASSERT_TRUE(server.running());
    auto notifications = std::make_unique<DBusUserNotifications>(bus());
    notifications->notify("gone", "", record());
    // Destroyed before any events are processed, so the reply cannot have been handled yet.
    notifications.reset();
    ASSERT_TRUE(test::waitUntil([&] { return !server.notifications().empty(); }, 10));
    // The service has the request by now; this gives its reply time to arrive. Without the pause,
    // an empty list would prove nothing.
    test::pumpEvents(0.3);
    EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace orvo::desktop
