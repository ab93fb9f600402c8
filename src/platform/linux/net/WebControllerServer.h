#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/BrowserControllers.h"
#include "platform/DefaultsStore.h"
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
// the phone's browser can talk to the receiver; a client that is no browser can send any Origin,
// so the limits per remote host are what keep one host from taking every socket. Requests larger
// than maxRequestBytes, sockets beyond maxSockets or beyond their host's share, and sockets that
// do not finish a request in time are closed; an upgrade beyond its host's WebSockets gets 429;
// WebSocket messages larger than maxMessageBytes close their socket, text messages are dropped.
// TLS is 1.2 or later with forward-secret AEAD suites only.
//
// The certificate names the addresses the page is offered on (pageAddresses), checked every
// addressCheckMs; when they change it is made again around the same key and onChange is called.
// Between a page and the link, the server keeps the credentials of BrowserCredentials: it takes
// the page's credential message, answers `denied` itself to a hello the credentials do not admit,
// and gives a page the link approves its credential, just before that verdict.
class WebControllerServer : public BrowserControllers {
public:
    struct Options {
        std::filesystem::path identityFolder;
        // Tried first so the page keeps its address across runs; any port when it is taken.
        std::uint16_t preferredPort = 0;
        std::size_t maxRequestBytes = 8 * 1024;
        // Open sockets of every kind: handshakes, requests and WebSockets.
        std::size_t maxSockets = 32;
        // Of those, from one remote host; and WebSockets (upgrading or open) from one host. A phone
        // needs one WebSocket and a page load's few requests; a second WebSocket covers a reload.
        std::size_t maxSocketsPerAddress = 4;
        std::size_t maxWebSocketsPerAddress = 2;
        std::size_t maxMessageBytes = 1024;
        // From accepting a socket to its complete request head, TLS handshake included; and for
        // the WebSocket handshake after it. A phone on the LAN needs well under a second.
        int requestTimeoutMs = 3'000;
        // Where the credentials' hashes are kept; in memory when none.
        DefaultsStore* settings = nullptr;
        // The addresses the page is offered on; the interfaces' when not set.
        std::function<std::vector<std::string>()> localAddresses{};
        int addressCheckMs = 5'000;
    };

    // Notices (a certificate that cannot be made) go to `notices` when given.
    explicit WebControllerServer(Options options, SystemLog* notices = nullptr);
    ~WebControllerServer() override;
    WebControllerServer(const WebControllerServer&) = delete;
    WebControllerServer& operator=(const WebControllerServer&) = delete;

    std::variant<std::shared_ptr<UdpListener>, UdpError> makeListener() override;
    // One per non-loopback IPv4 address of an interface that is up, as the certificate names them.
    std::vector<std::string> pageAddresses() const override;
    std::optional<std::string> certificateFingerprint() const override;
    void forget(std::string_view deviceID) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace orvo::desktop
