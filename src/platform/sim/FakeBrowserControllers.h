#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/BrowserControllers.h"
#include "platform/RunLoop.h"
#include "platform/sim/FakeUdp.h"

namespace orvo::sim {

// Browser controllers on a simulated network. A browser's WebSocket is a flow of `sockets`, a
// FakeUdpNetwork the test drives as it drives UDP ("browser-1" as a flow name reads best); closing
// a socket is failConnection. The addresses and fingerprint are whatever the test sets, shown
// only while a listener listens, as the real backend does.
class FakeBrowserControllers : public BrowserControllers {
public:
    explicit FakeBrowserControllers(RunLoop& runLoop) : sockets(runLoop) { sockets.setPort(52021); }

    std::variant<std::shared_ptr<UdpListener>, UdpError> makeListener() override {
        return sockets.makeListener();
    }
    std::vector<std::string> pageAddresses() const override {
        return sockets.listening() ? addresses : std::vector<std::string>{};
    }
    std::optional<std::string> certificateFingerprint() const override { return fingerprint; }
    void forget(std::string_view deviceID) override { forgotten.emplace_back(deviceID); }

    FakeUdpNetwork sockets;
    std::vector<std::string> addresses{"https://192.168.0.7:52021/"};
    std::optional<std::string> fingerprint{"AB:CD:EF"};
    std::vector<std::string> forgotten;  // the identity texts forget() was given, in order
};

}  // namespace orvo::sim
