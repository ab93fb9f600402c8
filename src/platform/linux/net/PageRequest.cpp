/*
 * Decides how a small page server answers one HTTP request, looking only at the bytes received so
 * far. PageRequest::decide() waits for the blank line that ends the head, has parseRequest() split
 * it, then checks method and path in turn; the first check that fails picks the status code. It
 * keeps no state, so it can be called again with the longer buffer whenever more bytes arrive.
 */
#include "platform/linux/net/PageRequest.h"

#include <QList>
#include <map>

namespace orvo::desktop {

namespace {

struct Request {
    QByteArray method;
    QByteArray path;
    std::map<QByteArray, QByteArray> headers;  // names in lower case; a repeated name keeps the last

    // A missing header and one sent with an empty value give the same result.
    QByteArray header(const QByteArray& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? QByteArray() : it->second;
    }
};

std::optional<Request> parseRequest(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) return std::nullopt;
    const QList<QByteArray> first = lines.front().trimmed().split(' ');
    // Exactly three parts: a doubled space between method and path makes a fourth, empty part and
    // the request is refused.
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) return std::nullopt;
    Request request{first[0], first[1], {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(':');
        // Covers both a line without a colon (-1) and one with an empty name (0).
        if (colon <= 0) return std::nullopt;
        // Only the first colon separates, so "Host: box:8080" keeps "box:8080" as its value.
        // Lower-casing the name is what lets header() find it.
        request.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    return request;
}

// Compares whole list items, ignoring case: "h2c, WebSocket" lists "websocket", while "websocket2"
// does not.
bool listsToken(const QByteArray& value, const QByteArray& token) {
    for (const QByteArray& part : value.split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

PageRequest respond(int status) {
    return {PageRequest::Kind::respond, status, {}};
}

}  // namespace

PageRequest PageRequest::decide(const QByteArray& received, std::size_t maxRequestBytes,
                                const QByteArray& self) {
    const qsizetype end = received.indexOf("\r\n\r\n");
    // The 4 bytes of the blank line count towards the limit. With a limit of 100, a head ending at
    // 96 just fits; one ending at 97 needs 101 bytes and gets 431.
    if (end < 0 || static_cast<std::size_t>(end) + 4 > maxRequestBytes) {
        if (received.size() > static_cast<qsizetype>(maxRequestBytes)) return respond(431);
        return {};
    }
    const std::optional<Request> request = parseRequest(received.left(end));
    if (!request) return respond(400);
    if (request->method != "GET") return respond(405);
    if (request->path == pageSocketPath) {
        if (!listsToken(request->header("upgrade"), "websocket")) return respond(400);
        // Both must match exactly, so a page opened from another origin can't open the socket.
        if (request->header("origin") != "https://" + self || request->header("host") != self)
            return respond(403);
        return {Kind::upgrade, 0, {}};
    }
    auto resource = browserPageResource(request->path.toStdString());
    if (!resource) return respond(404);
    return {Kind::serve, 0, std::move(*resource)};
}

std::optional<std::string> browserPageResource(const std::string& path) {
    // Paths are looked up whole and never turned into file names, so "/style.css?v=2" or a path
    // with ".." finds nothing and becomes a 404.
    static const std::map<std::string, std::string> routes = {
        {"/", ":/browser-controller/index.html"},
        {"/controller.js", ":/browser-controller/controller.js"},
        {"/protocol.js", ":/browser-controller/protocol.js"},
        {"/style.css", ":/browser-controller/style.css"},
    };
    auto it = routes.find(path);
    if (it == routes.end()) return std::nullopt;
    return it->second;
}

}  // namespace orvo::desktop
