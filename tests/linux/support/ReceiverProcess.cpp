/*
 * Runs the built program with its XDG folders pointed into a temporary home, and learns about it
 * through the files it leaves there. A test may write defaults and set a runner, then calls start
 * and waits for log lines that carry numbers. The log is read afresh on each look. The destructor
 * stops the child before the members, and with them the home, are destroyed.
 */
#include "linux/support/ReceiverProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <regex>

#include "linux/support/DesktopTestSupport.h"

namespace orvo::test {

ReceiverProcess::ReceiverProcess() {
    // Opening a file does not create its folders, so writeDefaults relies on config/orvo being
    // there.
    for (const char* sub : {"config/orvo", "state", "data"}) QDir(home_.path()).mkpath(sub);
}

ReceiverProcess::~ReceiverProcess() {
    stop();
}

namespace {

// Resolved from the test program's folder: with tests in /b/tests, "src/app/orvo" becomes
// /b/tests/../src/app/orvo.
QString builtProgram(const QString& relative) {
    const QString built = QCoreApplication::applicationDirPath() + "/../" + relative;
    return QFileInfo(built).isExecutable() ? built : QString();
}

}  // namespace

QString ReceiverProcess::program() {
    return builtProgram("src/app/orvo");
}

QString ReceiverProcess::remoteProgram() {
    return builtProgram("tools/orvo-remote/orvo-remote");
}

std::string ReceiverProcess::path(const std::string& relative) const {
    return home_.filePath(QString::fromStdString(relative)).toStdString();
}

void ReceiverProcess::writeDefaults(const nlohmann::json& defaults) {
    QFile file(QString::fromStdString(path("config/orvo/defaults.json")));
    if (file.open(QIODevice::WriteOnly)) file.write(defaults.dump().c_str());
}

nlohmann::json ReceiverProcess::readDefaults() const {
    QFile file(QString::fromStdString(path("config/orvo/defaults.json")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // With exceptions off, malformed text gives a discarded value instead of throwing; a file that
    // cannot be opened gives null above.
    return nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
}

std::string ReceiverProcess::log() const {
    QFile file(QString::fromStdString(path("state/orvo/Orvo.log")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

bool ReceiverProcess::start(const QStringList& arguments,
                            const std::vector<std::pair<QString, QString>>& environment) {
    QFile::remove(QString::fromStdString(path("state/orvo/Orvo.log")));  // an earlier run's ports
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.insert("XDG_CONFIG_HOME", QString::fromStdString(path("config")));
    variables.insert("XDG_STATE_HOME", QString::fromStdString(path("state")));
    variables.insert("XDG_DATA_HOME", QString::fromStdString(path("data")));
    // Inserted last, so a caller's value wins, even over the XDG folders.
    for (const auto& [name, value] : environment) variables.insert(name, value);
    process_.setProcessEnvironment(variables);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (runner_.isEmpty()) {
        process_.start(program(), arguments);
    } else {
        // A runner of {"setpriv", "--reuid=1"} runs setpriv --reuid=1 <program> <arguments>.
        process_.start(runner_.front(), runner_.mid(1) + QStringList{program()} + arguments);
    }
    return process_.waitForStarted(5000);
}

void ReceiverProcess::setRunner(const QStringList& prefix,
                                std::optional<std::pair<unsigned, unsigned>> owner) {
    runner_ = prefix;
    if (!owner) return;
    QProcess chown;
    // Changes only what the home holds now; files the test writes later belong to the test's user,
    // so write the defaults first.
    chown.start("chown", {"-R", QString("%1:%2").arg(owner->first).arg(owner->second), home_.path()});
    chown.waitForFinished(10000);
}

std::optional<int> ReceiverProcess::waitForLogNumber(const std::string& pattern, double seconds) {
    const std::regex line(pattern);
    std::optional<int> number;
    // The result of the wait is not needed: on a timeout the number simply stays empty.
    waitUntil(
        [&] {
            std::smatch match;
            const std::string text = log();
            if (!std::regex_search(text, match, line)) return false;
            // The pattern needs a first group that holds digits, since stoi throws on other text.
            // "port (\\d+)" on "port 7000" gives 7000; the earliest match in the log counts.
            number = std::stoi(match[1]);
            return true;
        },
        seconds);
    return number;
}

void ReceiverProcess::stop() {
    // Asks with SIGTERM and allows five seconds, then kills; the last wait collects the killed
    // process. Without a running child this does nothing.
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(2000);
}

}  // namespace orvo::test
