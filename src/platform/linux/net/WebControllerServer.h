#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/BrowserControllers.h"
#include "platform/SystemLog.h"
#include "platform/linux/net/PageRequest.h"

namespace orvo::desktop {

// The browser controller page over HTTPS, with its WebSocket, on Qt's event loop: a QSslServer
// with the certificate of TlsIdentity, on every address. Each accepted socket sends one request:
//
//   GET /, /controller.js, /protocol.js, /style.css   the page, compiled in; then the socket closes
//   GET /socket with a WebSocket upgrade               handed to a QWebSocketServer, offered as a
//                                                      connection once the handshake completes
//   anything else                                      404 (405 for other methods), then closed
//
// The upgrade is refused (403) unless its Origin and Host name this server exactly as the page
// was opened (https://address:port of the socket's own address), so no other site's script in
// the phone's browser can talk to the receiver. Requests larger than maxRequestBytes, sockets
// beyond maxSockets, and sockets that do not finish a request in time are closed; WebSocket
// messages larger than maxMessageBytes close their socket, text messages are dropped.
class WebControllerServer : public BrowserControllers {
public:
    struct Options {
        std::filesystem::path identityFolder;
        // Tried first so the page keeps its address across runs; any port when it is taken.
        std::uint16_t preferredPort = 0;
        std::size_t maxRequestBytes = 8 * 1024;
        // Open sockets of every kind: handshakes, requests and WebSockets.
        std::size_t maxSockets = 32;
        std::size_t maxMessageBytes = 1024;
        // From accepting a socket to its complete request, and for the TLS handshake.
        int requestTimeoutMs = 10'000;
    };

    // Notices (a certificate that cannot be made) go to `notices` when given.
    explicit WebControllerServer(Options options, SystemLog* notices = nullptr);
    ~WebControllerServer() override;
    WebControllerServer(const WebControllerServer&) = delete;
    WebControllerServer& operator=(const WebControllerServer&) = delete;

    std::variant<std::shared_ptr<UdpListener>, UdpError> makeListener() override;
    // One per non-loopback IPv4 address of an interface that is up.
    std::vector<std::string> pageAddresses() const override;
    std::optional<std::string> certificateFingerprint() const override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace orvo::desktop
