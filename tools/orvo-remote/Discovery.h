#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orvo::remote {

// Where the receiver listens.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string description;  // "host:port" (or "[v6]:port") for messages
};

// Resolves a host name or address literal and a port; the error text otherwise.
std::variant<Endpoint, std::string> resolveEndpoint(const std::string& host, std::uint16_t port);

// Finds a receiver advertised by DNS-SD as "_orvo._udp" (the one named `name` when given) within
// `seconds`; the error text otherwise, such as when no avahi daemon runs.
std::variant<Endpoint, std::string> browseEndpoint(const std::optional<std::string>& name, double seconds);

}  // namespace orvo::remote
