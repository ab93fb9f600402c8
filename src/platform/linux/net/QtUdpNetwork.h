#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/SystemLog.h"
#include "platform/Udp.h"

class QHostAddress;

namespace orvo::desktop {

class DnsSdAdvertiser;

// A peer's host as UdpConnection::remoteAddress names it: IPv4 peers (also IPv4-mapped IPv6
// ones) by their IPv4 address, IPv6 peers without a scope, so one host counts once whichever
// socket it reaches.
std::string peerHost(const QHostAddress& address);

// UDP for the Wi-Fi link on Qt's event loop. Each listener is one QUdpSocket on a port the system
// chooses (dual-stack IPv6 with IPv4-mapped addresses where the machine has IPv6, else IPv4)
// whose datagrams are sorted into flows by remote address and port; each flow is a connection
// that replies from the same socket. The listener is advertised by DNS-SD through avahi; without
// a daemon it still receives, and says so in the log.
class QtUdpNetwork : public UdpNetwork {
public:
    // Notices about the advertisement go to `notices` when given, else to Qt's warning output.
    explicit QtUdpNetwork(SystemLog* notices = nullptr);
    ~QtUdpNetwork() override;
    QtUdpNetwork(const QtUdpNetwork&) = delete;
    QtUdpNetwork& operator=(const QtUdpNetwork&) = delete;

    std::variant<std::shared_ptr<UdpListener>, UdpError> makeListener() override;
    // The pretty host name (/etc/machine-info, as hostnamectl sets it), else the host name
    // without its domain.
    std::optional<std::string> localizedHostName() const override;

    // Room for bursts of a few hundred datagrams between two turns of the loop; the kernel may
    // grant less (net.core.rmem_max) unless the process may force it.
    static constexpr int receiveBufferBytes = 4 * 1024 * 1024;

private:
    SystemLog* notices_;
};

// The listener QtUdpNetwork makes, with what tests and diagnostics want to see beyond UdpListener.
class QtUdpListener : public UdpListener {
public:
    // Whether the socket receives IPv6 as well as (mapped) IPv4.
    virtual bool dualStack() const = 0;
    // The receive buffer the kernel granted, in bytes.
    virtual std::size_t receiveBufferSize() const = 0;
    // The advertisement once started; null before start() and after cancel().
    virtual const DnsSdAdvertiser* advertiser() const = 0;
};

// The instance name as the pretty-host-name file writes it: the value of PRETTY_HOSTNAME in
// shell-style quoting; none when the file has no such line.
std::optional<std::string> prettyHostName(const std::string& machineInfo);

}  // namespace orvo::desktop
