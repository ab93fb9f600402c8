// The hot keys through the GlobalShortcuts portal: against the real xdg-desktop-portal with KDE's
// backend and KWin (kwin_wayland --virtual, which holds KDE's global-shortcut service) where they
// are installed, and against a stand-in portal written from the interface's description
// (support/global_shortcuts_portal.py) for what KWin alone cannot show: a declined bind, a partial
// one, a session the desktop closes. Each on a session bus of the test's own.
#include "platform/linux/desktop/PortalGlobalShortcuts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "linux/support/DesktopTestSupport.h"
#include "platform/sim/SimHotKeys.h"

namespace orvo::desktop {
namespace {

using State = PortalGlobalShortcuts::State;
// The modifiers that the portal spells CTRL+ALT.
constexpr std::uint32_t controlOption = HotKeys::controlKey | HotKeys::optionKey;
// These are key codes, not characters: the trigger table below expects 11 to become b and 8 to
// become c.
constexpr std::uint16_t bKey = 11, cKey = 8;

// A bus daemon of the test's own; `activation` lets it start the installed services (the real
// portal and its backends), else nothing but what the test starts is on it.
class PrivateBus {
public:
    // Starts the daemon and blocks for up to ten seconds until it prints its address. A failure
    // leaves address() empty instead of throwing, so users of the class check that before they
    // connect.
    explicit PrivateBus(bool activation,
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        // Without forking, the daemon stays the direct child of this process, so the destructor's
        // kill reaches it. The address goes to standard output, where it is read back below.
        QStringList arguments{"--nofork", "--nopidfile", "--print-address=1"};
        if (activation) {
            arguments << "--session";
        } else {
            const QString config = dir_.filePath("bus.conf");
            QFile file(config);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>)");
            }
            arguments << "--config-file=" + config;
        }
        daemon_.setProcessEnvironment(environment);
        daemon_.start("dbus-daemon", arguments);
        // The first line printed is the address; trimming drops the newline, which would otherwise
        // become part of it.
        if (daemon_.waitForReadyRead(10000)) address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        // Qt keeps a named connection open until it is disconnected by name, even after the last
        // QDBusConnection object for it is gone. They are closed while the daemon still runs, so
        // none sees its bus vanish.
        for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished(3000);
    }
    const QString& address() const { return address_; }
    QDBusConnection connect(const QString& name) {
        // Remembered for the destructor. Qt hands back the existing connection when a name is
        // already in use, so clients meant to be separate need names of their own, while repeated
        // calls with one name share a connection.
        names_.push_back(name);
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    // Declared before daemon_ and so destroyed after it: the configuration file outlives the
    // process that reads it.
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
    std::vector<QString> names_;
};

// Presses seen by the handler, in order.
struct Presses {
    std::vector<std::uint32_t> ids;
    std::function<void(std::uint32_t)> handler() {
        // The handler captures this, so the Presses object has to outlive whatever holds the
        // handler. The tests declare it before the shortcuts object or keep it in the fixture.
        return [this](std::uint32_t id) { ids.push_back(id); };
    }
};

// The two registrations most tests start from. Ids 1 and 2 reach the portal as "hotkey-1" and
// "hotkey-2".
void registerBudsKeys(PortalGlobalShortcuts& keys) {
    // Descriptions go in ahead of the registrations, so they are in place whenever the bind
    // request is put together.
    keys.setDescription(1, "갤럭시 버즈 보정 시작");
    keys.setDescription(2, "갤럭시 버즈 가운데 다시 맞추기");
    EXPECT_TRUE(keys.registerHotKey(1, bKey, controlOption));
    EXPECT_TRUE(keys.registerHotKey(2, cKey, controlOption));
}

// True for every outcome, failures included. Tests wait on this and then check which state it was,
// so an unexpected decline is reported at once as a wrong state and not as a timeout.
bool settled(const PortalGlobalShortcuts& keys) {
    return keys.state() != State::idle && keys.state() != State::starting;
}

TEST(PortalGlobalShortcutsTest, TriggersAreWrittenAsThePortalSpellsThem) {
    struct Case {
        std::uint16_t keyCode;
        std::uint32_t modifiers;
        std::optional<std::string> trigger;
    };
    // Key code 0 is a real key, not a missing one: with no modifiers it gives a bare "a". The
    // modifiers come out in the portal's order and words, with command written as LOGO and option
    // as ALT.
    const Case cases[] = {
        {bKey, controlOption, "CTRL+ALT+b"},
        {cKey, controlOption, "CTRL+ALT+c"},
        {29, HotKeys::commandKey | HotKeys::shiftKey, "SHIFT+LOGO+0"},
        {0, 0, "a"},
        {36, controlOption, std::nullopt},  // Return: not a letter or digit
        {bKey, 0x4000, std::nullopt},       // a modifier outside the classic mask
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyCode);
        EXPECT_EQ(PortalGlobalShortcuts::preferredTrigger(c.keyCode, c.modifiers), c.trigger);
    }
}

