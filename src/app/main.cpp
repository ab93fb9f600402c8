// The receiver on a Linux X11 desktop: the desktop's services, the application delegate and Qt's
// event loop. The program runs in the background with an icon in the system tray; it has no main
// window, and closing its windows never ends it (only the menu's quit entry, SIGTERM, SIGINT or
// SIGHUP, or the demo's end do).

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoReceiver/AppDelegate.h"
#include "OrvoReceiver/LaunchOptions.h"
#include "OrvoReceiver/Localization.h"
#include "platform/linux/DesktopPlatform.h"
#include "platform/linux/DesktopSession.h"
#include "platform/linux/Diagnosis.h"
#include "platform/linux/desktop/BuildBundleInfo.h"
#include "platform/linux/desktop/DBusReceiverInstance.h"
#include "platform/linux/desktop/LocaleSetup.h"
#include "platform/linux/ui/QtWindowFactory.h"
#include "platform/linux/ui/TrayStatusItem.h"
#include "platform/linux/x11/QtOverlaySurface.h"

namespace {

// The usage text around the list of options, which comes from the options' table.
constexpr std::string_view usageIntro =
    "Usage: orvo [options]\n"
    "\n"
    "Receives a phone, watch or Galaxy Buds presentation pointer: shows the laser pointer over a\n"
    "screen and presses slide keys in the program in front. Runs in the system tray.\n"
    "\n"
    "Options:\n";
constexpr std::string_view usageNotes =
    "\n"
    "Unknown options are ignored. Needs an X11 display (DISPLAY; XWayland on a Wayland session); on\n"
    "X11 a compositing manager shows the pointer's glow and translucency. --diagnose tells which\n"
    "part of the desktop serves the overlay, the keys and the hot keys.\n"
    "Files: settings in $XDG_CONFIG_HOME/orvo/defaults.json, event log in\n"
    "$XDG_STATE_HOME/orvo/Orvo.log.\n"
    "One receiver runs per session: a second start hands --settings, --onboarding, --buds and\n"
    "--buds-guide to the running one (which opens its settings window when none is given) and\n"
    "ends; --demo, --help and --version run on their own.\n"
    "A running receiver starts a Galaxy Buds calibration on the D-Bus signal\n"
    "  dbus-send --session --type=signal /app/orvo/receiver app.orvo.receiver.calibrateBuds\n";

constexpr std::string_view compositorMissingMessage =
    "합성 관리자가 없어 포인터의 빛과 스포트라이트의 어둡게 하기가 보이지 않습니다 (picom이나 xcompmgr를 "
    "실행하세요)";
constexpr std::string_view compositorBackMessage = "합성 관리자가 실행되어 포인터가 모두 보입니다";

// SIGTERM, SIGINT and SIGHUP (the terminal or the session going away) end the receiver as its
// quit entry does: the handler only writes to a pipe, and the event loop, on its own thread, reads
// it and leaves exec(), so everything is destroyed in order (the settings written, the overlay
// closed, the links and the DNS-SD advertisement withdrawn). A second signal while that is under
// way ends the process the default way.
class QuitOnSignals {
public:
    QuitOnSignals() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        writeEnd = fds_[1];
        notifier_.emplace(fds_[0], QSocketNotifier::Read);
        QObject::connect(&*notifier_, &QSocketNotifier::activated, [this] {
            char drained[16];
            while (::read(fds_[0], drained, sizeof drained) > 0) {
            }
            notifier_->setEnabled(false);
            restoreDefaults();
            QCoreApplication::exit(0);
        });
        struct sigaction action = {};
        action.sa_handler = &QuitOnSignals::handle;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : quitSignals) ::sigaction(signal, &action, nullptr);
    }
    ~QuitOnSignals() {
        restoreDefaults();
        notifier_.reset();
        writeEnd = -1;
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    static constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};
    static inline volatile std::sig_atomic_t writeEnd = -1;

    static void handle(int) {
        const int saved = errno;
        const char byte = 1;
        if (writeEnd >= 0) (void)!::write(writeEnd, &byte, 1);
        errno = saved;
    }
    static void restoreDefaults() {
        for (int signal : quitSignals) std::signal(signal, SIG_DFL);
    }

    int fds_[2] = {-1, -1};
    std::optional<QSocketNotifier> notifier_;
};

