#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <string>
#include <vector>

#include "OrvoCore/Bytes.h"

class QProcess;
class QTemporaryDir;

namespace orvo::test {

// A private system bus with the simulated bluetoothd (support/fake_bluetoothd.py) on it, for one
// test. The daemon is scripted through its test interface; every script call returns at once and
// takes effect on the daemon's next turn, so a test waits for its effects with waitUntil.
class SimulatedBluetoothd {
public:
    SimulatedBluetoothd();
    ~SimulatedBluetoothd();
    SimulatedBluetoothd(const SimulatedBluetoothd&) = delete;
    SimulatedBluetoothd& operator=(const SimulatedBluetoothd&) = delete;

    // Why the private bus could not start (the sandbox may forbid it); empty when it runs.
    const std::string& busProblem() const { return busProblem_; }
    // Starts the daemon and waits until it owns org.bluez; false (with the reason in problem())
    // when it did not.
    // With `brokenTree` its object manager answers with a reply of the wrong shape.
    bool startDaemon(bool adapter = true, bool powered = true, bool brokenTree = false);
    // Ends the daemon at once, as a crash or a restart does.
    void killDaemon();
    const std::string& problem() const { return problem_; }
    // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS.
    QString address() const;
    // A new connection to the bus of its own, as a program has.
    QDBusConnection connect();

    // Script.
    void setAdapter(bool present, bool powered);
    void addController(const QString& address, const QString& name, const Bytes& identity,
                       const QVariantMap& options = {});
    void notify(const QString& address, const QString& uuid, const Bytes& value);
    void dropConnection(const QString& address);
    void vanish(const QString& address);
    void setAdvertising(const QString& address, bool advertising);
    void emitProperty(const QString& path, const QString& interface, const QString& name);
    void addStrayObjects();
    void failNext(const QString& method, const QString& errorName);
    // bluetoothd's TemporaryTimeout (30 s): a temporary device not heard for this long is removed
    // while a discovery runs, connected or not.
    void setTemporaryTimeout(double seconds);
    // The user connects the classic (audio) link of a controller added with "classic".
    void connectClassic(const QString& address);
    // A remote central of our GATT application (centralCall's is 5A:11:22:33:44:55): it connects,
    // calls, and leaves. A bonded one keeps its subscriptions across leaving, as bluetoothd does.
    void addCentral(const QString& address, bool bonded);
    void centralCall(const QString& uuid, const QString& call);
    void centralCallFrom(const QString& address, const QString& uuid, const QString& call);
    void centralLeave(const QString& address);
    // A classic device paired with this computer (`name` empty: none known), offering these
    // services. `profile`: "accept" (ConnectProfile hands over a queued socket), "never" (never
    // answered) or the org.bluez.Error name ConnectProfile answers with.
    void addPaired(const QString& address, const QString& name, const QStringList& uuids,
                   const QString& profile = "accept");
    // A socket pair: one end goes to the device's next accepted ConnectProfile, the other end is
    // returned to the test, which then plays the device on it (and closes it). -1 when it fails.
    int queueConnection(const QString& address);
    void setDeviceProperty(const QString& address, const QString& name, const QVariant& value);
    // bluetoothd tells the profile's owner that the connection of this service is over.
    void requestDisconnection(const QString& address, const QString& uuid);
    // Registered profiles, as "UUID role".
    std::vector<std::string> profiles();

    // Records: calls bluetoothd received, registrations as it read them, and what the simulated
    // remote central's calls came to.
    std::vector<std::string> calls();
    void clearCalls();
    std::vector<std::string> registrations();
    std::vector<std::string> centralResults();
    // Whether any recorded call begins with `prefix`.
    bool called(const std::string& prefix);

    static QString devicePath(const QString& address);

private:
    QVariantList control(const QString& method, const QVariantList& arguments = {});

    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<QProcess> daemon_;
    QString connectionName_;
    int connections_ = 0;
    std::string busProblem_;
    std::string problem_;
};

}  // namespace orvo::test
