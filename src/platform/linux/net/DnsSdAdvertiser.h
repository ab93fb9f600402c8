#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvo::desktop {

// One DNS-SD service record registered with the avahi daemon over avahi-client, on the Qt event
// loop. The record is renamed ("Name #2", ...) when another host owns the name, registered again
// when the daemon restarts or appears later, and withdrawn when this object is destroyed. Without
// a daemon nothing is advertised; the owner hears that through onNotice.
class DnsSdAdvertiser {
public:
    enum class Status : std::uint8_t {
        starting,     // waiting for the daemon's answer
        advertised,   // the record is established under registeredName()
        unavailable,  // no daemon (or no system bus): not advertised; registered once a daemon appears
        failed,       // the daemon refused the record
    };

    // `name` is cut to the 63 bytes a DNS label allows, at a character boundary. `ipv4Only`
    // limits the record to IPv4 addresses, for a socket that cannot receive over IPv6.
    DnsSdAdvertiser(std::string name, std::string type, std::uint16_t port, bool ipv4Only);
    ~DnsSdAdvertiser();
    DnsSdAdvertiser(const DnsSdAdvertiser&) = delete;
    DnsSdAdvertiser& operator=(const DnsSdAdvertiser&) = delete;

    // Connects to the daemon; call once, after setting the callbacks.
    void start();

    Status status() const;
    // The name the record carries now (after renames); none until it is established.
    std::optional<std::string> registeredName() const;

    // A line worth logging: not advertised and why, renamed, failed.
    std::function<void(const std::string& message)> onNotice;
    // status() or registeredName() changed.
    std::function<void()> onChange;

    // The longest instance name DNS-SD allows, in bytes.
    static constexpr std::size_t maxNameBytes = 63;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace orvo::desktop