// --- against the stand-in portal

class StandInPortal {
public:
    // Runs the Python portal on the given bus and waits for it to report in. The answer word is
    // passed to the script and selects how it treats a bind: the tests use "bind", "decline" and
    // "first". Failure is only recorded, so each test asserts ready() before it makes a client.
    StandInPortal(PrivateBus& bus, const char* answer) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points the script at the private bus; with the inherited variable it would land on the
        // user's own session bus.
        environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        process_.setProcessEnvironment(environment);
        process_.start("/usr/bin/python3", {ORVO_GLOBAL_SHORTCUTS_PORTAL, answer});
        // If nothing arrives within 15 seconds the second half is not evaluated and ready_ is
        // false; a first line other than "ready" gives false as well.
        ready_ = process_.waitForReadyRead(15000) && process_.readLine().trimmed() == "ready";
        control_ = bus.connect("stand-in-control");
    }
    ~StandInPortal() {
        process_.kill();
        process_.waitForFinished(3000);
    }
    bool ready() const { return ready_; }
    QDBusMessage call(const QString& method, const QList<QVariant>& arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                              "/org/freedesktop/portal/desktop",
                                                              "org.orvo.test.Control", method);
        message.setArguments(arguments);
        // Blocks until the reply or an error comes back. A returned call says only what the portal
        // did; the client under test learns of it through its own connection, which is why the
        // tests wait afterwards.
        return control_.call(message);
    }
    // Asks the portal to act as if the shortcut were pressed and returns its number: 1 where a
    // bound session is told, 0 where none is. A reply without arguments counts as 0 too.
    uint press(const QString& id) {
        const QDBusMessage reply = call("Press", {id});
        return reply.arguments().isEmpty() ? 0 : reply.arguments().front().toUInt();
    }
    QStringList calls() {
        const QDBusMessage reply = call("Calls");
        return reply.arguments().isEmpty() ? QStringList() : reply.arguments().front().toStringList();
    }
    // What BindShortcuts received: id → (description, preferred trigger).
    std::map<QString, std::pair<QString, QString>> received() {
        std::map<QString, std::pair<QString, QString>> out;
        const QDBusMessage reply = call("Received");
        if (reply.arguments().isEmpty()) return out;
        // An array of structures has no ready-made Qt type, so the reply arrives as a raw
        // QDBusArgument. It has to be read in the order it was written, with each begin call
        // matched by its end.
        const auto argument = reply.arguments().front().value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            QString id;
            QVariantMap properties;
            argument.beginStructure();
            argument >> id >> properties;
            argument.endStructure();
            // A property the client did not send becomes an empty string, so an omission shows up
            // in the comparison. An id sent twice keeps its last entry.
            out[id] = {properties.value("description").toString(),
                       properties.value("preferred_trigger").toString()};
        }
        argument.endArray();
        return out;
    }

private:
    QProcess process_;
    // QDBusConnection has no default constructor, so the member begins unconnected and the
    // constructor assigns the real connection.
    QDBusConnection control_{QString()};
    bool ready_ = false;
};

class PortalGlobalShortcutsStandInTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running. The bus is a fixture
    // member, so its daemon has already been started, or has failed to, by this point.
    void SetUp() override {
        // Qt's event delivery needs an application object before any client is made.
        test::coreApp();
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3 for the stand-in portal";
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    }
    PrivateBus bus{false};
    Presses presses;
};

