// The single-instance service on the session bus of the test's display (scripts/with-display.sh
// gives each run a private one): who may hand a start over, and how many may wait.

#include "platform/linux/desktop/DBusReceiverInstance.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <string>
#include <vector>

#include "linux/support/DesktopTestSupport.h"

namespace orvo::desktop {
namespace {

// A string_view need not end in a null byte, so its length is passed along.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

TEST(DBusReceiverInstanceTest, CallsWaitForTheHandlerUpToTheBoundAndTheRestAreRefused) {
    test::coreApp();
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    DBusReceiverInstance instance;
    // The instance must own the name before any call is sent. No handler is set yet, so the calls
    // below have to wait inside it.
    ASSERT_EQ(instance.start({"orvo"}), DBusReceiverInstance::Start::first);

    // Later starts of this user, on a connection of their own, before the receiver listens.
    QDBusConnection caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "later-starts");
    ASSERT_TRUE(caller.isConnected());
    // Four more than may wait, so both outcomes occur.
    const std::size_t calls = DBusReceiverInstance::maxWaitingCalls + 4;
    std::vector<QDBusPendingCall> pending;
    for (std::size_t i = 0; i < calls; ++i) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            qs(DBusReceiverInstance::busName), qs(DBusReceiverInstance::objectPath),
            qs(DBusReceiverInstance::interfaceName), qs(DBusReceiverInstance::methodName));
        call << QStringList{"orvo", "--settings", QString::number(i)};
        // Sent without waiting for a reply, so all the calls are outstanding together.
        pending.push_back(caller.asyncCall(call));
    }
    // Every call is answered while there is still no handler: a waiting call gets its reply when
    // it is taken in, not when it is handed over, so a later start is not held up.
    ASSERT_TRUE(test::waitUntil([&] {
        return std::all_of(pending.begin(), pending.end(),
                           [](const QDBusPendingCall& p) { return p.isFinished(); });
    }));
    std::size_t taken = 0, refused = 0;
    for (const QDBusPendingCall& p : pending) {
        if (p.isError()) {
            // The specific error type tells a refusal at the bound from a call that failed for
            // another reason, such as a timeout or an unknown method.
            EXPECT_EQ(p.error().type(), QDBusError::LimitsExceeded) << p.error().message().toStdString();
            ++refused;
        } else {
            ++taken;
        }
    }
    EXPECT_EQ(taken, DBusReceiverInstance::maxWaitingCalls);
    EXPECT_EQ(refused, calls - DBusReceiverInstance::maxWaitingCalls);

    std::vector<std::vector<std::string>> handed;
    instance.setOnLaunchedAgain(
        [&](const std::vector<std::string>& arguments) { handed.push_back(arguments); });
    // Setting the handler late must still deliver every call that was taken, and none that were
    // refused.
    ASSERT_TRUE(test::waitUntil([&] { return handed.size() == DBusReceiverInstance::maxWaitingCalls; }));
    // Arguments arrive whole and the oldest call comes first: the front one carries the number 0.
    EXPECT_EQ(handed.front(), (std::vector<std::string>{"orvo", "--settings", "0"}));
    QDBusConnection::disconnectFromBus("later-starts");
}

}  // namespace
}  // namespace orvo::desktop
