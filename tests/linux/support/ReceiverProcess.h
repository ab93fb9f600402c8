#pragma once

#include <sys/types.h>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo::test {

// The built orvo program as a child process with a home of its own (XDG config, state and data
// folders in a temporary folder), so its settings, log and certificate are the test's to read.
// Stopped with SIGTERM, as a session ending would, when this goes.
class ReceiverProcess {
public:
    ReceiverProcess();
    ~ReceiverProcess();
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    // The program beside the test programs in the build tree; empty when it is not built.
    static QString program();
    // The command-line controller (orvo-remote) in the same build tree; empty when it is not built.
    static QString remoteProgram();

    // A file or folder in the receiver's home, e.g. "config/orvo/defaults.json".
    std::string path(const std::string& relative) const;
    void writeDefaults(const nlohmann::json& defaults);
    nlohmann::json readDefaults() const;
    // The event log as written so far.
    std::string log() const;

    // Runs it through `prefix` (e.g. setpriv, to run it as another user, whose home then becomes
    // this one); empty runs it directly.
    void setRunner(const QStringList& prefix,
                   std::optional<std::pair<unsigned, unsigned>> owner = std::nullopt);

    // Starts it with `arguments` and `environment` added to the test's own; false when it did
    // not start.
    bool start(const QStringList& arguments,
               const std::vector<std::pair<QString, QString>>& environment = {});
    // Waits for a log line matching `pattern` and returns its first group as a number: the
    // ports the receiver says it listens on.
    std::optional<int> waitForLogNumber(const std::string& pattern, double seconds = 15);
    void stop();
    qint64 pid() const { return process_.processId(); }
    QProcess& process() { return process_; }

private:
    QTemporaryDir home_;
    QProcess process_;
    QStringList runner_;
};

}  // namespace orvo::test