TEST_F(PortalGlobalShortcutsStandInTest, BindsBothShortcutsAndEachActivationReachesTheHandlerWithItsId) {
    StandInPortal portal(bus, "bind");
    ASSERT_TRUE(portal.ready());
    // Declared after the portal, so the client is destroyed first, while the portal is still
    // there.
    PortalGlobalShortcuts keys(bus.connect("client"));
    keys.setOnPressed(presses.handler());
    int changes = 0;
    keys.onChange = [&] { ++changes; };
    registerBudsKeys(keys);
    ASSERT_TRUE(test::waitUntil([&] { return settled(keys); }, 15)) << keys.problem();
    EXPECT_EQ(keys.state(), State::bound) << keys.problem();
    EXPECT_EQ(keys.problem(), "");
    EXPECT_GT(changes, 0);
    // Both went in one BindShortcuts, as the portal allows only one per session.
    EXPECT_EQ(portal.calls(), (QStringList{"CreateSession", "BindShortcuts"}));
    const auto received = portal.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received.at("hotkey-1"),
              std::make_pair(QString("갤럭시 버즈 보정 시작"), QString("CTRL+ALT+b")));
    EXPECT_EQ(received.at("hotkey-2"),
              std::make_pair(QString("갤럭시 버즈 가운데 다시 맞추기"), QString("CTRL+ALT+c")));
    EXPECT_EQ(keys.triggers(), (std::map<std::uint32_t, std::string>{{1, "CTRL+ALT+b"}, {2, "CTRL+ALT+c"}}));

    // Pressed in the opposite order to registration, so a handler that was given ids by position
    // would yield {1, 2} and fail.
    EXPECT_EQ(portal.press("hotkey-2"), 1u);
    EXPECT_EQ(portal.press("hotkey-1"), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return presses.ids.size() == 2; }, 10));
    // Deactivated is not a second press.
    test::waitUntil([&] { return presses.ids.size() > 2; }, 0.5);
    EXPECT_EQ(presses.ids, (std::vector<std::uint32_t>{2, 1}));

    // Another registration later: a new session with all three, since a session binds once.
    EXPECT_TRUE(keys.registerHotKey(3, 0, controlOption));
    // The wait is on the number of triggers, not on settled(): the state was already bound from
    // the first session, so settled() could be true before the new session has answered.
    ASSERT_TRUE(test::waitUntil([&] { return keys.triggers().size() == 3; }, 15)) << keys.problem();
    // Three, not one: the new session carries the earlier shortcuts along with the added one.
    EXPECT_EQ(portal.received().size(), 3u);
    EXPECT_EQ(portal.press("hotkey-3"), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return presses.ids.size() == 3; }, 10));
    EXPECT_EQ(presses.ids.back(), 3u);
}

TEST_F(PortalGlobalShortcutsStandInTest, ADeclinedOrPartialBindSaysSoAndOnlyWhatWasBoundFires) {
    {
        // Each half has its own scope, so this portal and its client are gone before the next
        // portal takes the same bus name.
        StandInPortal portal(bus, "decline");
        ASSERT_TRUE(portal.ready());
        PortalGlobalShortcuts keys(bus.connect("declined"));
        keys.setOnPressed(presses.handler());
        registerBudsKeys(keys);
        ASSERT_TRUE(test::waitUntil([&] { return settled(keys); }, 15));
        EXPECT_EQ(keys.state(), State::declined);
        EXPECT_NE(keys.problem().find("declined"), std::string::npos) << keys.problem();
        EXPECT_TRUE(keys.triggers().empty());
        // The portal itself has nothing bound to activate, so no press can be on its way to the
        // handler.
        EXPECT_EQ(portal.press("hotkey-1"), 0u);
    }
    {
        StandInPortal portal(bus, "first");
        ASSERT_TRUE(portal.ready());
        // A new connection name makes this a new client to the bus and not a continuation of the
        // declined one.
        PortalGlobalShortcuts keys(bus.connect("partly"));
        keys.setOnPressed(presses.handler());
        registerBudsKeys(keys);
        ASSERT_TRUE(test::waitUntil([&] { return settled(keys); }, 15));
        EXPECT_EQ(keys.state(), State::partly);
        EXPECT_NE(keys.problem(), "");
        // Only the granted shortcut is listed; id 2 is absent, not present with an empty trigger.
        EXPECT_EQ(keys.triggers(), (std::map<std::uint32_t, std::string>{{1, "CTRL+ALT+b"}}));
        EXPECT_EQ(portal.press("hotkey-1"), 1u);
        ASSERT_TRUE(test::waitUntil([&] { return !presses.ids.empty(); }, 10));
        // The list is the fixture's and spans both halves, so exactly {1} also shows that the
        // declined half delivered nothing.
        EXPECT_EQ(presses.ids, std::vector<std::uint32_t>{1});
    }
}

