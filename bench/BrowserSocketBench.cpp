// One controller datagram from the sending call to the link's connection handler on the Qt event
// loop, over the browser page's secure WebSocket and over UDP, one at a time on loopback (the next
// goes out once the last arrived), so the difference is what TLS and WebSocket framing add to a
// pointer move. Sender and receiver share the loop, as a phone's next move waits for nothing.
//
// Counters: p50_us, p99_us (latency over the run's datagrams).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "platform/linux/net/QtUdpNetwork.h"
#include "platform/linux/net/WebControllerServer.h"

using namespace orvo;

namespace {

using Clock = std::chrono::steady_clock;

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "BrowserSocketBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

bool pumpUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

const Bytes move = WifiDatagram::input(0x0123456789ABCDEF, PacketEncoder::pointerMove(1, 12.5, -3.25));

// Listens with `listener`; `connect` opens the controller's side once the listener is ready (not
// measured), `send` sends one datagram from it. Reports the latencies of one datagram at a time.
void measure(benchmark::State& state, UdpListener& listener, const std::function<void()>& connect,
             const std::function<void()>& send) {
    std::shared_ptr<UdpConnection> connection;
    int arrived = 0;
    UdpListener::Handlers handlers;
    handlers.onNewConnection = [&](std::shared_ptr<UdpConnection> offered) {
        connection = std::move(offered);
        UdpConnection::Handlers each;
        each.onMessage = [&](ByteView) { ++arrived; };
        connection->start(std::move(each));
    };
    bool ready = false;
    handlers.onState = [&](const UdpListener::State& s) { ready = s.kind == UdpListener::StateKind::ready; };
    listener.start(UdpService{"bench", "_orvo._udp"}, std::move(handlers));
    if (!pumpUntil([&] { return ready; })) return state.SkipWithError("the listener did not become ready");
    connect();

    std::vector<double> latencies;
    for (auto _ : state) {
        const int before = arrived;
        const auto sent = Clock::now();
        send();
        if (!pumpUntil([&] { return arrived > before; })) {
            return state.SkipWithError("a datagram was lost");
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    listener.cancel();
}

void BM_WebSocketDatagram(benchmark::State& state) {
    app();
    const auto folder = std::filesystem::temp_directory_path() / "orvo-bench-browser";
    desktop::WebControllerServer server({.identityFolder = folder});
    auto listener = std::get<std::shared_ptr<UdpListener>>(server.makeListener());
    std::unique_ptr<QWebSocket> socket;
    auto connect = [&] {
        socket = std::make_unique<QWebSocket>(QStringLiteral("https://127.0.0.1:%1").arg(*listener->port()));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(tls);
        socket->open(QUrl(QStringLiteral("wss://127.0.0.1:%1/socket").arg(*listener->port())));
        pumpUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; });
    };
    measure(state, *listener, connect, [&] {
        socket->sendBinaryMessage(
            QByteArray(reinterpret_cast<const char*>(move.data()), static_cast<qsizetype>(move.size())));
        socket->flush();
    });
    socket.reset();
    std::filesystem::remove_all(folder);
}

void BM_UdpDatagram(benchmark::State& state) {
    app();
    desktop::QtUdpNetwork network;
    auto listener = std::get<std::shared_ptr<UdpListener>>(network.makeListener());
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    measure(
        state, *listener, [] {},
        [&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(*listener->port());
            ::sendto(fd, move.data(), move.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        });
    ::close(fd);
}

}  // namespace

BENCHMARK(BM_WebSocketDatagram)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UdpDatagram)->Iterations(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
