/*
 * Hands addresses and files to other programs of the desktop and reports whether the hand-over was
 * made. openURL sorts an address by its prefix: settings panes go to a program found by
 * bluetoothSettingsCommand, https pages to QDesktopServices. revealFile asks the file manager over
 * the session bus without waiting, and falls back to opening the folder, either at once or from
 * the callback of the failed call. That callback needs a running Qt event loop and lives no longer
 * than the workspace.
 */
#include "platform/linux/desktop/DesktopWorkspace.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <cstdlib>

namespace orvo::desktop {

namespace {

constexpr std::string_view settingsPaneScheme = "x-apple.systempreferences:";
const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");

QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Path bytes go through the locale's encoding, whereas qstr takes its text as UTF-8.
QString qpath(const std::filesystem::path& path) {
    return QString::fromLocal8Bit(path.c_str());
}

// Checked first, so that a missing folder or a plain file is never passed to the desktop. The
// error_code overload turns a failed lookup into false instead of an exception.
bool openFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(qpath(folder)));
}

}  // namespace

struct DesktopWorkspace::State {
    // Parent of the pending bus calls: gone with the workspace.
    QObject context;
};

DesktopWorkspace::DesktopWorkspace() : state_(std::make_unique<State>()) {}

DesktopWorkspace::~DesktopWorkspace() = default;

std::optional<DesktopWorkspace::Command> DesktopWorkspace::bluetoothSettingsCommand() {
    const std::vector<Command> gnome = {
        {"gnome-control-center", {"bluetooth"}},
        {"budgie-control-center", {"bluetooth"}},
    };
    const std::vector<Command> kde = {
        {"systemsettings", {"kcm_bluetooth"}},
        {"systemsettings5", {"kcm_bluetooth"}},
    };
    const std::vector<Command> others = {
        {"blueman-manager", {}},
        {"blueberry", {}},
    };
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const bool onKde = desktop && std::string_view(desktop).find("KDE") != std::string_view::npos;
    // Every desktop but KDE, an unset variable included, starts with the gnome list. On KDE the
    // search order is systemsettings, systemsettings5, gnome-control-center,
    // budgie-control-center, blueman-manager, blueberry.
    std::vector<Command> candidates = onKde ? kde : gnome;
    candidates.insert(candidates.end(), onKde ? gnome.begin() : kde.begin(), onKde ? gnome.end() : kde.end());
    candidates.insert(candidates.end(), others.begin(), others.end());
    for (Command& command : candidates) {
        const QString found = QStandardPaths::findExecutable(QString::fromStdString(command.program));
        if (found.isEmpty()) continue;
        command.program = found.toStdString();
        return command;
    }
    return std::nullopt;
}

bool DesktopWorkspace::openURL(std::string_view url) {
    if (url.starts_with(settingsPaneScheme)) {
        if (url != SettingsPane::bluetooth && url != SettingsPane::bluetoothPrivacy) return false;
        // Bluetooth needs no permission here: both panes mean the Bluetooth settings.
        const auto command = bluetoothSettingsCommand();
        if (!command) return false;
        QStringList arguments;
        for (const std::string& argument : command->arguments) arguments << QString::fromStdString(argument);
        return QProcess::startDetached(QString::fromStdString(command->program), arguments);
    }
    // Only web pages: any other scheme could start whatever program the desktop maps it to.
    const QUrl address(qstr(url), QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty())
        return false;
    return QDesktopServices::openUrl(address);
}

bool DesktopWorkspace::revealFile(const std::filesystem::path& file) {
    const std::filesystem::path absolute = std::filesystem::absolute(file).lexically_normal();
    const std::filesystem::path folder = absolute.parent_path();
    std::error_code error;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!std::filesystem::exists(absolute, error) || !bus.isConnected()) return openFolder(folder);

    QDBusMessage call =
        QDBusMessage::createMethodCall(fileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
                                       fileManagerService, QStringLiteral("ShowItems"));
    // Fully encoded, because the receiver expects a URI: "my file.txt" travels as "my%20file.txt".
    call << QStringList{QUrl::fromLocalFile(qpath(absolute)).toString(QUrl::FullyEncoded)} << QString();
    // Asynchronous and unchecked beforehand: the bus starts a file manager if one is installed, which
    // may take a while, and the application keeps running. Any error, "no such service" included,
    // opens the folder instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000), &state_->context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &state_->context,
                     [folder](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) openFolder(folder);
                         // Deleted later, not here, because the watcher is still emitting the
                         // signal that runs this code.
                         finished->deleteLater();
                     });
    // True means that the request went out, not that a window appeared.
    return true;
}

}  // namespace orvo::desktop
