// Wi-Fi input from the socket to onPacket on the Qt event loop: how many datagrams per second get
// through without loss, and the added latency from sendto() to the callback. The reference is a
// plain non-blocking socket read on the same event loop with a socket notifier, the same receive
// buffer and the same decoding, so the difference is what the flow table, the sessions and the
// reliability check cost. One sender thread paces datagrams from one loopback socket.
//
// Counters: sent, lost (datagrams that never reached the callback), p50_us, p99_us (latency).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/InputPacket.h"
#include "OrvoCore/PacketEncoder.h"
#include "OrvoCore/WifiDatagram.h"
#include "OrvoReceiver/WifiReceiver.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/linux/SystemClock.h"
#include "platform/linux/net/QtUdpNetwork.h"
#include "platform/sim/MemoryDefaultsStore.h"

using namespace orvo;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t controllerID = 0x0123456789ABCDEF;

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "UdpReceiveBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

QEventLoop* activeLoop = nullptr;

// Runs the event loop, blocked in poll() between events as the receiver is, until done() holds
// or the time is up. A run that completes ends the wait at once (Run::arrive).
void runLoopUntil(const std::function<bool()>& done, double seconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < qint64(seconds * 1000)) {
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done() || elapsed.elapsed() >= qint64(seconds * 1000)) loop.quit();
        });
        check.start(10);
        activeLoop = &loop;
        loop.exec();
        activeLoop = nullptr;
    }
}

// Datagram i carries its number in the pointer move's angles, so the receiving side can match it
// with the time it was sent.
Bytes inputDatagram(std::uint32_t i) {
    const double yaw = double(std::int16_t(i & 0xFFFF)) / 100.0;
    const double pitch = double(std::int16_t(i >> 16)) / 100.0;
    return WifiDatagram::input(controllerID, PacketEncoder::pointerMove(std::uint8_t(i), yaw, pitch));
}

std::uint32_t indexOf(const InputPacket& packet) {
    const auto* move = packet.as<InputPacket::PointerMove>();
    if (move == nullptr) return UINT32_MAX;
    const auto low = std::uint16_t(std::int16_t(std::lround(move->yaw * 100)));
    const auto high = std::uint16_t(std::int16_t(std::lround(move->pitch * 100)));
    return (std::uint32_t(high) << 16) | low;
}

// One run's bookkeeping: send times written by the sender, arrival times by the loop.
struct Run {
    explicit Run(std::size_t count) : sentAt(count), latency(count, -1) {}
    std::vector<std::atomic<std::int64_t>> sentAt;
    std::vector<std::int64_t> latency;
    std::size_t arrived = 0;

    void arrive(std::uint32_t i) {
        if (i >= latency.size() || latency[i] >= 0) return;
        latency[i] = nowNanoseconds() - sentAt[i].load(std::memory_order_acquire);
        if (++arrived == latency.size() && activeLoop != nullptr) activeLoop->quit();
    }
};

// Sends the run's datagrams at `rate` per second to the port, from one socket: each millisecond's
// share back to back, then a sleep, so the sender does not take a core of its own.
void sendPaced(int fd, std::uint16_t port, double rate, Run& run) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const auto start = Clock::now();
    std::uint32_t i = 0;
    for (int tick = 1; i < run.sentAt.size(); ++tick) {
        const auto due = std::min<std::size_t>(run.sentAt.size(), std::size_t(rate * tick / 1000.0));
        for (; i < due; ++i) {
            const Bytes datagram = inputDatagram(i);
            run.sentAt[i].store(nowNanoseconds(), std::memory_order_release);
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    }
}

int loopbackSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

void report(benchmark::State& state, Run& run) {
    std::vector<std::int64_t> latencies;
    for (std::int64_t l : run.latency) {
        if (l >= 0) latencies.push_back(l);
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        if (latencies.empty()) return 0.0;
        return double(latencies[std::size_t(p * double(latencies.size() - 1))]) / 1000.0;
    };
    state.counters["sent"] = double(run.sentAt.size());
    state.counters["lost"] = double(run.sentAt.size() - run.arrived);
    state.counters["p50_us"] = percentile(0.5);
    state.counters["p99_us"] = percentile(0.99);
}

constexpr double seconds = 0.5;

std::size_t countFor(double rate) {
    return std::max<std::size_t>(2000, std::size_t(rate * seconds));
}

