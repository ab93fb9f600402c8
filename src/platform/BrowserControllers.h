#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Udp.h"

namespace orvo {

// Controllers without an app: a web page the receiver serves on the local network over HTTPS,
// whose script talks to the receiver over a secure WebSocket. Each binary WebSocket message is one
// datagram of the Wi-Fi link's format, so a browser is to the link what a UDP flow is:
//
// - makeListener() gives a UdpListener that serves the page and offers every accepted WebSocket as
//   a UdpConnection. The service handed to start() is not advertised; its name may title the page.
//   port() is the HTTPS port. ready comes once the certificate is loaded and the port is bound.
// - A connection's datagrams are the binary messages, in order; text messages and anything the
//   server cannot read are dropped before the link sees them. send() sends one binary message.
//   onFailed comes when the socket closes or breaks; cancel() closes it.
// - The backend may answer a hello itself and keep it from the link: a page that cannot show it
//   may speak for the identifier it claims is refused (`denied`) by the backend (see forget()).
//
// Only the page's own routes are served, and a WebSocket is accepted only from the page's own
// origin; limits on requests and connections are the backend's. Same thread and handler rules
// as Udp.h.
class BrowserControllers {
public:
    virtual ~BrowserControllers() = default;

    // A new listener, not started yet; or why there is none.
    virtual std::variant<std::shared_ptr<UdpListener>, UdpError> makeListener() = 0;
    // Where a phone on the local network opens the page ("https://192.168.0.7:52021/"), one per
    // address of this computer, while a listener is ready; empty otherwise.
    virtual std::vector<std::string> pageAddresses() const = 0;
    // SHA-256 of the server certificate as colon-separated upper-case hex pairs, for the user to
    // compare with what the browser shows; none before a listener has loaded one.
    virtual std::optional<std::string> certificateFingerprint() const = 0;
    // The controller with this identity text was forgotten: whatever let a page speak for it
    // goes too, so the next page under it is judged as a new one.
    virtual void forget(std::string_view deviceID) = 0;

    // The page's addresses or fingerprint changed (the computer's addresses changed); called only
    // when set.
    std::function<void()> onChange;
};

}  // namespace orvo