// What the session's receiver did not take from a second start: the options that shape a receiver
// as it starts.
void reportStartOnlyOptions(const std::vector<std::string>& arguments) {
    for (const orvo::CommandLineOption* option : orvo::givenOptions(arguments)) {
        if (option->whenRunning != orvo::WhenRunning::startOnly) continue;
        std::fprintf(stderr, "orvo: the receiver already runs; %s applies only when it starts\n",
                     std::string(option->name).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    switch (orvo::requestedInfo(arguments)) {
        case orvo::LaunchInfo::help: {
            const std::string usage =
                std::string(usageIntro) + orvo::commandLineOptionsHelp() + std::string(usageNotes);
            std::fputs(usage.c_str(), stdout);
            return EXIT_SUCCESS;
        }
        case orvo::LaunchInfo::version:
            std::printf("orvo %s\n", orvo::desktop::BuildBundleInfo::builtVersion().c_str());
            return EXIT_SUCCESS;
        case orvo::LaunchInfo::diagnose:
        case orvo::LaunchInfo::none: break;
    }

    // Locale and message catalogs before any text is made.
    if (auto catalogs = orvo::desktop::setUpLocale()) orvo::bindLocalization(catalogs->string());

    // Key grabs, XTest and the overlay's shape are X11: under a Wayland session the program runs
    // through XWayland unless told otherwise.
    const bool choosesPlatform = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    if (choosesPlatform) qputenv("QT_QPA_PLATFORM", "xcb");
    if (qgetenv("QT_QPA_PLATFORM") == "xcb" && qEnvironmentVariableIsEmpty("DISPLAY")) {
        // Qt would abort; say what is missing instead.
        std::fputs(
            "orvo: no X display (DISPLAY is not set). The receiver needs an X11 desktop; "
            "scripts/with-display.sh runs it on a private one.\n",
            stderr);
        return EXIT_FAILURE;
    }

    // Shared-memory images make Qt wait for the X server (a round trip) before painting again where
    // it flushed last, which the overlay does on every pointer move; plain image requests need no
    // waiting and are as fast for its small rectangles.
    const bool turnsOffShm = !qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM");
    if (turnsOffShm) qputenv("QT_XCB_NO_MITSHM", "1");

    QApplication app(argc, argv);
    // Both are read while the application connects; programs started from here (a browser, a file
    // manager) must get the session's own choice, not the receiver's.
    if (choosesPlatform) qunsetenv("QT_QPA_PLATFORM");
    if (turnsOffShm) qunsetenv("QT_XCB_NO_MITSHM");
    QApplication::setApplicationName("Orvo");
    QApplication::setApplicationVersion(
        QString::fromStdString(orvo::desktop::BuildBundleInfo::builtVersion()));
    QGuiApplication::setDesktopFileName("orvo");
    // Windows come and go; the tray icon keeps the program running.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(orvo::desktop::TrayStatusItem::applicationIcon());

    if (orvo::requestedInfo(arguments) == orvo::LaunchInfo::diagnose) {
        std::fputs(orvo::desktop::diagnosis().c_str(), stdout);
        return EXIT_SUCCESS;
    }

    // One receiver per session: a second start hands its options to the first and ends. A demo
    // is a process of its own and never the session's receiver.
    orvo::desktop::DBusReceiverInstance instance;
    if (!orvo::runsAsOwnProcess(arguments)) {
        switch (instance.start(arguments)) {
            case orvo::desktop::DBusReceiverInstance::Start::handedOver:
                reportStartOnlyOptions(arguments);
                return EXIT_SUCCESS;
            case orvo::desktop::DBusReceiverInstance::Start::unanswered:
                std::fputs(
                    "orvo: a receiver already runs in this session but did not answer; end it (or wait for "
                    "it) and start again.\n",
                    stderr);
                return EXIT_FAILURE;
            case orvo::desktop::DBusReceiverInstance::Start::first:
            case orvo::desktop::DBusReceiverInstance::Start::noBus: break;
        }
    }

    // The tray belongs to the user-interface layer, above the services; it outlives them.
    orvo::desktop::TrayStatusItem tray;
    orvo::desktop::DesktopPlatform platform(tray);
    orvo::desktop::QtWindowFactory windows(platform.screens());
    orvo::AppDelegate delegate(platform.platform(), orvo::LaunchOptions(arguments), windows);
    // Without a compositing manager the overlay shows only the pointer's solid core; the event log
    // says so (and when one appears), so that a dull pointer can be explained afterwards, and the
    // tray's tool tip says it while it lasts.
    // Which backend serves each service, once, so a report of a misbehaving desktop can be read.
    delegate.log(orvo::desktop::summaryLine(platform.backends()));
    orvo::desktop::QtOverlaySurface* x11Overlay = platform.x11OverlaySurface();
    if (x11Overlay)
        x11Overlay->onCompositorChange = [&delegate, &tray,
                                          known = std::optional<bool>()](bool available) mutable {
            const bool wasMissing = known == false;
            known = available;
            tray.setNotice(available ? std::string() : orvo::L(compositorMissingMessage));
            if (!available) {
                delegate.log(compositorMissingMessage);
            } else if (wasMissing) {
                delegate.log(compositorBackMessage);
            }
        };
    // The callback refers to the delegate, which goes first at exit: detach it before then.
    struct DetachCompositorWatch {
        orvo::desktop::QtOverlaySurface* surface;
        ~DetachCompositorWatch() {
            if (surface) surface->onCompositorChange = nullptr;
        }
    } detachCompositorWatch{x11Overlay};
    // The name goes before the delegate: a start during the teardown runs on its own rather than
    // handing its options to a receiver that is going.
    struct ReleaseInstance {
        orvo::desktop::DBusReceiverInstance& instance;
        ~ReleaseInstance() { instance.release(); }
    } releaseInstance{instance};
    // The session manager asks before the desktop session ends: settings still on their way to
    // the disk are written now, in case the session ends the program less gently.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [&platform](QSessionManager&) { platform.flushSettings(); });
    // Gone first at exit: the default handlers are back while the rest is torn down.
    const QuitOnSignals quitOnSignals;
    // Launching finishes once the event loop runs, as the delegate expects; later starts are heard
    // from then on.
    QTimer::singleShot(0, &app, [&delegate, &instance] {
        delegate.applicationDidFinishLaunching();
        instance.setOnLaunchedAgain([&delegate](const std::vector<std::string>& handed) {
            delegate.launchedAgain(orvo::LaunchOptions(handed));
        });
    });
    return QApplication::exec();
}