TEST_F(PortalGlobalShortcutsStandInTest, ASessionTheDesktopClosesStopsTheHotKeysAndSaysSo) {
    StandInPortal portal(bus, "bind");
    ASSERT_TRUE(portal.ready());
    PortalGlobalShortcuts keys(bus.connect("client"));
    keys.setOnPressed(presses.handler());
    registerBudsKeys(keys);
    // Waits for bound itself, since there must be a live session before one can be closed.
    ASSERT_TRUE(test::waitUntil([&] { return keys.state() == State::bound; }, 15)) << keys.problem();
    portal.call("CloseSessions");
    // The client hears of the closing by a signal, some time after the control call has returned.
    ASSERT_TRUE(test::waitUntil([&] { return keys.state() == State::closed; }, 10));
    EXPECT_NE(keys.problem().find("closed"), std::string::npos);
    EXPECT_EQ(portal.press("hotkey-1"), 0u);
    // Registering again asks anew.
    EXPECT_TRUE(keys.registerHotKey(1, bKey, controlOption));
    // State was closed before this registration, so reaching bound again means that a new session
    // was set up.
    ASSERT_TRUE(test::waitUntil([&] { return keys.state() == State::bound; }, 15)) << keys.problem();
    EXPECT_EQ(portal.press("hotkey-1"), 1u);
    // One press in total: the attempt on the closed session left no trace in the list.
    ASSERT_TRUE(test::waitUntil([&] { return presses.ids.size() == 1; }, 10));
}

TEST_F(PortalGlobalShortcutsStandInTest, WithoutAPortalTheFallbackServesOrRegistrationsFail) {
    // Outside both scopes because the client keeps a pointer to it and must not outlive it.
    sim::SimHotKeys x11;
    {
        PortalGlobalShortcuts keys(bus.connect("with-fallback"), &x11);
        keys.setOnPressed(presses.handler());
        registerBudsKeys(keys);
        ASSERT_TRUE(test::waitUntil([&] { return settled(keys); }, 15));
        EXPECT_EQ(keys.state(), State::noPortal);
        EXPECT_NE(keys.problem().find("X11 key grabs instead"), std::string::npos) << keys.problem();
        // Both registrations returned true earlier, and both are found in the fallback, in the
        // order they were made.
        ASSERT_EQ(x11.registrations().size(), 2u);
        EXPECT_EQ(x11.registrations()[0], (sim::SimHotKeys::Registration{1, bKey, controlOption, true}));
        EXPECT_EQ(x11.registrations()[1], (sim::SimHotKeys::Registration{2, cKey, controlOption, true}));
        EXPECT_TRUE(x11.press(cKey, controlOption));
        // Checked without a wait: the simulated press calls through to the handler within this
        // process, with no bus in between.
        EXPECT_EQ(presses.ids, std::vector<std::uint32_t>{2});
        // Later registrations go straight to the fallback, with its answer.
        x11.refuses = true;
        // The same call would succeed if the fallback agreed, so false here is the fallback's
        // refusal passed on.
        EXPECT_FALSE(keys.registerHotKey(3, 0, controlOption));
    }
    {
        PortalGlobalShortcuts keys(bus.connect("alone"));
        // Without a fallback these still return true, because the missing portal is not yet known.
        // Only once the state is noPortal does a registration fail straight away, as the last
        // check here shows.
        registerBudsKeys(keys);
        ASSERT_TRUE(test::waitUntil([&] { return settled(keys); }, 15));
        EXPECT_EQ(keys.state(), State::noPortal);
        EXPECT_FALSE(keys.registerHotKey(3, 0, controlOption));
    }
}

