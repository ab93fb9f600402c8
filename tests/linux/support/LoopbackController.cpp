#include "linux/support/LoopbackController.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "linux/support/DesktopTestSupport.h"

namespace orvo::test {

LoopbackController::LoopbackController(int port, std::uint64_t id) : id_(id) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<std::uint16_t>(port));
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

LoopbackController::~LoopbackController() {
    if (socket_ >= 0) ::close(socket_);
}

void LoopbackController::send(const Bytes& datagram) {
    ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address_),
             sizeof address_);
}

void LoopbackController::sendInput(const Bytes& packet) {
    send(WifiDatagram::input(id_, packet));
}

bool LoopbackController::approve() {
    return waitUntil(
        [&] {
            // Said anew on each round, about every 50 ms, since a datagram may be lost or the
            // receiver may not be listening yet.
            send(WifiDatagram::hello(id_, "Presenter"));
            pumpEvents(0.05);
            std::uint8_t buffer[64];
            // The socket is non-blocking: recv gives -1 once the queue is empty, which ends this
            // loop and leads to the next hello.
            for (ssize_t n; (n = ::recv(socket_, buffer, sizeof buffer, 0)) > 0;) {
                auto d = WifiDatagram::decode(ByteView(buffer, static_cast<std::size_t>(n)));
                if (d && d->as<WifiDatagram::Verdict>() &&
                    d->as<WifiDatagram::Verdict>()->verdict == LinkVerdict::approved)
                    return true;
            }
            return false;
        },
        10);
}

std::vector<double> LoopbackController::measureKeys(QProcess& app, int count) {
    std::vector<double> took;
    std::string pending;
    for (int i = 0; i < count; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        sendInput(PacketEncoder::key(static_cast<std::uint8_t>(i), SlideKey::next));
        bool arrived = false;
        while (!arrived && std::chrono::steady_clock::now() - sent < std::chrono::seconds(2)) {
            // Returns as soon as output comes, so the 20 ms bound does not round the measured
            // times up.
            app.waitForReadyRead(20);
            pending += app.readAllStandardOutput().toStdString();
            // Takes whole lines only; a line cut off by the read stays in pending.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                arrived = arrived || pending.compare(0, end, "key Next press") == 0;
                pending.erase(0, end + 1);
            }
        }
        // A key not seen within 2 s adds no time, so the result can be shorter than count.
        if (arrived)
            took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        pumpEvents(0.03);  // the release, and a pause between keys
    }
    return took;
}

std::string LoopbackController::summary(std::vector<double> took, int sent) {
    if (took.empty()) return "no key arrived";
    std::sort(took.begin(), took.end());
    auto at = [&](double q) {
        // With 10 times, q = 0.5 picks index 5 and q = 0.99 index 9, the largest; the min keeps q
        // = 1 inside the vector.
        return took[std::min(took.size() - 1,
                             static_cast<std::size_t>(q * static_cast<double>(took.size())))];
    };
    char text[160];
    std::snprintf(text, sizeof text,
                  "median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms, %zu of %d arrived", at(0.5) * 1e3,
                  at(0.9) * 1e3, at(0.99) * 1e3, took.back() * 1e3, took.size(), sent);
    return text;
}

}  // namespace orvo::test
