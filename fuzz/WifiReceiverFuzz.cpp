// The Wi-Fi link as the network drives it: the fuzzer's bytes choose, step by step, which flow
// sends what (hellos, input, junk), floods of new flows, failing connections, the user approving,
// forgetting and switching acceptance, and virtual time passing. Through all of it the session table
// stays bounded, input reaches the receiver only from a flow that said hello as an approved
// controller, no candidate waits without a flow behind it, no two flows are approved under one
// identifier, no host holds more than its share, and a flood from one host never costs another
// host's waiting controller its place.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/DeviceRegistry.h"
#include "OrvoCore/WifiDatagram.h"
#include "OrvoReceiver/WifiReceiver.h"
#include "platform/sim/FakeUdp.h"
#include "platform/sim/MemoryDefaultsStore.h"
#include "platform/sim/VirtualClock.h"
#include "platform/sim/VirtualRunLoop.h"

using namespace orvo;

namespace {

// Longer scenarios only repeat what shorter ones compose; each step costs a full invariant check.
constexpr int maxSteps = 64;

// A few identifiers recur, so flows collide on them; the first is approved from the start.
constexpr std::array<std::uint64_t, 5> knownIDs = {0x1122334455667788, 0xAB, 0, 0xFFFFFFFFFFFFFFFF, 0x42};

enum class Action : std::uint8_t {
    hello,
    input,
    junk,
    advance,
    approve,
    toggleAccepting,
    forget,
    failFlow,
    sendState,
    restart,
    flood,
    hostFlood,
    kMaxValue = hostFlood,
};

struct Harness {
    sim::VirtualClock clock;
    sim::VirtualRunLoop runLoop{clock};
    sim::MemoryDefaultsStore defaults;
    sim::FakeUdpNetwork udp{runLoop};
    DeviceRegistry registry{defaults};
    WifiReceiver wifi{registry, udp, clock, runLoop};

    // The identifier of each flow's last hello on its current connection.
    std::map<std::string, std::optional<std::uint64_t>> hellos;
    // The flow delivering a datagram now, and the identifier of the input it carries.
    std::string deliveringFlow;
    std::optional<std::uint64_t> inputID;
    // Candidates left when the link stopped: stopping does not tell the registry, by design.
    std::set<std::string> leftByStop;
    std::uint32_t nextFloodPort = 0;

    Harness() {
        registry.setAccepting(true);
        registry.check(ControllerIdentity::text(knownIDs[0]), "phone", DeviceRegistry::wifiRoute);
        registry.approve(ControllerIdentity::text(knownIDs[0]));
        wifi.onPacket = [this](const InputPacket&) { checkPacketSource(); };
        wifi.start();
        runLoop.runPending();
    }

    void checkPacketSource() const {
        const auto it = hellos.find(deliveringFlow);
        if (!inputID || it == hellos.end() || it->second != inputID) std::abort();
        if (!registry.isApproved(ControllerIdentity::text(*inputID))) std::abort();
    }

    void deliver(const std::string& flow, const Bytes& datagram) {
        if (!udp.hasConnection(flow)) hellos.erase(flow);
        deliveringFlow = flow;
        const std::optional<WifiDatagram> decoded = WifiDatagram::decode(datagram);
        const auto* input = decoded ? decoded->as<WifiDatagram::Input>() : nullptr;
        inputID = input ? std::optional(input->id) : std::nullopt;
        const bool received = udp.deliver(flow, datagram);
        inputID.reset();
        if (!received) return;
        if (const auto* hello = decoded ? decoded->as<WifiDatagram::Hello>() : nullptr) {
            // Recorded only while the flow's connection survived its own hello.
            if (udp.hasConnection(flow)) hellos[flow] = hello->id;
        }
    }

    // A flood flow is never reused and never sends input, so it needs none of the bookkeeping
    // above: any packet reaching the receiver now is a fault.
    void deliverOnce(const std::string& flow, const Bytes& datagram) {
        deliveringFlow = flow;
        inputID.reset();
        udp.deliver(flow, datagram);
    }

    void print() const {
        for (const auto& [key, session] : wifi.sessions())
            std::fprintf(stderr, "  session %llu id %s approved %d\n", static_cast<unsigned long long>(key),
                         session.id ? ControllerIdentity::text(*session.id).c_str() : "-", session.approved);
        for (const auto& candidate : registry.candidates())
            std::fprintf(stderr, "  candidate %s\n", candidate.id.c_str());
    }