// --- against KDE's own portal

// kwin_wayland --virtual (with KDE's global-shortcut service in it), xdg-desktop-portal-kde and
// xdg-desktop-portal on a bus of their own.
class KdeSession {
public:
    // Names the first missing program, or returns an empty string when all three can be executed.
    // It is static so a test can skip before any process is started.
    static std::string unavailableReason() {
        for (const char* path : {"/usr/bin/kwin_wayland", "/usr/libexec/xdg-desktop-portal",
                                 "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"}) {
            if (access(path, X_OK) != 0)
                return std::string(path) +
                       " is not installed (kwin-wayland, xdg-desktop-portal-kde, qtwayland5)";
        }
        return {};
    }

    // Brings up the bus, KWin, the KDE backend and the portal, in that order, each waiting up to
    // 30 seconds for a bus name before the next starts. The first failure is put in problem_ and
    // ends the setup, so problem() must be empty before the session is used.
    KdeSession() {
        environment_ = QProcessEnvironment::systemEnvironment();
        // Runtime, home and configuration all point into the temporary directory, so the user's
        // own shortcuts are neither read nor changed and no run sees what another saved.
        environment_.insert("XDG_RUNTIME_DIR", runtime_.path());
        environment_.insert("HOME", runtime_.path());
        environment_.insert("XDG_CONFIG_HOME", runtime_.filePath("config"));
        // xdg-desktop-portal chooses its backend by this variable.
        environment_.insert("XDG_CURRENT_DESKTOP", "KDE");
        environment_.insert("XDG_SESSION_TYPE", "wayland");
        environment_.insert("KDE_FULL_SESSION", "true");
        environment_.insert("KDE_SESSION_VERSION", "5");
        // Must match the --socket argument given to KWin below, or the clients would look for a
        // compositor that is not there.
        environment_.insert("WAYLAND_DISPLAY", "wayland-orvo-kde");
        environment_.insert("QT_QPA_PLATFORM", "wayland");
        // With DISPLAY gone, a program that cannot reach the Wayland socket fails instead of
        // opening on the developer's X server.
        environment_.remove("DISPLAY");
        // The daemon gets this environment because the services it starts inherit it. The bus
        // address can be added only afterwards, since it is not known until the daemon runs.
        bus_ = std::make_unique<PrivateBus>(true, environment_);
        if (bus_->address().isEmpty()) {
            problem_ = "dbus-daemon did not start";
            return;
        }
        environment_.insert("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        // The installed binary carries a file capability this machine refuses; a copy has none.
        const QString kwin = runtime_.filePath("kwin_wayland");
        QFile::copy("/usr/bin/kwin_wayland", kwin);
        QFile::setPermissions(kwin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment kwinEnvironment = environment_;
        // The wayland platform is for clients of this compositor. KWin is the server they connect
        // to, so it needs another platform for itself.
        kwinEnvironment.insert("QT_QPA_PLATFORM", "offscreen");
        kwin_.setProcessEnvironment(kwinEnvironment);
        // Merging the channels puts error output into the text that problem_ quotes on failure.
        kwin_.setProcessChannelMode(QProcess::MergedChannels);
        kwin_.start(kwin, {"--virtual", "--no-lockscreen", "--socket", "wayland-orvo-kde", "--width", "1280",
                           "--height", "720"});
        QDBusConnection probe = bus_->connect("kde-probe");
        // A registered name is the sign that the service can be called; a started process alone
        // would not show that.
        if (!test::waitUntil([&] { return probe.interface()->isServiceRegistered("org.kde.kglobalaccel"); },
                             30)) {
            problem_ = "kwin_wayland did not start: " + kwin_.readAll().toStdString();
            return;
        }
        backend_.setProcessEnvironment(environment_);
        backend_.setProcessChannelMode(QProcess::MergedChannels);
        // Started before the portal so the backend's name is already owned when the portal looks
        // for an implementation.
        backend_.start("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde");
        if (!test::waitUntil(
                [&] {
                    return probe.interface()->isServiceRegistered("org.freedesktop.impl.portal.desktop.kde");
                },
                30)) {
            problem_ = "xdg-desktop-portal-kde did not start: " + backend_.readAll().toStdString();
            return;
        }
        frontend_.setProcessEnvironment(environment_);
        frontend_.setProcessChannelMode(QProcess::MergedChannels);
        frontend_.start("/usr/libexec/xdg-desktop-portal");
        if (!test::waitUntil(
                [&] { return probe.interface()->isServiceRegistered("org.freedesktop.portal.Desktop"); }, 30))
            problem_ = "xdg-desktop-portal did not start: " + frontend_.readAll().toStdString();
    }
    ~KdeSession() {
        // Stopped in the reverse of the starting order, so none loses a service it depends on
        // while it still runs. Each gets three seconds to end by itself before it is killed; for a
        // process that was never started, after an early return, these calls do nothing.
        for (QProcess* p : {&frontend_, &backend_, &kwin_}) {
            p->terminate();
            if (!p->waitForFinished(3000)) p->kill();
            p->waitForFinished(3000);
        }
    }
    const std::string& problem() const { return problem_; }
    PrivateBus& bus() { return *bus_; }

    // What KWin does when the user presses the shortcut's keys: the shortcut service triggers it.
    bool invoke(const QString& component, const QString& shortcut) {
        QDBusConnection c = bus_->connect("kde-invoke");
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/component/" + component,
                                           "org.kde.kglobalaccel.Component", "invokeShortcut");
        call << shortcut;
        // True means the service accepted the call, not that the client has received the
        // activation. An unknown component comes back as an error message and gives false.
        return c.call(call).type() == QDBusMessage::ReplyMessage;
    }
    QStringList shortcutNames(const QString& component) {
        QDBusConnection c = bus_->connect("kde-invoke");
        QDBusMessage call = QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/component/" + component,
                                                           "org.kde.kglobalaccel.Component", "shortcutNames");
        const QDBusMessage reply = c.call(call);
        return reply.arguments().isEmpty() ? QStringList() : reply.arguments().front().toStringList();
    }

private:
    // Declared first and so removed last, after the processes that keep files and sockets in it.
    QTemporaryDir runtime_;
    QProcessEnvironment environment_;
    std::unique_ptr<PrivateBus> bus_;
    QProcess kwin_, backend_, frontend_;
    std::string problem_;
};

