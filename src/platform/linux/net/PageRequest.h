#pragma once

#include <QByteArray>
#include <cstddef>
#include <optional>
#include <string>

namespace orvo::desktop {

// What the browser controller page's server does with one request, decided from the bytes its
// socket has received so far (the head, not yet consumed: an upgrade leaves it for the WebSocket
// server to read). Only the head counts; bytes after its blank line never change the answer.
struct PageRequest {
    enum class Kind {
        incomplete,  // no blank line yet, and still within the size limit: wait for more
        respond,     // answer with `status` and close
        serve,       // answer with the page's file `resource` and close
        upgrade,     // a WebSocket upgrade from the page itself: hand the socket over
    };
    Kind kind = Kind::incomplete;
    int status = 0;        // respond: 400, 403, 404, 405 or 431
    std::string resource;  // serve: one of the page's files
    bool operator==(const PageRequest&) const = default;

    // `received` holds at most maxRequestBytes + 1 bytes of the socket's stream; `self` is the
    // server as the page was opened from it ("address:port", an IPv6 address in brackets), the
    // only Host, and with "https://" the only Origin, an upgrade is taken from.
    static PageRequest decide(const QByteArray& received, std::size_t maxRequestBytes,
                              const QByteArray& self);
};

// The WebSocket's route.
inline constexpr const char* pageSocketPath = "/socket";

// The path of one of the page's files as served; none for any other route.
std::optional<std::string> browserPageResource(const std::string& path);

}  // namespace orvo::desktop