    void checkInvariants() const {
        if (wifi.sessions().size() > WifiReceiver::maxSessions) std::abort();
        std::set<std::uint64_t> approvedIDs;
        std::map<std::string, std::size_t> perHost;
        for (const auto& [key, session] : wifi.sessions()) {
            if (session.approved && !approvedIDs.insert(*session.id).second) std::abort();
            if (++perHost[session.address] > WifiReceiver::maxFlowsPerAddress) std::abort();
        }
        if (registry.candidates().empty()) return;
        std::set<std::string> waiting = leftByStop;
        for (const auto& [key, session] : wifi.sessions()) {
            if (session.id) waiting.insert(ControllerIdentity::text(*session.id));
        }
        for (const auto& candidate : registry.candidates()) {
            if (!waiting.contains(candidate.id)) std::abort();
        }
    }
};

std::string flowName(std::uint32_t n) {
    return "10.0." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + ":" +
           std::to_string(40000 + (n & 0xFF));
}

std::uint64_t someID(FuzzedDataProvider& input) {
    const auto index = input.ConsumeIntegralInRange<std::size_t>(0, knownIDs.size());
    return index < knownIDs.size() ? knownIDs[index] : input.ConsumeIntegral<std::uint64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Harness h;
    // ORVO_FUZZ_TRACE=1 prints the steps of a reproducer.
    static const bool trace = std::getenv("ORVO_FUZZ_TRACE") != nullptr;
    for (int step = 0; step < maxSteps && input.remaining_bytes() > 0; ++step) {
        const std::string flow = flowName(input.ConsumeIntegralInRange<std::uint32_t>(0, 15));
        const Action action = input.ConsumeEnum<Action>();
        if (trace)
            std::fprintf(stderr, "step %d: action %d on %s\n", step, static_cast<int>(action), flow.c_str());
        switch (action) {
            case Action::hello: {
                const std::uint64_t id = someID(input);
                h.deliver(flow, WifiDatagram::hello(id, input.ConsumeRandomLengthString(80)));
                break;
            }
            case Action::input: {
                const std::uint64_t id = someID(input);
                const std::vector<std::uint8_t> packet =
                    input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 8));
                h.deliver(flow, WifiDatagram::input(id, packet));
                break;
            }
            case Action::junk: {
                const std::string bytes = input.ConsumeRandomLengthString(64);
                h.deliver(flow, Bytes(bytes.begin(), bytes.end()));
                break;
            }
            case Action::advance:
                h.runLoop.advance(input.ConsumeIntegralInRange<int>(0, 7000) / 1000.0);
                break;
            case Action::approve:
                if (!h.registry.candidates().empty()) {
                    const auto& candidates = h.registry.candidates();
                    const auto index = input.ConsumeIntegralInRange<std::size_t>(0, candidates.size() - 1);
                    h.registry.approve(std::string(candidates[index].id));
                }
                break;
            case Action::toggleAccepting: h.registry.setAccepting(!h.registry.accepting()); break;
            case Action::forget: {
                // As the user revokes an approved device in the settings: the registry, then the link.
                const auto approved = h.registry.approved();
                if (approved.empty()) break;
                const std::string id =
                    approved[input.ConsumeIntegralInRange<std::size_t>(0, approved.size() - 1)].id;
                h.registry.forget(id);
                h.wifi.forget(id);
                break;
            }
            case Action::failFlow: h.udp.failConnection(flow, UdpError{"network is down"}); break;
            case Action::sendState: h.wifi.sendState(ReceiverState(PointerMode::spotlight, 40).data()); break;
            case Action::restart:
                for (const auto& candidate : h.registry.candidates()) h.leftByStop.insert(candidate.id);
                h.wifi.stop();
                h.wifi.start();
                h.runLoop.runPending();
                break;
            case Action::flood: {
                // New flows at once, each with one junk datagram or hello: a short burst, or enough
                // to overflow the table from where it stands. Evicting is the same for the 10th
                // flow past a full table as for the 1st, so a flood stops a few flows past it.
                const bool overflow = input.ConsumeBool();
                const std::size_t room = WifiReceiver::maxSessions - h.wifi.sessions().size();
                const std::size_t flows =
                    (overflow ? room : 0) + input.ConsumeIntegralInRange<std::size_t>(1, 8);
                const bool hellos = input.ConsumeBool();
                for (std::size_t i = 0; i < flows; ++i) {
                    const std::string churn = flowName(0x10000 + h.nextFloodPort++);
                    if (hellos) {
                        h.deliverOnce(churn,
                                      WifiDatagram::hello(0x7000000000000000ULL + h.nextFloodPort, "flood"));
                    } else {
                        h.deliverOnce(churn, Bytes(12, 0x5A));
                    }
                }
                break;
            }
            case Action::hostFlood: {
                // Fresh ports of one host, with junk, junk hellos or an approved identifier. While
                // the table has room for that host's share, no other host's waiting flow goes.
                const bool room =
                    h.wifi.sessions().size() + WifiReceiver::maxFlowsPerAddress <= WifiReceiver::maxSessions;
                std::set<std::string> waitingElsewhere;
                for (const auto& candidate : h.registry.candidates()) {
                    for (const auto& [key, session] : h.wifi.sessions()) {
                        if (session.id && ControllerIdentity::text(*session.id) == candidate.id &&
                            session.address != "10.77.0.1")
                            waitingElsewhere.insert(candidate.id);
                    }
                }
                const std::size_t flows = input.ConsumeIntegralInRange<std::size_t>(1, 24);
                const int kind = input.ConsumeIntegralInRange<int>(0, 2);
                for (std::size_t i = 0; i < flows; ++i) {
                    const std::string churn =
                        "10.77.0.1:" + std::to_string(1024 + (h.nextFloodPort++ % 60000));
                    if (kind == 0) h.deliverOnce(churn, Bytes(12, 0x5A));
                    if (kind == 1)
                        h.deliverOnce(churn,
                                      WifiDatagram::hello(0x6000000000000000ULL + h.nextFloodPort, "flood"));
                    if (kind == 2) h.deliverOnce(churn, WifiDatagram::hello(knownIDs[0], "flood"));
                }
                if (room) {
                    for (const auto& id : waitingElsewhere) {
                        const auto& candidates = h.registry.candidates();
                        if (std::none_of(candidates.begin(), candidates.end(),
                                         [&](const auto& candidate) { return candidate.id == id; }))
                            std::abort();
                    }
                }
                break;
            }
        }
        if (trace) h.print();
        h.checkInvariants();
        h.udp.clearSent();
    }
    return 0;
}