// The reference: a plain socket with the same receive buffer, read with recvfrom() on the same
// loop through a socket notifier, decoding the same packets.
class PlainPath {
public:
    PlainPath() {
        fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int off = 0, buffer = desktop::QtUdpNetwork::receiveBufferBytes;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin6_port);
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
        sender_ = loopbackSocket();
    }
    ~PlainPath() {
        notifier_.reset();
        close(fd_);
        close(sender_);
    }
    bool ready() const { return true; }
    std::uint16_t port() const { return port_; }
    int sender() const { return sender_; }
    Run* run = nullptr;

private:
    void drain() {
        std::uint8_t bytes[2048];
        sockaddr_storage from{};
        for (;;) {
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                recvfrom(fd_, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) break;
            if (n < 9 || run == nullptr) continue;
            if (auto packet = InputPacket::decode(ByteView(bytes + 9, std::size_t(n) - 9)))
                run->arrive(indexOf(*packet));
        }
    }

    int fd_ = -1;
    int sender_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The receiver's own path: QtUdpNetwork and the Wi-Fi link with an approved controller, up to
// onPacket.
class WifiPath {
public:
    WifiPath() : registry_(defaults_), receiver_(registry_, network_, clock_, loop_) {
        receiver_.onEvent = [this](const std::string& line) {
            // "와이파이 수신 시작 (포트 N)": the port is made known only here and by DNS-SD.
            const std::string marker = "(포트 ";
            if (auto at = line.find(marker); at != std::string::npos) {
                port_ = std::uint16_t(std::stoi(line.substr(at + marker.size())));
            }
        };
        receiver_.onPacket = [this](const InputPacket& packet) {
            if (run != nullptr) run->arrive(indexOf(packet));
        };
        receiver_.start();
        runLoopUntil([&] { return port_ != 0; }, 2);
        sender_ = loopbackSocket();
        if (port_ == 0) return;

        // Approved the way a user does it: a hello while pairing is open, then approval.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port_);
        const Bytes hello = WifiDatagram::hello(controllerID, "Bench");
        auto sendHello = [&] {
            sendto(sender_, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        };
        registry_.setAccepting(true);
        sendHello();
        runLoopUntil([&] { return !registry_.candidates().empty(); }, 2);
        registry_.approve(ControllerIdentity::text(controllerID));
        sendHello();
        runLoopUntil([&] { return !receiver_.connectedNames().empty(); }, 2);
    }
    ~WifiPath() { close(sender_); }
    bool ready() const { return !receiver_.connectedNames().empty(); }
    std::uint16_t port() const { return port_; }
    int sender() const { return sender_; }
    Run* run = nullptr;

private:
    desktop::SystemClock clock_;
    desktop::QtRunLoop loop_;
    desktop::QtUdpNetwork network_;
    sim::MemoryDefaultsStore defaults_;
    DeviceRegistry registry_;
    WifiReceiver receiver_;
    std::uint16_t port_ = 0;
    int sender_ = -1;
};

// Datagrams paced at the rate given as the argument: loss and latency.
template <typename Path>
void BM_Paced(benchmark::State& state) {
    app();
    const double rate = double(state.range(0));
    for (auto _ : state) {
        Path path;
        if (!path.ready()) {
            state.SkipWithError("the receiving side did not come up");
            break;
        }
        Run run(countFor(rate));
        path.run = &run;
        std::thread thread(sendPaced, path.sender(), path.port(), rate, std::ref(run));
        runLoopUntil([&] { return run.arrived == run.sentAt.size(); }, seconds + 2);
        thread.join();
        runLoopUntil([&] { return run.arrived == run.sentAt.size(); }, 0.2);
        report(state, run);
    }
}

// A backlog of datagrams already waiting in the socket, drained by the loop: the handling cost
// per datagram with no waiting in between (items_per_second).
template <typename Path>
void BM_Backlog(benchmark::State& state) {
    app();
    const std::size_t count = std::size_t(state.range(0));
    Path path;
    if (!path.ready()) {
        state.SkipWithError("the receiving side did not come up");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(path.port());
    std::size_t lost = 0;
    for (auto _ : state) {
        Run run(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const Bytes datagram = inputDatagram(i);
            run.sentAt[i].store(nowNanoseconds(), std::memory_order_relaxed);
            sendto(path.sender(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
        path.run = &run;
        const auto start = Clock::now();
        runLoopUntil([&] { return run.arrived == count; }, 5);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        lost += count - run.arrived;
        path.run = nullptr;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(count));
    state.counters["lost"] = double(lost);
}

}  // namespace

BENCHMARK(BM_Paced<PlainPath>)
    ->Name("Paced/PlainSocket")
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paced<WifiPath>)
    ->Name("Paced/WifiReceiver")
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backlog<PlainPath>)
    ->Name("Backlog/PlainSocket")
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Backlog<WifiPath>)
    ->Name("Backlog/WifiReceiver")
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
