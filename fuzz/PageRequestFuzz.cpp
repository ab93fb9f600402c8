// The head of a request to the browser controller page's server, as any device on the network may
// send it: whatever the bytes, the answer is one the server knows, a WebSocket is taken only from
// the page's own origin and host, and what follows the head never changes the answer, nor does
// more of the stream once an answer is given.
#include <QByteArray>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/net/PageRequest.h"

using orvo::desktop::PageRequest;

namespace {

bool known(const PageRequest& request) {
    switch (request.kind) {
        case PageRequest::Kind::incomplete:
        case PageRequest::Kind::upgrade: return request.status == 0 && request.resource.empty();
        case PageRequest::Kind::serve:
            return request.status == 0 && request.resource.starts_with(":/browser-controller/");
        case PageRequest::Kind::respond:
            for (int status : {400, 403, 404, 405, 431})
                if (request.status == status) return request.resource.empty();
            return false;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the server's address form and the size limit; the rest is the stream.
    const bool ipv6 = (data[0] & 1) != 0;
    const std::size_t limit = (data[0] & 2) != 0 ? 64 : 8 * 1024;
    const QByteArray self =
        ipv6 ? QByteArrayLiteral("[fe80::1]:47810") : QByteArrayLiteral("192.168.1.20:47810");
    // The server peeks at most one byte more than the limit.
    const QByteArray stream(reinterpret_cast<const char*>(data + 1),
                            static_cast<qsizetype>(std::min(size - 1, limit + 1)));

    const PageRequest decided = PageRequest::decide(stream, limit, self);
    if (!known(decided)) std::abort();

    const qsizetype end = stream.indexOf("\r\n\r\n");
    const bool headWithin = end >= 0 && static_cast<std::size_t>(end) + 4 <= limit;
    if ((decided.kind == PageRequest::Kind::incomplete) !=
        (!headWithin && stream.size() <= static_cast<qsizetype>(limit)))
        std::abort();

    if (headWithin) {
        const QByteArray head = stream.left(end + 4);
        if (PageRequest::decide(head, limit, self) != decided) std::abort();
        if (PageRequest::decide(head + "GET /socket HTTP/1.1\r\n", limit, self) != decided) std::abort();
        if (decided.kind == PageRequest::Kind::upgrade &&
            (!head.contains("https://" + self) || !head.contains("/socket") ||
             !head.toLower().contains("websocket")))
            std::abort();
    }

    // An answer, once given for part of the stream, is the answer for all of it.
    const PageRequest early = PageRequest::decide(stream.left(stream.size() / 2), limit, self);
    if (early.kind != PageRequest::Kind::incomplete && early != decided) std::abort();
    return 0;
}