TEST(PortalGlobalShortcutsKdeTest, PlasmaBindsTheShortcutsAndItsActivationsReachTheHandler) {
    test::coreApp();
    if (const std::string why = KdeSession::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    KdeSession kde;
    // Stops here with the recorded reason, which includes the failed program's output where there
    // is any.
    ASSERT_EQ(kde.problem(), "");
    Presses presses;
    PortalGlobalShortcuts keys(kde.bus().connect("client"));
    keys.setOnPressed(presses.handler());
    registerBudsKeys(keys);
    ASSERT_TRUE(test::waitUntil([&] { return settled(keys); }, 30)) << keys.problem();
    // An assertion, not an expectation: the component and its shortcuts exist only after a
    // successful bind.
    ASSERT_EQ(keys.state(), State::bound) << keys.problem();
    // Plasma's own words for the combinations.
    EXPECT_EQ(keys.triggers(), (std::map<std::uint32_t, std::string>{{1, "Ctrl+Alt+B"}, {2, "Ctrl+Alt+C"}}));
    // Plasma 5.27 keeps them under the session's token.
    const QString component = PortalGlobalShortcuts::sessionToken;
    EXPECT_EQ(kde.shortcutNames(component).size(), 2) << kde.shortcutNames(component).join(",").toStdString();

    ASSERT_TRUE(kde.invoke(component, "hotkey-2"));
    // Waiting for each press before the next is invoked makes the order of arrival certain, so {2,
    // 1} can be compared exactly.
    ASSERT_TRUE(test::waitUntil([&] { return presses.ids.size() == 1; }, 10));
    ASSERT_TRUE(kde.invoke(component, "hotkey-1"));
    ASSERT_TRUE(test::waitUntil([&] { return presses.ids.size() == 2; }, 10));
    EXPECT_EQ(presses.ids, (std::vector<std::uint32_t>{2, 1}));
}

}  // namespace
}  // namespace orvo::desktop
